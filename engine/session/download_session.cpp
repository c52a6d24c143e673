#include "engine/session/download_session.h"

#include "engine/base/download_limits.h"
#include "engine/session/archive_use.h"
#include "engine/session/post_pool.h"
#include "site/addresses.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

struct DownloadSessionPrivate {
    EventFlagPtr cancel = std::make_shared<EventFlag>();
    EventFlagPtr pause = std::make_shared<EventFlag>();
    std::unique_ptr<DownloadThread> thread;
    std::unique_ptr<PostPool> pool;
    QList<RetryJob> retry_jobs;
    std::optional<DownloadSessionEnd> end;
    PostProcessFunction process_for_tests;
    bool started = false;
    bool running = false;
    bool closed = false;    // wait_for_end() was called: no more signals
    int backend_posts = 0;  // posts the backend thread has started
};

DownloadSession::DownloadSession(DownloadSessionRequest request, QObject* parent)
    : QObject(parent),
      request_(std::move(request)),
      d_(std::make_unique<DownloadSessionPrivate>()) {
    register_worker_event_types();
    register_download_thread_types();
    // The one route of the download's events and of its threads' reports to this thread.
    sink_ = make_worker_event_sink(
        this, [this](const WorkerEvent& event) { emit_worker_event_signal(this, event); });
    DownloadThreadOptions& o = request_.options;
    if (!o.settings) {
        o.settings = share_settings(DownloadSettings{});
    }
    // Fresh flags of this download only: older work keeps the flags it was given.
    o.run.cancellation_event = d_->cancel;
    o.run.pause_event = d_->pause;
    // A pool's posts share one bound on the file threads: 200 post workers with 10 file threads
    // each (and as many ranges per large file) would be thousands of threads.
    if (request_.shape == DownloadRunShape::PostPool && request_.post_workers >= 1) {
        const int per_worker = std::max(1, MAX_THREADS / request_.post_workers);
        const int file_threads = std::clamp(o.settings->num_file_threads, 1, per_worker);
        if (file_threads != o.settings->num_file_threads) {
            DownloadSettings bounded = *o.settings;
            bounded.num_file_threads = file_threads;
            o.settings = share_settings(std::move(bounded));
        }
    }
    // One network per download: the listing and every post share its rate-limit waits and its
    // warm connections.
    if (!o.run.network) {
        o.run.network = std::make_shared<net::DownloadNetwork>();
    }
    if (!o.run.live_counts) {
        o.run.live_counts = std::make_shared<LiveFileCounts>();
    }
    if (!o.run.keep_resumable_parts) {
        o.run.keep_resumable_parts = std::make_shared<EventFlag>();
    }
}

DownloadSession::~DownloadSession() {
    sink_->close();
    d_->cancel->set();
    if (d_->pool) {
        d_->pool->cancel_pending_tasks();
        d_->pool->join();
    }
    if (d_->thread) {
        QObject::disconnect(d_->thread.get(), nullptr, this, nullptr);
        d_->thread->requestInterruption();
        d_->thread->wait();
    }
}

void DownloadSession::_post(std::function<void(DownloadSession*)> call) {
    // Run by the sink on this thread, and only while the sink is open: the destructor and
    // wait_for_end close it first, so `this` is alive whenever a call runs.
    sink_->put_call([this, call = std::move(call)] { call(this); });
}

void DownloadSession::set_post_processor_for_tests(PostProcessFunction process) {
    d_->process_for_tests = std::move(process);
}

