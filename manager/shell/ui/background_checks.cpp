/*
 * Runs the engine, notice, registration and ffmpeg checks as background jobs and passes their
 * answers to the service state, the window and the pages. start() arms two repeating timers and
 * four single shots. Both engine checks go through check_engine_in_background(), which hands over
 * an answer only while the page build that asked is still current. The jobs hold copies and a
 * guarded pointer to this object, because it may be gone when they end.
 */
#include "manager/shell/ui/background_checks.h"

#include "manager/app/background.h"
#include "manager/app/ui/page_host.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_source.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/service_state.h"
#include "manager/setup/ffmpeg_setup.h"
#include "manager/shell/ui/page_area.h"
#include "manager/updates/notifications.h"

#include <QMainWindow>
#include <QStatusBar>
#include <QTimer>

#include <utility>

namespace ostrevan {

BackgroundChecks::BackgroundChecks(QMainWindow* window, PageHost& host, PageArea& pages,
                                   BackgroundCheckTimings timings, BackgroundCheckServices services)
    : window_(window), host_(host), pages_(pages), timings_(timings), services_(std::move(services)) {}

// Ends the two repeating timers. Single shots armed by start() are not cancelled and still fire
// while this object lives.
void BackgroundChecks::stop() {
    // The loop goes over the addresses of the members, so that each one is itself cleared while
    // deleteLater() disposes of the old timer.
    for (QPointer<QTimer>* timer : {&_poll_timer, &_notif_timer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
        }
        *timer = nullptr;
    }
}

void BackgroundChecks::start() {
    const BackgroundCheckTimings& t = timings_;
    _poll_timer = new QTimer(this);
    _poll_timer->setInterval(t.status_poll);
    connect(_poll_timer, &QTimer::timeout, this, &BackgroundChecks::_poll_status);
    _poll_timer->start();
    QTimer::singleShot(t.startup_check, this, &BackgroundChecks::_startup_check);
    _notif_timer = new QTimer(this);
    _notif_timer->setInterval(t.notification_check);
    connect(_notif_timer, &QTimer::timeout, this, &BackgroundChecks::_check_notifications);
    _notif_timer->start();
    // The repeating timer first fires after a whole interval, five minutes by default, so this
    // shot brings the first check forward to five seconds.
    QTimer::singleShot(t.first_notification_check, this, &BackgroundChecks::_check_notifications);
    QTimer::singleShot(t.device_registration, this, &BackgroundChecks::_register_device);
    QTimer::singleShot(t.ffmpeg_check, this, &BackgroundChecks::_ensure_runtime_ffmpeg);
}

void BackgroundChecks::check_engine_in_background(
    std::function<void(const QString& url, bool ok)> on_answer) {
    if (!pages_.engine_tab) return;
    const QString url = pages_.engine_tab->_get_comfyui_url();
    if (url.isEmpty()) return;
    // Taken before the job starts, so that a rebuild during the check makes the comparison in the
    // answer fail.
    const int token = pages_._ui_generation_token();
    // Copied so that the job does not reach through this object for it.
    auto check = services_.check_server;
    QPointer<BackgroundChecks> self(this);
    run_in_thread([check, url] { return check ? check(url) : check_server(url); },
                  // An answer for a page area that has been rebuilt since is dropped.
                  std::function<void(bool)>([self, token, url, on_answer = std::move(on_answer)](bool ok) {
                      // The guarded pointer is tested first because the other tests go through it.
                      // The test of engine_tab lets on_answer use the page without checking again.
                      if (!self || !self->pages_._is_current_ui_generation(token) || !self->pages_.engine_tab)
                          return;
                      on_answer(url, ok);
                  }),
                  {}, window_);
}

void BackgroundChecks::_startup_check() {
    check_engine_in_background([this](const QString& url, bool ok) {
        // No answer changes nothing here; the stored state and the page stay as they were.
        if (!ok) return;
        ServiceState& state = host_.service_state();
        ComfyUILauncher* launcher = host_.comfyui_launcher();
        // Read again because the address may have changed during the check; the address that was
        // checked serves if it is now empty.
        const QString active = pages_.engine_tab->_get_comfyui_url();
        state.comfyui_ready = true;
        state.comfyui_url = active.isEmpty() ? url : active;
        // A ComfyUI on the managed port that this run did not start is
        // from now on treated as the running managed engine; one that an
        // earlier run started (and left behind in a crash) is ours again.
        if (!is_local_source(pages_.engine_tab->_source()) && launcher) {
            // Reclaiming is tried first because it yields a process id to store. Adopting leaves
            // comfyui_pid as it was.
            if (launcher->reclaim_recorded_engine()) {
                state.comfyui_pid = launcher->pid();
            } else {
                launcher->adopt_answering();
            }
        }
        state.save();
        pages_.engine_tab->_on_ready();
        host_.show_engine_running(true);
    });
}

void BackgroundChecks::_poll_status() {
    if (!pages_.engine_tab) return;
    ComfyUILauncher* launcher = host_.comfyui_launcher();
    // Any other engine is not polled: one that is neither run by the launcher nor a local source
    // keeps its last shown status.
    const bool watched =
        (launcher && launcher->is_running()) || is_local_source(pages_.engine_tab->_source());
    if (!watched) return;
    check_engine_in_background([this](const QString&, bool ok) {
        ServiceState& state = host_.service_state();
        ComfyUILauncher* launcher = host_.comfyui_launcher();
        // Unlike the start-up check, this stores a failed answer too, so one missed check is
        // enough to show the engine as stopped.
        state.comfyui_ready = ok;
        state.save();
        host_.show_engine_running(ok);
        // Clearing the flag makes the page hear of the stop once: the next failed poll finds it
        // false and skips _on_stopped(), until an engine is adopted again.
        if (!ok && launcher && launcher->_adopted) {
            launcher->_adopted = false;
            pages_.engine_tab->_on_stopped();
        }
    });
}

void BackgroundChecks::_check_notifications() {
    run_in_thread([] { return check_and_show_notifications(); }, nullptr, {}, window_);
}

void BackgroundChecks::_register_device() {
    const int token = pages_._ui_generation_token();
    const QString machine_id = registration_machine_id();
    // Stays false outside macOS, where the method ends after the first registration.
    bool apns = false;
#ifdef Q_OS_MACOS
    if (apns_native_registration_enabled()) {
        register_for_apns();
        apns = true;
    }
#endif
    // Registers at once with an empty push token, since the token requested above may not have
    // arrived yet. The shot below registers the same machine id again with the token.
    run_in_thread([machine_id] { return register_device(machine_id, QString()); }, nullptr, {}, window_);
    if (!apns) return;
    QPointer<BackgroundChecks> self(this);
    QTimer::singleShot(timings_.apns_token_retry, this, [self, token, machine_id] {
        // After a rebuild the shot does nothing, as the newer page build's start() arms its own
        // registration.
        if (!self || !self->pages_._is_current_ui_generation(token)) return;
        const std::optional<QString> push_token = get_apns_token();
        // There is no further attempt in this page build; the registration without a token stands.
        if (!push_token || push_token->isEmpty()) return;
        const QString device = *push_token;
        run_in_thread([machine_id, device] { return register_device(machine_id, device); }, nullptr, {},
                      self->window_);
    });
}

void BackgroundChecks::_ensure_runtime_ffmpeg() {
    if (_ffmpeg_runtime_ensure_started) return;
    // Set before the job starts, and not reset on failure, so that a later page build's start()
    // does not launch a second check.
    _ffmpeg_runtime_ensure_started = true;
    pages_.log_to_applications(QStringLiteral("[RUN] Checking ffmpeg runtime..."));
    auto ensure = services_.ensure_ffmpeg;
    QPointer<BackgroundChecks> self(this);
    run_in_thread(
        [ensure] { return ensure ? ensure() : ensure_ostrevan_ffmpeg(); },
        std::function<void(FfmpegResult)>([self](const FfmpegResult& result) {
            if (!self) return;
            const QString line =
                QStringLiteral("%1 ffmpeg runtime: %2")
                    .arg(result.ok ? QStringLiteral("[OK]") : QStringLiteral("[WARN]"), result.message);
            self->pages_.log_to_applications(line);
            self->pages_.log_to_updates(line);
            // The log lines are written for either result, but the status bar speaks only when the
            // check reports that ffmpeg is not usable.
            if (!result.ok) {
                self->window_->statusBar()->showMessage(
                    QStringLiteral("ffmpeg runtime missing: open Setup and run Houdini reinstall."),
                    self->timings_.ffmpeg_missing_ms);
            }
        }),
        [self](const QString& error) {
            // Reached when the check itself fails instead of returning a result; this is logged to
            // both pages without a status bar message.
            if (!self) return;
            const QString line = QStringLiteral("[WARN] ffmpeg runtime check failed: %1").arg(error);
            self->pages_.log_to_applications(line);
            self->pages_.log_to_updates(line);
        },
        window_);
}

}  // namespace ostrevan
