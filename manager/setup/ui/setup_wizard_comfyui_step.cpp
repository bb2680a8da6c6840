/*
 * Runs the ComfyUI page: choosing the folder, installing, and removing an old install before a
 * fresh one. Work reports back through WorkerSignals objects, whose handles go into the callbacks,
 * and ends in on_installed or on_failed, or in the removal's own error branch. The flag busy_
 * admits one job at a time; it is changed before busy_changed is emitted, so that listeners read
 * the new state. The chosen folder is saved to the settings before either job starts. Functions
 * set in the services replace the built-in installer, remover, prompts and clock.
 */
#include "manager/setup/ui/setup_wizard_comfyui_step.h"

#include "manager/app/settings_folder.h"
#include "manager/app/ui/log_view.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_tree.h"
#include "manager/setup/ui/comfyui_folder_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace ostrevan::wizard {

namespace {

// Drops fractions and treats negative time as zero. Minutes are not turned into hours: 125.9 gives
// 2:05 and 3725 gives 62:05.
QString elapsed_text(double seconds) {
    const int whole = std::max(0, static_cast<int>(seconds));
    return QStringLiteral("Installing ComfyUI... %1:%2 elapsed")
        .arg(whole / 60)
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

ComfyUIStep::ComfyUIStep(const SetupWizardServices& services, const SetupWizardTimings& timings)
    : services_(services), timings_(timings) {
    install_timer_ = new QTimer(this);
    install_timer_->setInterval(timings_.elapsed_tick);
    connect(install_timer_, &QTimer::timeout, this, &ComfyUIStep::update_elapsed);

    QVBoxLayout* layout = content();
    layout->addWidget(info_label(t("wizard.step1.desc")));
    layout->addSpacing(4);
    status_ = new StatusLabel({}, QStringLiteral("info"));
    status_->setStyleSheet(QStringLiteral("font-size: 12px;"));
    layout->addWidget(status_);
    picker_ = new PathPicker(QStringLiteral("ComfyUI Directory"), _get_configured_comfyui_dir(), true,
                             t("setup.info.comfyui"), QStringLiteral("comfyui"));
    // Browse asks for the install location instead of a plain folder.
    QObject::disconnect(picker_->browse_btn, &QPushButton::clicked, picker_, &PathPicker::_browse);
    // Without the disconnect above, one click would also run the picker's own _browse.
    connect(picker_->browse_btn, &QPushButton::clicked, this, &ComfyUIStep::choose_folder);
    layout->addWidget(picker_);
    auto* buttons = new QHBoxLayout();
    install_btn_ = make_button(t("setup.btn.install_comfyui"), "primary");
    reinstall_btn_ = make_button(t("setup.btn.reinstall"), "secondary");
    reinstall_btn_->hide();
    buttons->addWidget(install_btn_);
    buttons->addWidget(reinstall_btn_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // An exception must not escape a slot into Qt's event loop, so whatever install() does not
    // catch itself ends up as a status message.
    connect(install_btn_, &QPushButton::clicked, this, [this] {
        try {
            install(false);
        } catch (const std::exception& e) {
            emit status(QStringLiteral("Wizard error: ") + QString::fromUtf8(e.what()), false);
        }
    });
    connect(reinstall_btn_, &QPushButton::clicked, this, &ComfyUIStep::reinstall);
    progress_ = new QProgressBar();
    progress_->setRange(0, INSTALL_TOTAL_STAGES);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setProperty("wizard_part", QStringLiteral("progress"));
    progress_->setStyleSheet(QStringLiteral(
        "QProgressBar { border: none; border-radius: 3px; } QProgressBar::chunk { border-radius: 3px; }"));
    progress_->hide();
    layout->addWidget(progress_);
    stage_ = make_label({}, "dim", QStringLiteral("font-size: 10px;"));
    stage_->hide();
    layout->addWidget(stage_);
    log_ = make_log();
    log_lines_ = new LogView(log_, LogViewLimits{});
    layout->addWidget(log_);
    copy_btn_ = make_button(QStringLiteral("Copy Log"), "secondary");
    copy_btn_->hide();
    connect(copy_btn_, &QPushButton::clicked, this, &ComfyUIStep::copy_log);
    layout->addWidget(copy_btn_, 0, Qt::AlignLeft);
    auto* note = make_label(
        QStringLiteral(
            "The installer may open a terminal window to install dependencies like Git or Python."),
        "faint", QStringLiteral("font-size: 10px;"));
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);
    // An install found at start-up sets the same buttons and done_ as on_installed, but emits
    // nothing, because no one can be connected to this object while it is still being constructed.
    if (is_installed()) {
        status_->set_ok(t("wizard.comfyui.already_installed"));
        install_btn_->hide();
        reinstall_btn_->show();
        reinstall_btn_->setEnabled(true);
        done_ = true;
    }
}

ComfyUIStep::~ComfyUIStep() = default;

QString ComfyUIStep::picked_path() const {
    return picker_->path();
}

// Only differences between two readings mean anything: the fallback clock starts at its first use,
// not at a fixed time. It is monotonic, so a change of the system time does not disturb the
// elapsed display.
double ComfyUIStep::now_seconds() const {
    if (services_.monotonic_seconds) return services_.monotonic_seconds();
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed() / 1000.0;
}

// Only ever disables. Enabling the button again is left to the code that ends the job.
void ComfyUIStep::hold_while_busy() {
    if (busy_) install_btn_->setEnabled(false);
}

void ComfyUIStep::choose_folder() {
    const QString current = picker_->path();
    const std::optional<QString> chosen = services_.prompt_comfyui_dir
                                              ? services_.prompt_comfyui_dir(this, current)
                                              : _prompt_for_comfyui_dir(this, current);
    // No value means that no folder was chosen; the setting and the picker then stay as they are.
    if (chosen) save_folder(*chosen);
}

// The picker takes the path the setter returns, even when saving failed. The result matters to
// install() and reinstall(), which stop on false.
bool ComfyUIStep::save_folder(const QString& folder) {
    Status saved;
    picker_->set_path(_set_configured_comfyui_dir(folder, &saved));
    if (!saved) emit status(save_failed_text(saved), false);
    return bool(saved);
}

// Returns before an install it starts has finished, so callers learn the outcome from the signals.
// With ComfyUI already present, installed is emitted before this returns.
void ComfyUIStep::verify() {
    if (busy_) return;
    if (is_installed()) {
        on_installed();
        return;
    }
    install(false);
}

void ComfyUIStep::install(bool keep_log) {
    if (busy_) return;
    // An install into a folder the settings do not name would be lost to
    // the next start.
    if (!save_folder(_resolve_selected_comfyui_dir(picker_->path()))) return;
    // Set only after the folder is saved, so a failed save leaves the page idle, and before the
    // first signal, so listeners already find it busy.
    busy_ = true;
    install_btn_->setText(t("setup.status.installing"));
    // A retry in progress is no longer a failure to look at.
    set_look(install_btn_, "primary");
    install_btn_->setEnabled(false);
    reinstall_btn_->setEnabled(false);
    emit install_started();
    if (!keep_log) log_lines_->clear();
    log_->show();
    copy_btn_->show();
    // Puts the range back, because stage reports of an earlier run may have set another total.
    progress_->setRange(0, INSTALL_TOTAL_STAGES);
    progress_->setValue(0);
    progress_->show();
    stage_->setText(t("setup.status.starting"));
    stage_->show();
    status_->set_info(QStringLiteral("Installing ComfyUI (this may take a few minutes)..."));
    emit status(QStringLiteral("Starting ComfyUI installation..."), true);
    emit busy_changed();
    install_started_ = now_seconds();
    install_timer_->setInterval(timings_.elapsed_tick);
    install_timer_->start();

    // Retires the signals of the previous run, so that its late reports do not mix with this one.
    if (install_signals_) install_signals_->deleteLater();
    auto* job_signals = new WorkerSignals(this);
    install_signals_ = job_signals;
    connect(job_signals, &WorkerSignals::lines, this,
            [this](const QStringList& lines, qint64 left_out) { log_lines_->append_lines(lines, left_out); });
    // The bar counts finished stages: step 3 of 5 shows 2, and the bar fills only on done. The
    // range is set first because QProgressBar ignores a value outside it.
    connect(job_signals, &WorkerSignals::stage, this, [this](int step, const QString& label, int total) {
        progress_->setRange(0, total);
        progress_->setValue(step - 1);
        stage_->setText(QStringLiteral("Step %1/%2: %3").arg(step).arg(total).arg(label));
    });
    connect(job_signals, &WorkerSignals::error, this, &ComfyUIStep::on_failed);
    connect(job_signals, &WorkerSignals::done, this, [this] {
        // Cleared before on_installed, which emits busy_changed but does not touch the flag
        // itself.
        busy_ = false;
        log_lines_->flush();
        progress_->setValue(progress_->maximum());
        stage_->setText(t("setup.status.done"));
        on_installed();
    });
    // The callbacks hold a copy of the handle and no pointer to the page.
    const WorkerSignals::Handle handle = job_signals->handle();
    InstallCallbacks callbacks;
    callbacks.on_output = [handle](const QString& line) { handle.log(line); };
    callbacks.on_error = [handle](const QString& message) { handle.error(message); };
    callbacks.on_done = [handle] { handle.done(); };
    callbacks.on_stage = [handle](int step, const QString& label, int total) {
        handle.stage(step, label, total);
    };
    try {
        // The namespace is needed: a plain install would find the member function of that name.
        // Only one branch runs, so the callbacks are moved once.
        install_run_ = services_.install_comfyui ? services_.install_comfyui(std::move(callbacks))
                                                 : ostrevan::install(std::move(callbacks));
    } catch (const std::exception& e) {
        // A failure to start takes the same path as a later one, since the page is already marked
        // busy and its buttons are disabled.
        on_failed(QString::fromUtf8(e.what()));
    }
}

// Plain text, never read as markup: install lines carry paths and messages.
void ComfyUIStep::log_line(const QString& line, bool last) {
    log_lines_->append(line);
    if (last) log_lines_->flush();
}

void ComfyUIStep::on_failed(const QString& message) {
    busy_ = false;
    install_timer_->stop();
    log_line(QStringLiteral("[ERROR] ") + message, true);
    status_->set_error(message);
    // The button can be hidden here: on_installed and the constructor hide it, and verify() can
    // still start an install afterwards.
    install_btn_->show();
    install_btn_->setText(t("setup.status.retry"));
    set_look(install_btn_, "retry");
    install_btn_->setEnabled(true);
    reinstall_btn_->setEnabled(true);
    emit install_failed();
    stage_->setText(t("setup.status.failed"));
    // The error is in the step's status; the start message is over.
    emit status({}, false);
    emit busy_changed();
}

// Reached from the done signal and from verify(). The timer has to stop first, or its next tick
// would replace the success text with the elapsed time. Reading the folder back from the settings
// also drops any unsaved text in the picker.
void ComfyUIStep::on_installed() {
    install_timer_->stop();
    picker_->set_path(_get_configured_comfyui_dir());
    status_->set_ok(t("wizard.comfyui.installed_success"));
    install_btn_->hide();
    reinstall_btn_->show();
    reinstall_btn_->setEnabled(true);
    done_ = true;
    emit installed();
    emit busy_changed();
}

bool ComfyUIStep::elapsed_counting() const {
    return install_timer_ && install_timer_->isActive();
}

// Replaces the whole status text at each tick, so anything else shown there during an install
// lasts only until the next one.
void ComfyUIStep::update_elapsed() {
    status_->set_info(elapsed_text(now_seconds() - install_started_));
}

// Checks, asks and saves on the caller's thread, removes the old folder in a worker, then hands
// over to install(). Nothing is changed if the user declines.
void ComfyUIStep::reinstall() {
    if (busy_) return;
    const QString target = _resolve_selected_comfyui_dir(picker_->path());
    // The folder must be one that may go before the question is asked.
    if (const auto refusal = comfyui_deletion_refusal(target)) {
        const QString text = QStringLiteral("Failed to remove existing install: ") + *refusal;
        log_->show();
        log_line(QStringLiteral("[ERROR] ") + text, true);
        status_->set_error(text);
        return;
    }
    const QString title = t("setup.btn.reinstall");
    const QString question = t("setup.confirm.reinstall_comfyui").replace(QStringLiteral("{folder}"), target);
    const bool yes = services_.ask
                         ? services_.ask(this, title, question)
                         : plain_message_box(this, QMessageBox::Question, title, question,
                                             QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    // The remover is given no folder, so the one the user agreed to is saved as the setting first.
    if (!yes || !save_folder(target)) return;
    busy_ = true;
    reinstall_btn_->setEnabled(false);
    install_btn_->show();
    install_btn_->setEnabled(false);
    log_lines_->clear();
    log_->show();
    copy_btn_->show();
    status_->set_info(QStringLiteral("Removing existing ComfyUI installation..."));
    emit busy_changed();

    auto* lines = new WorkerSignals(this);
    connect(lines, &WorkerSignals::lines, this,
            [this](const QStringList& batch, qint64 left_out) { log_lines_->append_lines(batch, left_out); });
    const WorkerSignals::Handle handle = lines->handle();
    // Copied so that the worker does not reach into the page.
    auto remover = services_.uninstall_comfyui;
    // Becomes null if the object is deleted before the removal ends, for example together with the
    // page that owns it.
    QPointer<WorkerSignals> guarded(lines);
    run_in_thread(
        [remover, handle] {
            const LineCallback on_line = [handle](const QString& line) { handle.log(line); };
            const Status removed = remover ? remover(on_line) : uninstall(on_line, true);
            // A failed Status is thrown so that it arrives in the error callback below instead of
            // the one that starts the install.
            if (!removed) throw std::runtime_error(removed.message.toStdString());
        },
        std::function<void()>([this, guarded] {
            if (guarded) guarded->deleteLater();
            log_line(QStringLiteral("Removed existing install. Starting clean reinstall..."), true);
            // After an earlier install the button still carries that run's text, so it is reset
            // before it is used again.
            install_btn_->setText(t("setup.btn.install_comfyui"));
            set_look(install_btn_, "primary");
            install_btn_->setEnabled(true);
            // Has to be cleared before the next call, as install() returns at once while busy.
            // Passing true keeps the removal lines in the log above those of the install.
            busy_ = false;
            install(true);
        }),
        [this, guarded](const QString& error) {
            if (guarded) guarded->deleteLater();
            // No install follows a failed removal. Both buttons are enabled again, so the user can
            // repeat the removal or install into the folder as it is.
            busy_ = false;
            log_line(QStringLiteral("[ERROR] Failed to remove existing install: ") + error, true);
            status_->set_error(QStringLiteral("Failed to remove existing install: ") + error);
            reinstall_btn_->setEnabled(true);
            install_btn_->setText(t("setup.status.retry"));
            install_btn_->setEnabled(true);
            emit removal_failed();
            emit busy_changed();
        },
        this);
}

void ComfyUIStep::copy_log() {
    QApplication::clipboard()->setText(log_lines_->text());
    status_->set_info(QStringLiteral("ComfyUI install log copied to clipboard."));
}

}  // namespace ostrevan::wizard
