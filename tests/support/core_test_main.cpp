// Main of the test programs of widget-free code: they link ostrevan_core
// and not the widgets, so a rule that leans on a widget fails to link. One
// core application for the whole run; an exception escaping a slot is
// recorded as the program records it.
#include "manager/app/background.h"
#include "manager/app/logging.h"
#include "manager/app/platform.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

namespace {

class CoreTestApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QCoreApplication::notify(receiver, event);
        } catch (...) {
            const QString traceback = ostrevan::format_exception(std::current_exception()).trimmed();
            ostrevan::_append_manager_diag(QStringLiteral("[unhandled] ") + traceback);
            std::fprintf(stderr, "%s\n", traceback.toLocal8Bit().constData());
            return false;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The heap as the program sets it at start, for every test alike.
    ostrevan::tune_heap_for_large_documents();
    CoreTestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A job a test left running ends before the statics it may use are destroyed.
    if (!ostrevan::wait_for_background_jobs(60'000)) std::fprintf(stderr, "background jobs still running at exit\n");
    return status;
}
