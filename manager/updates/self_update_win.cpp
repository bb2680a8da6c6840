#include "manager/updates/self_update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <string>
#include <system_error>

// windows.h must come before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#endif

namespace ostrevan {

namespace {

CopyOutcome failed(DWORD code, QString* error) {
    if (error) *error = QString::fromStdString(std::system_category().message(int(code)));
    // The old manager still runs from the target (or a scanner holds it).
    const bool busy =
        code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    return busy ? CopyOutcome::Busy : CopyOutcome::Failed;
}

}  // namespace

void apply_update_package(const QString& package) {
    _apply_windows(package);
}

CopyOutcome copy_program_over(const QString& source, const QString& target, QString* error) {
    const std::wstring from = QDir::toNativeSeparators(source).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    // A copy beside the target (times and attributes kept), moved over it:
    // a copy that breaks off never leaves half a program at the target. The
    // name is this run's own, never an entry someone put there, and the
    // start's sweep of leftovers knows it.
    const QString part_name = QFileInfo(target).absolutePath() + QLatin1Char('/') +
                              replacement_temp_prefix(target) +
                              QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-') +
                              QString::number(QRandomGenerator::system()->generate64(), 36);
    const std::wstring part = QDir::toNativeSeparators(part_name).toStdWString();
    if (!CopyFileW(from.c_str(), part.c_str(), TRUE)) return failed(GetLastError(), error);
    if (!MoveFileExW(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileW(part.c_str());
        return failed(code, error);
    }
    return CopyOutcome::Copied;
}

QStringList process_arguments(int, char**) {
    // The wide command line: argv is in the local code page.
    QStringList arguments;
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) return arguments;
    for (int i = 1; i < count; ++i) arguments << QString::fromWCharArray(words[i]);
    LocalFree(words);
    return arguments;
}

}  // namespace ostrevan
