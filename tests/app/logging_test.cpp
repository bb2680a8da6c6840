/*
 * Checks the log's record format, level filter and rotation, the separate startup diagnostics
 * file, and the text made from exceptions. Tests that write records open the log with init_logging
 * first, while the diagnostics, level and exception tests run without it. Results are read back
 * from files under the fixture's home and compared line by line, with patterns standing in for the
 * changing time stamps.
 */
#include "manager/app/logging.h"

#include "tests/support/test_home.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrevan {
namespace {

// TearDown also runs after a failed ASSERT and after tests that never opened a log, so
// shutdown_logging must accept both. It runs before the fixture and its home are destroyed.
class LoggingTest : public test::HomeTest {
protected:
    QString log_path() const { return home.file(QStringLiteral("manager.log")); }
    void TearDown() override { shutdown_logging(); }
};

TEST_F(LoggingTest, RecordLineFormat) {
    ASSERT_TRUE(init_logging(log_path()));
    log_info("ostrevan", QStringLiteral("Ostrevan Manager starting"));
    // The fourth argument is detail text: it follows the record on lines of its own, without a
    // stamp or level.
    log_message("ostrevan.installer", LogLevel::Error, QStringLiteral("failed"),
                QStringLiteral("line 1\nline 2"));
    const QStringList lines =
        QString::fromUtf8(home.read(QStringLiteral("manager.log"))).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 4);
    const QRegularExpression first(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] ostrevan: Ostrevan Manager starting$)"));
    EXPECT_TRUE(first.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [ERROR] ostrevan.installer: failed")));
    EXPECT_EQ(lines[2], "line 1");
    EXPECT_EQ(lines[3], "line 2");
}

TEST_F(LoggingTest, LevelsPerLoggerFamily) {
    // Debug passes for "ostrevan" and for names below it after a dot. "ostrevanx" merely begins
    // with the same letters and is treated like any foreign logger.
    const struct {
        const char* logger;
        LogLevel level;
        bool passes;
    } cases[] = {
        {"ostrevan", LogLevel::Debug, true},   {"ostrevan.updater", LogLevel::Debug, true},
        {"root", LogLevel::Debug, false},      {"root", LogLevel::Info, true},
        {"ostrevanx", LogLevel::Debug, false}, {"urllib3", LogLevel::Warning, true},
    };
    for (const auto& c : cases) EXPECT_EQ(logger_enabled(c.logger, c.level), c.passes) << c.logger;
}

TEST_F(LoggingTest, RotatesBeforeTheLimitAndKeepsThreeOlderFiles) {
    // The limit is 200 bytes with three older files. A record with a two-digit number takes 88
    // bytes: 37 of prefix, 50 of message and a newline. Two make 176 and a third would pass the
    // limit, so records 38 and 39 end in the current file and 36 and 37 in ".1".
    ASSERT_TRUE(init_logging(log_path(), {200, 3}));
    for (int i = 0; i < 40; ++i)
        log_info("ostrevan", QStringLiteral("record %1 ").arg(i) + QString(40, QLatin1Char('x')));
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        const QFileInfo f(log_path() + QLatin1String(suffix));
        EXPECT_TRUE(f.exists()) << suffix;
        EXPECT_LT(f.size(), 200) << suffix;
    }
    EXPECT_FALSE(QFileInfo::exists(log_path() + QStringLiteral(".4")));
    EXPECT_TRUE(home.read(QStringLiteral("manager.log")).contains("record 39 "));
    EXPECT_TRUE(home.read(QStringLiteral("manager.log.1")).contains("record 3"));

    // A record longer than the limit still goes, into an empty file.
    log_info("ostrevan", QString(500, QLatin1Char('y')));
    EXPECT_GT(QFileInfo(log_path()).size(), 500);
    // A single newline shows that the older records were rotated away before the long one was
    // written.
    EXPECT_EQ(home.read(QStringLiteral("manager.log")).count('\n'), 1);
}

TEST_F(LoggingTest, DiagnosticsEntries) {
    // Blank text is dropped before the file is touched, so the file does not even come into being.
    _append_manager_diag(QStringLiteral("   "));
    _append_manager_diag(QString());
    EXPECT_FALSE(QFileInfo::exists(_manager_diag_log_path()));

    _append_manager_diag(QStringLiteral("  startup_id=1-2 stage=load_config error=boom \n"));
    // Only the first line of an entry is stamped, and the indentation of inner lines is kept. The
    // outer blanks and newline of the entry before are trimmed.
    _append_manager_diag(QStringLiteral("[unhandled] Traceback\n  frame\nError: x"));
    const QStringList lines = QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager_startup.log")))
                                  .split(QLatin1Char('\n'));
    // One line from the first entry, three from the second, and an empty piece after the final
    // newline.
    ASSERT_EQ(lines.size(), 5);
    const QRegularExpression stamped(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*)$)"));
    EXPECT_EQ(stamped.match(lines[0]).captured(1), "startup_id=1-2 stage=load_config error=boom");
    EXPECT_EQ(stamped.match(lines[1]).captured(1), "[unhandled] Traceback");
    EXPECT_EQ(lines[2], "  frame");
    EXPECT_EQ(lines[3], "Error: x");
    EXPECT_EQ(lines[4], "");
}

TEST_F(LoggingTest, DiagnosticsFailureIsIgnored) {
    // A plain file now holds the folder's name, so the folder cannot be created and the write has
    // to fail.
    home.write(QStringLiteral(".ostrevan"), "not a folder");
    _append_manager_diag(QStringLiteral("lost"));  // must neither throw nor crash
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan")), "not a folder");
}

TEST_F(LoggingTest, ExceptionTextNamesTypeAndMessage) {
    // The pointer keeps the exception alive after the catch block ends, so it can be turned into
    // text outside it.
    std::exception_ptr error;
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_EQ(exception_message(error), "disk on fire");
    // The text is framed like a Python traceback, with the readable type name and the message at
    // the very end.
    const QString text = format_exception(error);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Traceback (most recent call last):")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("std::runtime_error: disk on fire"))) << text.toStdString();
}

}  // namespace
}  // namespace ostrevan
