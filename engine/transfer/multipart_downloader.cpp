#include "engine/transfer/multipart_downloader.h"

#include "engine/base/thread_pool.h"
#include "engine/naming/names.h"
#include "engine/transfer/disk_io.h"
#include "engine/transfer/file_downloader_digest.h"
#include "site/site_config.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The progress of the whole file goes out at most this often, whatever number of ranges run.
constexpr std::chrono::milliseconds kProgressInterval{250};
// Each range measures its speed at most this often.
constexpr std::chrono::milliseconds kSpeedSampleInterval{500};
// The hashing thread reads what the ranges wrote in blocks of this size.
constexpr qint64 kHashBlock = 1024 * 1024;

std::mutex g_timings_mutex;
DownloadTimings g_timings;

// A file descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Follows the contiguous finished prefix of the part file on a thread of its own and feeds it
// to the MD5 digest, so that by the time the last range ends most of the file is hashed.
class PrefixHasher {
  public:
    PrefixHasher(const QString& path, MultipartProgress& progress) : progress_(progress) {
        fd_.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        if (fd_.valid()) {
            thread_ = std::thread([this] {
                enter_background_priority();  // like the range threads it follows
                run();
            });
        }
    }
    ~PrefixHasher() { stop(); }
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // Hashes the rest up to `total` (every range has ended) and returns the digest, or nothing
    // when the file could not be read.
    std::optional<QString> finish(qint64 total) {
        target_.store(total, std::memory_order_release);
        finishing_.store(true, std::memory_order_release);
        progress_.stop_waiting();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (failed_ || hashed_ != total || !fd_.valid()) {
            return std::nullopt;
        }
        return hash_.hex();
    }

    void stop() {
        stopping_.store(true, std::memory_order_release);
        progress_.stop_waiting();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void run() {
        std::vector<char> block(static_cast<size_t>(kHashBlock));
        for (;;) {
            if (stopping_.load(std::memory_order_acquire)) {
                return;
            }
            qint64 available;
            if (finishing_.load(std::memory_order_acquire)) {
                available = target_.load(std::memory_order_acquire);
                if (hashed_ >= available) {
                    return;
                }
            } else {
                available = progress_.wait_for_prefix(hashed_, std::chrono::milliseconds(200));
            }
            while (hashed_ < available && !stopping_.load(std::memory_order_acquire)) {
                const qint64 want = std::min<qint64>(kHashBlock, available - hashed_);
                const ssize_t got =
                    ::pread(fd_.get(), block.data(), static_cast<size_t>(want), hashed_);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    failed_ = true;
                    return;
                }
                hash_.add(block.data(), got);
                hashed_ += got;
            }
        }
    }

    MultipartProgress& progress_;
    Fd fd_;
    Md5Digest hash_;
    qint64 hashed_ = 0;  // owned by the hashing thread until it is joined
    bool failed_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finishing_{false};
    std::atomic<qint64> target_{0};
    std::thread thread_;
};

// MD5 of a whole file read from its start; nothing when it cannot be read.
std::optional<QString> md5_of_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    Md5Digest hash;
    QByteArray block;
    while (!(block = file.read(kHashBlock)).isEmpty()) {
        hash.add(block);
    }
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return hash.hex();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DownloadTimings download_timings() {
    std::lock_guard<std::mutex> lock(g_timings_mutex);
    return g_timings;
}

void set_download_timings_for_tests(const DownloadTimings& timings) {
    std::lock_guard<std::mutex> lock(g_timings_mutex);
    g_timings = timings;
}

std::chrono::milliseconds scaled_retry_wait(std::chrono::milliseconds production_wait) {
    const double scale = download_timings().retry_wait_scale;
    return std::chrono::milliseconds(
        static_cast<qint64>(static_cast<double>(production_wait.count()) * scale));
}

QList<ByteRange> compute_byte_ranges(qint64 total_size, int num_parts) {
    QList<ByteRange> ranges;
    if (total_size <= 0) {
        ranges.append(ByteRange{0, -1});
        return ranges;
    }
    const int parts = std::max(1, num_parts);
    const qint64 part_size = total_size / parts;
    for (int i = 0; i < parts; ++i) {
        const qint64 start = i * part_size;
        const qint64 end = (i == parts - 1) ? total_size - 1 : (i + 1) * part_size - 1;
        if (start <= end) {
            ranges.append(ByteRange{start, end});
        }
    }
    return ranges;
}

