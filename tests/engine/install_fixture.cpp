/*
 * Builds what an install needs without a network: a small git repository as ComfyUI's source,
 * shell scripts in place of Python and pip, and a recorder for the reports. Test and scripts talk
 * through files in one folder: flag files tell a script to fail or hang, and log files tell the
 * test what was run. The recorder's callbacks and readers share one mutex, so a test can look on
 * during the run. A test sets the sources first, then passes recorder and options to run_install.
 */
#include "tests/engine/install_fixture.h"

#include "tests/support/git_repos.h"

#include <QDir>
#include <QFile>

namespace ostrevan::test {

namespace {

// ASSERT_TRUE leaves just this function: the test is marked as failed, but the caller goes on.
// Parent folders are made as needed and an existing file is replaced.
void write_file(const QString& path, const QByteArray& bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

}  // namespace

QString make_comfyui_repository(const QString& dir, const QByteArray& main_py,
                                const QByteArray& requirements) {
    const QString work = dir + QStringLiteral("/work");
    write_file(work + QStringLiteral("/main.py"), main_py);
    if (!requirements.isNull()) write_file(work + QStringLiteral("/requirements.txt"), requirements);
    // Git does not track empty folders, so each models folder needs a file in it to survive the
    // clone.
    write_file(work + QStringLiteral("/models/checkpoints/put_checkpoints_here"), "");
    write_file(work + QStringLiteral("/models/loras/put_loras_here"), "");
    write_file(work + QStringLiteral("/custom_nodes/example_node.py.example"), "# example\n");
    make_bare_repo(work, dir + QStringLiteral("/ComfyUI.git"),
                   QStringLiteral("master"));  // as upstream names it
    return QStringLiteral("file://") + dir + QStringLiteral("/ComfyUI.git");
}

// Changes a copy of the current context and installs that, so the other settings stay as they
// were. It has to run before the install that should use these sources.
void set_install_sources(const QString& repo_url, const QString& pytorch_index) {
    AppContext context = app_context();
    context.env.comfyui_repo_url = repo_url;
    context.env.pytorch_index_url = pytorch_index;
    AppContext::install(std::move(context));
}

// The callbacks hold a pointer to this recorder, so it must outlive the run they are given to.
InstallCallbacks InstallRecorder::callbacks() {
    InstallCallbacks cb;
    cb.on_output = [this](const QString& line) {
        std::lock_guard lock(mutex_);
        lines_ << line;
        // Just this callback notifies, because wait_for_line is the one waiter and looks at
        // nothing but lines.
        cv_.notify_all();
    };
    cb.on_stage = [this](int step, const QString& label, int total) {
        std::lock_guard lock(mutex_);
        stages_.emplace_back(step, label, total);
    };
    cb.on_error = [this](const QString& message) {
        std::lock_guard lock(mutex_);
        errors_ << message;
    };
    cb.on_done = [this] {
        std::lock_guard lock(mutex_);
        ++done_;
    };
    return cb;
}

bool InstallRecorder::wait_for_line(const QString& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so a line that came earlier returns at once.
    // False means that the time ran out.
    return cv_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.cbegin(), lines_.cend(),
                           [&](const QString& l) { return l.contains(text); });
    });
}

QStringList InstallRecorder::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::tuple<int, QString, int>> InstallRecorder::stages() const {
    std::lock_guard lock(mutex_);
    return stages_;
}

QStringList InstallRecorder::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

int InstallRecorder::done_count() const {
    std::lock_guard lock(mutex_);
    return done_;
}

