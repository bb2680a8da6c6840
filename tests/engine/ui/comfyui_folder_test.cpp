/*
 * Checks how the two settings keys, comfyui_path and comfyui_custom_path, become one ComfyUI
 * folder, and how typed, picked or failed choices change it. Two readers are compared: the install
 * module's prefers comfyui_custom_path and returns the text as written, while the configured
 * folder prefers comfyui_path and comes back trimmed, expanded and with links followed. Behind the
 * settings lies state kept for the whole process, this run's choice and the folder seen at load,
 * so the order of calls within a test matters. The fixture clears that state around each test.
 */
#include "manager/engine/comfyui_folder.h"

#include "manager/app/config.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/ui/comfyui_folder_dialog.h"

#include "tests/support/read_only_folder.h"
#include "tests/support/test_home.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// Each test starts like a fresh run: no folder chosen yet in this process.
class FolderTest : public test::HomeTest {
protected:
    void SetUp() override { detail::reset_comfyui_folder_state(); }
    // Cleared on the way out too, because the state outlives the fixture and would otherwise hand
    // this test's folder to whichever test runs next.
    void TearDown() override { detail::reset_comfyui_folder_state(); }

    // Replaces the whole settings file rather than merging into it. The ASSERTs leave only this
    // helper, so after a bad case the caller's loop still goes on.
    void settings(const char* json) {
        const std::optional<Json> parsed = parse_json(json);
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(save_config(*parsed).ok);
    }
    // "~" in a case stands for the test's home folder.
    QString at_home(const char* text) const {
        // Only a leading "~" is replaced: "~/two" becomes the home path plus "/two".
        QString t = QString::fromUtf8(text);
        return t.startsWith(QLatin1Char('~')) ? home.path() + t.mid(1) : t;
    }
};

TEST_F(FolderTest, InstallModuleReaderTable) {
    // A null expectation stands for the default folder. A blank comfyui_custom_path gives way to
    // comfyui_path, while the text "None" and the number 7 both count as not set.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", nullptr},
        {R"({"comfyui_path": "/srv/comfy"})", "/srv/comfy"},
        {R"({"comfyui_custom_path": "/a", "comfyui_path": "/b"})", "/a"},
        {R"({"comfyui_custom_path": "   ", "comfyui_path": "/b"})", "/b"},
        {R"({"comfyui_custom_path": null, "comfyui_path": " /b/../c "})", " /b/../c "},  // used as written
        {R"({"comfyui_path": "~/x"})", "~/x"},
        {R"({"comfyui_path": "None"})", nullptr},
        {R"({"comfyui_path": 7})", nullptr},
    };
    for (const auto& [json, expected] : cases) {
        settings(json);
        const QString want = expected ? QString::fromUtf8(expected) : comfyui_default_dir();
        // All three entry points must agree on every row, or the installer and the rest of the
        // program would work in different folders.
        EXPECT_EQ(want, _read_configured_install_dir()) << json;
        EXPECT_EQ(want, _resolve_install_dir()) << json;
        EXPECT_EQ(want, comfyui_dir()) << json;
    }
}

TEST_F(FolderTest, ConfiguredDirTable) {
    QDir().mkpath(home.file(QStringLiteral("real/tree")));
    // The first argument is the target and the second the link, so "linked" points to "real/tree".
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("real/tree")), home.file(QStringLiteral("linked"))));
    // With both keys filled, comfyui_path wins here, the reverse of the install module's order. In
    // the last row the link is followed and the absent "new" is cancelled by "..", which leaves
    // ~/real/tree/deeper.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"comfyui_path": "  ~/comfy  "})", "~/comfy"},
        {R"({"comfyui_path": "", "comfyui_custom_path": "~/one/../two"})", "~/two"},
        {R"({"comfyui_path": "~/first", "comfyui_custom_path": "~/second"})", "~/first"},
        {R"({"comfyui_path": "~/linked"})", "~/real/tree"},
        {R"({"comfyui_path": "~/linked/new/../deeper"})", "~/real/tree/deeper"},
    };
    for (const auto& [json, expected] : cases) {
        settings(json);
        EXPECT_EQ(at_home(expected), _get_configured_comfyui_dir()) << json;
    }
}

