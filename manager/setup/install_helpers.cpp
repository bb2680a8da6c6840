#include "manager/setup/install_helpers.h"

#include "manager/app/files.h"
#include "manager/engine/comfyui_tree.h"
#include "manager/app/fs_path.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    const std::optional<QByteArray> bytes = read_regular_file(path, file_read_limits().settings_bytes);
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

Status copy_failure(const QString& what, const fs::path& path, const std::error_code& ec, std::error_code* error) {
    if (error) *error = ec;
    return Status::failure(QStringLiteral("Could not %1 %2: %3").arg(what, from_fs_path(path), QString::fromLocal8Bit(ec.message())));
}

Status copy_level(const QString& source, const QString& destination, std::error_code* error) {
    std::error_code ec;
    fs::create_directory(to_fs_path(destination), ec);
    if (ec) return copy_failure(QStringLiteral("create"), to_fs_path(destination), ec, error);
    fs::directory_iterator it(to_fs_path(source), ec);
    if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec, error);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec, error);
        if (left_out(*it)) continue;
        const QString name = from_fs_path(it->path().filename());
        const std::optional<QString> target = safe_child_path(destination, name);
        if (!target) {
            if (error) *error = std::make_error_code(std::errc::invalid_argument);
            return Status::failure(QStringLiteral("Refusing to copy %1 outside %2").arg(name, destination));
        }
        const fs::path to = to_fs_path(*target);
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec)) {
            fs::copy_symlink(it->path(), to, ec);
            if (ec) return copy_failure(QStringLiteral("copy"), it->path(), ec, error);
        } else if (it->is_directory(kind_ec)) {
            if (Status sub = copy_level(from_fs_path(it->path()), *target, error); !sub) return sub;
            fs::permissions(to, it->status().permissions(), ec);
            if (ec) return copy_failure(QStringLiteral("set the mode of"), to, ec, error);
        } else if (it->is_regular_file(kind_ec)) {
            // The folder is new, so the file must be too: whatever stands
            // there (a link put in meanwhile) makes the copy fail instead of
            // being written through.
            fs::copy_file(it->path(), to, fs::copy_options::none, ec);
            if (ec) return copy_failure(QStringLiteral("copy"), it->path(), ec, error);
            fs::permissions(to, it->status().permissions(), ec);
            if (ec) return copy_failure(QStringLiteral("set the mode of"), to, ec, error);
            const fs::file_time_type stamp = fs::last_write_time(it->path(), ec);
            if (!ec) fs::last_write_time(to, stamp, ec);
            if (ec) return copy_failure(QStringLiteral("keep the time of"), to, ec, error);
        }
        // Devices, sockets and pipes have no place in a plug-in.
    }
    if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec, error);
    return Status::success();
}

#ifndef _WIN32
// Why `path` could not be replaced, before anything of it is touched: its
// folder must let us remove and create entries, and every folder inside an
// earlier install must be open to us or ours to open (its files keep the
// modes of the plug-in they came from). So a refused install leaves the
// earlier one whole.
std::error_code replace_refusal(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && ::access(QFile::encodeName(from_fs_path(parent)).constData(), W_OK | X_OK) != 0 &&
        errno != ENOENT) {
        return std::error_code(errno, std::generic_category());
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return {};
    std::vector<fs::path> folders{path};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        const QByteArray native = QFile::encodeName(from_fs_path(folder));
        if (::access(native.constData(), R_OK | W_OK | X_OK) != 0) {
            const int why = errno;
            struct ::stat st {};
            if (::lstat(native.constData(), &st) != 0 || st.st_uid != ::geteuid()) {
                return std::error_code(why, std::generic_category());
            }
            // Ours, only closed by its mode: the removal opens it. What it
            // holds cannot be seen before then.
            continue;
        }
        fs::directory_iterator it(folder, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code kind_ec;
            if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) folders.push_back(it->path());
        }
        if (ec) return ec;
    }
    return {};
}
#else
std::error_code replace_refusal(const fs::path&) { return {}; }
#endif

