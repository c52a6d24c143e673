#pragma once

// Turns at handling received data, shared by the transfers of one download that fetch parts of
// the same file at once.
//
// The parts of a file are worth most in file order: the file's digest can only be taken from
// its first byte on, so a part far into the file that arrives early just waits on disk to be
// read back and hashed once everything before it is there. When the machine, not the network,
// is what limits the download (a fast local link), the transfers compete for the processor,
// and letting the part nearest the start of the file go first keeps the digest running beside
// the download instead of after it.
//
// One transfer handles its data at a time: it holds the turn while it reads, decrypts and
// writes, and gives it up whenever it has to wait for the network, so transfers that wait on
// their servers never hold each other up and a slow link loses nothing. Among the transfers
// waiting for the turn, the lowest rank (the part nearest the start of the file) goes first,
// except that one that has waited longer than kLongestTurnWait (by default) goes before it, so no
// connection sits unread for long (a server may drop a connection that is never read).

#include "net/event_flag.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace net {

class TransferTurns {
  public:
    static constexpr std::chrono::milliseconds kLongestTurnWait{500};

    explicit TransferTurns(std::chrono::milliseconds longest_wait = kLongestTurnWait)
        : longest_wait_(longest_wait) {}
    TransferTurns(const TransferTurns&) = delete;
    TransferTurns& operator=(const TransferTurns&) = delete;

    // Waits for the turn. Returns false, without the turn, as soon as one of the stop flags is
    // set (they are looked at several times a second).
    bool acquire(int rank, const std::vector<const EventFlag*>& stop_flags);
    void release();
    // Whether a waiting transfer should have the turn before a holder of this rank.
    bool wanted_by_other(int rank) const;
    // How many transfers wait for the turn.
    int waiting() const;

  private:
    struct Waiter {
        int rank;
        std::chrono::steady_clock::time_point since;
        unsigned long long ticket;
    };
    // The waiter that goes next; the waiters list must not be empty.
    const Waiter& next_locked() const;

    const std::chrono::milliseconds longest_wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiter> waiters_;
    unsigned long long next_ticket_ = 0;
    bool held_ = false;
};

// One transfer's use of the turns: not thread-safe, used by the thread that runs the transfer.
// The turn is given back when the holder is destroyed.
class TurnHolder {
  public:
    TurnHolder(TransferTurns& turns, int rank, std::vector<const EventFlag*> stop_flags)
        : turns_(turns), rank_(rank), stop_flags_(std::move(stop_flags)) {}
    ~TurnHolder() { release(); }
    TurnHolder(const TurnHolder&) = delete;
    TurnHolder& operator=(const TurnHolder&) = delete;

    // Takes the turn unless it is held already; false when a stop flag ended the wait.
    bool take() {
        if (!held_) {
            held_ = turns_.acquire(rank_, stop_flags_);
        }
        return held_;
    }
    void release() {
        if (held_) {
            held_ = false;
            turns_.release();
        }
    }
    bool held() const { return held_; }
    // Gives the turn to a transfer that should go first, and waits to have it back.
    void let_others_go_first() {
        if (held_ && turns_.wanted_by_other(rank_)) {
            release();
            take();
        }
    }

  private:
    TransferTurns& turns_;
    const int rank_;
    const std::vector<const EventFlag*> stop_flags_;
    bool held_ = false;
};

}  // namespace net
