/*
 * Turns a download's counts, byte samples and per-file reports into figures, and the figures into
 * status text. SessionProgressMeter reads the session and feeds DownloadProgressMeter, which keeps
 * two rates: a plain mean over recent samples for the speed shown, and a smoothed one for the time
 * left. The meter has no clock of its own: sample_bytes brings the time, while set_paused and
 * set_file rely on the latest sample, so the order of calls matters. The line functions work on
 * finished figures alone.
 */
#include "engine/session/download_progress.h"

#include "engine/base/worker_events.h"
#include "engine/session/download_session.h"
#include "site/addresses.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

// The start must come from the same clock as the times given to sample_bytes, since their
// difference is the running time.
DownloadProgressMeter::DownloadProgressMeter(qint64 start_ms)
    : start_ms_(start_ms), last_ms_(start_ms) {}

// Negative counts become 0. A done count above the total is kept as it is, and seconds_left then
// gives no estimate.
void DownloadProgressMeter::set_posts(int total, int done) {
    figures_.posts_total = std::max(0, total);
    figures_.posts_done = std::max(0, done);
}

void DownloadProgressMeter::set_files(int saved, int skipped, int failed) {
    figures_.saved = saved;
    figures_.skipped = skipped;
    figures_.failed = failed;
}

void DownloadProgressMeter::set_paused(bool paused) {
    // Repeated calls with the same value must change nothing, or a long pause would keep moving
    // its own start forward.
    if (paused == figures_.paused) {
        return;
    }
    figures_.paused = paused;
    if (paused) {
        paused_since_ms_ = last_ms_;
    } else if (paused_since_ms_) {
        // Both ends of the pause are sample times: paused at 10,000 ms and resumed at 25,000 ms
        // adds 15,000 ms, which seconds_left takes out of the running time.
        paused_ms_ += std::max<qint64>(0, last_ms_ - *paused_since_ms_);
        paused_since_ms_.reset();
        // The speed starts afresh: the bytes of before the pause say nothing of the rate now.
        samples_.clear();
        // The smoothed rate keeps what it knew (the best guess of the rate to come) but does
        // not count the pause as time without bytes.
        rate_from_.reset();
    }
}

void DownloadProgressMeter::sample_bytes(qint64 now_ms, qint64 bytes) {
    // A time earlier than the last one is held at the last, so no span turns negative.
    last_ms_ = std::max(last_ms_, now_ms);
    figures_.bytes = bytes;
    samples_.emplace_back(last_ms_, bytes);
    // Keep one sample at or before the window's start, so the window is always full once the
    // download has run that long.
    while (samples_.size() > 2 && samples_[1].first <= last_ms_ - kSpeedWindowMs) {
        samples_.pop_front();
    }
    if (figures_.paused) {
        return;
    }
    if (rate_from_ && last_ms_ > rate_from_->first) {
        const qint64 span = last_ms_ - rate_from_->first;
        const double rate = static_cast<double>(std::max<qint64>(0, bytes - rate_from_->second)) *
                            1000.0 / static_cast<double>(span);
        // The weight grows with the span, so uneven sampling does not skew the average: two short
        // spans at one rate fade the old value exactly as much as a single span of their joint
        // length.
        const double weight = 1.0 - std::exp(-static_cast<double>(span) / kRateSmoothingMs);
        rate_average_ += weight * (rate - rate_average_);
        rate_weight_ += weight * (1.0 - rate_weight_);
        rate_ms_ += span;
    }
    // A second sample at the same millisecond leaves the base where it was, so its bytes are
    // counted in the next span instead of being lost.
    if (!rate_from_ || last_ms_ > rate_from_->first) {
        rate_from_ = std::make_pair(last_ms_, bytes);
    }
}

void DownloadProgressMeter::set_file(const QString& name, qint64 downloaded, qint64 total) {
    // A file that is complete or of unknown size announces nothing more, so it leaves the map;
    // seconds_left then counts its bytes as finished. Entries that stay have downloaded below
    // total.
    if (total <= 0 || downloaded >= total) {
        in_flight_.erase(name);
    } else {
        in_flight_[name] = InFlight{std::max<qint64>(0, downloaded), total};
    }
    // Marks how many bytes the download had at this report, so that seconds_left can credit later
    // bytes to the files in flight.
    reported_at_bytes_ = figures_.bytes;
}

