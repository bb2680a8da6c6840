/*
 * Assembles the Applications page and runs its three jobs on workers: path validation, one host's
 * install and the whole install. Each job takes its input from the widgets or the saved settings
 * on the UI thread, passes copies to the worker, gets log lines back through WorkerSignals and
 * ends in a result or an error callback. Both installs save the folders first and work from what
 * was saved. The Validate and Install All buttons go off during a job and come back in its
 * callbacks, unless a restart countdown follows. Validation runs carry a number, so that an
 * outdated one cannot change the page.
 */
#include "manager/setup/ui/setup_tab.h"

#include "manager/app/config.h"
#include "manager/app/resources.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/log_view.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/installer.h"
#include "manager/setup/release_states.h"
#include "manager/setup/ui/comfyui_row.h"
#include "manager/setup/ui/host_rows.h"
#include "manager/setup/ui/softlaunch_lock.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan {

namespace {

// A job's progress signals live until the job has reported, also when a
// later job of the same kind starts meanwhile.
void release_when_done(WorkerSignals* job, WorkerSignals* progress) {
    // The progress object has to outlive the worker that posts through it, so it goes only when
    // the job reports. Without a job there is nothing to wait for. deleteLater leaves the deletion
    // to the event loop, not to the middle of a signal.
    if (job) {
        QObject::connect(job, &WorkerSignals::done, progress, &QObject::deleteLater);
    } else {
        progress->deleteLater();
    }
}

// Maps a validation entry to the line under a row: "skip" gets a fixed text, "status" is a verdict
// shown as good or bad, and other kinds are plain information. A verdict without an `ok` value is
// shown as an error. A null label, as from a host without a row, is ignored.
void show_status(StatusLabel* label, const ValidationStatus& status) {
    if (!label) return;
    if (status.kind == QLatin1String("skip")) {
        label->set_info(QStringLiteral("Skipped (path empty)"));
    } else if (status.kind == QLatin1String("status")) {
        status.ok.value_or(false) ? label->set_ok(status.message) : label->set_error(status.message);
    } else {
        label->set_info(status.message);
    }
    label->show();
}

}  // namespace

// One instance for the whole process, returned by reference, so a change made before a page is
// built reaches that page's constructor.
SetupTabTimings& SetupTab::default_timings() {
    static SetupTabTimings t;
    return t;
}

SetupTabServices& SetupTab::default_services() {
    static SetupTabServices s;
    return s;
}

QString SetupTab::dcc_name(const QString& dcc_id) {
    return plugin_display_name(dcc_id);
}

SetupTab::SetupTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr),
      host(page_host),
      timings(default_timings()),
      services(default_services()),
      plugin_live_log_(this, INSTALL_LIVE_LOG, QStringLiteral("Plugin Install Log")) {
    // Comes before the rows are built, because HostRows reads the release states in its
    // constructor to lock rows and hide buttons.
    _refresh_plugin_release_states_for_ui();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* content = new QVBoxLayout(body);
    content->setContentsMargins(12, 16, 20, 16);
    content->setSpacing(8);
    auto* folders = new QVBoxLayout();
    folders->setContentsMargins(0, 0, 0, 0);
    folders->setSpacing(9);
    content->addLayout(folders);

    const settings::Snapshot settings;

    // Made before the host rows, since both add their widgets to `folders` on construction and the
    // order of creation is the order on the page.
    comfy_ = std::make_unique<ComfyUIRow>(this, body, folders, services);

    hosts_ = std::make_unique<HostRows>(
        body, folders, settings.object(), services.paths,
        [this](const QString& id, bool reinstall) { _run_single_dcc_install(id, reinstall); });
    build_install_group(body, content);
    content->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);
}

// Defaulted here, where ComfyUIRow and HostRows are complete types, as destroying the rows the
// page owns requires.
SetupTab::~SetupTab() = default;

QTextEdit* SetupTab::install_log_view() const {
    return install_log;
}

// Plain text, never read as markup: install lines carry paths and messages.
void SetupTab::append_install_log(const QString& line) {
    install_lines_->append(line);
}

