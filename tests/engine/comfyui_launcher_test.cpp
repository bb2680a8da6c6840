/*
 * Drives a ComfyUILauncher against small fake ComfyUI programs and checks what it reports, which
 * processes it ends and which it leaves running. The fixture tests put a script or a listener in
 * place, start the launcher and then wait on a recorder, which keeps the output lines, the events
 * in order and the thread each event came from. Waiting is needed because some reports come from
 * the launcher's own threads after start() has returned. The fixture's port and the launcher's
 * port are separate fields, so a test that moves one and still builds expectations from the other
 * must set both. The plain tests feed tables to functions that need no running engine, such as the
 * cutting of lines, the rule on who may be ended and the parsing of tool output.
 */
#include "manager/engine/comfyui_launcher.h"

#include "tests/engine/launcher_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// The GPU's answer is asked at the start: "--cpu" where it says so.
TEST_F(LauncherTest, TheGpuAnswerAtTheStartChoosesTheCpu) {
    install_fake();
    // Both answers go through one launcher, so the second pass also shows that the answer is asked
    // anew at each start and that "--cpu" does not stick.
    for (const bool cpu : {true, false}) {
        SCOPED_TRACE(cpu);
        // What the pass before printed must not satisfy the waits of this one.
        recorder.reset();
        launcher.use_cpu = [cpu] { return cpu; };
        ASSERT_TRUE(launcher.start());
        const QString args =
            QStringLiteral("ARGS --listen 127.0.0.1 --port %1 --enable-cors-header").arg(port);
        EXPECT_TRUE(recorder.wait_line(cpu ? args + QStringLiteral(" --cpu") : args))
            << recorder.snapshot_lines().join('\n').toStdString();
        // Without this stop the next start() would find a running child, change nothing and return
        // true.
        launcher.stop();
    }
}

