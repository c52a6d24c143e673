#pragma once

// DownloadSession: one download, from its start to its one end report. The window and
// tolvex-cli are thin adapters over it: they build the request (the option set of the download
// and the kind of run), connect the signals, and call start, pause, resume and cancel.
//
// A session owns everything that belongs to one download and nothing that outlives it:
// - its own cancellation and pause flags, made fresh for it (a flag that older work still
//   holds is never cleared, so a cancelled download's late tasks cannot come back to life);
// - its counters (files downloaded and skipped, posts processed), the kept names and the
//   collected retry jobs;
// - either the backend DownloadThread (posts one after another) or the post pool (a fetcher
//   thread "PostFetcher" that lists and de-duplicates the posts, and 1 to MAX_THREADS
//   "PostWorker_" threads that process one post each).
//
// Every signal is delivered on the thread that created the session (the owner: the GUI thread
// of the window, the main thread of the command line), through its event loop: every event of
// its workers and every report of its threads goes through the session's one WorkerEventSink,
// which delivers them in the order they were sent, in paced passes (worker_events.h).
// finished_signal comes exactly once per started session, always queued (never from inside a call
// of the owner such as cancel()), and only once every thread of the session has ended; its counts
// are the files actually saved and skipped, also after a cancel. A session is never reused: the
// next download gets a new one. Late work of a cancelled session only ever touches that session.

#include "engine/base/file_report.h"
#include "engine/base/worker_events.h"
#include "engine/session/download_thread.h"
#include "engine/transfer/file_downloader.h"
#include "net/event_flag.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

// How a download runs.
enum class DownloadRunShape {
    BackendThread,  // a creator, one post after another on the backend thread (multithreading
                    // off, or a numbering manga style)
    SinglePost,     // one post on the backend thread, its files on up to N file threads
    PostPool,       // a creator, one task per post on a pool of N post workers
};

struct DownloadSessionRequest {
    // SinglePost and BackendThread both run one DownloadThread.
    DownloadRunShape shape = DownloadRunShape::BackendThread;
    // PostPool only: the number of post worker threads, 1..MAX_THREADS.
    int post_workers = 1;
    // The whole option set of the download. options.settings->num_file_threads is the size of
    // each post's file pool (in the pool, at most MAX_THREADS / post_workers, so that all the
    // posts' file threads together stay within MAX_THREADS: the session then shares a bounded
    // copy of the settings). Its run state's cancellation_event and pause_event are ignored:
    // the session puts its own fresh flags in (see DownloadSession::options()).
    DownloadThreadOptions options;
};

// What a finished session reports, also readable after finished_signal (end_result()).
struct DownloadSessionEnd {
    int downloaded = 0;  // files saved
    int skipped = 0;     // files not saved, the failed ones among them (the summary line's count)
    bool cancelled = false;
    QStringList kept_original_names;
    // The post listing ended on an error or an unexpected answer (a failed page request, an
    // answer that is no list of posts, a post address whose post was not found, a critical
    // error of the run) rather than at the end of the posts or on a cancel.
    bool listing_failed = false;
    // Why, in a few words ("creator not found (HTTP 404)"); may be empty when it failed.
    QString listing_failure_cause;
    // Only new posts: nothing was listed, the first post being saved whole by an earlier run.
    bool nothing_new = false;
    // The skipped files (not failed) that were in the folder already; the rest were left out
    // by the settings.
    int already_saved = 0;
    int posts_processed = 0;  // posts whose processing ended (pool: tasks ended)
    int posts_total = 0;      // pool: unique posts after de-duplication; backend: posts handled
    // The files among `skipped` that failed (an error answer, no disk space, a folder that
    // cannot be written, an early end of the stream, ...), with their reports and reasons.
    FileFailures failures;
    // With options.keep_file_reports: what became of every file, in the order the posts ended.
    QList<FileReport> files;

    int failed() const { return failures.count; }
    // What the listing's failure means for the user, with its cause: later posts of a creator
    // may be missing (only when some were listed), nothing of the creator was listed, or the one
    // post of a post address was not found. Empty when the listing did not fail.
    QString listing_failure_text(const QString& address) const;
    // The files skipped on purpose (filters, duplicates, ...): not saved and not failed.
    int skipped_not_failed() const { return skipped - failures.count; }
    // The skipped files by why: "240 file(s) already in the folder, 13 left out by the
    // settings"; empty when none was skipped on purpose.
    QString skipped_breakdown() const;
    // For a download that saved nothing and had nothing go wrong: why, "nothing new since the
    // last run: ..." (only new posts) or "nothing new: " and the breakdown above. Empty
    // otherwise.
    QString nothing_new_text() const;
};

struct DownloadSessionPrivate;

class DownloadSession : public QObject {
    Q_OBJECT

  public:
    explicit DownloadSession(DownloadSessionRequest request, QObject* parent = nullptr);
    // Cancels a session that is still running and waits until its threads have ended (cancel
    // makes them end at their next pause point). Events not yet delivered are dropped.
    ~DownloadSession() override;

