/*
 * Builds the page that chooses between the managed and the local ComfyUI, and drives the launcher
 * for the managed one. Starts and stops run on worker threads, one at a time: job_ holds the
 * running one, pending_ the one to follow, and _engine_job_done moves from one to the next and
 * answers the waiting callers. Reports from the launcher are posted to the GUI thread, where they
 * update the status line, the button, the log and the shared state. Reachability checks go their
 * own way through _run_check and may overlap a job. The two free functions at the end look up the
 * URL and the source label, with fallbacks when the page gives none.
 */
#include "manager/engine/ui/engine_tab.h"

#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wheel_to_page.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/engine/comfyui_source.h"
#include "manager/engine/ui/comfy_source_card.h"
#include "manager/engine/ui/engine_log.h"
#include "manager/service/service_state.h"
#include "manager/setup/installer.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

namespace ostrevan {

namespace {

const char* kLogger = "ostrevan.manager.engine";

}  // namespace

// Hands out one shared instance by reference, so a change made through it stays. The constructor
// copies it into timings, so pages that exist already keep their values.
EngineTabTimings& EngineTab::default_timings() {
    static EngineTabTimings timings;
    return timings;
}

EngineLogLimits& EngineTab::default_log_limits() {
    static EngineLogLimits limits;
    return limits;
}

EngineTab::EngineTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host), timings(default_timings()) {
    bridge_ = new UICallbackBridge(this);
    _refresh_plugin_release_states_for_ui();

    // The stored source and ports are read before any widget is built, because the spin box, the
    // cards and the button below take their first state from these fields.
    const ComfyUISourceSettings stored = read_comfyui_source_settings(settings::Snapshot().object());
    source_ = stored.source;
    _ostrevan_port = stored.ostrevan_port;
    _local_port = stored.local_port;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(16);

    // Connection row.
    auto* top = new QHBoxLayout;
    conn_status = new StatusLabel(ostrevan::tr(QStringLiteral("engine.status.not_connected")),
                                  QStringLiteral("info"), this);
    top->addWidget(conn_status);
    top->addStretch(1);
    check_btn = new QPushButton(ostrevan::tr(QStringLiteral("engine.btn.check_connection")), this);
    connect(check_btn, &QPushButton::clicked, this, [this] { _check_connection(); });
    top->addWidget(check_btn);
    toggle_btn = new QPushButton(ostrevan::tr(QStringLiteral("engine.btn.start")), this);
    toggle_btn->setProperty("primary", true);
    connect(toggle_btn, &QPushButton::clicked, this, [this] { _toggle_comfy(); });
    top->addWidget(toggle_btn);
    layout->addLayout(top);

    // The two source cards.
    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    ostrevan_card = new ComfySourceCard(QStringLiteral("Ostrevan ComfyUI"),
                                        QStringLiteral("Managed by Ostrevan and recommended for most users."),
                                        QStringLiteral("Recommended"), this);
    auto* auto_row = new QHBoxLayout;
    auto_row->setContentsMargins(0, 0, 0, 0);
    auto_row->setSpacing(8);
    autostart_chk =
        new QCheckBox(ostrevan::tr(QStringLiteral("engine.chk.autostart")), ostrevan_card->extra_container);
    autostart_chk->setObjectName(QStringLiteral("engine_autostart"));
    autostart_chk->setStyleSheet(
        QStringLiteral("QCheckBox { background: transparent; }"
                       " QCheckBox::indicator { width: 14px; height: 14px; border-radius: 3px;"
                       " border-width: 1px; border-style: solid; }"));
    autostart_chk->setToolTip(QStringLiteral("Auto-start managed Ostrevan ComfyUI on app launch."));
    auto_row->addWidget(autostart_chk);
    auto_row->addStretch(1);
    ostrevan_card->extra_layout->addLayout(auto_row);
    // A click only asks for the source. The selected look follows in _update_source_cards once
    // source_ has changed, so a card never marks itself.
    connect(ostrevan_card, &ComfySourceCard::clicked, this,
            [this] { _set_comfy_source(QString::fromLatin1(COMFYUI_SOURCE_OSTREVAN)); });
    cards->addWidget(ostrevan_card, 1);

    local_card = new ComfySourceCard(
        QStringLiteral("Local ComfyUI"),
        QStringLiteral("Use an existing local ComfyUI server if you already run one yourself."),
        QStringLiteral("Advanced"), this);
    auto* port_row = new QHBoxLayout;
    port_row->setContentsMargins(0, 0, 0, 0);
    port_row->setSpacing(8);
    auto* port_lbl = new QLabel(QStringLiteral("Local Port"), local_card->extra_container);
    port_lbl->setObjectName(QStringLiteral("engine_port_label"));
    port_lbl->setStyleSheet(
        QStringLiteral("font-size: 11px; font-weight: 600; background: transparent; border: none;"));
    port_row->addWidget(port_lbl);
    _local_port_spin = new QSpinBox(local_card->extra_container);
    _local_port_spin->setRange(1024, 65535);
    _local_port_spin->setFixedWidth(110);
    // Set before valueChanged is connected, so building the page does not run set_local_port,
    // which saves the settings and may start a check.
    _local_port_spin->setValue(_local_port);
    leave_wheel_to_page(_local_port_spin);
    _local_port_spin->setObjectName(QStringLiteral("engine_local_port"));
    _local_port_spin->setStyleSheet(QStringLiteral(
        "QSpinBox { border-width: 1px; border-style: solid; border-radius: 6px; font-size: 12px;"
        " padding: 2px 6px; }"));
    connect(_local_port_spin, &QSpinBox::valueChanged, this, [this](int value) { set_local_port(value); });
    port_row->addWidget(_local_port_spin);
    port_row->addStretch(1);
    local_card->extra_layout->addLayout(port_row);
    connect(local_card, &ComfySourceCard::clicked, this,
            [this] { _set_comfy_source(QString::fromLatin1(COMFYUI_SOURCE_LOCAL)); });
    cards->addWidget(local_card, 1);
    layout->addLayout(cards);

    log_output = new QPlainTextEdit(this);
    log_output->setReadOnly(true);
    log_ = new EngineLog(log_output, default_log_limits(), timings.log_batch_interval);
    layout->addWidget(log_output, 1);
    layout->addStretch();

    // Connected before the value is set, so a stored true (or none) is
    // written back and the key exists from the first run on.
    connect(autostart_chk, &QCheckBox::toggled, this,
            [this](bool checked) { _on_autostart_changed(checked); });
    // A new check box is unchecked, so a stored false emits no toggled signal and writes nothing,
    // while a stored true does both. A failed write is reported on conn_status, which therefore
    // has to be built before this line.
    autostart_chk->setChecked(settings::autostart_comfyui.get());

    // Needed for a stored false: toggled does not fire then, and the style marker would stay
    // unset.
    _style_autostart();
    _update_source_cards();
    _refresh_engine_controls();
    // A page built while the launcher already runs hears its reports too,
    // so a stop of an adopted ComfyUI reaches the page.
    _attach_launcher_callbacks();
    // The page is the context object of the timer, so the call is dropped if the page is destroyed
    // within the delay, 1500 ms by default.
    QTimer::singleShot(timings.startup_delay, this, [this] { _on_startup(); });
}

