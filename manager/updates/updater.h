#pragma once

// The update-server client as the main window, the tray and the Updates
// page use it. This build has no update server client yet: the manager
// check reports no update and the workflow check reports nothing.

#include <QString>

#include <functional>

namespace ostrevan {

// The version the update client compares with; equal to APP_VERSION.
extern const char* const VERSION;

struct ManagerUpdateCheck {
    bool available = false;
    QString latest;
    QString url;
    bool forced = false;
    QString reason;
};

struct WorkflowUpdateCheck {
    bool available = false;
    QString remote_version;
    QString local_version;
};

// bytes downloaded so far, total (-1 when the server gives no length)
using DownloadProgress = std::function<void(qint64 bytes, qint64 total)>;

// Never raises; blocks until its requests end.
ManagerUpdateCheck check_for_update(const QString& current_version = QString::fromLatin1(VERSION),
                                    double timeout = 10.0);
WorkflowUpdateCheck check_workflow_updates(double timeout = 10.0);
// Replaces the workflow package and returns its folder; raises on failure.
QString download_workflow_update(const DownloadProgress& progress = {});
// Downloads and applies the manager update; raises on failure.
void download_and_apply_update(const QString& url, const DownloadProgress& progress = {});

}  // namespace ostrevan
