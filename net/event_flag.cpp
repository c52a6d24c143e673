/*
 * Implements a waitable flag and the cancellable sleep and pause loop built on it; set() takes the
 * mutex so that no waiter misses it between checking and sleeping.
 */
#include "net/event_flag.h"

#include <thread>

void EventFlag::set() {
    // Notify while holding the lock: a waiter that wakes and destroys the flag at once must not
    // find this call still using the condition variable.
    std::lock_guard<std::mutex> lock(mutex_);
    flag_.store(true, std::memory_order_release);
    cv_.notify_all();
}

void EventFlag::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_.store(false, std::memory_order_release);
}

bool EventFlag::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Testing the flag inside the wait returns at once if it is already set and ignores spurious
    // wakeups.
    return cv_.wait_for(lock, timeout, [this] { return flag_.load(std::memory_order_acquire); });
}

bool sleep_unless_set(const EventFlag* flag, std::chrono::milliseconds duration) {
    if (flag == nullptr) {
        std::this_thread::sleep_for(duration);
        return false;
    }
    return flag->wait_for(duration);
}

PauseHoldEnd wait_out_pause(const PauseHold& hold) {
    if (hold.pause == nullptr || !hold.pause->is_set()) {
        return PauseHoldEnd::NotPaused;
    }
    if (hold.on_hold) {
        hold.on_hold();
    }
    // The pause flag is looked at first, so a cleared pause ends as Resumed even if a stop was
    // requested too.
    while (hold.pause->is_set()) {
        // A given should_stop decides alone; cancel then only shortens the sleep below.
        const bool stop =
            hold.should_stop ? hold.should_stop() : hold.cancel != nullptr && hold.cancel->is_set();
        if (stop) {
            return PauseHoldEnd::Stopped;
        }
        sleep_unless_set(hold.cancel, hold.poll);
    }
    return PauseHoldEnd::Resumed;
}
