#include "engine/session/retry_session.h"

#include "engine/base/download_limits.h"
#include "engine/base/errors.h"
#include "engine/base/thread_pool.h"
#include "engine/post/content_scan.h"
#include "engine/post/post_processor.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

// Counts of the retry's tasks, kept by the pool's threads.
struct RetrySession::Shared {
    std::atomic<int> submitted{0};  // tasks in the pool
    std::atomic<int> ended{0};      // of those, tasks that have ended
};

namespace {

// What one retry task came to: whether its file was saved and, from the file downloader, the
// file's report (none from a task put in by a test).
struct RetryTaskResult {
    bool succeeded = false;
    std::optional<FileReport> report;
};

RetryTaskResult run_retry_job(const RetryJob& job, WorkerOptions options) {
    PostProcessorWorker worker(std::move(options));
    const std::optional<QString> forced =
        job.forced_filename_override.isEmpty()
            ? std::nullopt
            : std::optional<QString>(job.forced_filename_override);
    const FileResult result = worker._download_single_file(
        job.file_info, job.target_folder_path, job.headers, job.original_post_id_for_log, nullptr,
        job.post_title, job.file_index_in_post, job.num_files_in_this_post, nullptr, forced,
        nullptr);
    return RetryTaskResult{result.downloaded > 0, result.report};
}

// Whether the settings name a file as the job's first attempt named it.
bool names_as(const DownloadSettings& settings, const RetryJob& job) {
    return settings.manga_mode_active == job.manga_mode_active_for_file &&
           settings.manga_filename_style == job.manga_filename_style_for_file;
}

}  // namespace

struct RetrySessionPrivate {
    EventFlagPtr cancel = std::make_shared<EventFlag>();
    EventFlagPtr pause = std::make_shared<EventFlag>();
    std::unique_ptr<ThreadPool> pool;
    // What the retried files share: the download's settings with what differs for one retried
    // file, one copy for each naming among the jobs (their first attempts named them under the
    // download's settings, so in practice one); and the retry's run state (its own flags and
    // network).
    QList<DownloadSettingsPtr> file_settings;
    DownloadRunStatePtr run;
    RetrySession::RetryTaskFunction test_task;  // replaces run_retry_job when set
    std::function<void(int)> submit_hook;
    int threads = 1;
    int processed = 0;
    int succeeded = 0;
    int failed = 0;
    QList<FileReport> reports;
    bool started = false;
    bool running = false;
    bool closed = false;
};

RetrySession::RetrySession(RetrySessionRequest request, QObject* parent)
    : QObject(parent),
      request_(std::move(request)),
      shared_(std::make_shared<Shared>()),
      d_(std::make_unique<RetrySessionPrivate>()) {
    register_worker_event_types();
    register_download_thread_types();
    // The one route of the retry workers' events and of the tasks' ends to this thread.
    sink_ = make_worker_event_sink(this, [this](const WorkerEvent& event) { _deliver(event); });
    // The finished download's settings whole (its folder, file-kind, name and cookie settings),
    // with what differs for one retried file, each on purpose, shared by all the files.
    DownloadSettings one_file =
        request_.options.settings ? *request_.options.settings : DownloadSettings{};
    // One file per task, on one stream of the task's own.
    one_file.num_file_threads = 1;
    // The job names no creator, and a retried file is no post's record in the archive.
    one_file.service = QStringLiteral("unknown_service");
    one_file.user_id = QStringLiteral("unknown_user");
    // The post's text is not read again for one file.
    one_file.scan_content_for_images = false;
    for (const RetryJob& job : request_.jobs) {
        const bool known =
            std::any_of(d_->file_settings.begin(), d_->file_settings.end(),
                        [&job](const DownloadSettingsPtr& s) { return names_as(*s, job); });
        if (!known) {
            DownloadSettings named = one_file;
            named.manga_mode_active = job.manga_mode_active_for_file;
            named.manga_filename_style = job.manga_filename_style_for_file;
            d_->file_settings << share_settings(std::move(named));
        }
    }
    if (d_->file_settings.isEmpty()) {
        d_->file_settings << share_settings(std::move(one_file));
    }
    // The download's saved-files sets, archive, keep-parts flag, filter holder and counter,
    // with the retry's own flags.
    DownloadRunState run = request_.options.run;
    run.cancellation_event = d_->cancel;
    run.pause_event = d_->pause;
    // Skipping the current file of the download does not reach into its retry.
    run.skip_current_file_flag = nullptr;
    // A retry is a download of its own: its own rate-limit waits and connections, with the
    // proxies and speed limit of the download it retries.
    run.network = run.network ? std::make_shared<net::DownloadNetwork>(run.network->options())
                              : std::make_shared<net::DownloadNetwork>();
    // The finished download's progress counts stay as it ended; the retry counts its own files.
    run.live_counts = nullptr;
    d_->run = share_run_state(std::move(run));
    d_->threads = std::max(1, std::min({request_.thread_count, MAX_FILE_THREADS_PER_POST_OR_WORKER,
                                        static_cast<int>(request_.jobs.size())}));
}

