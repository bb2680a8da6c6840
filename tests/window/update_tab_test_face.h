#pragma once

// What the Updates page's tests read and trigger inside the page: the rows'
// widgets, the plug-in check's results and release catalogue, the plug-in
// countdown, and the handlers that a test starts without a click.

#include "manager/updates/ui/plugin_version_box.h"
#include "manager/updates/ui/update_tab.h"

#include <QComboBox>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>

#include <vector>

namespace ostrevan {

class UpdateTabTestFace {
public:
    explicit UpdateTabTestFace(UpdateTab* page) : page_(page) {}

    QTextEdit* update_output() const { return page_->update_output; }
    // A line of the page's own, as a run's end writes it.
    void append_log(const QString& line) const { page_->append_log(line); }

    // Manager row.
    QLabel* mgr_version_label() const { return page_->mgr_version_label; }
    QLabel* mgr_status() const { return page_->mgr_status; }
    QPushButton* mgr_check_btn() const { return page_->mgr_check_btn; }
    QPushButton* mgr_update_btn() const { return page_->mgr_update_btn; }
    // The hash of the offer the last check found.
    const QString& download_sha256() const { return page_->_download_sha256; }
    void download_manager_update() const { page_->_download_manager_update(); }

    // Workflows row.
    QLabel* wf_version_label() const { return page_->wf_version_label; }
    QLabel* wf_status() const { return page_->wf_status; }
    QPushButton* wf_check_btn() const { return page_->wf_check_btn; }
    QPushButton* wf_update_btn() const { return page_->wf_update_btn; }
    void check_workflow_updates() const { page_->_check_workflow_updates(); }
    void download_workflow_update() const { page_->_download_workflow_update(); }

    // Plugins section.
    QLabel* plugin_status() const { return page_->plugin_status; }
    QPushButton* plugin_check_btn() const { return page_->plugin_check_btn; }
    QPushButton* plugin_update_all_btn() const { return page_->plugin_update_all_btn; }
    const QMap<QString, QPushButton*>& plugin_name_buttons() const { return page_->plugin_name_buttons; }
    const QMap<QString, QLabel*>& plugin_version_labels() const { return page_->plugin_version_labels; }
    const QMap<QString, PluginVersionBox*>& plugin_version_combos() const {
        return page_->plugin_version_combos;
    }
    const QMap<QString, QPushButton*>& plugin_install_buttons() const {
        return page_->plugin_install_buttons;
    }
    const std::vector<PluginUpdate>& plugin_updates() const { return page_->_plugin_updates; }
    // Tests set a catalogue and redraw the version controls from it.
    PluginReleaseCatalog& plugin_release_catalog() const { return page_->_plugin_release_catalog; }
    const QPointer<RestartCountdown>& plugin_restart_countdown() const {
        return page_->_plugin_restart_countdown;
    }
    void check_plugin_updates() const { page_->_check_plugin_updates(); }
    void download_plugin_updates() const { page_->_download_plugin_updates(); }
    void refresh_plugin_release_controls() const { page_->_refresh_plugin_release_controls(); }
    void start_plugin_update_restart_countdown(int seconds = 5) const {
        page_->_start_plugin_update_restart_countdown(seconds);
    }

private:
    UpdateTab* page_;
};

inline UpdateTabTestFace face(UpdateTab* page) {
    return UpdateTabTestFace(page);
}

}  // namespace ostrevan
