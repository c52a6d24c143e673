#pragma once

// Where a running download stands, in a few figures, for the window's status line and
// tolvex-cli's progress line: posts done of the total (unknown while the listing runs, and for
// a creator on the backend thread), files saved / skipped / failed, bytes received, the speed
// over the last few seconds and, once the total is known, the time left.
//
// The meter only does arithmetic on samples it is given (time, bytes, posts), so the front ends
// decide when to sample (a timer, at most 4 times a second) and the tests give it their own
// clock.

#include <QString>

#include <deque>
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
    std::optional<qint64> seconds_left;  // once the total is known and a post has ended
    bool paused = false;
    bool total_known() const { return posts_total > 0; }
};

class DownloadProgressMeter {
  public:
    // The speed is averaged over this much of the most recent time.
    static constexpr qint64 kSpeedWindowMs = 5000;

    // `start_ms`: when the download started, on the caller's clock.
    explicit DownloadProgressMeter(qint64 start_ms = 0);

    // The posts as the session reports them (total 0 while unknown).
    void set_posts(int total, int done);
    void set_files(int saved, int skipped, int failed);
    void set_paused(bool paused);
    // One reading of the bytes received so far, at now_ms.
    void sample_bytes(qint64 now_ms, qint64 bytes);

    // The figures as of the last sample.
    DownloadProgressFigures figures() const;

  private:
    qint64 start_ms_;
    qint64 last_ms_;
    DownloadProgressFigures figures_;
    std::deque<std::pair<qint64, qint64>> samples_;  // (time, bytes), the speed window's
    std::optional<qint64> paused_since_ms_;
    qint64 paused_ms_ = 0;  // time spent paused, left out of the time-left estimate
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
    // The session's counts, bytes and pause state as of now_ms.
    DownloadProgressFigures sample(const DownloadSession& session, qint64 now_ms);
    // The figures at the end: the counts of the end report (those of the summary), the posts
    // it ended with, and no speed or time left.
    DownloadProgressFigures finish(const DownloadSessionEnd& end, qint64 bytes, qint64 now_ms);

  private:
    DownloadProgressMeter meter_;
};

// "1.5 MB", "820 KB", "12 B" (units of 1024).
QString format_byte_count(qint64 bytes);
// "42 s", "3 min 05 s", "2 h 07 min".
QString format_duration(qint64 seconds);

// One line of the figures, as both front ends show it:
//   "Posts 3/10 · Files: 12 saved, 1 skipped, 0 failed · 4.2 MB · 1.1 MB/s · 42 s left"
//   "Posts 3/? · ..." while the total is unknown (no time left then);
//   "Paused · Posts 3/10 · ..." while paused (no speed and no time left then).
QString progress_line_text(const DownloadProgressFigures& figures);