EngineTab::~EngineTab() {
    alive_ = false;
}

// Follows source_ at the time of the call, so a switch changes the result at once. With the
// default ports the managed source gives port 8288 and the local one 8188.
QString EngineTab::_get_comfyui_url() const {
    return comfyui_loopback_url(is_ostrevan_source(source_) ? _ostrevan_port : _local_port);
}

void EngineTab::_on_startup() {
    if (!alive_) return;
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    // All three conditions must hold for an automatic start; otherwise the page only checks. A
    // ticked box has no effect while the local source is active, and asking is_installed here
    // keeps _start_comfy from opening its warning dialog at launch.
    if (is_ostrevan_source(source_) && autostart_chk->isChecked() && is_installed()) {
        // A ComfyUI that already runs (adopted at start, or our own child)
        // is only checked, not stopped and started again.
        if (launcher && launcher->is_running()) {
            _silent_check();
        } else {
            _start_comfy();
        }
        return;
    }
    _silent_check();
}

// A failed save does not undo the tick: the box and its style keep the user's choice, and the
// failure is only reported.
void EngineTab::_on_autostart_changed(bool checked) {
    const Status saved =
        update_config([checked](Json& settings) { settings::autostart_comfyui.put(settings, checked); });
    if (!saved) {
        log_warning(kLogger, QStringLiteral("Could not save autostart_comfyui: ") + saved.message);
        _report_save_failure(saved);
    }
    _style_autostart();
}

