#pragma once

// A pool of named threads returning futures: the post pool ("PostWorker_3"), a post's file pool
// ("P123File_0"), a multi-part download's range pool ("MPChunk_video.mp4_2") and the retry pool
// ("RetryFile_1").
//
// - submit(task) returns a Future; a task that throws stores its exception in the future.
// - Future::cancel() cancels a task that has not started (and only then returns true).
// - Completion callbacks run on the pool thread right after the task, on the cancelling thread
//   for a cancelled future, or at once on the registering thread when the future is done.
// - shutdown(wait, cancel_pending): refuses new tasks; optionally cancels the queued ones and
//   waits for the running ones. A pool shut down without waiting may be destroyed while its
//   tasks still run: its threads finish them on their own.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// result() of a cancelled future.
class FutureCancelledError : public std::runtime_error {
  public:
    FutureCancelledError() : std::runtime_error("the task was cancelled") {}
};

// submit() on a pool that is shutting down or shut down.
class PoolShutdownError : public std::runtime_error {
  public:
    PoolShutdownError() : std::runtime_error("cannot schedule new tasks after shutdown") {}
    // The name of this kind of refusal, for log lines.
    static QString kind_name() { return QStringLiteral("PoolShutdownError"); }
};

// The name of the calling thread for log lines: the pool name of a pool thread, else the name
// given by set_current_thread_name, else the QThread object name, else "MainThread" for the
// application's main thread, or "Thread-{n}".
QString current_thread_name();
// Names the calling thread (also at the OS level when the name fits its 15-byte limit).
void set_current_thread_name(const QString& name);

// The window keeps answering while hundreds of download threads start at once: those threads
// run this much nicer than the thread that calls this (the window's), so the scheduler hands
// the window the processor the moment it needs it. Download speed is unchanged while the
// processor has room. 0 (the default) leaves every thread as the process is.
void set_background_thread_niceness(int niceness_above_caller);
// Moves the calling thread to that niceness; pool threads and the download threads call it
// when they start.
void enter_background_priority();

template <typename T>
class Future;

namespace thread_pool_detail {

// The state a future and the pool share.
class FutureStateBase : public std::enable_shared_from_this<FutureStateBase> {
  public:
    enum class Status { pending, running, cancelled, finished };

    virtual ~FutureStateBase() = default;

    bool cancel();
    bool cancelled() const { return status() == Status::cancelled; }
    bool running() const { return status() == Status::running; }
    bool done() const {
        const Status s = status();
        return s == Status::cancelled || s == Status::finished;
    }
    Status status() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    void wait() const;
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Waits; the stored exception, or null. Throws FutureCancelledError when cancelled.
    std::exception_ptr exception() const;

    // Pool side: moves a pending future to running; false when it was cancelled meanwhile.
    bool set_running_or_notify_cancel();
    void set_exception(std::exception_ptr error);

  protected:
    // Marks the future finished (its value already stored) and runs the callbacks.
    void finish();
    // Runs and forgets the callbacks registered so far; called once, after the future is done.
    virtual void run_callbacks() = 0;
    // Waits and rethrows a cancellation or stored exception.
    void wait_and_rethrow() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable done_cv_;
    Status status_ = Status::pending;
    std::exception_ptr error_;
};

void report_callback_failure(std::exception_ptr error);

template <typename T>
class FutureState final : public FutureStateBase {
  public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Callback = std::function<void(const Future<T>&)>;

    template <typename... Args>
    void set_result(Args&&... args) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_.emplace(std::forward<Args>(args)...);
        }
        finish();
    }

    const Stored& value() const {
        wait_and_rethrow();
        std::lock_guard<std::mutex> lock(mutex_);
        return *value_;
    }

    void add_done_callback(Callback callback) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_ != Status::cancelled && status_ != Status::finished) {
                callbacks_.push_back(std::move(callback));
                return;
            }
        }
        invoke(callback);
    }

  protected:
    void run_callbacks() override {
        std::vector<Callback> callbacks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callbacks.swap(callbacks_);
        }
        for (Callback& callback : callbacks) {
            invoke(callback);
        }
    }

  private:
    void invoke(Callback& callback) {
        try {
            callback(Future<T>(std::static_pointer_cast<FutureState<T>>(shared_from_this())));
        } catch (...) {
            report_callback_failure(std::current_exception());
        }
    }

    std::optional<Stored> value_;
    std::vector<Callback> callbacks_;
};

}  // namespace thread_pool_detail