TEST_F(LauncherTest, StartsReportsReadyAndStops) {
    install_fake();
    // Each entry has a purpose: the first has spaces and quotes to strip, the second is a token
    // that must also appear under its other name, and the third is a value the launcher overrules
    // with 1.
    home.write("ComfyUI/.env", "FROM_DOTENV = \"dotenv value\"\nHF_TOKEN=  tok123  \nPYTHONUNBUFFERED=0\n");
    const auto me = std::this_thread::get_id();

    ASSERT_TRUE(launcher.start());
    const qint64 pid = launcher.pid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(launcher.is_running());
    // "started" is reported inside start(), on the caller's thread, so it needs no wait. "ready"
    // comes later from another thread, and a handler for it must cope with that.
    EXPECT_EQ(recorder.thread_of("started"), me);
    ASSERT_TRUE(recorder.wait_event("ready"));
    EXPECT_NE(recorder.thread_of("ready"), me);
    EXPECT_EQ(launcher.url(), QStringLiteral("http://127.0.0.1:%1").arg(port));

    const QString dir = home.file("ComfyUI");
    const QString env_path = dir + "/.env";
    // The launcher's own messages and the fake's output share one stream of lines. Each line is
    // waited for by itself, so the order of this list is not checked. "Loaded 3 env var(s)" counts
    // the entries of the file, before the second token name is filled in.
    for (const QString& line : {
             QStringLiteral("Checking port %1...").arg(port),
             QStringLiteral("Found comfyui binary: %1/comfyui").arg(dir),
             QStringLiteral("Starting: %1/comfyui --listen 127.0.0.1 --port %2 --enable-cors-header")
                 .arg(dir)
                 .arg(port),
             QStringLiteral("Loaded 3 env var(s) from %1").arg(env_path),
             QStringLiteral("Process started (PID %1), waiting for output...").arg(pid),
             QStringLiteral("ARGS --listen 127.0.0.1 --port %1 --enable-cors-header").arg(port),
             QStringLiteral("CWD %1").arg(dir),
             QStringLiteral("ENV HF_TOKEN=tok123"),
             QStringLiteral("ENV HUGGINGFACE_HUB_TOKEN=tok123"),
             QStringLiteral("ENV PYTHONUNBUFFERED=1"),
             QStringLiteral("ENV FROM_DOTENV=dotenv value"),
             QStringLiteral("stderr line"),
             QStringLiteral("UA Halvex-Bridge/1.0"),
         }) {
        EXPECT_TRUE(recorder.wait_line(line)) << line.toStdString();
    }

    // A second start while it runs changes nothing.
    EXPECT_TRUE(launcher.start());
    // No wait here: start() has to write this line before it returns.
    EXPECT_TRUE(recorder.has_line(QStringLiteral("ComfyUI already running (PID %1)").arg(pid)));
    EXPECT_EQ(launcher.pid(), pid);

    launcher.stop();
    // stop() reports on the thread that called it and is done with the report when it returns.
    EXPECT_EQ(recorder.thread_of("stopped"), me);
    EXPECT_FALSE(launcher.is_running());
    EXPECT_EQ(launcher.pid(), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
    // The whole list is compared, so an "error" for an exit that stop() itself caused would fail
    // here, and so would a second "ready".
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready", "stopped"}));
    EXPECT_FALSE(answers(port));
}

TEST_F(LauncherTest, SourceCheckoutRunsMainPyWithTheVenvPython) {
    install_fake("ComfyUI/main.py");
    // The exec replaces the shell with the real Python, so the process id the launcher holds is
    // that of the program that serves, with no shell in between.
    write_script("ComfyUI/.venv/bin/python", "exec '" + real_python3().toUtf8() + "' \"$@\"\n");
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    const QString dir = home.file("ComfyUI");
    EXPECT_TRUE(
        recorder.has_line(QStringLiteral("Found main.py, using Python: %1/.venv/bin/python").arg(dir)));
    // In a source checkout the program is the interpreter, and main.py has to come as its first
    // argument, ahead of the options meant for ComfyUI.
    EXPECT_TRUE(recorder.has_line(
        QStringLiteral(
            "Starting: %1/.venv/bin/python %1/main.py --listen 127.0.0.1 --port %2 --enable-cors-header")
            .arg(dir)
            .arg(port)));
    launcher.stop();
    EXPECT_EQ(recorder.count("stopped"), 1);
}

// Has the fake ComfyUI on `port` exit with code 3, and checks that its
// launcher reported the exit and forgot it.
void expect_crash_reported(Recorder& recorder, const ComfyUILauncher& launcher, int port) {
    // The fake may be gone before it has answered, so the result of the request is not looked at.
    // The read timeout keeps a fake that hangs from holding up the test.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5s);
    client.Get("/crash");
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(recorder.wait_event("stopped"));
    // For a crash the error comes before "stopped", so once "stopped" is in, the errors can be
    // read as well.
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready", "error", "stopped"}));
    EXPECT_EQ(recorder.errors, QStringList{"ComfyUI exited unexpectedly (code: 3)"});
    EXPECT_NE(recorder.thread_of("error"), std::this_thread::get_id());
    // The process id is cleared after the "stopped" report, on another thread, so reading it at
    // once could still find the old number.
    EXPECT_TRUE(wait_until([&] { return launcher.pid() == 0; }));
    EXPECT_FALSE(launcher.is_running());
}

TEST_F(LauncherTest, CrashIsReportedAsErrorThenStopped) {
    install_fake();
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    expect_crash_reported(recorder, launcher, port);
    EXPECT_TRUE(recorder.has_line("crashing"));
}

TEST_F(LauncherTest, ImmediateExitReportsTheLastTenLines) {
    write_script("ComfyUI/comfyui",
                 "i=1\nwhile [ $i -le 12 ]; do echo \"line $i\"; i=$((i+1)); done\nexit 5\n");
    // The exit has to fall inside this settling time to count as immediate. A script that ended
    // later would be reported as started first and as an unexpected exit after that.
    launcher.timings.spawn_settle = 1000ms;
    EXPECT_FALSE(launcher.start());
    ASSERT_EQ(recorder.errors.size(), 1);
    QStringList expected{"ComfyUI exited immediately (code: 5)"};
    for (int i = 3; i <= 12; ++i) expected << QStringLiteral("line %1").arg(i);
    EXPECT_EQ(recorder.errors.first(), expected.join('\n'));
    // The process did run for a moment, yet a start that fails while settling reports no "started"
    // and leaves no process id behind.
    EXPECT_EQ(recorder.count("started"), 0);
    EXPECT_EQ(launcher.pid(), 0);
    EXPECT_FALSE(launcher.is_running());
}

// Output before the first second (what the pipe holds) leaves the last ten
// lines in the report, each cut like any output line.
TEST_F(LauncherTest, ImmediateExitAfterAFloodReportsTheLastTenLinesCut) {
    // The script writes about 49,000 bytes, which fits in the 65,536 a Linux pipe holds by
    // default, so it can finish and exit even while nobody reads.
    write_script("ComfyUI/comfyui", ("exec '" + real_python3() +
                                     "' -c 'import sys\n"
                                     "w = sys.stdout.write\n"
                                     "for i in range(2000): w(\"line %d\\n\" % i)\n"
                                     "w(\"B\" * 30000 + \"\\n\\nlast\\n\\n\\n\")\n"
                                     "sys.exit(7)'\n")
                                        .toUtf8());
    // Time for Python to start, print and end on a busy machine.
    launcher.timings.spawn_settle = 1500ms;
    // With a limit of 50 the line of 30,000 letters keeps its first 50, and the marker tells the
    // full 30,000.
    launcher.output_limits.max_line_chars = 50;
    EXPECT_FALSE(launcher.start());
    ASSERT_EQ(recorder.errors.size(), 1);
    QStringList expected{"ComfyUI exited immediately (code: 7)"};
    // The ten lines are the seven from 1993 to 1999, the cut line, the empty line after it and
    // "last". The empty lines after "last" are dropped before counting; the one in the middle
    // stays.
    for (int i = 1993; i < 2000; ++i) expected << QStringLiteral("line %1").arg(i);
    expected << QString(50, QLatin1Char('B')) + QStringLiteral(" \u2026 [line cut: 30000 bytes in all]") << ""
             << "last";
    EXPECT_EQ(recorder.errors.first(), expected.join('\n'));
}

// Many lines and one huge line: every line arrives, the huge one cut to the
// limit with the length it had.
TEST_F(LauncherTest, OutputLinesPastTheLimitArriveCutWithTheirLength) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "flood"
                        << "--flood-lines"
                        << "3000"
                        << "--flood-line-bytes"
                        << "2000000";
    // The limit must be set before start(), as the flood begins as soon as the fake runs.
    launcher.output_limits.max_line_chars = 100;
    ASSERT_TRUE(launcher.start());
    // Once this line is in, the checks below can work on one snapshot without waiting for each
    // line.
    ASSERT_TRUE(recorder.wait_line("FLOOD DONE"));
    const QStringList lines = recorder.snapshot_lines();
    EXPECT_TRUE(lines.contains("flood line 0"));
    EXPECT_TRUE(lines.contains("flood line 2999"));
    EXPECT_TRUE(lines.contains(QString(100, QLatin1Char('B')) +
                               QStringLiteral(" \u2026 [line cut: 2000000 bytes in all]")));
    // ComfyUI's own lines, from its first ("ARGS ...", itself cut) on.
    const auto first =
        std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("ARGS "); });
    ASSERT_NE(first, lines.end());
    // The flood options make this line about 115 characters long, so with a limit of 100 it is cut
    // like the flood itself.
    EXPECT_TRUE(first->endsWith(" bytes in all]")) << first->toStdString();
    // The lines ahead of the first one are the launcher's own messages. They hold full paths and
    // are not measured here.
    for (auto line = first; line != lines.end(); ++line) {
        const qsizetype marker = line->indexOf(QStringLiteral(" \u2026 [line cut: "));
        // In a cut line the position of the marker is the length of the head that was kept. A line
        // without a marker has to fit the limit as a whole.
        EXPECT_LE(marker < 0 ? line->size() : marker, 100) << line->left(200).toStdString();
    }
    launcher.stop();
}