void EngineTab::_style_autostart() {
    // The theme draws the box from this marker, which follows the check.
    set_style_marker(autostart_chk, "on", autostart_chk->isChecked());
}

void EngineTab::_update_source_cards() {
    ostrevan_card->set_selected(is_ostrevan_source(source_));
    local_card->set_selected(is_local_source(source_));
    ostrevan_card->set_meta(
        QStringLiteral("Routes to Ostrevan-managed ComfyUI on port %1").arg(_ostrevan_port));
    local_card->set_meta(QStringLiteral("Routes to your external ComfyUI on port %1").arg(_local_port));
    ostrevan_card->set_extra_visible(true);
    local_card->set_extra_visible(true);
    // Brings the box in line when _local_port differs from what it shows. The signal is blocked
    // because valueChanged would call set_local_port, which saves and comes back here. After an
    // ordinary edit to 9000 both values are 9000 and nothing is set.
    if (_local_port_spin->value() != _local_port) {
        const QSignalBlocker block(_local_port_spin);
        _local_port_spin->setValue(_local_port);
    }
}

// While a start or stop runs the button keeps its look but waits disabled.
void EngineTab::_set_running_look() {
    toggle_btn->setText(ostrevan::tr(QStringLiteral("engine.btn.stop")));
    toggle_btn->setProperty("danger", true);
    toggle_btn->setProperty("primary", false);
    // Qt does not apply property selectors of a style sheet again when a dynamic property changes,
    // so without the repolish the button would keep its former look.
    repolish(toggle_btn);
    toggle_btn->setEnabled(!_engine_job_running());
}

void EngineTab::_set_stopped_look() {
    toggle_btn->setText(ostrevan::tr(QStringLiteral("engine.btn.start")));
    toggle_btn->setProperty("danger", false);
    toggle_btn->setProperty("primary", true);
    repolish(toggle_btn);
    toggle_btn->setEnabled(!_engine_job_running());
}

// The look follows the launcher alone, not the source or the last check. The button is hidden for
// the local source, since the page can only start and stop the managed ComfyUI.
void EngineTab::_refresh_engine_controls() {
    toggle_btn->setVisible(is_ostrevan_source(source_));
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    if (launcher && launcher->is_running()) {
        _set_running_look();
    } else {
        _set_stopped_look();
    }
}

Status EngineTab::_save_source_settings(bool report) {
    const QString source = source_;
    const int local_port = _local_port;
    const int ostrevan_port = _ostrevan_port;
    // Source and both ports go into one update, so the stored source is not saved apart from the
    // ports that belong to it.
    const Status saved = update_config([&](Json& settings) {
        settings::comfyui_source.put(settings, u8(source));
        settings::local_comfyui_port.put(settings, local_port);
        settings::port.put(settings, ostrevan_port);
    });
    if (!saved) {
        log_warning(kLogger, QStringLiteral("Could not save the ComfyUI source settings: ") + saved.message);
        if (report) _report_save_failure(saved);
    }
    return saved;
}

// The choice stays on the page as the user made it; the status line and the
// log say that it will not outlive this run.
void EngineTab::_report_save_failure(const Status& failed) {
    const QString text = save_failed_text(failed);
    set_error_plain(conn_status, text);
    _append_log(QStringLiteral("ERROR: ") + text);
}

// Unlike a failed save of the settings, a failure here goes only to the logger; the status line
// and the page's log stay as they are.
void EngineTab::_save_state() {
    if (!host) return;
    const Status saved = host->service_state().save();
    if (!saved) log_warning(kLogger, QStringLiteral("Could not save the shared state: ") + saved.message);
}

