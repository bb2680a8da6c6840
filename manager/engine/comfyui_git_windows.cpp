/*
 * Carries out the Git for Windows install as one fixed sequence: make a temporary folder, insist
 * on a pinned digest, download, run the installer silently, then extend PATH. Every touch on the
 * system goes through the callbacks in GitInstallOps, so the order of steps is kept apart from how
 * each is done. Nothing is returned: success and failure alike reach the caller only as output
 * lines, so a caller that must know the result has to probe for Git afterwards.
 */
#include "manager/engine/comfyui_git_windows.h"

#include "manager/app/fs_path.h"

#include <QTemporaryDir>

namespace ostrevan {

QStringList git_windows_installer_arguments() {
    return {QStringLiteral("/VERYSILENT"),  QStringLiteral("/SUPPRESSMSGBOXES"),
            QStringLiteral("/NORESTART"),   QStringLiteral("/NOCANCEL"),
            QStringLiteral("/SP-"),         QStringLiteral("/CLOSEAPPLICATIONS"),
            QStringLiteral("/CURRENTUSER"), QStringLiteral("/COMPONENTS=ext,ext\\shellhere,assoc")};
}

QStringList git_windows_path_folders(const QString& local_app_data) {
    return {local_app_data + QStringLiteral("\\Programs\\Git\\cmd"),
            local_app_data + QStringLiteral("\\Programs\\Git\\bin"),
            QStringLiteral("C:\\Program Files\\Git\\cmd"), QStringLiteral("C:\\Program Files\\Git\\bin")};
}

void auto_install_git_windows_with(const GitInstallOps& ops, const QString& installer_url,
                                   const QString& installer_sha256, const LineCallback& on_output) {
    const auto report = [&](const QString& line) {
        if (on_output) on_output(line);
    };
    const auto failed = [&](const QString& reason) {
        report(QStringLiteral("Failed to install Git: %1").arg(reason));
    };

    // The folder lives until this function returns, so run_installer must not come back while the
    // installer still needs its file.
    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/ov_git_XXXXXX"));  // removed in every case
    if (!temp.isValid()) return failed(temp.errorString());
    if (installer_sha256.trimmed().isEmpty()) {
        // A downloaded installer runs with the user's rights: never unchecked.
        return failed(QStringLiteral("no SHA-256 digest is pinned for the Git for Windows installer"));
    }
    report(QStringLiteral("Downloading Git for Windows..."));
    const QString installer = join_path(temp.path(), QLatin1String(GIT_WINDOWS_INSTALLER_FILE));
    if (const Status got = ops.download(installer_url, installer, installer_sha256.trimmed()); !got) {
        return failed(got.message);
    }
    report(QStringLiteral("Installing Git (this may take a minute)..."));
    // Starts as a failure, so an operation that reports success without setting the code does not
    // pass for a finished install.
    int exit_code = -1;
    if (const Status ran = ops.run_installer(installer, git_windows_installer_arguments(), &exit_code);
        !ran) {
        return failed(ran.message);
    }
    if (exit_code != 0) return report(QStringLiteral("Git installer exited with code %1").arg(exit_code));
    // Reached only after exit code 0; a failed install leaves PATH as it was.
    ops.set_path(prepend_git_windows_path(ops.get_path(), git_windows_path_folders(ops.local_app_data())));
    report(QStringLiteral("Git installed successfully."));
}

}  // namespace ostrevan
