#pragma once

// A real HTTP server on 127.0.0.1 for the tests' remote peers: bound to port
// 0 (the system picks a free one), served on its own thread, stopped and
// joined in the destructor.

#include <httplib.h>

#include <QString>

#include <memory>
#include <thread>

namespace ostrevan::test {

class LocalServer {
public:
    LocalServer();
    // HTTPS with the given PEM certificate and key (see test_tls.h).
    LocalServer(const QString& cert_file, const QString& key_file);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Register routes before start().
    httplib::Server& server() { return *server_; }
    void start();
    void stop();

    int port() const { return port_; }
    QString url() const {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(port_);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
};

}  // namespace ostrevan::test
