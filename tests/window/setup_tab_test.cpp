// The Applications page inside the quiet main window: rows and release-state
// locks, the validation run with its time limits, watchdog and stale runs,
// the per-host buttons, the ComfyUI install and reinstall, single and whole
// installs, and the countdown that ends in the window's restart hook.

#include "manager/setup/ui/setup_tab.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/service/manager_api.h"
#include "manager/setup/install_lock.h"
#include "tests/gallery/fit_checks.h"
#include "tests/setup/installer_fixture.h"
#include "tests/support/gate.h"
#include "tests/support/log_flood.h"
#include "tests/window/quiet_main_window.h"
#include "tests/window/setup_tab_test_face.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// Builds the page inside a real window with stubbed services. The page's defaults are shared by
// the whole process, so they are saved before each test and put back after it. A test sets them
// before make_page(); once the page exists, it changes the page's own values through
// face().services() and face().timings().
class SetupTabTest : public test::InstallerTest {
protected:
    void SetUp() override {
        InstallerTest::SetUp();
        // These copies are taken before the first change below. Without them one test's short
        // limits or stubs would stay in force for the next test in the same process.
        saved_timings_ = SetupTab::default_timings();
        saved_services_ = SetupTab::default_services();
        detail::reset_comfyui_folder_state();
        // Limits long enough for a loaded machine to start a thread in time.
        SetupTab::default_timings() = {500ms, 1000ms, 1h};
        SetupTabServices& s = SetupTab::default_services();
        // Clearing the struct first drops whatever hooks it held. An empty hook means the real
        // behaviour, which is how the foreign folder test gets the real removal, so whatever must
        // not run for real needs a stub below or in the test.
        s = {};
        // Nothing of this machine is found, every folder is fine, and no
        // ComfyUI install or removal runs for real unless a test asks.
        s.paths.find_host_dir = [](const QString&) { return std::optional<QString>(); };
        // The stub answers with the key it was given, so a text such as "comfy ok" or "houdini ok"
        // in a row also shows that the right key was passed for that row.
        s.paths.validate_path = [](const QString& key, const QString&) {
            return Status::success(key + QStringLiteral(" ok"));
        };
        s.comfyui_is_installed = [] { return false; };
        // A reinstall click asks this hook before it removes anything. Answering yes at once keeps
        // a question from blocking the test.
        s.confirm = [](const QString&) { return true; };
        comfy = home.file(QStringLiteral("comfy/comfyui_ostrevan"));
        // The path is stored before make_page() builds the page that reads it. A failed assertion
        // in SetUp() makes the test framework skip the test body, but TearDown() still runs.
        ASSERT_TRUE(update_config([&](Json& c) { c["comfyui_path"] = u8(comfy); }));
        AppContext context = home.context();
        // Only the bridge folder of the fixture's context is replaced. Installs then take their
        // files from the fixture's source tree, where the first install test puts its .version
        // file.
        context.bridge_dir = source;
        AppContext::install(context);
    }
    // The order matters. The gate opens first, so that a worker blocked on it can go on; then the
    // window goes, then its API server. The defaults are put back only after that, so the window
    // lives its whole life with the hooks it was built for.
    void TearDown() override {
        gate.open();
        main_.reset();
        stop_manager_api_server();
        // With no event loop running, objects given to deleteLater() would linger. Sending the
        // deferred deletes by hand destroys them before the hooks are restored and the base class
        // tears down its part.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetupTab::default_timings() = saved_timings_;
        SetupTab::default_services() = saved_services_;
        detail::reset_comfyui_folder_state();
        InstallerTest::TearDown();
    }
    // With no stored release states the built-in ones apply, under which Blender and six other
    // hosts are locked. Call it before make_page(), so that the rows are built from them.
    static void builtin_states() {
        ASSERT_TRUE(update_config([](Json& c) { c.erase("plugin_release_states"); }));
    }

    // Replaces the window with a new one and returns its Applications page. The old window and its
    // API server go first, so a test can call this once per case in a loop. Pointers taken from
    // the earlier page, such as pickers and buttons, must not be used after the call.
    SetupTab* make_page() {
        main_.reset();
        stop_manager_api_server();
        BridgeManager::Options options = test::quiet_window_options();
        options.timings.ffmpeg_check = 1h;  // its lines stay out of the install log
        // A restart countdown has five ticks, so at 5 ms each it ends after about 25 ms and not
        // after five seconds.
        options.timings.restart_tick = 5ms;
        // The hook counts restarts and does nothing else. It holds its own reference to the
        // counter and none to the fixture, so the counter lives as long as the hook does.
        options.services.restart_manager = [count = restarts] { ++*count; };
        main_ = std::make_unique<BridgeManager>(std::move(options));
        page = main_->page_area().applications_page();
        return page;
    }
    // The face is made anew at each call, so it wraps the page of the latest make_page(), even in
    // tests that rebuild the page for each case.
    SetupTabTestFace face() const { return SetupTabTestFace(page); }
    QString log_text() const { return face().install_log()->toPlainText(); }
    BridgeManager* main_window() const { return main_.get(); }
    // Both conditions are needed. The watchdog hands the button back while a run is still going,
    // so an enabled button alone does not mean that the results are in.
    bool validation_done() const {
        return face().validate_btn()->isEnabled() && !face().validation_running();
    }
    // Reads the dynamic property that carries a label's look, such as "ok", "info", "warn" or
    // "error". A label without the property gives an empty string, which fails a comparison and
    // does not crash.
    static QString look(QWidget* label) { return label->property("status").toString(); }

    QString comfy;
    SetupTab* page = nullptr;
    // Atomic and shared because the hook that counts and the test that waits hold it separately.
    std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);
    // Stubs capture this pointer by value, so the gate outlives the fixture if a worker still
    // waits in it. It must be declared before the reference below, because members are initialised
    // in the order of their declaration.
    std::shared_ptr<test::Gate> held = std::make_shared<test::Gate>();
    test::Gate& gate = *held;

private:
    std::unique_ptr<BridgeManager> main_;
    SetupTabTimings saved_timings_;
    SetupTabServices saved_services_;
};

// Ties go to the even tenth: 1250 ms is 12.5 tenths and gives 1.2, 1350 ms is 13.5 and gives 1.4,
// while 1251 ms is past the tie and gives 1.3. The cases 50 and 150 also rule out formatting a
// double, since 0.05 is stored slightly above and 0.15 slightly below the tie, which would give
// 0.1 for both.
TEST(SetupTabTimeout, LimitTextHasOneDecimalWithTiesToEven) {
    const std::pair<int, const char*> cases[] = {{1250, "1.2"}, {2000, "2.0"}, {100, "0.1"}, {1350, "1.4"},
                                                 {1251, "1.3"}, {50, "0.0"},   {150, "0.2"}, {15000, "15.0"}};
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(timeout_seconds_text(std::chrono::milliseconds(ms)), QString::fromLatin1(text)) << ms;
    }
}

