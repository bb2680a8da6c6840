/*
 * Runs real shell scripts and system programs through run_process, ChildProcess and
 * start_detached_process, then checks the lines, exit status and errors that come back and which
 * processes are still alive. The fixture writes a script into the test's home, ProcessOptions
 * describes how to start it, and the script reports back by printing lines or writing a pid file.
 * Tests that stop a running script first wait for such a sign where acting too early would race
 * its start. The LineBuffer tests need no process and feed bytes straight in. One test starts this
 * same binary again as a second process, with its orders in an environment variable, so that a
 * manager can be killed without ending the test run.
 */
#include "manager/app/process.h"

#include "manager/app/process_lines.h"

#include "tests/support/test_home.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

using test::wait_until;

using test::process_gone;

// Adds two helpers to the home folder of HomeTest: one turns a shell body into an executable file,
// the other waits for a pid that such a script writes while it runs.
class ProcessTest : public test::HomeTest {
protected:
    // A fake program: a shell script in the test's home.
    QString script(const QString& name, const QByteArray& body) {
        // The interpreter line is added here, so bodies hold shell commands only. Tests that loop
        // over cases reuse one name and count on the new body replacing the old.
        home.write(name, "#!/bin/sh\n" + body);
        const QString path = home.file(name);
        // Adds the execute bits to whatever permissions the file already has. Without them a start
        // fails with "Permission denied", as the plain.txt case further down shows.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeGroup);
        return path;
    }
    qint64 read_pid(const QString& relative) {
        qint64 pid = 0;
        EXPECT_TRUE(wait_until([&] {
            // The script may not have created or filled the file yet. Empty or non-numeric text
            // converts to 0, so the poll goes on until a positive number is there.
            pid = home.read(relative).trimmed().toLongLong();
            return pid > 0;
        }));
        // After a failed wait this can still be 0. Tests that hand the value to kill assert that
        // it is positive first, because kill with pid 0 signals the caller's own process group.
        return pid;
    }
};

TEST_F(ProcessTest, LinesArriveInOrderWithStandardErrorMerged) {
    ProcessOptions options;
    // The doubled backslashes leave the escapes for the shell's printf. Octal 377 is the byte
    // 0xFF, which is never valid UTF-8 and must arrive as U+FFFD, while 303 251 is the two-byte
    // form of é and must survive on the same line.
    options.program = script("lines.sh",
                             "echo one\n"
                             "echo two >&2\n"
                             "printf 'three\\r\\n'\n"
                             "printf '\\377bad \\303\\251\\n'\n"
                             "printf 'last without break'\n");
    QStringList seen;
    const ProcessResult result = run_process(options, [&](const QString& line) { seen << line; });
    const QStringList expected{"one", "two", "three", QStringLiteral("\uFFFDbad \u00E9"),
                               "last without break"};
    EXPECT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(seen, expected);
    // The result joins the lines with "\n" and adds no break at the end. The "\r" of "three\r\n"
    // is gone here as well as in the callback.
    EXPECT_EQ(result.output, expected.join('\n'));
}

TEST_F(ProcessTest, StandardErrorIsDroppedWhenNotMerged) {
    ProcessOptions options;
    options.program = script("err.sh", "echo out\necho err >&2\n");
    // Merging is on unless switched off; the previous test gets its "two" from standard error
    // without setting this.
    options.merge_stderr = false;
    EXPECT_EQ(run_process(options).output, "out");
}

TEST_F(ProcessTest, ExitCodesAndCrashes) {
    struct Case {
        const char* body;
        int exit_code;
        bool crashed;
        bool ok;
    };
    // In the last case $$ is the script's own shell, which kills itself. A death by signal has no
    // exit code, so the result gives -1 and sets crashed, while exit 255 stays an ordinary failure
    // with its own code.
    const Case cases[] = {
        {"exit 0", 0, false, true},
        {"exit 3", 3, false, false},
        {"exit 255", 255, false, false},
        {"kill -KILL $$", -1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ProcessOptions options;
        options.program = script("exit.sh", c.body);
        const ProcessResult result = run_process(options);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.crashed, c.crashed);
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_FALSE(result.timed_out);
    }
}

TEST_F(ProcessTest, TimeOutKillsTheWholeSessionIncludingGrandchildren) {
    ProcessOptions options;
    // The shell's wait keeps the script alive after it printed "started", so only the time-out can
    // end this run. $! is the pid of the background sleep.
    options.program = script("hang.sh", "sleep 300 &\necho $! > grandchild.pid\necho started\nwait\n");
    options.working_dir = home.path();
    // Puts the script and its sleep in a session of their own, so the time-out can reach both. The
    // next test leaves this out and finds the sleep still alive.
    options.new_session = true;
    options.timeout = 1000ms;
    const ProcessResult result = run_process(options);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    // The child did die by a signal here, but from the run's own time-out, and that is reported as
    // timed_out and not as a crash.
    EXPECT_FALSE(result.crashed);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.output, "started");
    const qint64 grandchild = read_pid("grandchild.pid");
    ASSERT_GT(grandchild, 0);
    // The grandchild is not a child of this program, so it cannot be waited for directly; its
    // disappearance is polled instead.
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
}

