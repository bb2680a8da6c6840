#pragma once

// The host rows of the Applications page, one for each host of the host
// table that has one: its folder with a status line under it, and Install
// and Reinstall where the page installs the host. The rows follow the
// hosts' release states (a host not released is locked, its buttons
// hidden) and the installed markers in the settings; a host whose install
// runs keeps its buttons off until the page says it ended.

#include "manager/app/json.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <utility>

class QLayout;
class QPushButton;
class QWidget;

namespace ostrevan {

class PathPicker;
class StatusLabel;
struct HostSpec;
struct PathValidationCalls;

class HostRows : public QObject {
public:
    // Install and Reinstall are null on a row without them (Figma).
    struct Row {
        const HostSpec* spec = nullptr;
        PathPicker* picker = nullptr;
        StatusLabel* status = nullptr;
        QPushButton* install = nullptr;
        QPushButton* reinstall = nullptr;
    };
    // Adds the rows to `layout` inside `body`, each with its folder from
    // `settings` or, when empty, the one `paths` finds. A row's Install or
    // Reinstall calls `on_install(host id, reinstall)`.
    HostRows(QWidget* body, QLayout* layout, const Json& settings, const PathValidationCalls& paths,
             std::function<void(const QString& dcc_id, bool reinstall)> on_install);

    // The row of a host id; empty parts for a host without a row.
    Row row(const QString& dcc_id) const { return rows_.value(dcc_id); }
    // By host id.
    const QMap<QString, Row>& rows() const { return rows_; }

    // Shows each row's buttons as its release state, folder and installed
    // marker say.
    void refresh_buttons();
    // A host's install started or ended.
    void set_busy(const QString& dcc_id, bool busy, bool reinstall = false);
    // The row's folder, or else the saved one (then shown in the row); empty
    // when neither is set.
    QString install_target(const QString& dcc_id, const Json& settings);
    // Shows the folders of the rows the wizard saves as `settings` has them.
    void show_saved_folders(const Json& settings);

private:
    void attach_buttons(const QString& dcc_id);
    // Locks or unlocks the rows whose release state changed since they were
    // shown.
    void follow_release_states();
    std::pair<bool, QString> marked_installed(const QString& dcc_id) const;

    std::function<void(const QString&, bool)> on_install_;
    QMap<QString, Row> rows_;
    // Hosts whose install runs, and whether it is a reinstall: their buttons
    // stay disabled through every refresh until the install reports.
    QHash<QString, bool> busy_;
    // Host id -> enabled, as the rows show it now.
    QHash<QString, bool> shown_states_;
};

}  // namespace ostrevan