TEST_F(SetupTabTest, BuiltInStatesLockRowsAndValidateThreeHosts) {
    builtin_states();
    // Of the hosts that the built-in states leave open, both get a folder, so that with ComfyUI
    // from SetUp() three paths are there to be checked.
    ASSERT_TRUE(update_config([&](Json& c) {
        c["houdini_pref_dir"] = u8(home.file(QStringLiteral("houdini20.5")));
        c["ae_extensions_dir"] = u8(home.file(QStringLiteral("cep")));
    }));
    make_page();
    ASSERT_TRUE(page);
    struct Row {
        PathPicker* picker;
        StatusLabel* status;
        const char* name;
    };
    for (const Row& row : {Row{face().picker("blender"), face().status("blender"), "Blender"},
                           Row{face().picker("cinema4d"), face().status("cinema4d"), "Cinema 4D"},
                           Row{face().picker("unreal"), face().status("unreal"), "Unreal Engine"},
                           Row{face().picker("maya"), face().status("maya"), "Maya"},
                           Row{face().picker("nuke"), face().status("nuke"), "Nuke"},
                           Row{face().picker("photoshop"), face().status("photoshop"), "Photoshop"},
                           Row{face().picker("figma"), face().status("figma"), "Figma"}}) {
        // Locking a row takes both: a read-only line stops typing, and the disabled Browse button
        // stops a folder from being picked.
        EXPECT_TRUE(row.picker->line->isReadOnly()) << row.name;
        EXPECT_FALSE(row.picker->browse_btn->isEnabled()) << row.name;
        EXPECT_EQ(row.status->text(),
                  QString::fromLatin1(row.name) +
                      QStringLiteral(" is coming soon and is currently unavailable in the manager."));
        // isHidden() reads the widget's own flag. isVisible() would also need the window and the
        // parents to be shown, which this test does not do, so it could not tell a hidden label
        // from a shown one.
        EXPECT_FALSE(row.status->isHidden()) << row.name;
    }
    EXPECT_FALSE(face().picker("houdini")->line->isReadOnly());
    EXPECT_FALSE(face().picker("aftereffects")->line->isReadOnly());
    EXPECT_TRUE(face().status("houdini")->isHidden());
    // Host buttons of hosts that are not enabled are hidden.
    EXPECT_TRUE(face().buttons("blender").install->isHidden());

    face().validate_paths();
    // validate_paths() returns while its worker is still to report, so the busy state can be
    // checked right after the call, before the event loop delivers a result.
    EXPECT_FALSE(face().validate_btn()->isEnabled());
    EXPECT_FALSE(face().install_btn()->isEnabled());
    EXPECT_EQ(face().validate_btn()->text(), QStringLiteral("Validating..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return validation_done(); }, 20000));
    // The three are ComfyUI, Houdini and After Effects. Seven rows are locked above, but the run
    // counts six of them as skipped and logs six information lines, so one locked row takes no
    // part in the run.
    EXPECT_EQ(face().validation_summary()->text(),
              QStringLiteral("Validation complete — OK: 3, Warnings: 0, Failed: 0, Skipped: 6"));
    EXPECT_EQ(look(face().validation_summary()), QStringLiteral("ok"));
    EXPECT_EQ(face().validate_btn()->text(), QStringLiteral("Validate Paths"));
    const QStringList lines = log_text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(), QStringLiteral("Validated configured paths."));
    // value() gives an empty string when the line is missing, so a log that is too short fails the
    // comparison and does not end the test program.
    EXPECT_EQ(lines.value(1), QStringLiteral("[OK] ComfyUI: comfy ok"));
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^\\[INFO\\] "))).size(), 6);
    EXPECT_TRUE(lines.contains(QStringLiteral("[OK] Houdini: houdini ok")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[INFO] Nuke: Nuke is coming soon and is currently unavailable in the manager.")));
    EXPECT_EQ(face().status("houdini")->text(), QStringLiteral("houdini ok"));
    EXPECT_EQ(look(face().status("houdini")), QStringLiteral("ok"));
    // ComfyUI's result goes into the install area, still hidden.
    EXPECT_EQ(face().comfy_status()->text(), QStringLiteral("comfy ok"));
    EXPECT_TRUE(face().comfy_install_area()->isHidden());

    const Json saved = load_config();
    // SetUp() stores ComfyUI's folder under the first key only. The second key holds the same
    // folder by now, so the two must be kept in step when either is written.
    EXPECT_EQ(json_string(saved, "comfyui_path"), comfy);
    EXPECT_EQ(json_string(saved, "comfyui_custom_path"), comfy);
    EXPECT_EQ(json_string(saved, "houdini_pref_dir"), home.file(QStringLiteral("houdini20.5")));
    EXPECT_EQ(face().comfy_picker()->path(), comfy);
}

TEST_F(SetupTabTest, DetectionFillsEmptyRowsAndASlowFinderTimesOut) {
    const QString found = home.file(QStringLiteral("maya/2025/scripts"));
    // The construction asks the finders of empty rows too.
    SetupTab::default_services().paths.find_host_dir = [found](const QString& key) -> std::optional<QString> {
        if (key == QLatin1String("maya")) return found;
        return std::nullopt;
    };
    // This gate is separate from the fixture's because the two are released at different times:
    // ComfyUI's validator is let go in the middle of the test, while Houdini's finder stays
    // blocked until TearDown().
    auto comfy_gate = std::make_shared<test::Gate>();
    SetupTab::default_services().paths.validate_path = [comfy_gate](const QString& key, const QString&) {
        if (key == QLatin1String("comfy")) comfy_gate->wait();
        return Status::success(QStringLiteral("fine"));
    };
    make_page();
    EXPECT_EQ(face().picker("maya")->path(), found);
    // Construction has already filled this row. It is emptied again so that the detection inside
    // the validation run has something to find.
    face().picker("maya")->set_path({});
    std::shared_ptr<test::Gate> slow = held;
    // The slow finder goes into the page's own services after construction. Set as a default, it
    // would also have been asked while the page was being built.
    face().services().paths.find_host_dir = [slow, found](const QString& key) -> std::optional<QString> {
        if (key == QLatin1String("houdini")) slow->wait();
        if (key == QLatin1String("maya")) return found;
        return std::nullopt;
    };

    // ComfyUI's validator is held until the lines before it are seen; on a
    // slow machine its own time limit must not end it first.
    face().timings().validator_timeout = std::chrono::hours(1);
    face().validate_paths();
    // The 0.5s in the text is the 500 ms limit from SetUp(). A finder that exceeds it costs the
    // run a warning and leaves the row empty; it does not stop the other finders.
    const QString warn = QStringLiteral(
        "[WARN] Houdini auto-detect timed out after 0.5s — leaving houdini empty for manual Browse "
        "selection");
    // This line comes after the detection lines, so once it shows, they are in the log too. They
    // have to be read now, while the validator is held, because the end of the run rebuilds the
    // log without them.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log_text().contains(QStringLiteral("[RUN] ComfyUI validation: ")); }, 20000))
        << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(warn)) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("[OK] Maya auto-detect: found ") + found));
    EXPECT_TRUE(log_text().contains(QStringLiteral("[OK] Blender auto-detect: no install found")));
    comfy_gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return validation_done(); }, 20000));
    // Houdini counts twice here, once as the warning for its slow finder and once among the
    // skipped, because its row is still empty. That is why the numbers add up to ten, where the
    // other runs reach nine: two are OK, one is a warning and seven are skipped.
    EXPECT_EQ(face().validation_summary()->text(),
              QStringLiteral("Validation complete — OK: 2, Warnings: 1, Failed: 0, Skipped: 7"));
    EXPECT_EQ(look(face().validation_summary()), QStringLiteral("warn"));
    // The rebuilt log has the detail lines only.
    EXPECT_FALSE(log_text().contains(warn));
    EXPECT_TRUE(log_text().contains(QStringLiteral("[SKIP] Houdini: path empty")));
    EXPECT_EQ(face().picker("houdini")->path(), QString());
    EXPECT_EQ(face().picker("maya")->path(), found);
    // A detected folder is saved as well as shown, so it is still there when the page is built the
    // next time.
    EXPECT_EQ(json_string(load_config(), "maya_scripts_dir"), found);
}

