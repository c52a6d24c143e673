#pragma once

// The post pool of one creator download: a fetcher thread "PostFetcher" lists every post,
// drops repeated ids, and submits one task per post to a pool of 1 to MAX_THREADS
// "PostWorker_" threads (in four batches 2.5 s apart when the pool is large); each task runs
// one PostProcessorWorker on one post, whose events go to the download's event emitter.
//
// The pool reports through callbacks that may run on any of its threads (and, for tasks
// dropped by cancel_pending_tasks(), on the cancelling thread, where the end may be decided
// too): its owner, the download session, only posts them on to its own thread. Every ended task is
// counted exactly once under one lock, and the end is announced exactly once: when the submission
// is over (all posts submitted, or stopped by a cancel or an error) and every submitted task has
// ended.
//
// The pool's threads are plain threads that are always joined (join()), so their per-thread
// network state is released before the owner learns that the download has ended.

#include "engine/base/download_limits.h"
#include "engine/base/thread_pool.h"
#include "engine/base/worker_events.h"
#include "engine/listing/post_listing.h"
#include "engine/post/post_processor.h"
#include "engine/session/download_thread.h"
#include "engine/transfer/file_downloader.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

// Rests of the fetcher: after every tenth submission, between batches, and how often a paused
// batched submission looks at its flags.
inline constexpr std::chrono::milliseconds POST_POOL_SUBMIT_REST{5};
inline constexpr int POST_POOL_SUBMITS_PER_REST = 10;
inline constexpr std::chrono::milliseconds POST_POOL_PAUSE_POLL{500};

// The counts of a pool download so far (or at its end).
// The posts' own counts (downloaded, skipped, kept names, files) are those of PostTotals, the
// same accounting as the backend thread's.
struct PostPoolTotals : PostTotals {
    QList<RetryJob> retry_jobs;
    int total_posts = 0;  // unique posts (while listing: posts listed so far)
    int processed_posts = 0;
    int submitted = 0;
    bool listing_failed = false;    // the listing or the fetcher ended on an error
    QString listing_failure_cause;  // why, in a few words (see PostBatches::failure_cause)
    // Only new posts: the listing stopped at its first post, saved whole by an earlier run.
    bool nothing_new = false;
    bool submission_over = false;
};

struct PostPoolCallbacks {
    // One line for the main log.
    std::function<void(const QString&)> log;
    // Overall progress in posts: (unique posts, posts ended).
    std::function<void(int total_posts, int processed_posts)> progress;
    // The retry jobs of one post that left some.
    std::function<void(const QList<RetryJob>&)> retry_jobs;
    // The end, exactly once.
    std::function<void()> ended;
};

class PostPool {
  public:
    // `options` carries the download's own flags; `emitter` is where the workers' events go.
    PostPool(DownloadThreadOptions options, int post_workers, WorkerEmitter emitter,
             PostPoolCallbacks callbacks);
    // Cancels and joins whatever still runs.
    ~PostPool();

    PostPool(const PostPool&) = delete;
    PostPool& operator=(const PostPool&) = delete;

    // Replaces how a post is processed (default: a PostProcessorWorker and its process()).
    // Call before start().
    void set_post_processor_for_tests(PostProcessFunction process);

    // Creates the pool and starts the fetcher; returns at once. Throws std::system_error when
    // the fetcher thread cannot be started (nothing runs then).
    void start();

    // Refuses further tasks and cancels those not started; never waits. The caller sets the
    // cancellation flag (the download's) first, so running tasks stop at their next check.
    void cancel_pending_tasks();

    bool ended() const;
    PostPoolTotals totals() const;

    // Waits at most `timeout` for the end; true when it came.
    bool wait_for_end(std::chrono::milliseconds timeout) const;
    // Joins the fetcher and the pool's threads. Call once the end was announced (or after a
    // cancel, accepting the wait).
    void join();

    // The most threads the pool started (the post workers; the fetcher not counted).
    int worker_threads_started() const;

    // The listing's and the submission's body; public for the log lines' names in tests.
    void _fetch_and_queue_posts();

  private:
    class CollectedPosts;
    bool _submit_post_to_worker_pool(const PostRecord& post);
    void _handle_future_result(const PostRecord& post, const Future<WorkerResult>& future);
    void _submit_batched(const QList<PostRecord>& posts, int* submitted);
    void _submit_directly(const QList<PostRecord>& posts, int* submitted);
    // What one ended task (or the end of the submission) has to tell the owner.
    struct Report {
        QStringList lines;
        QList<RetryJob> retry_jobs;
        std::optional<std::pair<int, int>> progress;
    };
    // Ends the submission; announces the end when no task is left.
    void _finish_submission();
    // Called with the count lock held: decides whether this is the end, then sends the report
    // (and the end) with only the report lock held.
    void _deliver(Report report, std::unique_lock<std::mutex>& lock);
    void _log(const QString& line) const;
    bool _cancelled() const;

    const DownloadThreadOptions opts_;
    const DownloadRunStatePtr run_;  // opts_.run, shared by every post
    const int post_workers_;
    const WorkerEmitter emitter_;
    const PostPoolCallbacks callbacks_;
    PostProcessFunction process_post_;
    // The texts the manga listing kept aside: each post gets its own back when its task runs,
    // so the queue of posts holds none of them.
    PostTextsPtr post_texts_;

    std::unique_ptr<ThreadPool> pool_;
    std::thread fetcher_;

    mutable std::mutex mutex_;  // guards the counts below and the end
    mutable std::condition_variable end_cv_;
    PostPoolTotals totals_;
    int ended_tasks_ = 0;
    bool end_announced_ = false;  // the end is decided (once)
    bool end_reported_ = false;   // ... and the owner has been told
    std::mutex report_mutex_;     // keeps the reports in the order of the counts
};
