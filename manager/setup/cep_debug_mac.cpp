#include "manager/app/process.h"
#include "manager/setup/host_installers.h"

namespace ostrevan {

QString _enable_cep_debug_mode() {
    // Adobe's hosts load the unsigned extension only with PlayerDebugMode
    // on; the install log says so, since it applies to every CEP extension.
    int written = 0;
    for (int version = 9; version <= 14; ++version) {
        ProcessOptions options;
        options.program = QStringLiteral("defaults");
        options.arguments = {QStringLiteral("write"), QStringLiteral("com.adobe.CSXS.%1").arg(version),
                             QStringLiteral("PlayerDebugMode"), QStringLiteral("1")};
        options.timeout = std::chrono::seconds(5);
        const ProcessResult result = run_process(options);
        if (!result.started || result.timed_out) break;
        ++written;
    }
    return QStringLiteral("[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS 9 to %1 "
                          "(Adobe hosts now load unsigned CEP extensions)").arg(8 + written);
}

}  // namespace ostrevan
