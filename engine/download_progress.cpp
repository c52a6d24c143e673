/*
 * Turns running byte, file and post counts into a snapshot with speed and time left, and formats
 * that snapshot as one line of text. The meter has no clock of its own: time moves only when a
 * byte sample arrives, and pauses are timed against that last sample. Speed comes from a sliding
 * window of samples, while time left comes from the mean active time per post since the start. The
 * session wrapper feeds the meter from a live session, then from the session's end result.
 */
#include "engine/download_progress.h"

#include "engine/download_session.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

DownloadProgressMeter::DownloadProgressMeter(qint64 start_ms)
    : start_ms_(start_ms), last_ms_(start_ms) {}

void DownloadProgressMeter::set_posts(int total, int done) {
    figures_.posts_total = std::max(0, total);
    figures_.posts_done = std::max(0, done);
}

void DownloadProgressMeter::set_files(int saved, int skipped, int failed) {
    figures_.saved = saved;
    figures_.skipped = skipped;
    figures_.failed = failed;
}

// Repeated calls with the same state do nothing, so polling cannot restart a pause. Both edges are
// stamped with last_ms_, so sample the bytes first to have the change timed at the present moment.
void DownloadProgressMeter::set_paused(bool paused) {
    if (paused == figures_.paused) {
        return;
    }
    figures_.paused = paused;
    if (paused) {
        paused_since_ms_ = last_ms_;
    } else if (paused_since_ms_) {
        paused_ms_ += std::max<qint64>(0, last_ms_ - *paused_since_ms_);
        paused_since_ms_.reset();
        // The speed starts afresh: the bytes of before the pause say nothing of the rate now.
        samples_.clear();
    }
}

void DownloadProgressMeter::sample_bytes(qint64 now_ms, qint64 bytes) {
    // Time never runs backwards here: an earlier now_ms is raised to the last one seen, which
    // keeps the samples in time order.
    last_ms_ = std::max(last_ms_, now_ms);
    figures_.bytes = bytes;
    samples_.emplace_back(last_ms_, bytes);
    // Keep one sample at or before the window's start, so the window is always full once the
    // download has run that long.
    while (samples_.size() > 2 && samples_[1].first <= last_ms_ - kSpeedWindowMs) {
        samples_.pop_front();
    }
}

DownloadProgressFigures DownloadProgressMeter::figures() const {
    DownloadProgressFigures f = figures_;
    f.bytes_per_second = 0;
    f.seconds_left.reset();
    // An ongoing pause is not yet in paused_ms_, so the estimates below would count it as active
    // time.
    if (f.paused) {
        return f;
    }
    if (samples_.size() >= 2) {
        const auto& first = samples_.front();
        const auto& last = samples_.back();
        const qint64 span = last.first - first.first;
        // Samples sharing one timestamp would divide by zero; the speed then stays 0.
        if (span > 0) {
            f.bytes_per_second = static_cast<double>(last.second - first.second) * 1000.0 /
                                 static_cast<double>(span);
        }
    }
    // With 10 of 40 posts done in 20,000 active ms, a post takes 2,000 ms, so the 30 left give 60
    // seconds. No estimate is made before the first post is done.
    if (f.total_known() && f.posts_done > 0 && f.posts_done <= f.posts_total) {
        const qint64 active_ms = std::max<qint64>(0, last_ms_ - start_ms_ - paused_ms_);
        const double per_post_ms = static_cast<double>(active_ms) / f.posts_done;
        f.seconds_left =
            static_cast<qint64>(std::ceil(per_post_ms * (f.posts_total - f.posts_done) / 1000.0));
    }
    return f;
}

DownloadProgressFigures SessionProgressMeter::sample(const DownloadSession& session,
                                                     qint64 now_ms) {
    const LiveFileCounts& counts = session.live_counts();
    // Relaxed loads suffice for display, but the three counts may come from slightly different
    // moments.
    meter_.set_files(counts.saved.load(std::memory_order_relaxed),
                     counts.skipped.load(std::memory_order_relaxed),
                     counts.failed.load(std::memory_order_relaxed));
    meter_.sample_bytes(now_ms, session.bytes_received());
    // Comes after sample_bytes so that the pause edge gets now_ms. On resume this also drops the
    // sample just added, so speed reads 0 until two more arrive.
    meter_.set_paused(session.is_running() && session.is_paused());
    return meter_.figures();
}

DownloadProgressFigures SessionProgressMeter::finish(const DownloadSessionEnd& end, qint64 bytes,
                                                     qint64 now_ms) {
    meter_.set_files(end.downloaded, end.skipped_not_failed(), end.failed());
    // Leaves any pause, so the final figures are not marked paused.
    meter_.set_paused(false);
    meter_.sample_bytes(now_ms, bytes);
    // Without a total in the end result, the post counts set earlier stand.
    if (end.posts_total > 0) {
        meter_.set_posts(end.posts_total, end.posts_processed);
    }
    DownloadProgressFigures figures = meter_.figures();
    figures.bytes_per_second = 0;
    figures.seconds_left.reset();
    return figures;
}

// Units step by 1024: 1,572,864 bytes gives "1.5 MB". Rounding happens after the unit is chosen,
// so 1,048,575 bytes reads "1024 KB".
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

// Negative input counts as 0. The smaller unit is padded to two digits: 125 gives "2 min 05 s",
// and 3,725 gives "1 h 02 min" with the seconds dropped.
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
    // Speed and time left are omitted during a pause, when figures() leaves them zero and empty.
    if (!f.paused) {
        parts << format_byte_count(static_cast<qint64>(f.bytes_per_second)) + QStringLiteral("/s");
        if (f.seconds_left) {
            parts << format_duration(*f.seconds_left) + QStringLiteral(" left");
        }
    }
    return parts.join(QStringLiteral(" · "));
}
