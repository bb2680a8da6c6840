/*
 * Runs the background helpers on real threads and checks where answers arrive, in what order, and
 * what happens once their receiver is gone. Gates hold a job at a chosen point, so a test can
 * delete an owner or try a wait while that job is certainly unfinished. Answers and posts need the
 * GUI thread's event loop, so those tests start the work first and then run events until the
 * expected state appears. The parallel loops need no event loop, since their caller blocks until
 * the indices are done.
 */
#include "manager/app/background.h"

#include "manager/app/logging.h"
#include "tests/support/gate.h"
#include "tests/support/test_home.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#if defined(Q_OS_LINUX)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrevan {
namespace {

using test::Gate;

// An owner whose answer to a pending callback is set by the test. raise is tested first, so accept
// has no effect while raise is true.
class Owner : public QWidget, public AsyncOwner {
public:
    bool accept = true;
    bool raise = false;
    bool _accept_async_callback() override {
        if (raise) throw std::runtime_error("refuse by raising");
        return accept;
    }
};

class BackgroundTest : public test::HomeTest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // log file.
    void SetUp() override { ASSERT_TRUE(init_logging(home.file(QStringLiteral("manager.log")))); }
    void TearDown() override { shutdown_logging(); }
};

TEST_F(BackgroundTest, ResultArrivesOnTheGuiThreadAndTheOwnerListEmpties) {
    Owner owner;
    // No lock is needed here: the callback writes value and callback_thread on the GUI thread,
    // which also polls them, and job_thread is written before the job returns the result that the
    // wait looks for.
    QThread* job_thread = nullptr;
    QThread* callback_thread = nullptr;
    int value = 0;
    run_in_thread(
        [&] {
            job_thread = QThread::currentThread();
            return 41 + 1;
        },
        std::function<void(int)>([&](int v) {
            value = v;
            callback_thread = QThread::currentThread();
        }),
        {}, &owner);
    // The job is not gated and may already have ended, but its entry must still be listed, because
    // this thread has not run its event loop since the start.
    EXPECT_EQ(owner._active_signals.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return value == 42 && owner._active_signals.isEmpty(); }, 30000));
    EXPECT_EQ(callback_thread, qApp->thread());
    EXPECT_NE(job_thread, qApp->thread());
}

TEST_F(BackgroundTest, AJobWithoutAValueReportsItsEnd) {
    Owner owner;
    std::atomic<bool> ran{false};
    bool reported = false;
    // The callback copies ran instead of just setting true, so reported also proves that the job's
    // body ran before its end was announced.
    run_in_thread([&] { ran = true; }, [&] { reported = ran.load(); }, {}, &owner);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reported && owner._active_signals.isEmpty(); }, 30000));
}

TEST_F(BackgroundTest, ErrorCarriesTheMessageAndVanishesWithoutACallback) {
    Owner owner;
    QString message;
    bool result_called = false;
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void, and would not fit the int callback.
    run_in_thread([]() -> int { throw std::runtime_error("no route to host"); },
                  std::function<void(int)>([&](int) { result_called = true; }),
                  [&](const QString& m) { message = m; }, &owner);
    run_in_thread([]() -> int { throw std::runtime_error("silent"); }, nullptr, {}, &owner);
    // The owner's list covers both jobs; the silent one has no callback that could show its end.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !message.isEmpty() && owner._active_signals.isEmpty(); }, 30000));
    EXPECT_EQ(message, "no route to host");
    EXPECT_FALSE(result_called);
    // A job's error that nobody asked for is not treated as a failing callback, so it must not
    // create the diagnostic log.
    EXPECT_FALSE(QFileInfo::exists(_manager_diag_log_path()));
}

TEST_F(BackgroundTest, AnswersToADestroyedOrRefusingOwnerAreDropped) {
    // Each row leaves one reason for the drop. The destroyed owner would have accepted, and the
    // raising one has accept set too, so neither passes merely because accept was false.
    const struct {
        const char* name;
        bool destroy;
        bool accept;
        bool raise;
    } cases[] = {
        {"destroyed", true, true, false}, {"refuses", false, false, false}, {"raises", false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* owner = new Owner;
        owner->accept = c.accept;
        owner->raise = c.raise;
        Gate gate;
        bool called = false;
        WorkerSignals* signals_ = run_in_thread(
            [&gate] {
                gate.wait();
                return 1;
            },
            std::function<void(int)>([&](int) { called = true; }), [&](const QString&) { called = true; },
            owner);
        // The signal object's deletion marks the end of the job here, since the owner's list
        // cannot be read once the owner is deleted. The gate keeps the job from ending before the
        // pointer is tracked.
        QPointer<WorkerSignals> tracked(signals_);
        // The owner must go before the gate opens; otherwise the answer could be delivered while
        // it is still alive.
        if (c.destroy) delete owner;
        gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tracked.isNull(); }, 30000));
        EXPECT_FALSE(called);
        if (!c.destroy) {
            EXPECT_TRUE(owner->_active_signals.isEmpty());
            delete owner;
        }
    }
}

