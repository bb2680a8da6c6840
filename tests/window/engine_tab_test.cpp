#include "manager/engine/ui/engine_tab.h"
#include "tests/window/engine_tab_test_face.h"

#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/process.h"
#include "manager/app/translations.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/ui/comfy_source_card.h"
#include "manager/service/manager_api.h"
#include "manager/service/service_state.h"
#include "manager/setup/installer.h"
#include "manager/shell/ui/bridge_manager.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/log_flood.h"
#include "tests/support/managed_fake_comfyui.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/test_home.h"
#include "tests/window/quiet_main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/types.h>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// Waits, processing events, until `pred` holds or `ms` passed.
template <typename Pred>
bool wait_for(Pred pred, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

class EngineTabTest : public test::HomeTest {
protected:
    EngineTabTest()
        : saved_timings_(EngineTab::default_timings()), saved_log_limits_(EngineTab::default_log_limits()) {
        detail::reset_comfyui_folder_state();
    }
    ~EngineTabTest() override {
        if (main_) {
            if (main_->launcher) main_->launcher->force_kill();
            main_.reset();
        }
        stop_manager_api_server();
        for (auto& child : helpers_) child->kill(true);
        EngineTab::default_timings() = saved_timings_;
        EngineTab::default_log_limits() = saved_log_limits_;
        detail::reset_comfyui_folder_state();
    }

    QString managed_dir() const { return _get_configured_comfyui_dir(); }
    void install_fake() { ASSERT_TRUE(test::install_managed_fake_comfyui(managed_dir())); }

    void set_settings(const Json& values) {
        ASSERT_TRUE(update_config([&](Json& settings) {
            for (auto it = values.begin(); it != values.end(); ++it) settings[it.key()] = it.value();
        }));
    }

    // The main window as the program builds it (its launcher on the managed
    // port of the settings, the Engine page in its stack), with the manager
    // API on a free port and quitting skipped. Unless
    // `window_timers`, the window's own engine checks stay out of the way.
    BridgeManager* make_main(bool short_launcher_timings = true, bool window_timers = false) {
        main_ = std::make_unique<BridgeManager>(test::quiet_window_options(window_timers));
        if (short_launcher_timings) test::shorten_launcher_timings(main_->launcher->timings, 500ms, 400);
        return main_.get();
    }

    EngineTab* build_page() {
        if (!main_) make_main();
        return main_->page_area().engine_tab;
    }

    static void fast_startup() {
        EngineTab::default_timings().startup_delay = 10ms;
        EngineTab::default_timings().restart_wait = 10ms;
    }

    static QString log_text(EngineTab* page) { return face(page).log_output()->toPlainText(); }
    static bool shows(EngineTab* page, const char* key) {
        return face(page).conn_status()->text() == ostrevan::tr(QString::fromLatin1(key));
    }

    // The fake ComfyUI started by the test itself in the managed folder, as
    // a ComfyUI the manager finds already running.
    ChildProcess* start_foreign_fake(int port) {
        ProcessOptions options;
        options.program = managed_dir() + QStringLiteral("/.venv/bin/python");
        options.arguments = {managed_dir() + QStringLiteral("/main.py"), QStringLiteral("--port"),
                             QString::number(port)};
        options.working_dir = managed_dir();
        options.new_session = true;
        auto child = ChildProcess::start(options);
        EXPECT_TRUE(child);
        if (!child) return nullptr;
        helpers_.push_back(std::move(child));
        return helpers_.back().get();
    }

    const int managed_port_ = test::free_tcp_port();
    std::unique_ptr<BridgeManager> main_;
    std::vector<std::unique_ptr<ChildProcess>> helpers_;

private:
    EngineTabTimings saved_timings_;
    EngineLogLimits saved_log_limits_;
};

TEST_F(EngineTabTest, AutoStartConnectsAtTheFirstChecksAndPublishesTheChild) {
    // The user waits, from the page's build to the connection, for the
    // page's delay, the launcher's settling after the spawn and its wait
    // after ComfyUI's start line: under five seconds as shipped.
    EXPECT_LE(EngineTabTimings{}.startup_delay + ComfyUILauncherTimings{}.spawn_settle +
                  ComfyUILauncherTimings{}.startup_line_wait,
              5000ms);

    install_fake();
    set_settings(Json{{"port", managed_port_}});
    fast_startup();
    // Short waits up to the first checks (the launcher's after its settling
    // and after the start line, the window's at its start), and an hour
    // before any later one: the wait below fails unless one of the first
    // checks connects.
    BridgeManager::Options options = test::quiet_window_options(true);
    options.timings.status_poll = 1h;
    main_ = std::make_unique<BridgeManager>(std::move(options));
    test::shorten_launcher_timings(main_->launcher->timings, 5s, 400);
    main_->launcher->timings.poll_interval = 1h;
    EngineTab* page = build_page();
    ASSERT_TRUE(page);
    // The start waits for the page's delay.
    EXPECT_FALSE(main_->launcher->is_running());
    // The first run stores the auto-start default.
    EXPECT_EQ(json_bool(load_config(), "autostart_comfyui", false), true);
    EXPECT_TRUE(shows(page, "engine.status.not_connected"));

    ASSERT_TRUE(wait_for([&] {
        const ServiceState saved = ServiceState::load();
        return saved.comfyui_ready && saved.comfyui_pid > 0;
    })) << log_text(page).toStdString();
    const ServiceState saved = ServiceState::load();
    const qint64 pid = main_->launcher->pid();
    EXPECT_EQ(saved.comfyui_pid, pid);
    EXPECT_EQ(saved.comfyui_url, QStringLiteral("http://127.0.0.1:%1").arg(managed_port_));
    EXPECT_TRUE(shows(page, "engine.status.connected"));
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.stop")));
    EXPECT_TRUE(face(page).toggle_btn()->property("danger").toBool());
    EXPECT_FALSE(face(page).toggle_btn()->property("primary").toBool());
    const QString log = log_text(page);
    EXPECT_TRUE(log.startsWith(QStringLiteral("Starting ComfyUI from: %1\nOstrevan ComfyUI port: %2\n")
                                   .arg(managed_dir())
                                   .arg(managed_port_)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("ComfyUI is ready."))) << log.toStdString();

    // The settings of the three keys were written by the start.
    const Json settings = load_config();
    EXPECT_EQ(json_string(settings, "comfyui_source"), QStringLiteral("ostrevan"));
    EXPECT_EQ(json_int(settings, "local_comfyui_port", 0), 8188);
    EXPECT_EQ(json_int(settings, "port", 0), managed_port_);

    main_->close();
    const ServiceState after = ServiceState::load();
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(after.comfyui_ready);
    EXPECT_EQ(after.comfyui_pid, 0);
    EXPECT_TRUE(wait_for([&] { return test::process_gone(pid); }, 5000));
}

TEST_F(EngineTabTest, LocalSourceWithNothingListeningIsNotReachable) {
    fast_startup();
    install_fake();
    set_settings(Json{
        {"port", managed_port_}, {"comfyui_source", "local"}, {"local_comfyui_port", test::closed_port()}});
    EngineTab* page = build_page();
    EXPECT_EQ(page->_source(), QStringLiteral("local"));
    EXPECT_TRUE(face(page).local_card()->is_selected());
    EXPECT_FALSE(face(page).ostrevan_card()->is_selected());
    EXPECT_TRUE(face(page).toggle_btn()->isHidden());
    EXPECT_EQ(page->_get_comfyui_url(), test::closed_url());

    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    EXPECT_EQ(face(page).conn_status()->property("status").toString(), QStringLiteral("error"));
    ServiceState saved = ServiceState::load();
    EXPECT_FALSE(saved.comfyui_ready);
    EXPECT_EQ(saved.comfyui_url, test::closed_url());
    EXPECT_FALSE(main_->launcher->is_running());  // auto-start is for the managed source only

    // Start with the local source only explains.
    page->_start_comfy();
    EXPECT_EQ(face(page).conn_status()->text(),
              QStringLiteral("Local ComfyUI is external \u2014 use Check Connection to verify it."));
    EXPECT_FALSE(main_->launcher->is_running());

    // The visible check says "Checking…" first.
    face(page).check_btn()->click();
    EXPECT_TRUE(shows(page, "engine.status.checking"));
    EXPECT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
}

TEST_F(EngineTabTest, CardsPortsAndSwitchingFollowTheSettings) {
    fast_startup();
    set_settings(Json{{"port", "80"},
                      {"local_comfyui_port", 70000},
                      {"comfyui_source", "elsewhere"},
                      {"autostart_comfyui", false}});
    EngineTab* page = build_page();
    EXPECT_EQ(page->_source(), QStringLiteral("ostrevan"));
    EXPECT_EQ(face(page).ostrevan_port(), 8288);
    EXPECT_EQ(face(page).local_port(), 8188);
    EXPECT_FALSE(face(page).autostart_chk()->isChecked());
    EXPECT_EQ(json_bool(load_config(), "autostart_comfyui", true), false);
    EXPECT_EQ(face(page).ostrevan_card()->meta_lbl->text(),
              QStringLiteral("Routes to Ostrevan-managed ComfyUI on port 8288"));
    EXPECT_EQ(face(page).local_card()->meta_lbl->text(),
              QStringLiteral("Routes to your external ComfyUI on port 8188"));
    EXPECT_EQ(face(page).local_port_spin()->value(), 8188);
    EXPECT_FALSE(face(page).toggle_btn()->isHidden());

    // A click on the local card switches, saves and checks the local port.
    test::FakeComfyUI local;
    local.start();
    face(page).local_port_spin()->setValue(local.port());  // saved at once, not checked while managed
    EXPECT_EQ(json_int(load_config(), "local_comfyui_port", 0), local.port());
    QTest::mouseClick(face(page).local_card(), Qt::LeftButton);
    EXPECT_EQ(page->_source(), QStringLiteral("local"));
    EXPECT_TRUE(face(page).toggle_btn()->isHidden());
    EXPECT_TRUE(log_text(page).contains(QStringLiteral("Switched active ComfyUI source to Local ComfyUI")));
    const Json settings = load_config();
    EXPECT_EQ(json_string(settings, "comfyui_source"), QStringLiteral("local"));
    EXPECT_EQ(json_int(settings, "port", 0), 8288);
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.connected"); }));
    ASSERT_TRUE(wait_for([] { return ServiceState::load().comfyui_ready; }));
    EXPECT_EQ(ServiceState::load().comfyui_url, local.url());
    EXPECT_FALSE(main_->launcher->_adopted.load());  // the user's ComfyUI is never adopted
    EXPECT_EQ(_get_local_comfyui_url(main_.get()), local.url());
    EXPECT_EQ(_get_active_comfyui_source_label(main_.get()), QStringLiteral("Local ComfyUI"));

    // A right click does nothing; a click on the current card neither.
    const int lines = face(page).log_output()->document()->blockCount();
    QTest::mouseClick(face(page).ostrevan_card(), Qt::RightButton);
    QTest::mouseClick(face(page).local_card(), Qt::LeftButton);
    EXPECT_EQ(page->_source(), QStringLiteral("local"));
    EXPECT_EQ(face(page).log_output()->document()->blockCount(), lines);

    // With the local source a port change is checked at once.
    face(page).local_port_spin()->setValue(test::closed_port());
    EXPECT_EQ(face(page).local_card()->meta_lbl->text(),
              QStringLiteral("Routes to your external ComfyUI on port %1").arg(test::closed_port()));
    EXPECT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    EXPECT_TRUE(wait_for([] { return !ServiceState::load().comfyui_ready; }));

    // The auto-start box saves every change.
    face(page).autostart_chk()->setChecked(true);
    EXPECT_EQ(json_bool(load_config(), "autostart_comfyui", false), true);
}

TEST_F(EngineTabTest, AutoStartWithoutAnInstallRunsTheSilentCheck) {
    fast_startup();
    set_settings(Json{{"port", test::closed_port()}});
    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    EXPECT_FALSE(main_->launcher->is_running());
    EXPECT_TRUE(log_text(page).isEmpty());

    // An explicit start explains that nothing is installed.
    QString title;
    QString body;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        title = box->windowTitle();
        body = box->text();
        box->close();
    });
    page->_start_comfy();
    EXPECT_EQ(title, QStringLiteral("ComfyUI Not Installed"));
    EXPECT_EQ(body, QStringLiteral("Install ComfyUI first in the Setup tab."));
    EXPECT_FALSE(main_->launcher->is_running());
}

