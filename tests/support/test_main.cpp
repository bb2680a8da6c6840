// Shared main of the test executables: one application object (offscreen)
// for the whole run, so widget and signal tests share one GUI thread, and
// exceptions escaping a slot are recorded as in the program.
#include "manager/shell/ui/manager_application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ostrevan::ManagerApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