// The result of one submitted task. Copies share the same state.
template <typename T>
class Future {
  public:
    Future() = default;
    explicit Future(std::shared_ptr<thread_pool_detail::FutureState<T>> state)
        : state_(std::move(state)) {}

    bool valid() const { return static_cast<bool>(state_); }
    // Cancels the task if it has not started; true when the future is (now) cancelled.
    bool cancel() const { return state_->cancel(); }
    bool cancelled() const { return state_->cancelled(); }
    bool running() const { return state_->running(); }
    bool done() const { return state_->done(); }
    void wait() const { state_->wait(); }
    bool wait_for(std::chrono::milliseconds timeout) const { return state_->wait_for(timeout); }
    // Waits; the task's exception, or null when it returned. Throws FutureCancelledError.
    std::exception_ptr exception() const { return state_->exception(); }
    // Waits; the task's value. Rethrows the task's exception; throws FutureCancelledError.
    decltype(auto) result() const {
        if constexpr (std::is_void_v<T>) {
            state_->value();
        } else {
            return state_->value();
        }
    }
    // Registers a callback that receives this future once it is done.
    void add_done_callback(std::function<void(const Future<T>&)> callback) const {
        state_->add_done_callback(std::move(callback));
    }

    bool operator==(const Future& other) const { return state_ == other.state_; }
    bool operator!=(const Future& other) const { return state_ != other.state_; }

  private:
    std::shared_ptr<thread_pool_detail::FutureState<T>> state_;
};

class ThreadPool {
  public:
    // `thread_name_prefix` + index (from 0, in creation order) names each thread. Threads are
    // started when tasks need them, up to `max_workers` (at least 1).
    ThreadPool(int max_workers, const QString& thread_name_prefix);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Shuts down and waits, unless the pool was already shut down without waiting.
    ~ThreadPool();

    // Queues a task. Throws PoolShutdownError after shutdown.
    template <typename F>
    auto submit(F&& task) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto state = std::make_shared<thread_pool_detail::FutureState<R>>();
        auto callable = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
        enqueue(state, [state, callable]() {
            if (!state->set_running_or_notify_cancel()) {
                return;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    (*callable)();
                    state->set_result();
                } else {
                    state->set_result((*callable)());
                }
            } catch (...) {
                state->set_exception(std::current_exception());
            }
        });
        return Future<R>(state);
    }

    // Refuses new tasks. cancel_pending cancels the queued tasks (their callbacks run on this
    // thread). wait blocks until every running and remaining queued task has ended (a pool
    // thread shutting down its own pool does not wait for itself).
    void shutdown(bool wait = true, bool cancel_pending = false);

    // Threads started so far.
    int thread_count() const;

  private:
    struct Core;
    void enqueue(std::shared_ptr<thread_pool_detail::FutureStateBase> state,
                 std::function<void()> run);

    std::shared_ptr<Core> core_;
};

// Yields futures in the order they finish (or get cancelled). Futures may also be added one
// by one while earlier ones are being handed out, from the thread that calls next().
template <typename T>
class AsCompleted {
  public:
    AsCompleted() : shared_(std::make_shared<Shared>()) {}
    explicit AsCompleted(const std::vector<Future<T>>& futures) : AsCompleted() {
        for (const Future<T>& future : futures) {
            add(future);
        }
    }

    void add(const Future<T>& future) {
        ++remaining_;
        std::weak_ptr<Shared> weak = shared_;
        future.add_done_callback([weak](const Future<T>& done) {
            if (auto shared = weak.lock()) {
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->finished.push_back(done);
                }
                shared->cv.notify_all();
            }
        });
    }

    // The next finished future; nothing when all have been handed out.
    std::optional<Future<T>> next() { return next_until(std::nullopt); }
    std::size_t remaining() const { return remaining_; }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Future<T>> finished;
    };

    std::optional<Future<T>> next_until(
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (remaining_ == 0) {
            return std::nullopt;
        }
        std::unique_lock<std::mutex> lock(shared_->mutex);
        auto ready = [this] { return !shared_->finished.empty(); };
        if (deadline) {
            if (!shared_->cv.wait_until(lock, *deadline, ready)) {
                return std::nullopt;
            }
        } else {
            shared_->cv.wait(lock, ready);
        }
        Future<T> future = shared_->finished.front();
        shared_->finished.pop_front();
        --remaining_;
        return future;
    }

    std::shared_ptr<Shared> shared_;
    std::size_t remaining_ = 0;
};