TEST_F(EngineTabTest, AComfyUIAlreadyRunningAtStartUpIsCheckedNotRestarted) {
    // The page's own start-up step waits until the test runs it, once the
    // ComfyUI answers: already running means already answering, and a slow
    // machine must not turn this into a check of one that is still starting.
    EngineTab::default_timings().startup_delay = std::chrono::hours(1);
    install_fake();
    set_settings(Json{{"port", managed_port_}});
    make_main();
    ComfyUILauncher& launcher = *main_->launcher;
    ASSERT_TRUE(launcher.start());
    const qint64 pid = launcher.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        wait_for([&] { return check_server(QStringLiteral("http://127.0.0.1:%1").arg(managed_port_)); }));

    EngineTab* page = build_page();
    face(page).on_startup();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.connected"); }))
        << log_text(page).toStdString();
    ASSERT_TRUE(wait_for([] { return ServiceState::load().comfyui_ready; }));
    // The start-up step only checks it; being our own child, it is not
    // taken for one found running.
    ASSERT_TRUE(wait_for([&] { return page->_active_signals.isEmpty(); }));
    EXPECT_FALSE(launcher._adopted.load());
    EXPECT_FALSE(log_text(page).contains(QStringLiteral("Restarting ComfyUI")));
    EXPECT_EQ(launcher.pid(), pid);
    EXPECT_FALSE(test::process_gone(pid));
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.stop")));

    // When that child crashes, nothing runs any more: the page offers
    // Start, and Start starts a new child instead of stopping a ComfyUI
    // that is not there.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return log_text(page).endsWith(QStringLiteral("ComfyUI stopped.")); }))
        << log_text(page).toStdString();
    EXPECT_FALSE(launcher.is_running());
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.start")));
    face(page).toggle_btn()->click();
    ASSERT_TRUE(wait_for([&] { return launcher.pid() > 0 && launcher.pid() != pid; }))
        << log_text(page).toStdString();
    EXPECT_FALSE(log_text(page).contains(QStringLiteral("Stopping adopted ComfyUI instance...")));
}

