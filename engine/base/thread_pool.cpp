/*
 * Runs tasks on named threads that are started on demand, and reports each outcome through a state
 * shared by the pool and the futures. enqueue puts a task in the queue of Core, worker_main pops
 * and runs it, and the state moves from pending to running to finished, or from pending to
 * cancelled. Reaching either end wakes the waiters first and runs the callbacks after that. Core
 * is owned jointly by the pool object and its threads, so either may go first. The niceness must
 * be set before threads start, since each worker reads it once on entry.
 */
#include "engine/base/thread_pool.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef __linux__
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------------------------------
// Thread names
// ---------------------------------------------------------------------------------------

namespace {

thread_local QString t_thread_name;
thread_local int t_thread_number = 0;
std::atomic<int> g_unnamed_threads{0};

}  // namespace

namespace {

// The niceness background threads take (see set_background_thread_niceness); -1: unset.
std::atomic<int> g_background_niceness{-1};

}  // namespace

void set_background_thread_niceness(int niceness_above_caller) {
#ifdef __linux__
    // getpriority may return -1 as a real niceness, so only errno, cleared beforehand, tells a
    // failure. On failure the earlier setting stays.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno != 0) {
        return;
    }
    // With the caller at 0 and 5 asked for, the target is 5; at 10 with 15 asked for, 25 is capped
    // at 19, the highest niceness Linux has.
    g_background_niceness =
        niceness_above_caller <= 0 ? -1 : std::min(19, base + niceness_above_caller);
#else
    (void)niceness_above_caller;
#endif
}

void enter_background_priority() {
#ifdef __linux__
    const int target = g_background_niceness.load();
    if (target < 0) {
        return;
    }
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    // A thread started by a background thread is already there; a niceness is never lowered.
    if (errno == 0 && current < target) {
        setpriority(PRIO_PROCESS, tid, target);
    }
#endif
}

void set_current_thread_name(const QString& name) {
    t_thread_name = name;
#ifdef __linux__
    // The kernel keeps at most 15 bytes; a cut name would mislead more than it helps.
    const QByteArray bytes = name.toUtf8();
    // "P123File_0" has 10 bytes and is set; "MPChunk_video.mp4_2" has 19, so the OS name stays as
    // it was and only current_thread_name reports it.
    if (!bytes.isEmpty() && bytes.size() <= 15) {
        pthread_setname_np(pthread_self(), bytes.constData());
    }
#endif
}

QString current_thread_name() {
    if (!t_thread_name.isEmpty()) {
        return t_thread_name;
    }
    QThread* qt_thread = QThread::currentThread();
    if (qt_thread != nullptr && !qt_thread->objectName().isEmpty()) {
        return qt_thread->objectName();
    }
    if (QCoreApplication* app = QCoreApplication::instance();
        app != nullptr && app->thread() == qt_thread) {
        return QStringLiteral("MainThread");
    }
    if (t_thread_number == 0) {
        t_thread_number = ++g_unnamed_threads;
    }
    return QStringLiteral("Thread-%1").arg(t_thread_number);
}

// ---------------------------------------------------------------------------------------
// Future state
// ---------------------------------------------------------------------------------------

namespace thread_pool_detail {

// Only a pending state can change here. A task still in the queue stays there; when a worker
// reaches it, set_running_or_notify_cancel returns false and the task is skipped.
bool FutureStateBase::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == Status::running || status_ == Status::finished) {
            return false;
        }
        if (status_ == Status::cancelled) {
            return true;
        }
        status_ = Status::cancelled;
    }
    // The lock is released first: run_callbacks takes the same non-recursive mutex, and a callback
    // may query this future.
    done_cv_.notify_all();
    run_callbacks();
    return true;
}

void FutureStateBase::wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock,
                  [this] { return status_ == Status::cancelled || status_ == Status::finished; });
}

bool FutureStateBase::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_cv_.wait_for(lock, timeout, [this] {
        return status_ == Status::cancelled || status_ == Status::finished;
    });
}

void FutureStateBase::wait_and_rethrow() const {
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == Status::cancelled) {
        throw FutureCancelledError();
    }
    if (error_) {
        std::rethrow_exception(error_);
    }
}

std::exception_ptr FutureStateBase::exception() const {
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == Status::cancelled) {
        throw FutureCancelledError();
    }
    return error_;
}

// Settles the race with cancel() under the mutex: whichever locks first wins, and once this has
// set running, cancel() returns false.
bool FutureStateBase::set_running_or_notify_cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == Status::cancelled) {
        return false;
    }
    status_ = Status::running;
    return true;
}

void FutureStateBase::set_exception(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
    }
    finish();
}

void FutureStateBase::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = Status::finished;
    }
    done_cv_.notify_all();
    run_callbacks();
}