TEST_F(SetupTabTest, ValidatorOutcomesReachTheirRows) {
    ASSERT_TRUE(update_config([&](Json& c) {
        c["houdini_pref_dir"] = "/h";
        c["blender_addons_dir"] = "/b";
        c["cinema4d_plugins_dir"] = "/c";
    }));
    std::shared_ptr<test::Gate> slow = held;
    // The validator gets short keys that differ from the row names in places: "c4d" belongs to the
    // row "cinema4d" and "comfy" to ComfyUI. A stub that compares with the row name would silently
    // never match.
    SetupTab::default_services().paths.validate_path = [slow](const QString& key, const QString&) -> Status {
        if (key == QLatin1String("houdini")) slow->wait();
        // The exception must be caught on the way to the row and become its error text. One that
        // left the worker's thread function would end the whole test program.
        if (key == QLatin1String("blender")) throw std::runtime_error("disk gone");
        if (key == QLatin1String("c4d")) return Status::failure(QStringLiteral("no plugins folder"));
        return Status::success(QStringLiteral("fine"));
    };
    make_page();
    face().validate_paths();
    ASSERT_TRUE(QTest::qWaitFor([&] { return validation_done(); }, 20000));
    EXPECT_EQ(face().status("houdini")->text(),
              QStringLiteral("Validation timed out — path kept, use Browse/manual install if needed"));
    // A timeout says nothing about the folder, so the row only informs and keeps its path, while
    // the log and the summary count it as a warning.
    EXPECT_EQ(look(face().status("houdini")), QStringLiteral("info"));
    EXPECT_EQ(face().picker("houdini")->path(), QStringLiteral("/h"));
    EXPECT_EQ(face().status("blender")->text(), QStringLiteral("Validation failed: disk gone"));
    EXPECT_EQ(look(face().status("blender")), QStringLiteral("error"));
    EXPECT_EQ(face().status("cinema4d")->text(), QStringLiteral("no plugins folder"));
    EXPECT_EQ(look(face().status("cinema4d")), QStringLiteral("error"));
    EXPECT_EQ(face().status("maya")->text(), QStringLiteral("Skipped (path empty)"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("[WARN] Houdini: Validation timed out")));
    // ComfyUI is the one that passes, Houdini's timeout is the warning, and Blender's exception
    // and Cinema 4D's refusal are the two failures. With the five empty rows that makes nine.
    EXPECT_EQ(face().validation_summary()->text(),
              QStringLiteral("Validation complete — OK: 1, Warnings: 1, Failed: 2, Skipped: 5"));
}

TEST_F(SetupTabTest, WatchdogHandsTheButtonsBackAndTheLateResultIsApplied) {
    // The watchdog has to fire long before the validator's own limit, hence 30 ms against 30 s.
    // With the limit from SetUp() the held check could time out, and the late result would then be
    // a warning and not a success.
    SetupTab::default_timings().validation_watchdog = 30ms;
    std::shared_ptr<test::Gate> slow = held;
    SetupTab::default_timings().validator_timeout = 30s;
    SetupTab::default_services().paths.validate_path = [slow](const QString& key, const QString&) {
        if (key == QLatin1String("comfy")) slow->wait();
        return Status::success(QStringLiteral("fine"));
    };
    make_page();
    face().validate_paths();
    // The GUI thread keeps running while the worker is held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().validate_btn()->isEnabled(); }, 20000));
    EXPECT_TRUE(face().install_btn()->isEnabled());
    // The buttons are back but the run is not over. A caller that needs the results has to look at
    // this flag and not at the button.
    EXPECT_TRUE(face().validation_running());
    EXPECT_EQ(face().validate_btn()->text(), QStringLiteral("Validate Paths"));
    EXPECT_EQ(
        face().validation_summary()->text(),
        QStringLiteral("Validation is taking unusually long. Please retry or continue with installation."));
    EXPECT_EQ(look(face().validation_summary()), QStringLiteral("warn"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Validation is still running in the background.")));

    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face().validation_running(); }, 20000));
    // The summary replaces the watchdog's warning with the real result: ComfyUI passes and the
    // eight others are skipped for their empty rows.
    EXPECT_EQ(face().validation_summary()->text(),
              QStringLiteral("Validation complete — OK: 1, Warnings: 0, Failed: 0, Skipped: 8"));
    // The late result rebuilds the log from its first line, so the watchdog's note no longer
    // stands at the top of it.
    EXPECT_TRUE(log_text().startsWith(QStringLiteral("Validated configured paths.")));
}

TEST_F(SetupTabTest, OnlyTheNewerOfTwoRunsSavesAndShows) {
    SetupTab::default_timings().validation_watchdog = 30ms;
    SetupTab::default_timings().validator_timeout = 30s;
    std::shared_ptr<test::Gate> first = held;
    // Counts the ComfyUI checks of both runs. In the stub fetch_add() returns the value before the
    // addition, so 0 marks the first check alone, and other keys do not reach the counter because
    // the comparison before it fails.
    auto calls = std::make_shared<std::atomic<int>>(0);
    SetupTab::default_services().paths.validate_path = [first, calls](const QString& key, const QString&) {
        // Only the first run's ComfyUI check is held.
        if (key == QLatin1String("comfy") && calls->fetch_add(1) == 0) first->wait();
        return Status::success(QStringLiteral("fine"));
    };
    make_page();
    const QString old_folder = home.file(QStringLiteral("old/houdini"));
    const QString new_folder = home.file(QStringLiteral("new/houdini"));
    // The two runs must differ in something that is saved, so each starts with another Houdini
    // folder in the row.
    face().picker("houdini")->set_path(old_folder);
    face().validate_paths();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().validate_btn()->isEnabled(); }, 20000));
    // The watchdog can fire before the first run's worker reaches its check
    // on a busy machine; the second run must not take the held call.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls->load() == 1; }, 20000));

    face().picker("houdini")->set_path(new_folder);
    face().validate_paths();
    // The first worker is still held at this point, yet the flag turns false. It follows the
    // newest run, not the number of workers alive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face().validation_running(); }, 20000));
    EXPECT_EQ(json_string(load_config(), "houdini_pref_dir"), new_folder);

    // The older run ends now; its result and its save are dropped.
    gate.open();
    // Waiting for the workers is not enough. The older run's result may still be queued for the
    // GUI thread, so the events are processed next, which gives a stale result its chance to
    // overwrite the folder before the checks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().workers_done(); }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(json_string(load_config(), "houdini_pref_dir"), new_folder);
    EXPECT_EQ(face().picker("houdini")->path(), new_folder);
    // Two calls on a new page give the id 2. A result that carries an older id than the page's
    // current one is out of date.
    EXPECT_EQ(face().validation_request_id(), 2);
    // Both runs made their ComfyUI check, so the first was really held and then dropped and did
    // not end early.
    EXPECT_EQ(calls->load(), 2);
}