void SetupTab::append_install_lines(const QStringList& lines, qint64 left_out) {
    install_lines_->append_lines(lines, left_out);
}

void SetupTab::append_last_install_log(const QString& line) {
    install_lines_->append(line);
    // Flushing shows the line now instead of with a later batch. That matters before
    // processEvents() and for the closing line of a run.
    install_lines_->flush();
}

void SetupTab::show_saved_folders(const Json& settings) {
    // The ComfyUI folder comes from its own getter, not from `settings`; only the host rows read
    // the object passed in.
    if (comfy_->picker()->line) comfy_->picker()->line->setText(_get_configured_comfyui_dir());
    hosts_->show_saved_folders(settings);
}

void SetupTab::build_install_group(QWidget* body, QLayout* layout) {
    auto* group = new QVBoxLayout();
    group->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    validate_btn = new QPushButton(ostrevan::tr(QStringLiteral("setup.btn.validate")), body);
    validate_btn->setToolTip(QStringLiteral("Validate paths and auto-detect installed DCC applications"));
    validate_btn->setMinimumSize(170, 36);
    validate_btn->setCursor(Qt::PointingHandCursor);
    connect(validate_btn, &QPushButton::clicked, this, [this] { _validate_paths(); });
    install_all_label = QStringLiteral("Re-Install All");
    install_btn = new QPushButton(install_all_label, body);
    install_btn->setProperty("primary", true);
    install_btn->setMinimumSize(170, 36);
    install_btn->setToolTip(QStringLiteral("Install all configured plugins in one run."));
    install_btn->setCursor(Qt::PointingHandCursor);
    connect(install_btn, &QPushButton::clicked, this, [this] { _run_install(); });
    row->addWidget(validate_btn);
    row->addWidget(install_btn);
    group->addLayout(row);
    validation_summary = new StatusLabel({}, QStringLiteral("info"), body);
    validation_summary->setMinimumHeight(18);
    validation_summary->hide();
    group->addWidget(validation_summary);
    // Why the rows counted as failed are, where the summary counts them.
    validation_reasons = new StatusLabel({}, QStringLiteral("error"), body);
    validation_reasons->hide();
    group->addWidget(validation_reasons);
    install_log = new QTextEdit(body);
    install_log->setReadOnly(true);
    install_log->setAcceptRichText(false);
    install_log->setMinimumHeight(150);
    install_log->setMaximumHeight(180);
    install_log->hide();
    // All page log lines go through this view over install_log, so clearing and flushing are done
    // here and not on the text widget.
    install_lines_ = new LogView(install_log, LogViewLimits{});
    group->addWidget(install_log);
    // QLayout itself has no addLayout(), hence the cast: the caller must pass a QVBoxLayout, as
    // the constructor does with `content`.
    static_cast<QVBoxLayout*>(layout)->addLayout(group);
}

// ---- Folders, detection and validation ----

void SetupTab::set_run_buttons_enabled(bool enabled) {
    // The two buttons switch together, so neither job can be started from them while the other
    // runs. The buttons in the host rows are not touched here; HostRows looks after those.
    validate_btn->setEnabled(enabled);
    install_btn->setEnabled(enabled);
}

