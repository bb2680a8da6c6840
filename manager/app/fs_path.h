#pragma once

// Conversions between the program's text and std::filesystem paths (UTF-8
// on Unix, UTF-16 on Windows), and a join that keeps a single separator.

#include <QString>

#include <filesystem>

namespace ostrevan {

inline std::filesystem::path to_fs_path(const QString& path) {
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(path.toStdString());
#endif
}

inline QString from_fs_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QString::fromStdString(path.string());
#endif
}

inline QString join_path(const QString& base, const QString& name) {
    if (base.endsWith(QLatin1Char('/'))) return base + name;
    return base + QLatin1Char('/') + name;
}

}  // namespace ostrevan