// Release state, row text and installed marker to the two buttons.
TEST_F(SetupTabTest, HostButtonsFollowStateFolderAndMarker) {
    struct Case {
        const char* state;
        const char* path;
        const char* marker;  // nullptr: none recorded
        bool install_shown, install_enabled;
        const char* install_text;
        bool reinstall_shown;
    };
    // The markers "0.0.0", "0", "none" and the dash mean that nothing is installed. The match is
    // exact: "0.0" and "None" differ from them and count as installed versions. A real marker
    // shows Installed and Reinstall even with an empty path, while a state other than enabled
    // hides both buttons whatever else is recorded.
    const Case cases[] = {
        {"enabled", "", nullptr, false, false, "Install", false},
        {"enabled", "/x/addons", nullptr, true, true, "Install", false},
        {"enabled", "/x/addons", "1.4.2", true, false, "Installed", true},
        {"enabled", "", "1.4.2", true, false, "Installed", true},
        {"enabled", "/x/addons", "0.0.0", true, true, "Install", false},
        {"enabled", "/x/addons", "0", true, true, "Install", false},
        {"enabled", "/x/addons", "none", true, true, "Install", false},
        {"enabled", "/x/addons", "\u2014", true, true, "Install", false},
        {"enabled", "/x/addons", "0.0", true, false, "Installed", true},
        {"enabled", "/x/addons", "None", true, false, "Installed", true},
        {"coming_soon", "/x/addons", "1.4.2", false, false, "Install", false},
        {"hidden", "/x/addons", nullptr, false, false, "Install", false},
    };
    for (const Case& c : cases) {
        // A missing marker is a null pointer, which must not be appended to a string, so the trace
        // shows a dash for it.
        SCOPED_TRACE(std::string(c.state) + " path=" + c.path + " marker=" + (c.marker ? c.marker : "-"));
        set_states({{"blender", c.state}});
        ASSERT_TRUE(update_config([&](Json& s) {
            s["blender_addons_dir"] = c.path;
            // The marker of the case before would otherwise stay in the settings and make the
            // cases with no marker look installed.
            s.erase("installed_versions");
            if (c.marker) s["installed_versions"]["plugins"]["blender"] = c.marker;
        }));
        // State, path and marker have to be stored by now, since the new page works out its
        // buttons from them.
        make_page();
        const auto buttons = face().buttons("blender");
        ASSERT_TRUE(buttons.install && buttons.reinstall);
        EXPECT_EQ(!buttons.install->isHidden(), c.install_shown);
        EXPECT_EQ(buttons.install->isEnabled(), c.install_enabled);
        if (c.install_shown) {
            EXPECT_EQ(buttons.install->text(), QString::fromUtf8(c.install_text));
        }
        EXPECT_EQ(!buttons.reinstall->isHidden(), c.reinstall_shown);
        // Reinstall has no shown but disabled state in these cases, so the one flag serves for
        // both checks.
        EXPECT_EQ(buttons.reinstall->isEnabled(), c.reinstall_shown);
        if (c.marker && c.reinstall_shown) {
            EXPECT_EQ(buttons.install->toolTip(),
                      QStringLiteral("Installed version: v") + QString::fromUtf8(c.marker));
        }
    }
}

TEST_F(SetupTabTest, TypingAFolderShowsInstallAndEmptyingHidesIt) {
    make_page();
    const auto buttons = face().buttons("maya");
    EXPECT_TRUE(buttons.install->isHidden());
    EXPECT_EQ(buttons.install->toolTip(), QStringLiteral("Select a target path first."));
    // Setting the line's text signals the change at once, so the buttons have already followed
    // when setText() returns and no wait is needed.
    face().picker("maya")->line->setText(QStringLiteral("/somewhere/scripts"));
    EXPECT_FALSE(buttons.install->isHidden());
    EXPECT_TRUE(buttons.install->isEnabled());
    // A path of blanks counts as empty, so the button hides as it would for no text at all.
    face().picker("maya")->line->setText(QStringLiteral("  "));
    EXPECT_TRUE(buttons.install->isHidden());
}

TEST_F(SetupTabTest, ComfyUIInstallFailingAtStageThreeOffersRetry) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto removals = std::make_shared<std::atomic<int>>(0);
    // The stub returns at once and reports from a thread of its own. The thread copies the
    // callbacks, because the stub's own parameter is gone by the time they are called.
    SetupTab::default_services().install_comfyui = [runs](InstallCallbacks cb) {
        ++*runs;
        std::thread([cb] {
            cb.on_output(QStringLiteral("cloning"));
            // Steps count from 1 and the table of labels from 0, hence the subtraction. The run
            // enters the third of five stages and fails there.
            for (int step = 1; step <= 3; ++step)
                cb.on_stage(step, QString::fromLatin1(INSTALL_STAGES[step - 1].label), 5);
            cb.on_error(QStringLiteral("pip install torch failed"));
        }).detach();
    };
    SetupTab::default_services().uninstall_comfyui = [removals](const LineCallback&, bool) {
        ++*removals;
        return Status::success();
    };
    make_page();
    EXPECT_FALSE(face().comfy_reinstall_btn()->isEnabled());
    face().comfy_install_btn()->click();
    // The callbacks come from another thread, so the busy state is checked right after the click,
    // before the wait below lets the event loop deal with them.
    EXPECT_EQ(face().comfy_install_btn()->text(), QStringLiteral("Installing…"));
    EXPECT_FALSE(face().comfy_install_btn()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().comfy_install_btn()->isEnabled(); }, 20000));
    EXPECT_EQ(face().comfy_install_btn()->text(), QStringLiteral("Retry Install"));
    EXPECT_EQ(face().comfy_stage_label()->text(), QStringLiteral("Failed"));
    // The bar counts finished stages. Stages one and two are done and the third was only begun
    // when the error came, so it stands at 2 of 5.
    EXPECT_EQ(face().comfy_progress_bar()->value(), 2);
    EXPECT_EQ(face().comfy_progress_bar()->maximum(), 5);
    EXPECT_EQ(face().comfy_status()->text(), QStringLiteral("pip install torch failed"));
    EXPECT_EQ(look(face().comfy_status()), QStringLiteral("error"));
    EXPECT_FALSE(face().comfy_install_area()->isHidden());
    EXPECT_FALSE(face().comfy_reinstall_btn()->isEnabled());
    EXPECT_TRUE(
        face().comfy_log()->toPlainText().endsWith(QStringLiteral("[FAIL] pip install torch failed")));
    ASSERT_TRUE(face().comfy_live_log_status());
    EXPECT_EQ(face().comfy_live_log_status()->text(), QStringLiteral("Install failed"));
    EXPECT_TRUE(face().comfy_live_log_close_btn()->isEnabled());
    // The live log holds the output and the run's start and end. The stage names go to the stage
    // label and do not appear here.
    EXPECT_EQ(
        face().comfy_live_log_view()->toPlainText(),
        QStringLiteral("[RUN] Starting ComfyUI installation...\ncloning\n[FAIL] pip install torch failed"));
    // A failed install leaves the stored folder alone, so the retry goes to the same place.
    EXPECT_EQ(json_string(load_config(), "comfyui_path"), comfy);

    face().comfy_install_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().comfy_install_btn()->isEnabled(); }, 20000));
    // Retry starts a plain install again. It does not turn into a reinstall, so nothing is removed
    // in between.
    EXPECT_EQ(runs->load(), 2);
    EXPECT_EQ(removals->load(), 0);
}

TEST_F(SetupTabTest, ComfyUIReinstallAsksRemovesAndInstallsInOneLog) {
    SetupTab::default_services().comfyui_is_installed = [] { return true; };
    auto question = std::make_shared<QString>();
    // The page has its hooks once it is built, so the answer is changed through this shared value
    // and not by setting another hook. A plain bool will do: the question is asked inside click(),
    // on the test's own thread.
    auto answer = std::make_shared<bool>(false);
    SetupTab::default_services().confirm = [question, answer](const QString& text) {
        *question = text;
        return *answer;
    };
    auto removals = std::make_shared<std::atomic<int>>(0);
    SetupTab::default_services().uninstall_comfyui = [removals](const LineCallback& out, bool keep_models) {
        ++*removals;
        // The flag is turned into a line of output, so the comparison of the whole log further
        // down also proves that the models were to be kept.
        out(keep_models ? QStringLiteral("models kept") : QStringLiteral("models dropped"));
        return Status::success();
    };
    SetupTab::default_services().install_comfyui = [](InstallCallbacks cb) {
        std::thread([cb] {
            cb.on_output(QStringLiteral("installing"));
            cb.on_done();
        }).detach();
    };
    make_page();
    EXPECT_EQ(face().comfy_install_btn()->text(), QStringLiteral("Installed"));
    EXPECT_TRUE(face().comfy_reinstall_btn()->isEnabled());

    face().comfy_reinstall_btn()->click();
    EXPECT_EQ(*question,
              QStringLiteral("Remove %1 and install ComfyUI again? Your models are kept.").arg(comfy));
    // Saying no must leave everything as it was: nothing is removed, and the install area does not
    // even open.
    EXPECT_EQ(removals->load(), 0);
    EXPECT_TRUE(face().comfy_install_area()->isHidden());

    *answer = true;
    face().comfy_reinstall_btn()->click();
    // The button stays off through both the removal and the install, so its return marks the end
    // of the whole chain and not just of the first half.
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().comfy_reinstall_btn()->isEnabled(); }, 20000));
    EXPECT_EQ(removals->load(), 1);
    EXPECT_EQ(face().comfy_install_btn()->text(), QStringLiteral("Installed"));
    EXPECT_FALSE(face().comfy_install_btn()->isEnabled());
    // The stub reports no stage at all. Completion by itself fills the bar and sets the label to
    // Done.
    EXPECT_EQ(face().comfy_progress_bar()->value(), 5);
    EXPECT_EQ(face().comfy_stage_label()->text(), QStringLiteral("Done"));
    EXPECT_EQ(face().comfy_live_log_dialog()->windowTitle(), QStringLiteral("ComfyUI Install Log"));
    // Both halves write to one log in order. Starting the install must not clear what the removal
    // wrote.
    EXPECT_EQ(
        face().comfy_live_log_view()->toPlainText(),
        QStringLiteral(
            "[RUN] Removing existing installation...\nmodels kept\n[OK] Existing installation removed.\n"
            "[RUN] Starting ComfyUI installation...\ninstalling\n[OK] ComfyUI installation completed."));
    EXPECT_EQ(face().comfy_live_log_status()->text(), QStringLiteral("ComfyUI installed"));
}

