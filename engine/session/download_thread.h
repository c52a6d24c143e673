#pragma once

// DownloadThread: one whole download on a background thread, one post after another. It asks
// the post listing for batches, hands each post to a fresh PostProcessorWorker, adds up the
// results and reports everything through its session's event sink. The window uses it whenever the
// post pool does not run the download (a single post, multithreading off, the two numbering manga
// styles); the command line always uses it.

#include "engine/base/file_report.h"
#include "engine/base/option_values.h"
#include "engine/base/worker_events.h"
#include "engine/listing/post_listing.h"
#include "engine/naming/filters.h"
#include "engine/post/post_processor.h"
#include "engine/run/worker_options.h"
#include "net/event_flag.h"
#include "site/api_client.h"

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Retry jobs travel through retryable_file_failed_signal, also across threads.
Q_DECLARE_METATYPE(RetryJob)
Q_DECLARE_METATYPE(QList<RetryJob>)
// Registers them with Qt's meta-type system; idempotent, thread-safe, done by the thread's
// constructor.
void register_download_thread_types();

// The options of one download: its settings (required; shared, never changed) and the live
// objects its workers share. The session makes the absent objects (its own fresh flags, a
// network, the counts, the keep-parts flag) and opens the archive; the backend thread and the
// post pool each share the state as one unchangeable object from their start on.
struct DownloadThreadOptions {
    DownloadSettingsPtr settings;
    DownloadRunState run;
    // Why the archive of the folder could not be opened, when it could not.
    QString archive_open_warning;
    // The counter of the two numbering manga styles, when the caller gives one (the backend
    // thread otherwise prepares its own at its start).
    CounterCellPtr manga_date_file_counter_ref;
};

// The worker option set of one post of the download: the download's settings and run state,
// the post, the emitter, the date counter given (the numbering styles' cell) and, with an
// archive, a count of the post's unfinished files. Used by the backend thread, the post pool
// and the retry alike.
WorkerOptions worker_options_for_post(const DownloadSettingsPtr& settings,
                                      const DownloadRunStatePtr& run, const PostRecord& post,
                                      const WorkerEmitter& emitter,
                                      const CounterCellPtr& date_counter);

// What the post listing of the download takes from its options: its address, page range, manga
// order, flags, cookies, network and archive. Used by the backend thread and by the post pool
// alike.
PostListingInput listing_input_for(const DownloadSettings& settings, const DownloadRunState& run,
                                   const QString& archive_open_warning);

// Emits the signal of one worker event on an object that has the five worker-event signals
// (progress_signal, file_download_status_signal, external_link_signal, file_progress_signal,
// missed_character_post_signal): the download session, and the backend thread with a sink of
// its own. Called by the sink on the object's thread.
template <typename Target>
void emit_worker_event_signal(Target* target, const WorkerEvent& event) {
    switch (event.kind()) {
        case WorkerEventKind::Progress:
            Q_EMIT target->progress_signal(event.as_progress().message);
            break;
        case WorkerEventKind::FileDownloadStatus:
            Q_EMIT target->file_download_status_signal(event.as_file_download_status().active);
            break;
        case WorkerEventKind::ExternalLink: {
            const ExternalLinkEvent& link = event.as_external_link();
            Q_EMIT target->external_link_signal(link.post_title, link.link_text, link.link_url,
                                                link.platform);
            break;
        }
        case WorkerEventKind::FileProgress:
            Q_EMIT target->file_progress_signal(event.as_file_progress().file_name,
                                                event.as_file_progress().progress);
            break;
        case WorkerEventKind::MissedCharacterPost:
            Q_EMIT target->missed_character_post_signal(event.as_missed_character_post().post_title,
                                                        event.as_missed_character_post().reason);
            break;
    }
}

// Processes one post: by default a fresh PostProcessorWorker and its process(). Tests put
// their own in to make a post fail.
using PostProcessFunction = std::function<WorkerResult(WorkerOptions options)>;

// The backend run: one object on the owner's thread, and one plain thread that does the network
// work and is always joined before the owner hears of the end (joining waits until the thread's
// per-thread state, its kept connections and the TLS library's random generators, has been
// released; a program that exits right after the end then leaves nothing behind).
//
// Everything the run reports reaches the owner's thread through one WorkerEventSink, in order:
// the session's own (given) or, when none is given, one the thread makes for itself. With its
// own sink the workers' events come out as the five signals below; with the session's, they go
// to the session's handler and only the run's own signals (overall progress, retry jobs, the
// end) come from here.
class DownloadThread : public QObject {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL{500};
    static constexpr std::chrono::milliseconds POST_REST{10};

    // Stores the options; an absent cancellation flag gets a fresh one, and the run state is
    // shared from here on. Image compression is turned off (in a copy of the settings, made
    // once) when the image library is unavailable; the warning is logged when the run starts.
    explicit DownloadThread(DownloadThreadOptions options, WorkerEventSinkPtr sink = nullptr,
                            QObject* parent = nullptr);
    // Asks a run still going to stop and joins its thread.
    ~DownloadThread() override;