TEST_F(FolderTest, UnsetFolderFallsBackToThisRunsChoiceThenTheFolderAtLoad) {
    settings(R"({"comfyui_path": "~/at_load"})");
    EXPECT_EQ(QStringLiteral("~/at_load"), comfyui_dir());  // the install module loads with it
    // A missing key, a JSON null and the word none in any case, even with spaces around it, all
    // mean that no folder is set.
    for (const char* unset : {R"({})", R"({"comfyui_path": null, "comfyui_custom_path": "NULL"})",
                              R"({"comfyui_path": " none "})"}) {
        settings(unset);
        // The fallback is handed back as it was read, with "~" still unexpanded, unlike a folder
        // found in the settings.
        EXPECT_EQ(QStringLiteral("~/at_load"), _get_configured_comfyui_dir()) << unset;
    }
    // This call also writes the settings, so they are overwritten next. What is left is the choice
    // remembered by the process, which outranks ~/at_load.
    _set_configured_comfyui_dir(home.file(QStringLiteral("chosen")));
    settings(R"({"comfyui_path": "none"})");
    EXPECT_EQ(home.file(QStringLiteral("chosen")), _get_configured_comfyui_dir());
}

TEST_F(FolderTest, SetWritesBothKeysAndTheInstallFolder) {
    settings(R"({"theme": "Light", "comfyui_path": "/old"})");
    // Starts as a failure, so the check for ok passes only if the call really filled it in.
    Status saved = Status::failure(QStringLiteral("not called"));
    const QString folder = _set_configured_comfyui_dir(QStringLiteral("~/picked/../chosen"), &saved);
    EXPECT_TRUE(saved.ok) << saved.message.toStdString();
    EXPECT_EQ(home.file(QStringLiteral("chosen")), folder);
    EXPECT_EQ(folder, comfyui_dir());
    const Json config = load_config();
    // A key that has nothing to do with the folder must survive the save.
    EXPECT_EQ("Light", config.value("theme", ""));
    EXPECT_EQ(u8(folder), config.value("comfyui_path", ""));
    EXPECT_EQ(u8(folder), config.value("comfyui_custom_path", ""));
    EXPECT_EQ(folder, _get_configured_comfyui_dir());
}

// A folder the settings could not keep is not taken up in this run either:
// the install module and the configured folder stay as they were.
TEST_F(FolderTest, AFailedSaveLeavesTheFolderInUse) {
    settings(R"({"theme": "Light"})");
    const QString kept = home.file(QStringLiteral("kept"));
    ASSERT_TRUE(_set_configured_comfyui_dir(kept) == kept);
    const Json before = load_config();
    Status saved;
    QString folder;
    {
        // Read-only just for this scope, since settings() has to save into the same folder further
        // down.
        test::ReadOnlyFolder locked(get_config_dir());
        // Permissions do not stop every user from writing, root for one, and then the save could
        // not be made to fail.
        if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
        folder = _set_configured_comfyui_dir(QStringLiteral("~/picked/../other"), &saved);
    }
    EXPECT_FALSE(saved.ok);
    EXPECT_FALSE(saved.message.isEmpty());
    // The resolved folder is returned even though it was not taken up, so a caller has to look at
    // the status and not at the path to know whether the choice holds.
    EXPECT_EQ(home.file(QStringLiteral("other")), folder);
    EXPECT_EQ(load_config(), before);
    EXPECT_EQ(kept, comfyui_dir());
    EXPECT_EQ(kept, _get_configured_comfyui_dir());
    // Nor is it this run's choice where the settings name none.
    settings(R"({})");
    EXPECT_EQ(kept, _get_configured_comfyui_dir());
}

TEST_F(FolderTest, ResolveSelectedTable) {
    home.write(QStringLiteral("holder/ComfyUI/main.py"), "x");
    home.write(QStringLiteral("tree/main.py"), "x");
    QDir().mkpath(home.file(QStringLiteral("plain")));
    QDir().mkpath(home.file(QStringLiteral("COMFYUI_Ostrevan")));
    settings(R"({"comfyui_path": "~/configured"})");
    // No value or a blank one gives the configured folder with nothing appended, although it holds
    // no main.py. Otherwise a folder with main.py is taken itself, then one whose ComfyUI
    // subfolder has it, and a folder already named comfyui_ostrevan in any case is kept. The rest,
    // existing or not, get that name appended.
    const std::pair<std::optional<QString>, const char*> cases[] = {
        {std::nullopt, "~/configured"},
        {QStringLiteral("   "), "~/configured"},
        {QStringLiteral("~/holder"), "~/holder/ComfyUI"},
        {QStringLiteral("~/tree"), "~/tree"},
        {QStringLiteral("~/plain"), "~/plain/comfyui_ostrevan"},
        {QStringLiteral("~/COMFYUI_Ostrevan"), "~/COMFYUI_Ostrevan"},
        {QStringLiteral("~/not/yet/there"), "~/not/yet/there/comfyui_ostrevan"},
        {QStringLiteral("~/plain/../tree"), "~/tree"},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(at_home(expected), _resolve_selected_comfyui_dir(raw))
            << raw.value_or("<null>").toStdString();
    }
}

