/*
 * Keeps a signed byte budget that is topped up from the clock whenever somebody looks at it, so no
 * timer or thread of its own is needed. While a limit is set, asking, spending and waiting each
 * take the mutex, credit the time since the last refill and only then act on the budget. Asking
 * reserves nothing: several transfers may pass on the same positive budget, and the debt their
 * spending leaves is paid off by later waiting. Separately, typed rate text is turned into the
 * number the limit takes.
 */
#include "net/speed_limit.h"

#include <algorithm>
#include <cmath>

namespace net {

namespace {

// The budget holds at most this much of a second's worth, so an idle moment never lets a
// burst of many seconds through afterwards.
constexpr double kBurstSeconds = 0.125;
// Applied to typed rates only; set_rate takes smaller ones as they are.
constexpr std::int64_t kMinimumRate = 1024;

}  // namespace

// rate_ is still 0 during this first set_rate call, so its refill credits nothing, and a limited
// download starts with an empty budget.
SpeedLimit::SpeedLimit(std::int64_t bytes_per_second) : refilled_(Clock::now()) {
    set_rate(bytes_per_second);
}

void SpeedLimit::set_rate(std::int64_t bytes_per_second) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Settles the elapsed time at the old rate first, so the new rate is never applied to time
        // before the change.
        refill_locked(Clock::now());
        const std::int64_t rate = std::max<std::int64_t>(0, bytes_per_second);
        if (rate != rate_) {
            // A new rate starts from an empty budget: whatever was spent beyond the old one is
            // forgiven, and no burst builds up from the time without a limit.
            budget_ = 0;
        }
        rate_ = rate;
    }
    // Sleepers computed their wake-up time from the old rate, so they must wake and work it out
    // again.
    changed_.notify_all();
}

std::int64_t SpeedLimit::rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
}

// The caller holds mutex_. The cap is an eighth of a second's worth, but never less than one
// piece: at 65536 bytes per second it is 8192, while at 1024 the eighth would be 128 and the piece
// size of 1024 applies.
void SpeedLimit::refill_locked(Clock::time_point now) {
    if (rate_ > 0) {
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        const double burst = std::max<double>(static_cast<double>(rate_) * kBurstSeconds,
                                              static_cast<double>(piece_for(rate_)));
        budget_ = std::min(budget_ + seconds * static_cast<double>(rate_), burst);
    }
    // Moves on even without a limit, so unlimited time is not credited once a limit is set.
    refilled_ = now;
}

bool SpeedLimit::has_budget() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rate_ <= 0) {
        return true;
    }
    refill_locked(Clock::now());
    return budget_ > 0;
}

void SpeedLimit::spend(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rate_ <= 0) {
        return;
    }
    refill_locked(Clock::now());
    // Debt is kept, not cut off at zero: at 65536 bytes per second, spending 4096 from a budget of
    // 1000 leaves -3096, which takes about 47 ms to refill.
    budget_ -= static_cast<double>(bytes);
}

bool SpeedLimit::wait_for_budget(std::chrono::milliseconds longest) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fixed once, so early wake-ups and rate changes do not lengthen the wait.
    const Clock::time_point until = Clock::now() + longest;
    for (;;) {
        if (rate_ <= 0) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        refill_locked(now);
        if (budget_ > 0) {
            return true;
        }
        if (now >= until) {
            return false;
        }
        // The time the budget takes to come back above zero, at least a millisecond.
        const auto refill = std::chrono::microseconds(static_cast<std::int64_t>(
            std::ceil((1.0 - budget_) * 1e6 / static_cast<double>(rate_))));
        // The minimum keeps tiny debts from turning the loop into a busy spin. After waking,
        // everything is checked again, since another transfer may have spent the refill.
        const Clock::time_point wake = std::min<Clock::time_point>(
            until, now + std::max<Clock::duration>(refill, std::chrono::milliseconds(1)));
        changed_.wait_until(lock, wake);
    }
}

std::int64_t SpeedLimit::piece_for(std::int64_t bytes_per_second) {
    if (bytes_per_second <= 0) {
        return 64 * 1024;
    }
    return std::clamp<std::int64_t>(bytes_per_second / 16, 1024, 64 * 1024);
}

std::optional<std::int64_t> parse_rate_text(const QString& text, QString* reason) {
    const auto refuse = [reason](const QString& why) -> std::optional<std::int64_t> {
        if (reason != nullptr) {
            *reason = why;
        }
        return std::nullopt;
    };
    QString rest = text.trimmed().toLower();
    if (rest == QLatin1String("0") || rest == QLatin1String("off") ||
        rest == QLatin1String("none")) {
        return 0;
    }
    int digits_end = 0;
    bool seen_point = false;
    while (digits_end < rest.size()) {
        const QChar c = rest.at(digits_end);
        if (c == QLatin1Char('.') && !seen_point) {
            seen_point = true;
        } else if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            break;
        }
        ++digits_end;
    }
    const QString number_text = rest.left(digits_end);
    // Signs are not scanned, so "-5" ends up here with an empty number.
    if (number_text.isEmpty() || number_text == QLatin1String(".") || number_text.size() > 15) {
        return refuse(
            QStringLiteral("a rate is a number with an optional K, M or G, "
                           "such as 500K or 2M"));
    }
    const double number = number_text.toDouble();
    QString unit = rest.mid(digits_end).trimmed();
    if (unit.endsWith(QLatin1String("/s"))) {
        unit.chop(2);
    }
    // "ib" is tried before "b", or "kib" would leave "ki": "mib/s" becomes "mib", then "m".
    if (unit.endsWith(QLatin1String("ib"))) {
        unit.chop(2);
    } else if (unit.endsWith(QLatin1Char('b'))) {
        unit.chop(1);
    }
    double factor = 1;
    if (unit == QLatin1String("k")) {
        factor = 1024.0;
    } else if (unit == QLatin1String("m")) {
        factor = 1024.0 * 1024.0;
    } else if (unit == QLatin1String("g")) {
        factor = 1024.0 * 1024.0 * 1024.0;
    } else if (!unit.isEmpty()) {
        return refuse(QStringLiteral("the rate's unit must be K, M or G, in bytes per second"));
    }
    const double bytes = number * factor;
    if (bytes == 0) {
        return 0;
    }
    if (bytes < static_cast<double>(kMinimumRate)) {
        return refuse(QStringLiteral("a rate must be at least 1K (1024 bytes per second)"));
    }
    // Also keeps the cast below within the range of 64 bits.
    if (bytes > 1e15) {
        return refuse(QStringLiteral("the rate is too large"));
    }
    return static_cast<std::int64_t>(bytes);
}

}  // namespace net