void report_callback_failure(std::exception_ptr error) {
    // A failing callback must not take the pool thread down; it goes to standard error.
    QByteArray what = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "exception calling callback for future: %s\n", what.constData());
    std::fflush(stderr);
}

}  // namespace thread_pool_detail

// ---------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------

namespace {

struct WorkItem {
    std::shared_ptr<thread_pool_detail::FutureStateBase> state;
    std::function<void()> run;
};

}  // namespace

// Shared by the pool object and its threads, so that a pool shut down without waiting can be
// destroyed while its threads finish their tasks.
struct ThreadPool::Core {
    Core(int workers, QString prefix) : max_workers(workers), name_prefix(std::move(prefix)) {}

    const int max_workers;
    const QString name_prefix;

    // Guards the queue, idle, shut_down and the growth of threads. Joining and detaching walk
    // threads under join_mutex instead, which works because shut_down has been set by then and the
    // vector no longer changes size.
    mutable std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<WorkItem> queue;
    int idle = 0;  // threads waiting for work
    bool shut_down = false;
    std::vector<std::thread> threads;  // only grows, and only before shutdown

    std::mutex join_mutex;  // serialises joining and detaching

    static void worker_main(const std::shared_ptr<Core>& core, int index) {
        set_current_thread_name(core->name_prefix + QString::number(index));
        enter_background_priority();
        std::unique_lock<std::mutex> lock(core->mutex);
        for (;;) {
            ++core->idle;
            // Shutdown alone does not end a worker: with three tasks queued the wait returns at
            // once and they are still run, and the exit below is taken when the queue is empty.
            core->work_cv.wait(lock, [&core] { return !core->queue.empty() || core->shut_down; });
            --core->idle;
            if (core->queue.empty()) {
                return;  // shut down and nothing left to run
            }
            WorkItem item = std::move(core->queue.front());
            core->queue.pop_front();
            lock.unlock();
            item.run();
            item = WorkItem{};  // drop the task's captures before waiting again
            lock.lock();
        }
    }

    void join_threads() {
        std::lock_guard<std::mutex> lock(join_mutex);
        for (std::thread& thread : threads) {
            // A thread cannot join itself, so a worker that shuts down its own pool is passed
            // over. Threads joined by an earlier call are no longer joinable.
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
                thread.join();
            }
        }
    }
};

ThreadPool::ThreadPool(int max_workers, const QString& thread_name_prefix)
    : core_(std::make_shared<Core>(max_workers < 1 ? 1 : max_workers, thread_name_prefix)) {}

ThreadPool::~ThreadPool() {
    bool already_shut_down = false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        already_shut_down = core_->shut_down;
    }
    if (!already_shut_down) {
        shutdown(true);
    }
    // Threads still running here belong to a shutdown without waiting (or this is one of the
    // pool's own threads): they end by themselves once the queue is empty.
    std::lock_guard<std::mutex> lock(core_->join_mutex);
    // Destroying a joinable std::thread ends the program, so what is left is detached; each
    // thread's own share of Core keeps the queue alive.
    for (std::thread& thread : core_->threads) {
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

void ThreadPool::enqueue(std::shared_ptr<thread_pool_detail::FutureStateBase> state,
                         std::function<void()> run) {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->shut_down) {
            throw PoolShutdownError();
        }
        core_->queue.push_back(WorkItem{std::move(state), std::move(run)});
        const auto waiting = static_cast<std::size_t>(core_->idle);
        // idle still counts workers that were notified but have not woken, so the queue length is
        // compared with it. With two idle, a second queued task starts no thread, while a third
        // makes 3 > 2 and starts one if max_workers allows.
        if (core_->queue.size() > waiting &&
            core_->threads.size() < static_cast<std::size_t>(core_->max_workers)) {
            const int index = static_cast<int>(core_->threads.size());
            try {
                // If this fails while other threads exist, the task stays queued for one of them.
                core_->threads.emplace_back(&Core::worker_main, core_, index);
            } catch (const std::system_error&) {
                // Without any thread the task would never run: refuse it.
                if (core_->threads.empty()) {
                    // The mutex has been held since the push, so the last entry is this task.
                    core_->queue.pop_back();
                    throw;
                }
            }
        }
    }
    core_->work_cv.notify_one();
}

void ThreadPool::shutdown(bool wait, bool cancel_pending) {
    std::deque<WorkItem> dropped;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->shut_down = true;
        if (cancel_pending) {
            // Taken out under the lock but cancelled after it, because cancel() runs callbacks
            // that may call back into the pool and need this mutex.
            dropped.swap(core_->queue);
        }
    }
    // Every idle worker has to wake to see shut_down; notify_one would leave the others asleep and
    // the join below waiting forever.
    core_->work_cv.notify_all();
    for (WorkItem& item : dropped) {
        item.state->cancel();
    }
    dropped.clear();
    if (wait) {
        core_->join_threads();
    }
}

int ThreadPool::thread_count() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return static_cast<int>(core_->threads.size());
}
