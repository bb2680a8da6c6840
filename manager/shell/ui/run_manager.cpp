#include "manager/shell/ui/run_manager.h"

#include "manager/app/app_context.h"
#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/platform.h"
#include "manager/app/process.h"
#include "manager/app/quit_signals.h"
#include "manager/app/resources.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/single_instance.h"
#include "manager/app/state_dir.h"
#include "manager/app/themes.h"
#include "manager/app/ui/app_icons.h"
#include "manager/app/ui/dock_click_filter.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/service/sidecars.h"
#include "manager/setup/install_helpers.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/shell/ui/manager_application.h"
#include "manager/shell/ui/splash.h"
#include "manager/shell/ui/window_chrome.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/updates/download_folders.h"
#include "manager/updates/self_update.h"
#include "manager/updates/updater.h"

#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace ostrevan {

QString fatal_startup_text(const QString& diag_path) {
    return QStringLiteral(
               "Ostrevan could not complete startup.\n\nDiagnostic log: %1\n\nPlease send this file to "
               "support.")
        .arg(diag_path);
}

void _show_fatal_startup_message(const QString& error_text) {
    _append_manager_diag(QStringLiteral("[fatal-startup] ") + error_text);
    const QString text = fatal_startup_text(_manager_diag_log_path());
    const bool can_show = QApplication::instance() &&
                          QGuiApplication::platformName() != QLatin1String("offscreen") &&
                          QGuiApplication::platformName() != QLatin1String("minimal");
    if (can_show) {
        plain_message_box(nullptr, QMessageBox::Critical, QStringLiteral("Ostrevan Startup Error"), text);
    } else {
        std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stdout);
    }
}

void _show_cannot_start_box(int& argc, char** argv, const QString& line) {
    if (line.isEmpty()) return;
    const QString title = QStringLiteral("Ostrevan Startup Error");
    if (const QString log = qEnvironmentVariable(TEST_STARTUP_BOX_LOG_ENV); !log.isEmpty()) {
        QFile file(log);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write((title + QLatin1Char('\n') + line + QStringLiteral("\n\n")).toUtf8());
        return;
    }
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platform.startsWith(QLatin1String("offscreen")) || platform.startsWith(QLatin1String("minimal")))
        return;
#if !defined(Q_OS_MACOS) && !defined(Q_OS_WIN)
    // Without a display the platform plug-in would end the program with an
    // error of its own instead of showing anything.
    if (platform.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
#endif
    std::unique_ptr<QApplication> made;
    if (!QApplication::instance()) made = std::make_unique<QApplication>(argc, argv);
    plain_message_box(nullptr, QMessageBox::Critical, title, line);
}

void _restart_manager() {
    ProcessOptions options;
    options.program = running_executable_path();
    ProcessEnvironment env = current_process_environment();
    // The new process waits for the lock while this one still runs.
    env.insert(QString::fromLatin1(RESTART_WAIT_ENV), QString::number(QCoreApplication::applicationPid()));
    options.environment = env;
    QString error;
    if (!start_detached_process(options, nullptr, &error)) {
        log_error("ostrevan.manager.gui", QStringLiteral("Could not restart the manager: ") + error);
    }
    QCoreApplication::quit();
}

