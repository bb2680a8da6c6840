#pragma once

// A client of a local server in a process of its own (python3): it
// connects, tells its own port, sends the request it was given (if any),
// reads the answer to its end and tells its status, then holds its
// connection until its input closes. Another program than the test's, for
// tests of who is at the other end of a connection.

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>

#include <optional>
#include <string>

namespace ostrevan::test {

class ClientProcess {
public:
    // The python3 the clients run, as the file the system runs for it (a
    // launcher such as pyenv's shim runs another); empty when the machine
    // has none.
    static QString python() {
        static const QString found = [] {
            const QString launcher = QStandardPaths::findExecutable(QStringLiteral("python3"));
            if (launcher.isEmpty()) return QString();
            QProcess probe;
            probe.start(launcher,
                        {QStringLiteral("-c"),
                         QStringLiteral("import os, sys; print(os.path.realpath(sys.executable))")});
            if (!QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 15000))
                return QString();
            return QFileInfo(QString::fromUtf8(probe.readAllStandardOutput().trimmed())).canonicalFilePath();
        }();
        return found;
    }

    ClientProcess(int port, const std::string& request) {
        static const char* const kScript = R"(import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print(s.getsockname()[1], flush=True)
request = sys.argv[2].encode("latin-1")
if request:
    s.sendall(request)
    answer = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
    print(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/") else "0", flush=True)
sys.stdin.read()
)";
        process_.start(python(), {QStringLiteral("-c"), QString::fromLatin1(kScript), QString::number(port),
                                  QString::fromLatin1(request.data(), qsizetype(request.size()))});
    }
    ~ClientProcess() {
        process_.closeWriteChannel();
        if (!QTest::qWaitFor([this] { return process_.state() == QProcess::NotRunning; }, 5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    long long pid() const { return process_.processId(); }
    // The client's own port once it is connected; 0 when it did not.
    int local_port() { return line_as_number(); }
    // The status of the answer once it has come whole; 0 when none came.
    int status() { return line_as_number(); }
    // Ends the client: its connection closes with it. False when it would not end.
    bool end() {
        process_.kill();
        return QTest::qWaitFor([this] { return process_.state() == QProcess::NotRunning; }, 15000);
    }

private:
    int line_as_number() {
        if (!QTest::qWaitFor(
                [this] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, 15000))
            return 0;
        return process_.readLine().trimmed().toInt();
    }

    QProcess process_;
};

}  // namespace ostrevan::test