// Starts a numbered validation run: resets the page, copies the folders out of the pickers, arms a
// watchdog and hands the work to a thread. The run ends in apply_validation_result() or
// on_validation_error(); the watchdog only gives the buttons back if neither comes in time.
void SetupTab::_validate_paths() {
    set_run_buttons_enabled(false);
    validate_btn->setText(QStringLiteral("Validating..."));
    validation_summary->set_info(QStringLiteral("Validating configured paths and auto-detecting DCCs..."));
    validation_summary->show();
    validation_reasons->clear();
    validation_reasons->hide();
    install_lines_->clear();
    install_log->show();
    append_last_install_log(QStringLiteral("Starting path validation..."));
    // Painted before the work begins.
    QCoreApplication::processEvents();

    // The number tells runs apart. If run 1 is still busy when the watchdog frees the buttons and
    // the user validates again, the shared value becomes 2. Run 1 then finds 1 != 2 through its
    // callback and can stop, and whatever it still reports is dropped by the same comparison on
    // this side.
    const int id = ++_validation_request_id;
    current_validation_id_->store(id);
    _validation_running = true;

    auto* job_signals = new WorkerSignals(this);
    connect(job_signals, &WorkerSignals::lines, this, &SetupTab::append_install_lines);

    // Widgets may be read only on the UI thread, so the worker gets this map of plain strings. A
    // key that names a host relies on that host having a row, because row() gives a null picker
    // otherwise.
    QMap<QString, QString> snapshot;
    snapshot.insert(QStringLiteral("comfy"), comfy_->picker()->path());
    for (const ValidationKey& key : validation_keys()) {
        const QString host_id = QString::fromLatin1(key.dcc_id);
        if (!host_id.isEmpty())
            snapshot.insert(QString::fromLatin1(key.key), hosts_->row(host_id).picker->path());
    }

    // The timer of an earlier run is replaced, not restarted, because its handler is bound to the
    // earlier number.
    if (_validation_watchdog) {
        _validation_watchdog->stop();
        _validation_watchdog->deleteLater();
    }
    _validation_watchdog = new QTimer(this);
    _validation_watchdog->setSingleShot(true);
    _validation_watchdog->setInterval(timings.validation_watchdog);
    connect(_validation_watchdog, &QTimer::timeout, this, [this, id] { on_validation_watchdog(id); });
    _validation_watchdog->start();

    // The worker posts through this handle and uses copies of the calls and limits, so it does not
    // reach into the page while it runs.
    const WorkerSignals::Handle log = job_signals->handle();
    const PathValidationCalls calls = services.paths;
    const PathValidationTimings limits{timings.finder_timeout, timings.validator_timeout};
    // Shared ownership keeps the counter alive for a worker that is still running after the page
    // has gone.
    const std::shared_ptr<std::atomic<int>> current = current_validation_id_;
    WorkerSignals* job = run_in_thread(
        [id, snapshot, calls, limits, log, current] {
            return run_path_validation(
                id, snapshot, calls, limits, [log](const QString& line) { log.log(line); },
                [current, id] { return current->load() == id; });
        },
        std::function<void(ValidationResult)>(
            [this](const ValidationResult& result) { apply_validation_result(result); }),
        [this, id](const QString& error) { on_validation_error(id, error); }, this);
    release_when_done(job, job_signals);
}

void SetupTab::apply_validation_result(const ValidationResult& result) {
    // A newer run owns the page.
    if (result.request_id != _validation_request_id) return;
    // Also reached after the watchdog has fired: a slow result is still applied as long as no
    // newer run has begun.
    _validation_running = false;
    if (_validation_watchdog) _validation_watchdog->stop();

    // A path missing from the result comes back as an empty string and clears its picker, so the
    // result has to carry the folders that should stay.
    comfy_->picker()->set_path(result.paths.value(QStringLiteral("comfy")));
    for (const ValidationKey& key : validation_keys()) {
        const QString host_id = QString::fromLatin1(key.dcc_id);
        if (host_id.isEmpty()) continue;
        hosts_->row(host_id).picker->set_path(result.paths.value(QString::fromLatin1(key.key)));
    }
    for (auto it = result.status_map.begin(); it != result.status_map.end(); ++it) {
        const QString host_id = validation_key_host(it.key());
        show_status(it.key() == QLatin1String("comfy") ? comfy_->status() : hosts_->row(host_id).status,
                    it.value());
    }

    // The lines streamed during the run give way to the result's own list, so that they do not
    // appear twice.
    install_lines_->clear();
    install_log->show();
    append_install_log(QStringLiteral("Validated configured paths."));
    for (const QString& line : result.lines) append_install_log(line);
    install_lines_->flush();

    const QString summary =
        QStringLiteral("Validation complete — OK: %1, Warnings: %2, Failed: %3, Skipped: %4")
            .arg(result.ok_count)
            .arg(result.warn_count)
            .arg(result.fail_count)
            .arg(result.skipped_count);
    // Skipped rows do not count against the run. With 3 OK, 0 warnings, 1 failed and 2 skipped the
    // summary is a warning; with 3 OK and 2 skipped it is good.
    if (result.fail_count > 0 || result.warn_count > 0) {
        validation_summary->set_warn(summary);
    } else {
        validation_summary->set_ok(summary);
    }
    validation_summary->show();
    QStringList reasons;
    // Walks the key table, not the status map, so the reasons follow the table's order. Only
    // verdicts that are explicitly false are listed.
    for (const ValidationKey& key : validation_keys()) {
        const QString name = QString::fromLatin1(key.key);
        const auto it = result.status_map.find(name);
        if (it == result.status_map.end() || it->kind != QLatin1String("status") || it->ok.value_or(true))
            continue;
        const QString host_id = validation_key_host(name);
        reasons << (host_id.isEmpty() ? QStringLiteral("ComfyUI") : dcc_name(host_id)) +
                       QStringLiteral(": ") + it->message;
    }
    validation_reasons->set_error(reasons.join(QLatin1Char('\n')));
    validation_reasons->setVisible(!reasons.isEmpty());
    set_run_buttons_enabled(true);
    validate_btn->setText(ostrevan::tr(QStringLiteral("setup.btn.validate")));
    // The pickers may hold other folders now, and Install depends on them.
    hosts_->refresh_buttons();
}

