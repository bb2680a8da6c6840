/*
 * Checks the system tray icon: its menu and texts, the notices it shows, and how its actions reach
 * the rest of the program. The tests put their own callbacks into the tray's hooks, trigger menu
 * actions or emit activated, and record what was called. Notices are watched through the
 * balloon_shown signal, which carries title, text, icon and duration in milliseconds. An update
 * check ends some time after the click, so those tests run the event loop until
 * update_check_running turns false before they count balloons.
 */
#include "manager/shell/ui/tray.h"
#include "tests/support/test_home.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

namespace ostrevan {
namespace {

// The tray timings are shared by the whole process, so they are reset on both sides of a test; one
// test here changes the restart delay.
class TrayTest : public test::HomeTest {
protected:
    void SetUp() override { tray_timings() = TrayTimings{}; }
    void TearDown() override { tray_timings() = TrayTimings{}; }
};

// Separators become "-", so a single list comparison covers the order of the entries and their
// grouping.
QStringList menu_texts(const OstrevanTray& tray) {
    QStringList texts;
    for (QAction* a : tray.menu()->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

TEST_F(TrayTest, MenuInOrderAndStoppedAtStart) {
    OstrevanTray tray(nullptr);
    EXPECT_EQ(tray.contextMenu(), tray.menu());
    EXPECT_EQ(menu_texts(tray),
              (QStringList{"ComfyUI: Stopped", "-", "Start ComfyUI", "Stop ComfyUI", "Restart ComfyUI", "-",
                           "Ostrevan v3.0.200", "Check for Updates", "-", "Open Ostrevan", "Quit Ostrevan"}));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Ostrevan \u2014 ComfyUI Stopped"));
    // The status and version entries only show text, so they stay disabled whatever the engine
    // does.
    EXPECT_FALSE(tray.status_action()->isEnabled());
    EXPECT_FALSE(tray.version_action()->isEnabled());
    EXPECT_TRUE(tray.start_action()->isEnabled());
    EXPECT_FALSE(tray.stop_action()->isEnabled());
    EXPECT_FALSE(tray.restart_action()->isEnabled());
    for (QAction* a : {tray.update_action(), tray.open_action(), tray.quit_action()})
        EXPECT_TRUE(a->isEnabled());
    // With NoRole, Qt on macOS does not move an action into the application menu because of its
    // text, as it otherwise may for titles such as Quit.
    EXPECT_EQ(tray.open_action()->menuRole(), QAction::NoRole);
    EXPECT_EQ(tray.quit_action()->menuRole(), QAction::NoRole);
}

TEST_F(TrayTest, TextsAndActionsFollowTheEngineStatus) {
    struct Case {
        bool running;
        const char* status;
        const char* tip;
    };
    OstrevanTray tray(nullptr);
    // The last round returns to running after a stop, so the change is tested in both directions
    // on the same tray.
    for (const Case& c : {Case{true, "ComfyUI: Running", "Ostrevan \u2014 ComfyUI Running"},
                          Case{false, "ComfyUI: Stopped", "Ostrevan \u2014 ComfyUI Stopped"},
                          Case{true, "ComfyUI: Running", "Ostrevan \u2014 ComfyUI Running"}}) {
        tray.update_comfy_status(c.running);
        EXPECT_EQ(tray.status_action()->text(), QString::fromUtf8(c.status));
        EXPECT_EQ(tray.toolTip(), QString::fromUtf8(c.tip));
        EXPECT_EQ(tray.start_action()->isEnabled(), !c.running);
        EXPECT_EQ(tray.stop_action()->isEnabled(), c.running);
        EXPECT_EQ(tray.restart_action()->isEnabled(), c.running);
        EXPECT_FALSE(tray.status_action()->isEnabled());
        EXPECT_TRUE(tray.update_action()->isEnabled());
    }
}

TEST_F(TrayTest, RestartStopsAtOnceAndStartsAfterTheDelay) {
    // Long enough for the hook to be replaced between the stop and the delayed start, and short
    // enough to keep the test quick.
    tray_timings().restart_delay_ms = 40;
    OstrevanTray tray(nullptr);
    // Restart is disabled while the engine is stopped, so the running state is set before it is
    // triggered.
    tray.update_comfy_status(true);
    QStringList calls;
    tray.hooks.stop_comfy = [&] { calls << QStringLiteral("stop"); };
    tray.hooks.start_comfy = [&] { calls << QStringLiteral("start"); };

    tray.restart_action()->trigger();
    // Only the stop may have happened by the time trigger() returns; the start needs the event
    // loop.
    EXPECT_EQ(calls, QStringList{"stop"});
    // The start goes to the Engine page of the moment it fires.
    tray.hooks.start_comfy = [&] { calls << QStringLiteral("start on the new page"); };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return calls == (QStringList{"stop", "start on the new page"});
    })) << calls.join(QStringLiteral(", ")).toStdString();
}

TEST_F(TrayTest, StartAndStopReachTheEnginePageAndSwallowItsErrors) {
    OstrevanTray tray(nullptr);
    QStringList calls;
    tray.hooks.start_comfy = [&] {
        calls << QStringLiteral("start");
        throw std::runtime_error("engine failed");
    };
    // An int is not a std::exception, so a handler for that type alone would let this one out
    // through Qt's signal code, which does not support exceptions passing through it.
    tray.hooks.stop_comfy = [&] {
        calls << QStringLiteral("stop");
        throw 42;
    };
    tray.start_action()->trigger();
    tray.update_comfy_status(true);
    tray.stop_action()->trigger();
    EXPECT_EQ(calls, (QStringList{"start", "stop"}));
    EXPECT_TRUE(tray.stop_action()->isEnabled()) << "the menu stays usable";

    // Without a main window there is no Engine page to reach.
    tray.hooks = {};
    tray.start_action()->trigger();
    tray.stop_action()->trigger();
}

TEST_F(TrayTest, UpdateCheckBalloons) {
    // An update is announced only when the result is available and also has a download; without
    // one, the text is the same as for "up to date". A check that throws shows no balloon, so a
    // failure stays silent.
    struct Case {
        const char* name;
        bool available;
        const char* url;
        bool throws;
        int balloons;
        const char* title;
        const char* text;
        int msecs;
    };
    const Case cases[] = {
        {"update", true, "http://127.0.0.1:1/Ostrevan-3.1.0.AppImage", false, 1, "Ostrevan Update",
         "Version 3.1.0 is available. Open Ostrevan to update.", 5000},
        {"available without a download", true, "", false, 1, "Ostrevan", "You're up to date (v3.0.200).",
         3000},
        {"up to date", false, "", false, 1, "Ostrevan", "You're up to date (v3.0.200).", 3000},
        {"check failed", false, "", true, 0, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OstrevanTray tray(nullptr);
        QSignalSpy spy(&tray, &OstrevanTray::balloon_shown);
        // c refers to an element of cases, which outlives the tray of this round, so holding it by
        // reference is fine even though the check ends later.
        tray.hooks.check_for_update = [&c] {
            if (c.throws) throw std::runtime_error("no manifest");
            TrayUpdateCheck r;
            r.available = c.available;
            r.latest_version = c.available ? QStringLiteral("3.1.0") : QStringLiteral("3.0.200");
            r.download_url = QString::fromUtf8(c.url);
            return r;
        };
        tray.update_action()->trigger();
        // Waiting on the running flag rather than on the spy also covers the failed check, which
        // shows no balloon to wait for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tray.update_check_running(); }, 10000));
        ASSERT_EQ(spy.count(), c.balloons);
        if (c.balloons == 0) continue;
        EXPECT_EQ(spy.at(0).at(0).toString(), QString::fromUtf8(c.title));
        EXPECT_EQ(spy.at(0).at(1).toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(spy.at(0).at(2).toInt(), static_cast<int>(QSystemTrayIcon::Information));
        EXPECT_EQ(spy.at(0).at(3).toInt(), c.msecs);
    }
}

// The check waits on the update server: the menu returns at once and the
// balloon comes with the answer.
TEST_F(TrayTest, TheUpdateCheckHoldsNothingWhileTheServerIsSlow) {
    OstrevanTray tray(nullptr);
    QSignalSpy spy(&tray, &OstrevanTray::balloon_shown);
    auto answer = std::make_shared<std::promise<void>>();
    // The hook takes its own copy of the shared future and blocks on it until set_value, so the
    // test decides when the server "answers".
    std::shared_future<void> answered = answer->get_future().share();
    // Atomic because the hook runs on another thread: trigger() returns while the hook is still
    // waiting.
    std::atomic<int> asked{0};
    tray.hooks.check_for_update = [answered, &asked] {
        ++asked;
        answered.wait();
        return TrayUpdateCheck{};
    };
    tray.update_action()->trigger();
    EXPECT_TRUE(tray.update_check_running());
    tray.update_action()->trigger();  // a second ask while one runs
    EXPECT_EQ(spy.count(), 0);
    // Has to come before the wait below, which would otherwise run to its limit of 10 seconds.
    answer->set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray.update_check_running(); }, 10000));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(1).toString(), QStringLiteral("You're up to date (v3.0.200)."));
    // The second ask was dropped, not kept for later: one call and one balloon in all.
    EXPECT_EQ(asked.load(), 1);
}

