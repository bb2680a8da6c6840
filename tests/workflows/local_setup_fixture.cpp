/*
 * Stands in for the outside world of the local setup tests: model downloads, git, pip, a GUI
 * thread and ComfyUI itself. ModelHosts runs one TLS and one plain server with the same routes;
 * handlers note a request under mutex_ before answering from files_, so a test can set bytes first
 * and read back what was asked for. ComfyFolder lays out scripts and git settings on disk,
 * make_node_repo adds packs, and launcher() starts the Python program above them. FakeGuiThread
 * and RunReports carry calls and reports between threads, with their own locks.
 */
#include "tests/workflows/local_setup_fixture.h"

#include "manager/app/files.h"
#include "tests/engine/fake_tools.h"
#include "tests/support/git_repos.h"
#include "tests/support/managed_fake_comfyui.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace ostrevan::test {

namespace {

// This one list feeds both the certificate and connect_to(), so a host added here gets a matching
// certificate and a local route together.
const QStringList kHostNames = {QStringLiteral("huggingface.co"), QStringLiteral("cdn.huggingface.co"),
                                QStringLiteral("evilhuggingface.co"), QStringLiteral("mirror.example.test")};

// Cuts at the last colon, so "huggingface.co:443" becomes "huggingface.co" and a header without a
// port is kept whole.
std::string host_without_port(const std::string& host) {
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// The fake ComfyUI: the node types of the packs in custom_nodes (a file
// node_types.txt in each, unless the pack is marked unfinished) as they were
// when it started, plus two built-in types.
constexpr char kFakeComfy[] = R"PY(import argparse, http.server, json, os, sys
p = argparse.ArgumentParser()
p.add_argument("--listen", default="127.0.0.1")
p.add_argument("--port", type=int, required=True)
a, _ = p.parse_known_args()
here = os.path.dirname(os.path.abspath(__file__))
types = {"KSampler": {}, "CheckpointLoaderSimple": {}}
nodes = os.path.join(here, "custom_nodes")
if os.path.isdir(nodes):
    for d in sorted(os.listdir(nodes)):
        f = os.path.join(nodes, d, "node_types.txt")
        if os.path.isfile(f) and not os.path.exists(os.path.join(nodes, d, ".ostrevan-install-incomplete")):
            for line in open(f):
                if line.strip():
                    types[line.strip()] = {}
print("LOADED " + ",".join(sorted(types)))
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/system_stats":
            body = b'{"system": {}, "devices": []}'
        elif self.path == "/object_info":
            body = json.dumps(types).encode()
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((a.listen, a.port), H)
print("To see the GUI go to: http://%s:%d" % (a.listen, a.port))
sys.stdout.flush()
server.serve_forever()
)PY";

}  // namespace

// The order matters: the certificate files must exist before the TLS server is built from them,
// and the routes are in place before either server starts taking requests.
ModelHosts::ModelHosts(const QString& dir) {
    QDir().mkpath(dir);
    certs_ = make_test_certificates(dir, kHostNames);
    https_ = std::make_unique<LocalServer>(certs_.cert_file, certs_.key_file);
    http_ = std::make_unique<LocalServer>();
    routes(https_->server(), "https");
    routes(http_->server(), "http");
    https_->start();
    http_->start();
}

// A /slow transfer may still be looping on slow_gate_, so the gate opens first and that handler
// can finish. The servers then go while the mutex, files and gates their handlers use are still
// alive.
ModelHosts::~ModelHosts() {
    slow_gate_.open();
    https_.reset();
    http_.reset();
}

void ModelHosts::set_file(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
}

QStringList ModelHosts::connect_to() const {
    QStringList out;
    for (const QString& host : kHostNames)
        out << QStringLiteral("%1:443:127.0.0.1:%2").arg(host).arg(https_->port());
    for (const QString& host : kHostNames)
        out << QStringLiteral("%1:80:127.0.0.1:%2").arg(host).arg(http_->port());
    return out;
}

