/*
 * Records exceptions that nothing caught, on two paths that share report_unhandled_exception.
 * notify catches what escapes an event's handling and lets the event loop go on, while the
 * terminate handler records it and aborts.
 */
#include "manager/shell/ui/manager_application.h"

#include "manager/app/logging.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace ostrevan {

namespace {

[[noreturn]] void unhandled_terminate() {
    report_unhandled_exception(std::current_exception());
    std::abort();
}

}  // namespace

void report_unhandled_exception(std::exception_ptr error) {
    const QString traceback = format_exception(error).trimmed();
    _append_manager_diag(QStringLiteral("[unhandled] ") + traceback);
    // The default handling: the traceback on standard error.
    std::fprintf(stderr, "%s\n", traceback.toLocal8Bit().constData());
    // abort() need not flush open streams.
    std::fflush(stderr);
}

void _install_global_exception_hook() {
    // Replaces the handler for the whole process, not just the calling thread.
    std::set_terminate(unhandled_terminate);
}

ManagerApplication::ManagerApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ManagerApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_unhandled_exception(std::current_exception());
        // The event counts as not handled.
        return false;
    }
}

}  // namespace ostrevan
