// The thread pool: futures, cancellation before start, callbacks, shutdown, thread names.

#include "engine/base/thread_pool.h"
#include "net/event_flag.h"
#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

// A gate that tasks wait on until the test opens it (with a safety time-out so a broken pool
// cannot hang the test run).
struct Gate {
    EventFlag open;
    // The result of the wait is dropped: after five seconds a task goes on as if the gate had been
    // opened.
    void wait() const { open.wait_for(5s); }
};

}  // namespace

TEST(ThreadPoolConcurrency, ResultsAndExceptionsTravelThroughFutures) {
    ThreadPool pool(2, "Test_");
    Future<int> value = pool.submit([] { return 6 * 7; });
    Future<void> nothing = pool.submit([] {});
    Future<QString> failing = pool.submit([]() -> QString { throw std::runtime_error("boom"); });

    EXPECT_EQ(value.result(), 42);
    // For a void task result() has no value to give, but it still waits for the end, so done()
    // must hold right after it.
    nothing.result();
    EXPECT_TRUE(nothing.done());
    EXPECT_THROW(failing.result(), std::runtime_error);
    // result() throws the task's error, while exception() hands it over as a pointer. Asking one
    // does not use it up for the other.
    std::exception_ptr error = failing.exception();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // Failing and being cancelled are separate ends, and a task that succeeded has a null
    // exception.
    EXPECT_FALSE(failing.cancelled());
    EXPECT_EQ(value.exception(), nullptr);

    // A throwing task does not take its thread down: the pool goes on.
    EXPECT_EQ(pool.submit([] { return 1; }).result(), 1);
}

TEST(ThreadPoolConcurrency, CancelWorksOnlyBeforeTheTaskStarts) {
    // With a single thread held at the gate by the first task, the second is certain to stay
    // queued.
    ThreadPool pool(1, "Test_");
    Gate gate;
    EventFlag first_started;
    std::atomic<bool> second_ran{false};

    Future<int> first = pool.submit([&] {
        first_started.set();
        gate.wait();
        return 1;
    });
    Future<int> second = pool.submit([&] {
        second_ran = true;
        return 2;
    });
    // Needed before the cancel checks: until the first task has started, it could still be
    // cancelled.
    ASSERT_TRUE(first_started.wait_for(5s));

    std::atomic<int> callbacks{0};
    QString callback_thread;
    // callback_thread is a plain string without a lock. That is enough because the callback runs
    // inside cancel(), on the thread that reads the string afterwards.
    second.add_done_callback([&](const Future<int>& f) {
        EXPECT_TRUE(f.cancelled());
        callback_thread = current_thread_name();
        ++callbacks;
    });

    EXPECT_FALSE(first.cancel());  // running
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.cancel());  // queued
    // Asking again still answers true, but the callback is not run a second time: the count stays
    // at 1.
    EXPECT_TRUE(second.cancel());  // still cancelled
    EXPECT_TRUE(second.done());
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(callback_thread, "MainThread");  // the cancelling thread ran it
    EXPECT_THROW(second.result(), FutureCancelledError);
    // For a cancelled future even exception() throws, whereas for a failed task it returns the
    // error.
    EXPECT_THROW(second.exception(), FutureCancelledError);

    gate.open.set();
    EXPECT_EQ(first.result(), 1);
    EXPECT_FALSE(first.cancel());  // finished
    // Joining the pool first makes the next check final, as nothing can run the second task later.
    pool.shutdown(true);
    EXPECT_FALSE(second_ran.load());
}