void EngineTab::_tell_chrome(bool running) {
    if (host) host->show_engine_running(running);
}

void EngineTab::_set_comfy_source(const QString& source) {
    // Unknown names and the source already in use end here, so a click on the selected card
    // neither saves nor checks again.
    if ((!is_local_source(source) && !is_ostrevan_source(source)) || source == source_) return;
    // Has to change before the calls below, which all read source_. The launcher is not touched: a
    // managed ComfyUI that runs goes on running after a switch to the local source, with the
    // button hidden.
    source_ = source;
    _save_source_settings();
    _update_source_cards();
    _refresh_engine_controls();
    _append_log(QStringLiteral("Switched active ComfyUI source to ") + comfyui_source_label(source_));
    _silent_check();
}

void EngineTab::set_local_port(int value) {
    _local_port = _coerce_port(Json(value), DEFAULT_LOCAL_COMFYUI_PORT);
    _save_source_settings();
    _update_source_cards();
    // The local port is part of the active URL only while the local source is in use; with the
    // managed source a new value is saved and shown, but there is nothing to check.
    if (is_local_source(source_)) _silent_check();
}

void EngineTab::_toggle_comfy() {
    // A click during a job is ignored, whereas direct calls of _start_comfy and _stop_comfy during
    // a job are kept in pending_.
    if (_engine_job_running()) return;
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    if (launcher && launcher->is_running()) {
        _stop_comfy();
    } else {
        _start_comfy();
    }
}

// Assigning the callbacks replaces the earlier ones, so calling this again before each start does
// not make a report arrive twice.
void EngineTab::_attach_launcher_callbacks() {
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    if (!launcher) return;
    // The launcher reports on its own threads; everything is handed to the
    // GUI thread, and dropped once this page is gone.
    const UICallbackBridge::Poster post = bridge_->poster();
    const QPointer<EngineTab> self(this);
    // Wraps a piece of work so that the page pointer is tested only inside the posted call, on the
    // GUI thread, and not on the launcher thread that made the report.
    auto queue = [post, self](auto work) {
        post([self, work] {
            if (self && self->alive_) work(self.data());
        });
    };
    launcher->on_started = [queue] { queue([](EngineTab* page) { page->_on_launcher_started(); }); };
    launcher->on_ready = [queue] { queue([](EngineTab* page) { page->_on_launcher_ready(); }); };
    launcher->on_stopped = [queue] { queue([](EngineTab* page) { page->_on_launcher_stopped(); }); };
    launcher->on_error = [queue](const QString& message) {
        queue([message](EngineTab* page) { page->_on_error(message); });
    };
    // Output lines wait in the feed; only the first line after a delivery
    // posts a call, which brings all that came meanwhile.
    launcher->on_output = [queue, feed = log_->feed()](const QString& line) {
        if (feed->push(line)) queue([](EngineTab* page) { page->log_->lines_waiting(); });
    };
}

