// The local API's thread pool: every task runs, the thread that finished
// last takes the next task, and more threads take part when tasks overlap.
#include "manager/service/warm_thread_pool.h"

#include "tests/support/gate.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace ostrevan {
namespace {

// Waits for the pool's threads to be idle again (a task has ended and its
// thread has registered).
bool wait_idle(const WarmThreadPool& pool, size_t count) {
    return test::wait_until([&] { return pool.idle_threads() == count; });
}

TEST(WarmThreadPool, TasksOneAfterAnotherStayOnTheThreadThatRanLast) {
    WarmThreadPool pool(8);
    ASSERT_TRUE(wait_idle(pool, 8));
    std::set<std::thread::id> threads;
    std::mutex mutex;
    for (int i = 0; i < 20; ++i) {
        pool.enqueue([&] {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        ASSERT_TRUE(wait_idle(pool, 8)) << i;
    }
    EXPECT_EQ(threads.size(), 1u);
}

TEST(WarmThreadPool, OverlappingTasksRunTogetherAndQueuedOnesRunWhenAThreadFrees) {
    WarmThreadPool pool(3);
    ASSERT_TRUE(wait_idle(pool, 3));
    test::Gate release;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
        pool.enqueue([&] {
            ++started;
            release.wait();
            ++finished;
        });
    }
    // Three run at once, two wait for a free thread.
    EXPECT_TRUE(test::wait_until([&] { return started.load() >= 3; }));
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(pool.idle_threads(), 0u);
    release.open();
    ASSERT_TRUE(wait_idle(pool, 3));
    EXPECT_EQ(finished.load(), 5);
}

TEST(WarmThreadPool, StartsWithAFewThreadsAndAddsThemUpToTheLimitUnderLoad) {
    WarmThreadPool pool(4, 1);
    ASSERT_TRUE(wait_idle(pool, 1));
    EXPECT_EQ(pool.started_threads(), 1u);
    test::Gate release;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 6; ++i) {
        pool.enqueue([&] {
            ++started;
            release.wait();
            ++finished;
        });
    }
    // Four run at once, never more; the other two wait for one to free.
    EXPECT_TRUE(test::wait_until([&] { return started.load() >= 4; }));
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(pool.started_threads(), 4u);
    release.open();
    ASSERT_TRUE(wait_idle(pool, 4));
    EXPECT_EQ(finished.load(), 6);
    // A task that finds an idle thread starts none.
    pool.enqueue([] {});
    ASSERT_TRUE(wait_idle(pool, 4));
    EXPECT_EQ(pool.started_threads(), 4u);
}

TEST(WarmThreadPool, ShutdownRunsWhatIsQueuedAndEndsEveryThread) {
    std::atomic<int> finished{0};
    test::Gate release;
    {
        WarmThreadPool pool(2);
        for (int i = 0; i < 6; ++i) {
            pool.enqueue([&] {
                release.wait();
                ++finished;
            });
        }
        release.open();
        pool.shutdown();
        EXPECT_EQ(finished.load(), 6);
        pool.shutdown();  // a second call (the destructor's too) does nothing
    }
    EXPECT_EQ(finished.load(), 6);
}

}  // namespace
}  // namespace ostrevan