TEST_F(EngineTabTest, StartWhileRunningRestartsAndStopReachesThePage) {
    fast_startup();
    install_fake();
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}});
    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));

    face(page).toggle_btn()->click();  // start
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.connected"); }))
        << log_text(page).toStdString();
    ASSERT_TRUE(wait_for([&] { return !page->_engine_job_running(); }));
    const qint64 first = main_->launcher->pid();

    page->_start_comfy();  // restart
    ASSERT_TRUE(wait_for([&] {
        const qint64 now = main_->launcher->pid();
        return !page->_engine_job_running() && shows(page, "engine.status.connected") && now > 0 &&
               now != first;
    })) << log_text(page).toStdString();
    EXPECT_TRUE(test::process_gone(first));
    // The log was cleared by the new start after the restart line.
    EXPECT_TRUE(log_text(page).startsWith(QStringLiteral("Starting ComfyUI from: ")));
    const qint64 second = main_->launcher->pid();
    ASSERT_TRUE(wait_for([&] { return ServiceState::load().comfyui_pid == second; }));

    face(page).toggle_btn()->click();  // stop
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.stopped"); }));
    EXPECT_FALSE(main_->launcher->is_running());
    EXPECT_TRUE(log_text(page).contains(QStringLiteral("Stopping ComfyUI...\n")));
    EXPECT_TRUE(log_text(page).endsWith(QStringLiteral("ComfyUI stopped.")));
    const ServiceState saved = ServiceState::load();
    EXPECT_FALSE(saved.comfyui_ready);
    EXPECT_EQ(saved.comfyui_pid, 0);
    EXPECT_EQ(saved.comfyui_url, QStringLiteral("http://127.0.0.1:%1").arg(managed_port_));  // the URL stays
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.start")));
    EXPECT_TRUE(face(page).toggle_btn()->isEnabled());
    EXPECT_TRUE(test::process_gone(second));
}