bool DownloadSession::start(QString* error) {
    auto fail = [error](const QString& reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    if (d_->started) {
        return fail(QStringLiteral("this download session has already been started"));
    }
    if (request_.shape == DownloadRunShape::PostPool &&
        (request_.post_workers < 1 || request_.post_workers > MAX_THREADS)) {
        return fail(QStringLiteral("the number of post workers must be between 1 and %1, not %2")
                        .arg(MAX_THREADS)
                        .arg(request_.post_workers));
    }
    if (request_.options.settings->api_url_input.trimmed().isEmpty()) {
        return fail(QStringLiteral("no address to download from"));
    }
    // The archive of the download folder, opened once for the whole download (its listing,
    // its posts and a later retry of its files); one that cannot be used is reported by the
    // listing thread, and the download goes on without it.
    open_download_archive(&request_.options);
    try {
        if (request_.shape == DownloadRunShape::PostPool) {
            _launch_post_pool();
        } else {
            _launch_backend_thread();
        }
    } catch (const std::exception& launch_error) {
        d_->pool.reset();
        d_->thread.reset();
        return fail(QString::fromUtf8(launch_error.what()));
    } catch (...) {
        d_->pool.reset();
        d_->thread.reset();
        return fail(QStringLiteral("unknown error"));
    }
    d_->started = true;
    d_->running = true;
    return true;
}

void DownloadSession::_launch_backend_thread() {
    // The thread's workers and lines go into this session's sink; its own reports come as its
    // signals, already on this thread and in order with the events.
    d_->thread = std::make_unique<DownloadThread>(request_.options, sink_);
    DownloadThread* thread = d_->thread.get();
    if (d_->process_for_tests) {
        thread->set_post_processor_for_tests(d_->process_for_tests);
    }
    connect(thread, &DownloadThread::overall_progress_signal, this,
            [this](int total, int processed) {
                d_->backend_posts = processed;
                Q_EMIT overall_progress_signal(total, processed);
            });
    connect(thread, &DownloadThread::retryable_file_failed_signal, this,
            [this](const QList<RetryJob>& jobs) {
                d_->retry_jobs << jobs;
                Q_EMIT retryable_file_failed_signal(jobs);
            });
    connect(thread, &DownloadThread::finished_signal, this, &DownloadSession::_on_backend_finished);
    thread->start();
}

void DownloadSession::_launch_post_pool() {
    // Every report of the pool's threads goes into the sink, so the pool's own lines keep their
    // order with the workers' events and the end comes after all of them.
    PostPoolCallbacks callbacks;
    callbacks.log = [this](const QString& line) {
        _post([line](DownloadSession* owner) { Q_EMIT owner->log_signal(line); });
    };
    callbacks.progress = [this](int total, int processed) {
        _post([total, processed](DownloadSession* owner) {
            Q_EMIT owner->overall_progress_signal(total, processed);
        });
    };
    callbacks.retry_jobs = [this](const QList<RetryJob>& jobs) {
        _post([jobs](DownloadSession* owner) {
            owner->d_->retry_jobs << jobs;
            Q_EMIT owner->retryable_file_failed_signal(jobs);
        });
    };
    callbacks.ended = [this] { _post([](DownloadSession* owner) { owner->_on_pool_ended(); }); };
    d_->pool = std::make_unique<PostPool>(request_.options, request_.post_workers,
                                          WorkerEmitter(sink_), std::move(callbacks));
    if (d_->process_for_tests) {
        d_->pool->set_post_processor_for_tests(d_->process_for_tests);
    }
    d_->pool->start();
    Q_EMIT log_signal(QStringLiteral("✅ Post fetcher thread started. %1 post worker threads "
                                     "initializing...")
                          .arg(request_.post_workers));
}

void DownloadSession::pause() {
    d_->pause->set();
}

void DownloadSession::resume() {
    d_->pause->clear();
}

bool DownloadSession::is_paused() const {
    return d_->pause->is_set();
}

void DownloadSession::cancel_keeping_resumable_parts() {
    request_.options.run.keep_resumable_parts->set();
    cancel();
}

void DownloadSession::cancel() {
    d_->cancel->set();
    if (d_->thread) {
        d_->thread->requestInterruption();
    }
    if (d_->pool) {
        // Tasks not started are dropped here; their accounting is posted, not run, so nothing
        // that this call is using goes away under it.
        d_->pool->cancel_pending_tasks();
    }
}

bool DownloadSession::is_cancelled() const {
    return d_->cancel->is_set();
}

bool DownloadSession::is_running() const {
    return d_->running;
}

DownloadRunShape DownloadSession::shape() const {
    return request_.shape;
}

EventFlagPtr DownloadSession::cancellation_event() const {
    return d_->cancel;
}

EventFlagPtr DownloadSession::pause_event() const {
    return d_->pause;
}

const DownloadThreadOptions& DownloadSession::options() const {
    return request_.options;
}

QList<RetryJob> DownloadSession::retry_jobs() const {
    return d_->retry_jobs;
}

std::optional<DownloadSessionEnd> DownloadSession::end_result() const {
    return d_->end;
}

int DownloadSession::pool_thread_count() const {
    return d_->pool ? d_->pool->worker_threads_started() : 0;
}

bool DownloadSession::wait_for_end(int timeout_ms) {
    d_->closed = true;
    sink_->close();
    // Closing keeps what a later run can continue; a download the user cancelled before keeps
    // to that cancel, which removes its part files.
    if (!d_->cancel->is_set()) {
        request_.options.run.keep_resumable_parts->set();
    }
    cancel();
    const QDeadlineTimer deadline(timeout_ms);
    bool ended = true;
    if (d_->pool) {
        const qint64 remaining = deadline.isForever()
                                     ? std::numeric_limits<int>::max()
                                     : std::max<qint64>(0, deadline.remainingTime());
        ended = d_->pool->wait_for_end(std::chrono::milliseconds(remaining));
        if (ended) {
            d_->pool->join();
        }
    }
    if (d_->thread) {
        QObject::disconnect(d_->thread.get(), nullptr, this, nullptr);
        const int remaining =
            deadline.isForever()
                ? -1
                : static_cast<int>(std::min<qint64>(std::numeric_limits<int>::max(),
                                                    std::max<qint64>(0, deadline.remainingTime())));
        ended = d_->thread->wait(remaining) && ended;
    }
    d_->running = false;
    return ended;
}

QString DownloadSessionEnd::listing_failure_text(const QString& address) const {
    if (!listing_failed) {
        return QString();
    }
    const QString cause = listing_failure_cause.isEmpty()
                              ? QString()
                              : QStringLiteral(" (%1)").arg(listing_failure_cause);
    if (extract_post_info(address).post_id) {
        return QStringLiteral("the post listing ended on an error%1 before the post was found")
            .arg(cause);
    }
    if (posts_total == 0) {
        return QStringLiteral("the post listing ended on an error%1 before any post was listed")
            .arg(cause);
    }
    return QStringLiteral("the post listing ended on an error%1, so later posts may be missing")
        .arg(cause);
}

QString DownloadSessionEnd::nothing_new_text() const {
    if (cancelled || listing_failed || downloaded > 0 || failed() > 0) {
        return QString();
    }
    if (nothing_new) {
        return QStringLiteral(
            "nothing new since the last run: the newest post was saved whole "
            "by an earlier run");
    }
    const QString breakdown = skipped_breakdown();
    return breakdown.isEmpty() ? QString() : QStringLiteral("nothing new: %1").arg(breakdown);
}

QString DownloadSessionEnd::skipped_breakdown() const {
    const int skipped_files = skipped_not_failed();
    if (skipped_files <= 0) {
        return QString();
    }
    const int present = std::min(already_saved, skipped_files);
    QStringList parts;
    if (present > 0) {
        parts << QStringLiteral("%1 file(s) already in the folder").arg(present);
    }
    if (skipped_files > present) {
        parts << QStringLiteral("%1 left out by the settings").arg(skipped_files - present);
    }
    return parts.join(QStringLiteral(", "));
}

void DownloadSession::_on_backend_finished(int downloaded, int skipped, bool cancelled,
                                           const QStringList& kept) {
    if (d_->closed || !d_->running) {
        return;
    }
    // The thread's end comes after every other report of it, with the thread joined.
    DownloadSessionEnd end;
    end.downloaded = downloaded;
    end.skipped = skipped;
    end.cancelled = cancelled;
    end.kept_original_names = kept;
    end.listing_failed = d_->thread->listing_failed();
    end.listing_failure_cause = d_->thread->listing_failure_cause();
    end.nothing_new = d_->thread->nothing_new();
    end.already_saved = d_->thread->file_tally().already_saved;
    end.failures = d_->thread->file_tally().failures;
    end.files = d_->thread->file_tally().files;
    end.posts_processed = d_->backend_posts;
    end.posts_total = d_->backend_posts;
    _report_end(std::move(end));
}

void DownloadSession::_on_pool_ended() {
    if (d_->closed || !d_->running) {
        return;
    }
    // Every task has ended: joining the threads only waits for them to leave.
    d_->pool->join();
    const PostPoolTotals totals = d_->pool->totals();
    DownloadSessionEnd end;
    end.downloaded = totals.downloaded;
    end.skipped = totals.skipped;
    end.cancelled = d_->cancel->is_set();
    end.kept_original_names = totals.kept_original_names;
    end.listing_failed = totals.listing_failed;
    end.listing_failure_cause = totals.listing_failure_cause;
    end.nothing_new = totals.nothing_new;
    end.already_saved = totals.files.already_saved;
    end.failures = totals.files.failures;
    end.files = totals.files.files;
    end.posts_processed = totals.processed_posts;
    end.posts_total = totals.total_posts;
    _report_end(std::move(end));
}

void DownloadSession::_report_end(DownloadSessionEnd end) {
    d_->running = false;
    d_->end = end;
    Q_EMIT finished_signal(end.downloaded, end.skipped, end.cancelled, end.kept_original_names);
}