TEST_F(FolderTest, PromptRules) {
    home.write(QStringLiteral("dir/file.txt"), "x");
    home.write(QStringLiteral("holder/ComfyUI/main.py"), "x");
    home.write(QStringLiteral("tree/main.py"), "x");
    EXPECT_EQ(home.path(), _prompt_start_dir(QStringLiteral("  ")));
    EXPECT_EQ(home.file(QStringLiteral("dir")), _prompt_start_dir(QStringLiteral("~/dir")));
    // A file leads to the folder that holds it.
    EXPECT_EQ(home.file(QStringLiteral("dir")), _prompt_start_dir(QStringLiteral("~/dir/file.txt")));
    EXPECT_EQ(home.file(QStringLiteral("absent")), _prompt_start_dir(QStringLiteral("~/absent")));
    // This path runs through a plain file, so it falls back to home, whereas the merely absent
    // folder above is returned unchanged.
    EXPECT_EQ(home.path(),
              _prompt_start_dir(home.file(QStringLiteral("dir/file.txt/below"))));  // cannot be tested

    EXPECT_EQ(home.file(QStringLiteral("dir/comfyui_ostrevan")), _prompt_chosen_dir(QStringLiteral("~/dir")));
    EXPECT_EQ(home.file(QStringLiteral("tree")), _prompt_chosen_dir(home.file(QStringLiteral("tree"))));
    // The name alone decides here: this test never creates the folder.
    EXPECT_EQ(home.file(QStringLiteral("Comfyui_OSTREVAN")),
              _prompt_chosen_dir(home.file(QStringLiteral("Comfyui_OSTREVAN"))));
    // Unlike a typed folder, a root below the chosen one is not looked for.
    EXPECT_EQ(home.file(QStringLiteral("holder/comfyui_ostrevan")),
              _prompt_chosen_dir(home.file(QStringLiteral("holder"))));
}

TEST_F(FolderTest, PromptCancelledGivesNothingAndChangesNothing) {
    settings(R"({"comfyui_path": "/kept"})");
    const std::string before = dump_json(load_config());
    bool seen = false;
    QString title;
    // A std::function and not auto, because the lambda passes itself to the timer again by name.
    std::function<void()> reject_when_shown = [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            seen = true;
            title = dialog->windowTitle();
            dialog->reject();
            return;
        }
        // The dialog is not up yet, so look again in 10 ms.
        QTimer::singleShot(10, reject_when_shown);
    };
    // Queued before the prompt opens, because the prompt blocks in the dialog's own event loop and
    // only a timer running there can close it.
    QTimer::singleShot(0, reject_when_shown);
    const std::optional<QString> chosen = _prompt_for_comfyui_dir(nullptr, home.path());
    // Without this, a prompt that returned nothing without ever showing a dialog would pass as
    // well.
    EXPECT_TRUE(seen);
    EXPECT_EQ(QStringLiteral("Choose ComfyUI install location"), title);
    EXPECT_FALSE(chosen.has_value());
    EXPECT_EQ(before, dump_json(load_config()));
}

TEST_F(FolderTest, IsInstalledNeedsMainPyAndTheEnvironmentsPython) {
    const QString folder = comfyui_default_dir();
    EXPECT_FALSE(is_installed());
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/main.py"), "x");
    EXPECT_FALSE(is_installed());
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/.venv/bin/python"), "x");
    EXPECT_TRUE(is_installed());
    // The settings are read again at each call.
    settings(R"({"comfyui_custom_path": "~/elsewhere"})");
    // The default folder is still complete, but the settings now name one that has neither file.
    EXPECT_FALSE(is_installed());
    EXPECT_EQ(QStringLiteral("~/elsewhere"), comfyui_dir());
}

}  // namespace
}  // namespace ostrevan