TEST_F(ProcessTest, TimeOutWithoutSessionDoesNotWaitForGrandchildHoldingTheOutput) {
    // The grandchild keeps the output pipe open; the run still ends when the
    // child itself is killed.
    ProcessOptions options;
    options.program = script("hang.sh", "sleep 300 &\necho $! > grandchild.pid\necho started\nwait\n");
    options.working_dir = home.path();
    options.timeout = 500ms;
    const ProcessResult result = run_process(options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.output, "started");
    const qint64 grandchild = read_pid("grandchild.pid");
    ASSERT_GT(grandchild, 0);
    // Still alive, which shows that the run came back while another process held the write end of
    // the pipe. A run that read until end of output would have stayed for the 300 seconds of the
    // sleep.
    EXPECT_FALSE(process_gone(grandchild));
    ::kill(pid_t(grandchild), SIGKILL);
}

TEST_F(ProcessTest, CancelFlagKillsTheChild) {
    ProcessOptions options;
    // exec replaces the shell with sleep under the same pid, so killing the child leaves no
    // separate sleep behind.
    options.program = script("wait.sh", "echo ready\nexec sleep 300\n");
    std::atomic<bool> cancel{false};
    const ProcessResult result = run_process(
        options,
        [&](const QString& line) {
            // Sets the flag from inside the run, once a line proves that the child is up. With no
            // timeout set in the options, cancelling is what ends this run early.
            if (line == "ready") cancel = true;
        },
        &cancel);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.crashed);
    EXPECT_FALSE(result.ok());
}

TEST_F(ProcessTest, ProgramsThatCannotStartGiveAnError) {
    home.write("plain.txt", "not a program\n");
    // A regular file used as a folder: the path "dir/file/below" can never be entered, whatever
    // the user's rights are.
    home.write("dir/file", "x");
    struct Case {
        QString program;
        QString working_dir;
        QString error_part;
    };
    // One case for each way to fail before the program runs: a bare name not found in PATH, a path
    // that does not exist, a file without execute permission, a bad working folder and an empty
    // program name.
    const Case cases[] = {
        {"no-such-program-ostrevan", {}, "Program not found: no-such-program-ostrevan"},
        {home.file("missing/tool"), {}, "No such file or directory"},
        {home.file("plain.txt"), {}, "Permission denied"},
        {"/bin/sh", home.file("dir/file/below"), "Cannot enter working folder"},
        {{}, {}, "No program given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        ProcessOptions options;
        options.program = c.program;
        options.working_dir = c.working_dir;
        const ProcessResult result = run_process(options);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.error.contains(c.error_part)) << result.error.toStdString();

        // The same options go through the other two ways to start a program, which must fail with
        // the same text as run_process.
        QString error;
        EXPECT_EQ(ChildProcess::start(options, &error), nullptr);
        EXPECT_TRUE(error.contains(c.error_part)) << error.toStdString();
        // Empties the message left by ChildProcess::start; otherwise the check below could pass on
        // that old text.
        error.clear();
        EXPECT_FALSE(start_detached_process(options, nullptr, &error));
        EXPECT_TRUE(error.contains(c.error_part)) << error.toStdString();
    }
}

TEST_F(ProcessTest, EnvironmentIsPassedAndItsPathFindsTheProgram) {
    // The path is not needed, since the program is to be found by name. $# prints the number of
    // arguments, so "1" shows that "two words" was passed whole and not split.
    script("bin/fake-tool", "echo \"$GREETING|$HOME_MISSING|$#|$1\"\n");
    ProcessOptions options;
    options.program = "fake-tool";
    options.arguments = {"two words"};
    // The program is looked up in this PATH and not in the test's own. The folder that does not
    // exist comes first, so the search has to go on past it.
    options.environment =
        ProcessEnvironment{{"PATH", "/nonexistent:" + home.file("bin")}, {"GREETING", "hé there"}};
    const ProcessResult result = run_process(options);
    ASSERT_TRUE(result.started) << result.error.toStdString();
    EXPECT_EQ(result.output, QStringLiteral("hé there||1|two words"));

    // Our own PATH does not find it.
    options.environment.reset();
    // With no environment set, the run falls back to the test's own, whose PATH has no fake-tool.
    EXPECT_FALSE(run_process(options).started);
}

