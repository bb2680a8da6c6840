#include "manager/updates/self_update.h"

#include <QCoreApplication>

#include <filesystem>
#include <system_error>

namespace ostrevan {

namespace fs = std::filesystem;

namespace {

// The old manager may still run from the target: where the system refuses
// for that, the replacer tries again.
bool busy(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::text_file_busy || ec == std::errc::device_or_resource_busy;
}

CopyOutcome failed(const std::error_code& ec, QString* error) {
    if (error) *error = QString::fromLocal8Bit(ec.message().c_str());
    return busy(ec) ? CopyOutcome::Busy : CopyOutcome::Failed;
}

}  // namespace

CopyOutcome copy_program_over(const QString& source, const QString& target, QString* error) {
    const fs::path from(source.toStdU16String());
    const fs::path to(target.toStdU16String());
    // A copy beside the target, renamed over it: a copy that breaks off
    // never leaves half a program at the target.
    const fs::path part(
        (target + QStringLiteral(".new-") + QString::number(QCoreApplication::applicationPid()))
            .toStdU16String());
    std::error_code ec;
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        std::error_code ignored;
        fs::last_write_time(part, fs::last_write_time(from, ignored), ignored);
        fs::rename(part, to, ec);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return failed(ec, error);
    }
    return CopyOutcome::Copied;
}

QStringList process_arguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

}  // namespace ostrevan
