#include "manager/app/app_context.h"

#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// "~" as Python's expanduser reads it on Unix: alone or before "/", never
// inside a name or before another user's name.
TEST(AppContext, HomeIsExpandedOnlyAtTheStart) {
    struct Case {
        const char* path;
        const char* expanded;
    };
    const Case cases[] = {
        {"~", "/home/jo"},        {"~/", "/home/jo/"},      {"~/ComfyUI/models", "/home/jo/ComfyUI/models"},
        {"~other/x", "~other/x"}, {"/opt/~/x", "/opt/~/x"}, {"", ""},
        {" ~/x", " ~/x"},         {"~~/x", "~~/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_home(QString::fromUtf8(c.path), QStringLiteral("/home/jo")),
                  QString::fromUtf8(c.expanded))
            << c.path;
    }
    test::TestHome home;
    EXPECT_EQ(expand_home(QStringLiteral("~/x")), app_context().home + QStringLiteral("/x"));
}

}  // namespace
}  // namespace ostrevan
