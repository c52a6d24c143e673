#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
