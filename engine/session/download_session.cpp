#include "engine/session/download_session.h"

#include "engine/base/download_limits.h"
#include "engine/session/archive_use.h"
#include "engine/session/post_pool.h"
#include "site/addresses.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

// What the session's threads share with it. Threads never call the session directly: they post
// calls to the owner thread through post(), which does nothing once the session is gone.
struct DownloadSession::Shared {
    std::mutex mutex;
    DownloadSession* owner = nullptr;  // null once the session is being destroyed or closed

    // Runs call(owner) on the owner's thread, through its event loop.
    template <typename F>
    void post(F call) {
        std::lock_guard<std::mutex> lock(mutex);
        if (owner != nullptr) {
            QMetaObject::invokeMethod(
                owner, [target = owner, call = std::move(call)] { call(target); },
                Qt::QueuedConnection);
        }
    }
    void detach() {
        std::lock_guard<std::mutex> lock(mutex);
        owner = nullptr;
    }
};

namespace {

constexpr int OWN_QUEUE_PUMP_INTERVAL_MS = 100;
// In the session's own queue, a line of the pool itself (a log_signal line), queued with the
// workers' events so that the two keep their order.
const QString SESSION_LOG_EVENT = QStringLiteral("session_log");

}  // namespace

struct DownloadSessionPrivate {
    EventFlagPtr cancel = std::make_shared<EventFlag>();
    EventFlagPtr pause = std::make_shared<EventFlag>();
    std::unique_ptr<DownloadThread> thread;
    std::unique_ptr<PostPool> pool;
    WorkerEventQueuePtr own_queue;
    std::unique_ptr<PostProcessorSignals> own_signals;
    QTimer* pump_timer = nullptr;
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
      shared_(std::make_shared<Shared>()),
      d_(std::make_unique<DownloadSessionPrivate>()) {
    register_worker_event_types();
    register_download_thread_types();
    shared_->owner = this;
    // Fresh flags of this download only: older work keeps the flags it was given.
    request_.options.cancellation_event = d_->cancel;
    request_.options.pause_event = d_->pause;
    // A pool's posts share one bound on the file threads: 200 post workers with 10 file threads
    // each (and as many ranges per large file) would be thousands of threads.
    if (request_.shape == DownloadRunShape::PostPool && request_.post_workers >= 1) {
        const int per_worker = std::max(1, MAX_THREADS / request_.post_workers);
        request_.options.num_file_threads_for_worker =
            std::clamp(request_.options.num_file_threads_for_worker, 1, per_worker);
    }
    // Without sets from the caller every post would get sets of its own, and a file saved by
    // one post would not be recognised by the next: the download keeps one of each.
    DownloadThreadOptions& o = request_.options;
    if (!o.downloaded_files) {
        o.downloaded_files = make_shared_text_set();
    }
    if (!o.downloaded_file_hashes) {
        o.downloaded_file_hashes = make_shared_text_set();
    }
    if (!o.downloaded_files_lock) {
        o.downloaded_files_lock = make_shared_mutex();
    }
    if (!o.downloaded_file_hashes_lock) {
        o.downloaded_file_hashes_lock = make_shared_mutex();
    }
    // One network per download: the listing and every post share its rate-limit waits and its
    // warm connections.
    if (!o.network) {
        o.network = std::make_shared<net::DownloadNetwork>();
    }
    if (!o.live_counts) {
        o.live_counts = std::make_shared<LiveFileCounts>();
    }
    if (!o.keep_resumable_parts) {
        o.keep_resumable_parts = std::make_shared<EventFlag>();
    }
}

DownloadSession::~DownloadSession() {
    shared_->detach();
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
    if (request_.options.api_url_input.trimmed().isEmpty()) {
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
    if (request_.shape != DownloadRunShape::PostPool && !d_->thread->isRunning() &&
        !d_->thread->isFinished()) {
        d_->thread.reset();
        return fail(QStringLiteral("the download thread could not be started"));
    }
    d_->started = true;
    d_->running = true;
    return true;
}

void DownloadSession::_launch_backend_thread() {
    d_->thread = std::make_unique<DownloadThread>(request_.options);
    DownloadThread* thread = d_->thread.get();
    if (d_->process_for_tests) {
        thread->set_post_processor_for_tests(d_->process_for_tests);
    }
    // The thread emits from its own thread: every route below is queued to the owner.
    connect(thread, &DownloadThread::progress_signal, this, &DownloadSession::progress_signal);
    connect(thread, &DownloadThread::file_download_status_signal, this,
            &DownloadSession::file_download_status_signal);
    connect(thread, &DownloadThread::external_link_signal, this,
            &DownloadSession::external_link_signal);
    connect(thread, &DownloadThread::file_progress_signal, this,
            &DownloadSession::file_progress_signal);
    connect(thread, &DownloadThread::missed_character_post_signal, this,
            &DownloadSession::missed_character_post_signal);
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
    connect(thread, &DownloadThread::finished_signal, this, &DownloadSession::_on_backend_finished,
            Qt::QueuedConnection);
    thread->start();
}

void DownloadSession::_launch_post_pool() {
    WorkerEmitter emitter;
    if (request_.event_queue) {
        emitter = WorkerEmitter(request_.event_queue);
    } else {
        d_->own_queue = std::make_shared<WorkerEventQueue>();
        d_->own_signals = std::make_unique<PostProcessorSignals>();
        PostProcessorSignals* s = d_->own_signals.get();
        connect(s, &PostProcessorSignals::progress_signal, this, &DownloadSession::progress_signal);
        connect(s, &PostProcessorSignals::file_download_status_signal, this,
                &DownloadSession::file_download_status_signal);
        connect(s, &PostProcessorSignals::external_link_signal, this,
                &DownloadSession::external_link_signal);
        connect(s, &PostProcessorSignals::file_progress_signal, this,
                &DownloadSession::file_progress_signal);
        connect(s, &PostProcessorSignals::missed_character_post_signal, this,
                &DownloadSession::missed_character_post_signal);
        d_->pump_timer = new QTimer(this);
        d_->pump_timer->setInterval(OWN_QUEUE_PUMP_INTERVAL_MS);
        connect(d_->pump_timer, &QTimer::timeout, this, &DownloadSession::_pump_own_queue);
        emitter = WorkerEmitter(d_->own_queue);
    }

    std::weak_ptr<Shared> weak = shared_;
    PostPoolCallbacks callbacks;
    if (d_->own_queue) {
        callbacks.log = [queue = d_->own_queue](const QString& line) {
            queue->put(SESSION_LOG_EVENT, QVariantList{line});
        };
    } else {
        callbacks.log = [weak](const QString& line) {
            if (auto shared = weak.lock()) {
                shared->post([line](DownloadSession* owner) { Q_EMIT owner->log_signal(line); });
            }
        };
    }
    callbacks.progress = [weak](int total, int processed) {
        if (auto shared = weak.lock()) {
            shared->post([total, processed](DownloadSession* owner) {
                Q_EMIT owner->overall_progress_signal(total, processed);
            });
        }
    };
    callbacks.retry_jobs = [weak](const QList<RetryJob>& jobs) {
        if (auto shared = weak.lock()) {
            shared->post([jobs](DownloadSession* owner) {
                owner->d_->retry_jobs << jobs;
                Q_EMIT owner->retryable_file_failed_signal(jobs);
            });
        }
    };
    callbacks.ended = [weak] {
        if (auto shared = weak.lock()) {
            shared->post([](DownloadSession* owner) { owner->_on_pool_ended(); });
        }
    };
    d_->pool = std::make_unique<PostPool>(request_.options, request_.post_workers, emitter,
                                          std::move(callbacks));
    if (d_->process_for_tests) {
        d_->pool->set_post_processor_for_tests(d_->process_for_tests);
    }
    d_->pool->start();
    if (d_->pump_timer != nullptr) {
        d_->pump_timer->start();
    }
    Q_EMIT log_signal(QStringLiteral("✅ Post fetcher thread started. %1 post worker threads "
                                     "initializing...")
                          .arg(request_.post_workers));
}

void DownloadSession::_pump_own_queue() {
    if (!d_->own_queue || !d_->own_signals) {
        return;
    }
    while (std::optional<WorkerEvent> event = d_->own_queue->try_get()) {
        try {
            if (event->type == SESSION_LOG_EVENT) {
                Q_EMIT log_signal(event->payload.value(0).toString());
            } else if (is_known_event_kind(event->type)) {
                emit_event_signal(d_->own_signals.get(), event->type, event->payload);
            } else {
                Q_EMIT log_signal(QStringLiteral("⚠️ Unknown signal type from worker queue: %1")
                                      .arg(event->type));
            }
        } catch (const std::exception& error) {
            Q_EMIT log_signal(QStringLiteral("❌ Error processing worker queue: %1")
                                  .arg(QString::fromUtf8(error.what())));
        }
        d_->own_queue->task_done();
    }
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
    request_.options.keep_resumable_parts->set();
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
    shared_->detach();
    // Closing keeps what a later run can continue; a download the user cancelled before keeps
    // to that cancel, which removes its part files.
    if (!d_->cancel->is_set()) {
        request_.options.keep_resumable_parts->set();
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
        ended = d_->thread->wait(deadline) && ended;
    }
    if (d_->pump_timer != nullptr) {
        d_->pump_timer->stop();
    }
    d_->running = false;
    return ended;
}

QString DownloadSessionEnd::listing_failure_text(const QString& address) const {
    if (!listing_failed) {
        return QString();
    }
    if (extract_post_info(address).post_id) {
        return QStringLiteral("the post listing ended on an error before the post was found");
    }
    return QStringLiteral("the post listing ended on an error, so later posts may be missing");
}

void DownloadSession::_on_backend_finished(int downloaded, int skipped, bool cancelled,
                                           const QStringList& kept) {
    if (d_->closed || !d_->running) {
        return;
    }
    // The thread emits this as the last thing of its run; let it end before reporting.
    d_->thread->wait();
    DownloadSessionEnd end;
    end.downloaded = downloaded;
    end.skipped = skipped;
    end.cancelled = cancelled;
    end.kept_original_names = kept;
    end.listing_failed = d_->thread->listing_failed();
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
    end.failures = totals.files.failures;
    end.files = totals.files.files;
    end.posts_processed = totals.processed_posts;
    end.posts_total = totals.total_posts;
    if (d_->pump_timer != nullptr) {
        d_->pump_timer->stop();
        _pump_own_queue();
    }
    _report_end(std::move(end));
}

void DownloadSession::_report_end(DownloadSessionEnd end) {
    d_->running = false;
    d_->end = end;
    Q_EMIT finished_signal(end.downloaded, end.skipped, end.cancelled, end.kept_original_names);
}
