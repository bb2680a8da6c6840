// The installers' shared helpers: the install result text, the check
// helpers, the install log callback, the path tests and the tree copy.
#include "manager/setup/install_helpers.h"
#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevan::test {
namespace {

struct ResultCase {
    const char* name;
    std::optional<QString> target;
    QStringList checks;
    std::vector<std::pair<QString, std::optional<QString>>> extras;
    const char* expected;
};

class FormatInstallResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(FormatInstallResultTest, BuildsTheLine) {
    const ResultCase& c = GetParam();
    EXPECT_EQ(_format_install_result(QStringLiteral("Installed Blender addon"), c.target, c.checks, c.extras),
              QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Results, FormatInstallResultTest,
    ::testing::Values(
        ResultCase{"SummaryOnly", std::nullopt, {}, {}, "Installed Blender addon"},
        ResultCase{"Full",
                   QStringLiteral("/addons/ostrevan_bridge"),
                   {QStringLiteral("addon_dir=ok"), QStringLiteral("init=ok"), QStringLiteral("core=ok")},
                   {},
                   "Installed Blender addon | target=/addons/ostrevan_bridge | verify=addon_dir=ok; init=ok; core=ok"},
        ResultCase{"ExtrasInOrderTrimmedEmptyLeftOut",
                   QStringLiteral("/t"),
                   {QStringLiteral("hook=prepend")},
                   {{QStringLiteral("version"), QStringLiteral(" 1.2 ")},
                    {QStringLiteral("empty"), QStringLiteral("   ")},
                    {QStringLiteral("missing"), std::nullopt},
                    {QStringLiteral("source"), QStringLiteral("cache")}},
                   "Installed Blender addon | target=/t | version=1.2 | source=cache | verify=hook=prepend"},
        ResultCase{"ExtrasWithoutChecks", std::nullopt, {}, {{QStringLiteral("note"), QStringLiteral("n/a")}},
                   "Installed Blender addon | note=n/a"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

using InstallHelpersTest = HomeTest;

TEST_F(InstallHelpersTest, PathStatusByKind) {
    home.write(QStringLiteral("f.txt"), "x");
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("d"))));
    ASSERT_EQ(::symlink(home.file(QStringLiteral("gone")).toUtf8().constData(), home.file(QStringLiteral("broken")).toUtf8().constData()), 0);
    const struct {
        const char* path;
        const char* kind;
        const char* status;
    } cases[] = {{"f.txt", "file", "ok"},  {"f.txt", "dir", "missing"}, {"f.txt", "any", "ok"},
                 {"d", "dir", "ok"},       {"d", "file", "missing"},    {"d", "any", "ok"},
                 {"none", "any", "missing"}, {"broken", "any", "missing"}};
    for (const auto& c : cases) {
        EXPECT_EQ(_path_status(home.file(QLatin1String(c.path)), QLatin1String(c.kind)), QLatin1String(c.status))
            << c.path << " " << c.kind;
    }
    EXPECT_EQ(_path_status(home.file(QStringLiteral("d"))), QStringLiteral("ok"));
}

TEST_F(InstallHelpersTest, TextContainsDropsUndecodableBytes) {
    home.write(QStringLiteral("userSetup.py"), "import os\n# ostrev\xFF" "an-bridge begin\n");
    const QString file = home.file(QStringLiteral("userSetup.py"));
    EXPECT_EQ(_text_contains(file, QStringLiteral("ostrevan-bridge begin")), QStringLiteral("ok"));
    EXPECT_EQ(_text_contains(file, QStringLiteral("ostrevan-bridge end")), QStringLiteral("missing"));
    EXPECT_EQ(_text_contains(home.file(QStringLiteral("none.py")), QStringLiteral("import")), QStringLiteral("missing"));
}

TEST_F(InstallHelpersTest, LogCallbackFailuresAreSwallowed) {
    QStringList lines;
    _emit_install_log([&lines](const QString& line) { lines << line; }, QStringLiteral("[OK] a"));
    EXPECT_EQ(lines, QStringList{QStringLiteral("[OK] a")});
    EXPECT_NO_THROW(_emit_install_log([](const QString&) { throw std::runtime_error("broken log"); }, QStringLiteral("x")));
    EXPECT_NO_THROW(_emit_install_log({}, QStringLiteral("x")));

    // A broken log does not stop a copy either.
    home.write(QStringLiteral("src/a.py"), "a");
    home.write(QStringLiteral("dst/old.py"), "old");
    EXPECT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), home.file(QStringLiteral("dst")),
                                  [](const QString&) { throw std::runtime_error("broken log"); }));
    EXPECT_EQ(home.read(QStringLiteral("dst/a.py")), "a");
}

