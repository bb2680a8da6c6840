// The start-up record on its own: guarded steps, their defaults, the issue
// entries and the recovery hint.
#include "manager/shell/ui/startup_sequence.h"

#include "manager/app/logging.h"
#include "tests/support/test_home.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrevan {
namespace {

// One guarded step: its stage name, whether its body throws, and what the caller should get back.
struct StartupStepCase {
    const char* stage;
    bool fails;
    int expected;  // the step's value, or the default on failure
};

TEST(StartupSequenceTest, AFailingStepIsRecordedAndYieldsItsDefault) {
    test::TestHome home;
    StartupSequence startup;
    startup.begin();
    const QString id = startup.diagnostic_id();
    // The first part is taken from the id itself, so this fixes the form and the process id, not
    // the first part's value. With process 4321, "abc-4321" passes and "a-b-4321" fails, since
    // "a-4321" is expected.
    EXPECT_EQ(id, QStringLiteral("%1-%2")
                      .arg(id.section(QLatin1Char('-'), 0, 0))
                      .arg(QCoreApplication::applicationPid()));
    EXPECT_TRUE(startup.recovery_hint().isEmpty());

    const StartupStepCase cases[] = {
        {"load_config", false, 7},
        {"service_state_load", true, -1},
        {"init_language", false, 3},
        {"show_main_tabs", true, -1},
    };
    QStringList expected_issues;
    for (const StartupStepCase& c : cases) {
        SCOPED_TRACE(c.stage);
        // The last argument is the default. For "service_state_load" the body throws, so the value
        // is -1 and the issue ends in "error=broken service_state_load".
        const int value = startup.run_step<int>(
            c.stage,
            [&]() -> int {
                if (c.fails) throw std::runtime_error("broken " + std::string(c.stage));
                return c.expected;
            },
            -1);
        EXPECT_EQ(value, c.expected);
        if (c.fails)
            expected_issues
                << QStringLiteral("startup_id=%1 stage=%2 error=broken %2").arg(id, QLatin1String(c.stage));
    }
    bool ran = false;
    // Steps without a value take no default; a failing one still leaves an issue, and the
    // exception does not reach the caller.
    startup.run_step("ps_sidecar_start", [&] { ran = true; });
    EXPECT_TRUE(ran);
    startup.run_step("ae_sidecar_start", [] { throw std::runtime_error("no sidecar"); });
    expected_issues << QStringLiteral("startup_id=%1 stage=ae_sidecar_start error=no sidecar").arg(id);

    // Compares the whole list, so order counts and the steps that succeeded must have added
    // nothing.
    EXPECT_EQ(startup.issues(), expected_issues);
    // Three issues: two failing cases from the table and the failed After Effects step.
    EXPECT_EQ(startup.recovery_hint(),
              QStringLiteral("Startup recovered with 3 issue(s). Diagnostic ID: %1. Log: %2")
                  .arg(id, _manager_diag_log_path()));

    // A new start-up forgets the old issues.
    startup.begin();
    EXPECT_TRUE(startup.issues().isEmpty());
    EXPECT_TRUE(startup.recovery_hint().isEmpty());
}

}  // namespace
}  // namespace ostrevan