// Refusals come first: local source, not installed, no launcher. After them a running job turns
// the call into a request, a running ComfyUI is stopped and started again, and otherwise the start
// begins at once.
void EngineTab::_start_comfy(std::function<void(bool started)> on_done) {
    // Whoever waits for a start hears that none comes.
    const auto nothing_started = [this, &on_done] {
        if (on_done) on_done(false);
        std::vector<std::function<void(bool)>> waiters;
        // The list is emptied before the calls, so a waiter that asks for another start adds to a
        // fresh list and not to the one being walked.
        waiters.swap(start_waiters_);
        for (auto& waiter : waiters) waiter(false);
    };
    if (!is_ostrevan_source(source_)) {
        conn_status->set_info(
            QStringLiteral("Local ComfyUI is external \u2014 use Check Connection to verify it."));
        nothing_started();
        return;
    }
    if (!is_installed()) {
        // The dialog is modal, so callers hear false only after the user has closed it.
        QMessageBox::warning(this, ostrevan::tr(QStringLiteral("engine.dialog.not_installed_title")),
                             ostrevan::tr(QStringLiteral("engine.dialog.not_installed_body")));
        nothing_started();
        return;
    }
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    if (!launcher) {
        _append_log(QStringLiteral("ERROR: the ComfyUI launcher is not available."));
        nothing_started();
        return;
    }
    if (_engine_job_running()) {
        _request(EngineJob::start, std::move(on_done));
        return;
    }
    if (on_done) start_waiters_.push_back(std::move(on_done));
    const QString folder = _get_configured_comfyui_dir();
    // The result is carried to _begin_start and not reported here, because that method clears the
    // log and would wipe the message.
    const Status saved = _save_source_settings(false);
    // Set before the refresh, which disables the button only if it sees a running job.
    job_ = EngineJob::start;
    _refresh_engine_controls();

    if (!launcher->is_running()) {
        _begin_start(folder, saved);
        return;
    }
    // The stop takes the settings of the ComfyUI that runs, before the new
    // start changes them.
    _append_log(QStringLiteral("Restarting ComfyUI (stopping previous instance)..."));
    const std::function<void()> stop = launcher->stop_job();
    const std::chrono::milliseconds wait = timings.restart_wait;
    const QPointer<EngineTab> self(this);
    // The stop and the pause run on the worker, so the page stays responsive. job_ remains start
    // throughout, which keeps the button disabled and sends requests made meanwhile to pending_
    // until the new start has ended.
    run_in_thread(
        [stop, wait] {
            stop();
            std::this_thread::sleep_for(wait);
        },
        std::function<void()>([self, folder, saved] {
            if (self && self->alive_) self->_begin_start(folder, saved);
        }),
        [self](const QString& error) {
            if (!self || !self->alive_) return;
            // The old ComfyUI could not be stopped, so no new one is begun; ending the job frees
            // the button and tells the waiters false.
            self->_append_log(QStringLiteral("ERROR: ") + error);
            self->_engine_job_done(false);
        },
        this);
}

void EngineTab::_restart_comfy(std::function<void(bool started)> on_done) {
    // With no job running, _start_comfy restarts a running ComfyUI by itself, and during a stop it
    // queues a start for afterwards; both spawn after this call. Only a running start needs the
    // lines below, since _request would treat a second start as the same one and leave pending_ at
    // none.
    if (job_ != EngineJob::start) {
        _start_comfy(std::move(on_done));
        return;
    }
    // The start that runs ends first; the one kept for its end stops the
    // ComfyUI it left and starts anew, and the waiters go with that one.
    pending_ = EngineJob::start;
    if (on_done) start_waiters_.push_back(std::move(on_done));
}

void EngineTab::_begin_start(const QString& folder, const Status& saved) {
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    // The launcher is asked for again because a stop and a pause may lie between the request and
    // this call. Without one the job still has to be ended, or the button would stay disabled.
    if (!launcher) {
        _engine_job_done(false);
        return;
    }
    launcher->comfyui_path = folder;
    launcher->port = _ostrevan_port;
    _attach_launcher_callbacks();

    log_->clear();  // what the last run still had queued goes with its log
    // Said after the clear, so that it stays in the log of this start.
    if (!saved) _report_save_failure(saved);
    _append_log(QStringLiteral("Starting ComfyUI from: %1").arg(folder));
    _append_log(QStringLiteral("Ostrevan ComfyUI port: %1").arg(_ostrevan_port));

    // The job is fetched on the GUI thread and the worker runs only that function. Its result says
    // whether the start succeeded; that ComfyUI answers is reported separately, through on_ready.
    const std::function<bool()> start = launcher->start_job();
    const QPointer<EngineTab> self(this);
    run_in_thread([start] { return start(); }, std::function<void(bool)>([self](bool started) {
                      if (self && self->alive_) self->_engine_job_done(started);
                  }),
                  [self](const QString& error) {
                      if (!self || !self->alive_) return;
                      // The error is shown first, then the job is ended, so that the waiters are
                      // called when the message is already on the page.
                      self->_on_error(error);
                      self->_engine_job_done(false);
                  },
                  this);
}