// A restart asked for (a workflow set-up that has just installed a custom
// node) while the page's own start still settles: that start's ComfyUI was
// spawned before the node came, so the caller must hear of a ComfyUI started
// after it, one that knows the node, not of the start that ran already.
TEST_F(EngineTabTest, ARestartAskedWhileAStartRunsStartsAgainAfterIt) {
    fast_startup();
    install_fake();
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}});
    EngineTab* page = build_page();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows(page, "engine.status.not_reachable"); }, 20000));
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(managed_port_);

    // Only the first start settles long, so that it still runs when the
    // restart is asked for; the job takes the timings when it is made.
    ComfyUILauncher& launcher = *main_->launcher;
    launcher.timings.spawn_settle = 2s;
    face(page).toggle_btn()->click();  // start
    launcher.timings.spawn_settle = 200ms;
    std::optional<QStringList> before;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            before = get_installed_node_types(url, 1.0);
            return before.has_value();
        },
        20000))
        << log_text(page).toStdString();
    EXPECT_FALSE(before->contains(QStringLiteral("FancyNode")));
    // The restart is not asked for yet, so this is the first start's child.
    const qint64 first = launcher.pid();

    // The fake ComfyUI reads the packs in custom_nodes when it starts.
    const QString pack = managed_dir() + QStringLiteral("/custom_nodes/FancyPack");
    ASSERT_TRUE(QDir().mkpath(pack));
    QFile listed(pack + QStringLiteral("/node_types.txt"));
    ASSERT_TRUE(listed.open(QIODevice::WriteOnly));
    ASSERT_EQ(listed.write("FancyNode\n"), 10);
    listed.close();

    std::optional<bool> told;
    PageHost& host = *main_;  // as a workflow card asks for it
    ASSERT_TRUE(host.start_engine([&](bool started) { told = started; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return told.has_value(); }, 30000)) << log_text(page).toStdString();
    EXPECT_TRUE(*told);
    EXPECT_NE(launcher.pid(), first);
    EXPECT_TRUE(test::process_gone(first));
    std::optional<QStringList> after;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            after = get_installed_node_types(url, 1.0);
            return after.has_value();
        },
        20000))
        << log_text(page).toStdString();
    EXPECT_TRUE(after->contains(QStringLiteral("FancyNode"))) << log_text(page).toStdString();
}

