#include "manager/updates/updater.h"

#include "manager/app/config.h"

#include <stdexcept>

namespace ostrevan {

const char* const VERSION = APP_VERSION;

ManagerUpdateCheck check_for_update(const QString& current_version, double) {
    ManagerUpdateCheck result;
    result.latest = current_version;
    return result;
}

WorkflowUpdateCheck check_workflow_updates(double) { return {}; }

QString download_workflow_update(const DownloadProgress&) {
    throw std::runtime_error("Could not fetch workflow manifest");
}

void download_and_apply_update(const QString& url, const DownloadProgress&) {
    if (url.isEmpty()) throw std::runtime_error("No download URL provided.");
    throw std::runtime_error("Manager updates cannot be applied by this build.");
}

}  // namespace ostrevan