// The worker failed instead of returning a result, so the folders in the rows stay as they were.
// As with a result, a report from an older run is ignored.
void SetupTab::on_validation_error(int request_id, const QString& message) {
    if (request_id != _validation_request_id) return;
    _validation_running = false;
    if (_validation_watchdog) _validation_watchdog->stop();
    append_last_install_log(QStringLiteral("Validation error: ") + message);
    validation_summary->set_error(QStringLiteral("Validation failed: ") + message);
    validation_summary->show();
    set_run_buttons_enabled(true);
    validate_btn->setText(ostrevan::tr(QStringLiteral("setup.btn.validate")));
}

// Gives the buttons back but cancels nothing: the run keeps its number and stays marked as
// running. Its result can therefore still arrive and be applied, unless the user starts another
// validation first.
void SetupTab::on_validation_watchdog(int request_id) {
    if (!_validation_running || request_id != _validation_request_id) return;
    set_run_buttons_enabled(true);
    validate_btn->setText(ostrevan::tr(QStringLiteral("setup.btn.validate")));
    hosts_->refresh_buttons();
    validation_summary->set_warn(
        QStringLiteral("Validation is taking unusually long. Please retry or continue with installation."));
    validation_summary->show();
    append_last_install_log(
        QStringLiteral("Validation is still running in the background. This usually means one of "
                       "the detected paths is slow or blocked."));
}

// Writes the folders shown on the page to the settings and returns the settings as they stood
// after the change, so that an install reads exactly what was saved. Throws std::runtime_error
// when the write fails; callers have to catch it and show the message.
Json SetupTab::_save_setup_paths() {
    const QString comfy = _resolve_selected_comfyui_dir(comfy_->picker()->path());
    // The row takes over the resolved folder, so the page shows the one that is being saved.
    comfy_->picker()->set_path(comfy);
    const QString folder = _set_configured_comfyui_dir(comfy);
    Json saved;
    const Status written = update_config([&](Json& settings) {
        settings::put_comfyui_folder(settings, folder);
        // A fixed folder is only shown: stored, it would outlive the folder.
        for (const HostRows::Row& row : hosts_->rows()) {
            // An empty picker is stored as well, which is how clearing a row removes its saved
            // folder.
            if (row.spec->validation_key && !row.spec->folder_fixed)
                settings::host_folder(row.spec->setting()).put(settings, u8(row.picker->path()));
        }
        saved = settings;
    });
    if (!written) throw std::runtime_error(save_failed_text(written).toStdString());
    return saved;
}

// ---- Live-log windows ----

void SetupTab::_append_plugin_install_log(const QString& text) {
    // Every plugin line goes both to the page's log and to the live window, so the two tell the
    // same story.
    append_install_log(text);
    plugin_live_log_.append(text);
}

void SetupTab::_append_plugin_install_lines(const QStringList& lines, qint64 left_out) {
    append_install_lines(lines, left_out);
    plugin_live_log_.append_lines(lines, left_out);
}

