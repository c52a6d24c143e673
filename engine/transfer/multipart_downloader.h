#pragma once

// Multi-part download: a large file is fetched as several byte ranges at once, each on its own
// thread, straight into its place in a pre-sized "{save_path}.part" file. The MD5 digest of the
// whole file is computed while the ranges arrive: a hashing thread follows the contiguous
// finished prefix of the file, so little is left to hash once the last range ends.

#include "engine/base/worker_events.h"
#include "net/event_flag.h"
#include "net/http_client.h"
#include "site/api_client.h"  // RequestHeaders

#include <QFile>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// This build has the multi-part component: the file downloader may hand large files to it.
inline constexpr bool MULTIPART_DOWNLOADER_AVAILABLE = true;

// Each range is read and written in blocks of this size.
inline constexpr qint64 DOWNLOAD_CHUNK_SIZE_ITER = 262144;
// One retry per range after a connection failure, time-out or early end of its body.
inline constexpr int MAX_CHUNK_DOWNLOAD_RETRIES = 1;
// The wait before retry k (k >= 1) of a range is this times 2^(k-1).
inline constexpr std::chrono::milliseconds CHUNK_DOWNLOAD_RETRY_DELAY{2000};

// ---------------------------------------------------------------------------------------------
// Timing of the downloads
// ---------------------------------------------------------------------------------------------

// Request time-outs and retry waits of the file downloads. The defaults are the production
// values; tests shorten them so the suite stays fast.
struct DownloadTimings {
    std::chrono::milliseconds file_connect_timeout{15000};
    std::chrono::milliseconds file_read_timeout{300000};
    std::chrono::milliseconds chunk_connect_timeout{10000};
    std::chrono::milliseconds chunk_read_timeout{120000};
    // Every back-off before another attempt (5/10/20 s for a file, 2 s for a range) is
    // multiplied by this.
    double retry_wait_scale = 1.0;
    // How often a paused range looks at its flags.
    std::chrono::milliseconds chunk_pause_poll{200};
    // The rest a file thread takes after each saved file, to stay polite to the file servers.
    std::chrono::milliseconds file_saved_rest{50};
};

DownloadTimings download_timings();
// Tests and benchmarks only: replaces the timings for the whole process (DownloadTimings{}
// restores them).
void set_download_timings_for_tests(const DownloadTimings& timings);
// The production wait scaled by retry_wait_scale.
std::chrono::milliseconds scaled_retry_wait(std::chrono::milliseconds production_wait);

// ---------------------------------------------------------------------------------------------
// Byte ranges and progress
// ---------------------------------------------------------------------------------------------

// One byte range, both ends inclusive; an end of -1 means "to the end of the file" (the single
// range of a file of size 0, fetched without a Range field).
struct ByteRange {
    qint64 start = 0;
    qint64 end = -1;

    bool has_end() const { return end >= 0; }
    qint64 size() const { return has_end() ? end - start + 1 : 0; }
    bool operator==(const ByteRange& other) const {
        return start == other.start && end == other.end;
    }
};

// Every part gets total / parts bytes (rounded down), the last one the remainder too. Ranges
// whose start would lie after their end are dropped, so a file smaller than the part count is
// one range; a file of size 0 is the one open-ended range starting at 0.
QList<ByteRange> compute_byte_ranges(qint64 total_size, int num_parts);

// The progress record of one multi-part download, shared by its range threads: the chunk status
// records, the byte total and the time of the last progress event, all under one lock.
// Progress events are sent while that lock is held, so they reach the emitter one at a time.
// It also tells the hashing thread how far the file is written without a gap from its start.
class MultipartProgress {
  public:
    MultipartProgress(qint64 total_size, const QList<ByteRange>& ranges, WorkerEmitter emitter,
                      QString file_name);
    MultipartProgress(const MultipartProgress&) = delete;
    MultipartProgress& operator=(const MultipartProgress&) = delete;

    // A block of part `part` is written; the range now has `range_bytes` of its current
    // attempt.
    void add_block(int part, qint64 range_bytes);
    // A retry of the part starts from its first byte again.
    void restart_range(int part);
    // The size-0 range was confirmed empty.
    void confirm_empty(int part);
    // A range could not write to the part file (the first reason and its errno value are kept).
    void note_write_failure(const QString& what, int error_number);
    QString write_failure() const;
    int write_failure_errno() const;

