// The window's engine status: the start-up check adopts a ComfyUI that
// already answers, the poll follows it, the ffmpeg check, and the close
// handling that may run twice.
#include "manager/app/background.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/manager_api.h"
#include "manager/service/service_state.h"
#include "manager/setup/ui/setup_tab.h"
#include "manager/shell/ui/page_area.h"
#include "manager/shell/ui/tray.h"
#include "manager/updates/ui/update_tab.h"
#include "tests/support/log_flood.h"
#include "tests/window/page_area_test_face.h"
#include "tests/window/update_tab_test_face.h"
#include "tests/window/window_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <string>
#include <thread>

namespace ostrevan {
namespace {

class EngineStatusTest : public test::WindowTest {
protected:
    BridgeManager::Options fast() {
        auto o = options();
        o.timings.startup_check = std::chrono::milliseconds(0);
        o.timings.status_poll = std::chrono::milliseconds(20);
        return o;
    }
    // A window whose Engine page makes no check of its own at first, so that
    // only the window's poll asks, also on a slow machine.
    std::unique_ptr<BridgeManager> make_without_page_check(BridgeManager::Options o) {
        const EngineTabTimings saved = EngineTab::default_timings();
        EngineTab::default_timings().startup_delay = std::chrono::hours(1);
        auto window = make(std::move(o));
        EngineTab::default_timings() = saved;
        return window;
    }
};

TEST_F(EngineStatusTest, AnAnsweringComfyUIIsAdoptedAndGivenUpWhenItStops) {
    comfy_answers->store(true);
    auto window = make(fast());
    ASSERT_TRUE(window->_tray);
    const QString stopped_text = window->_tray->status_action()->text();
    EXPECT_FALSE(window->_tray->comfy_running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->state.comfyui_ready; }, 5000));
    EXPECT_TRUE(window->launcher->_adopted.load());
    EXPECT_TRUE(window->launcher->is_running());
    EXPECT_EQ(state_file().value("comfyui_ready", false), true);
    // The tray follows the engine's state.
    EXPECT_TRUE(window->_tray->comfy_running());
    EXPECT_NE(window->_tray->status_action()->text(), stopped_text);

    // It stops answering: the next poll gives it up, and no poll follows.
    comfy_answers->store(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->launcher->_adopted.load(); }, 5000));
    EXPECT_FALSE(window->state.comfyui_ready);
    EXPECT_EQ(state_file().value("comfyui_ready", true), false);
    EXPECT_FALSE(window->_tray->comfy_running());
    EXPECT_EQ(window->_tray->status_action()->text(), stopped_text);
}

TEST_F(EngineStatusTest, ANotStartedManagedEngineIsNotPolled) {
    auto checks = std::make_shared<std::atomic<int>>(0);
    auto o = fast();
    o.timings.startup_check = std::chrono::hours(1);
    o.services.check_server = [checks](const QString&) {
        ++*checks;
        return true;
    };
    auto window = make_without_page_check(o);
    QSignalSpy ticks(window->background_checks()._poll_timer.data(), &QTimer::timeout);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.size() >= 3; }, 5000));
    EXPECT_EQ(checks->load(), 0);
    EXPECT_FALSE(window->state.comfyui_ready);
}

TEST_F(EngineStatusTest, AnAnswerFromAnEarlierGenerationIsDropped) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto o = options();
    o.timings.startup_check = std::chrono::milliseconds(0);
    // The first generation's check answers late and yes; the second's at
    // once and no.
    o.services.check_server = [gate, calls](const QString&) {
        if (++*calls > 1) return false;
        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    };
    // The Engine page's own check would take the first answer.
    auto window = make_without_page_check(o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls->load() >= 1; }, 30000));
    window->_show_main_tabs(Json::object());
    // The rebuilt page may ask more than once before this wait looks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls->load() >= 2; }, 5000));
    gate->store(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 5000));
    EXPECT_FALSE(window->state.comfyui_ready);
    EXPECT_FALSE(window->launcher->_adopted.load());
}

