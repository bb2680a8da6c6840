/*
 * Checks how a ComfyUI root is picked from a chosen folder. A table of small file trees is built
 * below a fresh base folder, and the path returned for that base is compared with the expected
 * one. Separate tests cover input that names no folder and subfolders reached through a link.
 */
#include "manager/engine/comfyui_root.h"

#include "tests/support/test_home.h"

#include <QDir>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::HomeTest;

struct RootCase {
    const char* name;
    std::vector<const char*> files;  // files to make below the base ("/" ends a folder)
    const char* expected;            // relative to the base; "." the base; nullptr: none
};

class ResolveComfyuiRootTest : public HomeTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(ResolveComfyuiRootTest, FindsTheFirstRoot) {
    const RootCase& c = GetParam();
    const QString base = home.file(QStringLiteral("pick"));
    // The base is made even when a case lists no files, so EmptyFolder tests an existing empty
    // folder and not a missing one.
    QDir().mkpath(base);
    for (const char* f : c.files) {
        const QString rel = QString::fromUtf8(f);
        // A trailing slash makes a folder, so "main.py/" yields a folder named main.py, which must
        // not count as the marker file.
        if (rel.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(base + QLatin1Char('/') + rel);
        } else {
            home.write(QStringLiteral("pick/") + rel, "x");
        }
    }
    const std::optional<QString> root = resolve_comfyui_root(base);
    if (!c.expected) {
        EXPECT_FALSE(root.has_value()) << root.value_or(QString()).toStdString();
    } else {
        const QString want = QString::fromUtf8(c.expected) == QLatin1String(".")
                                 ? base
                                 : base + QLatin1Char('/') + QString::fromUtf8(c.expected);
        // Stops here on an empty result, because the next line dereferences it.
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(want, *root);
    }
}

// The trees pin the search order as well as the matches. In NamedSubfolderFirst, "aaa" sorts
// before "ComfyUI" yet the known name must win; in PortableBeforeItsInner the outer folder wins
// over the ComfyUI inside it. An arbitrary subfolder is searched for its own ComfyUI, but
// a/b/main.py is not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveComfyuiRootTest,
    ::testing::Values(RootCase{"Itself", {"main.py", "ComfyUI/main.py"}, "."},
                      RootCase{"ComfyuiMarkerFile", {"comfyui"}, "."},
                      RootCase{"MainPyFolderIsNoRoot", {"main.py/", "other/x"}, nullptr},
                      RootCase{"NamedSubfolderFirst", {"ComfyUI/main.py", "aaa/main.py"}, "ComfyUI"},
                      RootCase{"LowerCaseName", {"comfyui/main.py"}, "comfyui"},
                      RootCase{"ManagedName", {"comfyui_ostrevan/main.py"}, "comfyui_ostrevan"},
                      RootCase{
                          "PortableBeforeItsInner",
                          {"ComfyUI_windows_portable/main.py", "ComfyUI_windows_portable/ComfyUI/main.py"},
                          "ComfyUI_windows_portable"},
                      RootCase{"PortableInner",
                               {"ComfyUI_windows_portable/ComfyUI/main.py"},
                               "ComfyUI_windows_portable/ComfyUI"},
                      RootCase{"AnySubfolder", {"mytree/main.py"}, "mytree"},
                      RootCase{"AnySubfolderComfyUI", {"mytree/ComfyUI/main.py"}, "mytree/ComfyUI"},
                      RootCase{"TwoLevelsIsTooDeep", {"a/b/main.py"}, nullptr},
                      RootCase{"EmptyFolder", {}, nullptr},
                      RootCase{"FilesOnly", {"readme.txt", "models/"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing optional, a null string, an absent path and a plain file must each give an empty
// result.
TEST_F(HomeTest, ResolveComfyuiRootNothingForMissingOrNull) {
    EXPECT_FALSE(resolve_comfyui_root(std::nullopt));
    EXPECT_FALSE(resolve_comfyui_root(QString()));
    EXPECT_FALSE(resolve_comfyui_root(home.file(QStringLiteral("absent"))));
    home.write(QStringLiteral("plain.txt"), "x");
    EXPECT_FALSE(resolve_comfyui_root(home.file(QStringLiteral("plain.txt"))));
}

TEST_F(HomeTest, ResolveComfyuiRootFollowsLinkedSubfolders) {
    home.write(QStringLiteral("elsewhere/tree/main.py"), "x");
    QDir().mkpath(home.file(QStringLiteral("pick")));
    ASSERT_TRUE(
        QFile::link(home.file(QStringLiteral("elsewhere/tree")), home.file(QStringLiteral("pick/linked"))));
    // The expected path goes through the link and is not resolved to elsewhere/tree.
    EXPECT_EQ(home.file(QStringLiteral("pick/linked")),
              resolve_comfyui_root(home.file(QStringLiteral("pick"))));
}

}  // namespace
}  // namespace ostrevan
