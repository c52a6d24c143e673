/*
 * Lists the download's posts on one fetcher thread, then hands each post to a pool of workers as a
 * separate task. The fetcher collects the whole listing before it submits anything, directly or in
 * spaced batches, and a finished task comes back through its future's done callback. Counts and
 * results live in totals_ under mutex_, while report_mutex_ keeps the callbacks in the order in
 * which the counts were taken. The end is reported once, when submission is over and as many tasks
 * have ended as were submitted, so each path through the fetcher has to close the submission.
 */
#include "engine/session/post_pool.h"

#include "engine/base/errors.h"
#include "engine/post/content_scan.h"
#include "engine/post/post_archive.h"
#include "site/api_client.h"

#include <QSet>

#include <execinfo.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <utility>

namespace {

// A few frames of the failing point, for the console only.
void print_short_stack_trace() {
    // Sixteen frames bound the output. backtrace_symbols_fd writes straight to the descriptor
    // without allocating the strings, so it also works when the failure was a lack of memory.
    void* frames[16];
    const int count = backtrace(frames, 16);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

constexpr std::chrono::milliseconds batch_delay() {
    // Adding 0.5 before the cast rounds to the nearest millisecond: a product of 1999.9999 becomes
    // 2000, where plain truncation would give 1999.
    return std::chrono::milliseconds(
        static_cast<int>(POST_WORKER_BATCH_DELAY_SECONDS * 1000.0 + 0.5));
}

QString batch_delay_text() {
    return QString::number(POST_WORKER_BATCH_DELAY_SECONDS);
}

}  // namespace

PostPool::PostPool(DownloadThreadOptions options, int post_workers, WorkerEmitter emitter,
                   PostPoolCallbacks callbacks)
    : opts_(std::move(options)),
      run_(share_run_state(opts_.run)),
      post_workers_(post_workers),
      emitter_(std::move(emitter)),
      callbacks_(std::move(callbacks)) {
    // Set before a result can be added, because the tally gathers file reports as the posts come
    // in.
    totals_.files.keep_every_file = opts_.settings->keep_file_reports;
    process_post_ = [](WorkerOptions worker_options) {
        PostProcessorWorker worker(std::move(worker_options));
        return worker.process();
    };
}

// The order matters: the flag tells the fetcher and the running workers to stop, dropping the
// queue leaves them little to finish, and the join then waits for them. The fetcher and the done
// callbacks hold a plain pointer to this object, so it must outlive both.
PostPool::~PostPool() {
    if (opts_.run.cancellation_event) {
        opts_.run.cancellation_event->set();
    }
    cancel_pending_tasks();
    join();
}

// The fetcher reads process_post_ without a lock for each submission, so this has to be called
// before start().
void PostPool::set_post_processor_for_tests(PostProcessFunction process) {
    process_post_ = std::move(process);
}

// The pool is made before the fetcher, which submits to it. If the thread cannot be created, the
// pool is shut down and dropped again and the exception goes to the caller, leaving no
// half-started run.
void PostPool::start() {
    pool_ = std::make_unique<ThreadPool>(post_workers_, QStringLiteral("PostWorker_"));
    try {
        fetcher_ = std::thread([this] {
            set_current_thread_name(QStringLiteral("PostFetcher"));
            enter_background_priority();
            _fetch_and_queue_posts();
        });
    } catch (...) {
        pool_->shutdown(true, true);
        pool_.reset();
        throw;
    }
}

// Must not be called with mutex_ held, since the callbacks of dropped tasks take it on this
// thread. A submission that comes after the shutdown is met by the PoolShutdownError branch of
// _submit_post_to_worker_pool.
void PostPool::cancel_pending_tasks() {
    if (pool_) {
        // Dropped tasks have their callbacks run here: they only count and post on.
        pool_->shutdown(false, true);
    }
}

// True only after the ended callback has returned, since end_reported_ is set after it;
// end_announced_ is set earlier and merely marks who reports the end.
bool PostPool::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_reported_;
}

// Returns a copy taken under the lock, so the figures in it belong together even while tasks are
// still ending.
PostPoolTotals PostPool::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

bool PostPool::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both a spurious wake-up and an end that was reported before the wait
    // began; the result is false when the timeout passes first.
    return end_cv_.wait_for(lock, timeout, [this] { return end_reported_; });
}