void DownloadProgressMeter::forget_file(const QString& name) {
    in_flight_.erase(name);
}

std::optional<double> DownloadProgressMeter::smoothed_rate() const {
    if (rate_ms_ < kRateSettleMs || rate_weight_ <= 0) {
        return std::nullopt;
    }
    // Dividing by the weight gathered so far undoes the pull of an average that starts at zero:
    // after one span of weight 0.1 at 500 bytes a second, 50 / 0.1 gives 500 again.
    const double rate = rate_average_ / rate_weight_;
    // Below a byte a second the transfer has stalled: no time can be told from it.
    return rate >= 1.0 ? std::optional<double>(rate) : std::nullopt;
}

std::optional<qint64> DownloadProgressMeter::seconds_left(const DownloadProgressFigures& f) const {
    qint64 flight_got = 0;
    qint64 flight_left = 0;
    for (const auto& entry : in_flight_) {
        flight_got += entry.second.downloaded;
        flight_left += entry.second.total - entry.second.downloaded;
    }
    // A file tells its progress about once a second; the bytes received since the latest
    // report are taken as theirs, so the time left does not lag behind by a report.
    const qint64 since_report = std::clamp<qint64>(f.bytes - reported_at_bytes_, 0, flight_left);
    flight_got += since_report;
    flight_left -= since_report;
    const std::optional<double> rate = smoothed_rate();
    // Rounds up, so remaining bytes do not show as 0 seconds. Call it only after testing that rate
    // has a value.
    auto at_rate = [&rate](double bytes) { return static_cast<qint64>(std::ceil(bytes / *rate)); };
    if (!f.total_known()) {
        // Without a post total the files in flight are the only known work, which is enough for an
        // estimate only when the address names a single post.
        if (single_post_ && rate && flight_left > 0) {
            return at_rate(static_cast<double>(flight_left));
        }
        return std::nullopt;
    }
    if (f.posts_done > f.posts_total) {
        return std::nullopt;
    }
    const int done = f.posts_done;
    const int left = f.posts_total - done;
    if (left == 0) {
        return 0;
    }
    // The bytes the posts done brought: what was received less what the files in flight hold.
    const qint64 finished_bytes = std::max<qint64>(0, f.bytes - flight_got);
    if (rate && done > 0 && finished_bytes > 0) {
        // The posts still to do bring as many bytes as the done ones did on average, and at
        // least what the files in flight still announce.
        const double projected = static_cast<double>(finished_bytes) / done * left;
        return at_rate(std::max(static_cast<double>(flight_left),
                                projected - static_cast<double>(flight_got)));
    }
    std::optional<qint64> seconds;
    // Reached when the rate is not settled or the done posts brought no bytes, as when their files
    // were all skipped. Time per post is used instead: 5 posts in 20 active seconds and 10 left
    // give 40 seconds.
    if (done > 0) {
        const qint64 active_ms = std::max<qint64>(0, last_ms_ - start_ms_ - paused_ms_);
        const double per_post_ms = static_cast<double>(active_ms) / done;
        seconds = static_cast<qint64>(std::ceil(per_post_ms * left / 1000.0));
    }
    // What the files in flight still announce is a floor, and the whole of it when the one
    // post still to do is theirs.
    if (rate && flight_left > 0 && (done > 0 || left == 1)) {
        seconds = std::max(seconds.value_or(0), at_rate(static_cast<double>(flight_left)));
    }
    return seconds;
}

// Works on a copy and leaves the meter unchanged. While paused it returns no speed and no time
// left, so seconds_left never has to deal with a pause still open.
DownloadProgressFigures DownloadProgressMeter::figures() const {
    DownloadProgressFigures f = figures_;
    f.bytes_per_second = 0;
    f.seconds_left.reset();
    if (f.paused) {
        return f;
    }
    // After a resume the samples start empty, so the speed reads 0 until two new ones are in.
    // 3,000,000 bytes over 1,500 ms give 2,000,000 a second.
    if (samples_.size() >= 2) {
        const auto& first = samples_.front();
        const auto& last = samples_.back();
        const qint64 span = last.first - first.first;
        if (span > 0) {
            f.bytes_per_second = static_cast<double>(last.second - first.second) * 1000.0 /
                                 static_cast<double>(span);
        }
    }
    f.seconds_left = seconds_left(f);
    return f;
}

