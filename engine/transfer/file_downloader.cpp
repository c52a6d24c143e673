// download_single_file: the transfer (one stream or parts), the body, the digest test and the
// save. Naming is in file_naming, the disk helpers in disk_io, the digest in
// file_downloader_digest and the WebP encoding in image_support.

#include "engine/transfer/file_downloader.h"

#include "engine/archive/archive_keys.h"
#include "engine/archive/content_set.h"
#include "engine/naming/file_naming.h"
#include "engine/naming/names.h"
#include "engine/run/worker_control.h"
#include "engine/transfer/disk_io.h"
#include "engine/transfer/file_downloader_digest.h"
#include "engine/transfer/image_support.h"
#include "engine/transfer/multipart_downloader.h"
#include "engine/transfer/stream_resume.h"
#include "site/cookies.h"
#include "site/site_config.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The cause at the end of an error text ("cannot create '/a/b.part': Permission denied" ->
// "Permission denied"): a failure's reason names no file, so that equal reasons count together.
QString error_cause(const QString& error) {
    const int colon = error.lastIndexOf(QStringLiteral(": "));
    return colon < 0 ? error : error.mid(colon + 2);
}

using Clock = std::chrono::steady_clock;

// Images larger than this are not decoded for compression: the decoded pixels alone would
// take several times as much memory.
constexpr qint64 kMaxImageBytesToCompress = 256LL * 1024 * 1024;
// A body waiting for another copy's save looks at its cancel, skip and pause flags this often.
constexpr std::chrono::milliseconds kDigestSaveWaitPoll{100};

std::mutex g_digest_test_hook_mutex;
std::function<void(const QString&)> g_digest_test_hook;

void run_digest_test_hook(const QString& api_name) {
    std::function<void(const QString&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_digest_test_hook_mutex);
        hook = g_digest_test_hook;
    }
    if (hook) {
        hook(api_name);
    }
}

// The part files this program is writing now. A part file left by an earlier run is continued
// or removed only when no transfer of this run holds it; claiming a part file and looking at a
// leftover both happen under the lock, so the two never cross.
std::mutex g_parts_in_use_mutex;
QSet<QString> g_parts_in_use;

int claim_tracked_part_file(const QString& folder, const QString& name, QString* path,
                            QString* error, int* error_number) {
    std::lock_guard<std::mutex> lock(g_parts_in_use_mutex);
    const int fd = claim_part_file(folder, name, path, error, error_number);
    if (fd >= 0) {
        g_parts_in_use.insert(*path);
    }
    return fd;
}

void release_part_path(const QString& path) {
    std::lock_guard<std::mutex> lock(g_parts_in_use_mutex);
    g_parts_in_use.remove(path);
}

// The MD5 of a file on disk (lower-case hex), or nothing when it cannot be read.
std::optional<QString> file_md5(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) {
        return std::nullopt;
    }
    return QString::fromLatin1(hash.result().toHex());
}

// A request without a Range field must be answered with the whole file: a 200, or a 206 whose
// Content-Range spans the file from its first byte to its last. Any other answer carries a part
// of the file at best, and saving it would pass a part off as the file.
std::optional<net::HttpError> not_whole_file(const net::HttpResponse& response) {
    const int status = response.status();
    if (status == 200) {
        return std::nullopt;
    }
    QString detail = QStringLiteral("status %1").arg(status);
    if (status == 206) {
        const QString field = response.headers().value(QStringLiteral("Content-Range"));
        const std::optional<net::ContentRange> range = net::parse_content_range(field);
        const std::optional<qint64> length = response.content_length();
        if (range && range->first == 0 && range->total >= 0 && range->last + 1 == range->total &&
            (!length || *length == range->total)) {
            return std::nullopt;
        }
        detail += field.isEmpty() ? QStringLiteral(", no Content-Range")
                                  : QStringLiteral(", Content-Range '%1'").arg(field);
    }
    net::HttpError error;
    error.kind = net::HttpErrorKind::IncompleteBody;
    error.status = status;
    error.message = QStringLiteral("Response is not the whole file (%1) for url: %2")
                        .arg(detail, response.effective_url());
    return error;
}

// ---------------------------------------------------------------------------------------------
// One call of download_single_file
// ---------------------------------------------------------------------------------------------

// The downloaded body: in memory, or in a part file (spooled single stream or multi-part).
struct Body {
    QByteArray memory;
    QString part_path;  // empty when the body is in memory
    std::unique_ptr<QFile> part_handle;
    bool multipart = false;
    qint64 size = 0;
    QString digest;

    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    Body(Body&& other) noexcept { take(other); }
    Body& operator=(Body&& other) noexcept {
        if (this != &other) {
            if (in_file()) {
                discard();
            }
            take(other);
        }
        return *this;
    }
    // A part file still held here was never saved: an exception (out of memory, no thread to
    // start) must not leave it behind.
    ~Body() {
        if (in_file()) {
            discard();
        }
    }

    bool in_file() const { return !part_path.isEmpty(); }

    // Moves the other body's content here; the other no longer owns its part file.
    void take(Body& other) {
        memory = std::move(other.memory);
        part_path = std::exchange(other.part_path, QString());
        part_handle = std::move(other.part_handle);
        multipart = other.multipart;
        size = other.size;
        digest = std::move(other.digest);
    }

    QString discard() {
        memory = QByteArray();
        QString error;
        if (part_handle) {
            part_handle->close();
            part_handle.reset();
        }
        if (in_file() && !remove_file(part_path, &error)) {
            return error;
        }
        part_path.clear();
        return QString();
    }
};

enum class StreamEnd { finished, stopped, failed, unexpected, no_space };

// The end of a step of the file: a result ends the file with it; nothing goes on to the next
// step.
using FileEnd = std::optional<FileResult>;

// How one attempt (or a part of it) ended: the file is downloaded, no further attempt is made,
// or the attempt goes on (to its next part, or to the next attempt).
enum class Attempt { succeeded, ended, goes_on };

class SingleFileDownload {
  public:
    SingleFileDownload(const WorkerOptions& options, const SingleFileRequest& request)
        : w_(options),
          o_(options),
          file_info_(request.file_info),
          target_folder_(request.target_folder_path),
          headers_(request.headers),
          post_id_(request.original_post_id_for_log),
          skip_event_(request.skip_event),
          post_title_(request.post_title),
          file_index_(request.file_index_in_post),
          num_files_(request.num_files_in_this_post),
          date_counter_(request.manga_date_file_counter_ref),
          forced_name_(request.forced_filename_override),
          global_counter_(request.manga_global_file_counter_ref),
          api_name_(request.file_info.api_name()) {}

    ~SingleFileDownload() {
        for (const QString& path : registered_parts_) {
            release_part_path(path);
        }
    }
    SingleFileDownload(const SingleFileDownload&) = delete;
    SingleFileDownload& operator=(const SingleFileDownload&) = delete;

    FileResult run();

  private:
    FileResult run_steps();
    // A part file claimed for this file, registered as in use until the call ends.
    int claim_part(const QString& name, QString* path, QString* error,
                   int* error_number = nullptr) {
        const int fd = claim_tracked_part_file(folder_, name, path, error, error_number);
        if (fd >= 0) {
            registered_parts_ << *path;
        }
        return fd;
    }
    // Before the first request: the part file an earlier run left for this address is taken
    // up to be continued; a leftover that cannot be continued is removed.
    void take_up_earlier_part();
    // Records the spooled part file of a stream with a validator as one to continue later.
    void record_part(const Body& body, qint64 total);
    // Drops a body that will not be saved. On a cancel that keeps what a later run can
    // continue (closing, Ctrl-C), its recorded part file stays, said in the log.
    void drop_body(Body& body);
    // This file of the post ended failed or interrupted (for the record of the post).
    void note_unfinished() const {
        if (o_.files_not_finished) {
            o_.files_not_finished->fetch_add(1);
        }
    }
    // Records the file saved (or found in place) at `path`, with its size on disk.
    void record_saved(const QString& path, qint64 size, const QString& md5) const;
    bool cancelled() const { return w_.cancelled(); }
    bool skip_set() const { return skip_event_ && skip_event_->is_set(); }
    bool pause_set() const { return o_.run->pause_event && o_.run->pause_event->is_set(); }
    void log(const QString& line) const { w_.log(line); }

