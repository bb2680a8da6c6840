/*
 * Readies the process before the rest of the program runs. prepare_start installs the context,
 * makes the data folder it names, opens the log inside that folder, sets the terminate handler and
 * points SSL_CERT_FILE at a CA bundle. The order matters, since each of the folder and the log
 * depends on what came before it, and a failure of either ends the start with 1.
 */
#include "manager/app/entry.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/logging.h"
#include "manager/app/native_path.h"
#include "manager/app/platform.h"

#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace ostrevan {

namespace {

[[noreturn]] void log_uncaught_and_abort() {
    log_message("ostrevan", LogLevel::Critical, QStringLiteral("Uncaught exception"),
                format_exception(std::current_exception()));
    std::abort();
}

}  // namespace

QString application_ca_bundle() {
    const AppContext& c = app_context();
    // A bundle shipped with the application wins over the system's.
    const QStringList candidates = {
        c.resource_dir.isEmpty() ? QString() : c.resource_dir + QStringLiteral("/cacert.pem"),
        c.own_files_dir.isEmpty() ? QString() : c.own_files_dir + QStringLiteral("/cacert.pem"),
        QStringLiteral("/etc/ssl/certs/ca-certificates.crt"),
        QStringLiteral("/etc/pki/tls/certs/ca-bundle.crt"),
        QStringLiteral("/etc/ssl/cert.pem"),
    };
    // The first candidate that is a file wins; an empty result makes apply_ssl_cert_file do
    // nothing.
    for (const QString& path : candidates) {
        if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
    }
    return {};
}

void apply_ssl_cert_file(const QString& bundle) {
    // A variable that is set, even to an empty value, is left as it is.
    if (qEnvironmentVariableIsSet("SSL_CERT_FILE") || bundle.isEmpty()) return;
    set_environment_variable("SSL_CERT_FILE", bundle);
}

int prepare_start(QString* message) {
    tune_heap_for_large_documents();
    AppContext::install(AppContext::from_environment());
    const AppContext& context = app_context();
    const auto cannot_start = [message](const QString& reason) {
        const QString line = QStringLiteral("Ostrevan Manager cannot start: ") + reason;
        std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stdout);
        if (message) *message = line;
        return 1;
    };

    const Status made = ensure_dir(context.data_dir);
    if (!made) return cannot_start(made.message);
    const QString log_path = context.data_dir + QStringLiteral("/manager.log");
    if (!init_logging(log_path))
        return cannot_start(QStringLiteral("the log %1 cannot be written.").arg(log_path));
    // Set only once the log is open, because the handler writes its record there before it aborts.
    std::set_terminate(log_uncaught_and_abort);
    log_info("ostrevan", QStringLiteral("Ostrevan Manager starting"));
    apply_ssl_cert_file(application_ca_bundle());
    return 0;
}

}  // namespace ostrevan