std::vector<HubRequest> ModelHosts::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Filters a copy taken by requests(), so the lock is not held here. rfind with position 0 is a
// starts-with test: "/files/" finds "/files/a.bin" but not "/slow/files/".
std::vector<HubRequest> ModelHosts::requests_for(const std::string& path_prefix) const {
    std::vector<HubRequest> out;
    for (const HubRequest& r : requests()) {
        if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    }
    return out;
}

void ModelHosts::routes(httplib::Server& server, const std::string& scheme) {
    // The handlers outlive this call, so scheme is captured by value; a captured reference to the
    // parameter would dangle. Handlers call this first, so requests that end in 404 are recorded
    // too.
    auto record = [this, scheme](const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back({scheme, host_without_port(req.get_header_value("Host")), req.path,
                             req.get_header_value("Authorization"), req.target});
    };
    // Returns a copy made under the lock, so a later set_file for the same name cannot change an
    // answer already being sent.
    auto bytes_of = [this](const std::string& name) -> std::optional<std::string> {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(name);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    };
    server.Get(R"(/files/(.+))", [record, bytes_of](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const auto bytes = bytes_of(req.matches[1]);
        if (!bytes) {
            res.status = 404;
            return;
        }
        res.set_content(*bytes, "application/octet-stream");
    });
    server.Get(R"(/chunked/(.+))", [record, bytes_of](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const auto bytes = bytes_of(req.matches[1]);
        if (!bytes) {
            res.status = 404;
            return;
        }
        // The provider runs after this handler has returned, so it shares ownership of the bytes
        // instead of pointing at the local copy.
        auto data = std::make_shared<std::string>(*bytes);
        res.set_chunked_content_provider(
            "application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
                // A file of 250,000 bytes goes out as 100,000, 100,000 and 50,000; the next call
                // finds the offset at the end and closes the stream. An empty file is closed on
                // the first call.
                if (offset >= data->size()) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min<size_t>(100'000, data->size() - offset);
                return sink.write(data->data() + offset, n);
            });
    });
    server.Get(R"(/status/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.status = std::stoi(req.matches[1]);
        res.set_content("no", "text/plain");
    });
    server.Get("/redirect", [record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.set_redirect(req.get_param_value("to"));
    });
    server.Get(R"(/slow/(.+))", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        constexpr size_t kAnnounced = 64u << 20;
        constexpr size_t kBeforeWait = 512u << 10;
        res.set_content_provider(kAnnounced, "application/octet-stream",
                                 [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Blocks are 64 KiB, so eight calls bring the offset to
                                     // 524,288 and the ninth reports the start and waits.
                                     // Returning false ends the transfer once the client is gone,
                                     // so an abandoned download does not hold the handler.
                                     if (offset >= kBeforeWait) {
                                         slow_started_.open();
                                         // Hold the rest back until the test lets it go or the client left.
                                         while (!slow_gate_.wait(std::chrono::milliseconds(20))) {
                                             if (!sink.is_writable()) return false;
                                         }
                                     }
                                     static const std::string block(64u << 10, 'x');
                                     return sink.write(block.data(), std::min(length, block.size()));
                                 });
    });
}

FakeGuiThread::FakeGuiThread() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (true) {
            // Stopping alone does not end the loop: the thread returns only when the queue is
            // empty too, so calls accepted before destruction still run.
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto call = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released while the call runs, so the call may itself use post() without
            // deadlock.
            lock.unlock();
            call();
            // Destroys what the call captured before the lock is taken again; a captured object's
            // destructor could otherwise run with mutex_ held.
            call = nullptr;
            lock.lock();
        }
    });
}

FakeGuiThread::~FakeGuiThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// Once stopping has begun the call is refused with false and never run.
bool FakeGuiThread::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(call));
    }
    cv_.notify_all();
    return true;
}

// The queue is first in, first out, so the gate opens after the calls ahead of it. Calling this
// from the fake GUI thread would block forever, as that thread would be waiting for itself.
void FakeGuiThread::drain() {
    Gate done;
    if (post([&done] { done.open(); })) done.wait();
}

