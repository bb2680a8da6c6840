// The whole install for real and offline: the real git clones a repository
// made here, the real python3 makes the virtual environment, and the real
// pip installs small wheels built here from a package index on 127.0.0.1.
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_setup.h"

#include "tests/engine/install_fixture.h"
#include "tests/support/local_server.h"
#include "tests/support/managed_fake_comfyui.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// Builds a wheel by hand as a zip of the package files plus METADATA, WHEEL and RECORD. RECORD
// gives each entry's SHA-256 in unpadded URL-safe base64 and its size in bytes, so the line for
// comfy_helper/__init__.py ends in ",11" for the eleven bytes of "VALUE = 42" and its newline.
// RECORD lists itself with both fields empty, since it cannot hold its own digest.
const char* const kWheelBuilder = R"PY(
import base64, hashlib, os, sys, zipfile
out = sys.argv[1]
def wheel(name, version, files):
    dist = f"{name}-{version}.dist-info"
    entries = dict(files)
    entries[f"{dist}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    entries[f"{dist}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, content in entries.items():
        data = content.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist}/RECORD,,")
    entries[f"{dist}/RECORD"] = "\n".join(record) + "\n"
    with zipfile.ZipFile(os.path.join(out, f"{name}-{version}-py3-none-any.whl"), "w") as z:
        for path, content in entries.items():
            z.writestr(path, content)
wheel("torch", "2.5.1", {"torch/__init__.py": "__version__ = '2.5.1'\n"})
wheel("torchvision", "0.20.1", {"torchvision/__init__.py": "__version__ = '0.20.1'\n"})
wheel("torchaudio", "2.5.1", {"torchaudio/__init__.py": "__version__ = '2.5.1'\n"})
wheel("comfy_helper", "1.0", {"comfy_helper/__init__.py": "VALUE = 42\n"})
)PY";

// A package index in the form pip reads (one page of links per project) for
// the wheels in `dir`, under both /whl/cu124 and /simple.
void serve_wheels(test::LocalServer& server, const QString& dir) {
    // One pattern covers both prefixes, with or without the closing slash. The handler copies
    // `dir`, because it runs long after this function has returned.
    server.server().Get(
        R"(/(?:whl/cu124|simple)/([^/]+)/?)", [dir](const httplib::Request& req, httplib::Response& res) {
            // pip asks for a project as "comfy-helper" while the wheel file spells it
            // "comfy_helper", so runs of dashes, underscores and dots become one underscore before
            // the names are compared.
            const QString project =
                QString::fromStdString(req.matches[1]).toLower().replace(QRegularExpression("[-_.]+"), "_");
            QString page = "<html><body>\n";
            for (const QString& file : QDir(dir).entryList({"*.whl"}, QDir::Files)) {
                // The part before the first dash is the project: "torch-2.5.1-py3-none-any.whl"
                // gives "torch". The comparison is for equality, which keeps torchvision off the
                // page for torch.
                if (file.section('-', 0, 0).toLower() == project)
                    page += "<a href=\"/files/" + file + "\">" + file + "</a>\n";
            }
            page += "</body></html>\n";
            res.set_content(page.toStdString(), "text/html");
        });
    // The captured name cannot contain a slash, so it names a file directly in `dir`. A name that
    // cannot be opened there is answered with 404.
    server.server().Get(R"(/files/([^/]+\.whl))", [dir](const httplib::Request& req, httplib::Response& res) {
        QFile f(dir + "/" + QString::fromStdString(req.matches[1]));
        if (!f.open(QIODevice::ReadOnly)) {
            res.status = 404;
            return;
        }
        const QByteArray bytes = f.readAll();
        res.set_content(std::string(bytes.constData(), static_cast<size_t>(bytes.size())),
                        "application/octet-stream");
    });
}

// What the test repository's main.py does: use both installed packages, then
// answer the health check like ComfyUI.
const char* const kServingMainPy = R"PY(import argparse, http.server
import comfy_helper, torch
p = argparse.ArgumentParser()
p.add_argument("--listen", default="127.0.0.1")
p.add_argument("--port", type=int, default=8188)
a, _ = p.parse_known_args()
print("ComfyUI", torch.__version__, comfy_helper.VALUE, flush=True)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/system_stats":
            body = b'{"system": {}, "devices": []}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_error(404)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((a.listen, a.port), H)
print("To see the GUI go to: http://%s:%d" % (a.listen, a.port), flush=True)
server.serve_forever()
)PY";