void SessionProgressMeter::on_file_progress(const QString& file_name, const QVariant& progress) {
    if (file_name.isEmpty()) {
        return;  // a post's end clears the display, not the files of other posts
    }
    switch (file_progress_form(progress)) {
        case FileProgressForm::bytes: {
            const ByteProgress bytes = progress.value<ByteProgress>();
            meter_.set_file(file_name, bytes.downloaded, bytes.total);
            break;
        }
        case FileProgressForm::chunks: {
            qint64 downloaded = 0;
            qint64 total = 0;
            for (const ChunkStatus& chunk : progress.value<ChunkStatusList>()) {
                if (chunk.total <= 0) {
                    // A total of -1 makes set_file drop the file, so the sums of the other chunks
                    // do not pass for its size.
                    total = -1;  // a range without an end: the size is not known
                    break;
                }
                downloaded += chunk.downloaded;
                total += chunk.total;
            }
            meter_.set_file(file_name, downloaded, total);
            break;
        }
        case FileProgressForm::absent:
            meter_.forget_file(file_name);
            break;
        // A file waiting to retry keeps its last reported bytes in the estimate.
        case FileProgressForm::retry_wait:
        case FileProgressForm::other:
            break;
    }
}

DownloadProgressFigures SessionProgressMeter::sample(const DownloadSession& session,
                                                     qint64 now_ms) {
    const LiveFileCounts& counts = session.live_counts();
    meter_.set_files(counts.saved.load(std::memory_order_relaxed),
                     counts.skipped.load(std::memory_order_relaxed),
                     counts.failed.load(std::memory_order_relaxed));
    // The address is parsed on the first sample only; the settings do not change during a
    // download.
    if (!single_post_) {
        single_post_ = extract_post_info(session.settings()->api_url_input).post_id.has_value();
        meter_.set_single_post(*single_post_);
    }
    // The sample must come before the pause state, because set_paused dates the change by the
    // latest sample.
    meter_.sample_bytes(now_ms, session.bytes_received());
    meter_.set_paused(session.is_running() && session.is_paused());
    DownloadProgressFigures figures = meter_.figures();
    figures.limit_rate = session.options().run.network->speed_limit().rate();
    return figures;
}

DownloadProgressFigures SessionProgressMeter::finish(const DownloadSessionEnd& end, qint64 bytes,
                                                     qint64 now_ms) {
    meter_.set_files(end.downloaded, end.skipped_not_failed(), end.failed());
    meter_.set_paused(false);
    meter_.sample_bytes(now_ms, bytes);
    // An end without a post total keeps the post counts gathered during the run.
    if (end.posts_total > 0) {
        meter_.set_posts(end.posts_total, end.posts_processed);
    }
    DownloadProgressFigures figures = meter_.figures();
    // A finished download has no current speed and nothing left to wait for, whatever the last
    // samples say.
    figures.bytes_per_second = 0;
    figures.seconds_left.reset();
    return figures;
}

// The unit is chosen before rounding: 1,700 bytes give "2 KB", 5,242,880 give "5.0 MB", and
// 1,048,575 still give "1024 KB".
QString format_byte_count(qint64 bytes) {
    const double value = static_cast<double>(bytes);
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1024 * 1024) {
        return QStringLiteral("%1 KB").arg(value / 1024.0, 0, 'f', 0);
    }
    if (bytes < qint64(1024) * 1024 * 1024) {
        return QStringLiteral("%1 MB").arg(value / (1024.0 * 1024.0), 0, 'f', 1);
    }
    return QStringLiteral("%1 GB").arg(value / (1024.0 * 1024.0 * 1024.0), 0, 'f', 2);
}

// Negative input counts as 0. The smaller unit is padded to two digits and seconds are dropped
// from an hour up: 125 gives "2 min 05 s", 3,725 gives "1 h 02 min".
QString format_duration(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    if (seconds < 60) {
        return QStringLiteral("%1 s").arg(seconds);
    }
    if (seconds < 3600) {
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
    }
    return QStringLiteral("%1 h %2 min")
        .arg(seconds / 3600)
        .arg((seconds % 3600) / 60, 2, 10, QChar('0'));
}