// Covers the two ways a line gets its marker: it is longer than the limit, or the reader has
// already thrown away its tail. The limit counts UTF-16 units while the reported length counts
// UTF-8 bytes, so the two numbers differ for text outside ASCII.
TEST(CutOutputLineTest, LongLinesKeepTheirHeadAndTellTheirLength) {
    struct Case {
        const char* name;
        QString line;
        // Bytes that were discarded before the line got here. They are added to the size of what
        // is left: "abc" with 1000 dropped gives 1003, and the marker appears although "abc" is
        // within the limit.
        qint64 dropped;
        int max;
        QString expected;
    };
    const QString marker = QStringLiteral(" \u2026 [line cut: %1 bytes in all]");
    // With a limit of 2, "a" plus this face would be cut between the two halves of the pair, so
    // the head shrinks to "a". The length is 1 + 4 + 1 = 6 bytes.
    const QString face = QStringLiteral("\U0001F600");  // two UTF-16 units, four bytes
    const Case cases[] = {
        {"short", "abc", 0, 5, "abc"},
        {"at the limit", "abcde", 0, 5, "abcde"},
        {"past the limit", "abcdef", 0, 5, "abcde" + marker.arg(6)},
        {"the reader dropped a tail", "abc", 1000, 5, "abc" + marker.arg(1003)},
        {"bytes, not characters", QStringLiteral("\u00E9\u00E9\u00E9"), 0, 2,
         QStringLiteral("\u00E9\u00E9") + marker.arg(6)},
        {"no half of a pair", "a" + face + "b", 0, 2, "a" + marker.arg(6)},
        {"empty head", "", 500, 5, "" + marker.arg(500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_output_line(c.line, c.dropped, c.max), c.expected);
    }
}

TEST_F(LauncherTest, MissingComfyUIListsTheFolder) {
    struct Case {
        QString folder;
        QString contents;
    };
    // Chosen to fix the order and the extent of the listing: names sort by character code, so
    // "Zeta" comes before "a", and hidden files and folders are listed like plain files.
    home.write("Partial/b.txt", "x");
    home.write("Partial/.hidden", "x");
    home.write("Partial/Zeta", "x");
    QDir().mkpath(home.file("Partial/a"));
    QStringList many;
    // 25 files are written but only the first 20 are expected, with no hint that more exist. The
    // numbers are padded to two digits so that the order by name is the order by number; without
    // it "f10" would come before "f2".
    for (int i = 0; i < 25; ++i) {
        home.write(QStringLiteral("Many/f%1").arg(i, 2, 10, QLatin1Char('0')), "x");
        if (i < 20) many << QStringLiteral("'f%1'").arg(i, 2, 10, QLatin1Char('0'));
    }
    // A folder that does not exist gives the same report as an empty one, with "[]" as its
    // contents.
    const Case cases[] = {
        {home.file("Partial"), "['.hidden', 'Zeta', 'a', 'b.txt']"},
        {home.file("Many"), "[" + many.join(", ") + "]"},
        {home.file("Nowhere"), "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // Only lines and errors are cleared. The events are kept, so the check after the loop
        // covers all three folders.
        recorder.lines.clear();
        recorder.errors.clear();
        launcher.comfyui_path = c.folder;
        EXPECT_FALSE(launcher.start());
        const QStringList all = recorder.snapshot_lines();
        // The description of the folder has to be the last thing written, so the final four lines
        // are compared as a block.
        const QStringList tail = all.mid(all.size() - 4);
        EXPECT_EQ(tail,
                  QStringList({"ComfyUI path: " + c.folder, "  main.py exists: False",
                               "  comfyui binary exists: False", "  Directory contents: " + c.contents}));
        EXPECT_EQ(
            recorder.errors,
            QStringList{
                "Cannot find ComfyUI at: " + c.folder +
                "\nExpected either main.py or a comfyui binary.\nCheck the ComfyUI path in the Setup tab."});
    }
    EXPECT_EQ(recorder.count("started"), 0);
}

TEST_F(LauncherTest, AdoptsARunningComfyUIAndStopFreesThePort) {
    // A ComfyUI of the configured folder, left by an earlier run.
    install_fake();
    // Started outside the launcher, which therefore holds no process id for it and can reach it
    // only through the port.
    const qint64 other =
        detached({home.file("ComfyUI/comfyui"), "--port", QString::number(port)}, home.path());
    ASSERT_TRUE(wait_until([&] { return answers(port); }));
    fake_lsof(other);

    const auto me = std::this_thread::get_id();
    ASSERT_TRUE(launcher.start());
    EXPECT_TRUE(recorder.has_line(
        QStringLiteral("ComfyUI is already running on port %1 \u2014 adopting it.").arg(port)));
    // Adoption reports "ready" without "started", inside start() and on the caller's thread, since
    // nothing was launched.
    EXPECT_EQ(recorder.snapshot_events(), QStringList{"ready"});
    EXPECT_EQ(recorder.thread_of("ready"), me);
    EXPECT_TRUE(launcher.is_running());
    EXPECT_TRUE(launcher._adopted);
    // An adopted ComfyUI counts as running with process id 0. Code that takes 0 to mean "not
    // running" would be wrong here; is_running() is what tells.
    EXPECT_EQ(launcher.pid(), 0);

    EXPECT_TRUE(launcher.start());
    EXPECT_TRUE(recorder.has_line("ComfyUI already running (PID 0)"));

    // The manager's quit leaves an adopted ComfyUI running.
    launcher.force_kill();
    // The adoption itself survives force_kill(), which is why the stop() further down still has
    // something to end.
    EXPECT_TRUE(launcher.is_running());
    EXPECT_FALSE(test::process_gone(other));

    // Unlike force_kill(), stop() does end an adopted ComfyUI. Having no process id, it asks the
    // port tool who listens and ends that process if it belongs to the configured folder.
    launcher.stop();
    EXPECT_TRUE(wait_until([&] { return test::process_gone(other); }));
    EXPECT_FALSE(launcher.is_running());
    EXPECT_FALSE(launcher._adopted);
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"ready", "stopped"}));
    EXPECT_EQ(recorder.thread_of("stopped"), me);
    const QStringList lines = recorder.snapshot_lines();
    const qsizetype at = lines.indexOf("Stopping adopted ComfyUI instance...");
    ASSERT_GE(at, 0);
    // Compares everything after the announcement, so a further message of any kind would fail the
    // test.
    EXPECT_EQ(lines.mid(at + 1),
              QStringList({QStringLiteral("Port %1 in use, killing existing process...").arg(port),
                           QStringLiteral("Killed process %1 on port %2").arg(other).arg(port)}));
    // The LISTEN filter matters: without it the tool would also name processes that merely hold a
    // connection to this port, and those would be candidates for killing.
    EXPECT_EQ(home.read("lsof.args").trimmed(),
              QStringLiteral("-nP -t -iTCP:%1 -sTCP:LISTEN").arg(port).toUtf8());

    // Idle now: a stop reports nothing.
    launcher.stop();
    // The count is still that of the stop before.
    EXPECT_EQ(recorder.count("stopped"), 1);
}