RetrySession::~RetrySession() {
    sink_->close();
    d_->cancel->set();
    if (d_->pool) {
        d_->pool->shutdown(true, true);
    }
}

void RetrySession::set_task_for_tests(RetryTaskFunction task) {
    d_->test_task = std::move(task);
}

void RetrySession::set_submit_hook_for_tests(std::function<void(int)> hook) {
    d_->submit_hook = std::move(hook);
}

WorkerOptions RetrySession::worker_options_for(const RetryJob& job,
                                               const WorkerEmitter& emitter) const {
    const QJsonObject post{{QStringLiteral("id"), job.original_post_id_for_log},
                           {QStringLiteral("title"), job.post_title}};
    // Named as its first attempt named it, with the settings of the jobs named alike.
    const auto alike =
        std::find_if(d_->file_settings.begin(), d_->file_settings.end(),
                     [&job](const DownloadSettingsPtr& s) { return names_as(*s, job); });
    DownloadSettingsPtr settings;
    if (alike != d_->file_settings.end()) {
        settings = *alike;
    } else {
        // A job that is not one of the request's.
        DownloadSettings named = *d_->file_settings.first();
        named.manga_mode_active = job.manga_mode_active_for_file;
        named.manga_filename_style = job.manga_filename_style_for_file;
        settings = share_settings(std::move(named));
    }
    WorkerOptions w =
        worker_options_for_post(settings, d_->run, PostRecord(post), emitter, nullptr);
    // A retried file is no post's record in the archive.
    w.files_not_finished = nullptr;
    return w;
}

