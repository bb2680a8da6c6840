/*
 * Binds the Git install steps to the real system: an HTTP download, a child process and the
 * LOCALAPPDATA and PATH variables. The URL and digest come from the app context, and the cancel
 * flag is handed to both the download and the installer run. The operations capture their
 * surroundings by reference, which holds because the steps finish before this function returns.
 */
#include "manager/app/app_context.h"
#include "manager/app/http_client.h"
#include "manager/app/native_path.h"
#include "manager/app/process.h"
#include "manager/engine/comfyui_git_windows.h"

namespace ostrevan {

void _auto_install_git_windows(const LineCallback& on_output, const InstallTimings& timings,
                               const std::atomic<bool>* cancel) {
    GitInstallOps ops;
    ops.download = [&](const QString& url, const QString& target, const QString& sha256) {
        HttpRequest request;
        request.url = url;
        request.timeout = timings.git_download_timeout;
        request.cancel = cancel;
        DownloadOptions options;
        options.expected_sha256 = sha256;
        const DownloadResult result = http_download(request, target, options);
        if (result.ok()) return Status::success();
        // An empty error text means that the server answered but the download was not accepted, so
        // the status is told instead, as in "HTTP 404".
        return Status::failure(result.response.error.isEmpty()
                                   ? QStringLiteral("HTTP %1").arg(result.response.status)
                                   : result.response.error);
    };
    ops.run_installer = [&](const QString& installer, const QStringList& arguments, int* exit_code) {
        ProcessOptions options;
        options.program = installer;
        options.arguments = arguments;
        options.null_stdin = true;
        options.new_session = true;  // detached from the manager's console
        options.timeout = timings.git_installer_timeout;
        const ProcessResult result = run_process(options, {}, cancel);
        // On both failures the exit code is left unwritten, as there is none worth reading.
        if (!result.started) return Status::failure(result.error);
        if (result.timed_out) return Status::failure(QStringLiteral("the installer did not finish in time"));
        *exit_code = result.exit_code;
        // Success here means only that the installer ran; a nonzero exit code is judged by
        // auto_install_git_windows_with.
        return Status::success();
    };
    ops.local_app_data = [] { return qEnvironmentVariable("LOCALAPPDATA"); };
    ops.get_path = [] { return qEnvironmentVariable("PATH"); };
    ops.set_path = [](const QString& path) { set_environment_variable("PATH", path); };
    auto_install_git_windows_with(ops, app_context().env.git_windows_installer_url,
                                  app_context().env.git_windows_installer_sha256, on_output);
}

}  // namespace ostrevan