TEST_F(SetupTabTest, ComfyUIReinstallShowsTheRefusalForAForeignFolder) {
    // A folder of the user's that holds no ComfyUI is never deleted.
    const QString foreign = home.file(QStringLiteral("projects/comfyui_ostrevan"));
    // The folder has the same last name as a real install, so the name cannot give it away. Its
    // content has to decide.
    put(QStringLiteral("projects/comfyui_ostrevan/notes.txt"), "mine");
    ASSERT_TRUE(update_config([&](Json& c) { c["comfyui_path"] = u8(foreign); }));
    SetupTab::default_services().comfyui_is_installed = [] { return true; };
    SetupTab::default_services().uninstall_comfyui = {};  // the real removal
    make_page();
    face().comfy_reinstall_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().comfy_reinstall_btn()->isEnabled(); }, 20000));
    const QString refusal = QStringLiteral("Refusing to delete %1: it is not a ComfyUI folder.").arg(foreign);
    EXPECT_EQ(face().comfy_status()->text(), refusal);
    EXPECT_EQ(look(face().comfy_status()), QStringLiteral("error"));
    EXPECT_TRUE(face().comfy_log()->toPlainText().endsWith(QStringLiteral("[FAIL] ") + refusal));
    // The refusal ends the reinstall before the install half starts, and the button then offers
    // another try as it does after a failed install.
    EXPECT_EQ(face().comfy_install_btn()->text(), QStringLiteral("Retry Install"));
    EXPECT_EQ(face().comfy_live_log_status()->text(), QStringLiteral("Reinstall failed"));
    EXPECT_EQ(home.read(QStringLiteral("projects/comfyui_ostrevan/notes.txt")), QByteArray("mine"));
}

TEST_F(SetupTabTest, FirstInstallRecordsTheVersionAndDoesNotRestart) {
    // The file ends in a line break, but the recorded version checked below is a bare 2.1.0, so it
    // has to be trimmed on the way.
    put(QStringLiteral("source/.version"), "2.1.0\n");
    const QString folder = home.file(QStringLiteral("blender/4.2"));
    make_page();
    face().picker("blender")->set_path(folder);
    face().buttons("blender").install->click();
    const auto buttons = face().buttons("blender");
    // One host's install also turns off the page-wide validation until it is done, which is why
    // the wait below can watch that button.
    EXPECT_FALSE(face().validate_btn()->isEnabled());
    EXPECT_FALSE(buttons.install->isEnabled());
    EXPECT_EQ(face().plugin_live_log_dialog()->windowTitle(), QStringLiteral("Installing Blender"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().validate_btn()->isEnabled(); }, 20000));
    EXPECT_EQ(look(face().status("blender")), QStringLiteral("ok"))
        << face().status("blender")->text().toStdString();
    EXPECT_TRUE(face().status("blender")->text().startsWith(QStringLiteral("Installed Blender addon")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("[OK] Blender: Installed Blender addon")));
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("blender")), QStringLiteral("2.1.0"));
    EXPECT_EQ(buttons.install->text(), QStringLiteral("Installed"));
    EXPECT_EQ(buttons.install->toolTip(), QStringLiteral("Installed version: v2.1.0"));
    EXPECT_FALSE(buttons.reinstall->isHidden());
    EXPECT_EQ(json_string(load_config(), "blender_addons_dir"), folder);
    // The countdown object is made when a restart is first needed. It is still null here, which
    // says more than an inactive countdown would.
    EXPECT_FALSE(face().single_dcc_restart_countdown());
    EXPECT_EQ(restarts->load(), 0);
}

TEST_F(SetupTabTest, SingleInstallFailuresBeforeTheWorker) {
    ASSERT_TRUE(
        set_installed_version(QStringLiteral("plugins"), QStringLiteral("1.0"), QStringLiteral("maya")));
    make_page();
    // The second argument asks for a reinstall. Neither the row nor the settings have a folder, so
    // the call fails before it starts a worker and the result can be checked without waiting.
    face().run_single_dcc_install("maya", true);
    EXPECT_EQ(face().status("maya")->text(),
              QStringLiteral("No install path configured. Please set a path first."));
    EXPECT_TRUE(log_text().endsWith(
        QStringLiteral("[FAIL] Maya: No install path configured. Please set a path first.")));
    EXPECT_EQ(face().plugin_live_log_status()->text(),
              QStringLiteral("No install path configured. Please set a path first."));

    // The page was built while Maya was available, so the state must be read again when an install
    // starts. Maya still has no folder, yet the message is about the release channel, so that
    // check comes before the one for the path.
    set_states({{"maya", "coming_soon"}});
    face().run_single_dcc_install("maya", false);
    EXPECT_EQ(face().status("maya")->text(),
              QStringLiteral("This plugin is currently unavailable in this release channel."));
    EXPECT_EQ(look(face().status("maya")), QStringLiteral("error"));
}

