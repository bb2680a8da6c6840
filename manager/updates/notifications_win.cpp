#include "manager/app/logging.h"
#include "manager/app/process.h"
#include "manager/updates/notifications.h"

namespace ostrevan {

void _notify_windows(const QString& title, const QString& message) {
    // The toast travels in the environment: the script never holds the
    // notice's text, so nothing of it is evaluated.
    ProcessEnvironment environment = current_process_environment();
    environment.insert(QLatin1String(WINDOWS_TOAST_XML_VARIABLE), windows_toast_xml(title, message));
    ProcessOptions options;
    options.program = QStringLiteral("powershell");
    options.arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-Command"), windows_toast_script()};
    options.environment = std::move(environment);
    options.timeout = notification_timings().windows_tool;
    if (!run_process(options).ok()) {
        log_debug("ostrevan.notifications", QStringLiteral("Failed to show Windows notification"));
    }
}

}  // namespace ostrevan