    qint64 total_size() const { return total_size_; }
    // Sends one progress event now (the final one) when there is an emitter.
    void send_final_event();

    // Waits until the bytes from the start of the file written without a gap exceed `beyond`,
    // stop_waiting() is called, or the time is up; returns the prefix.
    qint64 wait_for_prefix(qint64 beyond, std::chrono::milliseconds timeout) const;
    void stop_waiting();

  private:
    using Clock = std::chrono::steady_clock;
    struct RangeState {
        ByteRange range;
        qint64 written_high = 0;  // furthest byte count any attempt of this range reached
        Clock::time_point sample_time;
        qint64 sample_bytes = 0;
    };

    qint64 prefix_locked() const;
    void send_event_locked();

    const qint64 total_size_;
    const WorkerEmitter emitter_;
    const QString file_name_;
    mutable std::mutex mutex_;
    mutable std::condition_variable prefix_changed_;
    ChunkStatusList statuses_;
    QList<RangeState> ranges_;
    QString write_failure_;
    int write_failure_errno_ = 0;
    std::optional<Clock::time_point> last_event_;
    bool stop_waiting_ = false;
};

// ---------------------------------------------------------------------------------------------
// The download
// ---------------------------------------------------------------------------------------------

struct MultipartResult {
    bool success = false;
    qint64 bytes = 0;               // bytes received over the ranges whose results were collected
    std::optional<QString> digest;  // MD5 of the whole file, 32 lower-case hex digits
    // The finished "{save_path}.part", open for reading at its start. The caller closes it and
    // renames or removes the file.
    std::unique_ptr<QFile> file;
    // Why the part file could not be created, sized or written, with its path ("write to
    // '/a/b.part' failed: No space left on device"); empty when the disk took every byte. A
    // failed write is not a network error: trying the file again cannot help.
    QString write_error;
    int write_errno = 0;  // the errno value of that failure
};

// How a multi-part download runs: the number of ranges, the flags it stops and pauses at,
// where its log lines (`log`) and progress events (`emitter`, when not absent: a list of chunk
// status records, at most every 0.25 s and once at the end) go, and the download's network.
struct MultipartSettings {
    int num_parts = 1;
    WorkerEmitter emitter;
    const EventFlag* cancellation_event = nullptr;
    const EventFlag* skip_event = nullptr;
    const EventFlag* pause_event = nullptr;
    LogCallback log;
    net::DownloadNetwork* network = nullptr;
};

// The file a multi-part download fetches: its address and size, the request headers, its API
// name (for the lines and the progress) and the cookies, which are sent only to the sites' own
// hosts. It goes to "{save_path}.part".
struct MultipartRequest {
    QString file_url;
    QString save_path;
    qint64 total_size = 0;
    RequestHeaders headers;
    QString api_original_filename;
    std::optional<net::CookieMap> cookies;
};

// Downloads the request's file in `num_parts` ranges into "{save_path}.part" (created, or
// truncated when it exists, and extended to the whole size at once). Returns when every range
// thread has ended. On failure the part file is already removed.
MultipartResult download_file_in_parts(const MultipartSettings& settings,
                                       const MultipartRequest& request);

// The parameters of one range download.
struct ChunkJob {
    QString chunk_url;
    QString temp_file_path;
    ByteRange range;
    RequestHeaders headers;
    int part_num = 0;  // from 0
    int total_parts = 1;
    std::optional<net::CookieMap> cookies;
    const EventFlag* cancellation_event = nullptr;
    const EventFlag* skip_event = nullptr;
    const EventFlag* pause_event = nullptr;
    LogCallback logger_func;
    WorkerEmitter emitter;
    QString api_original_filename;
    // The turns the ranges of one file share (see net::TransferTurns); part_num is the rank.
    // None: the range handles its data whenever it arrives.
    net::TransferTurns* turns = nullptr;
    // The download's network (rate-limit waits, warm connections), or none.
    net::DownloadNetwork* network = nullptr;
};

// Fetches one range into its place in the part file, retrying once after a retryable error.
// Returns (bytes received in the last attempt, success).
std::pair<qint64, bool> _download_individual_chunk(const ChunkJob& job,
                                                   MultipartProgress& progress_data);