TEST_F(SetupTabTest, ReinstallWaitsForTheHostLockThenCountsDownToOneRestart) {
    ASSERT_TRUE(
        set_installed_version(QStringLiteral("plugins"), QStringLiteral("1.0"), QStringLiteral("nuke")));
    // The folder comes from the settings when the row is empty.
    const QString folder = home.file(QStringLiteral(".nuke"));
    make_page();
    // The row is emptied first and the folder stored afterwards, so the folder can reach the row
    // only when the click looks it up in the settings.
    face().picker("nuke")->set_path({});
    ASSERT_TRUE(update_config([&](Json& c) { c["nuke_plugin_dir"] = u8(folder); }));
    // The test itself holds Nuke's lock, which makes the page's install wait as it would for
    // another running install. The optional lets the test release the lock at a chosen moment with
    // reset().
    auto lock = std::make_optional<HostInstallLock>(QStringLiteral("nuke"), QStringLiteral("Nuke"));
    face().buttons("nuke").reinstall->click();
    EXPECT_EQ(face().picker("nuke")->path(), folder);
    const auto buttons = face().buttons("nuke");
    EXPECT_EQ(buttons.reinstall->text(), QStringLiteral("Reinstall…"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log_text().contains(QStringLiteral("[RUN] Nuke: waiting for the running install")); },
        20000));
    // A refresh in between keeps the busy host's buttons disabled.
    face().picker("maya")->line->setText(QStringLiteral("/elsewhere"));
    // The change in Maya's row refreshes the host buttons. Without regard for the install under
    // way, the refresh would work out Nuke's buttons from its folder and marker and enable them.
    EXPECT_FALSE(buttons.reinstall->isEnabled());
    EXPECT_FALSE(buttons.install->isEnabled());
    EXPECT_EQ(restarts->load(), 0);

    lock.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts->load() > 0; }, 20000)) << log_text().toStdString();
    EXPECT_EQ(look(face().status("nuke")), QStringLiteral("ok"))
        << face().status("nuke")->text().toStdString();
    EXPECT_TRUE(
        log_text().contains(QStringLiteral("Successful reinstall. Restarting Ostrevan in 5 seconds...")));
    // The install log has the line for five seconds, while this label is rewritten at each tick.
    // The last tick restarts without a new text, so the label ends on 1 although no seconds are
    // left.
    EXPECT_EQ(face().plugin_live_log_status()->text(),
              QStringLiteral("Successful reinstall. Restarting Ostrevan in 1 seconds..."));
    EXPECT_FALSE(face().plugin_live_log_close_btn()->isEnabled());
    EXPECT_FALSE(face().single_dcc_restart_countdown()->isActive());
    EXPECT_EQ(face().single_dcc_restart_countdown()->seconds_left(), 0);
    EXPECT_EQ(restarts->load(), 1);
    // Nothing else starts before the restart, which would cut it off.
    EXPECT_FALSE(face().validate_btn()->isEnabled());
    EXPECT_FALSE(face().install_btn()->isEnabled());
    // Nor does the log go away while its Close is off.
    QDialog* dialog = face().plugin_live_log_dialog();
    ASSERT_TRUE(dialog && dialog->isVisible());
    // Escape and close() reach a dialog by different ways, reject() and the close event. Both have
    // to be refused, or one would still let the user dismiss the log.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(SetupTabTest, ReInstallAllCountsDownFiveTicksToOneRestart) {
    // The worker fills this in and the test reads it after the restart was counted, which comes
    // after the worker's result, so the two do not touch it at the same time.
    auto given = std::make_shared<FullInstallFolders>();
    SetupTab::default_services().full_install = [given](const QString&, const FullInstallFolders& folders,
                                                        const InstallLogCallback& log) {
        *given = folders;
        log(QStringLiteral("[RUN] working"));
        return std::vector<InstallStep>{{QStringLiteral("Houdini Package"), true, QStringLiteral("written")}};
    };
    // Maya has a stored folder on purpose. That it is missing from the folders handed over can
    // then only come from its release state.
    ASSERT_TRUE(update_config([&](Json& c) { c["maya_scripts_dir"] = "/m"; }));
    set_states({{"maya", "coming_soon"}});
    make_page();
    face().picker("houdini")->set_path(QStringLiteral("/h"));
    face().install_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts->load() > 0; }, 20000)) << log_text().toStdString();
    EXPECT_EQ(given->host(QStringLiteral("houdini")), std::optional<QString>(QStringLiteral("/h")));
    EXPECT_FALSE(given->host(QStringLiteral("maya")));  // not enabled: no folder
    EXPECT_EQ(given->comfyui, std::optional<QString>(comfy));
    const QStringList lines = log_text().split(QLatin1Char('\n'));
    // Five ticks give four short lines: the first message already says 5, the ticks then write 4,
    // 3, 2 and 1, and the fifth restarts without a line. The whole list is compared, so an extra
    // or doubled line fails too.
    const QStringList expected{
        QStringLiteral("Info: Plugin installation is usually quick. It may take a bit longer if "
                       "downloads or permissions are involved."),
        QStringLiteral("Starting installation..."),
        QStringLiteral("[RUN] working"),
        QStringLiteral("[OK] Houdini Package: written"),
        QString(),
        QStringLiteral("Successful installation. Restarting Ostrevan Manager in 5 seconds..."),
        QStringLiteral("Restarting in 4..."),
        QStringLiteral("Restarting in 3..."),
        QStringLiteral("Restarting in 2..."),
        QStringLiteral("Restarting in 1...")};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(face().setup_restart_countdown()->isActive());
    // The run is over, but the button stays off because a new install would be cut off by the
    // restart.
    EXPECT_FALSE(face().install_btn()->isEnabled());
    EXPECT_EQ(restarts->load(), 1);
}

// Photoshop's folder is fixed: its row shows what the finder gives, and
// neither a validation run nor the save before an install writes it, so no
// stored folder can later stand in for the one found. One that an older
// version stored still counts where nothing is found, and stays as it was.
TEST_F(SetupTabTest, TheFixedPhotoshopFolderIsShownAndInstalledButNeverSaved) {
    const QString found = home.file(QStringLiteral("uxp/extensions"));
    const QString old = home.file(QStringLiteral("old/uxp"));
    struct Case {
        const char* name;
        std::optional<QString> stored;
        bool finds;
        QString shown;
    };
    // In the second case the stored and the found folder differ, so it shows that the found one
    // wins. The third leaves the finder with nothing, and the stored one is used.
    const Case cases[] = {
        {"nothing stored", std::nullopt, true, found},
        {"a folder stored by an older version", old, true, found},
        {"stored, nothing found", old, false, old},
    };
    auto given = std::make_shared<FullInstallFolders>();
    SetupTab::default_services().full_install = [given](const QString&, const FullInstallFolders& folders,
                                                        const InstallLogCallback&) {
        *given = folders;
        // A failed step: no restart countdown.
        return std::vector<InstallStep>{
            {QStringLiteral("Photoshop UXP Plugin"), false, QStringLiteral("held")}};
    };
    set_states({{"photoshop", "enabled"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(update_config([&](Json& s) {
            if (c.stored) {
                s["ps_uxp_dir"] = u8(*c.stored);
            } else {
                s.erase("ps_uxp_dir");
            }
        }));
        // The finder knows Photoshop by the short key "ps". The captured case is an element of the
        // array above, so the reference holds beyond this pass of the loop.
        SetupTab::default_services().paths.find_host_dir = [&c, found](const QString& key) {
            return c.finds && key == QLatin1String("ps") ? std::optional<QString>(found) : std::nullopt;
        };
        make_page();
        EXPECT_EQ(face().picker("photoshop")->path(), c.shown);

        // Validation and install both save the page's paths, so both run before the settings are
        // looked at.
        face().validate_paths();
        ASSERT_TRUE(QTest::qWaitFor([&] { return validation_done(); }, 20000));
        *given = {};
        // The record was emptied just before, so the folder checked below comes from this case's
        // install and not from the one before.
        face().install_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return face().install_btn()->isEnabled(); }, 20000));
        EXPECT_EQ(given->host(QStringLiteral("photoshop")), std::optional<QString>(c.shown));

        const Json saved = load_config();
        // The fallback text tells a missing key from a stored one. With nothing stored the result
        // must be "unset", and with an old folder stored it must be that folder, even where
        // another one was found and shown.
        EXPECT_EQ(json_string(saved, "ps_uxp_dir", QStringLiteral("unset")),
                  c.stored.value_or(QStringLiteral("unset")));
        EXPECT_EQ(restarts->load(), 0);
    }
}