// The source is not asked, so a managed ComfyUI can be stopped while the local one is active. The
// status line changes with the launcher's stopped report, not when the worker returns.
void EngineTab::_stop_comfy() {
    if (_engine_job_running()) {
        _request(EngineJob::stop, {});
        return;
    }
    _append_log(QStringLiteral("Stopping ComfyUI..."));
    ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
    if (!launcher) return;
    job_ = EngineJob::stop;
    _refresh_engine_controls();
    const std::function<void()> stop = launcher->stop_job();
    const QPointer<EngineTab> self(this);
    run_in_thread([stop] { stop(); }, std::function<void()>([self] {
                      if (self && self->alive_) self->_engine_job_done(false);
                  }),
                  [self](const QString& error) {
                      if (!self || !self->alive_) return;
                      self->_append_log(QStringLiteral("ERROR: ") + error);
                      self->_engine_job_done(false);
                  },
                  this);
}

// The last request while a job runs is the one that counts; one for what
// runs already is that job itself.
void EngineTab::_request(EngineJob what, std::function<void(bool)> on_done) {
    // During a start, a stop followed by another start leaves none, so the running start simply
    // finishes. During a stop, a start followed by another stop likewise drops that start, and its
    // waiter is answered when the stop ends.
    pending_ = what == job_ ? EngineJob::none : what;
    if (on_done) start_waiters_.push_back(std::move(on_done));
}

void EngineTab::_engine_job_done(bool started) {
    const EngineJob ended = job_;
    // Both fields are cleared before anything new begins: _start_comfy and _stop_comfy would take
    // a job_ still set for a running job and only queue themselves, and a pending_ left over would
    // run a second time.
    job_ = EngineJob::none;
    _refresh_engine_controls();
    const EngineJob next = pending_;
    pending_ = EngineJob::none;
    if (next == EngineJob::start) {
        // The waiters go with the start that comes now.
        _start_comfy();
        return;
    }
    // After a start, the waiters hear its result even if a stop follows: a start that succeeded
    // with a stop pending tells them true, then stops. After a stop with nothing pending, waiters
    // of a dropped start hear whether the launcher still runs.
    if (ended == EngineJob::start || next == EngineJob::none) {
        ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
        const bool running = ended == EngineJob::start ? started : launcher && launcher->is_running();
        std::vector<std::function<void(bool)>> waiters;
        waiters.swap(start_waiters_);
        for (auto& waiter : waiters) waiter(running);
    }
    // If a waiter has just begun a new start, this stop finds a job running and becomes the
    // request for its end.
    if (next == EngineJob::stop) _stop_comfy();
}

// Only the button changes here. The status line turns to connected when ComfyUI is ready or a
// check succeeds, not when its process has started.
void EngineTab::_on_launcher_started() {
    _set_running_look();
}

void EngineTab::_on_launcher_ready() {
    // The managed ComfyUI answering says nothing about the user's own one:
    // while the local source is active its status and state stay as checked.
    if (!is_ostrevan_source(source_)) {
        _refresh_engine_controls();
        _append_log(ostrevan::tr(QStringLiteral("engine.log.ready")));
        return;
    }
    _on_ready();
}

void EngineTab::_on_launcher_stopped() {
    // While the local source is active the shared state describes the user's own ComfyUI, so the
    // end of the managed one must not mark it as not ready.
    if (!is_ostrevan_source(source_)) {
        _refresh_engine_controls();
        _append_log(ostrevan::tr(QStringLiteral("engine.log.stopped")));
        return;
    }
    _on_stopped();
}

void EngineTab::_on_ready() {
    conn_status->set_ok(ostrevan::tr(QStringLiteral("engine.status.connected")));
    _refresh_engine_controls();
    _append_log(ostrevan::tr(QStringLiteral("engine.log.ready")));
    if (host) {
        ComfyUILauncher* launcher = host->comfyui_launcher();
        host->service_state().comfyui_ready = true;
        host->service_state().comfyui_url = _get_comfyui_url();
        // The process id is known only for the managed ComfyUI; for the local source 0 is stored,
        // so an id from an earlier managed run does not stay in the state.
        host->service_state().comfyui_pid = is_ostrevan_source(source_) && launcher ? launcher->pid() : 0;
        _save_state();
    }
    _tell_chrome(true);
}

