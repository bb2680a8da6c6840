#pragma once

// What the product-local setup tests stand on: model hosts (HTTPS with the
// test CA for the hub's domain, a mirror and a look-alike host, plain HTTP
// for the hub's name too) on local servers reached through connect-to, a
// ComfyUI folder with a fake pip, bare git repositories reached as
// https://git.example.test/<name>.git, and a fake ComfyUI program that
// serves the node types of the custom nodes present when it started.

#include "manager/app/json.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/workflows/local_workflow_setup.h"
#include "tests/support/gate.h"
#include "tests/support/local_server.h"
#include "tests/support/test_home.h"
#include "tests/support/test_tls.h"
#include "tests/support/wait_until.h"

#include <QString>

#include <gtest/gtest.h>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrevan::test {

struct HubRequest {
    std::string scheme;  // "https" or "http"
    std::string host;    // the Host header without a port
    std::string path;
    std::string authorization;
    std::string target;  // the request line's target as sent (query included)
};

// Routes, the same on every host name:
//   /files/<name>      the bytes set with set_file, with Content-Length
//   /chunked/<name>    the same bytes without a length
//   /status/<code>     that status
//   /redirect?to=URL   302 to URL
//   /slow/<name>       announces 64 MiB, sends 512 KiB, then waits for the
//                      release gate (or the client going away)
class ModelHosts {
public:
    explicit ModelHosts(const QString& dir);
    ~ModelHosts();

    void set_file(const std::string& name, std::string bytes);
    // "https://<host>/<path>" for a host name that connect-to sends here.
    static QString https(const QString& host, const QString& path) {
        return QStringLiteral("https://%1/%2").arg(host, path);
    }
    QStringList connect_to() const;
    const QString& ca_file() const { return certs_.ca_file; }

    std::vector<HubRequest> requests() const;
    std::vector<HubRequest> requests_for(const std::string& path_prefix) const;
    void release_slow() { slow_gate_.open(); }
    bool wait_slow_started(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return slow_started_.wait(limit);
    }

private:
    void routes(httplib::Server& server, const std::string& scheme);

    TestCertificates certs_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<HubRequest> requests_;
    Gate slow_gate_;
    Gate slow_started_;
    std::unique_ptr<LocalServer> https_;
    std::unique_ptr<LocalServer> http_;
};

// A thread that stands in for the GUI thread: runs posted callables in order.
class FakeGuiThread {
public:
    FakeGuiThread();
    ~FakeGuiThread();
    bool post(std::function<void()> call);
    // Returns once everything posted before has run.
    void drain();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Collects what a run reports, from any thread.
struct RunReports {
    mutable std::mutex mutex;
    QStringList lines;
    std::vector<std::pair<QString, double>> progress;
    std::function<void(const QString&, double)> on_progress;  // called on the worker after recording

    LocalSetupHooks hooks();
    QStringList log() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::vector<std::pair<QString, double>> reports() const {
        std::lock_guard lock(mutex);
        return progress;
    }
};

// A ComfyUI folder for the custom-node stage: fake pip, git rewritten to
// local bare repositories, and the fake ComfyUI program as main.py.
class ComfyFolder {
public:
    explicit ComfyFolder(const TestHome& home);
    const QString& dir() const { return dir_; }
    QString pip_log() const;
    // A bare repository https://git.example.test/<name>.git whose pack
    // provides `node_types` (and asks pip for `requirement`).
    void make_node_repo(const QString& name, const QStringList& node_types,
                        const QString& requirement = QStringLiteral("numpy"));
    // A launcher for the fake ComfyUI on a free port, with short timings.
    std::unique_ptr<ComfyUILauncher> launcher() const;

private:
    const TestHome& home_;
    QString dir_;
    QString repos_;
};

// Writes a file, making its folders.
::testing::AssertionResult put_file(const QString& path, const QByteArray& bytes);

}  // namespace ostrevan::test