FakePython::FakePython(const QString& dir, const QByteArray& version) : dir_(dir) {
    program_ = dir + QStringLiteral("/fakepython");
    const QByteArray d = dir.toUtf8();
    write_file(dir + QStringLiteral("/version"), version + "\n");
    // The call is logged before a leading -3 is dropped, so the log shows what was really passed.
    // "-3 -m venv /x" is logged whole and then copies the two venv scripts to /x/bin/python and
    // /x/bin/pip. Anything but --version and "-m venv" exits with 2. The folder stands in single
    // quotes in all three scripts, so its path must not contain one.
    write_file(program_,
               "#!/bin/sh\n"
               "D='" +
                   d +
                   "'\n"
                   "echo \"python $*\" >> \"$D/calls.log\"\n"
                   "[ \"$1\" = -3 ] && shift\n"
                   "case \"$1\" in\n"
                   "  --version) cat \"$D/version\"; exit 0 ;;\n"
                   "  -m) [ \"$2\" = venv ] || exit 2\n"
                   "      mkdir -p \"$3/bin\" && cp \"$D/venv_python\" \"$3/bin/python\" && cp "
                   "\"$D/venv_pip\" \"$3/bin/pip\"\n"
                   "      exit $? ;;\n"
                   "esac\n"
                   "exit 2\n",
               true);
    // The word torch anywhere in the arguments, paths included, selects the torch flags; otherwise
    // the requirements flags apply. A hanging pip first prints its Downloading line, which a test
    // can wait for, and then becomes the sleep through exec, so ending it leaves no child. The
    // success output has carriage returns inside a line and trailing blanks, as progress bars
    // leave them.
    write_file(dir + QStringLiteral("/venv_pip"),
               "#!/bin/sh\n"
               "D='" +
                   d +
                   "'\n"
                   "echo \"pip $*\" >> \"$D/calls.log\"\n"
                   "echo \"PYTHONUNBUFFERED=$PYTHONUNBUFFERED PATH=$PATH PWD=$(pwd)\" >> \"$D/env.log\"\n"
                   "case \"$*\" in *torch*) what=torch ;; *) what=requirements ;; esac\n"
                   "if [ -e \"$D/hang_$what\" ]; then echo \"Downloading $what\"; exec sleep 600; fi\n"
                   "if [ -e \"$D/fail_$what\" ]; then\n"
                   "  echo \"Collecting $what\"; echo \"ERROR: No matching distribution found for $what\"; "
                   "echo \"Giving up\"\n"
                   "  exit 1\n"
                   "fi\n"
                   "printf 'Downloading %s\\r50%%\\r100%%\\n' \"$what\"\n"
                   "echo \"Successfully installed $what   \"\n",
               true);
    // Answers every call alike, whatever code it is given. The failure ends in an empty line after
    // the real message, so the last line of output is not the useful one.
    write_file(dir + QStringLiteral("/venv_python"),
               "#!/bin/sh\n"
               "D='" +
                   d +
                   "'\n"
                   "echo \"venv-python $*\" >> \"$D/calls.log\"\n"
                   "if [ -e \"$D/fail_verify\" ]; then echo \"Traceback (most recent call last):\"; "
                   "echo \"ModuleNotFoundError: No module named 'torch'\"; echo \"\"; exit 1; fi\n"
                   "echo \"PyTorch 2.5.1\"\n",
               true);
}

// Scripts look for the file each time they run, so a flag also takes effect between two installs
// of one test.
void FakePython::flag(const QString& name) const {
    write_file(dir_ + QLatin1Char('/') + name, "");
}

// No log means that no script has run, hence an empty list. Entries are in call order and begin
// with python, pip or venv-python.
QStringList FakePython::calls() const {
    QFile f(dir_ + QStringLiteral("/calls.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString FakePython::env_log() const {
    QFile f(dir_ + QStringLiteral("/env.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

void InstallTest::SetUp() {
    detail::reset_comfyui_folder_state();
}
void InstallTest::TearDown() {
    detail::reset_comfyui_folder_state();
}

bool InstallTest::run_install(InstallRecorder& recorder, const InstallOptions& options,
                              std::chrono::milliseconds timeout) {
    const std::shared_ptr<InstallRun> run = install(recorder.callbacks(), options);
    const bool ended = run->wait(timeout);
    EXPECT_TRUE(ended) << "install did not end";
    // The callbacks point into the caller's recorder, so a late run is cancelled and waited for
    // again before returning. The call can therefore take up to twice the time-out.
    if (!ended) run->cancel(), run->wait(timeout);
    // An install must report exactly one end, either done or a single error. A failing install
    // passes here too, so the caller checks which of the two it was.
    EXPECT_EQ(1, recorder.done_count() + recorder.errors().size())
        << recorder.errors().join('\n').toStdString();
    return ended;
}

InstallOptions InstallTest::fake_options(const FakePython& python) const {
    InstallOptions options;
    options.system = HostSystem::Linux;
    options.python_candidates = {{python.program()}};
    return options;
}

}  // namespace ostrevan::test