TEST_F(ProcessTest, CurrentEnvironmentIsInheritedByDefault) {
    // The value holds a "=" itself, so a reader of "NAME=value" entries has to split at the first
    // one only.
    qputenv("OSTREVAN_PROCESS_TEST", "inherited=yes");
    EXPECT_EQ(current_process_environment().value("OSTREVAN_PROCESS_TEST"), "inherited=yes");
    ProcessOptions options;
    options.program = script("env.sh", "echo \"$OSTREVAN_PROCESS_TEST\"\n");
    EXPECT_EQ(run_process(options).output, "inherited=yes");
    // The variable belongs to the whole test process, so it is removed before other tests start
    // children.
    qunsetenv("OSTREVAN_PROCESS_TEST");
}

TEST_F(ProcessTest, WorkingDirectoryAndNullInput) {
    QDir(home.path()).mkpath("work");
    ProcessOptions options;
    // pwd -P prints the path with links resolved, which is why the expected value is the canonical
    // path. The script's read fails at once when its input is empty; input left open would make it
    // hang or read something.
    options.program = script("cwd.sh", "pwd -P\nif read x; then echo \"read $x\"; else echo eof; fi\n");
    options.working_dir = home.file("work");
    const ProcessResult result = run_process(options);
    EXPECT_EQ(result.output, QFileInfo(home.file("work")).canonicalFilePath() + "\neof");
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoChildren) {
    // Even a descriptor opened without close-on-exec stays ours.
    const int raw = ::open("/dev/null", O_RDONLY);
    // F_DUPFD gives the lowest free descriptor from 50 up and leaves close-on-exec off. The high
    // number cannot be confused with the few that ls has of its own.
    const int leaked = ::fcntl(raw, F_DUPFD, 50);
    ::close(raw);
    ASSERT_GE(leaked, 50);
    ProcessOptions options;
    options.program = "/bin/ls";
    options.arguments = {"/proc/self/fd"};
    const ProcessResult result = run_process(options);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    // ls itself holds one descriptor for the folder it lists.
    const QStringList fds = result.output.split('\n');
    // Allowed are 0, 1 and 2 for the standard streams and 3 for the listed folder. The duplicate
    // from above would show up as 50 or more.
    for (const QString& fd : fds) EXPECT_LE(fd.toInt(), 3) << fd.toStdString();
    ::close(leaked);
}

