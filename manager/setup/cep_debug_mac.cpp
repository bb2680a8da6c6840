#include "manager/app/process.h"
#include "manager/setup/host_installers.h"

namespace ostrevan {

QString _enable_cep_debug_mode() {
    // Adobe's hosts load the unsigned extension only with PlayerDebugMode
    // on; the install log says so, since it applies to every CEP extension.
    // Only a write that succeeded counts; one that cannot start or hangs
    // ends the step.
    QList<int> written;
    for (int version = 9; version <= 14; ++version) {
        ProcessOptions options;
        options.program = QStringLiteral("defaults");
        options.arguments = {QStringLiteral("write"), QStringLiteral("com.adobe.CSXS.%1").arg(version),
                             QStringLiteral("PlayerDebugMode"), QStringLiteral("1")};
        options.timeout = std::chrono::seconds(5);
        const ProcessResult result = run_process(options);
        if (!result.started || result.timed_out) break;
        if (result.ok()) written << version;
    }
    return _cep_debug_mode_line(written);
}

}  // namespace ostrevan