namespace {

// For the first seconds after the window shows, notes the longest time the
// GUI thread went without returning to its loop, and logs it once: what a
// user meets as a stuck window right after the start.
void watch_first_stretches(QObject* owner) {
    constexpr int kTickMs = 2;
    const int watch_seconds = qEnvironmentVariableIntValue(TEST_WATCH_GUI_ENV);
    const qint64 watch_ms = watch_seconds > 0 ? watch_seconds * qint64(1000) : 10'000;
    const qint64 after_ms = std::max(0, qEnvironmentVariableIntValue(TEST_WATCH_GUI_AFTER_ENV));
    auto* tick = new QTimer(owner);
    tick->setTimerType(Qt::PreciseTimer);
    tick->setInterval(kTickMs);
    auto since_show = std::make_shared<QElapsedTimer>();
    auto last = std::make_shared<qint64>(0);
    auto longest = std::make_shared<qint64>(0);
    since_show->start();
    QObject::connect(tick, &QTimer::timeout, owner, [tick, since_show, last, longest, watch_ms, after_ms] {
        const qint64 now = since_show->elapsed();
        if (now >= after_ms) *longest = std::max(*longest, now - *last);
        *last = now;
        if (now < watch_ms) return;
        tick->stop();
        tick->deleteLater();
        if (after_ms > 0) {
            log_info("ostrevan.manager.gui",
                     QStringLiteral("Longest GUI stretch from %1 ms to %2 s after showing: %3 ms")
                         .arg(after_ms)
                         .arg(watch_ms / 1000)
                         .arg(*longest));
            return;
        }
        log_info("ostrevan.manager.gui",
                 QStringLiteral("Longest GUI stretch in the first %1 s after showing: %2 ms")
                     .arg(watch_ms / 1000)
                     .arg(*longest));
    });
    tick->start();
}

// What a run killed in the middle of its work leaves: the workflow
// package's swap folders beside the cache and the download folders in the
// temporary folder that no running copy holds. For the lock holder.
void remove_killed_run_leftovers() {
    if (const int swaps = remove_workflow_swap_leftovers(); swaps > 0)
        log_info("ostrevan.manager.gui",
                 QStringLiteral("Removed %1 unfinished workflow package swap folder(s)").arg(swaps));
    if (const int swaps = remove_plugin_cache_swap_leftovers(); swaps > 0)
        log_info("ostrevan.manager.gui",
                 QStringLiteral("Removed %1 unfinished plug-in package swap folder(s)").arg(swaps));
    const int downloads =
        remove_unheld_download_dirs([](const QString& host) { return KNOWN_HOST_IDS().contains(host); });
    if (downloads > 0)
        log_info("ostrevan.manager.gui",
                 QStringLiteral("Removed %1 unfinished download folder(s)").arg(downloads));
}

// Opens each page in turn, a few hundred milliseconds apart, then the first
// again, and logs when done; the first visit comes `delay_ms` after the
// call, or one interval after it.
void visit_every_page(BridgeManager* window, int delay_ms) {
    auto* timer = new QTimer(window);
    timer->setInterval(400);
    auto index = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, index] {
        if (!window->page_area()._sidebar || !window->page_area()._pages) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        ++*index;
        if (*index < window->page_area()._pages->count()) {
            emit window->page_area()._sidebar->page_changed(*index);
            return;
        }
        timer->stop();
        timer->deleteLater();
        emit window->page_area()._sidebar->page_changed(0);
        log_info("ostrevan.manager.gui", QStringLiteral("Visited every page"));
    });
    if (delay_ms > 0) {
        QTimer::singleShot(delay_ms, timer, [timer] { timer->start(); });
    } else {
        timer->start();
    }
}

// Each mends its own kind of leftover and never fails the start.
void sweep_interrupted_replacements() {
    for (int (*sweep)() : {&remove_self_update_leftovers, &remove_plugin_staging_leftovers,
                           &restore_interrupted_plugin_updates}) {
        try {
            sweep();
        } catch (const std::exception& e) {
            log_warning("ostrevan", QStringLiteral("Start-up sweep failed: ") + QString::fromUtf8(e.what()));
        }
    }
}

// A terminated manager closes like a quit from the tray. A signal that
// arrives before the event loop runs (while the splash shows and the
// window is built) is kept until then: a quit outside the loop would be
// lost.
struct QuitTarget {
    QPointer<BridgeManager> window;
    bool loop_running = false;
    bool pending = false;
};

