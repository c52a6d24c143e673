// Response header values: Content-Range, Content-Length and Retry-After. Each value read is
// checked against what its text says, and written out again reads the same.

#include "fuzz_support.h"

#include "net/http_client.h"
#include "net/rate_limit.h"

#include <chrono>

namespace {

// Accepts ASCII digits alone, where QChar::isDigit would also take digits of other scripts. Empty
// text counts as no number.
bool digits_only(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

void check_content_range(const QString& value) {
    const std::optional<net::ContentRange> range = net::parse_content_range(value);
    if (!range) {
        return;
    }
    // Both ends are inclusive, so first equal to last is a range of one byte.
    FUZZ_CHECK(range->first >= 0 && range->first <= range->last, "a range that ends first");
    // A total of -1 stands for "*", an unknown size. Positions count from zero, so "bytes
    // 0-99/100" fits and "bytes 0-100/100" does not.
    FUZZ_CHECK(range->total == -1 || range->last < range->total, "a range past the total");
    const QString written =
        QStringLiteral("bytes %1-%2/%3")
            .arg(range->first)
            .arg(range->last)
            .arg(range->total < 0 ? QStringLiteral("*") : QString::number(range->total));
    // The range holds a value here, so a second read that yields nothing fails the comparison as
    // well.
    FUZZ_CHECK(net::parse_content_range(written) == range, "a range written out reads otherwise");
}

void check_content_length(const QString& value) {
    const std::optional<qint64> length = net::parse_content_length(value);
    // Strips spaces and tabs only. trimmed() would also drop line breaks, and a value ending in
    // one must be refused.
    QString core = value;
    while (!core.isEmpty() &&
           (core.front() == QLatin1Char(' ') || core.front() == QLatin1Char('\t'))) {
        core.remove(0, 1);
    }
    while (!core.isEmpty() &&
           (core.back() == QLatin1Char(' ') || core.back() == QLatin1Char('\t'))) {
        core.chop(1);
    }
    // Eighteen digits always fit a qint64, whose maximum has nineteen, so toLongLong below cannot
    // overflow. Leading zeros count towards the eighteen.
    if (!digits_only(core) || core.size() > 18) {
        FUZZ_CHECK(!length, "a length read from a value that is no plain number");
        return;
    }
    FUZZ_CHECK(length && *length >= 0 && *length == core.toLongLong(), "a length misread");
}

// Reads the value against two fixed moments instead of the real clock, so that an input gives the
// same result on every run.
void check_retry_after(const QString& value) {
    using std::chrono::seconds;
    const auto now = std::chrono::system_clock::time_point(seconds(1700000000));
    const std::optional<seconds> wait = net::parse_retry_after(value, now);
    if (!wait) {
        return;
    }
    FUZZ_CHECK(wait->count() >= 0, "a negative wait");
    // With the clock 100 s on, a date 250 s ahead gives 250 and then 150; one 30 s ahead gives 30
    // and then 0, not -70.
    const auto later = now + seconds(100);
    const std::optional<seconds> wait_later = net::parse_retry_after(value, later);
    FUZZ_CHECK(wait_later.has_value(), "a value read at one moment and refused at another");
    if (digits_only(value.trimmed())) {
        // Delta seconds do not depend on the clock.
        FUZZ_CHECK(*wait_later == *wait, "delta seconds that depend on the clock");
        FUZZ_CHECK(wait->count() <= 999999999, "delta seconds beyond the cap");
    } else {
        // A date comes 100 s closer when read 100 s later, and stays at 0 once past.
        FUZZ_CHECK(wait_later->count() == std::max<qint64>(0, wait->count() - 100) ||
                       (wait->count() == 0 && wait_later->count() == 0),
                   "a date that does not come closer with the clock");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString value = fuzz::text_of(data, size);
    check_content_range(value);
    check_content_length(value);
    check_retry_after(value);
    return 0;
}