bool RetrySession::start(QString* error) {
    auto fail = [error](const QString& reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    if (d_->started) {
        return fail(QStringLiteral("this retry session has already been started"));
    }
    if (request_.jobs.isEmpty()) {
        return fail(QStringLiteral("no files to retry"));
    }
    d_->started = true;
    d_->running = true;
    Q_EMIT log_signal(
        QStringLiteral("🔄 Starting retry session for %1 file(s)...").arg(request_.jobs.size()));

    d_->pool = std::make_unique<ThreadPool>(d_->threads, QStringLiteral("RetryFile_"));
    const WorkerEmitter emitter(sink_);
    const RetryTaskFunction test_task = d_->test_task;
    const std::shared_ptr<Shared> counts = shared_;
    const WorkerEventSinkPtr sink = sink_;
    for (int i = 0; i < request_.jobs.size(); ++i) {
        const RetryJob& job = request_.jobs[i];
        try {
            if (d_->submit_hook) {
                d_->submit_hook(i);
            }
            WorkerOptions options = worker_options_for(job, emitter);
            Future<RetryTaskResult> future = d_->pool->submit([test_task, job, options]() mutable {
                if (test_task) {
                    return RetryTaskResult{test_task(job, std::move(options)), std::nullopt};
                }
                return run_retry_job(job, std::move(options));
            });
            shared_->submitted.fetch_add(1);
            future.add_done_callback([this, counts, sink](const Future<RetryTaskResult>& done) {
                bool succeeded = false;
                std::optional<FileReport> report;
                QString line;
                if (done.cancelled()) {
                    line = QStringLiteral("   A retry task was cancelled.");
                } else if (const std::exception_ptr task_error = done.exception()) {
                    line = QStringLiteral("❌ Retry task worker error: %1")
                               .arg(exception_text(task_error));
                } else {
                    const RetryTaskResult& result = done.result();
                    succeeded = result.succeeded;
                    report = result.report;
                }
                counts->ended.fetch_add(1);
                // After the task's own events in the sink, so the count follows what it
                // reported; run only while the session is open (its destructor closes the sink).
                sink->put_call(
                    [this, succeeded, report, line] { _account(succeeded, line, report); });
            });
        } catch (...) {
            // Counted as failed through the same route as an ended task, so the retry still
            // reaches its end.
            const QString line =
                QStringLiteral("❌ Retry task could not be submitted for '%1': %2")
                    .arg(job.forced_filename_override.isEmpty() ? job.file_info.name
                                                                : job.forced_filename_override,
                         exception_text(std::current_exception()));
            sink_->put_call([this, line] { _account(false, line, std::nullopt); });
        }
    }
    return true;
}

void RetrySession::_account(bool succeeded, const QString& line,
                            const std::optional<FileReport>& report) {
    if (d_->closed || !d_->running) {
        return;
    }
    if (report) {
        d_->reports << *report;
    }
    if (!line.isEmpty()) {
        Q_EMIT log_signal(line);
    }
    ++d_->processed;
    // A cancelled or failing task did not download its file: it counts as failed, so the two
    // counts always add up to the files retried.
    if (succeeded) {
        ++d_->succeeded;
    } else {
        ++d_->failed;
    }
    Q_EMIT task_ended(d_->processed, request_.jobs.size(), d_->succeeded, d_->failed);
    if (d_->processed >= request_.jobs.size()) {
        _finish();
    }
}

void RetrySession::_finish() {
    // Every task has been accounted for, so the pool's threads are leaving: this only joins.
    d_->pool->shutdown(true, true);
    d_->running = false;
    Q_EMIT log_signal(QStringLiteral("🏁 Retry session finished."));
    Q_EMIT log_signal(
        QStringLiteral("   Summary: %1 Succeeded, %2 Failed.").arg(d_->succeeded).arg(d_->failed));
    Q_EMIT finished_signal(d_->succeeded, d_->failed);
}

void RetrySession::_deliver(const WorkerEvent& event) {
    // A retry fetches single files: its workers send no outside links and reject no posts.
    switch (event.kind()) {
        case WorkerEventKind::Progress:
            Q_EMIT progress_signal(event.as_progress().message);
            break;
        case WorkerEventKind::FileDownloadStatus:
            Q_EMIT file_download_status_signal(event.as_file_download_status().active);
            break;
        case WorkerEventKind::FileProgress:
            Q_EMIT file_progress_signal(event.as_file_progress().file_name,
                                        event.as_file_progress().progress);
            break;
        case WorkerEventKind::ExternalLink:
        case WorkerEventKind::MissedCharacterPost:
            break;
    }
}

void RetrySession::pause() {
    d_->pause->set();
}

void RetrySession::resume() {
    d_->pause->clear();
}

bool RetrySession::is_paused() const {
    return d_->pause->is_set();
}

void RetrySession::cancel() {
    if (d_->pool) {
        // Tasks not started end at once as cancelled (their accounting is posted); dropped
        // before the flag is set, so no thread freed by the flag picks one of them up.
        d_->pool->shutdown(false, true);
    }
    d_->cancel->set();
}

bool RetrySession::is_cancelled() const {
    return d_->cancel->is_set();
}

bool RetrySession::is_running() const {
    return d_->running;
}

EventFlagPtr RetrySession::cancellation_event() const {
    return d_->cancel;
}

EventFlagPtr RetrySession::pause_event() const {
    return d_->pause;
}

int RetrySession::thread_count() const {
    return d_->threads;
}

QList<FileReport> RetrySession::file_reports() const {
    return d_->reports;
}

void RetrySession::cancel_keeping_resumable_parts() {
    if (d_->run->keep_resumable_parts) {
        d_->run->keep_resumable_parts->set();
    }
    cancel();
}

bool RetrySession::wait_for_end(int timeout_ms) {
    d_->closed = true;
    sink_->close();
    // Closing keeps what a later run can continue, as the download's own close does; a retry
    // the user cancelled before keeps to that cancel.
    if (!d_->cancel->is_set() && d_->run->keep_resumable_parts) {
        d_->run->keep_resumable_parts->set();
    }
    cancel();
    d_->running = false;
    if (!d_->pool) {
        return true;
    }
    // The pool has no timed join: wait for its tasks' ends first, then join them.
    const QDeadlineTimer deadline(timeout_ms);
    while (shared_->ended.load() < shared_->submitted.load()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(10);
    }
    d_->pool->shutdown(true, true);
    return true;
}