TEST(ThreadPoolConcurrency, CallbacksRunOnThePoolThreadAfterTheTaskOrAtOnceWhenDone) {
    ThreadPool pool(1, "P123File_");
    Gate gate;
    std::mutex mutex;
    QStringList seen;

    Future<int> future = pool.submit([&] {
        // The gate keeps the task unfinished until both callbacks are registered; otherwise they
        // would run at once on the main thread and the expected names would differ.
        gate.wait();
        std::lock_guard<std::mutex> lock(mutex);
        seen << "task";
        return 5;
    });
    future.add_done_callback([&](const Future<int>& f) {
        std::lock_guard<std::mutex> lock(mutex);
        // The future is already done when its callback runs, so result() does not block here,
        // although this is the pool's only thread.
        seen << QStringLiteral("first %1 on %2").arg(f.result()).arg(current_thread_name());
    });
    future.add_done_callback([&](const Future<int>&) {
        std::lock_guard<std::mutex> lock(mutex);
        seen << "second";
        throw std::runtime_error("a failing callback is only reported");
    });
    gate.open.set();
    // wait() covers the task but not its callbacks, so seen may be compared only after the
    // shutdown below.
    future.wait();
    pool.shutdown(true);  // callbacks have run once the thread is joined
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Callbacks run in the order they were registered. A thread's name is the pool's prefix
        // with a number counted from 0, here "P123File_" and 0.
        EXPECT_EQ(seen, (QStringList{"task", "first 5 on P123File_0", "second"}));
    }

    // Registered after the end: runs at once on the registering thread.
    QString where;
    future.add_done_callback([&where](const Future<int>&) { where = current_thread_name(); });
    EXPECT_EQ(where, "MainThread");
}

TEST(ThreadPoolConcurrency, ShutdownWithWaitFinishesEverythingQueued) {
    auto pool = std::make_unique<ThreadPool>(2, "PostWorker_");
    std::atomic<int> ran{0};
    std::vector<Future<void>> futures;
    // Ten tasks of 5 ms on two threads need about 25 ms, so most are still queued when shutdown is
    // called and it has to see them through.
    for (int i = 0; i < 10; ++i) {
        futures.push_back(pool->submit([&ran] {
            std::this_thread::sleep_for(5ms);
            ++ran;
        }));
    }
    pool->shutdown(true);
    EXPECT_EQ(ran.load(), 10);
    for (const auto& f : futures) {
        EXPECT_TRUE(f.done());
        EXPECT_FALSE(f.cancelled());
    }
    // After a shutdown submit() throws rather than returning a future that would never finish.
    EXPECT_THROW(pool->submit([] {}), PoolShutdownError);
    EXPECT_LE(pool->thread_count(), 2);
    pool.reset();  // nothing left to wait for
}

TEST(ThreadPoolConcurrency, ShutdownWithoutWaitCancelsQueuedTasksAndReturnsAtOnce) {
    auto pool = std::make_unique<ThreadPool>(1, "PostWorker_");
    Gate gate;
    EventFlag started;
    Future<int> running = pool->submit([&] {
        started.set();
        gate.wait();
        return 1;
    });
    std::atomic<int> cancelled_callbacks{0};
    std::vector<Future<int>> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(pool->submit([] { return 2; }));
        queued.back().add_done_callback([&](const Future<int>& f) {
            if (f.cancelled()) {
                ++cancelled_callbacks;
            }
        });
    }
    // Without this wait the first task might still be queued at the shutdown and be cancelled with
    // the other five.
    ASSERT_TRUE(started.wait_for(5s));

    const auto before = std::chrono::steady_clock::now();
    // The first argument says not to wait for the threads, the second to cancel what is still
    // queued.
    pool->shutdown(false, true);
    pool.reset();  // dropping the pool must not wait for the running task either
    // The limit is far below the gate's five seconds, so a pool that waited for the running task
    // would go over it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    // Read with no further waiting: the callbacks of the cancelled tasks must have run before
    // shutdown returned.
    EXPECT_EQ(cancelled_callbacks.load(), 5);
    for (const auto& f : queued) {
        EXPECT_TRUE(f.cancelled());
    }
    EXPECT_FALSE(running.done());
    gate.open.set();
    // Also keeps the test's locals alive long enough, because the task refers to gate and started
    // on this stack and its thread outlives the pool.
    EXPECT_EQ(running.result(), 1);  // the orphaned thread finishes its task by itself
}

