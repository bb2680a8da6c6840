#pragma once

// Shared pieces of the install tests: a ComfyUI source repository made with
// the real git in the test's folder, a fake Python whose venv holds a fake
// pip and interpreter (they log their calls and fail or hang on request),
// and a recorder of the install's callbacks.

#include "manager/app/app_context.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_setup.h"

#include "tests/support/test_home.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrevan::test {

// A bare repository with main.py, requirements.txt (when given) and the
// standard models subfolders; returns its file:// URL.
QString make_comfyui_repository(const QString& dir, const QByteArray& main_py,
                                const QByteArray& requirements);

// Points the install's sources somewhere for the rest of the test.
void set_install_sources(const QString& repo_url, const QString& pytorch_index);

// Everything the install reported, safe to read while it runs.
class InstallRecorder {
public:
    InstallCallbacks callbacks();
    // Waits (bounded) until a reported line contains `text`.
    bool wait_for_line(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    QStringList lines() const;
    std::vector<std::tuple<int, QString, int>> stages() const;
    QStringList errors() const;
    int done_count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    QStringList lines_;
    std::vector<std::tuple<int, QString, int>> stages_;
    QStringList errors_;
    int done_ = 0;
};

// A fake python for the probe: answers --version with the text of
// <dir>/version; "-m venv X" makes X/bin/python and X/bin/pip, which log to
// <dir>/calls.log and <dir>/env.log and honour <dir>/fail_torch,
// fail_requirements, fail_verify and hang_torch.
class FakePython {
public:
    FakePython(const QString& dir, const QByteArray& version);
    const QString& program() const { return program_; }
    void flag(const QString& name) const;  // creates <dir>/<name>
    QStringList calls() const;
    QString env_log() const;

private:
    QString dir_;
    QString program_;
};

// HomeTest plus a fresh folder state, so each test starts like a new run.
class InstallTest : public HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs an install to its end and gives whether it ended in time.
    bool run_install(InstallRecorder& recorder, const InstallOptions& options,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));
    InstallOptions fake_options(const FakePython& python) const;
};

}  // namespace ostrevan::test
