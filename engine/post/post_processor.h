#pragma once

// PostProcessorWorker: downloads the files of one post. It is built from the worker option set,
// reports everything through its emitter and stops cooperatively at its pause points.
//
// This header holds construction and the control methods every step uses (events, log lines,
// cancellation and pause checks, the current character filters); the post processing and the
// file download are defined in their own source files.

#include "engine/base/worker_events.h"
#include "engine/naming/filters.h"
#include "engine/run/worker_control.h"
#include "engine/run/worker_options.h"
#include "engine/transfer/file_downloader.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <stdexcept>

// Thrown by the PostProcessorWorker constructor when the option set cannot make a worker
// (an absent emitter). Its what() is the text to report.
class WorkerConstructionError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// What process() hands back for one post; every path returns all four fields.
struct WorkerResult {
    int downloaded = 0;               // files saved for this post
    int skipped = 0;                  // files not saved (or the post's files when it was rejected)
    QStringList kept_original_names;  // saved under the original-name style, in completion order
    QList<RetryJob> retry_jobs;       // files worth trying again later, in completion order
    // Beyond the four, for the end report: the files among `skipped` that failed, and what
    // became of each file the post's file loop looked at, in completion order. (Initialised
    // here, so that the four-field form WorkerResult{1, 0, {}, {}} stays free of warnings.)
    int failed = 0;
    QList<FileReport> files = {};
    // The download was cancelled before the post was begun: nothing of it was looked at.
    bool not_started = false;
};

// The files a post counted without a report of its own (those of a post rejected as a whole):
// what the progress display counts when the post ends.
inline int files_without_report(const WorkerResult& result) {
    const int counted = result.downloaded + result.skipped;
    return counted > result.files.size() ? counted - static_cast<int>(result.files.size()) : 0;
}

// A post's files wait for its file pool in a short queue: at most this many per file thread are
// handed to the pool and not yet gathered, however many files the post has.
inline constexpr int FILE_TASKS_QUEUED_PER_THREAD = 2;

// The natural order of API names: runs of digits compare as whole numbers ("page2" before
// "page10"), the other runs as lower-cased text; a name that is a prefix of another comes first.
bool natural_sort_less(const QString& a, const QString& b);

class PostProcessorWorker {
  public:
    // How often a paused worker looks at its flags.
    static constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL =
        WorkerControl::PAUSE_POLL_INTERVAL;

    // Stores the options; absent shared sets, locks and the cancellation flag get fresh ones.
    // Throws WorkerConstructionError "PostProcessorWorker requires an emitter (its session's
    // event sink)." when the emitter is absent. Asked to compress images without the WebP
    // library, it runs with compression off and logs one warning through the emitter.
    explicit PostProcessorWorker(WorkerOptions options);
    PostProcessorWorker(const PostProcessorWorker&) = delete;
    PostProcessorWorker& operator=(const PostProcessorWorker&) = delete;

    // Sends one event into the session's sink.
    void _emit_signal(WorkerEvent event) const { control_.emit_event(std::move(event)); }

    // One line for the main log (a "progress" event).
    void logger(const QString& message) const;
    // `logger` as a callback for the cookie loader, the comments request and the multi-part
    // downloader. The worker must outlive the callback's use.
    LogCallback log_callback() const;

    // Whether the user has cancelled.
    bool check_cancel() const;

    // Holds while the pause flag is set, polling every PAUSE_POLL_INTERVAL. Returns true when
    // the user cancelled during the pause (the caller gives up its step), false otherwise. A
    // cancellation outside a pause is not reported here; callers test check_cancel() too.
    bool _check_pause(const QString& context_message = QStringLiteral("Operation")) const;

    // The live filters of the holder when there is one, else the filters fixed at start.
    FilterList _get_current_character_filters() const;

    const WorkerOptions& options() const { return opts_; }

    // Handles the post from start to end (defined in post_processor.cpp): decides whether it is
    // wanted and where its files go, reports its outside links and fetches its files on a pool
    // of num_file_threads threads named "P{post_id}File_". An unexpected failure propagates.
    WorkerResult process();

    // Fetches one file and saves it into the target folder: download_single_file
    // (file_downloader.h) with this worker's options. The retry session calls it with a forced
    // name and without skip flag and counters.
    FileResult _download_single_file(
        const FileEntry& file_info, const QString& target_folder_path,
        const RequestHeaders& headers, const QString& original_post_id_for_log,
        const EventFlagPtr& skip_event, const QString& post_title = QString(),
        int file_index_in_post = 0, int num_files_in_this_post = 1,
        const CounterCellPtr& manga_date_file_counter_ref = nullptr,
        const std::optional<QString>& forced_filename_override = std::nullopt,
        const CounterCellPtr& manga_global_file_counter_ref = nullptr) const;

  protected:
    // Declared before opts_: set while opts_ is prepared.
    bool compression_disabled_ = false;
    const WorkerOptions opts_;
    const WorkerControl control_;  // over opts_
};
