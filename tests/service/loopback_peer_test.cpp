// Who is at the other end of a loopback connection: the process holding the
// client's socket, found for clients in other processes and in this one.
#include "manager/service/loopback_peer.h"

#include "tests/service/client_process.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ostrevan {
namespace {

using test::ClientProcess;

// The two ends of an accepted connection, as the server sees them.
ConnectionEnds ends_of(const QTcpSocket& accepted) {
    // The accepted socket's peer is the client, so the client's address and port come first and
    // the server's own second. Swapped, the lookup would be asked about the server's socket
    // instead.
    return {accepted.peerAddress().toString().toStdString(), accepted.peerPort(),
            accepted.localAddress().toString().toStdString(), accepted.localPort()};
}

class PeerOfConnection : public ::testing::Test {
protected:
    // No port is given, so the system picks a free one; tests read it back with serverPort().
    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost)); }
    // The next connection the server accepts.
    std::unique_ptr<QTcpSocket> accept() {
        // Waiting this way keeps the event loop running, which the server needs to notice a
        // connection. After 15 seconds without one the result is null, so callers must check it.
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, 15000)) return nullptr;
        return std::unique_ptr<QTcpSocket>(server.nextPendingConnection());
    }
    QTcpServer server;
};

TEST_F(PeerOfConnection, EachClientProcessIsFoundAndToldApart) {
    if (ClientProcess::python().isEmpty()) GTEST_SKIP() << "no python3 to run the clients";
    // Both clients start before anything is accepted, so either connection may come out of the
    // queue first. The checks below therefore go by port, not by position.
    ClientProcess first(server.serverPort(), "");
    ClientProcess second(server.serverPort(), "");
    const int first_port = first.local_port();
    const int second_port = second.local_port();
    // A port of zero or less would match no accepted socket, and that client would be mistaken for
    // this process in the last branch below.
    ASSERT_GT(first_port, 0);
    ASSERT_GT(second_port, 0);
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    for (int i = 0; i < 2; ++i) {
        accepted.push_back(accept());
        ASSERT_TRUE(accepted.back());
    }
    // This test's own client, in this process.
    QTcpSocket own;
    // Connecting only after both clients were accepted makes the third accepted socket this one.
    own.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return own.state() == QAbstractSocket::ConnectedState; }, 15000));
    accepted.push_back(accept());
    ASSERT_TRUE(accepted.back());

    const QString python = ClientProcess::python();
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    for (const auto& socket : accepted) {
        const std::optional<LoopbackPeer> peer = find_loopback_peer(ends_of(*socket));
        ASSERT_TRUE(peer) << socket->peerPort();
        if (socket->peerPort() == first_port) {
            EXPECT_EQ(peer->pid, first.pid());
            EXPECT_EQ(QString::fromStdString(peer->executable), python);
        } else if (socket->peerPort() == second_port) {
            EXPECT_EQ(peer->pid, second.pid());
            EXPECT_EQ(QString::fromStdString(peer->executable), python);
        } else {
            // Both ends of this connection belong to the test process, so its own pid is expected.
            EXPECT_EQ(peer->pid, ::getpid());
            EXPECT_EQ(QString::fromStdString(peer->executable), self);
        }
    }
    EXPECT_NE(first.pid(), second.pid());

    // A client that has ended holds nothing any more.
    const ConnectionEnds gone = ends_of(*accepted.front());
    // The front socket may belong to either client, so its port decides which process to end. The
    // ends were copied beforehand because a socket forgets its peer once disconnected.
    ASSERT_TRUE((accepted.front()->peerPort() == first_port ? first : second).end());
    EXPECT_FALSE(find_loopback_peer(gone));
}

TEST(ProgramOfConnection, TheProgramIsNamedByItsFileWithoutExtension) {
    // Not every dot starts an extension: "firefox.real" loses its ending, while "python3.11" and
    // the leading dot of ".hidden" stay.
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)", "chrome"},
        {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr"},
        {"/Applications/Figma.app/Contents/MacOS/Figma", "Figma"},
        {"/usr/bin/python3.11", "python3.11"},
        {"/usr/lib/firefox/firefox.real", "firefox"},
        {"/home/u/.hidden", ".hidden"},
        {"plain", "plain"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(program_display_name(path), name) << path;
}

TEST(ProgramOfConnection, AddressesOfEitherFamilyCompareAsOne) {
    unsigned char v4[16], mapped[16], other[16];
    ASSERT_TRUE(detail::address_bytes("127.0.0.1", v4));
    ASSERT_TRUE(detail::address_bytes("::ffff:127.0.0.1", mapped));
    ASSERT_TRUE(detail::address_bytes("127.0.0.2", other));
    EXPECT_EQ(std::memcmp(v4, mapped, 16), 0);
    EXPECT_NE(std::memcmp(v4, other, 16), 0);
    // Only numeric addresses are accepted; a host name is refused, not resolved.
    EXPECT_FALSE(detail::address_bytes("localhost", other));
}

}  // namespace
}  // namespace ostrevan
