#include "net/rate_limit.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <limits>

namespace net {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Plain decimal digits, at most `max_digits` of them.
std::optional<qint64> digits_value(const QString& text, int max_digits) {
    if (text.isEmpty() || text.size() > max_digits) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

std::optional<int> month_number(const QString& name) {
    static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (size_t i = 0; i < months.size(); ++i) {
        if (name == QLatin1String(months[i])) {
            return static_cast<int>(i) + 1;
        }
    }
    return std::nullopt;
}

bool is_day_name(const QString& name, bool long_form) {
    static const std::array<const char*, 7> short_names = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
    static const std::array<const char*, 7> long_names = {
        "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    const auto& names = long_form ? long_names : short_names;
    return std::any_of(names.begin(), names.end(),
                       [&](const char* day) { return name == QLatin1String(day); });
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
qint64 days_from_civil(qint64 year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const qint64 year_of_era = year - era * 400;
    const qint64 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int days_in_month(qint64 year, int month) {
    static const std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<size_t>(month - 1)];
}

// "08:49:37" as seconds into the day.
std::optional<qint64> time_of_day(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3 || parts.at(0).size() != 2 || parts.at(1).size() != 2 ||
        parts.at(2).size() != 2) {
        return std::nullopt;
    }
    const auto hours = digits_value(parts.at(0), 2);
    const auto minutes = digits_value(parts.at(1), 2);
    const auto secs = digits_value(parts.at(2), 2);
    // 60 seconds: a leap second, which HTTP dates may carry.
    if (!hours || !minutes || !secs || *hours > 23 || *minutes > 59 || *secs > 60) {
        return std::nullopt;
    }
    return *hours * 3600 + *minutes * 60 + *secs;
}

std::optional<qint64> epoch_seconds(qint64 year, int month, qint64 day, qint64 seconds_of_day) {
    if (year < 1900 || year > 9999 || day < 1 || day > days_in_month(year, month)) {
        return std::nullopt;
    }
    return days_from_civil(year, month, static_cast<int>(day)) * 86400 + seconds_of_day;
}

// The three date forms of HTTP, as seconds since 1970 (UTC).
std::optional<qint64> parse_http_date(const QString& text) {
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() == 6 && words.at(0).endsWith(QLatin1Char(',')) && words.at(5) == "GMT") {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        const auto day = words.at(1).size() == 2 ? digits_value(words.at(1), 2) : std::nullopt;
        const auto month = month_number(words.at(2));
        const auto year = words.at(3).size() == 4 ? digits_value(words.at(3), 4) : std::nullopt;
        const auto clock = time_of_day(words.at(4));
        if (!is_day_name(words.at(0).chopped(1), false) || !day || !month || !year || !clock) {
            return std::nullopt;
        }
        return epoch_seconds(*year, *month, *day, *clock);
    }
    if (words.size() == 4 && words.at(0).endsWith(QLatin1Char(',')) && words.at(3) == "GMT") {
        // The obsolete form with a two-digit year: "Sunday, 06-Nov-94 08:49:37 GMT". Years
        // 70-99 are the 1900s, 00-69 the 2000s.
        const QStringList date = words.at(1).split(QLatin1Char('-'));
        if (!is_day_name(words.at(0).chopped(1), true) || date.size() != 3 ||
            date.at(0).size() != 2 || date.at(2).size() != 2) {
            return std::nullopt;
        }
        const auto day = digits_value(date.at(0), 2);
        const auto month = month_number(date.at(1));
        const auto short_year = digits_value(date.at(2), 2);
        const auto clock = time_of_day(words.at(2));
        if (!day || !month || !short_year || !clock) {
            return std::nullopt;
        }
        const qint64 year = *short_year + (*short_year >= 70 ? 1900 : 2000);
        return epoch_seconds(year, *month, *day, *clock);
    }
    if (words.size() == 5) {
        // asctime form: "Sun Nov  6 08:49:37 1994"
        const auto month = month_number(words.at(1));
        const auto day = words.at(2).size() <= 2 ? digits_value(words.at(2), 2) : std::nullopt;
        const auto clock = time_of_day(words.at(3));
        const auto year = words.at(4).size() == 4 ? digits_value(words.at(4), 4) : std::nullopt;
        if (!is_day_name(words.at(0), false) || !month || !day || !clock || !year) {
            return std::nullopt;
        }
        return epoch_seconds(*year, *month, *day, *clock);
    }
    return std::nullopt;
}

}  // namespace

std::optional<seconds> parse_retry_after(const QString& value,
                                         std::chrono::system_clock::time_point now) {
    const QString text = value.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (text.at(0).isDigit()) {
        // Delta seconds. Anything beyond a day is as good as forever to the caller, so very
        // long numbers are capped instead of refused.
        for (const QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return std::nullopt;
            }
        }
        const auto value_seconds = digits_value(text, 9);
        return seconds(value_seconds ? *value_seconds : 999999999);
    }
    const std::optional<qint64> at = parse_http_date(text);
    if (!at) {
        return std::nullopt;
    }
    const qint64 now_seconds = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    return seconds(std::max<qint64>(0, *at - now_seconds));
}