// Counts the queued calls that reach an object.
class QueuedCallCounter : public QObject {
public:
    explicit QueuedCallCounter(QObject* target) { target->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++count;
        return false;
    }
};

// A ComfyUI that prints 20,000 lines and one line of a megabyte while it
// starts: the log keeps its tail within its limit, with a line that says
// how many were left out, the huge line cut with its marker, and the lines
// come in a few queued calls, not one per line.
TEST_F(EngineTabTest, AFloodOfOutputReachesTheLogInBatchesAsABoundedTail) {
    fast_startup();
    // An interval longer than the test: after the first batch, lines wait
    // for the next report of the launcher, which brings them along.
    EngineTab::default_timings().log_batch_interval = std::chrono::hours(1);
    EngineTab::default_log_limits() = EngineLogLimits{50, 100000, LineBatchLimits{40, 100000}};
    install_fake();
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}});
    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    ComfyUILauncher& launcher = *main_->launcher;
    launcher.extra_args = {"--mode", "flood", "--flood-lines", "20000", "--flood-line-bytes", "1000000"};
    launcher.output_limits.max_line_chars = 200;
    auto* bridge = page->findChild<UICallbackBridge*>();
    ASSERT_TRUE(bridge);
    const QueuedCallCounter calls(bridge);

    page->_start_comfy();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.connected"); }))
        << log_text(page).toStdString();
    const QString text = log_text(page);
    EXPECT_LE(face(page).log_output()->blockCount(), 50);
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("^\\[\u2026 \\d+ lines left out\\]$"),
                                                 QRegularExpression::MultilineOption)))
        << text.left(2000).toStdString();
    EXPECT_TRUE(text.contains(QString(200, QLatin1Char('B')) +
                              QStringLiteral(" \u2026 [line cut: 1000000 bytes in all]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nFLOOD DONE\n")));
    EXPECT_TRUE(text.endsWith(ostrevan::tr(QStringLiteral("engine.log.ready"))) ||
                text.contains(ostrevan::tr(QStringLiteral("engine.log.ready")) + QLatin1Char('\n')));
    for (const QString& line : text.split(QLatin1Char('\n'))) EXPECT_LE(line.size(), 250);
    // The launcher's own reports (started, ready) and the flush after the
    // start's first line, against more than 20,000 lines.
    EXPECT_LE(calls.count, 10);
    EXPECT_LE(face(page).log_feed().deliveries_asked(), 5);
}