// ---------------------------------------------------------------------------------------------

MultipartProgress::MultipartProgress(qint64 total_size, const QList<ByteRange>& ranges,
                                     WorkerEmitter emitter, QString file_name)
    : total_size_(total_size),
      emitter_(std::move(emitter)),
      file_name_(std::move(file_name)),
      last_event_(Clock::now()) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < ranges.size(); ++i) {
        ChunkStatus status;
        status.id = i;
        status.total = ranges[i].size();
        statuses_.append(status);
        ranges_.append(RangeState{ranges[i], 0, now, 0});
    }
}

void MultipartProgress::add_block(int part, qint64 range_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const qint64 prefix_before = prefix_locked();
    ChunkStatus& status = statuses_[part];
    RangeState& state = ranges_[part];
    status.downloaded = range_bytes;
    status.active = true;
    state.written_high = std::max(state.written_high, range_bytes);
    const Clock::time_point now = Clock::now();
    const auto since_sample = now - state.sample_time;
    if (since_sample > kSpeedSampleInterval) {
        const double seconds = std::chrono::duration<double>(since_sample).count();
        status.speed_bps = static_cast<double>(range_bytes - state.sample_bytes) * 8.0 / seconds;
        state.sample_time = now;
        state.sample_bytes = range_bytes;
    }
    if (emitter_ && (!last_event_ || now - *last_event_ > kProgressInterval)) {
        last_event_ = now;
        send_event_locked();
    }
    if (prefix_locked() != prefix_before) {
        prefix_changed_.notify_all();
    }
}

void MultipartProgress::restart_range(int part) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[part].downloaded = 0;
    ranges_[part].sample_time = Clock::now();
    ranges_[part].sample_bytes = 0;
}

void MultipartProgress::confirm_empty(int part) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[part].active = false;
    statuses_[part].speed_bps = 0.0;
}

void MultipartProgress::note_write_failure(const QString& what, int error_number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_failure_.isEmpty()) {
        write_failure_ = what;
        write_failure_errno_ = error_number;
    }
}

QString MultipartProgress::write_failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_failure_;
}

int MultipartProgress::write_failure_errno() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_failure_errno_;
}

void MultipartProgress::send_final_event() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (emitter_) {
        send_event_locked();
    }
}

void MultipartProgress::send_event_locked() {
    emitter_.file_progress(file_name_, file_progress_chunks(statuses_));
}

qint64 MultipartProgress::prefix_locked() const {
    qint64 prefix = 0;
    for (const RangeState& state : ranges_) {
        if (!state.range.has_end()) {
            return prefix;  // an open-ended range has no known end to be complete at
        }
        prefix = state.range.start + std::min(state.written_high, state.range.size());
        if (state.written_high < state.range.size()) {
            break;
        }
    }
    return prefix;
}

qint64 MultipartProgress::wait_for_prefix(qint64 beyond, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    prefix_changed_.wait_for(lock, timeout,
                             [&] { return stop_waiting_ || prefix_locked() > beyond; });
    return prefix_locked();
}

void MultipartProgress::stop_waiting() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_waiting_ = true;
    }
    prefix_changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------

