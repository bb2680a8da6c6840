#pragma once

// What the tests of the local workflow card look at and set: its children,
// its run state, the seams of the run and the Delete action.

#include "manager/workflows/ui/local_workflow_card.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ostrevan {

class LocalWorkflowCardTestFace {
public:
    explicit LocalWorkflowCardTestFace(LocalWorkflowCard& card) : card_(card) {}

    QLabel* title_label() const { return card_._title_lbl; }
    QLabel* version_label() const { return card_._version_lbl; }
    QLabel* models_label() const { return card_._models_lbl; }
    QLabel* nodes_label() const { return card_._nodes_lbl; }
    QWidget* progress_row() const { return card_._progress_row; }
    QLabel* progress_percent() const { return card_._progress_pct; }
    QPushButton* download_button() const { return card_._download_btn; }
    QPushButton* delete_button() const { return card_._delete_btn; }
    QDialog* log_window() const { return card_._nodes_log.dialog(); }
    QLabel* log_status() const { return card_._nodes_log.status(); }
    QPlainTextEdit* log_view() const { return card_._nodes_log.view(); }
    QPushButton* log_close_button() const { return card_._nodes_log.close_button(); }

    PageHost* host() const { return card_.host; }
    const QString& gpu_platform() const { return card_._gpu_platform; }
    bool downloading() const { return card_._downloading; }
    double download_progress() const { return card_._download_progress; }
    bool& force_setup_required() { return card_._force_setup_required; }

    LocalSetupTimings& setup_timings() { return card_._setup_timings; }
    QString& download_ca_bundle() { return card_._download_ca_bundle; }
    QStringList& download_connect_to() { return card_._download_connect_to; }
    std::function<LocalSetupEngine()>& engine_override() { return card_._engine_override; }
    std::function<LocalSetupRestart()>& restart_override() { return card_._restart_override; }
    std::function<bool(const QString& title, const QString& text)>& confirm() { return card_._confirm; }

    // Delete as the button runs it (the button shows only when models are there).
    void delete_models() { card_._delete_models(); }
    // The download button's look as a run sets it (Cancel, Cancelling...).
    void apply_download_button_style(bool cancel_look, bool disabled) {
        card_._apply_download_button_style(cancel_look, disabled);
    }

private:
    LocalWorkflowCard& card_;
};

}  // namespace ostrevan
