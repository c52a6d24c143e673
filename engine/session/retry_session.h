#pragma once

// RetrySession: one more attempt at the files a download left for a later retry (those whose
// stream ended early), each through the file downloader alone, into the folder and under the
// name decided on the first attempt.
//
// It is built from the retry jobs and the option set of the download that produced them (the
// cookies included), never from what the window shows by the time of the retry. It has its own
// cancellation and pause flags and a pool of 1 to MAX_FILE_THREADS_PER_POST_OR_WORKER
// "RetryFile_" threads, never more than files. The retry workers' events and the accounting of
// every ended task reach the owner thread (the thread that created the session) through the
// session's one WorkerEventSink, in the order they were sent (a task's lines before its count),
// as a download session's do; the end is reported exactly once,
// after every retry thread has ended. A task that cannot be submitted counts as failed at once,
// so a retry always reaches its end.

#include "engine/base/file_report.h"
#include "engine/base/worker_events.h"
#include "engine/run/worker_options.h"
#include "engine/session/download_thread.h"
#include "engine/transfer/file_downloader.h"
#include "net/event_flag.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

struct RetrySessionRequest {
    // The files to retry, in the order they were collected.
    QList<RetryJob> jobs;
    // The option set of the download that produced the jobs (DownloadSession::options()), taken
    // whole: every task gets its settings and shared objects as one of the download's posts
    // did (worker_options_for_post), except what differs for one retried file (see
    // worker_options_for). Its flags, network and counts are not used: the retry has its own.
    DownloadThreadOptions options;
    // Wanted retry threads; the pool gets max(1, min(thread_count, 10, number of jobs)).
    int thread_count = 1;
};

struct RetrySessionPrivate;

class RetrySession : public QObject {
    Q_OBJECT

  public:
    explicit RetrySession(RetrySessionRequest request, QObject* parent = nullptr);
    // Cancels a session still running and waits for its threads.
    ~RetrySession() override;

    RetrySession(const RetrySession&) = delete;
    RetrySession& operator=(const RetrySession&) = delete;

    // Logs "🔄 Starting retry session for {count} file(s)...", creates the pool and submits
    // one task per job. False, with the reason, when nothing could be launched (a second
    // start, no jobs): finished_signal never comes then. A single task that cannot be
    // submitted is counted as failed and does not stop the others.
    bool start(QString* error = nullptr);

    void pause();
    void resume();
    bool is_paused() const;
    // Sets the retry's cancellation flag; never blocks. The tasks still running end as
    // cancelled downloads (counted as failed) and the end follows as usual.
    void cancel();
    // cancel(), keeping the part files that a later run into the folder can continue (see
    // DownloadSession::cancel_keeping_resumable_parts): Ctrl-C during a retry.
    void cancel_keeping_resumable_parts();
    bool is_cancelled() const;
    bool is_running() const;

    EventFlagPtr cancellation_event() const;
    EventFlagPtr pause_event() const;
    // The number of retry threads the pool was given.
    int thread_count() const;
    // What became of each retried file whose task ran to its end (not one cancelled before it
    // started or broken by an unexpected error), in the order the tasks ended: saved with its
    // path, size and MD5, or failed with its reason. Complete once finished_signal has come.
    QList<FileReport> file_reports() const;

    // Cancels, then waits at most timeout_ms for the retry threads; true when they ended.
    // finished_signal is not emitted then.
    bool wait_for_end(int timeout_ms);

  Q_SIGNALS:
    // "🔄 Starting retry session for ..." and, at the end, "🏁 Retry session finished." and
    // "   Summary: {s} Succeeded, {f} Failed.".
    void log_signal(const QString& message);
    // After every ended task, on the owner thread: the numbers of the progress text
    // "Retrying {processed} / {total} files... (Succeeded: {s}, Failed: {f})".
    void task_ended(int processed, int total, int succeeded, int failed);

    // The retry workers' events, from the session's sink.
    void progress_signal(const QString& message);
    void file_download_status_signal(bool active);
    void file_progress_signal(const QString& file_name, const QVariant& progress);

    // Exactly once, queued, after the last task has been accounted for and the pool has been
    // shut down.
    void finished_signal(int succeeded, int failed);

  public:
    // One retry task: by default a PostProcessorWorker built from the options, asked for the
    // one file; true when it was downloaded. Tests put their own in (whose files then have no
    // report in file_reports()). Call before start().
    using RetryTaskFunction = std::function<bool(const RetryJob& job, WorkerOptions options)>;
    void set_task_for_tests(RetryTaskFunction task);
    // Called before each submission with the job's index; a hook that throws makes that
    // submission fail. Call before start().
    void set_submit_hook_for_tests(std::function<void(int)> hook);

    // The worker option set of one retry task, as the session builds it: the download's
    // settings with one file thread, no creator, the file's manga naming from the job and no
    // content scan; the download's run state with the retry's own flags and network, no skip
    // flag and none of the download's progress counts.
    WorkerOptions worker_options_for(const RetryJob& job, const WorkerEmitter& emitter) const;

  private:
    struct Shared;  // the task counts the retry threads keep

    void _account(bool succeeded, const QString& line, const std::optional<FileReport>& report);
    // Emits the signal of one worker event.
    void _deliver(const WorkerEvent& event);
    void _finish();

    RetrySessionRequest request_;
    std::shared_ptr<Shared> shared_;
    WorkerEventSinkPtr sink_;
    std::unique_ptr<RetrySessionPrivate> d_;
};