// A ComfyUI install and a whole install that print 100,000 lines each end
// with a bounded log: the count of the lines left out first, then the
// newest lines, then the run's end. The lines reach the page in batches,
// not as a queued call each.
TEST_F(SetupTabTest, AFloodOfInstallOutputEndsAsABoundedTail) {
    constexpr int kSent = 100'000;
    auto flood = [](const std::function<void(const QString&)>& out) {
        for (int i = 0; i < kSent; ++i) out(test::flood_line(i));
    };
    SetupTab::default_services().install_comfyui = [flood](InstallCallbacks cb) {
        std::thread([cb, flood] {
            flood(cb.on_output);
            cb.on_done();
        }).detach();
    };
    SetupTab::default_services().full_install = [flood](const QString&, const FullInstallFolders&,
                                                        const InstallLogCallback& log) {
        flood(log);
        // The step fails on purpose. A success would start the countdown, whose lines would follow
        // the flood and end in a restart.
        return std::vector<InstallStep>{{QStringLiteral("Blender Addon"), false, QStringLiteral("denied")}};
    };
    make_page();
    const struct {
        const char* log;
        std::function<void()> start;
        // Tells when the run is over by a button coming on. ComfyUI's Reinstall is off until an
        // install succeeds, and the whole install's own button goes off with the click, so neither
        // test is true too early.
        std::function<bool()> ended;
        std::function<QString()> text;
        // The number of lines the page writes ahead of the flood. ComfyUI's log has its starting
        // line, and the plug-ins' log has the information line and the starting line. They count
        // towards the total from which the left-out lines are worked out.
        int before;
        QStringList after;
    } cases[] = {
        {"ComfyUI's install log",
         [&] { face().comfy_install_btn()->click(); },
         [&] { return face().comfy_reinstall_btn()->isEnabled(); },
         [&] { return face().comfy_log()->toPlainText(); },
         1,
         {QStringLiteral("[OK] ComfyUI installation completed.")}},
        {"the plug-ins' install log",
         [&] { face().install_btn()->click(); },
         [&] { return face().install_btn()->isEnabled(); },
         [&] { return log_text(); },
         2,
         {QStringLiteral("[FAIL] Blender Addon: denied"), QString(),
          QStringLiteral("Installation completed with issues. Please fix failed items and retry.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // The counter must exist before the run starts, or the first queued calls would be missed.
        // It is made anew for each case, so the counts do not add up.
        const test::QueuedCallCount queued;
        c.start();
        ASSERT_TRUE(QTest::qWaitFor(c.ended, 60000));
        test::expect_flood_tail(c.text(), 10'000, c.before, kSent, c.after);
        // For 100,000 lines the limit is 5,000 queued calls, an average of more than 20 lines to a
        // call. One call per line would exceed it by far.
        EXPECT_LT(queued.calls(), kSent / 20);
    }
}

TEST_F(SetupTabTest, ReInstallAllWithAFailedStepOrAnErrorDoesNotRestart) {
    // Shared with the stub so that one page can go through both endings: first a run that reports
    // a failed step, then one that throws.
    auto fail = std::make_shared<bool>(true);
    SetupTab::default_services().full_install = [fail](const QString&, const FullInstallFolders&,
                                                       const InstallLogCallback&) {
        if (!*fail) throw std::runtime_error("bash missing");
        return std::vector<InstallStep>{
            {QStringLiteral("Validate ComfyUI"), true, QStringLiteral("ComfyUI found")},
            {QStringLiteral("Blender Addon"), false, QStringLiteral("denied")}};
    };
    make_page();
    face().install_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().install_btn()->isEnabled(); }, 20000));
    EXPECT_TRUE(log_text().endsWith(
        QStringLiteral("[OK] Validate ComfyUI: ComfyUI found\n[FAIL] Blender Addon: denied\n\n"
                       "Installation completed with issues. Please fix failed items and retry.")));
    EXPECT_EQ(face().install_btn()->text(), QStringLiteral("Re-Install All"));
    // A failed step leaves the summary on its starting text and is told in the log. An exception,
    // as in the second run, replaces the summary with the reason.
    EXPECT_EQ(face().validation_summary()->text(),
              QStringLiteral("Installing plugins using the configured paths..."));
    // With a failed step the countdown is not even created, so the pointer is still null.
    EXPECT_FALSE(face().setup_restart_countdown());

    *fail = false;
    face().install_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face().install_btn()->isEnabled(); }, 20000));
    EXPECT_TRUE(log_text().endsWith(QStringLiteral("Error: bash missing")));
    EXPECT_EQ(face().validation_summary()->text(), QStringLiteral("Installation failed: bash missing"));
    EXPECT_EQ(look(face().validation_summary()), QStringLiteral("error"));
    EXPECT_EQ(restarts->load(), 0);
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

TEST_F(SetupTabTest, TwoHostInstallsShareTheLiveLogAndEachRowGetsItsResult) {
    make_page();
    face().picker("blender")->set_path(home.file(QStringLiteral("blender/4.2")));
    face().picker("maya")->set_path(home.file(QStringLiteral("maya/2025")));
    // Holding Blender's lock keeps the first install waiting, so the second one is sure to start
    // and finish while the first is still under way.
    auto lock = std::make_optional<HostInstallLock>(QStringLiteral("blender"), QStringLiteral("Blender"));
    face().buttons("blender").install->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log_text().contains(QStringLiteral("[RUN] Blender: waiting for the running install")); },
        20000));
    // The second install runs beside the first, which still waits.
    face().buttons("maya").install->click();
    EXPECT_EQ(face().plugin_live_log_dialog()->windowTitle(), QStringLiteral("Installing Maya"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().contains(QStringLiteral("[OK] Maya: ")); }, 20000))
        << log_text().toStdString();
    // The end of Maya's install refreshes the buttons too and must not free those of a host that
    // is still waiting.
    EXPECT_FALSE(face().buttons("blender").install->isEnabled());

    lock.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().contains(QStringLiteral("[OK] Blender: ")); }, 20000))
        << log_text().toStdString();
    const QString view = face().plugin_live_log_view()->toPlainText();
    // The second install starts the shared view afresh, so the first one's opening line is gone,
    // but what the first writes from then on still goes there.
    EXPECT_FALSE(view.contains(QStringLiteral("Installing Blender...")));
    EXPECT_TRUE(view.contains(QStringLiteral("[OK] Blender: ")));
    // The first install's progress after the second started still arrives.
    const qsizetype maya_started = view.indexOf(QStringLiteral("[RUN] Installing Maya..."));
    // A missing line gives -1, which is not greater than the position of Maya's opening line, so
    // lost progress fails the comparison below.
    const qsizetype blender_progress =
        view.indexOf(QStringLiteral("[OK] blender: using bundled plugin source"));
    EXPECT_GT(blender_progress, maya_started) << view.toStdString();
    EXPECT_TRUE(face().status("blender")->text().startsWith(QStringLiteral("Installed Blender addon")));
    EXPECT_TRUE(face().status("maya")->text().startsWith(QStringLiteral("Installed Maya")));
    EXPECT_TRUE(face().validate_btn()->isEnabled());
}

// Messages as the installers and validators write them, long paths and all.
const QString kClonePath = QStringLiteral(
    "/home/artist-with-a-long-name/Library/Application Support/Ostrevan/comfy/comfyui_ostrevan");
QString long_install_message() {
    return QStringLiteral(
        "Written Houdini package | target=/home/artist-with-a-long-name/houdini20.5/packages/"
        "ostrevan_bridge.json | bridge=/home/artist-with-a-long-name/.ostrevan/plugins/houdini/"
        "ostrevan_houdini_bridge | verify=ok (package parsed, paths resolved) | ffmpeg ready at "
        "/home/artist-with-a-long-name/.ostrevan/bin/ffmpeg-7.1-static-linux-x86_64/ffmpeg");
}
QString clone_error() {
    return QStringLiteral(
               "Failed to clone ComfyUI: fatal: unable to access "
               "'https://github.com/comfyanonymous/ComfyUI.git/': Could not resolve host: github.com (") +
           kClonePath + QStringLiteral(")");
}
// One word as long as a line: a label must break it, not grow.
QString unbroken_token() {
    // The prefix and the digits make 167 characters without a blank, so ordinary wrapping at words
    // finds no place to break.
    return QStringLiteral("sha256=") + QString(160, QLatin1Char('f'));
}

