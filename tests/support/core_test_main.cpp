// Main of the test programs of widget-free code: they link ostrevan_core
// and not the widgets, so a rule that leans on a widget fails to link. One
// core application for the whole run.
#include "tests/support/recording_application.h"

#include "manager/app/background.h"
#include "manager/app/platform.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    // The heap as the program sets it at start, for every test alike.
    ostrevan::tune_heap_for_large_documents();
    ostrevan::test::RecordingApplication<QCoreApplication> app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A job a test left running ends before the statics it may use are destroyed.
    if (!ostrevan::wait_for_background_jobs(60'000))
        std::fprintf(stderr, "background jobs still running at exit\n");
    return status;
}