namespace {

enum class FlagCheck { go_on, cancelled, skipped };

// The three flag tests every range makes before it starts, before each attempt and before each
// block; only the texts differ.
struct FlagTexts {
    const char* cancelled;
    const char* skipped;
    const char* paused;
    const char* cancelled_while_paused;
    const char* resumed;
};

constexpr FlagTexts kBeforeStart{
    "Download cancelled before start.", "Skip event triggered before start.",
    "Download paused before start...", "Download cancelled while paused.", "Download resumed."};
constexpr FlagTexts kRetryLoop{
    "Cancelled during retry loop.", "Skip event during retry loop.", "Paused during retry loop...",
    "Cancelled while paused in retry loop.", "Resumed from retry loop pause."};
constexpr FlagTexts kDataIteration{
    "Cancelled during data iteration.", "Skip event during data iteration.",
    "Paused during data iteration...", "Cancelled while paused in data iteration.",
    "Resumed from data iteration pause."};

// How one attempt of a range ended: its bytes are all written, the size-0 file was confirmed
// empty, a flag stopped it, or it failed (with an error answer or a write the disk refused).
enum class RangeEnd { written, empty, stopped, failed };

class ChunkRun {
  public:
    ChunkRun(const ChunkJob& job, MultipartProgress& progress)
        : job_(job),
          progress_(progress),
          tag_(QStringLiteral("[Chunk %1/%2]").arg(job.part_num + 1).arg(job.total_parts)) {}

    std::pair<qint64, bool> run();

  private:
    // A line about this range: "   [Chunk n/parts] {text}".
    void log(const QString& text) const {
        line(QStringLiteral("   ") + tag_ + QLatin1Char(' ') + text);
    }
    void line(const QString& text) const {
        if (job_.logger_func) {
            job_.logger_func(text);
        }
    }
    bool flag_set(const EventFlag* flag) const { return flag != nullptr && flag->is_set(); }
    FlagCheck check_flags(const FlagTexts& texts) const;

    // The request of the whole range.
    net::HttpRequest range_request();
    // The back-off before retry `attempt`; a range cut on the way is then asked from its next
    // byte, any other from its start.
    void prepare_retry(int attempt, net::HttpRequest* request, qint64* bytes);
    // One attempt: the request, the answer's test and the body into its place.
    RangeEnd fetch_once(const net::HttpRequest& request, net::TurnHolder& turn, qint64* bytes,
                        net::HttpError* error, QString* unexpected);
    // Whether the answer carries the bytes asked for: nothing when it does.
    std::optional<RangeEnd> check_answer(const net::HttpResponse& response, qint64 asked_from,
                                         net::HttpError* error);
    // The body, block by block, into the range's place in the part file.
    RangeEnd write_body(net::HttpResponse& response, net::TurnHolder& turn, qint64* bytes,
                        net::HttpError* error, QString* unexpected);
    // After a failed attempt (not a failed write): whether another attempt follows.
    bool retry_after(const net::HttpError& error, int attempt) const;

