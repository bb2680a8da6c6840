/*
 * Pins the fixed rules of the ComfyUI setup: stage numbers and labels, the environment for install
 * commands, accepted Python versions, interpreter candidates and virtual environment paths. The
 * later tests drive the automatic Git install for Windows without network or installer. For these,
 * fake_ops supplies callbacks that write what they were given into a GitRun, and the tests then
 * compare its log lines, arguments and PATH. Since the target system is passed as a value, the
 * Windows rules can be checked on another host.
 */
#include "manager/engine/comfyui_git_windows.h"
#include "manager/engine/comfyui_setup.h"

#include "tests/support/test_home.h"

#include <QFile>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::HomeTest;

TEST(InstallStages, FiveStagesInOrder) {
    const std::vector<std::pair<int, std::string>> want{{1, "Cloning ComfyUI"},
                                                        {2, "Creating virtual environment"},
                                                        {3, "Installing PyTorch"},
                                                        {4, "Installing requirements"},
                                                        {5, "Verifying"}};
    // The loop indexes INSTALL_STAGES by the size of the local table, so a different stage count
    // must end the test first.
    ASSERT_EQ(5, INSTALL_TOTAL_STAGES);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].first, INSTALL_STAGES[i].step);
        EXPECT_EQ(want[i].second, INSTALL_STAGES[i].label);
    }
    // The Git stage shares step 1 with cloning, so it does not raise the total of five.
    EXPECT_EQ(1, INSTALL_GIT_STAGE.step);
    EXPECT_STREQ("Installing Git", INSTALL_GIT_STAGE.label);
}