TEST(ThreadPoolConcurrency, ShutdownWithoutCancelStillRunsQueuedTasks) {
    ThreadPool pool(1, "RetryFile_");
    std::atomic<int> ran{0};
    std::vector<Future<void>> futures;
    for (int i = 0; i < 4; ++i) {
        futures.push_back(pool.submit([&ran] { ++ran; }));
    }
    // Without the second argument queued tasks are kept. Since this call does not wait, the
    // futures are what tells when all four have run.
    pool.shutdown(false);
    for (const auto& f : futures) {
        f.wait();
    }
    EXPECT_EQ(ran.load(), 4);
}

TEST(ThreadPoolConcurrency, ThreadsAreNamedAndCapped) {
    constexpr int kWorkers = 3;
    ThreadPool pool(kWorkers, "MPChunk_video.mp4_");
    std::mutex mutex;
    QSet<QString> names;
    QSet<QString> os_names;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> started{0};
    std::vector<Future<void>> futures;
    for (int i = 0; i < 12; ++i) {
        futures.push_back(pool.submit([&] {
            const int now = ++inside;
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen: with now 2 and seen 1, if another thread stores 3 first, seen becomes 3 and
            // the loop ends with the 3 kept.
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            // The first tasks wait for each other, so each of the pool's threads takes one
            // (without this, two threads could finish all twelve before a slow-starting third
            // gets any). A pool that never starts its third thread lets them go after a while.
            ++started;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (started.load() < kWorkers && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            // Keeps tasks overlapping for a moment, so that a pool running more than three at once
            // would show in most_inside.
            std::this_thread::sleep_for(10ms);
            {
                std::lock_guard<std::mutex> lock(mutex);
                names << current_thread_name();
#ifdef __linux__
                // Linux thread names take up to 16 bytes with the terminator, and the call refuses
                // a smaller buffer.
                char buffer[32] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                os_names << QString::fromUtf8(buffer);
#endif
            }
            // Lowered before the task returns, so inside never counts a task whose thread has
            // already moved on to another.
            --inside;
        }));
    }
    for (const auto& f : futures) {
        f.wait();
    }
    pool.shutdown(true);
    EXPECT_LE(most_inside.load(), kWorkers);
    EXPECT_EQ(pool.thread_count(), kWorkers);
    // The sets reduce twelve entries to one per thread, numbered 0 to 2.
    EXPECT_EQ(names,
              (QSet<QString>{"MPChunk_video.mp4_0", "MPChunk_video.mp4_1", "MPChunk_video.mp4_2"}));
#ifdef __linux__
    // Too long for the kernel's 15 bytes: the OS name is left alone rather than cut.
    for (const QString& os_name : os_names) {
        // "MPChunk_video.mp4_0" has 19 characters, while "PostWorker_0" below has 12 and fits, so
        // that one does become the OS name.
        EXPECT_FALSE(os_name.startsWith("MPChunk_video")) << os_name.toStdString();
    }
    ThreadPool short_pool(1, "PostWorker_");
    EXPECT_EQ(short_pool
                  .submit([] {
                      char buffer[32] = {};
                      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                      return QString::fromUtf8(buffer);
                  })
                  .result(),
              "PostWorker_0");
#endif
}

TEST(ThreadPoolConcurrency, ThreadNamesOutsidePools) {
    EXPECT_EQ(current_thread_name(), "MainThread");
    QString plain;
    QString named;
    // A thread nobody named still has a name, starting with "Thread-". Setting one changes the
    // calling thread only, and the strings are read after the join, so they need no lock.
    std::thread worker([&] {
        plain = current_thread_name();
        set_current_thread_name("PostFetcher");
        named = current_thread_name();
    });
    worker.join();
    EXPECT_TRUE(plain.startsWith("Thread-")) << plain.toStdString();
    EXPECT_EQ(named, "PostFetcher");
}

TEST(ThreadPoolConcurrency, AsCompletedYieldsInFinishingOrder) {
    // One thread for each task: with fewer, the task behind gate 2 could still be queued when that
    // gate is opened first, and next() would wait on it.
    ThreadPool pool(3, "Test_");
    Gate gates[3];
    std::vector<Future<int>> futures;
    for (int i = 0; i < 3; ++i) {
        futures.push_back(pool.submit([&gates, i] {
            gates[i].wait();
            return i;
        }));
    }
    AsCompleted<int> completed(futures);
    std::vector<int> order;
    // Just one gate is opened before each next(), so only that task can finish. The order 2, 0, 1
    // differs from the order of submission, which a plain walk through the list would give.
    for (int i : {2, 0, 1}) {
        gates[i].open.set();
        std::optional<Future<int>> next = completed.next();
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(next->done()) << "only a finished future is handed out";
        order.push_back(next->result());
    }
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(completed.remaining(), 0u);
    // Once all have been handed out, next() returns an empty optional instead of blocking.
    EXPECT_FALSE(completed.next().has_value());
}

TEST(ThreadPoolConcurrency, ShutdownFromItsOwnThreadDoesNotDeadlock) {
    auto pool = std::make_shared<ThreadPool>(2, "PostWorker_");
    auto done = std::make_shared<EventFlag>();
    Future<int> future = pool->submit([] { return 3; });
    // The callback keeps its own shares of the pool and the flag. When it runs on a pool thread,
    // shutdown(true) must not wait for that very thread, since a thread cannot join itself.
    future.add_done_callback([pool, done](const Future<int>&) {
        pool->shutdown(true);  // the completion callback ends the download
        done->set();
    });
    ASSERT_TRUE(done->wait_for(5s));
    EXPECT_THROW((void)pool->submit([] { return 4; }), PoolShutdownError);
    EXPECT_EQ(future.result(), 3);
    pool.reset();
}

#ifdef __linux__
// Download threads run nicer than the thread that asked for it (the window's), by the same
// amount however deep they are started; without the request they stay as the process is.
TEST(ThreadPoolPriority, PoolThreadsTakeTheBackgroundNicenessOnce) {
    auto niceness_of_this_thread = [] {
        errno = 0;
        // Linux keeps niceness for each thread, so PRIO_PROCESS with a thread id asks about this
        // thread alone.
        return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    };
    const int base = niceness_of_this_thread();
    // Depth 1 measures in the outer pool, depth 2 in a pool started from one of its threads. A new
    // Linux thread inherits its creator's niceness, so the amount could be added twice at depth 2.
    auto niceness_in_pool = [&niceness_of_this_thread](int depth) {
        ThreadPool outer(1, QStringLiteral("NiceOuter_"));
        return outer
            .submit([&niceness_of_this_thread, depth] {
                if (depth == 1) {
                    return niceness_of_this_thread();
                }
                ThreadPool inner(1, QStringLiteral("NiceInner_"));
                return inner
                    .submit([&niceness_of_this_thread] { return niceness_of_this_thread(); })
                    .result();
            })
            .result();
    };
    EXPECT_EQ(niceness_in_pool(1), base);

    set_background_thread_niceness(4);
    // 19 is the highest niceness. From a base of 0 both depths must give 4, not 4 and 8; from a
    // base of 17 both give 19.
    EXPECT_EQ(niceness_in_pool(1), std::min(19, base + 4));
    EXPECT_EQ(niceness_in_pool(2), std::min(19, base + 4));
    EXPECT_EQ(niceness_of_this_thread(), base);  // the caller itself is left as it is
    // The setting outlasts the pools made under it, so it is put back to 0; threads started from
    // here then run at the base again.
    set_background_thread_niceness(0);
    EXPECT_EQ(niceness_in_pool(1), base);
}
#endif