// The fetcher is joined first because it is the one that submits tasks. The shutdown then drops
// what is still queued and waits for the running tasks, so a caller that wants every post
// processed waits for the end before joining.
void PostPool::join() {
    if (fetcher_.joinable()) {
        fetcher_.join();
    }
    if (pool_) {
        pool_->shutdown(true, true);
    }
}

int PostPool::worker_threads_started() const {
    return pool_ ? pool_->thread_count() : 0;
}

void PostPool::_log(const QString& line) const {
    if (callbacks_.log) {
        callbacks_.log(line);
    }
}

bool PostPool::_cancelled() const {
    return opts_.run.cancellation_event && opts_.run.cancellation_event->is_set();
}

// The pool's side of the listing: every post is collected first, then submitted.
class PostPool::CollectedPosts : public PostListingSink {
  public:
    explicit CollectedPosts(PostPool* pool) : pool_(pool) {}

    bool batch_starts() override {
        if (pool_->_cancelled()) {
            pool_->_log(QStringLiteral("   Post fetching cancelled by user."));
            cancelled = true;
            return false;
        }
        return true;
    }

    // A post without an id is set aside and the listing goes on; its title is logged once the
    // listing is over.
    bool take_post(const PostRecord& post) override {
        if (post_id_text(post).isEmpty()) {
            without_id << post.value(QLatin1String("title")).toString();
        } else {
            posts.append(post);
        }
        return true;
    }

    void batch_taken(int posts_listed, bool stopped_at_saved_post) override {
        {
            // Other threads may read the totals during the listing, so even this running count is
            // written under the lock. It is replaced by the number of collected posts later.
            std::lock_guard<std::mutex> lock(pool_->mutex_);
            pool_->totals_.total_posts = posts_listed;
        }
        // Logs only when the count lands on a multiple of 100: batches of 50 give a line at 100,
        // 200 and so on, while a count of 130 gives none.
        if (!stopped_at_saved_post && posts_listed > 0 && posts_listed % 100 == 0) {
            pool_->_log(QStringLiteral("   Fetched %1 posts so far...").arg(posts_listed));
        }
    }

    QList<PostRecord> posts;  // the first post of each id, in listing order
    QStringList without_id;   // the titles of the posts that have no id
    bool cancelled = false;

  private:
    PostPool* pool_;
};

