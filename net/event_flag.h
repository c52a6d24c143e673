#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// A settable flag that threads poll or wait on: the cancellation and pause switches of a
// download. Reads are lock-free; wait_for() wakes as soon as the flag is set.
class EventFlag {
  public:
    EventFlag() = default;
    EventFlag(const EventFlag&) = delete;
    EventFlag& operator=(const EventFlag&) = delete;

    void set();
    void clear();
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

    // Waits until the flag is set or the time is up; returns whether it is set.
    bool wait_for(std::chrono::milliseconds timeout) const;

  private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
};

using EventFlagPtr = std::shared_ptr<EventFlag>;

// Sleeps for the given time, waking early when the flag (if any) is set. Returns whether the
// flag was set. Used for polite waits that must still react to cancellation promptly.
bool sleep_unless_set(const EventFlag* flag, std::chrono::milliseconds duration);

// How a hold while paused ended.
enum class PauseHoldEnd {
    NotPaused,  // the pause flag was not set: nothing was held
    Resumed,    // the pause flag was cleared
    Stopped,    // the holder was to stop (cancelled) while the pause flag was still set
};

// One hold of a paused thread: the flags it looks at and how often.
struct PauseHold {
    PauseHold(const EventFlag* pause_flag, const EventFlag* cancel_flag,
              std::chrono::milliseconds poll_interval)
        : pause(pause_flag), cancel(cancel_flag), poll(poll_interval) {}

    const EventFlag* pause;   // absent: never paused
    const EventFlag* cancel;  // the wait between looks wakes at once when it is set
    std::chrono::milliseconds poll;
    // Whether the holder is to stop; absent: whether `cancel` is set.
    std::function<bool()> should_stop;
    // Called once when the hold begins (the pause flag was set), for the "paused" line.
    std::function<void()> on_hold;
};

// The wait of every thread that a pause holds: while the pause flag is set, it looks whether to
// stop, then waits one poll interval (less when the cancel flag is set meanwhile). Each caller
// logs its own lines around it.
PauseHoldEnd wait_out_pause(const PauseHold& hold);