TEST(InstallPath, EnvironmentKeepsEverythingElseAndUnbuffersPython) {
    const ProcessEnvironment base{{QStringLiteral("PATH"), QStringLiteral("/home/u/bin")},
                                  {QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                                  {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("0")}};
    // Four fixed folders go in front of the old PATH, LANG passes through, and an existing
    // PYTHONUNBUFFERED of "0" is overwritten with "1".
    const ProcessEnvironment env = install_command_environment(base, HostSystem::Linux);
    EXPECT_EQ(QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/home/u/bin"),
              env.value(QStringLiteral("PATH")));
    EXPECT_EQ(QStringLiteral("C.UTF-8"), env.value(QStringLiteral("LANG")));
    EXPECT_EQ(QStringLiteral("1"), env.value(QStringLiteral("PYTHONUNBUFFERED")));

    // For Windows the same folders are joined with semicolons, and the variable keeps its spelling
    // "Path" instead of gaining a second entry.
    const ProcessEnvironment win = install_command_environment(
        {{QStringLiteral("Path"), QStringLiteral("C:\\Windows")}}, HostSystem::Windows);
    EXPECT_FALSE(win.contains(QStringLiteral("PATH")));  // the existing name is kept
    EXPECT_EQ(QStringLiteral("/opt/homebrew/bin;/usr/local/bin;/usr/bin;/bin;C:\\Windows"),
              win.value(QStringLiteral("Path")));
}

// Accepted text has the "Python " prefix, major version 3 and a numeric minor of at least 10. The
// minor is compared as a number: 3.9 fails although "9" sorts after "10" as text. A suffix such as
// "rc1" on the patch part does no harm, while a missing minor is refused.
TEST(PythonProbe, VersionTable) {
    const std::pair<const char*, bool> cases[] = {
        {"Python 3.10.0", true},    {"Python 3.12.1", true},
        {"Python 3.13.0rc1", true}, {"Python 3.9.18", false},
        {"Python 2.7.18", false},   {"Python 4.0.0", false},
        {"Python", false},          {"", false},
        {"Python 3", false},        {"Python 3.x", false},
        {"3.12.1", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(ok, python_version_supported(QString::fromUtf8(text))) << text;
}

// Each candidate is a whole command, program first and then its arguments, so "py" and "-3" stay
// separate items. The comparison covers order too.
TEST(PythonProbe, BuiltInCandidates) {
    const std::vector<QStringList> unix_like{{"python3"},    {"python3.13"}, {"python3.12"},
                                             {"python3.11"}, {"python3.10"}, {"/usr/bin/python3"}};
    EXPECT_EQ(unix_like, default_python_candidates(HostSystem::Linux));
    EXPECT_EQ(unix_like, default_python_candidates(HostSystem::MacOS));
    const std::vector<QStringList> windows{{"python"}, {"py", "-3"}};
    EXPECT_EQ(windows, default_python_candidates(HostSystem::Windows));
}

TEST(VenvPaths, PerSystem) {
    EXPECT_EQ(QStringLiteral("/c/.venv/bin/python"),
              venv_python_path(QStringLiteral("/c"), HostSystem::Linux));
    EXPECT_EQ(QStringLiteral("/c/.venv/bin/pip"), venv_pip_path(QStringLiteral("/c"), HostSystem::MacOS));
    EXPECT_EQ(QStringLiteral("/c/.venv/Scripts/python.exe"),
              venv_python_path(QStringLiteral("/c"), HostSystem::Windows));
    // On Windows the pip path carries no .exe suffix, unlike the python path.
    EXPECT_EQ(QStringLiteral("/c/.venv/Scripts/pip"),
              venv_pip_path(QStringLiteral("/c"), HostSystem::Windows));
}

TEST(GitWindows, FoldersGoOnPathOneAfterTheOther) {
    // The two per-user folders are built from the given local application data folder; the two
    // under Program Files are fixed.
    const QStringList folders = git_windows_path_folders(QStringLiteral("C:\\Users\\u\\AppData\\Local"));
    EXPECT_EQ((QStringList{"C:\\Users\\u\\AppData\\Local\\Programs\\Git\\cmd",
                           "C:\\Users\\u\\AppData\\Local\\Programs\\Git\\bin", "C:\\Program Files\\Git\\cmd",
                           "C:\\Program Files\\Git\\bin"}),
              folders);
    // Each goes in front in turn, so the last ends up first; one already on PATH is skipped.
    EXPECT_EQ(QStringLiteral(
                  "C:\\Program Files\\Git\\bin;C:\\Users\\u\\AppData\\Local\\Programs\\Git\\bin;"
                  "C:\\Users\\u\\AppData\\Local\\Programs\\Git\\cmd;C:\\Windows;C:\\Program Files\\Git\\cmd"),
              prepend_git_windows_path(QStringLiteral("C:\\Windows;C:\\Program Files\\Git\\cmd"), folders));
}

// Record of one faked install. The path member stands in for the process PATH: it is read and
// replaced through the callbacks, so the real one stays untouched.
struct GitRun {
    QStringList lines;
    QString downloaded_url, downloaded_sha;
    QStringList installer_args;
    QString path = QStringLiteral("C:\\Windows");
    bool installer_ran = false;
};

// The callbacks hold a reference to run, which must outlive the returned ops. The download status
// and exit code are copied in and choose which step fails.
GitInstallOps fake_ops(GitRun& run, Status download, int exit_code) {
    GitInstallOps ops;
    ops.download = [&run, download](const QString& url, const QString& target, const QString& sha) {
        run.downloaded_url = url;
        run.downloaded_sha = sha;
        // Only a successful download leaves a file, an empty one, at the target. The checks also
        // fix its name and the temporary folder prefix.
        if (download) {
            QFile f(target);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            EXPECT_TRUE(target.endsWith(QStringLiteral("/Git-installer.exe")));
            EXPECT_TRUE(target.contains(QStringLiteral("/ov_git_")));
        }
        return download;
    };
    ops.run_installer = [&run, exit_code](const QString& installer, const QStringList& args, int* code) {
        // True only if the downloaded file still exists when the installer is started, so deleting
        // it too early would show up here.
        run.installer_ran = QFile::exists(installer);
        run.installer_args = args;
        *code = exit_code;
        // Success here means the installer could be run; its own result travels separately through
        // code.
        return Status::success();
    };
    ops.local_app_data = [] { return QStringLiteral("L:"); };
    ops.get_path = [&run] { return run.path; };
    ops.set_path = [&run](const QString& p) { run.path = p; };
    return ops;
}

// A digest of blanks counts as none. The fakes would succeed, so the empty URL shows that the
// refusal comes before the download starts, and PATH stays as it was.
TEST(GitWindows, RefusedWhileNoDigestIsPinned) {
    GitRun run;
    auto_install_git_windows_with(fake_ops(run, Status::success(), 0),
                                  QStringLiteral("http://127.0.0.1:1/g.exe"), QStringLiteral("  "),
                                  [&](const QString& l) { run.lines << l; });
    EXPECT_TRUE(run.downloaded_url.isEmpty());
    EXPECT_FALSE(run.installer_ran);
    // Guards the index into lines below.
    ASSERT_EQ(1, run.lines.size());
    EXPECT_TRUE(run.lines[0].startsWith(QStringLiteral("Failed to install Git: ")))
        << run.lines[0].toStdString();
    EXPECT_EQ(QStringLiteral("C:\\Windows"), run.path);
}

TEST(GitWindows, ChecksTheDigestRunsSilentlyAndExtendsPath) {
    GitRun run;
    auto_install_git_windows_with(fake_ops(run, Status::success(), 0),
                                  QStringLiteral("http://127.0.0.1:1/g.exe"), QStringLiteral("abc123"),
                                  [&](const QString& l) { run.lines << l; });
    EXPECT_EQ(QStringLiteral("abc123"), run.downloaded_sha);
    EXPECT_TRUE(run.installer_ran);
    EXPECT_EQ(git_windows_installer_arguments(), run.installer_args);
    EXPECT_TRUE(run.installer_args.contains(QStringLiteral("/VERYSILENT")));
    EXPECT_EQ((QStringList{"Downloading Git for Windows...", "Installing Git (this may take a minute)...",
                           "Git installed successfully."}),
              run.lines);
    // Prepending one by one puts the last folder, Program Files bin, in front, and the old PATH
    // ends up last. The per-user folders built from "L:" land between these two checks.
    EXPECT_TRUE(
        run.path.startsWith(QStringLiteral("C:\\Program Files\\Git\\bin;C:\\Program Files\\Git\\cmd;")));
    EXPECT_TRUE(run.path.endsWith(QStringLiteral(";C:\\Windows")));
}

// A failed download passes its message on behind the "Failed to install Git: " prefix and never
// reaches the installer. A nonzero exit code, here 3, has its own wording and leaves PATH
// unextended.
TEST(GitWindows, FailuresAreReported) {
    GitRun mismatch;
    auto_install_git_windows_with(fake_ops(mismatch, Status::failure(QStringLiteral("SHA-256 mismatch")), 0),
                                  QStringLiteral("u"), QStringLiteral("abc"),
                                  [&](const QString& l) { mismatch.lines << l; });
    EXPECT_FALSE(mismatch.installer_ran);
    EXPECT_EQ(QStringLiteral("Failed to install Git: SHA-256 mismatch"), mismatch.lines.last());

    GitRun exit_code;
    auto_install_git_windows_with(fake_ops(exit_code, Status::success(), 3), QStringLiteral("u"),
                                  QStringLiteral("abc"), [&](const QString& l) { exit_code.lines << l; });
    EXPECT_EQ(QStringLiteral("Git installer exited with code 3"), exit_code.lines.last());
    EXPECT_EQ(QStringLiteral("C:\\Windows"), exit_code.path);
}

}  // namespace
}  // namespace ostrevan
