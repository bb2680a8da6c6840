/*
 * Surrounds a launcher with the processes it can meet: a fake ComfyUI to start, a server already
 * on its port, a program left by an earlier run and an lsof that names a chosen listener. The
 * launcher's callbacks write into a Recorder under its mutex and wake its waiters, so a test acts,
 * waits for an event or line and then reads copies. Helper processes are noted as they start, and
 * the fixture's destructor ends the launcher first and then them. The launcher's waits are set
 * short in the constructor, before anything is started.
 */
#pragma once

// The launcher tests' fixture: a home with a fake ComfyUI, a launcher whose
// reports are recorded with the thread they came on, and small helpers.

#include "manager/app/config.h"

#include "manager/app/process.h"
#include "tests/support/managed_fake_comfyui.h"
#include "tests/support/test_home.h"
#include "tests/support/wait_until.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manager/engine/comfyui_launcher.h"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

using test::free_tcp_port;
using test::real_python3;

// True just for a 200 from the status route; a refused connection, a time-out or another status is
// false. The 1 s limits keep a port that accepts but stays silent from blocking the test.
bool answers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(1s);
    auto res = client.Get("/system_stats");
    return res && res->status == 200;
}

using test::wait_until;

// Every report of a launcher, with the thread it came on.
struct Recorder {
    // Guards all the fields below. A test should read them through the methods, or inside the
    // condition given to wait(), which runs with the mutex held.
    std::mutex mutex;
    std::condition_variable cv;
    QStringList lines;
    QStringList events;  // "started", "ready", "stopped", "error"
    QStringList errors;
    // Runs parallel to events: entry i is the thread of event i. Both are appended under one lock,
    // and thread_of relies on the equal length.
    std::vector<std::thread::id> event_threads;

