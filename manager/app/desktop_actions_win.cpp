/*
 * Opens a target through ShellExecuteW and reveals one by starting Explorer with it selected, both
 * after turning Qt's forward slashes into backslashes.
 */
#include "manager/app/desktop_actions.h"

#include "manager/app/process.h"

#include <QDir>

// windows.h must come before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

namespace ostrevan {

bool desktop_open(const QString& target) {
    const std::wstring file = QDir::toNativeSeparators(target).toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number, not a real handle: above 32 means success, the rest are
    // error codes.
    return result > 32;
}

bool desktop_reveal(const QString& target) {
    ProcessOptions options;
    options.program = QStringLiteral("explorer");
    options.arguments = {QStringLiteral("/select,"), QDir::toNativeSeparators(target)};
    return start_detached_process(options);
}

}  // namespace ostrevan
