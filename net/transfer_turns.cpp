#include "net/transfer_turns.h"

#include <algorithm>

namespace net {

namespace {

// How often a waiting transfer looks at its stop flags.
constexpr std::chrono::milliseconds kFlagPoll{200};

bool any_set(const std::vector<const EventFlag*>& flags) {
    return std::any_of(flags.begin(), flags.end(),
                       [](const EventFlag* flag) { return flag != nullptr && flag->is_set(); });
}

}  // namespace

const TransferTurns::Waiter& TransferTurns::next_locked() const {
    const auto now = std::chrono::steady_clock::now();
    const Waiter* best = nullptr;
    for (const Waiter& waiter : waiters_) {
        if (now - waiter.since >= longest_wait_) {
            // Long waiters go first, the longest first.
            if (best == nullptr || now - best->since < longest_wait_ ||
                waiter.since < best->since) {
                best = &waiter;
            }
        } else if (best == nullptr ||
                   (now - best->since < longest_wait_ &&
                    (waiter.rank < best->rank ||
                     (waiter.rank == best->rank && waiter.ticket < best->ticket)))) {
            best = &waiter;
        }
    }
    return *best;
}

bool TransferTurns::acquire(int rank, const std::vector<const EventFlag*>& stop_flags) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_ && waiters_.empty()) {
        held_ = true;
        return true;
    }
    const unsigned long long ticket = next_ticket_++;
    waiters_.push_back(Waiter{rank, std::chrono::steady_clock::now(), ticket});
    auto leave = [this, ticket] {
        waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                                    [ticket](const Waiter& w) { return w.ticket == ticket; }));
    };
    for (;;) {
        if (any_set(stop_flags)) {
            leave();
            changed_.notify_all();  // the next waiter may be another one now
            return false;
        }
        if (!held_) {
            if (next_locked().ticket == ticket) {
                leave();
                held_ = true;
                return true;
            }
            // Another waiter goes next; it may have looked before a long wait changed the
            // order, so it looks again.
            changed_.notify_all();
        }
        // Waiting long changes who goes next, so the wait is bounded by that moment too.
        changed_.wait_for(lock, std::min<std::chrono::milliseconds>(kFlagPoll, longest_wait_));
    }
}

void TransferTurns::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

bool TransferTurns::wanted_by_other(int rank) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiters_.empty()) {
        return false;
    }
    const Waiter& next = next_locked();
    return next.rank < rank || std::chrono::steady_clock::now() - next.since >= longest_wait_;
}

int TransferTurns::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(waiters_.size());
}

}  // namespace net