TEST_F(LauncherTest, StoppingAnAdoptedComfyUIOfAnotherFolderLeavesItRunning) {
    install_fake("other/comfyui");
    // Neither the working folder nor the command line leads into the configured ComfyUI folder, so
    // nothing marks this process as one the launcher may end.
    const qint64 other =
        detached({home.file("other/comfyui"), "--port", QString::number(port)}, home.file("other"));
    ASSERT_TRUE(wait_until([&] { return answers(port); }));
    fake_lsof(other);
    ASSERT_TRUE(launcher.start());
    // Adoption does not ask which folder the ComfyUI belongs to. That question comes up only when
    // it is to be stopped.
    EXPECT_TRUE(launcher._adopted);

    launcher.stop();
    EXPECT_TRUE(
        recorder.has_line(QStringLiteral("Port %1 is used by another program (PID %2); not stopping it.")
                              .arg(port)
                              .arg(other)));
    EXPECT_TRUE(recorder.has_line(
        QStringLiteral("ComfyUI on port %1 was not started by Ostrevan and keeps running").arg(port)));
    EXPECT_FALSE(test::process_gone(other));
    EXPECT_TRUE(answers(port));
    // It still answers: nothing says it stopped, and it is still what the
    // launcher stands for.
    EXPECT_TRUE(launcher._adopted);
    EXPECT_TRUE(launcher.is_running());
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"ready"}));
    EXPECT_FALSE(recorder.has_line(QStringLiteral("ComfyUI stopped.")));
}