void PostPool::_fetch_and_queue_posts() {
    CollectedPosts listed(this);
    QList<PostRecord>& collected = listed.posts;
    bool fetch_error = false;
    bool nothing_new = false;
    try {
        _log(
            QStringLiteral("   Fetching post data from API (this may take a moment for large "
                           "feeds)..."));
        PostListingInput input =
            listing_input_for(*opts_.settings, *run_, opts_.archive_open_warning);
        // The posts are collected without their texts put back. Each task restores the text of its
        // own post just before processing it, through the post_texts_ taken from the listing
        // below.
        input.restore_post_texts = false;
        // The listing sends the user's cookies and holds on pause, as the backend thread's does.
        PostListing listing(
            std::move(input), [this](const QString& line) { _log(line); },
            [this](const QString& message) { _log(QStringLiteral("[Fetcher] %1").arg(message)); });
        listing.begin_archive_use();
        const PostListingEnd end = listing.run(listed);
        post_texts_ = listing.post_texts();
        // A listing that was cancelled takes the same exit as one that threw: nothing is
        // submitted. A listing that merely ended on an error does not set this, so the posts
        // collected up to then are still processed while listing_failed records the error.
        fetch_error = listed.cancelled;
        nothing_new = end.stopped_at_saved_post && end.posts_listed == 0;
        if (end.ended_on_error) {
            std::lock_guard<std::mutex> lock(mutex_);
            totals_.listing_failed = true;
            totals_.listing_failure_cause = end.error_cause;
        }
        if (!fetch_error && !_cancelled()) {
            _log(QStringLiteral("✅ Post fetching complete. Total posts to process: %1")
                     .arg(end.posts_listed));
        }
        for (const QString& title : listed.without_id) {
            _log(QStringLiteral("⚠️ Skipping post with no ID: %1")
                     .arg(title.isEmpty() ? QStringLiteral("Untitled") : title));
        }
        {
            // From here on the total is the number of posts to submit, which is what the progress
            // is measured against.
            std::lock_guard<std::mutex> lock(mutex_);
            totals_.total_posts = collected.size();
        }
        _log(QStringLiteral("   Processed %1 unique posts after de-duplication.")
                 .arg(collected.size()));
        if (end.repeated_posts > 0) {
            _log(QStringLiteral("   Note: %1 duplicate post IDs were removed.")
                     .arg(end.repeated_posts));
        }
    } catch (...) {
        _log(QStringLiteral("❌ Error during post fetching: %1")
                 .arg(exception_text(std::current_exception())));
        print_short_stack_trace();
        fetch_error = true;
        std::lock_guard<std::mutex> lock(mutex_);
        totals_.listing_failed = true;
        totals_.listing_failure_cause =
            QStringLiteral("an unexpected error: %1").arg(exception_text(std::current_exception()));
    }

    // Even with nothing submitted the submission must be closed: 0 ended tasks against 0 submitted
    // ones then satisfies the end test, and the ended callback comes.
    if (_cancelled() || fetch_error) {
        _finish_submission();
        return;
    }
    if (collected.isEmpty()) {
        if (nothing_new) {
            std::lock_guard<std::mutex> lock(mutex_);
            totals_.nothing_new = true;
        }
        _log(nothing_new ? QStringLiteral("✅ Nothing new since the last run: the newest post was "
                                          "saved whole by an earlier run.")
                         : QStringLiteral("😕 No posts found or fetched to process."));
        _finish_submission();
        return;
    }

    const int total = collected.size();
    _log(QStringLiteral("   Preparing to submit %1 post processing tasks to thread pool...")
             .arg(total));
    // Sent before the first submission, so the progress starts at zero ahead of any report from a
    // finished task.
    if (callbacks_.progress) {
        callbacks_.progress(total, 0);
    }
    int submitted = 0;
    try {
        if (post_workers_ > POST_WORKER_BATCH_THRESHOLD && total > POST_WORKER_NUM_BATCHES) {
            _submit_batched(collected, &submitted);
        } else {
            _submit_directly(collected, &submitted);
        }
    } catch (...) {
        _log(QStringLiteral("❌ Error during post fetching: %1")
                 .arg(exception_text(std::current_exception())));
        print_short_stack_trace();
        // Posts already submitted may be running. Setting the flag turns a failed submission into
        // a cancel of the whole run, and _finish_submission below still lets the end come.
        opts_.run.cancellation_event->set();
    }
    if (_cancelled()) {
        _log(QStringLiteral("   Cancellation detected after/during task submission loop."));
    }
    _finish_submission();
}

void PostPool::_submit_batched(const QList<PostRecord>& posts, int* submitted) {
    const int total = posts.size();
    _log(QStringLiteral("   High thread count (%1) detected. Batching post submissions into %2 "
                        "parts.")
             .arg(post_workers_)
             .arg(POST_WORKER_NUM_BATCHES));
    // Rounds up so that the batches cover every post. With 4 batches, 10 posts give a size of 3
    // and batches of 3, 3, 3 and 1.
    const int batch_size = (total + POST_WORKER_NUM_BATCHES - 1) / POST_WORKER_NUM_BATCHES;
    // Counts across batch borders, so the short rest comes after the same number of successful
    // submissions wherever a batch ends.
    int since_rest = 0;
    bool stop = false;
    for (int b = 1; b <= POST_WORKER_NUM_BATCHES && !stop; ++b) {
        if (_cancelled()) {
            break;
        }
        PauseHold hold(opts_.run.pause_event.get(), opts_.run.cancellation_event.get(),
                       POST_POOL_PAUSE_POLL);
        hold.on_hold = [&] {
            _log(QStringLiteral("   [Fetcher] Batch submission paused before batch %1/%2...")
                     .arg(b)
                     .arg(POST_WORKER_NUM_BATCHES));
        };
        const PauseHoldEnd hold_end = wait_out_pause(hold);
        if (hold_end != PauseHoldEnd::NotPaused) {
            if (hold_end == PauseHoldEnd::Stopped || _cancelled()) {
                _log(QStringLiteral("   [Fetcher] Batch submission cancelled while paused."));
                break;
            }
            _log(QStringLiteral("   [Fetcher] Batch submission resumed. Processing batch %1/%2.")
                     .arg(b)
                     .arg(POST_WORKER_NUM_BATCHES));
        }
        const int first = (b - 1) * batch_size;
        const int end = std::min(b * batch_size, total);
        // Rounding up can use up the posts early. With 4 batches and 5 posts the size is 2, so the
        // fourth batch would start at 6 with its end capped at 5, and is passed over.
        if (first >= end) {
            continue;
        }
        _log(QStringLiteral("   Submitting batch %1/%2 (%3 posts) to pool...")
                 .arg(b)
                 .arg(POST_WORKER_NUM_BATCHES)
                 .arg(end - first));
        for (int i = first; i < end; ++i) {
            if (_cancelled()) {
                stop = true;
                break;
            }
            if (_submit_post_to_worker_pool(posts[i])) {
                ++*submitted;
                if (++since_rest == POST_POOL_SUBMITS_PER_REST) {
                    since_rest = 0;
                    std::this_thread::sleep_for(POST_POOL_SUBMIT_REST);
                }
            } else if (_cancelled()) {
                stop = true;
                break;
            }
        }
        if (stop || _cancelled()) {
            break;
        }
        if (b != POST_WORKER_NUM_BATCHES) {
            _log(QStringLiteral("   Batch %1 submitted. Waiting %2s before next batch...")
                     .arg(b)
                     .arg(batch_delay_text()));
            // The delay ends early when the cancellation flag is set, so a cancel need not wait
            // for the next batch.
            if (sleep_unless_set(opts_.run.cancellation_event.get(), batch_delay())) {
                break;
            }
        }
    }
    _log(QStringLiteral("   All %1 batches (%2 total tasks) submitted to pool via batching.")
             .arg(POST_WORKER_NUM_BATCHES)
             .arg(*submitted));
}

