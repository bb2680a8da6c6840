/*
 * The port is bound before the serving thread starts, and a successful start() returns only once
 * the server runs, so a test can connect right away.
 */
#include "tests/support/local_server.h"

#include <gtest/gtest.h>

namespace ostrevan::test {

LocalServer::LocalServer() : server_(std::make_unique<httplib::Server>()) {}

LocalServer::LocalServer(const QString& cert_file, const QString& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.toLocal8Bit().constData(),
                                                   key_file.toLocal8Bit().constData())),
      tls_(true) {}

LocalServer::~LocalServer() {
    stop();
}

void LocalServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

void LocalServer::stop() {
    // False before start() and after a first stop(), so the destructor may follow an explicit
    // stop().
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

}  // namespace ostrevan::test