// The Applications and Updates pages are made when first opened: one
// opened only after the check has ended still shows its lines.
TEST_F(EngineStatusTest, TheFfmpegCheckRunsOnceAndWritesBothLogs) {
    struct Case {
        FfmpegResult result;
        QString line;
        bool status_message;
        bool pages_opened_first;
    };
    const QString ok_line = QStringLiteral("[OK] ffmpeg runtime: ffmpeg ready at /opt/ffmpeg");
    const QString warn_line = QStringLiteral(
        "[WARN] ffmpeg runtime: Automatic ffmpeg install failed (no candidate "
        "URLs configured)");
    const FfmpegResult ok{true, QStringLiteral("ffmpeg ready at /opt/ffmpeg")};
    const FfmpegResult failed{
        false, QStringLiteral("Automatic ffmpeg install failed (no candidate URLs configured)")};
    for (const Case& c : {Case{ok, ok_line, false, true}, Case{failed, warn_line, true, true},
                          Case{ok, ok_line, false, false}, Case{failed, warn_line, true, false}}) {
        SCOPED_TRACE(c.line.toStdString() +
                     (c.pages_opened_first ? " (pages opened first)" : " (pages opened after)"));
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto o = options();
        o.timings.ffmpeg_check = std::chrono::milliseconds(c.pages_opened_first ? 50 : 0);
        o.services.ensure_ffmpeg = [calls, r = c.result] {
            ++*calls;
            return r;
        };
        auto window = make(o);
        PageArea& pages = window->page_area();
        const int applications = face(&pages).tab_index_updates() - 2;
        if (c.pages_opened_first) {
            face(&pages).page_at(applications);
            face(&pages).page_at(face(&pages).tab_index_updates());
            ASSERT_TRUE(face(&pages).setup_tab() && pages.update_tab);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return calls->load() == 1; }, 5000));
            ASSERT_TRUE(wait_for_background_jobs(10000));
            QCoreApplication::processEvents();
            EXPECT_FALSE(face(&pages).setup_tab() || pages.update_tab);
            face(&pages).page_at(applications);
            face(&pages).page_at(face(&pages).tab_index_updates());
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return face(pages.update_tab).update_output()->toPlainText().contains(c.line); }, 5000));
        EXPECT_EQ(face(pages.update_tab).update_output()->toPlainText(), c.line);
        // The install log shows its lines with its next batch.
        const QString install_log = QStringLiteral("[RUN] Checking ffmpeg runtime...\n") + c.line;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return face(&pages).setup_tab()->install_log_view()->toPlainText() == install_log; }, 5000))
            << face(&pages).setup_tab()->install_log_view()->toPlainText().toStdString();
        EXPECT_EQ(window->statusBar()->currentMessage() ==
                      QStringLiteral("ffmpeg runtime missing: open Setup and run Houdini reinstall."),
                  c.status_message);
        // Once per run, also after a rebuild of the pages.
        window->background_checks()._ensure_runtime_ffmpeg();
        window->_show_main_tabs(Json::object());
        bool later = false;
        QTimer::singleShot(0, window.get(), [&later] { later = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return later; }, 5000));
        EXPECT_EQ(calls->load(), 1);
        EXPECT_TRUE(window->background_checks()._ffmpeg_runtime_ensure_started);
        window.reset();
        stop_manager_api_server();
    }
}