// The lock only one running manager holds; null when this start ends here,
// with the status to end with (another instance runs, or the lock cannot
// be taken).
std::unique_ptr<InstanceLock> take_instance_lock(int& argc, char** argv, int& exit_status) {
    // A restarted manager may wait for the old one, however long its close
    // handling takes, to release the lock; a plain second start is refused
    // at once.
    const bool restarted = qEnvironmentVariableIsSet(RESTART_WAIT_ENV);
    const qint64 previous_pid = qEnvironmentVariable(RESTART_WAIT_ENV).toLongLong();
    qunsetenv(RESTART_WAIT_ENV);
    const QString lock_path = get_ostrevan_data_dir() + QStringLiteral("/manager.lock");
    QString lock_error;
    std::unique_ptr<InstanceLock> lock = acquire_instance_lock(
        lock_path, restarted ? kRestartLockWait : std::chrono::milliseconds(0), &lock_error, previous_pid);
    if (!lock && !lock_error.isEmpty()) {
        // Not another instance: a folder or a FIFO where the lock belongs,
        // or a data folder we may not write. Saying "already running" would
        // send the user looking for a program that is not there.
        log_error("ostrevan", QStringLiteral("Cannot start: ") + lock_error);
        const QString line = QStringLiteral("Ostrevan Manager cannot start: ") + lock_error;
        std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stdout);
        _show_cannot_start_box(argc, argv, line);
        exit_status = 1;
        return nullptr;
    }
    if (!lock) {
        _bring_existing_to_front();
        std::fprintf(stdout, "Ostrevan Manager is already running.\n");
        std::fflush(stdout);
        exit_status = 0;
        return nullptr;
    }
    return lock;
}

// The last step of the hand-over: the window shows and the splash goes.
void show_window(const QPointer<Splash>& splash, const QPointer<BridgeManager>& window, QuitTarget& quit,
                 bool visit_pages, int visit_delay_ms, bool restart_once) {
    window->show();
    if (splash) {
        // Not finish(): it spins the event loop until the window is
        // exposed, and the pages' first loads, queued by the show, ran
        // inside the hand-over.
        splash->close();
        // Its pictures and its own backing store are of no more use.
        splash->deleteLater();
    }
    log_info("ostrevan.manager.gui", QStringLiteral("Main window shown"));
    watch_first_stretches(QCoreApplication::instance());
    // What the construction parsed and drew on the way (settings, state,
    // manifest, the splash) lies freed in the heap, resident until it is
    // trimmed: once the window stands and its first loads have run (on
    // a worker: a trim takes milliseconds, holding the heap's locks).
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [] { run_in_thread([] { _release_unused_heap(); }, std::function<void()>{}); });
    // Lets the program tests drive a real restart end to end.
    if (restart_once) QTimer::singleShot(0, [] { _restart_manager(); });
    if (visit_pages) visit_every_page(window.data(), visit_delay_ms);
    // A quit asked for before the window stood is carried out now.
    quit.loop_running = true;
    if (quit.pending && quit.window) quit.window->close();
}

// The hand-over: ten steps on a timer, the last shows the window. The
// pages' first loads wait for the window's show (`after_window_shown`),
// so what runs between the steps is only the window's own start.
// The page-visit hook: "1" visits at once, a larger number waits that
// many milliseconds first.
void start_hand_over(QApplication& app, Splash* splash, qint64 since_splash_ms,
                     QPointer<BridgeManager> window, std::shared_ptr<QuitTarget> quit_target) {
    const bool visit_pages = qEnvironmentVariableIsSet(TEST_VISIT_PAGES_ENV);
    const int visit_delay_ms = qEnvironmentVariableIntValue(TEST_VISIT_PAGES_ENV) > 1
                                   ? qEnvironmentVariableIntValue(TEST_VISIT_PAGES_ENV)
                                   : 0;
    qunsetenv(TEST_VISIT_PAGES_ENV);
    const bool restart_once = qEnvironmentVariableIsSet(TEST_RESTART_ENV);
    qunsetenv(TEST_RESTART_ENV);
    auto* step_timer = new QTimer(&app);
    step_timer->setInterval(splash_step_interval(since_splash_ms));
    auto step = std::make_shared<int>(0);
    QPointer<Splash> guarded_splash(splash);
    QObject::connect(
        step_timer, &QTimer::timeout, &app,
        [step, step_timer, guarded_splash, window, quit_target, visit_pages, visit_delay_ms, restart_once] {
            ++*step;
            if (guarded_splash) guarded_splash->_update_bar(0.85 + 0.15 * *step / 10.0);
            if (*step < 10) return;
            step_timer->stop();
            step_timer->deleteLater();
            if (window)
                show_window(guarded_splash, window, *quit_target, visit_pages, visit_delay_ms, restart_once);
        });
    step_timer->start();
}

}  // namespace