TEST_F(BackgroundTest, ARaisingCallbackIsLoggedAndLaterJobsStillWork) {
    bool done = false;
    run_in_thread([] { return 1; },
                  std::function<void(int)>([](int) { throw std::runtime_error("bad widget"); }));
    QPointer<WorkerSignals> first =
        run_in_thread([] { return 2; }, std::function<void(int)>([&](int) { done = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    // Waited for separately, because the two jobs run independently and the second may answer
    // before the first callback has thrown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(_manager_diag_log_path()); }, 30000));
    const QString diag = QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager_startup.log")));
    EXPECT_TRUE(diag.contains(QStringLiteral("[thread-callback:on_result] bad widget")));
    // One newline means one entry: the second job's successful callback adds nothing.
    EXPECT_EQ(diag.count(QLatin1Char('\n')), 1);
    const QString log = QString::fromUtf8(home.read(QStringLiteral("manager.log")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[ERROR] ostrevan.manager.gui: Unhandled exception in run_in_thread on_result callback")));
}

// Callers connect to a job's done after run_in_thread returned, some with
// the signal object as context, some with an object of their own. Each of
// those connections gets done exactly once, after the job's result, whether
// the job ended before the caller had connected or while the GUI thread was
// busy delivering the ends of other jobs; the signal object goes only after
// that.
TEST_F(BackgroundTest, EveryLateConnectionGetsDoneAfterTheResult) {
    constexpr int kJobs = 8;
    const struct {
        const char* name;
        bool gated;       // ends once the GUI thread runs its event loop
        int connections;  // made after run_in_thread returned
    } cases[] = {{"jobs end before the caller connects", false, 12},
                 {"jobs end while the GUI thread delivers", true, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        QObject receiver;
        // Starts at -1 because job 0's real result is 0, which would otherwise look as if it had
        // already arrived.
        std::vector<int> results(kJobs, -1);
        std::vector<int> dones(kJobs, 0);
        std::vector<int> dones_before_result(kJobs, 0);
        std::vector<QPointer<WorkerSignals>> jobs;
        for (int i = 0; i < kJobs; ++i) {
            // Shared with the job by value, since a gated job outlives this loop iteration.
            auto returned = std::make_shared<std::atomic<bool>>(false);
            WorkerSignals* s = run_in_thread(
                [i, &gate, gated = c.gated, returned] {
                    if (gated) gate.wait();
                    returned->store(true);
                    return i;
                },
                std::function<void(int)>([&results, i](int v) { results[static_cast<std::size_t>(i)] = v; }));
            jobs.emplace_back(s);
            if (!c.gated) {
                ASSERT_TRUE(test::wait_until([&] { return returned->load(); }));
            }
            for (int k = 0; k < c.connections; ++k) {
                // Even connections use the signal object as context and odd ones the receiver, so
                // 12 connections make six of each and 64 make 32 of each.
                QObject* context = k % 2 == 0 ? static_cast<QObject*>(s) : &receiver;
                QObject::connect(s, &WorkerSignals::done, context, [&, i] {
                    const auto at = static_cast<std::size_t>(i);
                    ++dones[at];
                    if (results[at] != i) ++dones_before_result[at];
                });
            }
        }
        // A live event loop, woken by each post (qWaitFor would nap between
        // rounds), until every signal object is gone; the gate opens inside
        // it, so the jobs end while it runs.
        const auto all_gone = [&] {
            return std::all_of(jobs.begin(), jobs.end(), [](const auto& j) { return j.isNull(); });
        };
        QEventLoop loop;
        for (const auto& j : jobs) {
            if (j)
                QObject::connect(
                    j, &QObject::destroyed, &loop,
                    [&] {
                        // Queued, so the check runs from the loop after the destructor has
                        // finished. Each deletion checks again, and the last one ends the loop.
                        if (all_gone()) loop.quit();
                    },
                    Qt::QueuedConnection);
        }
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        // A zero timer fires only once the loop runs, so no gated job can end before all
        // connections are made.
        if (c.gated) QTimer::singleShot(0, &receiver, [&gate] { gate.open(); });
        // With every object already gone, no destroyed signal would be left to end the loop, and
        // it would sit until the 30 second timer.
        if (!all_gone()) loop.exec();
        ASSERT_TRUE(all_gone());
        for (int i = 0; i < kJobs; ++i) {
            const auto at = static_cast<std::size_t>(i);
            EXPECT_EQ(results[at], i) << "job " << i;
            EXPECT_EQ(dones[at], c.connections) << "job " << i;
            EXPECT_EQ(dones_before_result[at], 0) << "job " << i;
        }
    }
}

TEST_F(BackgroundTest, TheExitWaitsForRunningJobsAndWhatTheyHold) {
    Gate gate;
    // Set when the job's captures are destroyed: the wait must not end before.
    auto held = std::make_shared<std::atomic<bool>>(false);
    struct Capture {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Capture() {
            if (flag) flag->store(true);
        }
    };
    auto capture = std::make_shared<Capture>();
    capture->flag = held;
    // Moving the pointer in leaves the job as its only holder; a copy kept by the test would stop
    // the flag from ever being set.
    run_in_thread(
        [&gate, c = std::move(capture)] {
            gate.wait();
            return 1;
        },
        nullptr);
    // The job is held at the gate, so it is still running however long this waits.
    EXPECT_FALSE(wait_for_background_jobs(20));
    EXPECT_FALSE(held->load());
    gate.open();
    ASSERT_TRUE(wait_for_background_jobs(30000));
    EXPECT_TRUE(held->load());
}

TEST_F(BackgroundTest, BridgeRunsPostsInOrderAndDropsThemOnceGone) {
    auto* bridge = new UICallbackBridge;
    const auto post = bridge->poster();
    std::vector<int> seen;
    Gate gate;
    // The worker never touches seen itself. It only posts closures that the GUI thread runs, so
    // the vector needs no lock.
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) post([&seen, i] { seen.push_back(i); });
        post([] { throw std::runtime_error("ignored"); });
        gate.wait();
        post([&seen] { seen.push_back(-1); });  // after the bridge is gone
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 100; }, 30000));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    // Deleting the bridge before opening the gate makes the last post certain to find it gone.
    // Joining then ensures that post was made before events are processed, so a stray -1 would
    // show up as a 101st entry.
    delete bridge;
    gate.open();
    worker.join();
    EXPECT_FALSE(post.alive());
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RunInParallel, EveryIndexRunsOnceAndTheCallerWaitsForAll) {
    for (const std::size_t threads : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(64)}) {
        SCOPED_TRACE(threads);
        std::vector<std::atomic<int>> runs(500);
        std::mutex mutex;
        std::set<std::thread::id> workers;
        run_in_parallel(
            runs.size(),
            [&](std::size_t i) {
                // Counted rather than flagged, so an index handed to two threads shows as 2.
                runs[i]++;
                std::lock_guard lock(mutex);
                workers.insert(std::this_thread::get_id());
            },
            threads);
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& n) { return n == 1; }));
        // One thread: the caller's own.
        if (threads == 1) {
            EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    bool ran = false;
    run_in_parallel(0, [&](std::size_t) { ran = true; });
    EXPECT_FALSE(ran);
}