// The window's lines and a run's last line on the Updates page: a flood
// keeps the newest lines and counts the others, the last line after it.
TEST_F(EngineStatusTest, TheUpdatesLogKeepsTheNewestLinesOfAFloodInOrder) {
    auto o = options();
    o.timings.ffmpeg_check = std::chrono::hours(1);
    auto window = make(o);
    PageArea& pages = window->page_area();
    face(&pages).page_at(face(&pages).tab_index_updates());
    ASSERT_TRUE(pages.update_tab);
    const int sent = 25'000;
    pages.log_to_updates(QStringLiteral("[RUN] before"));
    for (int i = 0; i < sent; ++i) pages.log_to_updates(test::flood_line(i));
    face(pages.update_tab).append_log(QStringLiteral("[OK] done"));
    test::expect_flood_tail(face(pages.update_tab).update_output()->toPlainText(), 10'000, 1, sent,
                            {QStringLiteral("[OK] done")});
}

TEST_F(EngineStatusTest, ClosingTwiceIsHarmlessAndLeavesTheStateNotRunning) {
    comfy_answers->store(true);
    auto window = make(fast());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->state.comfyui_ready; }, 5000));
    ASSERT_GT(manager_api_server_port(), 0);
    const qint64 pid = window->state.pid;

    EXPECT_TRUE(window->close());
    EXPECT_EQ(quits->load(), 1);
    EXPECT_EQ(manager_api_server_port(), 0);
    const Json first = state_file();
    EXPECT_EQ(first.value("running", true), false);
    EXPECT_EQ(first.value("comfyui_ready", true), false);
    EXPECT_EQ(first.value("comfyui_pid", -1), 0);
    EXPECT_EQ(first.value("pid", 0), pid);

    window->close();
    EXPECT_EQ(quits->load(), 2);
    const Json second = state_file();
    for (const char* key : {"running", "comfyui_ready", "comfyui_pid", "pid", "workflows"}) {
        EXPECT_EQ(second[key], first[key]) << key;
    }
}

// A full disk at quit: the state cannot be rewritten, and the old file's
// "running": true must not outlive the manager for the plug-ins to believe.
TEST_F(EngineStatusTest, AQuitOnAFullDiskLeavesNoStateSayingRunning) {
    auto window = make(fast());
    ASSERT_TRUE(QFile(STATE_FILE()).open(QIODevice::ReadOnly));
    ASSERT_TRUE(ServiceState::load().running);
    // Writes of more than a few bytes fail as on a full disk (EFBIG);
    // removing a file still works.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = before;
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    window->close();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    QFile file(STATE_FILE());
    const QByteArray left = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    EXPECT_FALSE(left.contains("\"running\": true")) << left.toStdString();
}

// The manager API asks the user about a sandboxed frame in this window,
// which shows for it, and in the tray.
TEST_F(EngineStatusTest, ASandboxedSessionIsAskedAboutInTheWindow) {
    auto o = fast();
    o.timings.caller_allow_after = std::chrono::milliseconds(0);
    auto window = make(std::move(o));
    window->hide();
    const int port = manager_api_server_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(window->_tray);
    QSignalSpy balloons(window->_tray.data(), &OstrevanTray::balloon_shown);
    std::atomic<int> status{0};
    std::string body;
    std::jthread plugin([&] {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (!socket.waitForConnected(5000)) return;
        socket.write("GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n");
        QByteArray received;
        while (socket.waitForReadyRead(15000)) received += socket.readAll();
        body = received.toStdString();
        status = received.startsWith("HTTP/1.1 ") ? received.mid(9, 3).toInt() : -1;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->caller_approval()->dialog() != nullptr; }, 15000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(status.load(), 0) << "answered before the user was";
    ASSERT_TRUE(QTest::qWaitFor([&] { return balloons.count() == 1; }, 15000));
    EXPECT_TRUE(
        balloons.front().at(1).toString().startsWith(QStringLiteral("A Figma plug-in or a web page in ")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->caller_approval()->allow_button()->isEnabled(); }, 15000));
    QTest::mouseClick(window->caller_approval()->allow_button(), Qt::LeftButton);
    plugin.join();
    EXPECT_EQ(status.load(), 200) << body;
    EXPECT_NE(body.find("\"token\": "), std::string::npos) << body;
}

}  // namespace
}  // namespace ostrevan