// Of the silent listeners on the managed port, only a ComfyUI of the
// configured folder is ended; anything else keeps running and the start
// fails.
TEST_F(LauncherTest, StalePortHolderIsEndedOnlyWhenItIsAComfyUIOfTheFolder) {
    // The ways a process can hold the port. They differ in working folder, command line and
    // parent, which are what the decision to end it is made from.
    enum class How {
        DetachedInFolder,
        DetachedNamingTheBinary,
        DetachedElsewhere,
        ChildOfTheManagerInFolder
    };
    struct Case {
        const char* name;
        How how;
        bool ended;
    };
    const Case cases[] = {
        {"working folder is the ComfyUI folder", How::DetachedInFolder, true},
        {"command line names <folder>/comfyui", How::DetachedNamingTheBinary, true},
        {"an unrelated program of the user", How::DetachedElsewhere, false},
        {"a child of the manager in its working folder (a sidecar)", How::ChildOfTheManagerInFolder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each case, as the port of the case before may still be held. The
        // fixture's field and the launcher's must stay equal, because the listeners and the
        // expected messages are built from the first.
        port = free_tcp_port();
        launcher.port = port;
        recorder.reset();
        qint64 stale = 0;
        switch (c.how) {
            case How::DetachedInFolder:
                // The code is passed with "-c", so the working folder is the one thing that links
                // this process to ComfyUI.
                stale = detached({real_python3(), "-c", silent_listener_code(port)}, home.file("ComfyUI"));
                break;
            case How::DetachedNamingTheBinary:
                // Here the listener's code is itself stored as the folder's binary and Python runs
                // it from outside, so only the command line gives the link.
                home.write("ComfyUI/comfyui", silent_listener_code(port).toUtf8());
                stale = detached({real_python3(), home.file("ComfyUI/comfyui")}, home.path());
                break;
            case How::DetachedElsewhere:
                stale = detached({real_python3(), "-c", silent_listener_code(port)}, home.path());
                break;
            // The parent is this test process, in the place of the manager. A helper the manager
            // started may well work in the ComfyUI folder, so for a child the working folder alone
            // must not be enough.
            case How::ChildOfTheManagerInFolder: {
                ProcessOptions options;
                options.program = real_python3();
                options.arguments = {"-c", silent_listener_code(port)};
                options.working_dir = home.file("ComfyUI");
                options.new_session = true;
                helpers.push_back(ChildProcess::start(options));
                ASSERT_TRUE(helpers.back());
                stale = helpers.back()->pid();
                break;
            }
        }
        // If start() ran before the listener had the port, it would find the port free and the
        // case would test nothing.
        ASSERT_TRUE(wait_until([&] { return listens_on(port); }));
        // Must come after the wait above: it writes ComfyUI/comfyui, the very file the second
        // case's listener was started from, and by now Python has read it.
        install_fake();
        fake_lsof(stale);

        const bool started = launcher.start();
        const QStringList lines = recorder.snapshot_lines();
        const qsizetype at = lines.indexOf(QStringLiteral("Checking port %1...").arg(port));
        ASSERT_GE(at, 0);
        if (c.ended) {
            EXPECT_TRUE(started);
            EXPECT_TRUE(wait_until([&] { return test::process_gone(stale); }));
            ASSERT_TRUE(recorder.wait_event("ready"));
            // Only four lines are compared, because the output of the new ComfyUI may already
            // follow them.
            EXPECT_EQ(
                lines.mid(at + 1, 4),
                QStringList({QStringLiteral(
                                 "Port %1 in use but ComfyUI not responding \u2014 killing stale process...")
                                 .arg(port),
                             QStringLiteral("Port %1 in use, killing existing process...").arg(port),
                             QStringLiteral("Killed process %1 on port %2").arg(stale).arg(port),
                             QStringLiteral("Found comfyui binary: %1").arg(home.file("ComfyUI/comfyui"))}));
            launcher.stop();
        } else {
            EXPECT_FALSE(started);
            // The rest of the output is compared in full: the start gives up at the port and does
            // not go on to look for a program to run.
            EXPECT_EQ(
                lines.mid(at + 1),
                QStringList({QStringLiteral(
                                 "Port %1 in use but ComfyUI not responding \u2014 killing stale process...")
                                 .arg(port),
                             QStringLiteral("Port %1 in use, killing existing process...").arg(port),
                             QStringLiteral("Port %1 is used by another program (PID %2); not stopping it.")
                                 .arg(port)
                                 .arg(stale)}));
            // The message names the settings file because the port can be changed there, and it is
            // the only error, although two things went wrong: the port was taken and nothing was
            // started.
            EXPECT_EQ(
                recorder.errors,
                QStringList{QStringLiteral(
                                "Port %1 is in use by another program. End the program that uses the port, "
                                "or quit Ostrevan Manager and set \"port\" in the settings file %2.")
                                .arg(port)
                                .arg(get_config_path())});
            EXPECT_EQ(recorder.count("started"), 0);
            EXPECT_FALSE(test::process_gone(stale));
            EXPECT_TRUE(detail::port_in_use("127.0.0.1", port));
            ::kill(pid_t(stale), SIGKILL);
        }
    }
}

// Tests the decision alone, on process descriptions that are made up, so that cases such as
// another user's process need no real one.
TEST(LauncherPortRule, OnlyAComfyUIOfTheFolderMayBeEnded) {
    test::TestHome home;
    QDir().mkpath(home.file("ComfyUI"));
    QDir().mkpath(home.file("ComfyUI2"));
    const QString folder = home.file("ComfyUI");
    // The number that stands for the manager. A case with this as its parent describes a process
    // the manager started.
    const qint64 self = 1000;
    struct Case {
        const char* name;
        qint64 pid;
        qint64 parent;
        bool same_user;
        // Empty means that the working folder could not be found out. A relative argument cannot
        // be resolved then, and the process is left alone.
        QString cwd;
        QStringList args;
        bool expected;
    };
    // Relative arguments are resolved against the working folder: "ComfyUI/main.py" run from the
    // parent folder is this folder's main.py. A child of the manager passes only if its command
    // line names ComfyUI's program, while for others the working folder will do. Another user's
    // process and the manager itself are refused even when everything else fits, and "ComfyUI2"
    // must not pass for starting with the same letters.
    const Case cases[] = {
        {"working folder", 50, 1, true, folder, {"python3", "-c", "x"}, true},
        {"working folder with a trailing slash", 50, 1, true, folder + "/", {"python3"}, true},
        {"absolute main.py", 50, 1, true, "/", {"python3", folder + "/main.py", "--port", "8288"}, true},
        {"relative main.py from the folder's parent",
         50,
         1,
         true,
         home.path(),
         {"python3", "ComfyUI/main.py"},
         true},
        {"the binary", 50, 1, true, "/", {folder + "/comfyui"}, true},
        {"the binary through a detour", 50, 1, true, "/", {folder + "/../ComfyUI/comfyui"}, true},
        {"relative main.py, working folder unknown", 50, 1, true, "", {"python3", "main.py"}, false},
        {"a folder whose name starts alike",
         50,
         1,
         true,
         home.file("ComfyUI2"),
         {"python3", home.file("ComfyUI2/main.py")},
         false},
        {"another user's ComfyUI", 50, 1, false, folder, {"python3", folder + "/main.py"}, false},
        {"the manager itself", self, 1, true, folder, {"python3", folder + "/main.py"}, false},
        {"a ComfyUI the manager started", 50, self, true, folder, {"python3", folder + "/main.py"}, true},
        {"a sidecar in the manager's working folder",
         50,
         self,
         true,
         folder,
         {"python3", "/opt/sidecar.py"},
         false},
        {"an http.server of the user",
         50,
         1,
         true,
         home.path(),
         {"python3", "-m", "http.server", "8288"},
         false},
        {"a file of the folder that is not ComfyUI",
         50,
         1,
         true,
         "/",
         {"python3", folder + "/other.py"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerProcess process;
        process.pid = c.pid;
        process.parent_pid = c.parent;
        process.same_user = c.same_user;
        process.working_dir = c.cwd;
        process.arguments = c.args;
        EXPECT_EQ(is_comfyui_of_folder(process, folder, self), c.expected);
    }
    // This process works in the right folder and is the user's own, so the empty folder setting is
    // the only reason for the refusal.
    ListenerProcess any;
    any.pid = 50;
    any.same_user = true;
    any.working_dir = folder;
    EXPECT_FALSE(is_comfyui_of_folder(any, QString(), self)) << "no folder configured";
}

TEST(LauncherPortRule, ThisSystemDescribesAProcess) {
    // The test asks about itself, since it can find out the right answers for that process on its
    // own.
    const std::optional<ListenerProcess> me = detail::describe_process(detail::current_pid(), 5s);
    ASSERT_TRUE(me.has_value());
    EXPECT_TRUE(me->same_user);
    EXPECT_EQ(me->parent_pid, qint64(::getppid()));
    // Both sides are made canonical, as one may be spelled through a symbolic link and the other
    // not.
    EXPECT_EQ(QFileInfo(me->working_dir).canonicalFilePath(), QDir::current().canonicalPath());
    ASSERT_FALSE(me->arguments.isEmpty());
    // Only the file names are compared: the first argument is whatever the test was called with,
    // which may be a relative path.
    EXPECT_EQ(QFileInfo(me->arguments.first()).fileName(),
              QFileInfo(QFileInfo("/proc/self/exe").symLinkTarget()).fileName());
    // 0x7ffffff0 is 2,147,483,632, far above the 4,194,304 that Linux allows for process ids, so
    // no process can have it.
    EXPECT_FALSE(detail::describe_process(0x7ffffff0, 5s).has_value());
}

TEST_F(LauncherTest, PortToolThatCannotRunIsReportedAndTheStartGoesOn) {
    install_fake();
    // Holds the port without answering, which makes start() want to free it and so call the port
    // tool.
    silent_listener(port);
    launcher.lsof_program = home.file("bin/no-lsof");
    launcher.timings.spawn_settle = 100ms;
    // The result is left unchecked: the fake may end within the 100 ms of settling or just after,
    // and start() returns false or true accordingly. The wait for an error starting with "ComfyUI
    // exited " accepts both reports.
    launcher.start();
    EXPECT_TRUE(recorder.wait([&] {
        for (const QString& l : recorder.lines)
            if (l.startsWith("Failed to free port: ") && l.contains("no-lsof")) return true;
        return false;
    }));
    // The spawned ComfyUI meets the busy port and ends.
    EXPECT_TRUE(recorder.wait(
        [&] { return !recorder.errors.isEmpty() && recorder.errors.last().startsWith("ComfyUI exited "); }));
    // A busy port that does not answer must not be mistaken for the ComfyUI that was just started.
    EXPECT_EQ(recorder.count("ready"), 0);
}

TEST_F(LauncherTest, HealthPollFindsALateServerOnce) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "late";
    ASSERT_TRUE(launcher.start());
    // This line shows that the polling found the server, not something the fake printed.
    ASSERT_TRUE(recorder.wait_line("ComfyUI is ready (detected via health poll)."));
    ASSERT_TRUE(recorder.wait_event("ready"));
    EXPECT_TRUE(recorder.has_line("Starting server"));
    launcher.stop();
    // Exactly one "ready" over the whole run, even though the launcher goes on reading output
    // while it polls.
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready", "stopped"}));
}

TEST_F(LauncherTest, GivesUpWhenComfyUINeverAnswers) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "never-ready";
    // Three polls instead of the usual number keep the test short. The expected message still says
    // 90 seconds, because its text does not follow this setting.
    launcher.timings.health_polls = 3;
    ASSERT_TRUE(launcher.start());
    const qint64 pid = launcher.pid();
    // Here "error" is the last event, after "stopped"; for a crash it is the other way round.
    // Waiting for "stopped" could read the lists too early.
    ASSERT_TRUE(recorder.wait_event("error"));
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "stopped", "error"}));
    EXPECT_EQ(recorder.errors, QStringList{"ComfyUI did not become ready within 90 seconds.\n"
                                           "It may be stuck during startup (e.g. GPU initialization).\n"
                                           "Try restarting your machine if this persists."});
    EXPECT_TRUE(recorder.has_line("ComfyUI failed to start within 90s \u2014 killing process."));
    EXPECT_NE(recorder.thread_of("stopped"), std::this_thread::get_id());
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
    EXPECT_FALSE(launcher.is_running());
}