namespace {

// The parts of the line, with what may be left out to make it shorter.
struct ProgressLineParts {
    bool bytes = true;
    bool speed = true;
    bool files_word = true;
    bool skipped = true;
};

// The post, saved and failed counts and a known time left have no switch, so they remain in the
// shortest form too.
QString progress_line_of(const DownloadProgressFigures& f, const ProgressLineParts& with) {
    QStringList parts;
    if (f.paused) {
        parts << QStringLiteral("Paused");
    }
    parts << (f.total_known() ? QStringLiteral("Posts %1/%2").arg(f.posts_done).arg(f.posts_total)
                              : QStringLiteral("Posts %1/?").arg(f.posts_done));
    QString files = with.skipped ? QStringLiteral("%1 saved, %2 skipped, %3 failed")
                                       .arg(f.saved)
                                       .arg(f.skipped)
                                       .arg(f.failed)
                                 : QStringLiteral("%1 saved, %2 failed").arg(f.saved).arg(f.failed);
    if (with.files_word) {
        files.prepend(QStringLiteral("Files: "));
    }
    parts << files;
    if (with.bytes) {
        parts << format_byte_count(f.bytes);
    }
    if (!f.paused) {
        if (with.speed) {
            parts << format_byte_count(static_cast<qint64>(f.bytes_per_second)) +
                         QStringLiteral("/s");
        }
        if (f.seconds_left) {
            parts << format_duration(*f.seconds_left) + QStringLiteral(" left");
        }
    }
    return parts.join(QStringLiteral(" · "));
}

}  // namespace

QString progress_line_fitting(const DownloadProgressFigures& figures,
                              const std::function<bool(const QString&)>& fits,
                              const QString& extra) {
    ProgressLineParts with;
    QString line = progress_line_of(figures, with);
    // The extra text is tried only beside the full line; it is given up before any part of the
    // line is.
    if (!extra.isEmpty() && fits(line + QStringLiteral(" · ") + extra)) {
        return line + QStringLiteral(" · ") + extra;
    }
    // Shorter and shorter, least useful first.
    const std::function<void(ProgressLineParts&)> steps[] = {
        [](ProgressLineParts& p) { p.bytes = false; },
        [](ProgressLineParts& p) { p.files_word = false; },
        [](ProgressLineParts& p) { p.skipped = false; },
        [](ProgressLineParts& p) { p.speed = false; },
    };
    for (const auto& step : steps) {
        // Tested before each step, so nothing is removed once the line fits. The steps add up, and
        // the line after the last one is tested below the loop.
        if (fits(line)) {
            return line;
        }
        step(with);
        line = progress_line_of(figures, with);
    }
    if (fits(line)) {
        return line;
    }
    const QChar ellipsis(0x2026);
    // Stops at one character even if nothing fits, so the loop ends for any answer from fits.
    while (line.size() > 1 && !fits(line + ellipsis)) {
        line.chop(1);
    }
    return line + ellipsis;
}

// The full wording with no width limit. Unlike the fitted line it also names the speed limit, even
// while paused, when the limit is above 0.
QString progress_line_text(const DownloadProgressFigures& f) {
    QStringList parts;
    if (f.paused) {
        parts << QStringLiteral("Paused");
    }
    parts << (f.total_known() ? QStringLiteral("Posts %1/%2").arg(f.posts_done).arg(f.posts_total)
                              : QStringLiteral("Posts %1/?").arg(f.posts_done));
    parts << QStringLiteral("Files: %1 saved, %2 skipped, %3 failed")
                 .arg(f.saved)
                 .arg(f.skipped)
                 .arg(f.failed);
    parts << format_byte_count(f.bytes);
    if (!f.paused) {
        parts << format_byte_count(static_cast<qint64>(f.bytes_per_second)) + QStringLiteral("/s");
        if (f.seconds_left) {
            parts << format_duration(*f.seconds_left) + QStringLiteral(" left");
        }
    }
    if (f.limit_rate > 0) {
        parts << QStringLiteral("limited to %1/s").arg(format_byte_count(f.limit_rate));
    }
    return parts.join(QStringLiteral(" · "));
}