// ComfyUI's flood and the page's own lines after it: the log ends bounded
// with the newest lines, and its first line still counts what was left out.
TEST_F(EngineTabTest, AFloodOfOutputKeepsItsCountOfLinesLeftOutFirst) {
    constexpr int kSent = 100'000;
    EngineTab::default_timings().log_batch_interval = std::chrono::hours(1);
    set_settings(Json{{"autostart_comfyui", false}});
    EngineTab* page = build_page();
    face(page).log_output()->clear();
    EngineLog& log = face(page).log();
    for (int i = 0; i < kSent; ++i) log.feed()->push(test::flood_line(i));
    const QString ready = ostrevan::tr(QStringLiteral("engine.log.ready"));
    face(page).append_log(ready);
    test::expect_flood_tail(log_text(page), EngineLogLimits{}.view_lines, 0, kSent, {ready});
    face(page).append_log(QStringLiteral("Stopping ComfyUI..."));
    test::expect_flood_tail(log_text(page), EngineLogLimits{}.view_lines, 0, kSent,
                            {ready, QStringLiteral("Stopping ComfyUI...")});
}

// Long lines are bounded by what they hold, not only by their number: the
// oldest go once the log holds more characters than its limit.
TEST_F(EngineTabTest, TheLogDropsItsOldestLinesPastItsCharacterLimit) {
    EngineTab::default_log_limits() = EngineLogLimits{1000, 5000, LineBatchLimits{}};
    set_settings(Json{{"autostart_comfyui", false}});
    EngineTab* page = build_page();
    for (int i = 0; i < 100; ++i)
        face(page).append_log(QStringLiteral("%1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(196, 'x'));
    const int held = face(page).log_output()->document()->characterCount();
    EXPECT_LE(held, 5000 + 201);
    EXPECT_GE(held, 5000 - 201);
    EXPECT_TRUE(log_text(page).endsWith(QStringLiteral("099 ") + QString(196, 'x')));
    EXPECT_FALSE(log_text(page).contains(QStringLiteral("000 ")));
}

// Counts the turns of the GUI thread's event loop while a job runs: a
// window that waited for the launcher would run none until the job ended.
class LoopTurns {
public:
    LoopTurns() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { ++turns_; });
        timer_.start();
    }
    int turns() const { return turns_; }

private:
    QTimer timer_;
    int turns_ = 0;
};

TEST_F(EngineTabTest, StartAndStopLeaveTheWindowFree) {
    // A ComfyUI that takes a second to settle after its spawn and ignores
    // SIGTERM, so that the stop waits its grace time before the kill.
    fast_startup();
    install_fake();
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}});
    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    ComfyUILauncher& launcher = *main_->launcher;
    launcher.extra_args = {QStringLiteral("--mode"), QStringLiteral("ignore-term")};
    launcher.timings.spawn_settle = 1s;
    launcher.timings.stop_grace = 1s;

    const LoopTurns loop;
    face(page).toggle_btn()->click();  // start
    EXPECT_FALSE(face(page).toggle_btn()->isEnabled());
    face(page).toggle_btn()->click();  // does nothing while the start runs
    face(page).toggle_comfy();
    // The window goes on answering while the start waits out the settling
    // (a second, in which the loop would turn about a hundred times).
    ASSERT_TRUE(wait_for([&] { return !page->_engine_job_running(); })) << log_text(page).toStdString();
    EXPECT_GE(loop.turns(), 5) << "the window waited for the start";
    EXPECT_TRUE(face(page).toggle_btn()->isEnabled());
    EXPECT_EQ(log_text(page).count(QStringLiteral("Starting: ")), 1) << log_text(page).toStdString();
    const qint64 pid = launcher.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.connected"); }))
        << log_text(page).toStdString();
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.stop")));

    face(page).toggle_btn()->click();  // stop
    EXPECT_FALSE(face(page).toggle_btn()->isEnabled());
    face(page).toggle_btn()->click();
    // And while the stop waits out the engine's grace time.
    const int before_stop = loop.turns();
    ASSERT_TRUE(wait_for([&] { return !page->_engine_job_running(); })) << log_text(page).toStdString();
    EXPECT_GE(loop.turns() - before_stop, 5) << "the window waited for the stop";
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.stopped"); }));
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_EQ(log_text(page).count(QStringLiteral("Stopping ComfyUI...")), 1);
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.start")));
    EXPECT_TRUE(face(page).toggle_btn()->isEnabled());
}