TEST_F(LauncherTest, StopDuringStartupReportsNoError) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "never-ready";
    ASSERT_TRUE(launcher.start());
    // Makes sure that the stop falls in the middle of the startup, with the process running and
    // "ready" not yet reported.
    ASSERT_TRUE(recorder.wait_line("Starting server"));
    launcher.stop();
    // An exit the user asked for is no crash, even if ComfyUI never got as far as answering.
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "stopped"}));
    EXPECT_FALSE(launcher.is_running());
}

TEST_F(LauncherTest, ChildIgnoringSigtermIsKilled) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "ignore-term";
    // How long stop() gives the child to obey SIGTERM before it kills it. It is short here because
    // this fake will use up the whole time.
    launcher.timings.stop_grace = 300ms;
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    const qint64 pid = launcher.pid();
    launcher.stop();
    // Checked without waiting: stop() returns only when the child is really gone, including when
    // it had to be killed.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready", "stopped"}));
}

// What ComfyUI itself started (here a grandchild announced on its output).
qint64 grandchild_of(Recorder& recorder) {
    // Stays 0 if the announcement does not come in time or holds no number, so callers can test
    // for a value above 0. "GRANDCHILD " is 11 characters long, hence the offset.
    qint64 pid = 0;
    recorder.wait([&] {
        for (const QString& line : recorder.lines)
            if (line.startsWith("GRANDCHILD ")) pid = line.mid(11).toLongLong();
        return pid > 0;
    });
    return pid;
}

TEST_F(LauncherTest, StopReachesWhatComfyUIStarted) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "grandchild";
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    const qint64 grandchild = grandchild_of(recorder);
    ASSERT_GT(grandchild, 0);
    // Ending only the direct child would leave the grandchild running, with nobody left who knows
    // of it.
    launcher.stop();
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
}

// The end of output is not the end of ComfyUI: one that closed its output
// and serves on stays running, and ours to stop at quit.
TEST_F(LauncherTest, AComfyUIThatClosesItsOutputStaysRunningUntilItEnds) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "close-output";
    // With the output closed there is no end of output to notice, so the exit has to be looked for
    // in steps. Short steps let the crash case be seen quickly.
    launcher.timings.exit_watch_slice = 10ms;
    enum class End { stop, quit, crash };
    // One launcher goes through all three endings, so each must leave it in a state from which it
    // can start again.
    for (const End end : {End::stop, End::quit, End::crash}) {
        SCOPED_TRACE(int(end));
        recorder.reset();
        ASSERT_TRUE(launcher.start());
        ASSERT_TRUE(recorder.wait_event("ready"));
        const qint64 pid = launcher.pid();
        ASSERT_TRUE(recorder.wait_line(
            QStringLiteral("ComfyUI closed its output and keeps running (PID %1).").arg(pid)));
        EXPECT_TRUE(answers(port));
        EXPECT_TRUE(launcher.is_running());
        EXPECT_EQ(launcher.pid(), pid);
        // Closing the output alone gives neither "error" nor "stopped".
        EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready"}));
        switch (end) {
            case End::stop:
                launcher.stop();
                EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready", "stopped"}));
                break;
            case End::quit:
                launcher.force_kill();
                // A quit is silent where a stop reports "stopped".
                EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready"}));
                break;
            case End::crash:
                // Its end is still seen, without any output to end.
                expect_crash_reported(recorder, launcher, port);
                break;
        }
        EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
        EXPECT_FALSE(launcher.is_running());
        EXPECT_FALSE(answers(port));
    }
}

TEST_F(LauncherTest, ForceKillEndsTheChildWithoutCallbacks) {
    install_fake();
    launcher.extra_args << "--mode"
                        << "grandchild";
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    const qint64 pid = launcher.pid();
    const qint64 grandchild = grandchild_of(recorder);
    launcher._adopted = true;  // whatever set it, the kill clears it
    // With a child of its own the launcher kills it and what it started, even while the adopted
    // flag is set. Only an adopted ComfyUI without such a child is left running.
    launcher.force_kill();
    EXPECT_FALSE(launcher.is_running());
    EXPECT_FALSE(launcher._adopted);
    EXPECT_EQ(launcher.pid(), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid) && process_gone(grandchild); }));
    // No "stopped" and no "error", although the child was killed: force_kill() must keep the
    // threads that watch the child from reporting its end.
    EXPECT_EQ(recorder.snapshot_events(), QStringList({"started", "ready"}));
}

