/*
 * Checks that opening or revealing a path hands the right absolute path to xdg-open, and that
 * unusable input starts nothing. A shell script takes the place of the real opener: it is found
 * through PATH and writes its arguments to a file under HOME, which the test reads back. The
 * script runs as a process of its own, so a test that expects a call has to wait for that record
 * before comparing it.
 */
#include "manager/app/desktop_actions.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// Puts a fake xdg-open first on PATH that records its arguments, one per line.
class DesktopActionsTest : public test::HomeTest {
protected:
    void SetUp() override {
        old_path_ = qgetenv("PATH");
        // The script writes under a temporary name and then renames it, so the record appears
        // whole. recorded() waits just for the file to exist and could otherwise read it half
        // written.
        home.write(QStringLiteral("bin/xdg-open"),
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/xdg.args.tmp\"\n"
                   "mv \"$HOME/xdg.args.tmp\" \"$HOME/xdg.args\"\n");
        QFile::setPermissions(home.file(QStringLiteral("bin/xdg-open")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The previous PATH stays behind the fake folder because the script itself needs mv.
        qputenv("PATH", home.file(QStringLiteral("bin")).toUtf8() + ":" + old_path_);
    }
    void TearDown() override { qputenv("PATH", old_path_); }

    // Polls for up to 10 seconds. A timeout is a non-fatal failure, so the read below still runs
    // and the caller's comparison is reported too.
    QString recorded() {
        const QString path = home.file(QStringLiteral("xdg.args"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path); }, 10000)) << "xdg-open was not run";
        return QString::fromUtf8(home.read(QStringLiteral("xdg.args")));
    }

    QByteArray old_path_;
};

// The blank in the name matters: the script prints one line per argument, so a path split at the
// blank would be recorded as two lines. The leading tilde has to be expanded before the call, as
// no shell does it here.
TEST_F(DesktopActionsTest, OpenHandsTheAbsoluteFileToXdgOpen) {
    home.write(QStringLiteral("flows/my flow.json"), "{}");
    EXPECT_TRUE(_open_path_in_os(QStringLiteral("~/flows/my flow.json")));
    EXPECT_EQ(recorded().toStdString(), home.file(QStringLiteral("flows/my flow.json")).toStdString() + "\n");
}

TEST_F(DesktopActionsTest, RevealOpensTheFolderOnLinux) {
    home.write(QStringLiteral("flows/a.json"), "{}");
    EXPECT_TRUE(_reveal_path_in_os(home.file(QStringLiteral("flows/a.json"))));
    EXPECT_EQ(recorded().toStdString(), home.file(QStringLiteral("flows")).toStdString() + "\n");
}

TEST_F(DesktopActionsTest, NameThatLooksLikeAnOptionIsPassedAsAPath) {
    home.write(QStringLiteral("--help"), "x");
    // A bare name is resolved against the working directory, which is why the test moves into the
    // home folder. The absolute result starts with a slash, so the opener cannot take it for an
    // option. The directory belongs to the whole process and is put back before the comparison.
    const QString old_cwd = QDir::currentPath();
    QDir::setCurrent(home.path());
    EXPECT_TRUE(_open_path_in_os(QStringLiteral("--help")));
    QDir::setCurrent(old_cwd);
    EXPECT_EQ(recorded().toStdString(), home.file(QStringLiteral("--help")).toStdString() + "\n");
}

TEST_F(DesktopActionsTest, MissingOrUnformablePathsStartNothing) {
    const QString with_nul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
    for (const QString& path : {home.file(QStringLiteral("nope.json")), QString(), with_nul}) {
        EXPECT_FALSE(_open_path_in_os(path));
        EXPECT_FALSE(_reveal_path_in_os(path));
    }
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("xdg.args"))));
    EXPECT_EQ(desktop_target_path(QStringLiteral("~")), home.path());
}

TEST_F(DesktopActionsTest, FalseWhenTheOpenerCannotStart) {
    home.write(QStringLiteral("a.json"), "{}");
    // Replaces PATH entirely, so neither the fake opener nor an installed one can be found.
    // TearDown restores it.
    qputenv("PATH", home.file(QStringLiteral("empty")).toUtf8());
    EXPECT_FALSE(_open_path_in_os(home.file(QStringLiteral("a.json"))));
}

}  // namespace
}  // namespace ostrevan