class OfflineInstallTest : public test::InstallTest {};

// Each step feeds the next: the wheels are built, then served, then the sources and pip's
// environment point at the server, and only then does the install run. The launcher at the end
// shows that the packages can be imported, not just that pip reported success.
TEST_F(OfflineInstallTest, InstallsForRealFromLocalSources) {
    const QString wheels = home.file(QStringLiteral("wheels"));
    QDir().mkpath(wheels);
    // With -c, the directory after the script text arrives as sys.argv[1]. The test stops here on
    // failure, because an index without wheels would only fail later and less clearly.
    ASSERT_EQ(0, QProcess::execute(QStringLiteral("python3"),
                                   {QStringLiteral("-c"), QString::fromUtf8(kWheelBuilder), wheels}));

    test::LocalServer index;
    serve_wheels(index, wheels);
    index.start();

    // The last argument is the content of requirements.txt. It uses the dash spelling, so the
    // lookup passes through the name matching in serve_wheels.
    const QString repo = test::make_comfyui_repository(home.file(QStringLiteral("upstream")), kServingMainPy,
                                                       "comfy-helper\n");
    test::set_install_sources(repo, index.url() + QStringLiteral("/whl/cu124"));

    // pip's own index (for the requirements) is the local one too, and pip
    // asks nobody else.
    const std::pair<const char*, QByteArray> pip_env[] = {
        {"PIP_INDEX_URL", (index.url() + QStringLiteral("/simple")).toUtf8()},
        {"PIP_CONFIG_FILE", "/dev/null"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"PIP_NO_INPUT", "1"},
    };
    for (const auto& [name, value] : pip_env) qputenv(name, value);
    // A failed ASSERT returns from the test body at once, so the variables are removed by a guard
    // and do not reach later tests in this process.
    const auto restore = qScopeGuard([&] {
        for (const auto& [name, value] : pip_env) qunsetenv(name);
    });

    test::InstallRecorder rec;
    InstallOptions options;  // the real python3 of this machine
    // Fixed to Linux because the PyTorch index address is not passed to pip for macOS.
    options.system = HostSystem::Linux;
    // True only means that the run ended within the time given; a failed install returns true as
    // well. Success is what done_count() shows on the next line.
    ASSERT_TRUE(run_install(rec, options, std::chrono::minutes(5)));
    ASSERT_EQ(1, rec.done_count()) << rec.errors().join('\n').toStdString() << "\n"
                                   << rec.lines().join('\n').toStdString();
    const QStringList lines = rec.lines();
    EXPECT_EQ(QStringLiteral("ComfyUI installed successfully!"), lines.last());
    EXPECT_TRUE(lines.contains(QStringLiteral("PyTorch 2.5.1"))) << lines.join('\n').toStdString();
    EXPECT_TRUE(is_installed());

    // The launcher starts the installed tree with its own environment: torch
    // from the PyTorch index, the requirement from pip's index.
    std::mutex mutex;
    // The mutex, the condition variable and the data they guard are declared before the launcher,
    // so they outlive it and the callbacks that refer to them.
    std::condition_variable cv;
    bool ready = false;
    QStringList output;
    ComfyUILauncher launcher(comfyui_default_dir(), QStringLiteral("127.0.0.1"), test::free_tcp_port());
    launcher.timings.spawn_settle = std::chrono::milliseconds(50);
    launcher.timings.startup_line_wait = std::chrono::milliseconds(50);
    launcher.timings.poll_interval = std::chrono::milliseconds(100);
    launcher.on_output = [&](const QString& line) {
        std::lock_guard lock(mutex);
        output << line;
    };
    launcher.on_ready = [&] {
        std::lock_guard lock(mutex);
        ready = true;
        cv.notify_all();
    };
    ASSERT_TRUE(launcher.start());
    // The lock below is declared after this guard and so is released first. stop() therefore runs
    // without the mutex held, and a callback waiting for it can still finish.
    const auto stop = qScopeGuard([&] { launcher.stop(); });
    std::unique_lock lock(mutex);
    // The wait gives up the mutex so that the callbacks can run. The predicate also covers
    // on_ready having fired before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; }))
        << output.join('\n').toStdString();
    // Printed by main.py: 2.5.1 is the version in the torch wheel and 42 is VALUE in comfy_helper,
    // so one line proves that both packages were imported.
    EXPECT_TRUE(output.contains(QStringLiteral("ComfyUI 2.5.1 42"))) << output.join('\n').toStdString();
}

}  // namespace
}  // namespace ostrevan
