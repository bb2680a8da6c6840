// Main of the widget test programs: one plain widget application
// (offscreen) for the whole run, so widget and signal tests share one GUI
// thread. It is not the program's own application object: the tests of
// pages link no part of the shell through it.
#include "tests/support/recording_application.h"

#include "manager/app/background.h"
#include "manager/app/platform.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    // The heap as the program sets it at start, for every test alike.
    ostrevan::tune_heap_for_large_documents();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ostrevan::test::RecordingApplication<QApplication> app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A job a test left running (a fetch from a closed port, say) ends
    // before the statics it may use are destroyed.
    if (!ostrevan::wait_for_background_jobs(60'000))
        std::fprintf(stderr, "background jobs still running at exit\n");
    return status;
}