    FileResult outcome(int downloaded, const QString& name, bool flag,
                       const QString& status) const {
        FileResult result;
        result.downloaded = downloaded;
        result.skipped = downloaded > 0 ? 0 : 1;
        result.name = name;
        result.kept_original = flag;
        result.status = status;
        return result;
    }
    FileResult skipped(const QString& name, bool flag = false) const {
        return outcome(0, name, flag, FILE_DOWNLOAD_STATUS_SKIPPED);
    }
    // Skipped because a file with this content is in the folder already.
    FileResult skipped_as_present(const QString& name, bool flag = false) const {
        FileResult result = skipped(name, flag);
        result.report.already_saved = true;
        return result;
    }
    // Not saved because something went wrong: the reason and kind are the ones noted last
    // (failure_), or those of the last error answer of the attempts.
    FileResult failed(FileResult result) const {
        result.report.outcome = FileOutcome::Failed;
        if (failure_.isEmpty() && last_error_) {
            result.report.reason = failure_of(*last_error_);
            result.report.kind = kind_of(*last_error_);
        } else {
            result.report.reason = failure_;
            result.report.kind = failure_kind_;
        }
        if (result.report.reason.isEmpty()) {
            result.report.reason = QStringLiteral("unknown error");
            result.report.kind = FailureKind::Unexpected;
        }
        return result;
    }
    // Notes why the file failed, when a step other than an error answer decides it.
    void note_failure(FailureKind kind, const QString& reason) const {
        failure_kind_ = kind;
        failure_ = reason;
    }
    static FailureKind kind_of(const net::HttpError& error) {
        switch (error.kind) {
            case net::HttpErrorKind::HttpStatus:
                return FailureKind::HttpStatus;
            case net::HttpErrorKind::Timeout:
                return FailureKind::Timeout;
            case net::HttpErrorKind::IncompleteBody:
                return FailureKind::ShortBody;
            default:
                return FailureKind::Network;
        }
    }
    static QString failure_of(const net::HttpError& error) {
        switch (error.kind) {
            case net::HttpErrorKind::HttpStatus:
                return QStringLiteral("HTTP %1").arg(error.status);
            case net::HttpErrorKind::Timeout:
                return QStringLiteral("timed out");
            case net::HttpErrorKind::Connection:
                return QStringLiteral("connection failed");
            case net::HttpErrorKind::IncompleteBody:
                return QStringLiteral("the stream ended early");
            default:
                return QStringLiteral("request failed");
        }
    }

    // The name of the file's style, its warnings logged.
    QString styled_name();
    // A styled name as it goes to disk: the word removal, then fitted to the file system.
    QString on_disk(const QString& name) const {
        return file_name_on_disk(name, o_.settings->remove_from_filename_words_list);
    }
    std::optional<QString> filter_skip_line() const;
    // Creates the target folder; false with the error's text and errno value.
    bool create_folder(QString* error, int* error_number) const;
    net::HttpRequest file_request() const;
    StreamEnd read_stream(net::HttpResponse& response, qint64 total, Body* body,
                          QString* unexpected);
    // The part file a single stream is spooled to, closed at the end of the stream.
    struct Spool {
        int fd = -1;
        ~Spool() { close(); }
        void close() {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    };
    bool continue_held_body(Body* body, PieceHasher* hasher, Spool* spool, QString* unexpected);
    bool keep_piece(const QByteArray& piece, qint64 got, qint64 total, Body* body, Spool* spool,
                    QString* unexpected);
    // Whether `more` bytes still leave the disk space margin free; logs the failure line when
    // not. `so_far` is what the stream has brought already (for the line).
    bool disk_space_left_for(qint64 more, qint64 so_far) const;
    // Reads the answer to a request for the rest of a cut body: true when the attempt goes on
    // (the rest follows, or the whole body, the held bytes then dropped), false with *error
    // when the answer is refused.
    bool take_resume_answer(const net::HttpResponse& response,
                            std::optional<net::HttpError>* error);
    // Logs an error the attempts did not expect and notes the failure: a failed disk operation
    // (`kind` DiskFull or WriteRefused) as a file that could not be written, anything else as
    // an unexpected error. `where` says in plain words where it happened.
    void unexpected_error(const QString& what, const QString& where, FailureKind kind);

    // ---- The steps before the transfer (each may end the file) ----
    FileEnd wait_or_stop_at_start();
    FileEnd read_cookies();
    FileEnd skip_if_in_archive();
    FileEnd choose_name();
    FileEnd skip_by_file_kind();
    FileEnd create_target_folder();

    // ---- The transfer ----
    FileEnd download();
    // The attempts, each after its back-off; true when the file was downloaded (body_ holds
    // it then).
    bool run_attempts();
    // The back-off before attempt k + 1 (k >= 1); false when a cancel or skip ended it.
    bool wait_before_retry(int k, int attempts);
    // One attempt: the request, the answer and the body. `last` is the last attempt.
    Attempt attempt(bool last);
    net::HttpResponse send_request();
    // The whole body or the rest of a cut one is coming: in parts or as one stream.
    Attempt take_body(net::HttpResponse& response, bool last, std::optional<net::HttpError>* error);
    // The file in parts; a failed try falls back to one stream (a new `response`) unless it was
    // the last attempt or the disk refused the part file.
    Attempt download_in_parts(net::HttpResponse& response, int parts, bool last,
                              std::optional<net::HttpError>* error);
    Attempt read_single_stream(net::HttpResponse& response, std::optional<net::HttpError>* error);
    // The error of an attempt (if any): logged and kept; one not worth a retry ends the attempts.
    Attempt judge_error(const std::optional<net::HttpError>& error);

    // ---- After the transfer ----
    FileEnd report_final_progress();
    FileEnd end_if_interrupted();
    FileEnd end_if_failed();
    FileResult retry_later_result() const;

    // ---- The save ----
    FileEnd wait_before_digest_test();
    // The digest test, the digests lock first and the names lock inside it.
    FileEnd skip_digest_duplicate();
    FileEnd create_folder_again();
    FileEnd compress();
    FileEnd skip_same_file_in_place();
    FileEnd wait_before_write();
    FileResult write();
    // The next candidate name after final_name_ was found taken.
    void next_free_candidate();
    // Whether the file at `path` holds the content about to be saved.
    bool holds_this_content(const QString& path);
    // Writes the content into a part file unless it is in one already; the path, or the error.
    QString content_in_part_file(QString* error, int* error_number);
    // Gives the part file its final name (the next free one when another save took it).
    bool rename_to_final_name(const QString& content_path, QString* error, int* error_number);

    const WorkerControl w_;
    const WorkerOptions& o_;
    const FileEntry& file_info_;
    const QString target_folder_;
    const RequestHeaders& headers_;
    const QString post_id_;
    const EventFlagPtr skip_event_;
    const QString post_title_;
    const int file_index_;
    const int num_files_;
    const CounterCellPtr date_counter_;
    const std::optional<QString> forced_name_;
    const CounterCellPtr global_counter_;
    const QString api_name_;

    QString folder_;  // the target folder, fitted to the file system
    QString styled_;
    bool kept_original_ = false;
    bool date_numbered_ = false;  // the date-based style numbered the name from its counter
    std::optional<net::CookieMap> cookies_;
    Body body_;
    bool downloaded_ = false;
    qint64 total_ = 0;
    std::optional<net::HttpError> last_error_;
    // The attempts that sent their request so far.
    int attempts_made_ = 0;
    // A single stream that was cut, kept for the next attempt to continue (see stream_resume.h).
    Body held_;
    std::optional<ResumePoint> resume_;
    // Why the file failed, when a step other than an error answer decided it (disk space, the
    // folder, the write, an unexpected error).
    mutable QString failure_;
    mutable FailureKind failure_kind_ = FailureKind::Unexpected;
    // The errno value of the last disk operation of the single stream that failed.
    int spool_errno_ = 0;