// ---- Single-host install ----

void SetupTab::_run_single_dcc_install(const QString& dcc_id, bool reinstall) {
    const QString action = reinstall ? QStringLiteral("Reinstalling") : QStringLiteral("Installing");
    const QString name = dcc_name(dcc_id);
    install_log->show();
    // Opened before any check, so that an early refusal can be read in the window too.
    plugin_live_log_.show(QStringLiteral("%1 %2").arg(action, name), true);
    plugin_live_log_.set_status(QStringLiteral("%1 %2...").arg(action, name), LiveLogWindow::Tone::Running);
    _append_plugin_install_log(QStringLiteral("[RUN] %1 %2...").arg(action, name));

    // Ends the attempt before a job exists: the row, both logs and the window get the message. It
    // is meant for use before the run buttons go off and the host is marked busy, so it has
    // neither to undo.
    auto fail_early = [&](const QString& message) {
        if (StatusLabel* status = hosts_->row(dcc_id).status) {
            status->set_error(message);
            status->show();
        }
        _append_plugin_install_log(QStringLiteral("[FAIL] %1: %2").arg(name, message));
        plugin_live_log_.finish(false, message);
        install_lines_->flush();
        hosts_->refresh_buttons();
    };
    // Checked before the folder is looked up and saved, so a host that is not released leaves the
    // settings as they are.
    if (!is_plugin_softlaunch_enabled(dcc_id)) {
        fail_early(QStringLiteral("This plugin is currently unavailable in this release channel."));
        return;
    }
    // Has to run before the save below: it fills an empty row from the stored folder, and the save
    // writes what the rows show.
    const QString target = hosts_->install_target(dcc_id, settings::Snapshot().object());
    if (target.isEmpty()) {
        fail_early(QStringLiteral("No install path configured. Please set a path first."));
        return;
    }
    Json saved;
    try {
        // Saves the folders of all rows that store one, not only this host's, so edits elsewhere
        // on the page are kept as well.
        saved = _save_setup_paths();
    } catch (const std::exception& e) {
        fail_early(QString::fromUtf8(e.what()));
        return;
    }
    set_run_buttons_enabled(false);
    // From here on each ending of the job has to call set_busy(false) for this host, or its
    // buttons would stay off. Both callbacks below lead to one that does.
    hosts_->set_busy(dcc_id, true, reinstall);

    auto* job_signals = new WorkerSignals(this);
    connect(job_signals, &WorkerSignals::lines, this, &SetupTab::_append_plugin_install_lines);

    const WorkerSignals::Handle post = job_signals->handle();
    // Resolved here from the saved settings, so the worker receives a finished path.
    const QString comfy = _resolve_selected_comfyui_dir(settings::comfyui_path.text_in(saved));
    const QString bridge = BRIDGE_DIR();
    WorkerSignals* job = run_in_thread(
        [dcc_id, name, target, comfy, bridge, post] {
            return run_single_plugin_install(dcc_id, name, target, comfy, bridge,
                                             [post](const QString& line) { post.log(line); });
        },
        std::function<void(SingleInstallResult)>(
            [this, dcc_id, reinstall](const SingleInstallResult& result) {
                on_single_install_reported(dcc_id, reinstall, result);
            }),
        [this, dcc_id](const QString& error) { on_single_install_error(dcc_id, error); }, this);
    release_when_done(job, job_signals);
}

void SetupTab::on_single_install_reported(const QString& dcc_id, bool reinstall,
                                          const SingleInstallResult& result) {
    const QString name = dcc_name(dcc_id);
    // The marker is written before set_busy(false) further down, because that call refreshes the
    // buttons from it. In the other order a fresh install would still be offered as not installed.
    if (result.ok && !result.version.isEmpty())
        set_installed_version(QStringLiteral("plugins"), result.version, dcc_id);
    if (StatusLabel* status = hosts_->row(dcc_id).status) {
        result.ok ? status->set_ok(result.message) : status->set_error(result.message);
        status->show();
    }
    _append_plugin_install_log(
        QStringLiteral("[%1] %2: %3")
            .arg(result.ok ? QStringLiteral("OK") : QStringLiteral("FAIL"), name, result.message));
    plugin_live_log_.finish(result.ok, result.message);
    install_lines_->flush();
    hosts_->set_busy(dcc_id, false);
    // A first install never restarts the manager. Before a restart nothing
    // else may start: the restart would cut it off.
    if (result.ok && reinstall) {
        // The run buttons were turned off when the install began and stay off through the
        // countdown.
        _start_single_dcc_restart_countdown(5);
    } else {
        set_run_buttons_enabled(true);
    }
}

