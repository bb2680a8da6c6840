/*
 * Builds and drives the ComfyUI row: a folder field with its buttons and, below it, an area with
 * status, progress and log that stays hidden until a run starts. An install saves the selected
 * folder, then gives the installer callbacks that only post to a signals object, whose connected
 * slots change the widgets. A reinstall asks, saves, removes the old installation on a worker and
 * goes on into the same install. Output goes to both the page's log and the live log window. Calls
 * set in the services replace the real ones.
 */
#include "manager/setup/ui/comfyui_row.h"

#include "manager/app/config.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/log_view.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/ui/comfyui_folder_dialog.h"
#include "manager/setup/ui/setup_tab.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {

ComfyUIRow::ComfyUIRow(QWidget* page, QWidget* page_body, QLayout* layout, const SetupTabServices& services)
    : page_(page),
      services_(services),
      live_log_(page, INSTALL_LIVE_LOG, QStringLiteral("ComfyUI Install Log")) {
    // Browse asks for the install folder instead of any folder.
    picker_ = new PathPicker(QStringLiteral("ComfyUI Directory"), _get_configured_comfyui_dir(), true,
                             ostrevan::tr(QStringLiteral("setup.info.comfyui")), QStringLiteral("comfyui"),
                             page_body);
    // The picker's own handler has to go first, or one click would open two dialogs in turn.
    disconnect(picker_->browse_btn, &QPushButton::clicked, picker_, &PathPicker::_browse);
    connect(picker_->browse_btn, &QPushButton::clicked, this, &ComfyUIRow::choose_folder);
    reinstall_btn_ = make_row_button(ostrevan::tr(QStringLiteral("setup.btn.reinstall")), false, picker_);
    install_btn_ = make_row_button(ostrevan::tr(QStringLiteral("setup.btn.install_comfyui")), true, picker_);
    picker_->input_row()->addWidget(reinstall_btn_);
    picker_->input_row()->addWidget(install_btn_);
    connect(reinstall_btn_, &QPushButton::clicked, this, [this] { reinstall(); });
    connect(install_btn_, &QPushButton::clicked, this, [this] { install(false); });
    layout->addWidget(picker_);

    install_area_ = new QWidget(page_body);
    auto* area = new QVBoxLayout(install_area_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(4);
    status_ = new StatusLabel({}, QStringLiteral("info"), install_area_);
    progress_bar_ = new QProgressBar(install_area_);
    // Five is only the starting maximum; on_stage() replaces it with the total that the installer
    // reports.
    progress_bar_->setRange(0, 5);
    progress_bar_->setValue(0);
    progress_bar_->setTextVisible(false);
    progress_bar_->setFixedHeight(6);
    // Drawn by the theme's rules for these names.
    progress_bar_->setObjectName(QStringLiteral("setup_comfy_progress"));
    stage_label_ = new QLabel(install_area_);
    stage_label_->setObjectName(QStringLiteral("setup_comfy_stage"));
    stage_label_->setTextFormat(Qt::PlainText);
    log_ = new QPlainTextEdit(install_area_);
    log_->setReadOnly(true);
    // Tall enough to read the last steps of an install; the page scrolls.
    log_->setMinimumHeight(160);
    log_->setMaximumHeight(200);
    log_view_ = new LogView(log_, LogViewLimits{});
    area->addWidget(status_);
    area->addWidget(progress_bar_);
    area->addWidget(stage_label_);
    area->addWidget(log_);
    install_area_->hide();
    layout->addWidget(install_area_);

    // Decides which button starts usable: Reinstall when ComfyUI is there, Install when it is not.
    const bool comfy_installed =
        services_.comfyui_is_installed ? services_.comfyui_is_installed() : is_installed();
    if (comfy_installed) {
        install_btn_->setEnabled(false);
        install_btn_->setText(ostrevan::tr(QStringLiteral("setup.status.installed")));
    } else {
        reinstall_btn_->setEnabled(false);
    }
}

QPushButton* ComfyUIRow::make_row_button(const QString& text, bool primary, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedHeight(32);
    button->setCursor(Qt::PointingHandCursor);
    if (primary) button->setProperty("primary", true);
    return button;
}

void ComfyUIRow::choose_folder() {
    const QString current = picker_->line->text();
    const std::optional<QString> chosen = services_.prompt_comfyui_dir
                                              ? services_.prompt_comfyui_dir(page_, current)
                                              : _prompt_for_comfyui_dir(page_, current);
    // A cancelled prompt leaves the field's text alone.
    if (chosen) picker_->set_path(*chosen);
}

// Plain text, never read as markup: install lines carry paths and messages.
void ComfyUIRow::append(const QString& text) {
    log_view_->append(text);
    live_log_.append(text);
}

void ComfyUIRow::append_lines(const QStringList& lines, qint64 left_out) {
    log_view_->append_lines(lines, left_out);
    live_log_.append_lines(lines, left_out);
}

// For the closing line of a run: flushed at once, so that the outcome does not stay pending in the
// page's log.
void ComfyUIRow::append_last(const QString& text) {
    append(text);
    log_view_->flush();
}

// `keep_log` is true when reinstall() continues into the fresh install, so that the removal's
// lines stay above the new ones. The folder comes from the field and must be saved before anything
// starts.
void ComfyUIRow::install(bool keep_log) {
    Status saved;
    const QString folder =
        _set_configured_comfyui_dir(_resolve_selected_comfyui_dir(picker_->path()), &saved);
    picker_->set_path(folder);
    // An install into a folder the settings do not name would be lost to
    // the next start.
    if (!saved) {
        set_error_plain(status_, save_failed_text(saved));
        return;
    }

    install_area_->show();
    live_log_.show(QStringLiteral("ComfyUI Install Log"), !keep_log);
    if (!keep_log) log_view_->clear();
    progress_bar_->setValue(0);
    stage_label_->setText(ostrevan::tr(QStringLiteral("setup.status.starting")));
    // Off while the install runs, so a second click cannot start another. on_failed() turns it on
    // again; after a success it stays off.
    install_btn_->setEnabled(false);
    install_btn_->setText(ostrevan::tr(QStringLiteral("setup.status.installing")));
    status_->set_info(ostrevan::tr(QStringLiteral("setup.status.installing_comfyui")));
    live_log_.set_status(QStringLiteral("Installing ComfyUI..."), LiveLogWindow::Tone::Running);
    append(QStringLiteral("[RUN] Starting ComfyUI installation..."));

    // Each run has a signals object of its own, so its reports and its clean-up do not mix with
    // those of another run.
    auto* job_signals = new WorkerSignals(this);
    connect(job_signals, &WorkerSignals::lines, this, &ComfyUIRow::append_lines);
    // Queued, so the slot runs later from the row's event loop even if the install call reports
    // before it has returned; install() is then never re-entered halfway.
    connect(job_signals, &WorkerSignals::stage, this, &ComfyUIRow::on_stage, Qt::QueuedConnection);
    connect(job_signals, &WorkerSignals::error, this, &ComfyUIRow::on_failed, Qt::QueuedConnection);
    connect(
        job_signals, &WorkerSignals::done, this,
        [this] {
            // Needed because on_stage() shows finished steps only: during step 5 of 5 the bar
            // stands at 4.
            progress_bar_->setValue(progress_bar_->maximum());
            stage_label_->setText(ostrevan::tr(QStringLiteral("setup.status.done")));
            status_->set_ok(ostrevan::tr(QStringLiteral("setup.status.installed")));
            install_btn_->setText(ostrevan::tr(QStringLiteral("setup.status.installed")));
            install_btn_->setEnabled(false);
            reinstall_btn_->setEnabled(true);
            // Replaces whatever was typed into the field during the install with the folder that
            // the settings name.
            picker_->set_path(_get_configured_comfyui_dir());
            append_last(QStringLiteral("[OK] ComfyUI installation completed."));
            live_log_.finish(true, QStringLiteral("ComfyUI installed"));
        },
        Qt::QueuedConnection);
    // Kept until the install has reported, whatever starts meanwhile.
    connect(job_signals, &WorkerSignals::done, job_signals, &QObject::deleteLater, Qt::QueuedConnection);
    // Either end frees the object. These connections are made after the handlers' and queued calls
    // keep their order, so the row has dealt with the outcome before the object goes.
    connect(job_signals, &WorkerSignals::error, job_signals, &QObject::deleteLater, Qt::QueuedConnection);

    // The callbacks hold copies of this handle and neither `this` nor a widget, so the installer's
    // thread does not reach into the row.
    const WorkerSignals::Handle post = job_signals->handle();
    InstallCallbacks callbacks;
    callbacks.on_output = [post](const QString& line) { post.log(line); };
    callbacks.on_error = [post](const QString& text) { post.error(text); };
    callbacks.on_done = [post] { post.done(); };
    callbacks.on_stage = [post](int step, const QString& label, int total) {
        post.stage(step, label, total);
    };
    // Whichever call runs has to end in on_done or on_error: without one of them the Install
    // button stays off and the signals object remains until the row is destroyed.
    if (services_.install_comfyui) {
        services_.install_comfyui(std::move(callbacks));
    } else {
        // Qualified because a bare install would name this class's member.
        ostrevan::install(std::move(callbacks));
    }
}

void ComfyUIRow::on_stage(int step, const QString& label, int total) {
    // The maximum is set before the value, since QProgressBar ignores a value outside its range:
    // step 7 of 8 needs 6, which a maximum of 5 would refuse.
    progress_bar_->setMaximum(total);
    // Steps count from 1 and the bar shows those completed, so step 3 of 5 sets it to 2.
    progress_bar_->setValue(step - 1);
    // The label is filled in last, so a "%1" inside it is not taken for a placeholder.
    const QString text = QStringLiteral("Step %1/%2: %3").arg(step).arg(total).arg(label);
    stage_label_->setText(text);
    live_log_.set_status(text, LiveLogWindow::Tone::Running);
}

// Only the Install button comes back, as a retry. The bar stays where the last reported step left
// it.
void ComfyUIRow::on_failed(const QString& text) {
    status_->set_error(text);
    install_btn_->setEnabled(true);
    install_btn_->setText(ostrevan::tr(QStringLiteral("setup.status.retry")));
    stage_label_->setText(ostrevan::tr(QStringLiteral("setup.status.failed")));
    append_last(QStringLiteral("[FAIL] ") + text);
    live_log_.finish(false, QStringLiteral("Install failed"));
}

// Runs as two jobs in a row: the removal on a worker, then install() from its result handler.
// Until the question is answered with yes, neither the settings nor the disk is changed by this
// method.
void ComfyUIRow::reinstall() {
    // Asked first: the folder is removed (its models are set aside).
    const QString target = _resolve_selected_comfyui_dir(picker_->path());
    const QString question = ostrevan::tr(QStringLiteral("setup.confirm.reinstall_comfyui"))
                                 .replace(QStringLiteral("{folder}"), target);
    const bool yes =
        services_.confirm
            ? services_.confirm(question)
            : plain_message_box(page_, QMessageBox::Question, QStringLiteral("Reinstall ComfyUI"), question,
                                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    if (!yes) return;

    Status saved;
    // Neither the removal nor the install is handed a folder, so the confirmed one has to be in
    // the settings before they start.
    const QString folder = _set_configured_comfyui_dir(target, &saved);
    picker_->set_path(folder);
    if (!saved) {
        set_error_plain(status_, save_failed_text(saved));
        return;
    }
    install_area_->show();
    log_view_->clear();
    live_log_.show(QStringLiteral("ComfyUI Reinstall Log"), true);
    live_log_.set_status(QStringLiteral("Removing existing installation..."), LiveLogWindow::Tone::Running);
    append(QStringLiteral("[RUN] Removing existing installation..."));
    status_->set_info(QStringLiteral("Removing existing ComfyUI installation..."));
    // Both buttons are off during the removal, so no second run can start from this row in the
    // meantime.
    install_btn_->setEnabled(false);
    install_btn_->setText(ostrevan::tr(QStringLiteral("setup.status.installing")));
    reinstall_btn_->setEnabled(false);

    // Carries only the removal's output lines; its result arrives through the job that
    // run_in_thread returns.
    auto* job_signals = new WorkerSignals(this);
    connect(job_signals, &WorkerSignals::lines, this, &ComfyUIRow::append_lines);

    // Shared by two endings: a removal that returns a failed Status and a call that run_in_thread
    // reports as failed. Unlike on_failed(), it turns both buttons on again.
    auto failed = [this](const QString& text) {
        append_last(QStringLiteral("[FAIL] ") + text);
        status_->set_error(text);
        install_btn_->setEnabled(true);
        install_btn_->setText(ostrevan::tr(QStringLiteral("setup.status.retry")));
        reinstall_btn_->setEnabled(true);
        stage_label_->setText(ostrevan::tr(QStringLiteral("setup.status.failed")));
        live_log_.finish(false, QStringLiteral("Reinstall failed"));
    };
    const WorkerSignals::Handle post = job_signals->handle();
    // Copied out of the services so that the worker's function need not capture the row.
    const auto uninstall_call = services_.uninstall_comfyui;
    WorkerSignals* job = run_in_thread(
        [post, uninstall_call] {
            const LineCallback out = [post](const QString& line) { post.log(line); };
            // The models folder is kept for the fresh install.
            return uninstall_call ? uninstall_call(out, true) : uninstall(out, true);
        },
        std::function<void(Status)>([this, failed](const Status& removed) {
            // A failed Status is still a normal return from the worker, so it has to be checked
            // here before the fresh install may start.
            if (!removed) {
                failed(removed.message);
                return;
            }
            append(QStringLiteral("[OK] Existing installation removed."));
            status_->set_info(QStringLiteral("Removed. Installing fresh..."));
            // Starts the second half with the log kept; install() makes its own signals object and
            // connects the handlers for stages and the end.
            install(true);
        }),
        failed, this);
    // The removal's progress signals live until it has reported.
    if (job) {
        connect(job, &WorkerSignals::done, job_signals, &QObject::deleteLater);
    } else {
        // Without a job there is no done signal to wait for, so the object is released right away.
        job_signals->deleteLater();
    }
}

}  // namespace ostrevan
