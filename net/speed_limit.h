#pragma once

// The speed limit of one download: one budget of bytes per second shared by every thread and
// connection of the download, so the whole download keeps to it however many files and ranges
// run at once. A token bucket: the budget fills at the rate, holds at most a short burst, and
// every body byte received is taken from it. A transfer that finds the budget spent holds its
// bytes in libcurl (the connection stops reading, and TCP slows the server down) until the
// budget has refilled; that hold is pacing, not a stall, so neither the read time-out nor the
// low-speed limit counts it (see HttpRequest::network).
//
// The rate may change at any time (0: no limit); waiting transfers see a new rate at once.
//
// Threads: every member may be called from any thread.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace net {

class SpeedLimit {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SpeedLimit(std::int64_t bytes_per_second = 0);

    // 0 (or less) turns the limit off.
    void set_rate(std::int64_t bytes_per_second);
    std::int64_t rate() const;
    bool active() const { return rate() > 0; }

    // Whether a transfer may take more bytes now (the budget is not spent).
    bool has_budget();
    // Takes bytes received from the budget (which may go below zero by the last piece).
    void spend(std::int64_t bytes);
    // Waits until there is budget or `longest` has passed; returns whether there is budget.
    bool wait_for_budget(std::chrono::milliseconds longest);

    // The largest piece a transfer should take in one go under this rate, so a piece never
    // overshoots the budget by much: a sixteenth of a second's worth, between 1 KiB and 64 KiB.
    static std::int64_t piece_for(std::int64_t bytes_per_second);

  private:
    void refill_locked(Clock::time_point now);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t rate_ = 0;
    double budget_ = 0;  // bytes; negative after a piece larger than what was left
    Clock::time_point refilled_;
};

// Reads a rate as typed: a number (decimals allowed) with an optional unit K, M or G (units of
// 1024, any case, "KB", "KiB", "MB/s" and the like accepted): "2M", "500k", "1.5 MB/s",
// "65536". "0", "off" and "none" turn the limit off (0). At least 1 KiB/s otherwise; nothing,
// with the reason in *reason, for anything else.
std::optional<std::int64_t> parse_rate_text(const QString& text, QString* reason = nullptr);

}  // namespace net