TEST_F(ProcessTest, ConcurrentRunsFromManyThreads) {
    constexpr int kThreads = 6;
    constexpr int kRuns = 5;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // taken by reference, which holds because the threads are joined before those variables
        // end.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                const QString id = QStringLiteral("%1-%2").arg(t).arg(r);
                ProcessOptions options;
                options.program = "/bin/sh";
                // After -c and its text, sh takes the next argument as $0, so the id becomes $1
                // and the exit code $2.
                options.arguments = {"-c", "echo \"out $1\"; echo \"err $1\" >&2; exit $2", "sh", id,
                                     QString::number(r)};
                const ProcessResult result = run_process(options);
                // Each run has its own id and an exit code from 0 to 4, so output or a status that
                // reached the wrong thread would not match. Good runs are counted in an atomic and
                // checked once after the joins, 30 in all.
                if (result.started && result.exit_code == r && result.output == "out " + id + "\nerr " + id)
                    ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST_F(ProcessTest, ChildReadsLinesAndReportsItsExit) {
    ProcessOptions options;
    // "partial" has no line break; the end of the output has to hand it over as a last line.
    options.program = script("child.sh", "echo first\nprintf 'second\\r\\n'\nprintf partial\nexit 4\n");
    QString error;
    auto child = ChildProcess::start(options, &error);
    ASSERT_TRUE(child) << error.toStdString();
    EXPECT_GT(child->pid(), 0);
    QStringList lines;
    QString line;
    while (child->read_line(line)) lines << line;
    EXPECT_EQ(lines, QStringList({"first", "second", "partial"}));
    // Reading again after the end gives false again and does not block.
    EXPECT_FALSE(child->read_line(line));
    EXPECT_EQ(child->wait(10s), 4);
    // wait has already collected the exit status, and poll must still answer 4, here and once more
    // after the signals below.
    EXPECT_EQ(child->poll(), 4);
    // Signals after the end go nowhere.
    child->terminate();
    child->kill(true);
    EXPECT_EQ(child->poll(), 4);
}

// A line past the limit keeps whole characters of its head and the count
// of what was dropped; what ends it, and the lines after, are unchanged.
TEST(LineBufferTest, LongLinesAreCutToTheirHeadAndTheRestCounted) {
    struct Line {
        QString text;
        // Counted in bytes, not characters. "aé" with a limit of 2 keeps "a" and reports 2,
        // because é is two bytes and only one would fit.
        qint64 cut;
    };
    struct Case {
        const char* name;
        // A limit in bytes, where 0 means none.
        qsizetype max;
        std::vector<QByteArray> chunks;
        std::vector<Line> lines;  // the last one may be the rest without a break
    };
    // Two cases traced: "abc", "def", "gh\n" with limit 4 make one line of 8 bytes, so 4 stay and
    // 4 are counted. In the split character case, "a" and the three bytes of the euro sign come to
    // 4, over the limit of 3; "a" stays, and 3 bytes plus "xyz" give 6. The "\r" kept as redraw
    // mark does not count against the limit, as "abcd\r" with limit 4 shows. A "\r" at the end of
    // a read stays undecided until the next byte tells whether a "\n" follows.
    const Case cases[] = {
        {"no limit", 0, {"abcdef\n"}, {{"abcdef", 0}}},
        {"within", 4, {"abcd\nab\r\n"}, {{"abcd", 0}, {"ab", 0}}},
        {"past", 4, {"abcdef\n"}, {{"abcd", 2}}},
        {"past, ended by CR LF", 4, {"abcdef\r\n"}, {{"abcd", 2}}},
        {"over reads", 4, {"abc", "def", "gh\nxy\n"}, {{"abcd", 4}, {"xy", 0}}},
        {"a break in the next read", 4, {"abcdefgh", "ij", "\nz\n"}, {{"abcd", 6}, {"z", 0}}},
        {"no half character", 2, {"a\xC3\xA9\n"}, {{"a", 2}}},
        {"no half of a long character", 3, {"ab\xE2\x82\xAC\n"}, {{"ab", 3}}},
        {"a character split between reads", 3, {"a\xE2", "\x82\xACxyz\n"}, {{"a", 6}}},
        {"rest without a break", 3, {"abcdefgh"}, {{"abc", 5}}},
        // A lone "\r" ends a line too, which keeps it as the redraw mark.
        {"a lone CR", 0, {"10%\r20%\r30%\n"}, {{"10%\r", 0}, {"20%\r", 0}, {"30%", 0}}},
        {"CR LF split between reads", 0, {"a\r", "\nb\n"}, {{"a", 0}, {"b", 0}}},
        {"a lone CR at the end of a read", 0, {"a\r", "b\n"}, {{"a\r", 0}, {"b", 0}}},
        {"a lone CR at the end of output", 0, {"a\r"}, {{"a\r", 0}}},
        {"CR CR LF", 0, {"a\r\r\n"}, {{"a\r", 0}, {"", 0}}},
        {"a long state", 4, {"abcdef\rxy\n"}, {{"abcd\r", 2}, {"xy", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::LineBuffer buffer(c.max);
        // The whole input goes in before the first line is taken, so finished lines have to queue
        // up in the buffer in order, each with its own count.
        for (const QByteArray& chunk : c.chunks) buffer.append(chunk.constData(), size_t(chunk.size()));
        std::vector<Line> seen;
        QString line;
        // A value that no count can have, so a take that left it unset would fail the comparison.
        qint64 cut = -1;
        while (buffer.take_line(line, &cut)) seen.push_back({line, cut});
        // Called only after take_line has run dry: it hands over text that no break has ended, as
        // at the end of a program's output.
        if (buffer.take_rest(line, &cut)) seen.push_back({line, cut});
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(seen.size(), c.lines.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].text, c.lines[i].text) << i;
            EXPECT_EQ(seen[i].cut, c.lines[i].cut) << i;
        }
    }
}

// An endless line without a break never holds more than the limit.
TEST(LineBufferTest, AnEndlessLineHoldsNoMoreThanTheLimit) {
    detail::LineBuffer buffer(100);
    const QByteArray chunk(8192, 'x');
    qsizetype most = 0;
    for (int i = 0; i < 256; ++i) {
        buffer.append(chunk.constData(), size_t(chunk.size()));
        // Measured after each append, while the line is still open, because the memory held in
        // between is what matters here.
        most = std::max(most, buffer.pending_bytes());
    }
    // Equal and not just below: the "x" bytes are one byte each, so the kept head fills the limit
    // exactly.
    EXPECT_EQ(most, 100);
    // The 6 counts the two breaks and "next" without the literal's closing zero byte. The first
    // "\n" finally ends the long line.
    buffer.append("\nnext\n", 6);
    QString line;
    qint64 cut = 0;
    ASSERT_TRUE(buffer.take_line(line, &cut));
    EXPECT_EQ(line, QString(100, QLatin1Char('x')));
    // 256 chunks of 8,192 bytes are 2,097,152 bytes, of which 100 were kept, so 2,097,052 are
    // reported as cut.
    EXPECT_EQ(cut, 256 * 8192 - 100);
    ASSERT_TRUE(buffer.take_line(line, &cut));
    EXPECT_EQ(line, "next");
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(buffer.pending_bytes(), 0);
}

TEST_F(ProcessTest, ChildLinesPastTheLimitArriveCut) {
    ProcessOptions options;
    // 3 MB on one line, then a short one.
    options.program = script("long.sh", "head -c 3000000 /dev/zero | tr '\\0' 'z'\necho\necho after\n");
    options.max_line_bytes = 1000;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    QString line;
    qint64 cut = -1;
    ASSERT_TRUE(child->read_line(line, &cut));
    EXPECT_EQ(line, QString(1000, QLatin1Char('z')));
    // The count covers bytes that were dropped over many reads, and the short line after it starts
    // again from 0.
    EXPECT_EQ(cut, 3000000 - 1000);
    ASSERT_TRUE(child->read_line(line, &cut));
    EXPECT_EQ(line, "after");
    EXPECT_EQ(cut, 0);
    EXPECT_FALSE(child->read_line(line));
    EXPECT_EQ(child->wait(10s), 0);
}

// run_process passes every line on, cut as the engine's log cuts them, and
// keeps only the newest for its result, with the count of those before.
TEST_F(ProcessTest, RunKeepsABoundedTailAndPassesEveryLineOnCut) {
    struct Case {
        const char* what;
        QByteArray body;
        int lines;                 // lines printed, numbered from 0
        qsizetype longest_passed;  // characters of the longest line on_line got
    };
    // Lines start with a six-digit number. The second case prints 2,000 lines of 6 + 994 = 1,000
    // characters, about 2 million in all, to overflow the tail. The third prints 6 + 5,000 * 100 =
    // 500,006 characters on one line; the 40 added to its bound leave room for the text that marks
    // the cut.
    const Case cases[] = {
        {"a short listing is kept whole", "awk 'BEGIN{for(i=0;i<50;i++) printf \"%06d\\n\", i}'\n", 50, 6},
        {"a long one keeps its tail",
         "awk 'BEGIN{s=sprintf(\"%994s\",\"\"); for(i=0;i<2000;i++) printf \"%06d%s\\n\", i, s}'\n", 2000,
         1000},
        {"a huge line arrives cut",
         "awk 'BEGIN{printf \"%06d\", 0; for(i=0;i<5000;i++) printf \"%100s\", \"\"; print \"\"; "
         "printf \"%06d\\n\", 1}'\n",
         2, kRunLineChars + 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions options;
        options.program = script("listing.sh", c.body);
        QStringList passed;
        const ProcessResult result = run_process(options, [&](const QString& line) { passed << line; });
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(passed.size(), c.lines);
        qsizetype longest = 0;
        for (qsizetype i = 0; i < passed.size(); ++i) {
            // The number at the head of a line must equal its position, so a lost, doubled or
            // swapped line shows up at once.
            EXPECT_EQ(passed[i].left(6), QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')));
            longest = std::max(longest, passed[i].size());
        }
        EXPECT_LE(longest, c.longest_passed);
        const QStringList kept = result.output.split('\n');
        // The tail limit counts the characters of the lines; adding the number of kept lines makes
        // room for the breaks that join them.
        EXPECT_LE(result.output.size(), kRunOutputTailChars + kept.size());
        EXPECT_EQ(result.output_lines_left_out + kept.size(), c.lines);
        // The result must be one unbroken run from the end of what the callback got, cut in the
        // same way. With 2,000 lines passed and n left out, it starts at index n.
        EXPECT_EQ(kept, passed.mid(result.output_lines_left_out));
    }
    // A line is cut as the engine's log cuts ComfyUI's.
    ProcessOptions huge;
    // No break follows the 500,000 bytes, so the cut must also work on a last line that only the
    // end of output finishes.
    huge.program = script("huge.sh", "head -c 500000 /dev/zero | tr '\\0' 'h'\n");
    const QString output = run_process(huge).output;
    // Names the length of the whole line, not of the part that was dropped.
    const QString marker = QStringLiteral(" \u2026 [line cut: 500000 bytes in all]");
    EXPECT_EQ(output.size(), kRunLineChars + marker.size());
    // The marker has no "h" in it, so the count is exactly the text kept from the program.
    EXPECT_EQ(output.count(QLatin1Char('h')), kRunLineChars);
    EXPECT_TRUE(output.endsWith(marker));
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count of the bytes its allocator hands out.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// A progress bar that redraws itself with "\r": every state is a line of
// its own for the caller, and the result keeps the latest.
TEST_F(ProcessTest, EveryStateOfAProgressBarIsALineAndTheTailKeepsTheLatest) {
    ProcessOptions options;
    // awk prints "\r" in front of a state, so a state is ended by the "\r" of the next one. The
    // bar gains one "#" per 1,000 steps: none at 1, ten at 10,000.
    options.program = script("bar.sh",
                             "echo before\n"
                             "awk 'BEGIN{for(i=1;i<=10000;i++) printf \"\\r%5d/10000 |%s|\", i, "
                             "substr(\"##########\", 1, int(i/1000))}'\n"
                             "echo\n"
                             "echo after\n");
    QStringList passed;
    const ProcessResult result = run_process(options, [&](const QString& line) { passed << line; });
    ASSERT_TRUE(result.ok());
    // "before", the empty state before the first "\r", 10,000 states, "after".
    ASSERT_EQ(passed.size(), 10'003);
    EXPECT_EQ(passed[0], "before");
    EXPECT_EQ(passed[1], "\r");
    EXPECT_EQ(passed[2], "    1/10000 ||\r");
    // State i is at index i + 1. The last one is ended by the "\n" of echo and so has no "\r"
    // mark.
    EXPECT_EQ(passed[10'001], "10000/10000 |##########|");
    // Lines that end in the redraw mark give way to the next state in the result, so 10,001
    // redraws shrink to the one that stayed on screen.
    EXPECT_EQ(result.output, "before\n10000/10000 |##########|\nafter");
}

// What the heap holds now: the sanitizer's count where there is one (freed
// blocks waiting in its quarantine are no part of it), else the allocator's.
std::optional<qint64> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    return qint64(mallinfo2().uordblks);
#else
    // An empty value lets the caller skip its test; a 0 would make it pass without measuring.
    return std::nullopt;
#endif
}

// An install that prints hundreds of megabytes costs the manager a tail of
// them, whoever takes the lines.
TEST_F(ProcessTest, HundredsOfMegabytesOfOutputCostBoundedMemory) {
    // The starting level is taken off each later reading, so memory held by the rest of the test
    // program does not count.
    const std::optional<qint64> before = heap_in_use();
    if (!before) GTEST_SKIP() << "no heap count on this system";
    ProcessOptions options;
    // 400 MB in lines of 1,000 bytes.
    options.program =
        script("flood.sh", "yes \"$(head -c 999 /dev/zero | tr '\\0' 'f')\" | head -c 419430400\n");
    qint64 lines = 0;
    qint64 peak = 0;
    const ProcessResult result = run_process(options, [&](const QString&) {
        // Sampled once per 4,096 lines, about 4 MB of output, to see the peak during the run
        // without asking the allocator for each line.
        if (++lines % 4096 == 0) peak = std::max(peak, *heap_in_use() - *before);
    });
    peak = std::max(peak, *heap_in_use() - *before);
    // yes does not end by itself but stops once head closes the pipe. The script's status is that
    // of the last command in the pipeline, so the run still counts as ok.
    ASSERT_TRUE(result.ok());
    // 419,430,400 bytes hold 419,430 full lines of 999 "f" and a break; the 400 bytes left over
    // arrive as one more line without a break.
    EXPECT_EQ(lines, 419430400 / 1000 + 1);
    // A quarter of what the program prints, so keeping the whole output would go well past it.
    EXPECT_LT(peak, 100 * 1024 * 1024);
}

TEST_F(ProcessTest, ChildTerminateAndKill) {
    ProcessOptions options;
    options.program = script("stubborn.sh", "trap '' TERM\necho ready\nwhile :; do sleep 1; done\n");
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    QString line;
    // "ready" is printed after the trap is set. A SIGTERM sent before that would end the script
    // and spoil the check below.
    ASSERT_TRUE(child->read_line(line));
    EXPECT_EQ(line, "ready");
    EXPECT_EQ(child->poll(), std::nullopt);
    child->terminate();
    EXPECT_EQ(child->wait(100ms), std::nullopt);  // it ignores SIGTERM
    child->kill();
    // ChildProcess gives a death by signal as the negative signal number, here -9, unlike
    // ProcessResult with its -1 and crashed flag.
    EXPECT_EQ(child->wait(10s), -SIGKILL);

    options.program = script("polite.sh", "echo ready\nexec sleep 300\n");
    // Replaces the first object, whose child has already been waited for.
    child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->read_line(line));
    child->terminate();
    EXPECT_EQ(child->wait(10s), -SIGTERM);
}

TEST_F(ProcessTest, ChildKillOfTheGroupReachesGrandchildren) {
    ProcessOptions options;
    options.program = script("group.sh", "sleep 300 &\necho $! > grandchild.pid\necho ready\nwait\n");
    options.working_dir = home.path();
    options.new_session = true;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    QString line;
    ASSERT_TRUE(child->read_line(line));
    // The child leads its own session, so its pid also names the process group that kill(true) is
    // meant to reach.
    EXPECT_EQ(getsid(pid_t(child->pid())), pid_t(child->pid()));
    const qint64 grandchild = read_pid("grandchild.pid");
    child->kill(true);
    EXPECT_EQ(child->wait(10s), -SIGKILL);
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
    // The sleep held the output pipe too. The end of output can be seen here because the whole
    // group is gone; a survivor would keep this read waiting.
    EXPECT_FALSE(child->read_line(line));
}

TEST_F(ProcessTest, ChildReaderThreadWhileAnotherThreadStopsIt) {
    ProcessOptions options;
    options.program = script("talk.sh", "i=0\nwhile :; do echo line $i; i=$((i+1)); sleep 0.01; done\n");
    // The short sleeps in the loop share the output pipe, so stopping the group closes it promptly
    // and lets the reader finish.
    options.new_session = true;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    std::atomic<int> count{0};
    std::thread reader([&] {
        QString line;
        while (child->read_line(line)) ++count;
    });
    // Waits until the reader is in the middle of its work, so that terminate and wait are called
    // while another thread uses read_line on the same object.
    EXPECT_TRUE(wait_until([&] { return count.load() >= 3; }));
    child->terminate(true);
    EXPECT_EQ(child->wait(10s), -SIGTERM);
    reader.join();  // the end of output ends the reader
}

TEST_F(ProcessTest, ChildOutputFileIsAppended) {
    home.write("logs/out.log", "old\n");
    ProcessOptions options;
    options.program = script("log.sh", "echo new\necho problem >&2\n");
    options.output_file = home.file("logs/out.log");
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    // The file is read only after the child has ended, when both lines are sure to be written.
    EXPECT_EQ(child->wait(10s), 0);
    QString line;
    // With an output file there is no output to read here, so the call gives false at once.
    EXPECT_FALSE(child->read_line(line));
    EXPECT_EQ(home.read("logs/out.log"), "old\nnew\nproblem\n");
}

TEST_F(ProcessTest, ChildDestroyedWhileRunningLeavesNoZombie) {
    ProcessOptions options;
    options.program = script("short.sh", "exec sleep 300\n");
    qint64 pid = 0;
    {
        // The inner block destroys the object while the sleep runs, so the test can no longer wait
        // for it; the pid is copied out for the kill.
        auto child = ChildProcess::start(options);
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    ::kill(pid_t(pid), SIGKILL);
    // A zombie keeps its entry in /proc until its parent collects it. The entry goes away only if
    // the child is still reaped after its object is gone.
    EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }));
}

TEST_F(ProcessTest, DetachedProcessOutlivesUsAndIsNotOurChild) {
    ProcessOptions options;
    // exec keeps the pid, so the number the shell writes stays the pid of the sleep.
    options.program = script("daemon.sh", "echo $$ > daemon.pid\nexec sleep 300\n");
    options.working_dir = home.path();
    qint64 pid = 0;
    QString error;
    ASSERT_TRUE(start_detached_process(options, &pid, &error)) << error.toStdString();
    EXPECT_GT(pid, 0);
    // The reported pid must be that of the program itself and not of some process in between that
    // started it.
    EXPECT_EQ(read_pid("daemon.pid"), pid);
    int status = 0;
    // waitpid accepts only the caller's own children; -1 with ECHILD shows that this program is
    // not the parent.
    EXPECT_EQ(::waitpid(pid_t(pid), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(getsid(pid_t(pid)), getsid(0));
    ::kill(pid_t(pid), SIGKILL);
}

// The manager of a kill: this test program run again as a process of its
// own, which runs a command on a worker thread and is killed outright while
// the command runs.
constexpr char kKilledRunnerEnv[] = "OSTREVAN_TEST_KILLED_RUNNER";

TEST(KilledRunner, RunsACommandAndIsKilled) {
    // Four lines: program, working folder, "1" for a session of its own, and "child" or "run". In
    // an ordinary test run the variable is unset, the split gives a single empty entry, and the
    // test skips itself.
    const QStringList args = qEnvironmentVariable(kKilledRunnerEnv).split(QLatin1Char('\n'));
    if (args.size() != 4) GTEST_SKIP() << "run only by the tests of a killed manager";
    ProcessOptions options;
    options.program = args[0];
    options.working_dir = args[1];
    options.new_session = args[2] == QLatin1String("1");
    // Declared out here so that the object still exists at the kill; its destructor must play no
    // part in ending the child.
    std::unique_ptr<ChildProcess> kept;
    if (args[3] == QLatin1String("child")) {
        // A long-running child that serves the manager's run (a sidecar).
        options.end_with_manager = true;
        options.output_file = args[1] + QStringLiteral("/output.log");
        kept = ChildProcess::start(options);
        ASSERT_TRUE(kept);
    } else {
        // run_process returns only when the command ends, so it needs a thread of its own. The
        // options are copied because the detached thread shares nothing with this function.
        std::thread([options] { run_process(options); }).detach();
    }
    // The script creates this file last, so program.pid is complete by then too. SIGKILL cannot be
    // caught, so no cleanup code of this process runs after it.
    wait_until([&] { return QFileInfo::exists(args[1] + QStringLiteral("/grandchild.pid")); });
    ::kill(::getpid(), SIGKILL);
}

// A manager killed while an install's command runs (python -m venv with its
// ensurepip, pip with its build steps) leaves none of them running: with a
// session of its own the whole group ends, else the command itself.
TEST_F(ProcessTest, AKilledManagerLeavesNoCommandRunning) {
    struct Case {
        const char* name;
        bool new_session;
        bool grandchild_ends;
        const char* how = "run";
    };
    // The sidecar case has a session but expects only the command itself to end, so its grandchild
    // is not checked, just killed at the end of the loop.
    const Case cases[] = {
        {"a command in a session of its own, and what it started", true, true},
        {"a command in the manager's session", false, false},
        {"a long-running child in a session of its own (a sidecar)", true, false, "child"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives a folder per case: "sessionrun", "plainrun" and "sessionchild". Pid files from an
        // earlier case would otherwise let the runner kill itself too soon.
        const QString dir =
            home.file(QString::fromLatin1(c.new_session ? "session" : "plain") + QString::fromLatin1(c.how));
        ASSERT_TRUE(QDir().mkpath(dir));
        // The pid is written under another name and then moved, so grandchild.pid never exists
        // half written.
        const QString program = script(QStringLiteral("venv.sh"),
                                       "echo $$ > program.pid\nsleep 300 &\necho $! > grandchild.pid.tmp\n"
                                       "mv grandchild.pid.tmp grandchild.pid\nwait\n");
        QProcess runner;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kKilledRunnerEnv),
                   QStringList{program, dir, QString::fromLatin1(c.new_session ? "1" : "0"),
                               QString::fromLatin1(c.how)}
                       .join(QLatin1Char('\n')));
        runner.setProcessEnvironment(env);
        // Starts this same test binary, limited by the filter to the one test that plays the
        // manager.
        runner.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=KilledRunner.*")});
        ASSERT_TRUE(runner.waitForFinished(60000));
        // A skipped or failed runner would exit normally. Ending by a signal is the sign that it
        // came as far as its own kill.
        ASSERT_EQ(runner.exitStatus(), QProcess::CrashExit) << runner.readAllStandardOutput().toStdString();
        const qint64 command =
            home.read(QFileInfo(dir).fileName() + QStringLiteral("/program.pid")).trimmed().toLongLong();
        const qint64 grandchild =
            home.read(QFileInfo(dir).fileName() + QStringLiteral("/grandchild.pid")).trimmed().toLongLong();
        // Both pids are passed to kill at the end of the loop, so a 0 from a missing file has to
        // stop the test here.
        ASSERT_GT(command, 0);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(wait_until([&] { return process_gone(command); })) << "the command outlived its manager";
        if (c.grandchild_ends) {
            EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }))
                << "what the command started outlived its manager";
        }
        ::kill(pid_t(command), SIGKILL);
        ::kill(pid_t(grandchild), SIGKILL);
    }
}

// A command run through a guard still gives its own exit status, output
// and time-out, and a program that cannot run is still a start failure.
TEST_F(ProcessTest, ACommandInASessionOfItsOwnEndsAsItself) {
    struct Case {
        const char* body;
        int exit_code;
        bool crashed;
    };
    // The last body kills the script's own shell: the guard has to pass that on as a crash and not
    // turn it into an exit code.
    const Case cases[] = {
        {"echo hi; exit 0", 0, false}, {"echo hi; exit 7", 7, false}, {"echo hi; kill -KILL $$", -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ProcessOptions options;
        options.program = script("guarded.sh", c.body);
        options.new_session = true;
        const ProcessResult result = run_process(options);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.output, "hi");
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.crashed, c.crashed);
    }
    // With a guard in between, something does start even when the program is missing. The failure
    // must still come back as not started, with a message.
    ProcessOptions missing;
    missing.program = home.file("missing/program");
    missing.new_session = true;
    const ProcessResult refused = run_process(missing);
    EXPECT_FALSE(refused.started);
    EXPECT_FALSE(refused.error.isEmpty());
}

}  // namespace
}  // namespace ostrevan
