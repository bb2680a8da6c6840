/*
 * Shows a notice by running notify-send with a prepared argument list, under the Linux tool
 * timeout; a failed run only leaves a debug line.
 */
#include "manager/app/logging.h"
#include "manager/app/process.h"
#include "manager/updates/notifications.h"

namespace ostrevan {

void _notify_linux(const QString& title, const QString& message) {
    ProcessOptions options;
    options.program = QStringLiteral("notify-send");
    options.arguments = linux_notify_arguments(title, message);
    options.timeout = notification_timings().linux_tool;
    if (!run_process(options).ok())
        log_debug("ostrevan.notifications", QStringLiteral("Failed to show Linux notification"));
}

}  // namespace ostrevan
