// Shared main of the test executables: one application object (offscreen)
// for the whole run, so widget and signal tests share one GUI thread, and
// exceptions escaping a slot are recorded as in the program.
#include "manager/shell/ui/manager_application.h"

#include "manager/app/background.h"
#include "manager/app/platform.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    // The heap as the program sets it at start, for every test alike.
    ostrevan::tune_heap_for_large_documents();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ostrevan::ManagerApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A job a test left running (a fetch from a closed port, say) ends
    // before the statics it may use are destroyed.
    if (!ostrevan::wait_for_background_jobs(60'000)) std::fprintf(stderr, "background jobs still running at exit\n");
    return status;
}