    // The archive of the download folder (absent: none of this applies).
    QString archive_site_;
    QString server_path_;
    // The record of this file's part file that a later run may continue, while it stands;
    // whether the part file was kept for that run; the part paths this call registered.
    std::optional<PartialTransfer> partial_;
    bool part_kept_ = false;
    QStringList registered_parts_;
    // The validator of the single stream being read (absent: it cannot be continued later).
    std::optional<QString> stream_validator_;

    // What the save steps settle: the digest claim, the name (with .webp when compressed), the
    // WebP content, the free name found and the candidates tried for it.
    DigestClaim claim_;
    QString name_;
    std::optional<QByteArray> webp_;
    QString final_name_;
    int suffix_ = 0;
    int candidates_tried_ = 0;
    std::optional<QString> content_md5_;
};

QString SingleFileDownload::styled_name() {
    FileNameInputs in;
    in.api_name = api_name_;
    in.post_id = post_id_;
    in.post_title = post_title_;
    in.file_index_in_post = file_index_;
    in.num_files_in_this_post = num_files_;
    in.manga_mode_active = o_.settings->manga_mode_active;
    in.manga_filename_style = o_.settings->manga_filename_style;
    in.manga_date_prefix = o_.settings->manga_date_prefix;
    in.manga_date_file_counter_ref = date_counter_;
    in.manga_global_file_counter_ref = global_counter_;
    const StyledFileName styled = styled_file_name(in);
    for (const QString& line : styled.log_lines) {
        log(line);
    }
    kept_original_ = styled.kept_original;
    date_numbered_ = styled.date_numbered;
    return styled.name;
}

std::optional<QString> SingleFileDownload::filter_skip_line() const {
    if (o_.settings->download_thumbnails) {
        return std::nullopt;
    }
    const FileFilterMode mode = o_.settings->filter_mode;
    if (mode == FileFilterMode::Archive && !is_archive(api_name_)) {
        return QStringLiteral("   -> Filter Skip (Archive Mode): '%1' (Not an Archive).")
            .arg(api_name_);
    }
    if (mode == FileFilterMode::Image && !is_image(api_name_)) {
        return QStringLiteral("   -> Filter Skip: '%1' (Not Image).").arg(api_name_);
    }
    if (mode == FileFilterMode::Video && !is_video(api_name_)) {
        return QStringLiteral("   -> Filter Skip: '%1' (Not Video).").arg(api_name_);
    }
    if (mode == FileFilterMode::Audio && !is_audio(api_name_)) {
        return QStringLiteral("   -> Filter Skip: '%1' (Not Audio).").arg(api_name_);
    }
    if (o_.settings->skip_zip && is_zip(api_name_)) {
        return QStringLiteral("   -> Pref Skip: '%1' (ZIP).").arg(api_name_);
    }
    if (o_.settings->skip_rar && is_rar(api_name_)) {
        return QStringLiteral("   -> Pref Skip: '%1' (RAR).").arg(api_name_);
    }
    return std::nullopt;
}

bool SingleFileDownload::create_folder(QString* error, int* error_number) const {
    std::error_code code;
    const std::filesystem::path path(native_path(folder_).toStdString());
    std::filesystem::create_directories(path, code);
    if (code) {
        *error = QString::fromLocal8Bit(code.message().c_str());
        *error_number = code.value();
        return false;
    }
    if (!std::filesystem::is_directory(path, code)) {
        *error = QStringLiteral("not a directory");
        *error_number = ENOTDIR;
        return false;
    }
    return true;
}

net::HttpRequest SingleFileDownload::file_request() const {
    const DownloadTimings timings = download_timings();
    net::HttpRequest request;
    request.url = file_info_.url;
    request.headers = headers_;
    request.cookies = cookies_;
    request.cookie_domains = site_config::site_cookie_domains();
    request.connect_timeout_ms = static_cast<int>(timings.file_connect_timeout.count());
    request.read_timeout_ms = static_cast<int>(timings.file_read_timeout.count());
    // A cancel or a skip ends the transfer at once, also one that trickles in.
    for (const EventFlag* flag : {o_.run->cancellation_event.get(), skip_event_.get()}) {
        if (flag != nullptr) {
            request.stop_flags.push_back(flag);
        }
    }
    request.pause_flag = o_.run->pause_event.get();
    request.network = o_.run->network.get();
    request.log = [this](const QString& line) { log(line); };
    return request;
}

bool SingleFileDownload::take_resume_answer(const net::HttpResponse& response,
                                            std::optional<net::HttpError>* error) {
    qint64 whole = -1;
    net::HttpError refusal;
    const ResumeAnswer answer = judge_resume_answer(response, *resume_, &whole, &refusal);
    if (answer == ResumeAnswer::Continues) {
        if (whole >= 0) {
            total_ = whole;
        }
        return true;
    }
    // The whole body again (the server ignores ranges, or its copy changed), or an answer
    // that is not the rest: the held bytes are of no use any more.
    held_.discard();
    held_ = Body();
    resume_.reset();
    if (answer == ResumeAnswer::StartsOver) {
        log(QStringLiteral("   '%1' is sent whole again; the bytes kept are dropped.")
                .arg(api_name_));
        return true;
    }
    *error = refusal;
    return false;
}

void SingleFileDownload::unexpected_error(const QString& what, const QString& where,
                                          FailureKind kind) {
    note_failure(kind, (kind == FailureKind::Unexpected
                            ? QStringLiteral("unexpected error: %1")
                            : QStringLiteral("the file could not be written: %1"))
                           .arg(error_cause(what)));
    log(QStringLiteral("   ❌ Unexpected Download Error: %1: %2\n  while %3")
            .arg(api_name_, what, where));
}

// Reads a single stream in 1 MiB pieces: hashed on the side, kept in memory up to
// FILE_DOWNLOAD_MEMORY_LIMIT and spooled to a part file beyond.
StreamEnd SingleFileDownload::read_stream(net::HttpResponse& response, qint64 total, Body* body,
                                          QString* unexpected) {
    log(QStringLiteral("⬇️ Downloading (Single Stream): '%1' (Size: %2 MB if known) "
                       "[Base Name: '%3']")
            .arg(api_name_, size_mb(total), styled_));
    PieceHasher hasher;
    if (total == 0 || total > FILE_DOWNLOAD_READ_SIZE) {
        hasher.use_thread();
    }
    Spool spool;
    if (body->size > 0 && !continue_held_body(body, &hasher, &spool, unexpected)) {
        return StreamEnd::unexpected;
    }
    qint64 bytes = body->size;
    const QString chunk_context = QStringLiteral("Chunk download for '%1'").arg(api_name_);
    const Clock::time_point started = Clock::now();
    Clock::time_point last_progress = started;
    StreamEnd end = StreamEnd::finished;
    for (;;) {
        if (w_.hold_while_paused(chunk_context) || cancelled() || skip_set()) {
            end = StreamEnd::stopped;
            break;
        }
        // A small body gets a buffer of its own size: many small files are read one after
        // another, and memory that is not used costs time to map and unmap.
        QByteArray piece = hasher.take_buffer(
            total > 0 ? std::clamp<qint64>(total - bytes, 0, FILE_DOWNLOAD_READ_SIZE)
                      : FILE_DOWNLOAD_READ_SIZE);
        const qint64 got = response.read(piece, FILE_DOWNLOAD_READ_SIZE);
        if (got == 0) {
            break;
        }
        bytes += got;
        // A body without a length could go on until the disk is full: it stops while the
        // margin is still free. (A body with a length was checked before it began.)
        if ((spool.fd >= 0 || body->memory.size() + got > FILE_DOWNLOAD_MEMORY_LIMIT) &&
            !disk_space_left_for(spool.fd >= 0 ? got : body->memory.size() + got, bytes)) {
            end = StreamEnd::no_space;
            break;
        }
        if (!keep_piece(piece, got, total, body, &spool, unexpected)) {
            end = StreamEnd::unexpected;
            break;
        }
        hasher.add(std::move(piece));
        const Clock::time_point now = Clock::now();
        if (total > 0 && now - last_progress > FILE_PROGRESS_INTERVAL) {
            last_progress = now;
            w_.emit_event(WorkerEvent::file_progress(api_name_, file_progress_bytes(bytes, total)));
        }
    }
    spool.close();
    body->size = bytes;
    body->digest = hasher.finish();
    if (end == StreamEnd::finished && !response.ok()) {
        end = StreamEnd::failed;
    }
    return end;
}

// A body that continues a cut one: the digest starts over the bytes already held (read back
// from the part file when they were spooled), and the new ones are appended.
bool SingleFileDownload::continue_held_body(Body* body, PieceHasher* hasher, Spool* spool,
                                            QString* unexpected) {
    if (!body->in_file()) {
        hasher->add(QByteArray(body->memory));
        return true;
    }
    QFile held(body->part_path);
    if (!held.open(QIODevice::ReadOnly)) {
        *unexpected =
            QStringLiteral("cannot read '%1' back: %2").arg(body->part_path, held.errorString());
        return false;
    }
    for (qint64 left = body->size; left > 0;) {
        QByteArray piece = held.read(std::min(left, FILE_DOWNLOAD_READ_SIZE));
        if (piece.isEmpty()) {
            *unexpected =
                QStringLiteral("'%1' is shorter than the bytes held").arg(body->part_path);
            return false;
        }
        left -= piece.size();
        hasher->add(std::move(piece));
    }
    spool->fd =
        ::open(QFile::encodeName(body->part_path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (spool->fd < 0) {
        spool_errno_ = errno;
        *unexpected = QStringLiteral("cannot append to '%1': %2")
                          .arg(body->part_path, errno_text(spool_errno_));
        return false;
    }
    return true;
}

// The piece into memory, or into the part file once the body outgrows the memory limit (what
// memory held then goes first).
bool SingleFileDownload::keep_piece(const QByteArray& piece, qint64 got, qint64 total, Body* body,
                                    Spool* spool, QString* unexpected) {
    // A large body that a later run could continue goes to its part file from the first byte:
    // what arrived survives an interruption, however early it comes.
    const bool continuable =
        o_.run->archive && stream_validator_ && (total <= 0 || total > FILE_DOWNLOAD_MEMORY_LIMIT);
    if (spool->fd < 0 && (continuable || body->memory.size() + got > FILE_DOWNLOAD_MEMORY_LIMIT)) {
        QString error;
        spool->fd = claim_part(styled_, &body->part_path, &error, &spool_errno_);
        if (spool->fd >= 0) {
            record_part(*body, total);
        }
        int write_error = 0;
        if (spool->fd < 0) {
            *unexpected = error;
        } else if (!write_fully(spool->fd, body->memory.constData(), body->memory.size(), -1,
                                &write_error)) {
            spool_errno_ = write_error;
            *unexpected = QStringLiteral("write to '%1' failed: %2")
                              .arg(body->part_path, errno_text(write_error));
        }
        body->memory = QByteArray();
    }
    if (unexpected->isEmpty()) {
        int write_error = 0;
        if (spool->fd >= 0) {
            if (!write_fully(spool->fd, piece.constData(), got, -1, &write_error)) {
                spool_errno_ = write_error;
                *unexpected = QStringLiteral("write to '%1' failed: %2")
                                  .arg(body->part_path, errno_text(write_error));
            }
        } else {
            body->memory.append(piece);
        }
    }
    return unexpected->isEmpty();
}

bool SingleFileDownload::disk_space_left_for(qint64 more, qint64 so_far) const {
    const std::optional<qint64> free = free_disk_space(folder_);
    if (!free || *free - more >= DISK_SPACE_MARGIN) {
        return true;
    }
    note_failure(FailureKind::DiskFull, QStringLiteral("not enough disk space"));
    if (so_far == 0) {
        log(QStringLiteral("   ❌ Not enough disk space for '%1': %2 MB needed, %3 MB free in "
                           "'%4' (%5 MB are kept free).")
                .arg(api_name_, size_mb(more), size_mb(*free), folder_,
                     size_mb(DISK_SPACE_MARGIN)));
    } else {
        log(QStringLiteral("   ❌ Not enough disk space for '%1': stopped after %2 MB, %3 MB free "
                           "in '%4' (%5 MB are kept free).")
                .arg(api_name_, size_mb(so_far), size_mb(*free), folder_,
                     size_mb(DISK_SPACE_MARGIN)));
    }
    return false;
}

void SingleFileDownload::record_saved(const QString& path, qint64 size, const QString& md5) const {
    if (!o_.run->archive || server_path_.isEmpty()) {
        return;
    }
    ArchivedFile file;
    file.site = archive_site_;
    file.server_path = server_path_;
    file.service = o_.post_data.value(QLatin1String("service")).toString();
    if (file.service.isEmpty()) {
        file.service = o_.settings->service;
    }
    const QJsonValue user = o_.post_data.value(QLatin1String("user"));
    file.user_id = user.isString() ? user.toString() : o_.settings->user_id;
    file.post_id = post_id_;
    file.saved_path = o_.run->archive->relative_path(path);
    file.size = size;
    file.md5 = md5;
    if (!file.saved_path.isEmpty()) {
        o_.run->archive->record_file(file);
    }
}

void SingleFileDownload::take_up_earlier_part() {
    if (!o_.run->archive || resume_) {
        return;
    }
    const QString part_path = join_path(folder_, styled_ + QStringLiteral(".part"));
    const QString relative = o_.run->archive->relative_path(part_path);
    if (relative.isEmpty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_parts_in_use_mutex);
    if (g_parts_in_use.contains(part_path) || !path_exists(part_path)) {
        return;  // a transfer of this run writes it, or nothing was left
    }
    const std::optional<PartialTransfer> partial =
        o_.run->archive->find_partial(file_info_.url, relative);
    const QFileInfo left(part_path);
    const qint64 held = left.isFile() ? left.size() : -1;
    if (partial && !partial->validator.isEmpty() && held > 0 &&
        (partial->announced_size <= 0 || held < partial->announced_size)) {
        g_parts_in_use.insert(part_path);
        registered_parts_ << part_path;
        partial_ = partial;
        held_.part_path = part_path;
        held_.size = held;
        resume_ = ResumePoint{held, partial->validator};
        total_ = partial->announced_size > 0 ? partial->announced_size : 0;
        log(QStringLiteral("   Found '%1' left by an earlier run (%2 MB): continuing it.")
                .arg(last_component(part_path), size_mb(held)));
        return;
    }
    // Left by a run that could not be continued (no validator, a multi-part download, a part
    // as long as the whole file): it goes, and the file is fetched from its start.
    if (partial) {
        o_.run->archive->remove_partial(partial->address, partial->part_path);
    }
    if (left.isFile() && remove_file(part_path)) {
        log(QStringLiteral("   Removed '%1' left by an earlier run (it cannot be continued).")
                .arg(last_component(part_path)));
    }
}

void SingleFileDownload::record_part(const Body& body, qint64 total) {
    if (!o_.run->archive || !stream_validator_ || !body.in_file()) {
        return;
    }
    PartialTransfer partial;
    partial.address = file_info_.url;
    partial.part_path = o_.run->archive->relative_path(body.part_path);
    partial.announced_size = total > 0 ? total : -1;
    partial.validator = *stream_validator_;
    if (!partial.part_path.isEmpty() && o_.run->archive->record_partial(partial)) {
        partial_ = partial;
    }
}

void SingleFileDownload::drop_body(Body& body) {
    const bool keep = body.in_file() && partial_ && o_.run->archive && cancelled() &&
                      o_.run->keep_resumable_parts && o_.run->keep_resumable_parts->is_set() &&
                      o_.run->archive->relative_path(body.part_path) == partial_->part_path;
    if (!keep) {
        // A part file of some size that a cancel takes away is worth a word: the bytes are gone.
        if (cancelled() && body.in_file()) {
            const QString part = body.part_path;
            const qint64 held = QFileInfo(part).size();
            if (body.discard().isEmpty() && held >= FILE_DOWNLOAD_READ_SIZE) {
                log(QStringLiteral("   Removed '%1' (%2 MB received): the download was "
                                   "cancelled, so the file starts over next time.")
                        .arg(part, size_mb(held)));
            }
            return;
        }
        body.discard();
        return;
    }
    if (body.part_handle) {
        body.part_handle->close();
        body.part_handle.reset();
    }
    log(QStringLiteral("   Kept '%1' (%2 MB) for a later run into this folder to continue.")
            .arg(body.part_path, size_mb(QFileInfo(body.part_path).size())));
    body.part_path.clear();
    body.memory = QByteArray();
    part_kept_ = true;
}

// The attempts. Returns whether the file was downloaded (body_ then holds it).
bool SingleFileDownload::run_attempts() {
    const int attempts = FILE_DOWNLOAD_MAX_RETRIES + 1;
    for (int k = 0; k < attempts; ++k) {
        if (w_.hold_while_paused(QStringLiteral("File download attempt for '%1'").arg(api_name_)) ||
            cancelled() || skip_set()) {
            return false;
        }
        if (k > 0 && !wait_before_retry(k, attempts)) {
            return false;
        }
        attempts_made_ = k + 1;
        w_.emit_event(WorkerEvent::file_download_status(true));
        // Every attempt that sent its request ends with the status false.
        struct StatusOff {
            const WorkerControl& control;
            ~StatusOff() { control.emit_event(WorkerEvent::file_download_status(false)); }
        } status_off{w_};
        const Attempt end = attempt(k == attempts - 1);
        if (end != Attempt::goes_on) {
            return end == Attempt::succeeded;
        }
    }
    return false;
}

bool SingleFileDownload::wait_before_retry(int k, int attempts) {
    log(QStringLiteral("   Retrying download for '%1' (Overall Attempt %2/%3)...")
            .arg(api_name_)
            .arg(k + 1)
            .arg(attempts));
    const auto wait = scaled_retry_wait(FILE_DOWNLOAD_RETRY_BASE_DELAY * (1 << (k - 1)));
    // The file's progress line says what it waits for, rather than its last figures.
    w_.emit_event(WorkerEvent::file_progress(
        api_name_, file_progress_retry_wait(
                       RetryWait{static_cast<int>((wait.count() + 999) / 1000), k + 1, attempts})));
    return !(sleep_unless_set(o_.run->cancellation_event.get(), wait) || skip_set());
}

Attempt SingleFileDownload::attempt(bool last) {
    try {
        net::HttpResponse response = send_request();
        std::optional<net::HttpError> error;
        if (!response.ok()) {
            error = response.error();
        } else if (resume_ && !take_resume_answer(response, &error)) {
            response.close();
        } else if (!resume_ && (error = not_whole_file(response))) {
            response.close();
        } else {
            const Attempt end = take_body(response, last, &error);
            if (end != Attempt::goes_on) {
                return end;
            }
        }
        return judge_error(error);
    } catch (const std::exception& failure) {
        unexpected_error(QString::fromUtf8(failure.what()),
                         QStringLiteral("downloading the file (download attempt)"),
                         FailureKind::Unexpected);
        return Attempt::ended;
    }
}

net::HttpResponse SingleFileDownload::send_request() {
    net::HttpRequest request = file_request();
    if (resume_) {
        ask_for_rest(&request, *resume_);
        log(QStringLiteral("   Continuing '%1' from byte %2 (%3 MB kept).")
                .arg(api_name_)
                .arg(resume_->offset)
                .arg(size_mb(resume_->offset)));
    }
    return net::http_get(request);
}

Attempt SingleFileDownload::take_body(net::HttpResponse& response, bool last,
                                      std::optional<net::HttpError>* error) {
    // A continuation keeps the size its answer gave; a whole body brings its own.
    if (!resume_) {
        total_ = response.content_length().value_or(0);
    }
    const qint64 held = resume_ ? resume_->offset : 0;
    if (total_ > 0 && !disk_space_left_for(total_ - held, 0)) {
        response.close();
        return Attempt::ended;
    }
    const int parts = std::min(o_.settings->num_file_threads, MAX_PARTS_FOR_MULTIPART_DOWNLOAD);
    const bool multipart = !resume_ && MULTIPART_DOWNLOADER_AVAILABLE &&
                           o_.settings->allow_multipart_download && parts > 1 &&
                           total_ > MIN_SIZE_FOR_MULTIPART_DOWNLOAD &&
                           response.headers()
                               .value(QStringLiteral("Accept-Ranges"))
                               .contains(QLatin1String("bytes"), Qt::CaseInsensitive);
    if (w_.hold_while_paused(QStringLiteral("Multipart decision for '%1'").arg(api_name_))) {
        return Attempt::ended;
    }
    if (multipart) {
        const Attempt end = download_in_parts(response, parts, last, error);
        if (end != Attempt::goes_on || *error) {
            return end;
        }
    }
    return read_single_stream(response, error);
}

Attempt SingleFileDownload::download_in_parts(net::HttpResponse& response, int parts, bool last,
                                              std::optional<net::HttpError>* error) {
    response.close();
    response = net::HttpResponse();
    w_.emit_event(WorkerEvent::file_download_status(false));
    QString part_path;
    QString claim_error;
    int claim_errno = 0;
    const int fd = claim_part(styled_, &part_path, &claim_error, &claim_errno);
    if (fd < 0) {
        unexpected_error(claim_error, QStringLiteral("downloading the file (part file)"),
                         disk_failure_kind(claim_errno));
        return Attempt::ended;
    }
    ::close(fd);
    MultipartSettings settings;
    settings.num_parts = parts;
    settings.emitter = o_.emitter;
    settings.cancellation_event = o_.run->cancellation_event.get();
    settings.skip_event = skip_event_.get();
    settings.pause_event = o_.run->pause_event.get();
    settings.log = w_.log_callback();
    settings.network = o_.run->network.get();
    MultipartRequest request;
    request.file_url = file_info_.url;
    request.save_path = part_path.left(part_path.size() - 5);
    request.total_size = total_;
    request.headers = headers_;
    request.api_original_filename = api_name_;
    request.cookies = cookies_;
    MultipartResult parts_result;
    try {
        parts_result = download_file_in_parts(settings, request);
    } catch (...) {
        remove_file(part_path);  // claimed above; nobody else removes it now
        throw;
    }
    if (parts_result.success) {
        body_.part_path = part_path;
        body_.part_handle = std::move(parts_result.file);
        body_.multipart = true;
        body_.size = parts_result.bytes;
        body_.digest = *parts_result.digest;
        return Attempt::succeeded;
    }
    remove_file(part_path);  // normally gone already
    if (!parts_result.write_error.isEmpty()) {
        // The disk refused the part file (full, or over a size limit): another try, in parts
        // or as one stream, would only fill it up again.
        unexpected_error(parts_result.write_error,
                         QStringLiteral("downloading the file (part file)"),
                         disk_failure_kind(parts_result.write_errno));
        return Attempt::ended;
    }
    if (last) {
        return Attempt::ended;
    }
    log(QStringLiteral("   Multi-part download attempt failed for '%1'. Retrying with single "
                       "stream.")
            .arg(api_name_));
    response = net::http_get(file_request());
    if (!response.ok()) {
        *error = response.error();
    } else if ((*error = not_whole_file(response))) {
        response.close();
    }
    return Attempt::goes_on;
}

Attempt SingleFileDownload::read_single_stream(net::HttpResponse& response,
                                               std::optional<net::HttpError>* error) {
    Body body = resume_ ? std::move(held_) : Body();
    std::optional<QString> validator = resume_validator(response.headers());
    if (!validator && resume_) {
        validator = resume_->validator;
    }
    resume_.reset();
    stream_validator_ = validator;
    QString unexpected;
    const StreamEnd end = read_stream(response, total_, &body, &unexpected);
    if (end == StreamEnd::unexpected) {
        body.discard();
        unexpected_error(unexpected, QStringLiteral("downloading the file (spooling the body)"),
                         disk_failure_kind(spool_errno_));
        return Attempt::ended;
    }
    if (end == StreamEnd::no_space) {
        body.discard();  // its line is logged; the part file goes
        return Attempt::ended;
    }
    // A pause that comes once the whole body is here keeps it: the save waits for the resume
    // (or a cancel) at its own pause check.
    if (cancelled() || skip_set() || (pause_set() && end != StreamEnd::finished)) {
        drop_body(body);
        return Attempt::ended;
    }
    if (end == StreamEnd::failed) {
        *error = response.error();
        // Cut on the way: the next attempt asks for the rest of the same copy.
        if ((*error)->is_retryable() && validator && body.size > 0 && total_ > 0 &&
            body.size < total_) {
            resume_ = ResumePoint{body.size, *validator};
            held_ = std::move(body);
        } else {
            body.discard();
        }
    } else if (end == StreamEnd::finished &&
               (body.size > 0 || (total_ == 0 && response.status() == 200))) {
        body_ = std::move(body);
        return Attempt::succeeded;
    } else {
        body.discard();  // nothing arrived: the next attempt follows
    }
    return Attempt::goes_on;
}

Attempt SingleFileDownload::judge_error(const std::optional<net::HttpError>& error) {
    if (!error) {
        return Attempt::goes_on;
    }
    if (error->kind == net::HttpErrorKind::Cancelled) {
        return Attempt::ended;  // cancelled or skipped: the interrupted outcome says so
    }
    last_error_ = error;
    if (error->is_retryable()) {
        log(QStringLiteral("   ❌ Download Error (Retryable): %1. Error: %2")
                .arg(api_name_, error->message));
        return Attempt::goes_on;
    }
    log(QStringLiteral("   ❌ Download Error (Non-Retryable): %1. Error: %2")
            .arg(api_name_, error->message));
    return Attempt::ended;
}

FileResult SingleFileDownload::run() {
    FileResult result = run_steps();
    // The record of a part file goes with its file, unless the file was kept to be continued.
    if (partial_ && !part_kept_ && o_.run->archive) {
        o_.run->archive->remove_partial(partial_->address, partial_->part_path);
    }
    return result;
}

FileResult SingleFileDownload::run_steps() {
    // The steps in their order; the first that ends the file gives its result.
    using Step = FileEnd (SingleFileDownload::*)();
    static const Step kSteps[] = {
        &SingleFileDownload::wait_or_stop_at_start,
        &SingleFileDownload::read_cookies,
        &SingleFileDownload::skip_if_in_archive,
        &SingleFileDownload::choose_name,
        &SingleFileDownload::skip_by_file_kind,
        &SingleFileDownload::create_target_folder,
        &SingleFileDownload::download,
        &SingleFileDownload::report_final_progress,
        &SingleFileDownload::end_if_interrupted,
        &SingleFileDownload::end_if_failed,
        &SingleFileDownload::wait_before_digest_test,
        &SingleFileDownload::skip_digest_duplicate,
        &SingleFileDownload::create_folder_again,
        &SingleFileDownload::compress,
        &SingleFileDownload::skip_same_file_in_place,
        &SingleFileDownload::wait_before_write,
    };
    FileEnd end;
    for (const Step step : kSteps) {
        if ((end = (this->*step)())) {
            break;
        }
    }
    FileResult result = end ? std::move(*end) : write();
    // A digest claimed for a save that did not happen is free again for a waiting copy.
    claim_.release();
    return result;
}

// A paused, cancelled or skipped file does not start.
FileEnd SingleFileDownload::wait_or_stop_at_start() {
    const QString prep_name =
        file_info_.name.isEmpty() ? QStringLiteral("unknown file") : file_info_.name;
    if (w_.hold_while_paused(QStringLiteral("File download prep for '%1'").arg(prep_name)) ||
        cancelled() || skip_set()) {
        return skipped(QString());
    }
    return std::nullopt;
}

// The cookies, read once for the whole file; the target folder fitted to the file system.
FileEnd SingleFileDownload::read_cookies() {
    if (o_.settings->use_cookie) {
        cookies_ = prepare_cookies_for_request(o_.settings->use_cookie, o_.settings->cookie_text,
                                               o_.settings->selected_cookie_file,
                                               o_.settings->app_base_dir, w_.log_callback());
    }
    folder_ = fit_folder_path_to_filesystem(target_folder_);
    return std::nullopt;
}

// Saved into this folder (by an earlier run or earlier in this one) and still there: no request
// at all.
FileEnd SingleFileDownload::skip_if_in_archive() {
    if (!o_.run->archive) {
        return std::nullopt;
    }
    archive_site_ = archive_site_of(o_.settings->api_url_input);
    server_path_ = archive_server_path(file_info_.url);
    const std::optional<ArchivedFile> saved =
        o_.run->archive->find_file(archive_site_, server_path_);
    if (saved && o_.run->archive->is_present(*saved)) {
        log((o_.run->archive->recorded_by_this_run(archive_site_, server_path_)
                 ? QStringLiteral("   -> Skip (already saved in this run): '%1' → '%2'")
                 : QStringLiteral("   -> Skip (saved by an earlier run): '%1' → '%2'"))
                .arg(api_name_, saved->saved_path));
        return skipped_as_present(api_name_);
    }
    return std::nullopt;
}

// The styled name: the forced one of a retry, else (after the skip words on the API name) the
// name of the file's style.
FileEnd SingleFileDownload::choose_name() {
    if (forced_name_) {
        styled_ = safe_disk_file_name(*forced_name_);
        log(QStringLiteral("   Retrying with forced filename: '%1'").arg(styled_));
        return std::nullopt;
    }
    if (!o_.settings->skip_words_list.isEmpty() &&
        (o_.settings->skip_words_scope == SkipWordsScope::Files ||
         o_.settings->skip_words_scope == SkipWordsScope::Both)) {
        for (const QString& word : o_.settings->skip_words_list) {
            if (!word.isEmpty() && api_name_.contains(word, Qt::CaseInsensitive)) {
                log(QStringLiteral("   -> Skip File (Keyword in Original Name '%1'): '%2'. "
                                   "Scope: %3")
                        .arg(word, api_name_, o_.settings->skip_words_scope.text()));
                return skipped(api_name_);
            }
        }
    }
    styled_ = on_disk(styled_name());
    return std::nullopt;
}

// The file-kind filters and the archive preferences.
FileEnd SingleFileDownload::skip_by_file_kind() {
    if (const std::optional<QString> line = filter_skip_line()) {
        log(*line);
        return skipped(api_name_);
    }
    return std::nullopt;
}

FileEnd SingleFileDownload::create_target_folder() {
    QString folder_error;
    int folder_errno = 0;
    if (!create_folder(&folder_error, &folder_errno)) {
        log(QStringLiteral("   ❌ Critical error creating directory '%1': %2. Skipping file '%3'.")
                .arg(folder_, folder_error, api_name_));
        note_failure(
            disk_failure_kind(folder_errno),
            QStringLiteral("the folder could not be created: %1").arg(error_cause(folder_error)));
        return failed(skipped(api_name_));
    }
    return std::nullopt;
}

// The attempts, continuing what an earlier run left when it can be continued.
FileEnd SingleFileDownload::download() {
    take_up_earlier_part();
    downloaded_ = run_attempts();
    return std::nullopt;
}

FileEnd SingleFileDownload::report_final_progress() {
    const qint64 size = downloaded_ ? body_.size : 0;
    const qint64 final_total = (downloaded_ && total_ > 0) ? total_ : size;
    w_.emit_event(WorkerEvent::file_progress(api_name_, file_progress_bytes(size, final_total)));
    if (!downloaded_) {
        // Nothing more is fetched for it: its line goes (a complete one goes by its figures).
        w_.emit_event(WorkerEvent::file_progress(api_name_, file_progress_absent()));
    }
    return std::nullopt;
}

FileEnd SingleFileDownload::end_if_interrupted() {
    if (cancelled() || skip_set() || (pause_set() && !downloaded_)) {
        log(QStringLiteral("   ⚠️ Download process interrupted for %1.").arg(api_name_));
        note_unfinished();
        drop_body(body_);
        drop_body(held_);
        return skipped(styled_, kept_original_);
    }
    return std::nullopt;
}

// Not downloaded: failed, with a retry job after an early end of the stream.
FileEnd SingleFileDownload::end_if_failed() {
    if (downloaded_) {
        return std::nullopt;
    }
    // The attempts that were made: an error not worth another attempt (an answer such as 404,
    // a write the disk refused, too little space) ends them after the first.
    log((attempts_made_ == 1 ? QStringLiteral("❌ Download failed for '%1' after %2 attempt.")
                             : QStringLiteral("❌ Download failed for '%1' after %2 attempts."))
            .arg(api_name_)
            .arg(attempts_made_));
    note_unfinished();
    body_.discard();
    if (last_error_ && last_error_->kind == net::HttpErrorKind::IncompleteBody) {
        log(QStringLiteral("   Marking '%1' for potential retry later due to an early end of the "
                           "stream: %2")
                .arg(api_name_, last_error_->message));
        return failed(retry_later_result());
    }
    return failed(skipped(styled_, kept_original_));
}

FileResult SingleFileDownload::retry_later_result() const {
    FileResult result =
        outcome(0, styled_, kept_original_, FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER);
    RetryJob job;
    job.file_info = file_info_;
    job.target_folder_path = target_folder_;
    job.headers = headers_;
    job.original_post_id_for_log = post_id_;
    job.post_title = post_title_;
    job.file_index_in_post = file_index_;
    job.num_files_in_this_post = num_files_;
    job.forced_filename_override = styled_;
    job.manga_mode_active_for_file = o_.settings->manga_mode_active;
    job.manga_filename_style_for_file = o_.settings->manga_filename_style;
    result.retry_job = std::move(job);
    return result;
}

FileEnd SingleFileDownload::wait_before_digest_test() {
    if (w_.hold_while_paused(QStringLiteral("Post-download hash check for '%1'").arg(api_name_))) {
        body_.discard();
        return skipped(styled_, kept_original_);
    }
    return std::nullopt;
}

// A digest that is neither saved nor being saved is claimed (claim_ holds it) and the body goes
// on to be saved; a copy that finishes during that save waits for its outcome instead of being
// written as well.
FileEnd SingleFileDownload::skip_digest_duplicate() {
    run_digest_test_hook(api_name_);
    std::unique_lock<std::mutex> hashes_lock(*o_.run->saved_files.downloaded_file_hashes_lock);
    for (;;) {
        const DigestTest test = test_and_claim_digest(
            o_.run->saved_files.downloaded_file_hashes,
            o_.run->saved_files.downloaded_file_hashes_lock, hashes_lock, body_.digest, &claim_);
        if (test == DigestTest::claimed) {
            return std::nullopt;
        }
        // A digest counts as saved only while a file with this content is in the folder: one
        // deleted or changed since (in a shell, between two Starts of one window session) is
        // forgotten, and this body is saved in its place. The archive knows where each is.
        if (test == DigestTest::saved && o_.run->archive &&
            !o_.run->archive->find_by_digest(body_.digest)) {
            o_.run->saved_files.downloaded_file_hashes->remove(body_.digest);
            continue;
        }
        if (test == DigestTest::saved) {
            log(QStringLiteral("   -> Skip Saving Duplicate (Hash Match): '%1' (Hash: %2...).")
                    .arg(api_name_, body_.digest.left(8)));
            {
                std::lock_guard<std::mutex> names_lock(*o_.run->saved_files.downloaded_files_lock);
                o_.run->saved_files.downloaded_files->insert(styled_);
            }
            hashes_lock.unlock();
            // The content is in the folder already: a later run skips this address too.
            if (o_.run->archive) {
                if (const std::optional<ArchivedFile> copy =
                        o_.run->archive->find_by_digest(body_.digest)) {
                    record_saved(o_.run->archive->absolute_path(*copy), copy->size, copy->md5);
                }
            }
            const QString part = body_.part_path;
            const QString error = body_.discard();
            if (!error.isEmpty()) {
                log(QStringLiteral("  -> Failed to remove .part file for hash duplicate: %1")
                        .arg(part));
            }
            return skipped_as_present(styled_, kept_original_);
        }
        // Another copy is being saved: wait for its outcome, as watchful of cancel, skip and
        // pause as every other wait.
        if (cancelled() || skip_set()) {
            hashes_lock.unlock();
            log(QStringLiteral("   ⚠️ Download process interrupted for %1.").arg(api_name_));
            body_.discard();
            return skipped(styled_, kept_original_);
        }
        if (pause_set()) {
            hashes_lock.unlock();
            if (w_.hold_while_paused(
                    QStringLiteral("Post-download hash check for '%1'").arg(api_name_))) {
                body_.discard();
                return skipped(styled_, kept_original_);
            }
            hashes_lock.lock();
            continue;
        }
        wait_for_digest_save(o_.run->saved_files.downloaded_file_hashes_lock, hashes_lock,
                             body_.digest, kDigestSaveWaitPoll);
    }
}

// The folder again: it may have been removed meanwhile.
FileEnd SingleFileDownload::create_folder_again() {
    QString folder_error;
    int folder_errno = 0;
    if (!create_folder(&folder_error, &folder_errno)) {
        log(QStringLiteral("   ❌ Critical error creating directory '%1': %2. Skipping file '%3'.")
                .arg(folder_, folder_error, api_name_));
        body_.discard();
        note_failure(
            disk_failure_kind(folder_errno),
            QStringLiteral("the folder could not be created: %1").arg(error_cause(folder_error)));
        return failed(skipped(api_name_));
    }
    return std::nullopt;
}

// A large image becomes WebP when asked for and clearly smaller; name_ then ends in ".webp".
FileEnd SingleFileDownload::compress() {
    name_ = styled_;
    if (!(is_image(api_name_) && o_.settings->compress_images && image_compression_available() &&
          body_.size > IMAGE_COMPRESSION_THRESHOLD)) {
        return std::nullopt;
    }
    log(QStringLiteral("   Compressing '%1' (%2 MB)...").arg(api_name_, size_mb(body_.size)));
    if (w_.hold_while_paused(QStringLiteral("Image compression for '%1'").arg(api_name_))) {
        body_.discard();
        return skipped(styled_, kept_original_);
    }
    QString error;
    QString skip_reason;
    std::optional<QByteArray> encoded;
    if (body_.size > kMaxImageBytesToCompress) {
        error = QStringLiteral("image too large to decode");
    } else if (body_.in_file()) {
        // Decoded straight from the part file, which is never read into memory whole.
        QFile source(body_.part_path);
        if (source.open(QIODevice::ReadOnly)) {
            encoded = encode_webp(&source, &error, &skip_reason);
        } else {
            error = source.errorString();
        }
    } else {
        QBuffer source;
        source.setData(body_.memory);  // shares the bytes, no copy
        source.open(QIODevice::ReadOnly);
        encoded = encode_webp(&source, &error, &skip_reason);
    }
    if (!skip_reason.isEmpty()) {
        log(QStringLiteral("   Compression skipped: %1. Saving original.").arg(skip_reason));
    } else if (encoded) {
        if (static_cast<double>(encoded->size()) <
            WEBP_KEEP_RATIO * static_cast<double>(body_.size)) {
            log(QStringLiteral("   Compression success: %1 MB.").arg(size_mb(encoded->size())));
            webp_ = std::move(encoded);
            name_ = safe_disk_file_name(split_extension(styled_).base + QStringLiteral(".webp"));
            log(QStringLiteral("   Updated filename (compressed): %1").arg(name_));
        } else {
            log(QStringLiteral("   Compression skipped: WebP not significantly smaller."));
        }
    } else {
        log(QStringLiteral("❌ Compression failed for '%1': %2. Saving original.")
                .arg(api_name_, error));
    }
    return std::nullopt;
}

// A free name. An existing file is never replaced: a name numbered by the date-based style
// takes the counter's next number instead (files of an earlier run may hold the numbers the
// scan could not see), every other name a numeric suffix. A taken name that holds this very
// content (an earlier run saved it, perhaps without living to record it, or the folder was
// filled before it had an archive) gets no copy: the file ends here.
FileEnd SingleFileDownload::skip_same_file_in_place() {
    final_name_ = name_;
    while (path_exists(join_path(folder_, final_name_)) &&
           candidates_tried_ < MAX_FREE_NAME_CANDIDATES) {
        const QString taken_path = join_path(folder_, final_name_);
        if (holds_this_content(taken_path)) {
            log(QStringLiteral("   -> Skip Saving Duplicate (same file in place): '%1' is "
                               "'%2' already.")
                    .arg(api_name_, final_name_));
            body_.discard();
            // Recorded before the digest counts as saved: a copy waiting on it looks for the
            // file in the archive.
            record_saved(taken_path, webp_ ? webp_->size() : body_.size, body_.digest);
            claim_.mark_saved();
            {
                std::lock_guard<std::mutex> names_lock(*o_.run->saved_files.downloaded_files_lock);
                o_.run->saved_files.downloaded_files->insert(styled_);
            }
            return skipped_as_present(final_name_, kept_original_);
        }
        next_free_candidate();
    }
    if (!date_numbered_ && final_name_ != name_) {
        log(QStringLiteral("     Applied numeric suffix in '%1': '%2' (was '%3')")
                .arg(last_component(folder_), final_name_, name_));
    }
    return std::nullopt;
}

void SingleFileDownload::next_free_candidate() {
    ++candidates_tried_;
    const QString was = final_name_;
    if (date_numbered_) {
        final_name_ =
            on_disk(date_based_file_name(o_.settings->manga_date_prefix, date_counter_->take_next(),
                                         split_extension(name_).extension));
        log(QStringLiteral("     Applied next free number in '%1': '%2' (was '%3')")
                .arg(last_component(folder_), final_name_, was));
    } else {
        final_name_ = name_with_suffix(name_, ++suffix_);
    }
}

bool SingleFileDownload::holds_this_content(const QString& path) {
    const QFileInfo taken(path);
    if (!taken.isFile() || taken.size() != (webp_ ? webp_->size() : body_.size)) {
        return false;
    }
    if (!content_md5_) {
        content_md5_ = webp_
                           ? QString::fromLatin1(
                                 QCryptographicHash::hash(*webp_, QCryptographicHash::Md5).toHex())
                           : body_.digest;
    }
    return file_md5(path) == content_md5_;
}

FileEnd SingleFileDownload::wait_before_write() {
    if (w_.hold_while_paused(QStringLiteral("File saving for '%1'").arg(final_name_))) {
        body_.discard();
        return skipped(final_name_, kept_original_);
    }
    return std::nullopt;
}

// The write: the content goes into a part file first, which then takes the final name in one
// step that never replaces another file (the date-based style replaces on purpose).
FileResult SingleFileDownload::write() {
    QString error;
    int error_number = 0;
    const QString content_path = content_in_part_file(&error, &error_number);
    if (body_.part_handle) {
        body_.part_handle->close();
        body_.part_handle.reset();
    }
    if (!error.isEmpty() || !rename_to_final_name(content_path, &error, &error_number)) {
        log(QStringLiteral("❌ Save Fail for '%1': %2").arg(final_name_, error));
        note_unfinished();
        // The final name never held a partial file: only the part files are ours to remove.
        if (!content_path.isEmpty() && content_path != body_.part_path) {
            remove_file(content_path);
        }
        body_.discard();
        note_failure(disk_failure_kind(error_number),
                     QStringLiteral("the file could not be written: %1").arg(error_cause(error)));
        return failed(outcome(0, QString(), kept_original_, FILE_DOWNLOAD_STATUS_SKIPPED));
    }
    if (content_path != body_.part_path && body_.in_file()) {
        const QString part = body_.part_path;
        QString remove_error;
        if (!remove_file(part, &remove_error)) {
            log(QStringLiteral("  -> Failed to remove .part after compression: %1")
                    .arg(remove_error));
        }
    }
    body_.part_path.clear();
    keep_for_reuse(std::move(body_.memory), FILE_DOWNLOAD_READ_SIZE);
    body_.memory = QByteArray();
    const qint64 saved_size = webp_ ? webp_->size() : body_.size;
    // In place under its final name: now the archive may say so, before the digest counts as
    // saved (a copy waiting on it looks for the file in the archive).
    record_saved(join_path(folder_, final_name_), saved_size, body_.digest);
    claim_.mark_saved();  // the digest enters the set; copies waiting on it are duplicates
    {
        std::lock_guard<std::mutex> names_lock(*o_.run->saved_files.downloaded_files_lock);
        o_.run->saved_files.downloaded_files->insert(styled_);
    }
    log(QStringLiteral("✅ Saved: '%1' (from '%2', %3 MB) in '%4'")
            .arg(final_name_, api_name_, size_mb(body_.size), last_component(folder_)));
    const std::chrono::milliseconds rest = download_timings().file_saved_rest;
    if (rest.count() > 0) {
        std::this_thread::sleep_for(rest);
    }
    FileResult result = outcome(1, final_name_, kept_original_, FILE_DOWNLOAD_STATUS_SUCCESS);
    result.report.outcome = FileOutcome::Saved;
    result.report.saved_path = join_path(folder_, final_name_);
    result.report.bytes = saved_size;
    result.report.md5 = body_.digest;
    return result;
}

QString SingleFileDownload::content_in_part_file(QString* error, int* error_number) {
    if (!webp_ && body_.in_file()) {
        return body_.part_path;
    }
    const QByteArray& data = webp_ ? *webp_ : body_.memory;
    QString content_path;
    const int fd = claim_part(webp_ ? name_ : styled_, &content_path, error, error_number);
    if (fd < 0) {
        return content_path;
    }
    int write_error = 0;
    if (!write_fully(fd, data.constData(), data.size(), -1, &write_error)) {
        *error = errno_text(write_error);
        *error_number = write_error;
    }
    if (::close(fd) != 0 && error->isEmpty()) {
        *error_number = errno;
        *error = errno_text(*error_number);
    }
    if (!error->isEmpty()) {
        remove_file(content_path);
        content_path.clear();
    }
    return content_path;
}

bool SingleFileDownload::rename_to_final_name(const QString& content_path, QString* error,
                                              int* error_number) {
    for (;;) {
        const QString final_path = join_path(folder_, final_name_);
        const int rename_error = rename_no_replace(content_path, final_path);
        if (rename_error == EEXIST && candidates_tried_ < MAX_FREE_NAME_CANDIDATES) {
            // Another save took the name since it was found free: the next candidate.
            const QString was = final_name_;
            next_free_candidate();
            if (!date_numbered_) {
                log(QStringLiteral("     Applied numeric suffix in '%1': '%2' (was '%3')")
                        .arg(last_component(folder_), final_name_, was));
            }
            continue;
        }
        if (rename_error != 0) {
            *error = errno_text(rename_error);
            *error_number = rename_error;
            return false;
        }
        if (body_.multipart && !webp_) {
            log(QStringLiteral("   Renamed .part file to final: %1").arg(final_path));
        }
        return true;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void set_digest_test_hook_for_tests(std::function<void(const QString& api_name)> hook) {
    std::lock_guard<std::mutex> lock(g_digest_test_hook_mutex);
    g_digest_test_hook = std::move(hook);
}

FileResult download_single_file(const WorkerOptions& options, const SingleFileRequest& request) {
    SingleFileDownload download(options, request);
    FileResult result = download.run();
    result.report.post_id = request.original_post_id_for_log;
    result.report.server_path = QUrl(request.file_info.url).path();
    result.report.api_name = request.file_info.api_name();
    if (options.run->live_counts) {
        options.run->live_counts->count(result.report.outcome);
    }
    return result;
}