// With no check_for_update hook set, the action still ends in a balloon, worded as if the check
// had found nothing new.
TEST_F(TrayTest, WithoutAnUpdaterTheCheckReportsUpToDate) {
    OstrevanTray tray(nullptr);
    QSignalSpy spy(&tray, &OstrevanTray::balloon_shown);
    tray.update_action()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray.update_check_running(); }, 10000));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(1).toString(), QStringLiteral("You're up to date (v3.0.200)."));
}

TEST_F(TrayTest, NoticesShownThroughShowMessageAreObserved) {
    OstrevanTray tray(nullptr);
    QSignalSpy spy(&tray, &OstrevanTray::balloon_shown);
    // A notice sent straight through showMessage raises the same signal as the update balloons,
    // with title, text and duration unchanged.
    tray.showMessage(QStringLiteral("New workflows"), QStringLiteral("Three workflows were added."),
                     QSystemTrayIcon::Information, 5000);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("New workflows"));
    EXPECT_EQ(spy.at(0).at(1).toString(), QStringLiteral("Three workflows were added."));
    EXPECT_EQ(spy.at(0).at(3).toInt(), 5000);
}

TEST_F(TrayTest, ClickShowsTheWindowExceptOnMacos) {
    for (const bool click_shows : {true, false}) {
        OstrevanTray tray(nullptr);
        tray.platform.tray_click_shows_window = click_shows;
        int shown = 0;
        tray.hooks.show_window = [&] { ++shown; };
        // Only Trigger, the plain click, may show the window; the count has to be 0 after these
        // three.
        emit tray.activated(QSystemTrayIcon::DoubleClick);
        emit tray.activated(QSystemTrayIcon::MiddleClick);
        emit tray.activated(QSystemTrayIcon::Context);
        EXPECT_EQ(shown, 0);
        emit tray.activated(QSystemTrayIcon::Trigger);
        EXPECT_EQ(shown, click_shows ? 1 : 0);
        // The menu entry adds one on either platform: 1 becomes 2 where the click counts, and 0
        // becomes 1 where it does not.
        tray.open_action()->trigger();
        EXPECT_EQ(shown, click_shows ? 2 : 1) << "Open Ostrevan shows it everywhere";
    }
}

TEST_F(TrayTest, BringingTheWindowForwardKeepsItMaximised) {
    QWidget window;
    window.resize(400, 300);
    window.showMaximized();
    // The window is maximised, minimised and hidden at once. Bringing it forward must clear the
    // minimised flag alone; going back to the normal state would lose the maximised one too.
    window.setWindowState(window.windowState() | Qt::WindowMinimized);
    window.hide();
    bring_window_forward(&window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState().testFlag(Qt::WindowMinimized));
    EXPECT_TRUE(window.windowState().testFlag(Qt::WindowMaximized));
    // A null window is accepted and nothing happens.
    bring_window_forward(nullptr);
}

TEST_F(TrayTest, IconIsFoundBesideTheOwnFilesOrIsEmpty) {
    EXPECT_TRUE(OstrevanTray::_find_tray_icon().isNull());
    AppContext ctx = home.context();
    ctx.own_files_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager");
    // The directory is installed before the tray is built, since the tray is expected to have its
    // icon right after construction.
    AppContext::install(ctx);
    EXPECT_FALSE(OstrevanTray::_find_tray_icon().isNull());
    OstrevanTray tray(nullptr);
    EXPECT_FALSE(tray.icon().isNull());
}

}  // namespace
}  // namespace ostrevan
