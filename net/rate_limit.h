#pragma once

// Rate limits: servers (and the proxies in front of them) that find a client too busy answer
// 429 Too Many Requests, or 503 with a Retry-After field, and expect it to hold off for a while.
// One gate per download keeps those waits per host, so when one thread is told to wait, every
// thread of the download waits for that host instead of going on knocking.
//
// How long: the time the server names in Retry-After (delta seconds or an HTTP date), kept
// between RateLimitPolicy::shortest_wait and longest_wait. Without Retry-After (a bare 429) the
// wait starts at first_backoff and doubles with every further rate-limit answer from that host,
// up to longest_backoff; an answer that is not a rate limit resets it.
//
// Threads: every member may be called from any thread at any time.

#include "net/event_flag.h"

#include <QString>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace net {

struct RateLimitPolicy {
    std::chrono::milliseconds shortest_wait{1000};
    std::chrono::milliseconds longest_wait{10 * 60 * 1000};
    std::chrono::milliseconds first_backoff{5000};
    std::chrono::milliseconds longest_backoff{2 * 60 * 1000};
    // After this many rate-limit answers in a row to one request, that request fails with the
    // last of them.
    int max_answers_per_request = 10;
};

// The wait a Retry-After value asks for, seen at `now`: either delta seconds ("120") or an HTTP
// date in any of the three forms HTTP allows ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday,
// 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"). A date in the past asks for 0 s.
// Nothing when the value is none of these. Pure: no clock, no locale.
std::optional<std::chrono::seconds> parse_retry_after(const QString& value,
                                                      std::chrono::system_clock::time_point now);

// Whether an answer tells the client to slow down: 429, or 503 with a Retry-After field.
bool is_rate_limit_answer(int status, bool has_retry_after);

class RateLimitGate {
  public:
    explicit RateLimitGate(RateLimitPolicy policy = {}) : policy_(policy) {}
    RateLimitGate(const RateLimitGate&) = delete;
    RateLimitGate& operator=(const RateLimitGate&) = delete;

    const RateLimitPolicy& policy() const { return policy_; }

    // Holds the caller while the host is waiting out a rate limit, and then, if the download
    // is paused, until it is resumed (a host that is not waiting lets the caller through at
    // once, paused or not: the callers keep their own pause points). Returns false as soon as
    // one of the stop flags is set.
    bool wait_for_host(const QString& host, const std::vector<const EventFlag*>& stop_flags,
                       const EventFlag* pause_flag);

    struct Verdict {
        std::chrono::milliseconds wait{0};  // how long the host now waits
        bool starts_wait = false;           // the host was not waiting yet: the one answer to log
    };
    // Records a rate-limit answer from the host: every request to it now waits. retry_after is
    // the field's value (empty when the answer had none).
    Verdict record_rate_limit(const QString& host, const QString& retry_after);
    // Records any other answer from the host: the next bare 429 starts at first_backoff again.
    void record_answer(const QString& host);

    // The time the host still has to wait (0 when it is free).
    std::chrono::milliseconds remaining(const QString& host) const;

  private:
    using Clock = std::chrono::steady_clock;
    struct HostState {
        Clock::time_point free_at{};
        int backoff_steps = 0;  // bare 429s in a row
    };

    RateLimitPolicy policy_;
    mutable std::mutex mutex_;
    std::map<QString, HostState> hosts_;
};

}  // namespace net