// The hooks keep a pointer to this object, so it must outlive the run. Set on_progress before the
// run starts, because it is read without the lock.
LocalSetupHooks RunReports::hooks() {
    LocalSetupHooks hooks;
    hooks.log = [this](const QString& line) {
        std::lock_guard lock(mutex);
        lines << line;
    };
    hooks.progress = [this](const QString& message, double fraction) {
        {
            std::lock_guard lock(mutex);
            progress.emplace_back(message, fraction);
        }
        // Called after the lock is released, so the callback may use log() or reports(), which
        // take the same mutex.
        if (on_progress) on_progress(message, fraction);
    };
    return hooks;
}

ComfyFolder::ComfyFolder(const TestHome& home) : home_(home) {
    dir_ = home.file(QStringLiteral("ComfyUI"));
    repos_ = home.file(QStringLiteral("repos"));
    QDir().mkpath(dir_ + QStringLiteral("/models"));
    QDir().mkpath(repos_);
    home.write(QStringLiteral(".gitconfig"),
               "[url \"file://" + repos_.toUtf8() + "/\"]\n\tinsteadOf = https://git.example.test/\n");
    const QString log = home.file(QStringLiteral("pip.log"));
    // Appends one "args=" line per run, which lets a test count the pip calls as well as read
    // their arguments.
    write_script(home, QStringLiteral("ComfyUI/.venv/bin/pip"),
                 "echo \"args=$*\" >> '" + log.toUtf8() + "'\necho 'Successfully installed numpy-2.0.0'\n");
    home.write(QStringLiteral("ComfyUI/main.py"), kFakeComfy);
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // exec replaces the shell with the real interpreter, so a signal sent to the started process
    // reaches the fake ComfyUI directly.
    write_script(home, QStringLiteral("ComfyUI/.venv/bin/python"), "exec '" + python.toUtf8() + "' \"$@\"\n");
}

QString ComfyFolder::pip_log() const {
    return QString::fromUtf8(home_.read(QStringLiteral("pip.log")));
}

void ComfyFolder::make_node_repo(const QString& name, const QStringList& node_types,
                                 const QString& requirement) {
    const QString work = home_.file(QStringLiteral("work/") + name);
    home_.write(QStringLiteral("work/") + name + QStringLiteral("/node_types.txt"),
                node_types.join('\n').toUtf8() + "\n");
    home_.write(QStringLiteral("work/") + name + QStringLiteral("/requirements.txt"),
                requirement.toUtf8() + "\n");
    make_bare_repo(work, repos_ + '/' + name + QStringLiteral(".git"));
}

std::unique_ptr<ComfyUILauncher> ComfyFolder::launcher() const {
    auto launcher = std::make_unique<ComfyUILauncher>(dir_, QStringLiteral("127.0.0.1"), free_tcp_port());
    launcher->timings.spawn_settle = std::chrono::milliseconds(1000);  // a restart takes at least this
    launcher->timings.startup_line_wait = std::chrono::milliseconds(50);
    launcher->timings.poll_interval = std::chrono::milliseconds(100);
    launcher->timings.health_timeout = std::chrono::milliseconds(1000);
    // 100 polls at 100 ms come to ten seconds, which leaves room for a slow interpreter start.
    launcher->timings.health_polls = 100;
    launcher->timings.stop_grace = std::chrono::milliseconds(3000);
    launcher->timings.port_freed_wait = std::chrono::milliseconds(50);
    launcher->timings.stale_port_wait = std::chrono::milliseconds(50);
    return launcher;
}

::testing::AssertionResult put_file(const QString& path, const QByteArray& bytes) {
    const Status made = ensure_dir(QFileInfo(path).absolutePath());
    // If the folder could not be made, that status is passed on, so the failure message tells of
    // the step that failed first.
    const Status written = made ? write_file_atomic(path, bytes) : made;
    if (written) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path.toStdString() << ": " << written.message.toStdString();
}

}  // namespace ostrevan::test
