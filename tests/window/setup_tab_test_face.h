#pragma once

// What the tests of the Applications page look at and trigger: its rows by
// host id, the ComfyUI row, the run buttons and logs, the live-log windows,
// the state of a validation run and the restart countdowns.

#include "manager/app/restart_countdown.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/setup/ui/comfyui_row.h"
#include "manager/setup/ui/host_rows.h"
#include "manager/setup/ui/setup_tab.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

namespace ostrevan {

class SetupTabTestFace {
public:
    explicit SetupTabTestFace(SetupTab* page) : page_(page) {}

    // A host's row by id ("maya"); null parts for an id without a row.
    PathPicker* picker(const char* id) const { return row(id).picker; }
    StatusLabel* status(const char* id) const { return row(id).status; }
    QPushButton* install_button(const char* id) const { return row(id).install; }
    QPushButton* reinstall_button(const char* id) const { return row(id).reinstall; }
    struct Buttons {
        QPushButton* install = nullptr;
        QPushButton* reinstall = nullptr;
    };
    Buttons buttons(const char* id) const { return {row(id).install, row(id).reinstall}; }

    PathPicker* comfy_picker() const { return page_->comfy_->picker(); }
    QPushButton* comfy_install_btn() const { return page_->comfy_->install_button(); }
    QPushButton* comfy_reinstall_btn() const { return page_->comfy_->reinstall_button(); }
    QWidget* comfy_install_area() const { return page_->comfy_->install_area(); }
    StatusLabel* comfy_status() const { return page_->comfy_->status(); }
    QProgressBar* comfy_progress_bar() const { return page_->comfy_->progress_bar(); }
    QLabel* comfy_stage_label() const { return page_->comfy_->stage_label(); }
    QPlainTextEdit* comfy_log() const { return page_->comfy_->log(); }

    QPushButton* validate_btn() const { return page_->validate_btn; }
    QPushButton* install_btn() const { return page_->install_btn; }
    StatusLabel* validation_summary() const { return page_->validation_summary; }
    StatusLabel* validation_reasons() const { return page_->validation_reasons; }
    QTextEdit* install_log() const { return page_->install_log; }

    // The live-log windows; null parts until first shown.
    QDialog* comfy_live_log_dialog() const { return page_->comfy_->live_log().dialog(); }
    QPlainTextEdit* comfy_live_log_view() const { return page_->comfy_->live_log().view(); }
    QLabel* comfy_live_log_status() const { return page_->comfy_->live_log().status(); }
    QPushButton* comfy_live_log_close_btn() const { return page_->comfy_->live_log().close_button(); }
    QDialog* plugin_live_log_dialog() const { return page_->plugin_live_log_.dialog(); }
    QPlainTextEdit* plugin_live_log_view() const { return page_->plugin_live_log_.view(); }
    QLabel* plugin_live_log_status() const { return page_->plugin_live_log_.status(); }
    QPushButton* plugin_live_log_close_btn() const { return page_->plugin_live_log_.close_button(); }

    bool validation_running() const { return page_->_validation_running; }
    int validation_request_id() const { return page_->_validation_request_id; }
    // No worker of the page is still to report.
    bool workers_done() const { return page_->_active_signals.isEmpty(); }
    RestartCountdown* single_dcc_restart_countdown() const { return page_->_single_dcc_restart_countdown; }
    RestartCountdown* setup_restart_countdown() const { return page_->_setup_restart_countdown; }

    SetupTabTimings& timings() const { return page_->timings; }
    SetupTabServices& services() const { return page_->services; }

    // The handlers a test runs without a button: Validate Paths (its
    // button is the real trigger), a host's install by id, and the plug-in
    // live log.
    void validate_paths() const { page_->_validate_paths(); }
    void run_single_dcc_install(const char* id, bool reinstall) const {
        page_->_run_single_dcc_install(QString::fromLatin1(id), reinstall);
    }
    void show_plugin_live_log(const QString& title, bool clear) const {
        page_->plugin_live_log_.show(title, clear);
    }
    void finish_plugin_live_log(bool ok, const QString& message) const {
        page_->plugin_live_log_.finish(ok, message);
    }

private:
    HostRows::Row row(const char* id) const { return page_->hosts_->row(QString::fromLatin1(id)); }

    SetupTab* page_;
};

}  // namespace ostrevan