// Reached when the job ends in an error instead of a result. No version is recorded and no restart
// follows, so both the run buttons and the host's own buttons come back.
void SetupTab::on_single_install_error(const QString& dcc_id, const QString& error) {
    if (StatusLabel* status = hosts_->row(dcc_id).status) {
        status->set_error(error);
        status->show();
    }
    _append_plugin_install_log(QStringLiteral("[FAIL] %1: %2").arg(dcc_name(dcc_id), error));
    plugin_live_log_.finish(false, error);
    install_lines_->flush();
    set_run_buttons_enabled(true);
    hosts_->set_busy(dcc_id, false);
}

// ---- Whole install ----

void SetupTab::_run_install() {
    Json saved;
    try {
        // Saved before anything is cleared or disabled, so the failure path only has to report and
        // return.
        saved = _save_setup_paths();
    } catch (const std::exception& e) {
        install_log->show();
        append_last_install_log(QStringLiteral("Error: ") + QString::fromUtf8(e.what()));
        validation_summary->set_error(QStringLiteral("Installation failed: ") + QString::fromUtf8(e.what()));
        validation_summary->show();
        return;
    }
    // Turns a blank folder into "not given": "   " becomes nullopt, while other text is passed on
    // untrimmed.
    auto folder = [&](const QString& path) -> std::optional<QString> {
        if (path.trimmed().isEmpty()) return std::nullopt;
        return path;
    };
    FullInstallFolders folders;
    folders.comfyui = folder(settings::comfyui_path.text_in(saved));
    for (const HostRows::Row& row : hosts_->rows()) {
        const HostSpec& spec = *row.spec;
        // Only hosts marked for the whole install take part, and those without a folder are left
        // out of the map instead of being passed with an empty path.
        if (!spec.validation_key || !spec.in_full_install) continue;
        // A fixed folder is not saved: its row shows it.
        const QString chosen =
            spec.folder_fixed ? row.picker->path() : settings::host_folder(spec.setting()).read(saved);
        if (auto given = folder(_enabled_plugin_path(spec.host_id(), chosen)))
            folders.hosts[spec.host_id()] = *given;
    }

    install_lines_->clear();
    install_log->show();
    set_run_buttons_enabled(false);
    install_btn->setText(ostrevan::tr(QStringLiteral("setup.status.installing")));
    validation_summary->set_info(QStringLiteral("Installing plugins using the configured paths..."));
    validation_summary->show();
    append_install_log(QStringLiteral("Info: ") +
                       ostrevan::tr(QStringLiteral("setup.info.plugin_install_eta")));
    append_last_install_log(QStringLiteral("Starting installation..."));
    // Lets the cleared log, the disabled buttons and the first lines be painted before the job is
    // set up.
    QCoreApplication::processEvents();

    auto* job_signals = new WorkerSignals(this);
    connect(job_signals, &WorkerSignals::lines, this, &SetupTab::append_install_lines);

    const WorkerSignals::Handle post = job_signals->handle();
    const QString bridge = BRIDGE_DIR();
    // A replacement for the installer, copied so the worker need not read the page's services.
    // When it is empty, run_full_install() does the work.
    const auto full_install = services.full_install;
    // Shared by the two endings without a restart, failed steps and an error from the job. The
    // success path leaves the run buttons off instead.
    auto give_back = [this] {
        set_run_buttons_enabled(true);
        install_btn->setText(install_all_label);
        hosts_->refresh_buttons();
    };
    WorkerSignals* job = run_in_thread(
        [bridge, folders, post, full_install] {
            const InstallLogCallback log = [post](const QString& line) { post.log(line); };
            return full_install ? full_install(bridge, folders, log) : run_full_install(bridge, folders, log);
        },
        std::function<void(std::vector<InstallStep>)>([this,
                                                       give_back](const std::vector<InstallStep>& steps) {
            // Every step is logged, but one failure is enough to call off the restart: OK, FAIL,
            // OK ends with the buttons given back. An empty list counts as success.
            bool failed = false;
            for (const InstallStep& step : steps) {
                failed = failed || !step.ok;
                append_install_log(QStringLiteral("[%1] %2: %3")
                                       .arg(step.ok ? QStringLiteral("OK") : QStringLiteral("FAIL"),
                                            step.name, step.message));
            }
            if (failed) {
                append_install_log(QString());
                append_last_install_log(
                    QStringLiteral("Installation completed with issues. Please fix failed items and retry."));
                give_back();
                return;
            }
            // Refreshes only the host rows; Validate and Install All wait for the restart, which
            // would cut off a new job.
            hosts_->refresh_buttons();
            _start_setup_restart_countdown(5);
        }),
        [this, give_back](const QString& error) {
            append_last_install_log(QStringLiteral("Error: ") + error);
            give_back();
            validation_summary->set_error(QStringLiteral("Installation failed: ") + error);
        },
        this);
    release_when_done(job, job_signals);
}

