// One "Update All" of the plug-ins as the Updates page runs it, for trials
// that kill it or fill the disk from outside: the update server, HOME and
// the host folders come from the environment (OSTREVAN_UPDATE_BASE_URL,
// HOME and the settings there).
//   bench_plugin_update_run --run    check, then update every offered plug-in;
//                                    one line per plug-in, then "done"
//   bench_plugin_update_run --start  only what a start does with leftovers
//                                    of a killed run, then "started"
// Without either it does nothing (CI's pass over the benchmarks).
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/setup/install_helpers.h"
#include "manager/setup/plugin_reinstall.h"
#include "manager/updates/updater.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace ostrevan;
    AppContext::install(AppContext::from_environment());
    if (app.arguments().contains(QStringLiteral("--start"))) {
        const int swept = remove_plugin_staging_leftovers();
        const int restored = restore_interrupted_plugin_updates();
        std::printf("started swept=%d restored=%d\n", swept, restored);
        return 0;
    }
    if (!app.arguments().contains(QStringLiteral("--run"))) {
        std::printf("nothing to do: --run or --start, with HOME and OSTREVAN_UPDATE_BASE_URL of a trial\n");
        return 0;
    }
    const Json settings = load_config();
    int failed = 0;
    for (const PluginUpdate& u : check_plugin_updates()) {
        try {
            const PluginUpdateStep step = run_plugin_update_step(
                u.id, u.name, u.filename, u.available_version, u.sha256, u.installed_version, settings);
            const bool ok = step.reinstall.outcome.value_or(false);
            failed += ok ? 0 : 1;
            std::printf("%s %s %s%s%s\n", ok ? "ok" : "fail", qPrintable(u.id),
                        qPrintable(step.reinstall.message),
                        step.version_error.isEmpty() ? "" : " | version not restored: ",
                        qPrintable(step.version_error));
        } catch (const std::exception& e) {
            ++failed;
            std::printf("fail %s %s\n", qPrintable(u.id), e.what());
        }
        std::fflush(stdout);
    }
    std::printf("done failed=%d\n", failed);
    return failed == 0 ? 0 : 2;
}
