#pragma once

// The file downloader: download_single_file fetches one file and saves it (transfer -> body ->
// digest -> save), and returns the file result defined here. A file that failed with an early
// end of its stream comes back with a retry job, which the retry session passes back to the
// same function later. How the file is named is in file_naming.h, the disk and path helpers in
// disk_io.h.
//
// On disk: bodies larger than a few MiB are spooled to a ".part" file beside the target while
// their MD5 digest is computed on a thread of its own, so memory stays bounded whatever the
// size. A final name only ever appears with its complete content (a rename from the ".part"
// file that never replaces another file), and every name
// on disk is one plain component of the target folder that fits the file system's limit.

#include "engine/base/file_report.h"
#include "engine/base/option_values.h"
#include "engine/run/worker_options.h"
#include "engine/transfer/file_entry.h"
#include "net/event_flag.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// A file to try again later, after the download: the first eight fields are the fields of
// the same names of SingleFileRequest; the last two set the retry worker's manga mode and
// style.
struct RetryJob {
    FileEntry file_info;
    QString target_folder_path;
    RequestHeaders headers;
    QString original_post_id_for_log;
    QString post_title;
    int file_index_in_post = 0;
    int num_files_in_this_post = 1;
    QString forced_filename_override;  // the styled name decided on the first attempt
    bool manga_mode_active_for_file = false;
    MangaFilenameStyleChoice manga_filename_style_for_file = MangaFilenameStyle::PostTitle;
};

// What became of one file; every path of the downloader returns all six fields.
struct FileResult {
    int downloaded = 0;          // 1 when the file was saved
    int skipped = 0;             // 1 when it was not
    QString name;                // the name as far as it was decided
    bool kept_original = false;  // the "original_name" manga style named the file
    QString status = FILE_DOWNLOAD_STATUS_SKIPPED;
    std::optional<RetryJob> retry_job;  // only with FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER
    // Beyond the six, for the end report: a file that was not saved because something went
    // wrong (rather than skipped on purpose or by a cancel) is Failed with its reason, and is
    // also counted in `skipped`; a saved file has its full path, size and MD5 digest.
    FileReport report;
    bool failed() const { return report.outcome == FileOutcome::Failed; }
};

// Attempts per file (max_retries 3), with back-offs of 5, 10 and 20 s before the retries.
inline constexpr int FILE_DOWNLOAD_MAX_RETRIES = 3;
inline constexpr std::chrono::milliseconds FILE_DOWNLOAD_RETRY_BASE_DELAY{5000};
// A single stream is read in pieces of this size; its progress goes out at most once a second.
inline constexpr qint64 FILE_DOWNLOAD_READ_SIZE = 1048576;
inline constexpr std::chrono::milliseconds FILE_PROGRESS_INTERVAL{1000};
// Bodies up to this size stay in memory; larger ones are spooled to a ".part" file.
inline constexpr qint64 FILE_DOWNLOAD_MEMORY_LIMIT = 4 * 1048576;
// Images strictly larger than this are offered to the WebP encoder (when enabled); the result
// is kept only when it is below 0.9 times the downloaded size.
inline constexpr qint64 IMAGE_COMPRESSION_THRESHOLD = 1572864;
// (The encoding's own limits: image_support.h.)
inline constexpr double WEBP_KEEP_RATIO = 0.9;
// The rest after each saved file is DownloadTimings::file_saved_rest (multipart_downloader.h).

// One file of a post to fetch, and what names it. The retry session asks with a forced name and
// without skip flag and counters.
struct SingleFileRequest {
    FileEntry file_info;
    QString target_folder_path;
    RequestHeaders headers;
    QString original_post_id_for_log;
    EventFlagPtr skip_event;  // absent: the file cannot be skipped on its own
    QString post_title;
    int file_index_in_post = 0;
    int num_files_in_this_post = 1;
    CounterCellPtr manga_date_file_counter_ref;
    std::optional<QString> forced_filename_override;
    CounterCellPtr manga_global_file_counter_ref;
};

// Fetches one file and saves it into the target folder, reporting through the options'
// emitter and stopping at their cancellation, pause and the request's skip flag. The options
// are a worker's (their shared sets, locks and cancellation flag present).
FileResult download_single_file(const WorkerOptions& options, const SingleFileRequest& request);

// Test-only: a function that every file thread calls just before the digest test of its
// finished body, with the file's API name, so a test can line bodies up at that point. An empty
// function removes it.
void set_digest_test_hook_for_tests(std::function<void(const QString& api_name)> hook);
