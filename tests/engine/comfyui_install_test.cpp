/*
 * Runs the ComfyUI install and uninstall against a real git repository made in a temporary home,
 * with a fake Python that logs its calls and fails or hangs on request. Each test prepares the
 * folder, the sources and the flags, starts an install, and then compares the recorded lines,
 * stages and errors with what is left on disk. The cases go from a fresh install through updates,
 * failures and retries to preserved models, refused folders and cancellation. The fake Python
 * keeps its log and its flags as files in its tools directory, so tests that reuse that directory
 * have to clear them.
 */
#include "manager/app/config.h"
#include "manager/engine/comfyui_setup.h"

#include "tests/engine/install_fixture.h"
#include "tests/support/local_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::FakePython;
using test::InstallRecorder;

const QByteArray kMainPy = "print('ComfyUI')\n";

// Gives each test a fresh upstream repository with a requirements.txt and a directory for the fake
// Python. Tests that need other sources replace them before they start the install.
class ComfyuiInstallTest : public test::InstallTest {
protected:
    // The base class goes first because `home` is used right after it. The index address only has
    // to turn up in the logged pip calls, as the fake pip does not download from it.
    void SetUp() override {
        InstallTest::SetUp();
        tools = home.file(QStringLiteral("tools"));
        QDir().mkpath(tools);
        repo_url = test::make_comfyui_repository(home.file(QStringLiteral("upstream")), kMainPy, "numpy\n");
        test::set_install_sources(repo_url, QStringLiteral("http://127.0.0.1:9/whl/cu124"));
    }
    QString folder() const { return comfyui_default_dir(); }
    // Lists everything in the parent of the install folder, hidden entries and the folder itself
    // included. A result of just "comfyui_ostrevan" therefore means that neither a temporary clone
    // nor a models backup is left beside it.
    QStringList siblings() const {
        return QDir(QFileInfo(folder()).path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QString tools;
    QString repo_url;
};

// The stages a complete install must report, in order. The 5 is written out and not taken from the
// size of INSTALL_STAGES, so the comparison also notices a change in the number reported there.
std::vector<std::tuple<int, QString, int>> all_stages() {
    std::vector<std::tuple<int, QString, int>> out;
    for (const InstallStage& s : INSTALL_STAGES) out.emplace_back(s.step, QString::fromLatin1(s.label), 5);
    return out;
}

// `expected` appear in `lines` in this order (other lines may come between).
void expect_in_order(const QStringList& lines, const QStringList& expected) {
    // Each search starts after the previous match, so a text expected twice needs two lines: for
    // lines a, b, a and expected a, a the matches are at 0 and 2. Whole lines are compared, not
    // parts. A failed ASSERT leaves only this helper, and the calling test goes on.
    qsizetype at = 0;
    for (const QString& want : expected) {
        const qsizetype found = lines.indexOf(want, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << want.toStdString() << "\n--- lines:\n"
                            << lines.join('\n').toStdString();
        at = found + 1;
    }
}

TEST_F(ComfyuiInstallTest, FreshInstallClonesCreatesTheEnvironmentAndInstalls) {
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder rec;
    ASSERT_TRUE(run_install(rec, fake_options(python)));
    EXPECT_EQ(1, rec.done_count());
    EXPECT_TRUE(rec.errors().isEmpty()) << rec.errors().join('\n').toStdString();
    EXPECT_EQ(all_stages(), rec.stages());
    expect_in_order(rec.lines(),
                    {"Looking for Python 3.10+...", "Using Python: " + python.program(), "Cloning ComfyUI...",
                     "Creating virtual environment...", "Installing PyTorch (this may take a few minutes)...",
                     // A progress meter's states, each marked as redrawn by the next.
                     "Downloading torch\r", "50%\r", "100%", "Successfully installed torch",
                     "Installing ComfyUI requirements...", "Verifying installation...", "PyTorch 2.5.1",
                     "ComfyUI installed successfully!"});
    EXPECT_TRUE(is_installed());
    // The bytes come from the upstream commit, so this shows that the clone ended up in the final
    // folder and not just that a file of that name exists.
    EXPECT_EQ(kMainPy, home.read(QStringLiteral(".ostrevan/comfyui_ostrevan/main.py")));
    EXPECT_TRUE(QFileInfo::exists(folder() + QStringLiteral("/.git")));
    EXPECT_EQ(QStringList{QStringLiteral("comfyui_ostrevan")}, siblings());  // no temporary clone left

    // The log holds each call with its arguments, which pins down the exact commands: the
    // environment is made inside the install folder, and PyTorch takes the configured index while
    // the requirements do not.
    const QStringList calls = python.calls();
    EXPECT_TRUE(calls.contains("python -m venv " + folder() + "/.venv")) << calls.join('\n').toStdString();
    EXPECT_TRUE(
        calls.contains("pip install torch torchvision torchaudio --index-url http://127.0.0.1:9/whl/cu124"));
    EXPECT_TRUE(calls.contains("pip install -r " + folder() + "/requirements.txt"));
    EXPECT_TRUE(calls.contains("venv-python -c import torch; print('PyTorch', torch.__version__)"));
    const QString env = python.env_log();
    EXPECT_TRUE(env.contains("PYTHONUNBUFFERED=1")) << env.toStdString();
    EXPECT_TRUE(env.contains("/usr/local/bin")) << env.toStdString();
    // The commands see the install folder as PWD, besides unbuffered output and an extended search
    // path.
    EXPECT_TRUE(env.contains("PWD=" + folder())) << env.toStdString();
}

// Three installs into the same folder: the first clones, the second pulls and keeps the
// environment, and the third has no upstream left to pull from.
TEST_F(ComfyuiInstallTest, SecondInstallPullsReusesTheEnvironmentAndSurvivesAFailedPull) {
    FakePython python(tools, "Python 3.11.4");
    InstallRecorder first;
    ASSERT_TRUE(run_install(first, fake_options(python)));
    ASSERT_EQ(1, first.done_count());

    InstallRecorder second;
    ASSERT_TRUE(run_install(second, fake_options(python)));
    EXPECT_EQ(1, second.done_count());
    expect_in_order(second.lines(),
                    {"ComfyUI already cloned, pulling latest...", "Virtual environment already exists.",
                     "Installing PyTorch (this may take a few minutes)...",
                     "Installing ComfyUI requirements...", "ComfyUI installed successfully!"});
    // The count covers both runs, one call each: an existing environment does not make the install
    // skip PyTorch.
    EXPECT_EQ(2, python.calls().filter("pip install torch").size());

    // Upstream gone: the pull fails, which is only a warning.
    QDir(home.file(QStringLiteral("upstream/ComfyUI.git"))).removeRecursively();
    InstallRecorder third;
    ASSERT_TRUE(run_install(third, fake_options(python)));
    EXPECT_EQ(1, third.done_count()) << third.errors().join('\n').toStdString();
    // The text between the brackets is git's own, so only the fixed start and end and the word
    // "fatal" are checked.
    const QStringList warnings = third.lines().filter("Warning: git pull failed (");
    ASSERT_EQ(1, warnings.size()) << third.lines().join('\n').toStdString();
    EXPECT_TRUE(warnings[0].endsWith("), continuing with existing code..."));
    EXPECT_TRUE(warnings[0].contains("fatal", Qt::CaseInsensitive)) << warnings[0].toStdString();
}

// The index address is passed on Linux when it is not empty. macOS leaves it out even when one is
// set, and an empty address on Linux leaves the choice to pip.
TEST_F(ComfyuiInstallTest, PytorchIndexPerSystemAndOverride) {
    struct Case {
        HostSystem system;
        QString index;
        QString expected_call;
    };
    const Case cases[] = {
        {HostSystem::Linux, "http://127.0.0.1:9/whl/cu124",
         "pip install torch torchvision torchaudio --index-url http://127.0.0.1:9/whl/cu124"},
        {HostSystem::MacOS, "http://127.0.0.1:9/whl/cu124", "pip install torch torchvision torchaudio"},
        {HostSystem::Linux, "", "pip install torch torchvision torchaudio"},  // override to pip's own index
    };
    for (const Case& c : cases) {
        // The three cases share one tools directory and so one log. Without the removal, the
        // second case would find two PyTorch calls and fail the comparison with a list of one.
        QFile::remove(tools + "/calls.log");
        FakePython python(tools, "Python 3.12.1");
        test::set_install_sources(repo_url, c.index);
        InstallOptions options = fake_options(python);
        options.system = c.system;
        InstallRecorder rec;
        ASSERT_TRUE(run_install(rec, options));
        EXPECT_EQ(1, rec.done_count());
        // Comparing the whole list checks two things at once: there was one call, and it had no
        // further arguments.
        EXPECT_EQ(QStringList{c.expected_call}, python.calls().filter("pip install torch"))
            << c.index.toStdString();
    }
}

TEST_F(ComfyuiInstallTest, WithoutRequirementsTheStageIsAnnouncedAndNoPipRuns) {
    // SetUp has already made an upstream with requirements, so it is removed before another is
    // made at the same path. The null QByteArray leaves requirements.txt out.
    QDir(home.file(QStringLiteral("upstream"))).removeRecursively();
    test::set_install_sources(
        test::make_comfyui_repository(home.file(QStringLiteral("upstream")), kMainPy, QByteArray()),
        QStringLiteral("http://127.0.0.1:9/whl/cu124"));
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder rec;
    ASSERT_TRUE(run_install(rec, fake_options(python)));
    EXPECT_EQ(1, rec.done_count());
    // The stage is still reported although it has nothing to do, so progress counts through all
    // the steps; only its output line and the pip call are absent.
    EXPECT_EQ(all_stages(), rec.stages());
    EXPECT_TRUE(python.calls().filter("pip install -r").isEmpty());
    EXPECT_FALSE(rec.lines().contains("Installing ComfyUI requirements..."));
}

// In the first half no candidate will do, as one is too old and the other does not exist. In the
// second half the old one is passed over and the next candidate is used.
TEST_F(ComfyuiInstallTest, PythonProbeNeedsThreeTenAndTakesPyDashThree) {
    FakePython old_python(home.file(QStringLiteral("py39")), "Python 3.9.18");
    InstallOptions only_old = fake_options(old_python);
    only_old.python_candidates.push_back({home.file(QStringLiteral("no/such/python3"))});
    InstallRecorder rec;
    ASSERT_TRUE(run_install(rec, only_old));
    EXPECT_EQ(QStringList{"No Python 3.10+ found on this system.\n"
                          "Ostrevan will not install Python automatically.\n"
                          "Please provide an existing Python 3.10+ (recommended: 3.11/3.12) and retry."},
              rec.errors());
    EXPECT_EQ(0, rec.done_count());
    // The search for Python comes before the first stage and before anything is written, so a
    // failure here leaves no folder behind.
    EXPECT_TRUE(rec.stages().empty());
    EXPECT_FALSE(path_lexists(folder()));

    FakePython py(tools, "Python 3.12.0");
    InstallOptions launcher = fake_options(old_python);
    // A candidate is a program followed by its own arguments. They must stay with it in later
    // calls, which is why the log below shows "python -3 -m venv" and not just "python -m venv".
    launcher.python_candidates.push_back({py.program(), "-3"});
    InstallRecorder rec2;
    ASSERT_TRUE(run_install(rec2, launcher));
    EXPECT_EQ(1, rec2.done_count()) << rec2.errors().join('\n').toStdString();
    EXPECT_TRUE(rec2.lines().contains("Using Python: " + py.program() + " -3"));
    EXPECT_TRUE(py.calls().contains("python -3 -m venv " + folder() + "/.venv"))
        << py.calls().join('\n').toStdString();
}

// Each flag makes one command of the fake Python fail. The error must start with the step that
// failed and end with the command's own message.
TEST_F(ComfyuiInstallTest, FailuresNameTheirStepAndKeepTheTree) {
    struct Case {
        const char* flag;
        const char* error;
    };
    const Case cases[] = {
        {"fail_torch", "Failed to install PyTorch: ERROR: No matching distribution found for torch"},
        {"fail_requirements",
         "Failed to install requirements: ERROR: No matching distribution found for requirements"},
        {"fail_verify", "Verification failed: ModuleNotFoundError: No module named 'torch'"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(_remove_path_hard(folder(), {}));  // each case makes its own environment
        // A directory for each case keeps the flag of one case from failing the next.
        const QString dir = home.file(QStringLiteral("tools_") + c.flag);
        FakePython python(dir, "Python 3.12.1");
        python.flag(c.flag);
        InstallRecorder rec;
        ASSERT_TRUE(run_install(rec, fake_options(python)));
        // Joined with a bar, so that a second error would show up in the text and break the
        // comparison.
        EXPECT_EQ(c.error, rec.errors().join('|').toStdString());
        EXPECT_EQ(0, rec.done_count());
        EXPECT_TRUE(QFile::exists(folder() + "/main.py"));  // nothing is rolled back
        EXPECT_FALSE(rec.lines().contains("ComfyUI installed successfully!"));
    }
}

// The environment is made before PyTorch can fail: main.py and the
// interpreter alone do not make a finished install.
TEST_F(ComfyuiInstallTest, AFailedInstallIsNotInstalledAndTheNextInstallRunsAgain) {
    FakePython python(tools, "Python 3.12.1");
    python.flag("fail_torch");
    InstallRecorder failed;
    ASSERT_TRUE(run_install(failed, fake_options(python)));
    ASSERT_EQ(0, failed.done_count());
    ASSERT_TRUE(QFile::exists(folder() + "/main.py"));
    ASSERT_TRUE(QFile::exists(venv_python_path(folder())));
    // The mark is what tells this tree from a finished one, since main.py and the interpreter are
    // both there. It stays after a failure and is gone once an install succeeds.
    EXPECT_TRUE(QFile::exists(install_started_mark_path(folder())));
    EXPECT_FALSE(is_installed());

    // A flag is a file in the tools directory, so deleting it lets the same fake Python succeed on
    // the next run.
    ASSERT_TRUE(QFile::remove(tools + "/fail_torch"));
    InstallRecorder retried;
    ASSERT_TRUE(run_install(retried, fake_options(python)));
    EXPECT_EQ(1, retried.done_count()) << retried.errors().join('\n').toStdString();
    // One call from the failed run and one from the retry, so the leftover tree did not make the
    // install skip the step.
    EXPECT_EQ(2, python.calls().filter("pip install torch").size());
    EXPECT_FALSE(QFile::exists(install_started_mark_path(folder())));
    EXPECT_TRUE(is_installed());
}

// What counts as installed, by what the folder holds.
TEST_F(ComfyuiInstallTest, InstalledMeansMainPyTheInterpreterAndNoUnfinishedInstall) {
    struct Case {
        const char* name;
        QStringList files;
        bool installed;
    };
    // Taken from the function that the install uses, so the table follows if the mark is renamed.
    const QString mark = QFileInfo(install_started_mark_path(folder())).fileName();
    const Case cases[] = {
        {"made before the mark existed, or by hand", {"main.py", ".venv/bin/python"}, true},
        {"an install that never finished", {"main.py", ".venv/bin/python", mark}, false},
        {"no environment", {"main.py"}, false},
        {"no main.py", {".venv/bin/python"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the case before would change the result: the interpreter of the second case
        // would still be there in the third, which is about its absence.
        ASSERT_TRUE(_remove_path_hard(folder(), {}));
        // The files are empty, which is enough because the check goes by what exists and does not
        // run the interpreter.
        for (const QString& file : c.files) home.write(".ostrevan/comfyui_ostrevan/" + file, "");
        EXPECT_EQ(is_installed(), c.installed);
    }
}

// A kill during "Creating virtual environment" leaves an interpreter without
// pip; the next install makes the environment again instead of failing on it.
TEST_F(ComfyuiInstallTest, AnEnvironmentWithoutPipIsMadeAgain) {
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder first;
    ASSERT_TRUE(run_install(first, fake_options(python)));
    ASSERT_EQ(1, first.done_count());
    // Imitates the cut-off state: the interpreter stays and pip is gone. The extra file written
    // next shows later whether the old environment was cleared or merely filled in.
    ASSERT_TRUE(QFile::remove(venv_pip_path(folder())));
    home.write(".ostrevan/comfyui_ostrevan/.venv/lib/cut", "");

    InstallRecorder second;
    ASSERT_TRUE(run_install(second, fake_options(python)));
    EXPECT_EQ(1, second.done_count()) << second.errors().join('\n').toStdString();
    expect_in_order(second.lines(), {"The virtual environment has no pip; making it again...",
                                     "Creating virtual environment...", "ComfyUI installed successfully!"});
    // One call from the first install and one from the repair.
    EXPECT_EQ(2, python.calls().filter("python -m venv").size());
    EXPECT_TRUE(QFile::exists(venv_pip_path(folder())));
    EXPECT_FALSE(QFile::exists(folder() + "/.venv/lib/cut"));
}

// Clones that a kill cut short stay beside the folder until the next install.
TEST_F(ComfyuiInstallTest, TheNextInstallRemovesClonesThatAKillCutShort) {
    const QString parent = QFileInfo(folder()).path();
    // Only a name that ends in digits after "clone-tmp-" is taken for a leftover of the install.
    // The second folder has the same start but ends in "notours", so it must stay.
    home.write(".ostrevan/comfyui_ostrevan.clone-tmp-1700000000/.git/objects/pack", "cut");
    home.write(".ostrevan/comfyui_ostrevan.clone-tmp-notours/keep", "");
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder rec;
    ASSERT_TRUE(run_install(rec, fake_options(python)));
    EXPECT_EQ(1, rec.done_count()) << rec.errors().join('\n').toStdString();
    EXPECT_FALSE(path_lexists(parent + "/comfyui_ostrevan.clone-tmp-1700000000"));
    EXPECT_TRUE(QFile::exists(parent + "/comfyui_ostrevan.clone-tmp-notours/keep"));
}

// The clone goes to a temporary folder first, and the old tree is replaced only once that has
// worked. A failed clone therefore costs neither the environment nor the models.
TEST_F(ComfyuiInstallTest, FailedCloneLeavesNoTemporaryCloneAndTheOldTreeAsItWas) {
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/.venv/bin/python"), "old");
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/models/checkpoints/mine.safetensors"), "mine");
    // A file URL to a path that does not exist makes the real git fail without any network.
    test::set_install_sources("file://" + home.file(QStringLiteral("nowhere.git")), QString());
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder rec;
    ASSERT_TRUE(run_install(rec, fake_options(python)));
    ASSERT_EQ(1, rec.errors().size());
    EXPECT_TRUE(rec.errors()[0].startsWith("Failed to clone ComfyUI: fatal:"))
        << rec.errors()[0].toStdString();
    EXPECT_EQ(QStringList{QStringLiteral("comfyui_ostrevan")}, siblings());
    EXPECT_EQ("old", home.read(QStringLiteral(".ostrevan/comfyui_ostrevan/.venv/bin/python")));
    EXPECT_EQ("mine",
              home.read(QStringLiteral(".ostrevan/comfyui_ostrevan/models/checkpoints/mine.safetensors")));
}

// A folder without a clone in it is replaced as a whole, except for its models. They are moved to
// a backup beside it, the folder is cleared, and they are put back into the new tree, in that
// order.
TEST_F(ComfyuiInstallTest, CloneReplacesAPartialTreeAndKeepsItsModels) {
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/leftover.txt"), "x");
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/models/checkpoints/mine.safetensors"), "mine");
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder rec;
    ASSERT_TRUE(run_install(rec, fake_options(python)));
    EXPECT_EQ(1, rec.done_count()) << rec.errors().join('\n').toStdString();
    expect_in_order(rec.lines(),
                    {"Preserved models folder for reinstall: " + comfyui_models_backup_path(folder()),
                     "Cleared existing install folder: " + folder(), "Restored 1 preserved model entry(s)."});
    EXPECT_FALSE(QFile::exists(folder() + "/leftover.txt"));
    EXPECT_EQ("mine",
              home.read(QStringLiteral(".ostrevan/comfyui_ostrevan/models/checkpoints/mine.safetensors")));
    // This file comes from the repository, so restoring merges the kept models into the new models
    // folder and does not replace it.
    EXPECT_TRUE(QFile::exists(folder() + "/models/checkpoints/put_checkpoints_here"));
    // Also shows that the models backup, which lies in the same parent, is gone after the restore.
    EXPECT_EQ(QStringList{QStringLiteral("comfyui_ostrevan")}, siblings());
}

TEST_F(ComfyuiInstallTest, InstallRefusesFoldersThatAreNotComfyui) {
    home.write(QStringLiteral("Documents/letter.txt"), "dear");
    home.write(QStringLiteral("Documents/models/not_a_model.txt"), "keep");
    FakePython python(tools, "Python 3.12.1");
    // The home itself and an ordinary folder inside it, both existing and neither of them ComfyUI.
    // Documents even has a "models" folder, which must not be enough to pass for an install.
    for (const QString& target : {home.path(), home.file(QStringLiteral("Documents"))}) {
        ASSERT_TRUE(update_config([&](Json& c) { c["comfyui_custom_path"] = u8(target); }).ok);
        InstallRecorder rec;
        ASSERT_TRUE(run_install(rec, fake_options(python)));
        EXPECT_EQ(QStringList{"Refusing to delete " + target + ": it is not a ComfyUI folder."},
                  rec.errors());
        EXPECT_EQ("dear", home.read(QStringLiteral("Documents/letter.txt")));
        EXPECT_EQ("keep", home.read(QStringLiteral("Documents/models/not_a_model.txt")));
        // No backup may exist either: the refusal has to come before the models are moved, or
        // "Documents/models" would already have left its place.
        EXPECT_FALSE(path_lexists(comfyui_models_backup_path(target)));
        EXPECT_TRUE(QDir(QFileInfo(target).path()).entryList({"*.clone-tmp-*"}, QDir::AllEntries).isEmpty());
    }
    EXPECT_TRUE(QFile::exists(tools + "/fakepython"));  // the home's own files are all still there
}

TEST_F(ComfyuiInstallTest, ReinstallKeepsEveryModelFile) {
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder first;
    ASSERT_TRUE(run_install(first, fake_options(python)));
    ASSERT_EQ(1, first.done_count());
    // Covers a file directly in a model folder, nested ones, and a folder that the repository does
    // not have.
    const std::vector<std::pair<QString, QByteArray>> models{
        {"models/checkpoints/sd15.safetensors", "ckpt"},
        {"models/checkpoints/sdxl/base.safetensors", "nested"},
        {"models/loras/style/deep/one.safetensors", "deeper"},
        {"models/my_models/x.bin", "own folder"},
    };
    for (const auto& [rel, bytes] : models) home.write(".ostrevan/comfyui_ostrevan/" + rel, bytes);

    QStringList lines;
    // The second argument keeps the models: they move to the backup beside the folder before the
    // folder is deleted. The list below is compared as a whole, so this order is fixed.
    const Status removed = uninstall([&](const QString& l) { lines << l; }, true);
    ASSERT_TRUE(removed.ok) << removed.message.toStdString();
    EXPECT_EQ((QStringList{"Preserved models folder for reinstall: " + comfyui_models_backup_path(folder()),
                           "Removing " + folder() + "...", "Cleared existing install folder: " + folder(),
                           "ComfyUI removed."}),
              lines);
    EXPECT_FALSE(path_lexists(folder()));

    InstallRecorder second;
    ASSERT_TRUE(run_install(second, fake_options(python)));
    ASSERT_EQ(1, second.done_count()) << second.errors().join('\n').toStdString();
    // The count is of entries directly under models, not of files: four files in checkpoints,
    // loras and my_models make 3.
    EXPECT_TRUE(second.lines().contains("Restored 3 preserved model entry(s)."))
        << second.lines().join('\n').toStdString();
    for (const auto& [rel, bytes] : models)
        EXPECT_EQ(bytes, home.read(".ostrevan/comfyui_ostrevan/" + rel)) << rel.toStdString();
    EXPECT_TRUE(QFile::exists(folder() + "/models/loras/put_loras_here"));
    EXPECT_FALSE(path_lexists(comfyui_models_backup_path(folder())));
}

// Between an uninstall that keeps the models and the next good install, the backup is the only
// copy. A failed clone in between must leave it alone, and only a successful restore may remove
// it.
TEST_F(ComfyuiInstallTest, FailedInstallAfterReinstallKeepsTheModelsBackupForTheNext) {
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder first;
    ASSERT_TRUE(run_install(first, fake_options(python)));
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/models/checkpoints/sub/kept.safetensors"), "kept");
    ASSERT_TRUE(uninstall({}, true).ok);

    test::set_install_sources("file://" + home.file(QStringLiteral("nowhere.git")), QString());
    InstallRecorder failed;
    ASSERT_TRUE(run_install(failed, fake_options(python)));
    ASSERT_EQ(1, failed.errors().size());
    EXPECT_EQ("kept", home.read(QStringLiteral(
                          ".ostrevan/comfyui_ostrevan.models_backup/checkpoints/sub/kept.safetensors")));

    // Points back to the working upstream; the empty index only changes the pip call.
    test::set_install_sources(repo_url, QString());
    InstallRecorder again;
    ASSERT_TRUE(run_install(again, fake_options(python)));
    EXPECT_EQ(1, again.done_count());
    EXPECT_EQ(
        "kept",
        home.read(QStringLiteral(".ostrevan/comfyui_ostrevan/models/checkpoints/sub/kept.safetensors")));
    EXPECT_FALSE(path_lexists(comfyui_models_backup_path(folder())));
}

TEST_F(ComfyuiInstallTest, UninstallRefusesAndDeletesNothing) {
    // A missing folder counts as success, so uninstalling twice is not an error.
    EXPECT_TRUE(uninstall({}, true).ok);  // nothing there: nothing to do

    home.write(QStringLiteral("Documents/models/photo.png"), "photo");
    for (const QString& target : {home.path(), home.file(QStringLiteral("Documents"))}) {
        ASSERT_TRUE(update_config([&](Json& c) {
                        c["comfyui_path"] = u8(target);
                        c["comfyui_custom_path"] = u8(target);
                    }).ok);
        QStringList lines;
        const Status s = uninstall([&](const QString& l) { lines << l; }, true);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ("Refusing to delete " + target + ": it is not a ComfyUI folder.", s.message);
        // The refusal reaches the caller twice, as the returned status and as the only output
        // line, with the same text.
        EXPECT_EQ(QStringList{s.message}, lines);
        EXPECT_EQ("photo", home.read(QStringLiteral("Documents/models/photo.png")));
        EXPECT_FALSE(path_lexists(comfyui_models_backup_path(target)));
    }
}

TEST_F(ComfyuiInstallTest, CancelDuringPytorchEndsTheInstallAndNothingElseStartsMeanwhile) {
    FakePython python(tools, "Python 3.12.1");
    python.flag("hang_torch");
    InstallRecorder rec;
    // install() returns at once with a handle to the run, unlike run_install, which waits for the
    // end. The test needs the handle to act while pip hangs.
    const std::shared_ptr<InstallRun> run = install(rec.callbacks(), fake_options(python));
    // Waiting for pip's first output makes sure that the install really is in the PyTorch step;
    // otherwise the second install and the uninstall might come too early.
    ASSERT_TRUE(rec.wait_for_line("Downloading torch"));
    // Another page or wizard asks meanwhile: refused at once, the folder untouched.
    InstallRecorder second;
    ASSERT_TRUE(install(second.callbacks(), fake_options(python))->wait(std::chrono::seconds(30)));
    EXPECT_EQ(QStringList{"A ComfyUI install is already running."}, second.errors());
    EXPECT_EQ(0, second.done_count());
    // Uninstall takes part in the same exclusion, as deleting the folder would pull it from under
    // the running pip.
    const Status removal = uninstall({}, true);
    EXPECT_FALSE(removal.ok);
    EXPECT_EQ(removal.message, QStringLiteral("A ComfyUI install is already running."));
    EXPECT_TRUE(QFileInfo::exists(folder()));

    run->cancel();
    // cancel() only asks for the end. The run has to be waited for before the uninstall below,
    // which would be refused while it is still going.
    ASSERT_TRUE(run->wait(std::chrono::seconds(30)));
    EXPECT_EQ(QStringList{"Install cancelled."}, rec.errors());
    EXPECT_EQ(0, rec.done_count());
    EXPECT_TRUE(uninstall({}, true).ok);  // free again once it ended
}

TEST_F(ComfyuiInstallTest, CancelDuringTheCloneKeepsTheOldTree) {
    // A repository server that never answers: git waits until it is killed.
    test::LocalServer server;
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool asked = false;
    server.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        // Reports that git has connected, then holds the answer back. The wait gives up the mutex,
        // so the test can read `asked` meanwhile.
        std::unique_lock lock(mutex);
        asked = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        res.status = 404;
    });
    server.start();
    // Frees the handler on every way out of the test, failed ASSERTs included. Without it, a
    // request still open would sit out its 60 seconds.
    const auto release = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    });
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/custom_nodes/mine/__init__.py"), "old");
    test::set_install_sources(server.url() + "/ComfyUI.git", QString());
    FakePython python(tools, "Python 3.12.1");
    InstallRecorder rec;
    const std::shared_ptr<InstallRun> run = install(rec.callbacks(), fake_options(python));
    {
        std::unique_lock lock(mutex);
        // Cancelling before git has sent a request might end the run before the clone starts,
        // which would not test the case.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
    }
    run->cancel();
    ASSERT_TRUE(run->wait(std::chrono::seconds(30)));
    EXPECT_EQ(QStringList{"Install cancelled."}, rec.errors());
    // Together with the check of the siblings, this shows that a cancelled clone removes its
    // temporary folder and has not touched the old tree.
    EXPECT_EQ("old", home.read(QStringLiteral(".ostrevan/comfyui_ostrevan/custom_nodes/mine/__init__.py")));
    EXPECT_EQ(QStringList{QStringLiteral("comfyui_ostrevan")}, siblings());
}

}  // namespace
}  // namespace ostrevan