TEST_F(EngineTabTest, ClosingTheWindowWhileAStartOrStopRunsEndsTheEngine) {
    fast_startup();
    install_fake();
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}});
    // The engine's record names the child from its spawn on.
    const auto recorded_pid = [] {
        const std::optional<Json> record = read_json_file(MANAGED_ENGINE_RECORD_FILE());
        return record && record->is_object() ? json_int(*record, "pid", 0) : qint64(0);
    };

    // Closed while the stop waits out a grace time far longer than the test.
    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    main_->launcher->extra_args = {QStringLiteral("--mode"), QStringLiteral("ignore-term")};
    main_->launcher->timings.stop_grace = 1h;
    face(page).toggle_btn()->click();
    ASSERT_TRUE(wait_for([&] { return !page->_engine_job_running(); }));
    const qint64 pid = main_->launcher->pid();
    ASSERT_GT(pid, 0);
    face(page).toggle_btn()->click();  // stop
    ASSERT_TRUE(page->_engine_job_running());
    main_->close();
    EXPECT_TRUE(wait_for([&] { return test::process_gone(pid); }, 10000));
    main_.reset();

    // Closed while the start waits after the spawn: what it spawned ends too.
    make_main();
    page = main_->page_area().engine_tab;
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));
    main_->launcher->timings.spawn_settle = 1h;
    face(page).toggle_btn()->click();
    qint64 spawned = 0;
    ASSERT_TRUE(wait_for([&] { return (spawned = recorded_pid()) > 0; }, 10000));
    main_->close();
    main_.reset();
    EXPECT_TRUE(wait_for([&] { return test::process_gone(spawned); }, 10000));
    EXPECT_TRUE(wait_for_background_jobs(10000));
}

TEST_F(EngineTabTest, AnAdoptedComfyUICanBeStoppedFromThePage) {
    fast_startup();
    install_fake();
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}});
    ChildProcess* foreign = start_foreign_fake(managed_port_);
    ASSERT_TRUE(foreign);
    QString line;
    while (foreign->read_line(line) && !line.startsWith(QStringLiteral("To see the GUI"))) {
    }

    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.connected"); }));
    EXPECT_TRUE(main_->launcher->_adopted.load());
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.stop")));

    face(page).toggle_btn()->click();
    EXPECT_TRUE(foreign->wait(10s).has_value());
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.stopped"); }))
        << log_text(page).toStdString();
    EXPECT_FALSE(ServiceState::load().comfyui_ready);
    EXPECT_EQ(face(page).toggle_btn()->text(), ostrevan::tr(QStringLiteral("engine.btn.start")));
}

TEST_F(EngineTabTest, ReportsOfOneSourceNeverMarkTheOtherReady) {
    fast_startup();
    install_fake();
    set_settings(Json{
        {"port", managed_port_}, {"comfyui_source", "local"}, {"local_comfyui_port", test::closed_port()}});
    EngineTab* page = build_page();
    ASSERT_TRUE(wait_for([&] { return shows(page, "engine.status.not_reachable"); }));

    // The managed ComfyUI becomes ready while the local source is active.
    ASSERT_TRUE(main_->launcher->start());
    ASSERT_TRUE(wait_for([&] { return log_text(page).contains(QStringLiteral("ComfyUI is ready.")); }));
    ServiceState saved = ServiceState::load();
    EXPECT_FALSE(saved.comfyui_ready);
    EXPECT_EQ(saved.comfyui_url, test::closed_url());
    EXPECT_EQ(saved.comfyui_pid, 0);
    EXPECT_TRUE(shows(page, "engine.status.not_reachable"));

    // A check of the local port that answers after the switch to the
    // managed source neither adopts nor marks anything.
    main_->launcher->stop();
    ASSERT_TRUE(wait_for([&] { return log_text(page).endsWith(QStringLiteral("ComfyUI stopped.")); }));
    test::FakeComfyUI local;
    local.start();
    test::FakeReply slow;
    slow.delay = 300ms;
    local.set_reply(test::kRouteSystemStats, slow);
    face(page).local_port_spin()->setValue(local.port());     // checks the local port
    face(page).set_comfy_source(QStringLiteral("ostrevan"));  // checks the managed port, which is free now
    ASSERT_TRUE(local.wait_for_requests(test::kRouteSystemStats, 1));
    ASSERT_TRUE(wait_for([&] { return page->_active_signals.isEmpty(); }));
    EXPECT_TRUE(shows(page, "engine.status.not_reachable"));
    EXPECT_FALSE(main_->launcher->_adopted.load());
    saved = ServiceState::load();
    EXPECT_FALSE(saved.comfyui_ready);
    EXPECT_EQ(saved.comfyui_url, QStringLiteral("http://127.0.0.1:%1").arg(managed_port_));
}