// A check that finds the port answering adopts what answers, except this
// launcher's own child: adopted, it would still count as running after it
// crashed.
TEST_F(LauncherTest, AChecksAnswerAdoptsOnlyWhatIsNotOurChild) {
    install_fake();
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    const qint64 pid = launcher.pid();
    // Refused although the port answers, because the answer comes from the launcher's own child.
    EXPECT_FALSE(launcher.adopt_answering());
    EXPECT_FALSE(launcher._adopted);
    // Killed behind the launcher's back, so to the launcher it is a crash and not a stop.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(recorder.wait_event("stopped"));
    // The output reader forgets the child after its report.
    EXPECT_TRUE(wait_until([&] { return !launcher.is_running() && launcher.pid() == 0; }));

    // With no child of ours, what answers is adopted.
    EXPECT_TRUE(launcher.adopt_answering());
    // The fake is dead by now, and still adopt_answering() returned true: it does not probe the
    // port itself. The caller must have had an answer before calling it.
    EXPECT_TRUE(launcher.is_running());
    EXPECT_EQ(launcher.pid(), 0);
}

TEST(LauncherEnvFile, ParsesLikeTheFileIsWritten) {
    test::TestHome home;
    struct Case {
        // Bytes and not a string, so that a case can hold text that is not valid UTF-8.
        QByteArray text;
        QMap<QString, QString> expected;
    };
    // Quotes are removed only as a matching pair, so "mixed'" keeps both, while a lone quote
    // counts as its own partner and leaves an empty value. The name ends at the first "=", a later
    // line for the same name wins, and there is no shell syntax: "export" becomes part of the name
    // and a backslash stays as it is. One bad byte discards the entire file, the good X=1
    // included.
    const Case cases[] = {
        {"KEY = \"value\"\n", {{"KEY", "value"}}},
        {"KEY='single'\n", {{"KEY", "single"}}},
        {"KEY=\"mixed'\n", {{"KEY", "\"mixed'"}}},
        {"KEY=\"\n", {{"KEY", ""}}},
        {"KEY='\n", {{"KEY", ""}}},
        {"=novalue\n# comment=1\nno equals sign\n\n   \n", {}},
        {"A=b=c\n", {{"A", "b=c"}}},
        {"A=1\nA=2\n", {{"A", "2"}}},
        {"  SPACED  =  inner value  \r\n", {{"SPACED", "inner value"}}},
        {"export X=1\n", {{"export X", "1"}}},
        {"X=a # not a comment\n", {{"X", "a # not a comment"}}},
        {"X=\"a\\nb\"\n", {{"X", "a\\nb"}}},
        {"X=\xc3\xa9t\xc3\xa9\n", {{"X", QStringLiteral("\u00e9t\u00e9")}}},
        {"X=1\nY=\xff\n", {}},  // not UTF-8: nothing at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        home.write(".env", c.text);
        EXPECT_EQ(ComfyUILauncher::_load_env_file(home.file(".env")), c.expected);
    }
    // A missing file gives the same empty map as an empty one, so a caller cannot tell them apart.
    EXPECT_TRUE(ComfyUILauncher::_load_env_file(home.file("missing/.env")).isEmpty());
}

TEST(LauncherEnvironment, ModelHubTokensFillEachOther) {
    using Env = QMap<QString, QString>;
    struct Case {
        // The environment the launcher already has. On a clash the .env file wins, as the case
        // with SHARED shows.
        Env own;
        Env dotenv;
        Env expected;
    };
    // Only the copy is trimmed: " t1 " keeps its spaces under its own name and becomes "t1" under
    // the other. A token of nothing but spaces counts as missing, so it is replaced by the other
    // one, but it stays as it is when there is no other. Two real values are both kept, even when
    // they differ.
    const Case cases[] = {
        {{}, {{"HF_TOKEN", " t1 "}}, {{"HF_TOKEN", " t1 "}, {"HUGGINGFACE_HUB_TOKEN", "t1"}}},
        {{{"HUGGINGFACE_HUB_TOKEN", "t2 "}}, {}, {{"HF_TOKEN", "t2"}, {"HUGGINGFACE_HUB_TOKEN", "t2 "}}},
        {{{"HF_TOKEN", "a"}},
         {{"HUGGINGFACE_HUB_TOKEN", "b"}},
         {{"HF_TOKEN", "a"}, {"HUGGINGFACE_HUB_TOKEN", "b"}}},
        {{{"HF_TOKEN", "   "}},
         {{"HUGGINGFACE_HUB_TOKEN", "b"}},
         {{"HF_TOKEN", "b"}, {"HUGGINGFACE_HUB_TOKEN", "b"}}},
        {{{"HF_TOKEN", "  "}}, {}, {{"HF_TOKEN", "  "}}},
        {{{"OWN", "mine"}, {"SHARED", "own"}},
         {{"SHARED", "dotenv"}},
         {{"OWN", "mine"}, {"SHARED", "dotenv"}}},
    };
    for (const Case& c : cases) {
        Env expected = c.expected;
        expected.insert("PYTHONUNBUFFERED", "1");
        Env dotenv = c.dotenv;
        // Added to each case to show that the .env file cannot turn this off; the result holds 1
        // regardless.
        dotenv.insert("PYTHONUNBUFFERED", "0");
        EXPECT_EQ(comfyui_environment(c.own, dotenv), expected);
    }
}

TEST(LauncherPortTools, NetstatListenersOnExactlyThePort) {
    // The rows are near misses as well as hits: 18288 and 82880 contain the wanted digits, one
    // connection has the port on its far side, and another has it locally but is not listening.
    // The state word depends on the language of Windows, as in the row for 5555, so a listener
    // cannot be recognized by the word LISTENING.
    const QString netstat = QStringLiteral(
        "\r\nActive Connections\r\n\r\n"
        "  Proto  Local Address          Foreign Address        State           PID\r\n"
        "  TCP    0.0.0.0:8288           0.0.0.0:0              LISTENING       4242\r\n"
        "  TCP    [::]:8288              [::]:0                 LISTENING       4242\r\n"
        "  TCP    127.0.0.1:18288        0.0.0.0:0              LISTENING       1111\r\n"
        "  TCP    127.0.0.1:82880        0.0.0.0:0              LISTENING       2222\r\n"
        "  TCP    127.0.0.1:50000        127.0.0.1:8288         ESTABLISHED     3333\r\n"
        "  TCP    127.0.0.1:8288         127.0.0.1:50000        ESTABLISHED     4242\r\n"
        "  TCP    127.0.0.1:8288         0.0.0.0:0              ABH\u00d6REN         5555\r\n"
        "  UDP    0.0.0.0:8288           *:*                                    6666\r\n");
    const auto listeners = [&](int port) {
        QList<qint64> pids;
        for (const QString& line : netstat.split('\n'))
            if (const std::optional<qint64> pid = netstat_listener(line, port)) pids << *pid;
        return pids;
    };
    // 4242 appears twice because it listens on IPv4 and on IPv6. netstat_listener() judges one
    // line at a time, so dropping duplicates is up to its caller.
    EXPECT_EQ(listeners(8288), QList<qint64>({4242, 4242, 5555}));
    // 828 is the beginning of 8288 and must not match it.
    EXPECT_EQ(listeners(828), QList<qint64>());
}