#if defined(Q_OS_LINUX)
TEST(RunInParallel, ItsHelpersYieldToTheCallerAndLeaveACoreFree) {
    // The GUI thread keeps a core of those this process may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // One core is left out but the result never falls below one: 8 allowed cores give 7, and a
    // single core still gives 1.
    EXPECT_EQ(parallel_threads(), static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed) - 1)));

    // getpriority can return -1 as a real nice value, so errno is cleared first and decides
    // whether the call failed. -100 lies outside the nice range and marks failure. Linux keeps the
    // value per thread, hence the thread id.
    const auto nice_here = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
        return errno == 0 ? value : -100;
    };
    const int caller = nice_here();
    ASSERT_GT(caller, -100);
    std::mutex mutex;
    std::map<std::thread::id, int> seen;
    Gate helpers_in;
    std::atomic<int> waiting{0};
    run_in_parallel(
        4,
        [&](std::size_t) {
            {
                std::lock_guard lock(mutex);
                seen[std::this_thread::get_id()] = nice_here();
            }
            // Each call holds its thread until all four run, so every thread gets one.
            if (++waiting == 4) helpers_in.open();
            helpers_in.wait();
        },
        4);
    ASSERT_EQ(seen.size(), 4u);
    // The caller takes one of the four calls itself and must keep its own priority.
    EXPECT_EQ(seen[std::this_thread::get_id()], caller);
    for (const auto& [thread, nice] : seen) {
        if (thread == std::this_thread::get_id()) continue;
        // A caller at 0 needs helpers at 1 or more. A caller already at 19, the lowest priority,
        // cannot be undercut, so the bound is capped at 18 and helpers at 19 pass.
        EXPECT_GT(nice, std::min(caller, 18)) << "a helper ran at the caller's priority";
    }
}
#endif

TEST(RunInParallel, AFailingCallIsThrownOnceTheOthersHaveRun) {
    std::atomic<int> done{0};
    EXPECT_THROW(run_in_parallel(
                     200,
                     [&](std::size_t i) {
                         // Only index 7 skips the counter, so 199 of 200 shows that the failure
                         // did not stop the remaining indices.
                         if (i == 7) throw std::runtime_error("seven");
                         done++;
                     },
                     4),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 199);
}

TEST_F(BackgroundTest, ObjectAliveTest) {
    auto* w = new QWidget;
    QPointer<QObject> p(w);
    EXPECT_TRUE(_qt_object_alive(p));
    delete w;
    EXPECT_FALSE(_qt_object_alive(p));
    // A pointer that never held an object counts as not alive, just like one whose object was
    // deleted.
    EXPECT_FALSE(_qt_object_alive(QPointer<QObject>()));
}

}  // namespace
}  // namespace ostrevan
