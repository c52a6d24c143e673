#pragma once

// The file downloader: PostProcessorWorker::_download_single_file (declared with the worker)
// fetches one file and saves it, and returns the file result defined here. A file that failed
// with an early end of its stream comes back with a retry job, which the retry session passes
// back to the same method later.
//
// On disk: bodies larger than a few MiB are spooled to a ".part" file beside the target while
// their MD5 digest is computed on a thread of its own, so memory stays bounded whatever the
// size. A final name only ever appears with its complete content (a rename from the ".part"
// file that never replaces another file), and every name
// on disk is one plain component of the target folder that fits the file system's limit.

#include "engine/file_entry.h"
#include "engine/option_values.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// A file to try again later, after the download: the first eight fields are the arguments of
// the same names for _download_single_file; the last two set the retry worker's manga mode and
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
inline constexpr int WEBP_QUALITY = 80;
inline constexpr int WEBP_METHOD = 4;
inline constexpr double WEBP_KEEP_RATIO = 0.9;
// Images are re-encoded only within these sizes, read from the image's header before anything
// is decoded: WebP takes no side longer than 16383 pixels, and a picture of more than 8192 x 8192
// pixels would take hundreds of MiB once decoded. Larger ones are saved as they came.
inline constexpr int WEBP_MAX_DIMENSION = 16383;
inline constexpr qint64 IMAGE_COMPRESSION_MAX_PIXELS = 8192LL * 8192;
// The rest after each saved file is DownloadTimings::file_saved_rest (multipart_downloader.h).

// Test-only: a function that every file thread calls just before the digest test of its
// finished body, with the file's API name, so a test can line bodies up at that point. An empty
// function removes it.
void set_digest_test_hook_for_tests(std::function<void(const QString& api_name)> hook);

// ---------------------------------------------------------------------------------------------
// Free space
// ---------------------------------------------------------------------------------------------

// Space that a download always leaves free on the download folder's file system: a file whose
// announced size would eat into it is not started, and a body without a length stops once it
// reaches it, with a "not enough disk space" line, and its part file is removed.
inline constexpr qint64 DISK_SPACE_MARGIN = 64 * 1048576;

// Bytes of a folder's file system that this program may still fill, or nothing when that
// cannot be told (then no limit applies).
using FreeSpaceProbe = std::function<std::optional<qint64>(const QString& folder)>;
std::optional<qint64> free_disk_space(const QString& folder);
// Test-only: answers free_disk_space() with this probe for the whole process (an empty
// function restores the file system's own figure), so tests need not fill a disk.
void set_free_space_probe_for_tests(FreeSpaceProbe probe);

// ---------------------------------------------------------------------------------------------
// Names on disk
// ---------------------------------------------------------------------------------------------

// The prefix that the date-based and original-name manga styles put before a number or name,
// as it appears on disk (followed by one space): the trimmed prefix cleaned like a file name, or
// an empty text when it is blank or nothing usable is left of it.
QString manga_name_prefix_on_disk(const QString& prefix);

// The longest name (in bytes of its UTF-8 form) the file system takes for one component.
inline constexpr int FILE_SYSTEM_NAME_MAX_BYTES = 255;
// File names are kept this much shorter, leaving room for a numeric suffix ("_12345") and for
// ".part" behind it.
inline constexpr int FILE_NAME_RESERVED_BYTES = 15;

// Shortens `name` until its UTF-8 form has at most `max_bytes` bytes, cutting the base at a
// character boundary (never inside a character or between a letter and its combining marks)
// and keeping the extension; a name whose extension alone is too long is cut as a whole.
QString fit_name_to_byte_limit(const QString& name, int max_bytes);

// A name that is safe as one component of the target folder: no separator or NUL, not empty,
// not "." or ".." nor any other name made of dots only (such names go through clean_filename,
// and then become "untitled_file"), and short enough for the file system with room for a
// suffix and ".part".
QString safe_disk_file_name(const QString& name);

// The folder with every component that is too long for the file system shortened to fit.
QString fit_folder_path_to_filesystem(const QString& folder);
