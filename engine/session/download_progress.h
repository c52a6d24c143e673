#pragma once

// Where a running download stands, in a few figures, for the window's status line and
// tolvex-cli's progress line: posts done of the total (unknown while the listing runs, and for
// a creator on the backend thread), files saved / skipped / failed, bytes received, the speed
// over the last few seconds and, once the total is known, the time left.
//
// The time left is worked out from bytes where bytes say something: the bytes still to come of
// the files in flight (their announced sizes), and for the posts not done yet as many bytes as
// the posts done brought on average, at the rate of the download smoothed over several seconds.
// Where nothing was received yet it falls back to the time per post so far; it is left out while
// the total is not known (but for a download of one post), while paused, and when no post has
// ended and what is in flight does not stand for every post still to do.
//
// The meter only does arithmetic on samples it is given (time, bytes, posts), so the front ends
// decide when to sample (a timer, at most 4 times a second) and the tests give it their own
// clock.

#include <QString>
#include <QVariant>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

struct DownloadProgressFigures {
    int posts_done = 0;
    int posts_total = 0;  // 0: not known (yet)
    int saved = 0;
    int skipped = 0;  // on purpose; the failed ones are counted apart
    int failed = 0;
    qint64 bytes = 0;
    double bytes_per_second = 0;         // over the last few seconds
    std::optional<qint64> seconds_left;  // once enough is known (see above)
    bool paused = false;
    // The download's speed limit in bytes per second while one is set (0: none).
    qint64 limit_rate = 0;
    bool total_known() const { return posts_total > 0; }
};

class DownloadProgressMeter {
  public:
    // The speed is averaged over this much of the most recent time.
    static constexpr qint64 kSpeedWindowMs = 5000;
    // The rate behind the time left is smoothed with this time constant, so a burst or a short
    // stall moves the time left a little, not by its whole size.
    static constexpr double kRateSmoothingMs = 8000;
    // ... and is trusted once the download has run this long at it (the first moments of a
    // transfer say little of its rate).
    static constexpr qint64 kRateSettleMs = 2000;

    // `start_ms`: when the download started, on the caller's clock.
    explicit DownloadProgressMeter(qint64 start_ms = 0);

    // The posts as the session reports them (total 0 while unknown).
    void set_posts(int total, int done);
    void set_files(int saved, int skipped, int failed);
    void set_paused(bool paused);
    // One reading of the bytes received so far, at now_ms.
    void sample_bytes(qint64 now_ms, qint64 bytes);
    // A file in flight: its bytes received and its announced size. A file without a known size
    // (total <= 0) or with all of it received is no longer counted as in flight.
    void set_file(const QString& name, qint64 downloaded, qint64 total);
    // The file is no longer fetched (it failed or was given up).
    void forget_file(const QString& name);
    // The download is of one post (whose total the backend thread does not report): what its
    // files in flight still announce is then the time left, while the total is not known.
    void set_single_post(bool single) { single_post_ = single; }

    // The figures as of the last sample.
    DownloadProgressFigures figures() const;

  private:
    struct InFlight {
        qint64 downloaded = 0;
        qint64 total = 0;
    };
    std::optional<double> smoothed_rate() const;
    std::optional<qint64> seconds_left(const DownloadProgressFigures& f) const;

    qint64 start_ms_;
    qint64 last_ms_;
    DownloadProgressFigures figures_;
    std::deque<std::pair<qint64, qint64>> samples_;  // (time, bytes), the speed window's
    std::optional<qint64> paused_since_ms_;
    qint64 paused_ms_ = 0;  // time spent paused, left out of the time-left estimate
    std::map<QString, InFlight> in_flight_;
    qint64 reported_at_bytes_ = 0;  // the bytes received when a file last told its progress
    bool single_post_ = false;
    // The smoothed rate: an exponential average of the rates between samples, divided by the
    // weight it has gathered (so that it is the plain average while it settles).
    std::optional<std::pair<qint64, qint64>> rate_from_;  // (time, bytes) of the last sample
    double rate_average_ = 0;
    double rate_weight_ = 0;
    qint64 rate_ms_ = 0;  // running time the rate was measured over
};

class DownloadSession;
struct DownloadSessionEnd;

// A meter fed from one download session: the owner passes the session's post progress on and
// samples the session from its timer (on the session's owner thread).
class SessionProgressMeter {
  public:
    explicit SessionProgressMeter(qint64 start_ms = 0) : meter_(start_ms) {}

    // From DownloadSession::overall_progress_signal.
    void on_posts(int total, int done) { meter_.set_posts(total, done); }
    // From DownloadSession::file_progress_signal: the sizes and bytes of the files in flight.
    void on_file_progress(const QString& file_name, const QVariant& progress);
    // The session's counts, bytes and pause state as of now_ms.
    DownloadProgressFigures sample(const DownloadSession& session, qint64 now_ms);
    // The figures at the end: the counts of the end report (those of the summary), the posts
    // it ended with, and no speed or time left.
    DownloadProgressFigures finish(const DownloadSessionEnd& end, qint64 bytes, qint64 now_ms);

    // The meter itself, to be sampled without a session (the tests' own clock and bytes).
    DownloadProgressMeter& meter() { return meter_; }

  private:
    DownloadProgressMeter meter_;
    std::optional<bool> single_post_;  // read from the session's address at the first sample
};

// "1.5 MB", "820 KB", "12 B" (units of 1024).
QString format_byte_count(qint64 bytes);
// "42 s", "3 min 05 s", "2 h 07 min".
QString format_duration(qint64 seconds);

// One line of the figures, as both front ends show it:
//   "Posts 3/10 · Files: 12 saved, 1 skipped, 0 failed · 4.2 MB · 1.1 MB/s · 42 s left"
//   "Posts 3/? · ..." while the total is unknown (no time left then);
//   "Paused · Posts 3/10 · ..." while paused (no speed and no time left then).
//   "... · limited to 2.0 MB/s" at the end while a speed limit is set, paused or not.
QString progress_line_text(const DownloadProgressFigures& figures);
// The same line made to fit where `fits` says it fits, with `extra` (a file's retry wait) after
// it: the least useful parts go first (the extra, the bytes, the word "Files:" and the skipped
// count, the speed), so that the posts and the time left stay whole; only a line that is too
// long even then is cut at its end (with "…").
QString progress_line_fitting(const DownloadProgressFigures& figures,
                              const std::function<bool(const QString&)>& fits,
                              const QString& extra = QString());
