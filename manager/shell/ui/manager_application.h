#pragma once

#include <QApplication>

namespace ostrevan {

// The application object. An exception that escapes an event handler or a
// slot on the GUI thread is caught where the event is dispatched, recorded
// by the global exception hook, and the event loop goes on.
class ManagerApplication : public QApplication {
    Q_OBJECT
public:
    ManagerApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// From now on every uncaught exception appends "[unhandled] <traceback>" to
// the diagnostics log, then the default handling runs.
void _install_global_exception_hook();
// Records the exception in flight the way the hook does; for the dispatcher.
void report_unhandled_exception(std::exception_ptr error);

}  // namespace ostrevan