    DownloadSession(const DownloadSession&) = delete;
    DownloadSession& operator=(const DownloadSession&) = delete;

    // Launches the download and returns at once. False, with the reason in *error, when the
    // launch failed (a second start, a pool size outside 1..MAX_THREADS, a pool request without
    // an address, a thread that could not be created): nothing runs then, finished_signal never
    // comes, and the caller reports the failure as a failure, not as a finished download.
    bool start(QString* error = nullptr);

    // Sets or clears the session's pause flag. The workers hold at their pause points, the
    // listing holds before its next page (also in the pool), and the pool's batched submission
    // holds before its next batch. Works from start to end, also while the pool is listing.
    void pause();
    void resume();
    bool is_paused() const;

    // Sets the session's cancellation flag and returns at once (never blocks, never emits
    // finished_signal itself): the backend thread is asked to stop, the pool refuses new tasks
    // and drops the ones not started. finished_signal (cancelled true) follows once the last
    // running task has ended. Idempotent.
    void cancel();
    // cancel(), keeping the part files that a later run into the same folder can continue
    // (those whose server named a validator and accepts byte ranges), each said in the log:
    // closing the window and Ctrl-C end a download this way. The others are removed as always.
    void cancel_keeping_resumable_parts();
    bool is_cancelled() const;

    // True from a successful start() until finished_signal has been emitted.
    bool is_running() const;
    DownloadRunShape shape() const;
    bool uses_post_pool() const { return shape() == DownloadRunShape::PostPool; }

    // The session's own flags (fresh for this session).
    EventFlagPtr cancellation_event() const;
    EventFlagPtr pause_event() const;

    // The option set as the download runs it (with the session's flags). A retry session of
    // the files this download failed takes its settings whole, cookies included.
    const DownloadThreadOptions& options() const;
    const DownloadSettingsPtr& settings() const { return options().settings; }

    // For the progress display, readable at any time from the owner thread: the files counted
    // so far as they ended, and the body bytes received so far (the listing's pages included).
    const LiveFileCounts& live_counts() const { return *options().run.live_counts; }
    qint64 bytes_received() const { return options().run.network->received(); }

    // Retry jobs collected so far (files that ended with an early end of the stream), in the
    // order their posts ended. Also announced one post at a time by
    // retryable_file_failed_signal.
    QList<RetryJob> retry_jobs() const;

    // The end as reported by finished_signal; nothing before it.
    std::optional<DownloadSessionEnd> end_result() const;

    // For closing: cancels (keeping the part files a later run can continue, unless the
    // download was cancelled before), then waits at most timeout_ms for every thread of the session
    // to end (fetcher, pool, backend thread). True when they all ended. Does not emit
    // finished_signal (the owner is going away); the destructor then has nothing left to wait
    // for.
    bool wait_for_end(int timeout_ms);

    // Highest number of threads the session's pool and fetcher ran at once (for measurements).
    int pool_thread_count() const;

  Q_SIGNALS:
    // Lines of the session itself (the pool's fetcher and accounting; "[Fetcher] ..." lines of
    // the pool's listing).
    void log_signal(const QString& message);
    // Overall progress in posts. Pool: (unique posts, posts ended), from the end of the
    // de-duplication on. Backend thread: (0, n) when the n-th post starts.
    void overall_progress_signal(int total_posts, int processed_posts);

    // The workers' events (and the backend thread's lines), from the session's sink.
    void progress_signal(const QString& message);
    void file_download_status_signal(bool active);
    void external_link_signal(const QString& post_title, const QString& link_text,
                              const QString& link_url, const QString& platform);
    void file_progress_signal(const QString& file_name, const QVariant& progress);
    void missed_character_post_signal(const QString& post_title, const QString& reason);

    // The retry jobs of one post, when it left any (both kinds of run).
    void retryable_file_failed_signal(const QList<RetryJob>& retry_jobs);

    // The end, exactly once: files downloaded, files skipped, whether the download was
    // cancelled, the names that kept their original name. Through the sink, after every other
    // report and after every thread of the session has ended.
    void finished_signal(int downloaded, int skipped, bool cancelled,
                         const QStringList& kept_original_names);

  public:
    // Replaces how a post is processed (default: a PostProcessorWorker and its process()), for
    // either kind of run. Call before start().
    void set_post_processor_for_tests(PostProcessFunction process);

  private:
    void _launch_backend_thread();
    void _launch_post_pool();
    // Runs call(this) on this thread, in order with the events, while the session is open.
    void _post(std::function<void(DownloadSession*)> call);
    void _on_backend_finished(int downloaded, int skipped, bool cancelled, const QStringList& kept);
    void _on_pool_ended();
    void _report_end(DownloadSessionEnd end);

    DownloadSessionRequest request_;
    WorkerEventSinkPtr sink_;
    std::unique_ptr<DownloadSessionPrivate> d_;
};