void PostPool::_submit_directly(const QList<PostRecord>& posts, int* submitted) {
    _log(QStringLiteral("   Submitting all %1 tasks to pool directly...").arg(posts.size()));
    int since_rest = 0;
    for (const PostRecord& post : posts) {
        if (_cancelled()) {
            break;
        }
        if (_submit_post_to_worker_pool(post)) {
            ++*submitted;
            if (++since_rest == POST_POOL_SUBMITS_PER_REST) {
                since_rest = 0;
                std::this_thread::sleep_for(POST_POOL_SUBMIT_REST);
            }
        } else if (_cancelled()) {
            break;
        }
    }
    if (!_cancelled()) {
        _log(QStringLiteral("   All %1 post processing tasks submitted directly to pool.")
                 .arg(*submitted));
    }
}

// Returns true once the task is queued and its callback attached. A failure is logged, sets the
// cancellation flag and returns false; it is not thrown on to the submission loops.
bool PostPool::_submit_post_to_worker_pool(const PostRecord& post) {
    const QString raw_id = post_id_text(post);
    const QString post_id = raw_id.isEmpty() ? QStringLiteral("N/A") : raw_id;
    try {
        // The pool's workers never share a numbering counter: the two numbering styles always
        // run on the backend thread.
        WorkerOptions worker_options = worker_options_for_post(opts_.settings, run_, post, emitter_,
                                                               opts_.manga_date_file_counter_ref);
        PostProcessFunction process = process_post_;
        // Counted before the task can end, so the end test never sees more ended tasks than
        // submitted ones.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++totals_.submitted;
        }
        Future<WorkerResult> future;
        try {
            // The task owns copies of its options and of the pointer to the texts, and is mutable
            // because restoring changes post_data. The processor gets a further copy by value, so
            // the options are still intact for record_processed_post; both copies share the
            // files_not_finished counter.
            future = pool_->submit([process, worker_options, texts = post_texts_]() mutable {
                if (texts) {
                    texts->restore(worker_options.post_data);
                }
                WorkerResult result = process(worker_options);
                record_processed_post(worker_options, result);
                return result;
            });
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Takes the count back, because a task that was never queued will not end. Left in,
            // ended_tasks_ could not reach the submitted count and the end would not be reported.
            --totals_.submitted;
            throw;
        }
        future.add_done_callback(
            [this, post](const Future<WorkerResult>& done) { _handle_future_result(post, done); });
        return true;
    } catch (const PoolShutdownError&) {
        _log(QStringLiteral("⚠️ %1 submitting task (pool likely shutting down).")
                 .arg(PoolShutdownError::kind_name()));
    } catch (...) {
        _log(QStringLiteral("❌ Error submitting post %1 to worker: %2")
                 .arg(post_id, exception_text(std::current_exception())));
    }
    opts_.run.cancellation_event->set();
    return false;
}