void EngineTab::_on_stopped() {
    conn_status->set_info(ostrevan::tr(QStringLiteral("engine.status.stopped")));
    _refresh_engine_controls();
    _append_log(ostrevan::tr(QStringLiteral("engine.log.stopped")));
    if (host) {
        // Readiness and process id are reset, but comfyui_url keeps its value, so readers of the
        // state have to look at comfyui_ready as well.
        host->service_state().comfyui_ready = false;
        host->service_state().comfyui_pid = 0;
        _save_state();
    }
    _tell_chrome(false);
}

void EngineTab::_on_error(const QString& message) {
    // An error of the managed ComfyUI is not the status of the user's own.
    if (is_ostrevan_source(source_)) conn_status->set_error(message);
    _append_log(QStringLiteral("ERROR: ") + message);
    // During a start the button shows Start but stays disabled, because the job still counts as
    // running; _engine_job_done then sets the look from the launcher and enables it.
    _set_stopped_look();
}

void EngineTab::_append_log(const QString& text) {
    if (!alive_ || !log_) return;
    log_->append(text);
}

void EngineTab::_check_connection() {
    _run_check(false);
}

void EngineTab::_silent_check() {
    _run_check(true);
}

// Both kinds of check update the status line and the shared state. A silent one skips the
// "checking" text and, for the managed source, also sets the button and has the launcher adopt a
// ComfyUI that answers.
void EngineTab::_run_check(bool silent) {
    const QString url = _get_comfyui_url();
    const QString checked_source = source_;
    if (!silent) conn_status->set_info(ostrevan::tr(QStringLiteral("engine.status.checking")));
    const double timeout = timings.check_timeout_s;
    // The main window's reachability check, which tests may replace.
    std::function<bool(const QString&)> injected;
    // The check function is copied here on the GUI thread, so the worker does not have to reach
    // into the host.
    if (host) injected = host->server_check();
    run_in_thread([url, timeout, injected] { return injected ? injected(url) : check_server(url, timeout); },
                  std::function<void(bool)>([this, url, checked_source, silent](bool reachable) {
                      // An answer about the source that was active before a switch is
                      // not the status of the one active now; the switch checks anew.
                      if (!alive_ || checked_source != source_) return;
                      ComfyUILauncher* launcher = host ? host->comfyui_launcher() : nullptr;
                      if (reachable) {
                          conn_status->set_ok(ostrevan::tr(QStringLiteral("engine.status.connected")));
                          if (silent && is_ostrevan_source(source_) && launcher) {
                              // Our own child answering stays our child.
                              launcher->adopt_answering();
                              _set_running_look();
                          }
                      } else {
                          conn_status->set_error(ostrevan::tr(QStringLiteral("engine.status.not_reachable")));
                          if (silent && is_ostrevan_source(source_)) _set_stopped_look();
                      }
                      if (host) {
                          host->service_state().comfyui_ready = reachable;
                          // Stores the URL that was checked instead of asking for the current one,
                          // so the readiness beside it belongs to that address.
                          host->service_state().comfyui_url = url;
                          _save_state();
                      }
                  }),
                  {}, this);
}

QString _get_local_comfyui_url(PageHost* host) {
    if (host) {
        if (const std::optional<QString> url = host->engine_url()) return without_trailing_slash(*url);
        // Trimmed first, so that a slash followed by a space is the last character when the
        // trailing slash is removed. A state with a blank URL counts as none and leads on to the
        // settings.
        const QString from_state = without_trailing_slash(host->service_state().comfyui_url.trimmed());
        if (!from_state.isEmpty()) return from_state;
    }
    return comfyui_url_from_settings(settings::Snapshot().object());
}

QString _get_active_comfyui_source_label(PageHost* host) {
    // Without a host, without a page source or with a source of unknown name, the label comes from
    // the setting.
    if (const std::optional<QString> source = host ? host->engine_source() : std::nullopt) {
        if (is_local_source(*source) || is_ostrevan_source(*source)) return comfyui_source_label(*source);
    }
    return comfyui_source_label(settings::comfyui_source.get());
}

}  // namespace ostrevan