    const ChunkJob& job_;
    MultipartProgress& progress_;
    const QString tag_;
    QByteArray block_;     // keeps its room from block to block
    int write_errno_ = 0;  // the errno value of a failed open or write of the part file
};

FlagCheck ChunkRun::check_flags(const FlagTexts& texts) const {
    if (flag_set(job_.cancellation_event)) {
        log(QString::fromUtf8(texts.cancelled));
        return FlagCheck::cancelled;
    }
    if (flag_set(job_.skip_event)) {
        log(QString::fromUtf8(texts.skipped));
        return FlagCheck::skipped;
    }
    PauseHold hold(job_.pause_event, job_.cancellation_event, download_timings().chunk_pause_poll);
    hold.on_hold = [&] { log(QString::fromUtf8(texts.paused)); };
    switch (wait_out_pause(hold)) {
        case PauseHoldEnd::NotPaused:
            break;
        case PauseHoldEnd::Stopped:
            log(QString::fromUtf8(texts.cancelled_while_paused));
            return FlagCheck::cancelled;
        case PauseHoldEnd::Resumed:
            log(QString::fromUtf8(texts.resumed));
            break;
    }
    return FlagCheck::go_on;
}

std::pair<qint64, bool> ChunkRun::run() {
    if (check_flags(kBeforeStart) != FlagCheck::go_on) {
        return {0, false};
    }
    net::HttpRequest request = range_request();
    // Without shared turns the holder is never used.
    net::TransferTurns no_turns;
    net::TurnHolder turn(job_.turns != nullptr ? *job_.turns : no_turns, job_.part_num,
                         request.stop_flags);
    if (job_.turns != nullptr) {
        request.turn = &turn;
    }
    qint64 bytes = 0;
    for (int attempt = 0; attempt <= MAX_CHUNK_DOWNLOAD_RETRIES; ++attempt) {
        if (check_flags(kRetryLoop) != FlagCheck::go_on) {
            return {bytes, false};
        }
        if (attempt > 0) {
            prepare_retry(attempt, &request, &bytes);
        }
        net::HttpError error;
        QString unexpected;
        switch (fetch_once(request, turn, &bytes, &error, &unexpected)) {
            case RangeEnd::written:
                return {bytes, true};
            case RangeEnd::empty:
                return {0, true};
            case RangeEnd::stopped:
                return {bytes, false};
            case RangeEnd::failed:
                break;
        }
        if (!unexpected.isEmpty()) {
            progress_.note_write_failure(unexpected, write_errno_);
            // Where the failure happened.
            line(QStringLiteral("   ❌ %1 Unexpected error: %2\n  while writing the part file")
                     .arg(tag_, unexpected));
            return {bytes, false};
        }
        if (!retry_after(error, attempt)) {
            return {bytes, false};
        }
    }
    return {bytes, false};
}

net::HttpRequest ChunkRun::range_request() {
    const ByteRange range = job_.range;
    const DownloadTimings timings = download_timings();
    net::HttpRequest request;
    request.url = job_.chunk_url;
    request.headers = job_.headers;
    if (range.has_end()) {
        request.range = std::make_pair(range.start, range.end);
    }
    request.cookies = job_.cookies;
    request.cookie_domains = site_config::site_cookie_domains();
    request.connect_timeout_ms = static_cast<int>(timings.chunk_connect_timeout.count());
    request.read_timeout_ms = static_cast<int>(timings.chunk_read_timeout.count());
    // A cancel or a skip ends the range at once, also one that trickles in.
    for (const EventFlag* flag : {job_.cancellation_event, job_.skip_event}) {
        if (flag != nullptr) {
            request.stop_flags.push_back(flag);
        }
    }
    request.pause_flag = job_.pause_event;
    request.network = job_.network;
    request.log = [this](const QString& text) { line(text); };
    return request;
}

void ChunkRun::prepare_retry(int attempt, net::HttpRequest* request, qint64* bytes) {
    const ByteRange range = job_.range;
    log(QStringLiteral("Retrying download (Attempt %1/%2)...")
            .arg(attempt)
            .arg(MAX_CHUNK_DOWNLOAD_RETRIES));
    const auto wait = scaled_retry_wait(CHUNK_DOWNLOAD_RETRY_DELAY * (1 << (attempt - 1)));
    sleep_unless_set(job_.cancellation_event, wait);
    if (range.has_end() && *bytes > 0 && *bytes < range.size()) {
        // A range cut on the way is asked again from its own next byte: what arrived stays in
        // its place in the part file.
        request->range = std::make_pair(range.start + *bytes, range.end);
    } else {
        *bytes = 0;
        progress_.restart_range(job_.part_num);
        if (range.has_end()) {
            request->range = std::make_pair(range.start, range.end);
        }
    }
}

RangeEnd ChunkRun::fetch_once(const net::HttpRequest& request, net::TurnHolder& turn, qint64* bytes,
                              net::HttpError* error, QString* unexpected) {
    const ByteRange range = job_.range;
    const qint64 asked_from = range.start + *bytes;
    line(QStringLiteral("   🚀 %1 Starting download: bytes %2-%3")
             .arg(tag_)
             .arg(asked_from)
             .arg(range.has_end() ? QString::number(range.end) : QStringLiteral("EOF")));

    net::HttpResponse response = net::http_get(request);
    *error = response.error();
    bool failed = !response.ok();
    if (!failed) {
        if (const std::optional<RangeEnd> refused = check_answer(response, asked_from, error)) {
            if (*refused == RangeEnd::empty) {
                return RangeEnd::empty;
            }
            failed = true;
        }
    }
    if (!failed) {
        const RangeEnd end = write_body(response, turn, bytes, error, unexpected);
        if (end == RangeEnd::stopped) {
            return end;
        }
        failed = end == RangeEnd::failed;
    }
    turn.release();  // nothing of this range is handled until its next attempt
    return failed ? RangeEnd::failed : RangeEnd::written;
}

std::optional<RangeEnd> ChunkRun::check_answer(const net::HttpResponse& response, qint64 asked_from,
                                               net::HttpError* error) {
    const ByteRange range = job_.range;
    if (!range.has_end()) {
        const std::optional<qint64> length = response.content_length();
        if (!length || *length == 0) {
            log(QStringLiteral("Confirmed 0-byte file."));
            progress_.confirm_empty(job_.part_num);
            return RangeEnd::empty;
        }
        return std::nullopt;
    }
    if (response.status() != 206 && !(asked_from == 0 && range.end + 1 == progress_.total_size())) {
        // A server that ignores the Range field sends the whole file: writing it here would run
        // over the other ranges' bytes.
        error->kind = net::HttpErrorKind::Other;
        error->message = QStringLiteral("Server ignored the byte range (status %1) for url: %2")
                             .arg(response.status())
                             .arg(response.effective_url());
        return RangeEnd::failed;
    }
    if (response.status() == 206) {
        // The bytes go to the place the range was asked for: a 206 that carries any other part
        // of the file (or of another file) would end up in the wrong place.
        const QString field = response.headers().value(QStringLiteral("Content-Range"));
        const net::ContentRange wanted{asked_from, range.end, progress_.total_size()};
        const std::optional<net::ContentRange> got = net::parse_content_range(field);
        if (!got || !(*got == wanted)) {
            error->kind = net::HttpErrorKind::Other;
            error->message = QStringLiteral(
                                 "Server answered the byte range %1-%2/%3 with Content-Range "
                                 "'%4' for url: %5")
                                 .arg(asked_from)
                                 .arg(range.end)
                                 .arg(progress_.total_size())
                                 .arg(field, response.effective_url());
            return RangeEnd::failed;
        }
    }
    return std::nullopt;
}

RangeEnd ChunkRun::write_body(net::HttpResponse& response, net::TurnHolder& turn, qint64* bytes,
                              net::HttpError* error, QString* unexpected) {
    const ByteRange range = job_.range;
    Fd fd(::open(QFile::encodeName(job_.temp_file_path).constData(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        write_errno_ = errno;
        *unexpected = QStringLiteral("cannot open '%1': %2")
                          .arg(job_.temp_file_path, errno_text(write_errno_));
    }
    const qint64 limit = range.has_end() ? range.size() : -1;
    while (unexpected->isEmpty()) {
        if (flag_set(job_.pause_event)) {
            turn.release();  // a paused range holds nobody up
        }
        if (check_flags(kDataIteration) != FlagCheck::go_on) {
            return RangeEnd::stopped;
        }
        if (job_.turns != nullptr) {
            turn.let_others_go_first();
            turn.take();  // a stop flag ends the wait; the read then says so
        }
        block_.resize(0);  // keeps its room for the next block
        const qint64 got = response.read(block_, DOWNLOAD_CHUNK_SIZE_ITER);
        if (got == 0) {
            break;
        }
        qint64 usable = got;
        if (limit >= 0 && *bytes + got > limit) {
            usable = limit - *bytes;  // never write past this range's last byte
        }
        int write_error = 0;
        if (usable > 0 && !write_fully(fd.get(), block_.constData(), usable, range.start + *bytes,
                                       &write_error)) {
            write_errno_ = write_error;
            *unexpected = QStringLiteral("write to '%1' failed: %2")
                              .arg(job_.temp_file_path, errno_text(write_error));
            break;
        }
        *bytes += usable;
        progress_.add_block(job_.part_num, *bytes);
        if (usable < got) {
            error->kind = net::HttpErrorKind::Other;
            error->message = QStringLiteral("Server sent more than the requested range for url: %1")
                                 .arg(response.effective_url());
            return RangeEnd::failed;
        }
    }
    if (!unexpected->isEmpty()) {
        return RangeEnd::failed;
    }
    if (!response.ok()) {
        *error = response.error();
        return RangeEnd::failed;
    }
    return RangeEnd::written;
}

bool ChunkRun::retry_after(const net::HttpError& error, int attempt) const {
    if (error.kind == net::HttpErrorKind::Cancelled) {
        // A stop flag ended the request or the read: its own line says which.
        check_flags(kDataIteration);
        return false;
    }
    if (error.is_retryable()) {
        line(QStringLiteral("   ❌ %1 Retryable error: %2").arg(tag_, error.message));
        if (attempt == MAX_CHUNK_DOWNLOAD_RETRIES) {
            line(QStringLiteral("   ❌ %1 Failed after %2 retries.")
                     .arg(tag_)
                     .arg(MAX_CHUNK_DOWNLOAD_RETRIES));
            return false;
        }
        return true;
    }
    line(QStringLiteral("   ❌ %1 Non-retryable error: %2").arg(tag_, error.message));
    return false;
}

// The whole multi-part download, step by step: the part file, the ranges on their threads, then
// the finished file with its digest, or the failure line and the part file removed.
class MultipartDownload {
  public:
    MultipartDownload(const MultipartSettings& settings, const MultipartRequest& request)
        : s_(settings), r_(request), temp_path_(request.save_path + QStringLiteral(".part")) {}

    MultipartResult run();

  private:
    void log(const QString& line) const {
        if (s_.log) {
            s_.log(line);
        }
    }
    bool cancelled() const {
        return s_.cancellation_event != nullptr && s_.cancellation_event->is_set();
    }
    // The part file, created (or truncated) and extended to the whole size; false with the
    // write error in the result when the disk refused.
    bool create_part_file();
    // Every range on a thread of its own; gathers their bytes and whether each succeeded.
    void fetch_ranges();
    // A complete download: its digest and the part file open for reading; false when it cannot
    // be read back.
    bool take_finished_file();
    // The failure line, and the part file removed.
    void clean_up();

    const MultipartSettings& s_;
    const MultipartRequest& r_;
    const QString temp_path_;
    QList<ByteRange> ranges_;
    std::unique_ptr<MultipartProgress> progress_;
    std::unique_ptr<PrefixHasher> hasher_;  // none for a file of size 0
    bool all_ok_ = true;
    bool failed_ = false;
    qint64 bytes_ = 0;
    MultipartResult result_;
};

MultipartResult MultipartDownload::run() {
    log(QStringLiteral("⬇️ Initializing Multi-part Download (%1 parts) for: '%2' (Size: %3 MB)")
            .arg(s_.num_parts)
            .arg(r_.api_original_filename, size_mb(r_.total_size)));
    if (!create_part_file()) {
        return std::move(result_);
    }
    ranges_ = compute_byte_ranges(r_.total_size, s_.num_parts);
    progress_ = std::make_unique<MultipartProgress>(r_.total_size, ranges_, s_.emitter,
                                                    r_.api_original_filename);
    // A file of size 0 has no prefix to follow; its digest is taken at the end.
    if (r_.total_size > 0) {
        hasher_ = std::make_unique<PrefixHasher>(temp_path_, *progress_);
    }
    fetch_ranges();
    if (cancelled()) {
        log(QStringLiteral("   Multi-part download for '%1' cancelled by main event.")
                .arg(r_.api_original_filename));
        failed_ = true;
    }
    progress_->send_final_event();
    if (!failed_ && all_ok_ && (bytes_ == r_.total_size || r_.total_size == 0) &&
        take_finished_file()) {
        return std::move(result_);
    }
    clean_up();
    return std::move(result_);
}

bool MultipartDownload::create_part_file() {
    Fd fd(::open(QFile::encodeName(temp_path_).constData(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    int error = fd.valid() ? 0 : errno;
    if (error == 0 && r_.total_size > 0 && ::ftruncate(fd.get(), r_.total_size) != 0) {
        error = errno;
    }
    if (error == 0) {
        return true;
    }
    log(QStringLiteral("   ❌ Error creating/truncating temp file '%1': %2")
            .arg(temp_path_, errno_text(error)));
    result_.write_error =
        QStringLiteral("cannot create or size '%1': %2").arg(temp_path_, errno_text(error));
    result_.write_errno = error;
    if (fd.valid()) {
        fd.reset();
        ::unlink(QFile::encodeName(temp_path_).constData());
    }
    return false;
}

void MultipartDownload::fetch_ranges() {
    // The range nearest the start of the file handles its data first, so the digest can follow
    // the download instead of waiting for its end.
    net::TransferTurns turns;
    std::vector<ChunkJob> jobs(static_cast<size_t>(ranges_.size()));
    ThreadPool pool(
        ranges_.size(),
        QStringLiteral("MPChunk_%1_").arg(left_characters(r_.api_original_filename, 10)));
    std::vector<Future<std::pair<qint64, bool>>> futures;
    for (int i = 0; i < ranges_.size(); ++i) {
        if (cancelled()) {
            failed_ = true;
            break;
        }
        ChunkJob& job = jobs[static_cast<size_t>(i)];
        job.chunk_url = r_.file_url;
        job.temp_file_path = temp_path_;
        job.range = ranges_[i];
        job.headers = r_.headers;
        job.part_num = i;
        job.total_parts = ranges_.size();
        job.cookies = r_.cookies;
        job.cancellation_event = s_.cancellation_event;
        job.skip_event = s_.skip_event;
        job.pause_event = s_.pause_event;
        job.logger_func = [this](const QString& line) { log(line); };
        job.emitter = s_.emitter;
        job.api_original_filename = r_.api_original_filename;
        job.turns = &turns;
        job.network = s_.network;
        MultipartProgress& progress = *progress_;
        futures.push_back(
            pool.submit([&job, &progress] { return _download_individual_chunk(job, progress); }));
    }
    AsCompleted<std::pair<qint64, bool>> completed(futures);
    while (std::optional<Future<std::pair<qint64, bool>>> done = completed.next()) {
        if (cancelled()) {
            failed_ = true;
            break;
        }
        std::pair<qint64, bool> outcome{0, false};
        try {
            outcome = done->result();
        } catch (const std::exception& error) {
            log(QStringLiteral("   ❌ Multi-part range task failed: %1")
                    .arg(QString::fromUtf8(error.what())));
        }
        bytes_ += outcome.first;
        if (!outcome.second) {
            all_ok_ = false;
        }
    }
    // Every range thread ends before the part file is judged.
    pool.shutdown(true);
}

bool MultipartDownload::take_finished_file() {
    log(QStringLiteral("   ✅ Multi-part download successful for '%1'. Total bytes: %2")
            .arg(r_.api_original_filename)
            .arg(bytes_));
    std::optional<QString> digest =
        hasher_ ? hasher_->finish(r_.total_size) : md5_of_file(temp_path_);
    auto file = std::make_unique<QFile>(temp_path_);
    if (digest && file->open(QIODevice::ReadOnly)) {
        result_.success = true;
        result_.bytes = bytes_;
        result_.digest = digest;
        result_.file = std::move(file);
        return true;
    }
    log(QStringLiteral("   ❌ Could not read back the temp file '%1' for its digest.")
            .arg(temp_path_));
    all_ok_ = false;
    return false;
}

void MultipartDownload::clean_up() {
    if (hasher_) {
        hasher_->stop();
    }
    log(QStringLiteral("   ❌ Multi-part download failed for '%1'. Success: %2, Bytes: %3/%4. "
                       "Cleaning up.")
            .arg(r_.api_original_filename,
                 all_ok_ ? QStringLiteral("True") : QStringLiteral("False"))
            .arg(bytes_)
            .arg(r_.total_size));
    if (QFile::exists(temp_path_) && ::unlink(QFile::encodeName(temp_path_).constData()) != 0) {
        log(QStringLiteral("    Failed to remove temp part file '%1': %2")
                .arg(temp_path_, errno_text(errno)));
    }
    result_.bytes = bytes_;
    result_.write_error = progress_->write_failure();
    result_.write_errno = progress_->write_failure_errno();
}

}  // namespace

std::pair<qint64, bool> _download_individual_chunk(const ChunkJob& job,
                                                   MultipartProgress& progress_data) {
    ChunkRun run(job, progress_data);
    return run.run();
}

// ---------------------------------------------------------------------------------------------

MultipartResult download_file_in_parts(const MultipartSettings& settings,
                                       const MultipartRequest& request) {
    return MultipartDownload(settings, request).run();
}