// Runs once for each ended task, on whichever thread ended or dropped it. It takes the result into
// the totals under mutex_ and gathers what to tell in a Report, which _deliver sends after letting
// go of the counts.
void PostPool::_handle_future_result(const PostRecord& post, const Future<WorkerResult>& future) {
    std::unique_lock<std::mutex> lock(mutex_);
    Report report;
    try {
        // Counted before anything that can throw, so a task whose result cannot be taken in still
        // counts towards the end.
        ++ended_tasks_;
        // A post counts as processed once it was begun: the tasks a cancel ended before they
        // began do not (the progress and the end say how far the download got).
        if (future.cancelled()) {
            report.lines << QStringLiteral("   A post processing task was cancelled.");
        } else if (std::exception_ptr error = future.exception()) {
            ++totals_.processed_posts;
            report.lines
                << QStringLiteral("❌ Post processing worker error: %1").arg(exception_text(error));
            totals_.add_failed_post(post, opts_.run.live_counts.get());
        } else {
            const WorkerResult result = future.result();
            // A worker can return without having begun its post, which is treated like a dropped
            // task. With 5 posts, 2 processed and 3 cancelled, the progress stays at 2 of 5.
            if (!result.not_started) {
                ++totals_.processed_posts;
            }
            if (!result.retry_jobs.isEmpty()) {
                totals_.retry_jobs << result.retry_jobs;
                report.retry_jobs = result.retry_jobs;
            }
            totals_.add_result(result, opts_.run.live_counts.get());
        }
        report.progress = std::make_pair(totals_.total_posts, totals_.processed_posts);
    } catch (...) {
        report.lines << QStringLiteral("❌ Error while taking in a finished post: %1")
                            .arg(exception_text(std::current_exception()));
        print_short_stack_trace();
        totals_.processed_posts = std::max(totals_.processed_posts, totals_.total_posts);
    }
    _deliver(std::move(report), lock);
}

// Needed because the tasks can all end before submission does. If 3 of 3 have ended while
// submission_over is still false, the last task does not report the end and this call does;
// otherwise the last task to end reports it.
void PostPool::_finish_submission() {
    std::unique_lock<std::mutex> lock(mutex_);
    totals_.submission_over = true;
    _deliver(Report{}, lock);
}

// Called with mutex_ held through lock. Callbacks run under report_mutex_ while another thread may
// hold mutex_ and wait for it, so a log, retry or progress callback that calls totals() or ended()
// can deadlock.
void PostPool::_deliver(Report report, std::unique_lock<std::mutex>& lock) {
    const bool end =
        !end_announced_ && totals_.submission_over && ended_tasks_ >= totals_.submitted;
    // Read while the counts are still locked, because it is used after they are released.
    const bool tasks_ran = totals_.submitted > 0;
    if (end) {
        // Set under mutex_, so just one thread finds the end condition true and reports it.
        end_announced_ = true;
    }
    if (!end && report.lines.isEmpty() && report.retry_jobs.isEmpty() && !report.progress) {
        return;  // nothing to tell: the report lock is not needed
    }
    {
        // The reports leave in the order the counts were taken (the report lock is taken
        // before the count lock is let go), while the counts are free again for the others.
        std::lock_guard<std::mutex> reporting(report_mutex_);
        lock.unlock();
        for (const QString& line : report.lines) {
            _log(line);
        }
        if (!report.retry_jobs.isEmpty() && callbacks_.retry_jobs) {
            callbacks_.retry_jobs(report.retry_jobs);
        }
        if (report.progress && callbacks_.progress) {
            callbacks_.progress(report.progress->first, report.progress->second);
        }
        if (end) {
            if (tasks_ran) {
                _log(QStringLiteral("🏁 All submitted post tasks have completed or failed."));
            }
            if (callbacks_.ended) {
                callbacks_.ended();
            }
        }
    }
    if (end) {
        lock.lock();
        // Set only after the callbacks have returned, so wait_for_end() does not let its caller go
        // on while the ended callback is still running.
        end_reported_ = true;
        lock.unlock();
        end_cv_.notify_all();
    }
}