int run_manager(int& argc, char** argv) {
    // Every picture from outside (the feed's, icons) is decoded within one bound.
    limit_picture_decodes();
    int exit_status = 0;
    std::unique_ptr<InstanceLock> lock = take_instance_lock(argc, argv, exit_status);
    if (!lock) return exit_status;

    // Saves killed mid-write leave their temporaries in the settings folder;
    // only the lock holder may sweep them.
    remove_leftover_settings_temp_files();
    remove_killed_run_leftovers();
    // Replacements that a kill cut off: the program's, the plug-ins' and
    // the versions recorded for them.
    sweep_interrupted_replacements();

#ifdef Q_OS_MACOS
    _set_macos_app_name(QString::fromLatin1(APP_NAME), argc, argv);
#endif
    ManagerApplication app(argc, argv);
    _install_global_exception_hook();
    // A terminated manager closes like a quit from the tray.
    auto quit_target = std::make_shared<QuitTarget>();
    install_quit_signal_handlers(&app, [quit_target] {
        if (quit_target->window && quit_target->loop_running) {
            quit_target->window->close();
        } else {
            quit_target->pending = true;
        }
    });
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setApplicationDisplayName(QString::fromLatin1(APP_NAME));
    QApplication::setQuitOnLastWindowClosed(false);

    app.setStyleSheet(get_theme(settings::theme.get()));
#ifndef Q_OS_MACOS
    if (!app_context().app_icon_path.isEmpty())
        QApplication::setWindowIcon(_load_window_icon(app_context().app_icon_path));
#endif

    Splash* splash = _create_splash(app, app_context().splash_icon_path);
    QElapsedTimer since_splash;
    since_splash.start();
    splash->_update_bar(0.15);
    log_info("ostrevan.manager.gui", QStringLiteral("Splash shown"));

    BridgeManager::Options window_options;
    // Lets the program tests drive a real self-update end to end; read once,
    // so the new build started by the update runs as usual.
    if (qEnvironmentVariableIsSet(TEST_UPDATE_ENV)) {
        qunsetenv(TEST_UPDATE_ENV);
        window_options.apply_found_update = true;
        window_options.timings.restart_tick = std::chrono::milliseconds(50);
    }
    std::unique_ptr<BridgeManager> window;
    try {
        window = std::make_unique<BridgeManager>(std::move(window_options));
    } catch (...) {
        _show_fatal_startup_message(format_exception(std::current_exception()).trimmed());
        delete splash;
        return 1;
    }
    splash->_update_bar(0.6);
    log_info("ostrevan.manager.gui",
             QStringLiteral("Main window constructed in %1 ms").arg(since_splash.elapsed()));

    QPointer<BridgeManager> guarded(window.get());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [guarded] {
        if (guarded) guarded->close();
    });
    quit_target->window = window.get();
#ifdef Q_OS_MACOS
    app.installEventFilter(new detail::DockClickFilter(window.get(), &app));
#endif
    splash->_update_bar(0.85);

    QPointer<Splash> guarded_splash(splash);
    start_hand_over(app, splash, since_splash.elapsed(), guarded, quit_target);

    const int status = app.exec();
    delete guarded_splash.data();
    window.reset();
    // The close handling's sidecar stops end (bounded by their kill) before
    // the program does, so that no sidecar outlives it.
    wait_for_sidecars_stopped();
    // Settings writes still queued (a balance just loaded) are made before the
    // end: losing them would lose what the user saw last. They are local
    // writes, so they get longer than the fetches below.
    if (!wait_for_config_writes(10000))
        log_warning("ostrevan.manager", "Quit before every settings write was made");
    // A page's fetch still under way gets a moment to end, so that it does not
    // run into the statics being destroyed; one that hangs does not hold the quit.
    wait_for_background_jobs(2000);
    return status;
}

}  // namespace ostrevan