TEST(LauncherPortTools, LsofPidLines) {
    // Unlike the netstat function, this one sees the whole output and drops the second 123 itself.
    // The first-seen order is kept, and lines that are not a number, such as warnings, are
    // skipped.
    EXPECT_EQ(parse_lsof_pids("123\n456\n123\nlsof: WARNING: something\n\n 789 \n"),
              QList<qint64>({123, 456, 789}));
}

// The real lsof ends only the listener on exactly this port.
TEST_F(LauncherTest, RealLsofEndsOnlyTheListenerOfThatPort) {
    if (QStandardPaths::findExecutable("lsof").isEmpty()) GTEST_SKIP() << "lsof is not installed";
    // A port whose number is a prefix of another port that is also in use.
    int base = 0;
    // Looks for a free port whose number with a 1 appended is also free. Process 1000 starts at
    // 5100 + 100 * 7 = 5800, paired with 58001. The bound of 6550 keeps the longer number at 65491
    // or less, within the valid range, and the process id spreads out test runs that happen at the
    // same time.
    for (int candidate = 5100 + int(::getpid() % 180) * 7; candidate < 6550 && base == 0; candidate += 7) {
        if (!detail::port_in_use("127.0.0.1", candidate) &&
            !detail::port_in_use("127.0.0.1", candidate * 10 + 1))
            base = candidate;
    }
    ASSERT_GT(base, 0);
    ChildProcess* listener = silent_listener(base);
    ChildProcess* longer = silent_listener(base * 10 + 1);
    // A client of the port, not a listener. It has to survive, or freeing a port would also kill
    // programs that merely talk to it.
    ChildProcess* client = helper({"-c", QStringLiteral("import socket,time\n"
                                                        "c=socket.create_connection(('127.0.0.1',%1))\n"
                                                        "print('connected',flush=True)\n"
                                                        "time.sleep(300)\n")
                                             .arg(base)});
    QString line;
    // Waits until the connection stands; otherwise the tool might run before there is a client it
    // could wrongly pick.
    ASSERT_TRUE(client->read_line(line));
    ASSERT_EQ(line, "connected");
    EXPECT_TRUE(detail::port_in_use("127.0.0.1", base));

    // The callback agrees to every process, so the choice rests on what lsof lists and nothing
    // else holds back a wrong kill.
    const detail::PortKillResult result =
        detail::kill_port_listeners(base, "lsof", 60s, [](qint64) { return true; });
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.killed, QList<qint64>{listener->pid()});
    // An end by a signal is given as the negative signal number, which tells this kill from an
    // ordinary exit.
    EXPECT_EQ(listener->wait(10s), -SIGKILL);
    // No value from poll() means that the process is still running.
    EXPECT_EQ(longer->poll(), std::nullopt);
    EXPECT_EQ(client->poll(), std::nullopt);
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

TEST_F(LauncherTest, SourceCheckoutWithoutVenvUsesPython3FromThePath) {
    install_fake("ComfyUI/main.py");
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(recorder.wait_event("ready"));
    // The test searches the PATH it shares with the launcher, so the expected path fits whatever
    // machine it runs on.
    const QString python = QStandardPaths::findExecutable("python3");
    EXPECT_TRUE(recorder.has_line("Found main.py, using Python: " + python));
    launcher.stop();
}

TEST_F(LauncherTest, ProgramThatCannotRunIsAStartFailure) {
    // The file is there, so the search for ComfyUI succeeds and the failure comes from running it.
    // That gives "Failed to start: " with the system's reason, not the report of a missing
    // ComfyUI.
    home.write("ComfyUI/comfyui", "#!/bin/sh\necho never\n");  // not executable
    EXPECT_FALSE(launcher.start());
    ASSERT_EQ(recorder.errors.size(), 1);
    EXPECT_TRUE(recorder.errors.first().startsWith("Failed to start: "))
        << recorder.errors.first().toStdString();
    EXPECT_TRUE(recorder.errors.first().contains("Permission denied"));
    EXPECT_EQ(recorder.count("started"), 0);
    EXPECT_EQ(launcher.pid(), 0);
}

}  // namespace
}  // namespace ostrevan

#include "tests/support/local_server.h"

namespace ostrevan {
namespace {

TEST_F(LauncherTest, OnlyStatus200CountsAsAnsweringComfyUI) {
    // Something else answers on the port, with an error status.
    test::LocalServer other;
    // Answers the path the launcher probes, but with an error status. An answer of some sort is
    // not enough for adoption.
    other.server().Get("/system_stats",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    other.start();
    // Only the launcher's port is moved; what is expected below is built from other.port() and not
    // from the fixture's field.
    launcher.port = other.port();
    // An exit status of 1 with no output is also how the real lsof says that it found nothing. It
    // is taken as an empty list and not as a broken tool, so the start goes on.
    write_script("bin/lsof", "exit 1\n");  // lists nothing
    launcher.lsof_program = home.file("bin/lsof");
    // Behaves like a ComfyUI that finds its port taken: it says so and ends.
    write_script("ComfyUI/comfyui", "echo cannot bind\nexit 1\n");
    launcher.timings.spawn_settle = 1000ms;

    EXPECT_FALSE(launcher.start());
    EXPECT_FALSE(launcher._adopted);
    EXPECT_EQ(recorder.count("ready"), 0);
    EXPECT_TRUE(recorder.has_line(
        QStringLiteral("Port %1 in use but ComfyUI not responding \u2014 killing stale process...")
            .arg(other.port())));
    // The only error is the new process's own exit with its last output. An empty list from the
    // port tool adds none.
    EXPECT_EQ(recorder.errors, QStringList{"ComfyUI exited immediately (code: 1)\ncannot bind"});
}

}  // namespace
}  // namespace ostrevan