// Removes `path` without following links (a link goes as a link, a folder
// with all it holds); a folder of ours that its mode keeps closed is opened
// to its owner first. The first failure is returned.
std::error_code remove_old(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
    if (fs::is_directory(st)) {
        constexpr fs::perms open = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
        if ((st.permissions() & open) != open) {
            std::error_code ignored;
            fs::permissions(path, open, fs::perm_options::add, ignored);
        }
        std::vector<fs::path> children;
        fs::directory_iterator it(path, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        if (ec) return ec;
        for (const fs::path& child : children) {
            if (const std::error_code failed = remove_old(child)) return failed;
        }
    }
    fs::remove(path, ec);
    return ec;
}

}  // namespace

Status _copy_plugin_tree(const QString& source, const QString& destination, const InstallLogCallback& on_log,
                         std::error_code* error) {
    if (error) error->clear();
    std::error_code ec;
    if (!fs::is_directory(to_fs_path(source), ec)) {
        if (error) *error = std::make_error_code(std::errc::no_such_file_or_directory);
        return Status::failure(QStringLiteral("Plugin source folder not found: ") + source);
    }
    const fs::path dest = to_fs_path(destination);
    if (path_lexists(destination)) {
        if (const std::error_code refused = replace_refusal(dest)) {
            return copy_failure(QStringLiteral("replace"), dest, refused, error);
        }
        if (const std::error_code failed = remove_old(dest)) {
            _emit_install_log(on_log, QStringLiteral("Warning: could not remove %1: %2").arg(destination, QString::fromLocal8Bit(failed.message())));
            if (error) *error = failed;
            return Status::failure(QStringLiteral("Could not remove the old folder %1: %2").arg(destination, QString::fromLocal8Bit(failed.message())));
        }
    }
    const fs::path parent = dest.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return copy_failure(QStringLiteral("create"), parent, ec, error);
    }
    if (Status copied = copy_level(source, destination, error); !copied) return copied;
    fs::permissions(dest, fs::status(to_fs_path(source), ec).permissions(), ec);
    if (ec) return copy_failure(QStringLiteral("set the mode of"), dest, ec, error);
    return Status::success();
}

void _install_file_copy(const QString& source, const QString& destination) {
    const fs::path from = to_fs_path(source);
    const fs::path to = to_fs_path(destination);
    const fs::path temp = to.parent_path() /
        to_fs_path(QStringLiteral(".%1.tmp-%2").arg(from_fs_path(to.filename()))
                       .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
    std::error_code ec;
    // A new name beside the destination, renamed over it: a link or any
    // other entry there is replaced itself, never written through.
    fs::copy_file(from, temp, fs::copy_options::none, ec);
    if (!ec) fs::permissions(temp, fs::status(from, ec).permissions(), ec);
    if (!ec) {
        const fs::file_time_type stamp = fs::last_write_time(from, ec);
        if (!ec) fs::last_write_time(temp, stamp, ec);
    }
    if (!ec) fs::rename(temp, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("copy", from, to, ec);
    }
}

QString _fs_error_text(const fs::filesystem_error& error) {
    QString text = QStringLiteral("[Errno %1] %2").arg(error.code().value()).arg(QString::fromStdString(error.code().message()));
    if (!error.path1().empty()) text += QStringLiteral(": '%1'").arg(QDir::toNativeSeparators(from_fs_path(error.path1())));
    return text;
}

QString _move_aside(const fs::path& path, const fs::path& target_dir, const QString& label, fs::path* moved_to) {
    fs::create_directories(target_dir);
    fs::path target = target_dir / path.filename();
    const fs::path stem = path.filename().stem();
    const fs::path extension = path.filename().extension();
    for (int n = 1; fs::exists(fs::symlink_status(target)); ++n) {
        fs::path numbered = stem;
        numbered += "_";
        numbered += std::to_string(n);
        numbered += extension;
        target = target_dir / numbered;
    }
    fs::rename(path, target);
    if (moved_to) *moved_to = target;
    return QStringLiteral("retired legacy %1 %2").arg(label, QDir::toNativeSeparators(from_fs_path(path)));
}

}  // namespace ostrevan