TEST(InstallPathTest, PermissionErrors) {
    EXPECT_TRUE(_is_permission_error(std::make_error_code(std::errc::permission_denied)));
    EXPECT_TRUE(_is_permission_error(std::error_code(EACCES, std::system_category())));
    EXPECT_FALSE(_is_permission_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_FALSE(_is_permission_error(std::make_error_code(std::errc::operation_not_permitted)));
    EXPECT_FALSE(_is_permission_error(std::error_code()));
}

TEST(InstallPathTest, WindowsProgramFolders) {
    EXPECT_TRUE(_is_windows_program_files_path(QStringLiteral("C:\\Program Files\\Side Effects"), HostSystem::Windows));
    EXPECT_TRUE(_is_windows_program_files_path(QStringLiteral("c:/PROGRAM FILES (x86)/Maya"), HostSystem::Windows));
    EXPECT_FALSE(_is_windows_program_files_path(QStringLiteral("C:/Users/me/Documents"), HostSystem::Windows));
    EXPECT_FALSE(_is_windows_program_files_path(QStringLiteral("/Program Files/x"), HostSystem::MacOS));
    EXPECT_FALSE(_is_windows_program_files_path(QStringLiteral("/Program Files/x"), HostSystem::Linux));
}

// ---- Tree copy ----

TEST_F(InstallHelpersTest, TreeCopyLeavesOutCachesAndKeepsModesAndTimes) {
    home.write(QStringLiteral("src/plugin/__init__.py"), "init");
    home.write(QStringLiteral("src/plugin/run.sh"), "#!/bin/sh\n");
    home.write(QStringLiteral("src/plugin/__pycache__/x.cpython-311.pyc"), "c");
    home.write(QStringLiteral("src/plugin/old.pyc"), "c");
    home.write(QStringLiteral("src/plugin/deep/more/.DS_Store"), "c");
    home.write(QStringLiteral("src/plugin/deep/more/kept.pyc.txt"), "k");
    home.write(QStringLiteral("src/.DS_Store"), "c");
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("src/plugin/.DS_Store/inner"))));
    const QString run = home.file(QStringLiteral("src/plugin/run.sh"));
    ASSERT_EQ(::chmod(run.toUtf8().constData(), 0750), 0);
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    {
        QFile f(run);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    home.write(QStringLiteral("dst/stale.py"), "stale");

    ASSERT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), home.file(QStringLiteral("dst"))));

    QStringList copied;
    const QString dst = home.file(QStringLiteral("dst"));
    for (QDirIterator it(dst, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
         it.hasNext();) {
        copied << QDir(dst).relativeFilePath(it.next());
    }
    copied.sort();
    EXPECT_EQ(copied, (QStringList{"plugin", "plugin/__init__.py", "plugin/deep", "plugin/deep/more",
                                   "plugin/deep/more/kept.pyc.txt", "plugin/run.sh"}));
    EXPECT_EQ(file_mode(home.file(QStringLiteral("dst/plugin/run.sh"))), 0750);
    EXPECT_EQ(QFileInfo(home.file(QStringLiteral("dst/plugin/run.sh"))).lastModified().toUTC(), stamp);
}

TEST_F(InstallHelpersTest, DestinationLinkIsRemovedAndItsTargetStays) {
    home.write(QStringLiteral("src/a.py"), "new");
    home.write(QStringLiteral("elsewhere/keep.txt"), "keep");
    const QString dst = home.file(QStringLiteral("hosts/plugin"));
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("hosts"))));
    ASSERT_EQ(::symlink(home.file(QStringLiteral("elsewhere")).toUtf8().constData(), dst.toUtf8().constData()), 0);

    ASSERT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), dst));

    EXPECT_FALSE(QFileInfo(dst).isSymLink());
    EXPECT_EQ(home.read(QStringLiteral("hosts/plugin/a.py")), "new");
    EXPECT_EQ(home.read(QStringLiteral("elsewhere/keep.txt")), "keep");
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("elsewhere/a.py"))));
}

TEST_F(InstallHelpersTest, LinksInsideTheSourceStayLinks) {
    home.write(QStringLiteral("src/real.py"), "r");
    ASSERT_EQ(::symlink("real.py", home.file(QStringLiteral("src/alias.py")).toUtf8().constData()), 0);
    ASSERT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), home.file(QStringLiteral("out/dst"))));
    const QFileInfo alias(home.file(QStringLiteral("out/dst/alias.py")));
    EXPECT_TRUE(alias.isSymLink());
    EXPECT_EQ(alias.symLinkTarget(), home.file(QStringLiteral("out/dst/real.py")));
}

TEST_F(InstallHelpersTest, MissingSourceFailsAndKeepsTheDestination) {
    home.write(QStringLiteral("dst/old.py"), "old");
    const Status copied = _copy_plugin_tree(home.file(QStringLiteral("nowhere")), home.file(QStringLiteral("dst")));
    EXPECT_FALSE(copied.ok);
    EXPECT_EQ(copied.message, QStringLiteral("Plugin source folder not found: ") + home.file(QStringLiteral("nowhere")));
    EXPECT_EQ(home.read(QStringLiteral("dst/old.py")), "old");
}

}  // namespace
}  // namespace ostrevan::test
