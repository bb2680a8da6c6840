#include "manager/setup/install_helpers.h"

#include "manager/app/files.h"
#include "manager/engine/comfyui_tree.h"
#include "manager/engine/fs_path.h"

#include <cerrno>
#include <filesystem>

namespace ostrevan {

namespace fs = std::filesystem;

void _emit_install_log(const InstallLogCallback& on_log, const QString& message) {
    if (!on_log) return;
    try {
        on_log(message);
    } catch (...) {
        // The log is a courtesy; the install goes on.
    }
}

QString _path_status(const QString& path, const QString& kind) {
    std::error_code ec;
    const fs::file_status st = fs::status(to_fs_path(path), ec);
    bool ok = false;
    if (!ec) {
        if (kind == QLatin1String("dir")) {
            ok = fs::is_directory(st);
        } else if (kind == QLatin1String("file")) {
            ok = fs::is_regular_file(st);
        } else {
            ok = fs::exists(st);
        }
    }
    return ok ? QStringLiteral("ok") : QStringLiteral("missing");
}

QString _text_contains(const QString& path, const QString& needle) {
    const std::optional<QByteArray> bytes = read_file_bytes(path);
    if (!bytes) return QStringLiteral("missing");
    QString text = QString::fromUtf8(*bytes);
    text.remove(QChar(QChar::ReplacementCharacter));
    return text.contains(needle) ? QStringLiteral("ok") : QStringLiteral("missing");
}

QString _format_install_result(const QString& summary, const std::optional<QString>& target, const QStringList& checks,
                               const std::vector<std::pair<QString, std::optional<QString>>>& extras) {
    QStringList parts{summary};
    if (target) parts << QStringLiteral("target=") + *target;
    for (const auto& [key, value] : extras) {
        if (!value) continue;
        const QString text = value->trimmed();
        if (!text.isEmpty()) parts << key + QLatin1Char('=') + text;
    }
    if (!checks.isEmpty()) parts << QStringLiteral("verify=") + checks.join(QStringLiteral("; "));
    return parts.join(QStringLiteral(" | "));
}

bool _is_permission_error(const std::error_code& error) {
    if (!error) return false;
    if (error == std::errc::permission_denied) return true;
#ifdef _WIN32
    if (error.category() == std::system_category() && error.value() == 5) return true;  // ERROR_ACCESS_DENIED
    return error.category() == std::generic_category() && error.value() == EACCES;
#else
    return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
           error.value() == EACCES;
#endif
}

bool _is_windows_program_files_path(const QString& path, HostSystem system) {
    return system == HostSystem::Windows && path.toLower().contains(QLatin1String("program files"));
}

namespace {

bool left_out(const fs::directory_entry& entry) {
    const QString name = from_fs_path(entry.path().filename());
    if (name == QLatin1String("__pycache__") || name == QLatin1String(".DS_Store")) return true;
    std::error_code ec;
    return name.endsWith(QLatin1String(".pyc")) && !entry.is_directory(ec);
}

Status copy_failure(const QString& what, const fs::path& path, const std::error_code& ec) {
    return Status::failure(QStringLiteral("Could not %1 %2: %3").arg(what, from_fs_path(path), QString::fromLocal8Bit(ec.message())));
}

Status copy_level(const QString& source, const QString& destination) {
    std::error_code ec;
    fs::create_directory(to_fs_path(destination), ec);
    if (ec) return copy_failure(QStringLiteral("create"), to_fs_path(destination), ec);
    fs::directory_iterator it(to_fs_path(source), ec);
    if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec);
        if (left_out(*it)) continue;
        const QString name = from_fs_path(it->path().filename());
        const std::optional<QString> target = safe_child_path(destination, name);
        if (!target) return Status::failure(QStringLiteral("Refusing to copy %1 outside %2").arg(name, destination));
        const fs::path to = to_fs_path(*target);
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec)) {
            fs::copy_symlink(it->path(), to, ec);
            if (ec) return copy_failure(QStringLiteral("copy"), it->path(), ec);
        } else if (it->is_directory(kind_ec)) {
            if (Status sub = copy_level(from_fs_path(it->path()), *target); !sub) return sub;
            fs::permissions(to, it->status().permissions(), ec);
            if (ec) return copy_failure(QStringLiteral("set the mode of"), to, ec);
        } else if (it->is_regular_file(kind_ec)) {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
            if (ec) return copy_failure(QStringLiteral("copy"), it->path(), ec);
            fs::permissions(to, it->status().permissions(), ec);
            if (ec) return copy_failure(QStringLiteral("set the mode of"), to, ec);
            const fs::file_time_type stamp = fs::last_write_time(it->path(), ec);
            if (!ec) fs::last_write_time(to, stamp, ec);
            if (ec) return copy_failure(QStringLiteral("keep the time of"), to, ec);
        }
        // Devices, sockets and pipes have no place in a plug-in.
    }
    if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec);
    return Status::success();
}

}  // namespace

Status _copy_plugin_tree(const QString& source, const QString& destination, const InstallLogCallback& on_log) {
    std::error_code ec;
    if (!fs::is_directory(to_fs_path(source), ec)) {
        return Status::failure(QStringLiteral("Plugin source folder not found: ") + source);
    }
    const LineCallback safe_log = [&on_log](const QString& line) { _emit_install_log(on_log, line); };
    if (path_lexists(destination) && !_remove_path_hard(destination, safe_log)) {
        return Status::failure(QStringLiteral("Could not remove the old folder ") + destination);
    }
    const fs::path parent = to_fs_path(destination).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return copy_failure(QStringLiteral("create"), parent, ec);
    }
    if (Status copied = copy_level(source, destination); !copied) return copied;
    fs::permissions(to_fs_path(destination), fs::status(to_fs_path(source), ec).permissions(), ec);
    if (ec) return copy_failure(QStringLiteral("set the mode of"), to_fs_path(destination), ec);
    return Status::success();
}

}  // namespace ostrevan