// ---- Restart countdowns ----

std::chrono::milliseconds SetupTab::restart_tick() const {
    // Without a page host the countdown still runs, at one tick a second.
    return host ? host->restart_tick() : std::chrono::milliseconds(1000);
}

void SetupTab::restart_manager() {
    // Without a page host the countdown ends and nothing is restarted.
    if (host) host->restart_manager();
}

// Returns the countdown kept in `countdown`, making and connecting it on first use. Connecting
// once matters: a repeated connection would log each tick twice and ask for the restart twice.
// `on_tick` is therefore used only when the object is made, and later calls keep the first
// handler.
RestartCountdown* SetupTab::restart_countdown(QPointer<RestartCountdown>& countdown,
                                              std::function<void(int)> on_tick) {
    // At most one countdown of a kind: a new start replaces a running one.
    if (!countdown) {
        countdown = new RestartCountdown(this);
        connect(countdown, &RestartCountdown::ticked, this, std::move(on_tick));
        connect(countdown, &RestartCountdown::finished, this, &SetupTab::restart_manager);
    }
    return countdown;
}

// Runs after a whole install without failures and counts down in the page's log. The opening line
// spells out 5, which agrees with the one caller's argument; the lines after it take their number
// from the ticks.
void SetupTab::_start_setup_restart_countdown(int seconds) {
    set_run_buttons_enabled(false);
    append_install_log(QString());
    append_last_install_log(
        QStringLiteral("Successful installation. Restarting Ostrevan Manager in 5 seconds..."));
    restart_countdown(_setup_restart_countdown, [this](int left) {
        append_last_install_log(QStringLiteral("Restarting in %1...").arg(left));
    })->start(seconds, restart_tick());
}

// Runs after a successful reinstall and counts down in the live window's status. The page's log
// gets a single line at the start and none for the ticks.
void SetupTab::_start_single_dcc_restart_countdown(int seconds) {
    set_run_buttons_enabled(false);
    const auto text = [](int left) {
        return QStringLiteral("Successful reinstall. Restarting Ostrevan in %1 seconds...").arg(left);
    };
    RestartCountdown* countdown = restart_countdown(_single_dcc_restart_countdown, [this, text](int left) {
        plugin_live_log_.set_status(text(left), LiveLogWindow::Tone::Success);
    });
    countdown->start(seconds, restart_tick());
    // Close goes off for the length of the countdown, so the window keeps showing the coming
    // restart.
    if (QPushButton* close = plugin_live_log_.close_button()) close->setEnabled(false);
    // Sets the opening text from the countdown's own number, read after start(), so the status and
    // the log line agree.
    plugin_live_log_.set_status(text(countdown->seconds_left()), LiveLogWindow::Tone::Success);
    _append_plugin_install_log(text(countdown->seconds_left()));
    install_lines_->flush();
}

}  // namespace ostrevan