TEST_F(EngineTabTest, LauncherReportsAfterThePageIsGoneAreDropped) {
    fast_startup();
    set_settings(Json{{"port", test::closed_port()}, {"autostart_comfyui", false}});
    EngineTab* page = build_page();
    ComfyUILauncher& launcher = *main_->launcher;
    delete page;
    std::thread([&] {
        launcher.on_error(QStringLiteral("late"));
        launcher.on_ready();
        launcher.on_output(QStringLiteral("late line"));
    }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(main_->state.comfyui_ready);
    EXPECT_FALSE(ServiceState::load().comfyui_ready);
}

TEST_F(EngineTabTest, UrlAndLabelWithoutAPage) {
    set_settings(Json{{"comfyui_source", "local"}, {"local_comfyui_port", 9000}});
    EXPECT_EQ(_get_local_comfyui_url(), QStringLiteral("http://127.0.0.1:9000"));
    EXPECT_EQ(_get_active_comfyui_source_label(), QStringLiteral("Local ComfyUI"));

    BridgeManager* main = make_main();
    main->page_area().engine_tab = nullptr;
    main->state.comfyui_url = QStringLiteral("http://127.0.0.1:8555/");
    EXPECT_EQ(_get_local_comfyui_url(main), QStringLiteral("http://127.0.0.1:8555"));
    main->state.comfyui_url.clear();
    EXPECT_EQ(_get_local_comfyui_url(main), QStringLiteral("http://127.0.0.1:9000"));

    ASSERT_TRUE(save_config(Json::object()));
    EXPECT_EQ(_get_active_comfyui_source_label(), QStringLiteral("Ostrevan ComfyUI"));
    EXPECT_EQ(_get_active_comfyui_source_label(main), QStringLiteral("Ostrevan ComfyUI"));
    EXPECT_EQ(_get_local_comfyui_url(), QStringLiteral("http://127.0.0.1:8288"));
}

// On a full disk or a read-only settings folder the page's choices stay as
// the user made them, and the page says that they will not outlast the run.
TEST_F(EngineTabTest, ASettingThatCannotBeSavedSaysSoOnThePage) {
    set_settings(Json{{"port", managed_port_}, {"autostart_comfyui", false}, {"local_comfyui_port", 8188}});
    EngineTab* page = build_page();
    test::ReadOnlyFolder locked(get_config_dir());
    if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
    const QString prefix = QStringLiteral("Could not save the settings: ");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<bool()> input_kept;
    };
    const int other_port = test::closed_port();
    const Case cases[] = {
        {"auto-start", [&] { face(page).autostart_chk()->setChecked(true); },
         [&] { return face(page).autostart_chk()->isChecked(); }},
        {"local port", [&] { face(page).local_port_spin()->setValue(other_port); },
         [&] { return face(page).local_port_spin()->value() == other_port; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        face(page).conn_status()->set_info(QStringLiteral("before"));
        face(page).log_output()->clear();
        c.change();
        EXPECT_TRUE(c.input_kept());
        EXPECT_TRUE(face(page).conn_status()->text().startsWith(prefix))
            << face(page).conn_status()->text().toStdString();
        EXPECT_EQ(face(page).conn_status()->property("status").toString(), QStringLiteral("error"));
        EXPECT_TRUE(log_text(page).contains(QStringLiteral("ERROR: ") + prefix))
            << log_text(page).toStdString();
    }
    const Json settings = load_config();
    EXPECT_FALSE(json_bool(settings, "autostart_comfyui", true));
    EXPECT_EQ(json_int(settings, "local_comfyui_port", 0), 8188);
}

}  // namespace
}  // namespace ostrevan