    // Takes over the launcher's five callbacks, so it belongs before the launcher is started. They
    // keep a pointer to this recorder.
    void attach(ComfyUILauncher& launcher) {
        launcher.on_started = [this] { add("started"); };
        launcher.on_ready = [this] { add("ready"); };
        launcher.on_stopped = [this] { add("stopped"); };
        // Does not go through add(), so that message and event appear under one lock: whoever sees
        // "error" also finds its text in errors.
        launcher.on_error = [this](const QString& message) {
            std::lock_guard lock(mutex);
            errors << message;
            events << "error";
            event_threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
        launcher.on_output = [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
            cv.notify_all();
        };
    }
    // Needed between two starts in one test, since waits and counts look at everything since the
    // last reset.
    void reset() {
        std::lock_guard lock(mutex);
        lines.clear();
        events.clear();
        errors.clear();
        event_threads.clear();
    }
    void add(const QString& event) {
        std::lock_guard lock(mutex);
        events << event;
        event_threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // The condition is called with the mutex held, so it must read the fields directly. Calling
    // count(), has_line() or another locking method from it would lock the same mutex twice, which
    // std::mutex does not allow.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    // An event from before the call counts too and returns at once. To wait for a second "ready",
    // reset first or wait on the number of events.
    bool wait_event(const QString& event) {
        return wait([&] { return events.contains(event); });
    }
    // Compares whole lines, so a part of a line does not match.
    bool wait_line(const QString& line) {
        return wait([&] { return lines.contains(line); });
    }
    int count(const QString& event) {
        std::lock_guard lock(mutex);
        return int(events.count(event));
    }
    QStringList snapshot_events() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Gives the thread of the first such event. A default id, which belongs to no running thread,
    // means that it has not happened.
    std::thread::id thread_of(const QString& event) {
        std::lock_guard lock(mutex);
        const qsizetype i = events.indexOf(event);
        return i < 0 ? std::thread::id() : event_threads[size_t(i)];
    }
    QStringList snapshot_lines() {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool has_line(const QString& line) {
        std::lock_guard lock(mutex);
        return lines.contains(line);
    }
};

using test::process_gone;

class LauncherTest : public test::HomeTest {
protected:
    LauncherTest()
        : port(free_tcp_port()),
          recorder(),
          launcher(home.file("ComfyUI"), QStringLiteral("127.0.0.1"), port, {"--enable-cors-header"}) {
        QDir().mkpath(home.file("ComfyUI"));
        // These keep the waits short. 400 polls at 50 ms come to 20 s, as long as the recorder's
        // default wait, so a slow machine still has time to get the fake up.
        launcher.timings.health_timeout = 500ms;
        launcher.timings.spawn_settle = 200ms;
        launcher.timings.startup_line_wait = 20ms;
        launcher.timings.poll_interval = 50ms;
        launcher.timings.health_polls = 400;
        launcher.timings.port_freed_wait = 50ms;
        launcher.timings.stale_port_wait = 50ms;
        launcher.timings.stop_grace = 5s;
        recorder.attach(launcher);
    }
    // The launcher goes first, while the recorder its callbacks write to still exists. Detached
    // programs are not children of this process and have no handle, so they are ended by pid,
    // after a check that the pid is still there, as the system may give a freed number to another
    // process.
    ~LauncherTest() override {
        launcher.force_kill();
        for (auto& child : helpers) child->kill(true);
        for (qint64 pid : detached_pids)
            if (!test::process_gone(pid)) ::kill(pid_t(pid), SIGKILL);
    }

    void install_fake(const QString& relative = QStringLiteral("ComfyUI/comfyui")) {
        const QString target = home.file(relative);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile source(QStringLiteral(OSTREVAN_SOURCE_DIR "/tests/engine/fake_comfyui.py"));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QByteArray text = source.readAll();
        // Replaces the first line with the full path of the real Python, so the fake starts
        // whatever PATH a test sets. The text is kept from the first line break on: "#!old\ncode"
        // becomes "#!/path/python3\ncode".
        text = "#!" + real_python3().toUtf8() + text.mid(text.indexOf('\n'));
        QFile out(target);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text);
        // Closed before it is made executable and run: the content is flushed, and Linux refuses
        // to execute a file that is still open for writing.
        out.close();
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner);
    }
    void write_script(const QString& relative, const QByteArray& body) {
        home.write(relative, "#!/bin/sh\n" + body);
        QFile::setPermissions(home.file(relative),
                              QFile::permissions(home.file(relative)) | QFileDevice::ExeOwner);
    }
    // A fake lsof that records its arguments and names `pid` as the listener.
    void fake_lsof(qint64 pid) {
        // The pid is printed whatever is asked, so a test that cares about the question reads
        // lsof.args. That file holds the arguments of the latest call, joined by blanks.
        write_script(
            "bin/lsof",
            QStringLiteral("echo \"$@\" > \"%1\"\necho %2\n").arg(home.file("lsof.args")).arg(pid).toUtf8());
        launcher.lsof_program = home.file("bin/lsof");
    }
    // A helper process of the test itself (a server already on the port).
    ChildProcess* helper(const QStringList& args) {
        ProcessOptions options;
        options.program = real_python3();
        options.arguments = args;
        // In a session of its own the helper is also outside the test's process group, so signals
        // sent to that group do not reach it.
        options.new_session = true;
        auto child = ChildProcess::start(options);
        EXPECT_TRUE(child);
        // The fixture keeps ownership. The returned pointer stays valid when the vector grows,
        // because the owning pointers move and not the process objects.
        helpers.push_back(std::move(child));
        return helpers.back().get();
    }
    // A program whose parent has ended, as one left by an earlier run of the
    // manager: its parent is not this process.
    qint64 detached(const QStringList& args, const QString& cwd) {
        // The starter launches the program, prints its pid and exits, which leaves the program
        // without its parent. With -c, argv[1] is the folder and the command starts at argv[2].
        // The program's streams go to DEVNULL so that it does not hold the starter's output pipe
        // open.
        ChildProcess* starter =
            helper(QStringList{"-c",
                               "import subprocess,sys\n"
                               "p=subprocess.Popen(sys.argv[2:],cwd=sys.argv[1],stdin=subprocess.DEVNULL,"
                               "stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL,start_new_session=True)\n"
                               "print(p.pid,flush=True)\n",
                               cwd} +
                   args);
        QString line;
        EXPECT_TRUE(starter->read_line(line));
        // The pid is handed out after the starter has ended; before that the program would still
        // have its parent.
        EXPECT_TRUE(starter->wait(10s).has_value());
        // Text that is no number converts to 0, which the next check catches.
        const qint64 pid = line.trimmed().toLongLong();
        EXPECT_GT(pid, 0);
        detached_pids.push_back(pid);
        return pid;
    }
    // Whether something listens on the port, asked by connecting: a bind to
    // ask would make the listener's own bind fail if the two met.
    static bool listens_on(int on_port) {
        // Close-on-exec keeps a child started at the same moment from inheriting the socket.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(on_port));
        // The kernel completes the connection from the listen queue, without the program accepting
        // it. A silent listener therefore counts here, while answers() gives false for it.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    // The line is printed after listen(), so whoever has read it can connect. The flush matters
    // because Python buffers output to a pipe. The sleep bounds the program's life even if nobody
    // ends it.
    static QString silent_listener_code(int on_port) {
        return QStringLiteral(
                   "import socket,time\n"
                   "s=socket.socket()\n"
                   "s.bind(('127.0.0.1',%1))\n"
                   "s.listen(8)\n"
                   "print('listening',flush=True)\n"
                   "time.sleep(300)\n")
            .arg(on_port);
    }
    // A program that listens on the port but never answers HTTP.
    ChildProcess* silent_listener(int on_port) {
        ChildProcess* child = helper({"-c", QStringLiteral("import socket,time\n"
                                                           "s=socket.socket()\n"
                                                           "s.bind(('127.0.0.1',%1))\n"
                                                           "s.listen(8)\n"
                                                           "print('listening',flush=True)\n"
                                                           "time.sleep(300)\n")
                                                .arg(on_port)});
        // Waiting for the line means that the port is already taken when this returns, so a test
        // can start the launcher straight away.
        QString line;
        EXPECT_TRUE(child->read_line(line));
        EXPECT_EQ(line, "listening");
        return child;
    }

    // Members are initialised in this order: the launcher's constructor takes the port, so the
    // port has to be chosen before it.
    int port;
    Recorder recorder;  // outlives the launcher, whose threads report into it
    ComfyUILauncher launcher;
    std::vector<std::unique_ptr<ChildProcess>> helpers;
    std::vector<qint64> detached_pids;
};

}  // namespace
}  // namespace ostrevan
