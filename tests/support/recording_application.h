#pragma once

// The application object of a test program, without the shell: an
// exception that escapes an event handler or a slot is recorded as the
// program records it ("[unhandled] <traceback>" in the diagnostics log and
// on standard error), and the event loop goes on.

#include "manager/app/logging.h"

#include <QEvent>
#include <QObject>
#include <QString>

#include <cstdio>
#include <exception>

namespace ostrevan::test {

template <typename Application>
class RecordingApplication : public Application {
public:
    using Application::Application;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Application::notify(receiver, event);
        } catch (...) {
            const QString traceback = format_exception(std::current_exception()).trimmed();
            _append_manager_diag(QStringLiteral("[unhandled] ") + traceback);
            std::fprintf(stderr, "%s\n", traceback.toLocal8Bit().constData());
            std::fflush(stderr);
            return false;
        }
    }
};

}  // namespace ostrevan::test