    // Starts the run's thread; returns at once. Throws std::system_error when the thread cannot
    // be created (nothing runs then). Once only.
    void start();
    // Asks the run to stop at its next pause point (as its cancellation flag does).
    void requestInterruption();
    // True when the cancellation flag is set or an interruption was requested. The run tests
    // only this.
    bool isInterruptionRequested() const;
    // Started and not yet ended.
    bool isRunning() const;
    // Waits at most timeout_ms (negative: no bound) for the run to end, then joins its thread;
    // true when it has ended (also when it never started).
    bool wait(int timeout_ms = -1);

    // One log line, in order with the workers' events.
    void logger(const QString& message);

    const DownloadThreadOptions& options() const { return opts_; }
    const DownloadSettings& settings() const { return *opts_.settings; }
    // The counter of the two numbering manga styles once the run has prepared it (or the one
    // given); null otherwise.
    CounterCellPtr manga_counter() const { return counter_; }

    // Replaces how a post is processed. Call before start().
    void set_post_processor_for_tests(PostProcessFunction process) {
        process_post_ = std::move(process);
    }

    // The worker option set of one post, as the run builds it.
    WorkerOptions worker_options_for(const PostRecord& post, const WorkerEmitter& emitter) const;

    // Whether the post listing ended on an error or an unexpected answer, or the run ended on a
    // critical error (rather than at the end of the posts or on a cancel). Read it once
    // finished_signal has come.
    bool listing_failed() const { return listing_failed_.load(); }
    // Why, in a few words (see PostBatches::failure_cause). Read it once finished_signal has come.
    // Only new posts: the listing stopped at its first post (saved whole by an earlier run).
    bool nothing_new() const { return nothing_new_.load(); }
    QString listing_failure_cause() const {
        std::lock_guard<std::mutex> lock(listing_failure_mutex_);
        return listing_failure_cause_;
    }
    // The failed files (and, with keep_file_reports, every file) of the run. Read it once
    // finished_signal has come.
    const FileTally& file_tally() const { return tally_; }

  Q_SIGNALS:
    // The workers' events and the run's lines, when the run has its own sink.
    void progress_signal(const QString& message);
    void file_download_status_signal(bool active);
    void external_link_signal(const QString& post_title, const QString& link_text,
                              const QString& link_url, const QString& platform);
    void file_progress_signal(const QString& file_name, const QVariant& progress);
    void missed_character_post_signal(const QString& post_title, const QString& reason);
    // Always, on the owner's thread, in their place among the events.
    void retryable_file_failed_signal(const QList<RetryJob>& retry_jobs);
    // (0, n) when the n-th post starts: the run does not know the number of posts ahead.
    void overall_progress_signal(int total_posts, int processed_posts);
    // Once, after every other report, with the run's thread joined.
    void finished_signal(int downloaded, int skipped, bool cancelled,
                         const QStringList& kept_original_names);

  private:
    struct RunTotals {
        PostTotals posts;
        bool cancelled_mark = false;
    };
    class PostsOneByOne;
    // The whole run, on the run's thread.
    void _run();
    // The listing and the posts one after another (steps 5 to 8 of the run).
    void _download_posts(RunTotals* totals);
    // The pause check of the batch and post loops; true when the run is to stop.
    bool _check_pause(const QString& context);
    // The counter cell of the two numbering styles (steps 2 and 3 of the run).
    void _prepare_manga_counter();
    // The folders where files of the date-based style can land, for the counter scan.
    QStringList _manga_scan_folders() const;
    // Runs call(this) on the owner's thread, in order with the events, while this object lives.
    void _post(std::function<void(DownloadThread*)> call);

    DownloadThreadOptions opts_;
    DownloadRunStatePtr run_;  // opts_.run, shared by every post
    WorkerEventSinkPtr sink_;
    bool own_sink_ = false;
    WorkerEmitter emitter_;
    bool compression_disabled_ = false;
    CounterCellPtr counter_;
    PostProcessFunction process_post_;
    std::atomic<bool> listing_failed_{false};
    std::atomic<bool> nothing_new_{false};
    mutable std::mutex listing_failure_mutex_;
    QString listing_failure_cause_;  // guarded by listing_failure_mutex_
    std::atomic<bool> interruption_requested_{false};
    FileTally tally_;                // set at the end of the run, before finished_signal
    QPointer<DownloadThread> self_;  // made on the owner's thread, copied into the posted calls
    std::thread thread_;
    std::shared_ptr<EventFlag> ended_ = std::make_shared<EventFlag>();  // the run's last step
};

// The highest number that begins a file name (without its extension) with three or more
// digits, or that follows the date-based style's prefix ("{prefix} 042.jpg"), anywhere below
// the folder; 0 when there is none or the folder is missing.
qint64 highest_leading_number_in_tree(const QString& folder, const QString& prefix = QString());
