#pragma once

// A running manager API against a fake ComfyUI, and a raw HTTP client that
// sends bytes exactly as given and reads until the server closes.

#include "manager/service/manager_api.h"

#include "manager/service/service_state.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrevan::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    Json json() const { return parse_json(body).value_or(Json()); }
};

// A raw client socket, closed at the end of its scope.
class RawClient {
public:
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Ends the sending side: the request is complete.
    void half_close() const { ::shutdown(fd_, SHUT_WR); }
    // Reads what has arrived (without waiting); true once the server has
    // closed the connection.
    bool closed_by_server() {
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0) return false;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
            if (got < 0) return false;
            received_.append(buffer, size_t(got));
        }
    }
    // The status of the answer received so far; 0 before its status line.
    int status() {
        closed_by_server();
        return received_.size() >= 12 && received_.rfind("HTTP/1.", 0) == 0 ? std::atoi(received_.c_str() + 9)
                                                                            : 0;
    }
    // The status of the answer, reading no more than its first piece: a
    // reader that takes its status line and then nothing more.
    int head_status() {
        if (received_.size() < 12) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) received_.append(buffer, size_t(got));
            }
        }
        return received_.size() >= 12 && received_.rfind("HTTP/1.", 0) == 0 ? std::atoi(received_.c_str() + 9)
                                                                            : 0;
    }
    // Whether the server has ended the connection, seen without reading
    // what is still waiting in the socket.
    bool ended_unread() const {
        pollfd entry{fd_, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    const std::string& received() const { return received_; }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// Sends the bytes as they are and reads until the server closes.
inline RawReply raw_exchange(int port, const std::string& request) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    EXPECT_TRUE(socket.waitForConnected(5000));
    socket.write(request.data(), qint64(request.size()));
    socket.waitForBytesWritten(5000);
    QByteArray received;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000)) {
        received += socket.readAll();
    }
    received += socket.readAll();
    RawReply reply;
    const std::string text = received.toStdString();
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.body = text.substr(end + 4);
    size_t line_start = 0;
    bool first = true;
    while (line_start < end) {
        const auto line_end = text.find("\r\n", line_start);
        const std::string line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            continue;
        }
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        reply.headers.emplace(name, QString::fromStdString(line.substr(colon + 1)).trimmed().toStdString());
    }
    return reply;
}

inline std::string request_text(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n" + body;
}

class ManagerApi : public HomeTest {
protected:
    void SetUp() override {
        comfy.start();
        ServiceState state;
        state.running = true;
        state.comfyui_url = comfy.url() + "/";
        state.comfyui_api_key = QStringLiteral("sk-secret");
        ASSERT_TRUE(state.save().ok);
        restart([](ManagerApiOptions&) {});
    }
    void TearDown() override { stop_manager_api_server(); }

    // (Re)starts the server with the test's options, changed by `change`.
    void restart(const std::function<void(ManagerApiOptions&)>& change) {
        stop_manager_api_server();
        ManagerApiOptions options;
        options.port = 0;
        options.connection.read_timeout = std::chrono::milliseconds(2000);
        options.proxy_timeout = std::chrono::milliseconds(5000);
        // Time passes on both clocks alike; a step of the wall clock moves
        // only the first.
        options.now = [this] { return clock.load() + wall_step.load(); };
        options.steady_now = [this] { return clock.load() + steady_start; };
        change(options);
        ASSERT_TRUE(start_manager_api_server(options));
        port = manager_api_server_port();
        ASSERT_GT(port, 0);
    }

    void save_state(const std::function<void(ServiceState&)>& change) {
        ServiceState state = ServiceState::load();
        change(state);
        ASSERT_TRUE(state.save().ok);
    }
    RawReply get(const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return raw_exchange(port, request_text("GET", target, headers));
    }
    RawReply post(const std::string& target, const std::string& body,
                  const std::string& type = "application/json", bool with_token = true) {
        std::vector<std::pair<std::string, std::string>> headers{
            {"Content-Length", std::to_string(body.size())}};
        if (!type.empty()) headers.emplace_back("Content-Type", type);
        if (with_token) headers.emplace_back("Authorization", "Bearer " + token());
        return raw_exchange(port, request_text("POST", target, headers, body));
    }
    std::string token() {
        if (token_.empty()) token_ = get("/ostrevan/figma/session").json().value("token", "");
        return token_;
    }
    std::vector<std::pair<std::string, std::string>> auth() {
        return {{"Authorization", "Bearer " + token()}};
    }

    static void expect_cors(const RawReply& reply) {
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "Content-Type, Authorization");
    }

    FakeComfyUI comfy;
    std::atomic<double> clock{1'700'000'000.25};
    std::atomic<double> wall_step{0};  // how far the wall clock was set off
    // Each test's steady clock starts past every earlier test's, so tokens
    // an earlier test left in the process's store have ended, as they have
    // for a new process of the program.
    const double steady_start = [] {
        static std::atomic<double> next{0};
        return next.fetch_add(1e9);
    }();
    int port = 0;
    std::string token_;
};

}  // namespace ostrevan::test