TEST_F(SetupTabTest, LongMessagesStayInsideThePageAndTheLiveLogWindow) {
    // Guards the test itself: if the message were shortened, everything would fit easily and the
    // checks below would prove little.
    ASSERT_GE(long_install_message().size(), 300);
    make_page();
    // The size is set before the long texts go in and compared again at the end, which shows that
    // the texts wrapped and did not push the window wider.
    main_window()->resize(1100, 720);
    // Only the current page of the stack is shown and laid out, so the Applications page has to be
    // on top before anything is measured.
    main_window()->page_area()._pages->setCurrentWidget(page);
    main_window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_window()));

    // Every status line of the page says something long at once.
    face().comfy_install_area()->show();
    face().comfy_status()->set_error(clone_error());
    face().comfy_stage_label()->setText(QStringLiteral("Failed"));
    const QString messages[] = {long_install_message(), clone_error(), unbroken_token()};
    int n = 0;
    for (StatusLabel* status : page->findChildren<StatusLabel*>()) {
        // This label already carries the clone error set above. The others take the three messages
        // in turn, so neighbouring rows differ in length and in where they can break.
        if (status == face().comfy_status()) continue;
        status->set_error(messages[n++ % 3]);
        // A hidden label takes no room in the layout, so each one is shown to make its text count.
        status->show();
    }
    face().validation_summary()->set_warn(
        QStringLiteral("Validation complete — OK: 1, Warnings: 1, Failed: 1, Skipped: 6"));
    face().install_log()->show();
    face().show_plugin_live_log(QStringLiteral("Installing Houdini"), true);
    face().finish_plugin_live_log(true, long_install_message());
    QDialog* dialog = face().plugin_live_log_dialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // New texts only ask for a new layout. The pending events have to run before the sizes are
    // read, or the old ones would be measured.
    QApplication::processEvents();

    // The report is empty when everything fits. Comparing it with an empty text prints the misfits
    // themselves when the check fails.
    EXPECT_EQ(test::misfit_report(page), "");
    EXPECT_EQ(main_window()->size(), QSize(1100, 720));
    EXPECT_EQ(dialog->size(), QSize(860, 520));
    EXPECT_EQ(test::misfit_report(dialog), "");
    // Every button can be reached across: none sits right of the page.
    for (QPushButton* button : page->findChildren<QPushButton*>()) {
        // The search also finds buttons of dialogs whose parent is the page. They lie in a window
        // of their own, so their place says nothing about this page and they are left out.
        if (!button->isVisible() || button->window() != page->window()) continue;
        const QRect r(button->mapTo(page, QPoint(0, 0)), button->size());
        EXPECT_LE(r.right(), page->width()) << test::widget_name(button).toStdString();
    }
}

TEST_F(SetupTabTest, AFailedValidationShowsWhyBesideItsSummary) {
    ASSERT_TRUE(update_config([&](Json& c) {
        c["houdini_pref_dir"] = "/h";
        c["ae_extensions_dir"] = "/a";
    }));
    SetupTab::default_services().paths.validate_path = [](const QString& key, const QString&) -> Status {
        if (key == QLatin1String("houdini"))
            return Status::failure(QStringLiteral("no packages folder in /h"));
        return Status::success(QStringLiteral("fine"));
    };
    make_page();
    face().validate_paths();
    ASSERT_TRUE(QTest::qWaitFor([&] { return validation_done(); }, 20000));
    EXPECT_TRUE(face().validation_summary()->text().contains(QStringLiteral("Failed: 1")));
    EXPECT_FALSE(face().validation_reasons()->isHidden());
    // The text names only the host that failed. After Effects and ComfyUI passed and add no line.
    EXPECT_EQ(face().validation_reasons()->text(), QStringLiteral("Houdini: no packages folder in /h"));
    EXPECT_EQ(look(face().validation_reasons()), QStringLiteral("error"));
    // Tall enough for the lines under the summary to be read.
    EXPECT_GE(face().install_log()->minimumHeight(), 150);
    EXPECT_GE(face().comfy_log()->minimumHeight(), 160);

    SetupTab::default_services().paths.validate_path = [](const QString&, const QString&) {
        return Status::success(QStringLiteral("fine"));
    };
    // The page keeps the hooks it was built with, so a change of the defaults does not reach it.
    // The new validator has to be handed to the page itself.
    face().services().paths = SetupTab::default_services().paths;
    face().validate_paths();
    ASSERT_TRUE(QTest::qWaitFor([&] { return validation_done(); }, 20000));
    // The reasons of an earlier run must not stay beside a summary that reports no failure.
    EXPECT_TRUE(face().validation_reasons()->isHidden());
}

TEST_F(SetupTabTest, EveryButtonFitsItsTextInEveryLanguage) {
    struct Texts {
        const char* name;
        // A function and not a pointer, because the page is built anew for each language and its
        // buttons with it.
        std::function<QPushButton*(SetupTab*)> button;
        std::vector<QString> keys;  // translation keys, or literal texts
    };
    auto host = [](const char* id, bool reinstall) {
        return [id, reinstall](SetupTab* p) {
            const auto buttons = SetupTabTestFace(p).buttons(id);
            return reinstall ? buttons.reinstall : buttons.install;
        };
    };
    const std::vector<Texts> cases = {
        {"ComfyUI install",
         [](SetupTab* p) { return SetupTabTestFace(p).comfy_install_btn(); },
         {"setup.btn.install_comfyui", "setup.status.installing", "setup.status.installed",
          "setup.status.retry"}},
        {"ComfyUI reinstall",
         [](SetupTab* p) { return SetupTabTestFace(p).comfy_reinstall_btn(); },
         {"setup.btn.reinstall"}},
        {"host install",
         host("houdini", false),
         {"setup.btn.install", "setup.status.installing", "setup.status.installed"}},
        {"host reinstall", host("houdini", true), {"setup.btn.reinstall"}},
        {"Browse",
         [](SetupTab* p) { return SetupTabTestFace(p).picker("houdini")->browse_btn; },
         {"common.btn.browse"}},
        {"Validate Paths",
         [](SetupTab* p) { return SetupTabTestFace(p).validate_btn(); },
         {"setup.btn.validate"}},
    };
    for (const LanguageEntry& language : LANGUAGES) {
        SCOPED_TRACE(language.code);
        // The language is set before the page is built, so that the page's own texts and widths
        // come from that language too.
        init_language(QString::fromLatin1(language.code));
        // The page stands alone here, without the window around it. It is destroyed at the end of
        // the pass, before the next language is set.
        auto owned = std::make_unique<SetupTab>(nullptr);
        SetupTab* p = owned.get();
        // A folder in the row makes the Install button appear. Reinstall would need an installed
        // version, so the next lines show both Reinstall buttons by hand.
        SetupTabTestFace(p).picker("houdini")->set_path(QStringLiteral("/h"));
        SetupTabTestFace(p).buttons("houdini").reinstall->show();
        SetupTabTestFace(p).comfy_reinstall_btn()->show();
        p->resize(900, 640);
        p->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(p));
        for (const Texts& c : cases) {
            QPushButton* button = c.button(p);
            ASSERT_TRUE(button) << c.name;
            for (const QString& key : c.keys) {
                // The button is given the texts of its other states directly, so no install has to
                // run to see whether they fit.
                button->setText(ostrevan::tr(key));
                // The layout may widen the button for the new text, but it does so in the event
                // loop. Measuring before that would compare the new text with the old width.
                QApplication::processEvents();
                EXPECT_TRUE(test::text_fits(button))
                    << c.name << ": \"" << button->text().toStdString() << "\" needs "
                    << button->fontMetrics().horizontalAdvance(button->text()) << " px, has "
                    << test::button_text_room(button);
            }
        }
        EXPECT_EQ(test::misfit_report(p), "");
    }
    // The language outlasts the page, and the other tests compare English texts, so it is set back
    // here.
    init_language(QStringLiteral("en"));
}

}  // namespace
}  // namespace ostrevan