bool is_rate_limit_answer(int status, bool has_retry_after) {
    return status == 429 || (status == 503 && has_retry_after);
}

bool RateLimitGate::wait_for_host(const QString& host,
                                  const std::vector<const EventFlag*>& stop_flags,
                                  const EventFlag* pause_flag) {
    const auto stopped = [&stop_flags] {
        return std::any_of(stop_flags.begin(), stop_flags.end(),
                           [](const EventFlag* flag) { return flag != nullptr && flag->is_set(); });
    };
    // The flags are looked at several times a second, as in every other wait of a download.
    constexpr milliseconds kPoll{200};
    const EventFlag* wake = stop_flags.empty() ? nullptr : stop_flags.front();
    bool waited = false;
    for (;;) {
        if (stopped()) {
            return false;
        }
        const milliseconds left = remaining(host);
        if (left > milliseconds::zero()) {
            waited = true;
            sleep_unless_set(wake, std::min(left, kPoll));
            continue;
        }
        if (waited && pause_flag != nullptr && pause_flag->is_set()) {
            sleep_unless_set(wake, kPoll);
            continue;
        }
        return true;
    }
}

RateLimitGate::Verdict RateLimitGate::record_rate_limit(const QString& host,
                                                        const QString& retry_after) {
    milliseconds wait{0};
    std::lock_guard<std::mutex> lock(mutex_);
    HostState& state = hosts_[host];
    const std::optional<seconds> asked =
        parse_retry_after(retry_after, std::chrono::system_clock::now());
    if (asked) {
        // Capped before the conversion so that a huge value cannot overflow.
        const auto capped =
            std::min<qint64>(asked->count(), policy_.longest_wait.count() / 1000 + 1);
        wait =
            std::clamp<milliseconds>(seconds(capped), policy_.shortest_wait, policy_.longest_wait);
    } else {
        milliseconds backoff = policy_.first_backoff;
        for (int i = 0; i < state.backoff_steps && backoff < policy_.longest_backoff; ++i) {
            backoff *= 2;
        }
        wait = std::clamp<milliseconds>(std::min(backoff, policy_.longest_backoff),
                                        policy_.shortest_wait, policy_.longest_wait);
        ++state.backoff_steps;
    }
    const Clock::time_point now = Clock::now();
    Verdict verdict;
    verdict.starts_wait = state.free_at <= now;
    state.free_at = std::max(state.free_at, now + wait);
    verdict.wait = std::chrono::duration_cast<milliseconds>(state.free_at - now);
    return verdict;
}

void RateLimitGate::record_answer(const QString& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = hosts_.find(host);
    if (found != hosts_.end()) {
        found->second.backoff_steps = 0;
    }
}

milliseconds RateLimitGate::remaining(const QString& host) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = hosts_.find(host);
    if (found == hosts_.end()) {
        return milliseconds::zero();
    }
    const Clock::time_point now = Clock::now();
    if (found->second.free_at <= now) {
        return milliseconds::zero();
    }
    // Rounded up, so a caller that sleeps this long is past the wait.
    return std::chrono::ceil<milliseconds>(found->second.free_at - now);
}

}  // namespace net
