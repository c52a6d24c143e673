// PostProcessorWorker::_download_single_file: naming, filters, the download attempts, the
// digest test, WebP compression and the save.

#include "engine/file_downloader.h"

#include "engine/disk_io.h"
#include "engine/file_downloader_digest.h"
#include "engine/image_support.h"
#include "engine/multipart_downloader.h"
#include "engine/names.h"
#include "engine/post_processor.h"
#include "engine/thread_pool.h"
#include "site/cookies.h"
#include "site/site_config.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef TOLVEX_HAVE_WEBP
#include <webp/encode.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

const QString UNTITLED_FILE_NAME = QStringLiteral("untitled_file");
// Images larger than this are not decoded for compression: the decoded pixels alone would
// take several times as much memory.
constexpr qint64 kMaxImageBytesToCompress = 256LL * 1024 * 1024;
// Pieces of a single stream that may wait for the hashing thread; the reader waits beyond.
constexpr int kMaxQueuedHashPieces = 8;
// How many ".part" and suffix candidates are tried before giving up on a folder.
constexpr int kMaxNameCandidates = 100000;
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

QByteArray native_path(const QString& path) {
    return QFile::encodeName(path);
}

bool path_exists(const QString& path) {
    struct stat info {};
    return ::lstat(native_path(path).constData(), &info) == 0;
}

QString join_path(const QString& folder, const QString& name) {
    if (folder.isEmpty()) {
        return name;
    }
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString last_component(const QString& folder) {
    const QString clean = QDir::cleanPath(folder);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? clean.mid(slash + 1) : clean;
}

// Creates "{folder}/{name}.part", or "{folder}/{name}.{n}.part" when that is taken, only if it
// does not exist yet, so two downloads of the same name never share a part file. Returns the
// open descriptor and its path, or -1 with errno's text.
int claim_part_file(const QString& folder, const QString& name, QString* path, QString* error) {
    for (int n = 0; n < kMaxNameCandidates; ++n) {
        const QString candidate =
            join_path(folder, n == 0 ? name + QStringLiteral(".part")
                                     : QStringLiteral("%1.%2.part").arg(name).arg(n));
        const int fd = ::open(native_path(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            *error = QStringLiteral("cannot create '%1': %2").arg(candidate, errno_text(errno));
            return -1;
        }
    }
    *error = QStringLiteral("no free part file name for '%1'").arg(name);
    return -1;
}

bool remove_file(const QString& path, QString* error = nullptr) {
    if (::unlink(native_path(path).constData()) == 0 || errno == ENOENT) {
        return true;
    }
    if (error != nullptr) {
        *error = errno_text(errno);
    }
    return false;
}

// Moves `from` to `to` only when `to` does not exist, in one step. Returns 0, or the errno.
int rename_no_replace(const QString& from, const QString& to) {
    const QByteArray source = native_path(from);
    const QByteArray target = native_path(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // File systems without an exclusive rename: a hard link is just as exclusive.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // Nor hard links: claim the name with an empty file, then move the content over it.
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    if (::rename(source.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(target.constData());
        return error;
    }
    return 0;
}

QString name_with_suffix(const QString& name, int n) {
    const NameParts parts = split_extension(name);
    return QStringLiteral("%1_%2%3").arg(parts.base).arg(n).arg(parts.extension);
}

// Whether a character that clean_filename keeps, other than white space, is in the text.
bool cleans_to_something(const QString& text) {
    for (const uint c : text.toUcs4()) {
        if (QChar::isSpace(c)) {
            continue;
        }
        if (is_word_character(c) || c == '-' || c == '_' || c == '.' || c == '(' || c == ')') {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// MD5 on a thread of its own
// ---------------------------------------------------------------------------------------------

// The buffer of the last small body a thread saved, kept for the next file the thread reads:
// a post's many small files then go into memory that is already mapped instead of each
// mapping (and faulting in) new memory. At most one piece of FILE_DOWNLOAD_READ_SIZE a thread.
thread_local QByteArray t_reusable_piece;

QByteArray take_reusable_piece() {
    return std::exchange(t_reusable_piece, QByteArray());
}

void keep_for_reuse(QByteArray buffer) {
    if (buffer.isDetached() && buffer.capacity() <= FILE_DOWNLOAD_READ_SIZE &&
        buffer.capacity() > t_reusable_piece.capacity()) {
        buffer.resize(0);  // a reserved buffer keeps its memory
        t_reusable_piece = std::move(buffer);
    }
}

// Feeds pieces of a body to an MD5 digest. Large bodies are hashed on a thread of its own
// while the next pieces arrive (the digest is as costly as the transfer itself); small ones on
// the caller's thread. Pieces are handed over by moving them, and come back for reuse.
class PieceHasher {
  public:
    PieceHasher() = default;
    ~PieceHasher() { stop(); }
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    void use_thread() {
        if (!thread_.joinable()) {
            thread_ = std::thread([this] {
                enter_background_priority();  // like the file thread it works for
                run();
            });
        }
    }

    // An empty buffer for the next piece, with room for `size` bytes when possible.
    QByteArray take_buffer(qint64 size) {
        QByteArray buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (buffer.capacity() == 0) {
            buffer = take_reusable_piece();
        }
        buffer.resize(0);
        buffer.reserve(static_cast<int>(size));
        return buffer;
    }

    void add(QByteArray&& piece) {
        if (!thread_.joinable()) {
            hash_.add(piece);
            std::lock_guard<std::mutex> lock(mutex_);
            spare_.push_back(std::move(piece));
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kMaxQueuedHashPieces; });
        queue_.push_back(std::move(piece));
        ready_.notify_one();
    }

    QString finish() {
        stop();
        return hash_.hex();
    }

  private:
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void run() {
        for (;;) {
            QByteArray piece;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;  // closing, and everything handed over is hashed
                }
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            hash_.add(piece);
            // Every piece comes back for reuse: at most kMaxQueuedHashPieces + 2 of them ever
            // exist (queued, being read, being hashed), and new memory costs far more than
            // reused memory when the body streams at full speed.
            std::lock_guard<std::mutex> lock(mutex_);
            spare_.push_back(std::move(piece));
        }
    }

    Md5Digest hash_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<QByteArray> queue_;
    std::vector<QByteArray> spare_;
    bool closing_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// WebP
// ---------------------------------------------------------------------------------------------

// Why an image is not re-encoded at all, or nothing when it may be: its size is read from
// the header first, so a small file that claims a huge picture is never decoded.
std::optional<QString> too_large_to_encode(const QSize& size) {
    if (size.width() > WEBP_MAX_DIMENSION || size.height() > WEBP_MAX_DIMENSION) {
        return QStringLiteral("the image is %1x%2 pixels and WebP takes at most %3 a side")
            .arg(size.width())
            .arg(size.height())
            .arg(WEBP_MAX_DIMENSION);
    }
    if (static_cast<qint64>(size.width()) * size.height() > IMAGE_COMPRESSION_MAX_PIXELS) {
        return QStringLiteral("the image is %1x%2 pixels, more than the %3 re-encoded at most")
            .arg(size.width())
            .arg(size.height())
            .arg(IMAGE_COMPRESSION_MAX_PIXELS);
    }
    return std::nullopt;
}

// Decodes the image from `source` and encodes it as WebP (quality 80, method 4). Palette images
// and images with an alpha channel keep their alpha, every other image is encoded as RGB. The
// decoded pixels are handed to the encoder as they are, without another copy. Returns nothing
// with `error` set when it fails, or with `skip_reason` set when the image is too large to try.
std::optional<QByteArray> encode_webp(QIODevice* source, QString* error, QString* skip_reason) {
#ifdef TOLVEX_HAVE_WEBP
    QImageReader reader(source);
    if (!reader.canRead()) {
        *error = QStringLiteral("cannot identify image file");
        return std::nullopt;
    }
    const QSize size = reader.size();
    if (!size.isValid()) {
        *error = QStringLiteral("cannot tell the image's size before decoding it");
        return std::nullopt;
    }
    if (const std::optional<QString> reason = too_large_to_encode(size)) {
        *skip_reason = *reason;
        return std::nullopt;
    }
    QImage image;
    if (!reader.read(&image)) {
        *error = QStringLiteral("cannot identify image file");
        return std::nullopt;
    }
    // The encoder takes 0xAARRGGBB words, which is how these two formats hold their pixels.
    const bool alpha = image.format() == QImage::Format_Indexed8 || image.hasAlphaChannel();
    const QImage::Format wanted = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() != wanted) {
        image.convertTo(wanted);  // in place where the pixel size allows
    }
    if (image.isNull() || image.format() != wanted) {
        *error = QStringLiteral("cannot convert the image's pixels");
        return std::nullopt;
    }
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
        *error = QStringLiteral("WebP library version mismatch");
        return std::nullopt;
    }
    config.quality = WEBP_QUALITY;
    config.method = WEBP_METHOD;
    picture.use_argb = 1;
    picture.width = image.width();
    picture.height = image.height();
    // The picture borrows the image's pixels (the encoder may clean up fully transparent
    // areas in them, which only touches this private copy).
    picture.argb = reinterpret_cast<uint32_t*>(image.bits());
    picture.argb_stride = image.bytesPerLine() / 4;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int encoded = WebPEncode(&config, &picture);
    const int code = picture.error_code;
    WebPPictureFree(&picture);  // frees what the encoder allocated, never the borrowed pixels
    if (!encoded) {
        WebPMemoryWriterClear(&writer);
        *error = QStringLiteral("WebP encoding failed (error %1)").arg(code);
        return std::nullopt;
    }
    QByteArray out(reinterpret_cast<const char*>(writer.mem), static_cast<int>(writer.size));
    WebPMemoryWriterClear(&writer);
    return out;
#else
    Q_UNUSED(source);
    Q_UNUSED(skip_reason);
    *error = QStringLiteral("the WebP image library is not available");
    return std::nullopt;
#endif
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
// One call of _download_single_file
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

class SingleFileDownload {
  public:
    SingleFileDownload(const PostProcessorWorker& worker, const FileEntry& file_info,
                       const QString& target_folder_path, const RequestHeaders& headers,
                       const QString& post_id, const EventFlagPtr& skip_event,
                       const QString& post_title, int file_index_in_post,
                       int num_files_in_this_post, const CounterCellPtr& date_counter,
                       const std::optional<QString>& forced_name,
                       const CounterCellPtr& global_counter)
        : w_(worker),
          o_(worker.options()),
          file_info_(file_info),
          target_folder_(target_folder_path),
          headers_(headers),
          post_id_(post_id),
          skip_event_(skip_event),
          post_title_(post_title),
          file_index_(file_index_in_post),
          num_files_(num_files_in_this_post),
          date_counter_(date_counter),
          forced_name_(forced_name),
          global_counter_(global_counter),
          api_name_(file_info.api_name()) {}

    FileResult run();

  private:
    bool cancelled() const { return w_.check_cancel(); }
    bool skip_set() const { return skip_event_ && skip_event_->is_set(); }
    bool pause_set() const { return o_.pause_event && o_.pause_event->is_set(); }
    void log(const QString& line) const { w_.logger(line); }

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

    QString styled_name();
    // The name of the date-based style for a number: "{prefix} {number}{ext}" or "{number}{ext}".
    QString date_name(qint64 number, const QString& ext) const;
    // A styled name as it goes to disk: the word removal, then fitted to the file system.
    QString on_disk(const QString& name) const;
    std::optional<QString> filter_skip_line() const;
    bool create_folder(QString* error) const;
    net::HttpRequest file_request() const;
    StreamEnd read_stream(net::HttpResponse& response, qint64 total, Body* body,
                          QString* unexpected);
    // Whether `more` bytes still leave the disk space margin free; logs the failure line when
    // not. `so_far` is what the stream has brought already (for the line).
    bool disk_space_left_for(qint64 more, qint64 so_far) const;
    bool run_attempts();
    void unexpected_error(const QString& what, const QString& where);
    std::optional<FileResult> test_digest(DigestClaim* claim);
    FileResult save();

    const PostProcessorWorker& w_;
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
};

QString SingleFileDownload::styled_name() {
    const QString clean_api_name = clean_filename(api_name_);
    const QString ext = split_extension(clean_api_name).extension;
    const QString prefix = o_.manga_date_prefix.trimmed();
    auto number_text = [](qint64 number) {
        return QString::number(number).rightJustified(3, QLatin1Char('0'));
    };
    auto counter_text = [](const CounterCellPtr& counter) {
        return counter ? QStringLiteral("CounterCell(next=%1)").arg(counter->peek())
                       : QStringLiteral("absent");
    };
    if (!o_.manga_mode_active) {
        return clean_api_name;
    }
    const MangaFilenameStyleChoice& style = o_.manga_filename_style;
    if (style == MangaFilenameStyle::OriginalName) {
        kept_original_ = true;
        if (prefix.isEmpty()) {
            return clean_api_name;
        }
        if (cleans_to_something(prefix)) {
            return clean_filename(prefix) + QLatin1Char(' ') + clean_api_name;
        }
        log(QStringLiteral("⚠️ Manga Original Name Mode: Provided prefix '%1' was empty after "
                           "cleaning. Using original name only.")
                .arg(o_.manga_date_prefix));
        return clean_api_name;
    }
    if (style == MangaFilenameStyle::PostTitle) {
        const QString title = post_title_.trimmed();
        if (title.isEmpty()) {
            log(QStringLiteral(
                    "⚠️ Manga mode (Post Title Style): Post title missing for post %1. "
                    "Using cleaned original filename '%2'.")
                    .arg(post_id_, clean_api_name));
            return clean_api_name;
        }
        const QString base = clean_filename(title);
        if (num_files_ > 1 && file_index_ > 0) {
            return QStringLiteral("%1_%2%3").arg(base).arg(file_index_).arg(ext);
        }
        return base + ext;
    }
    if (style == MangaFilenameStyle::DateBased) {
        if (!date_counter_) {
            log(QStringLiteral("⚠️ Manga Date Mode: Counter ref not provided or malformed for "
                               "'%1'. Using original. Ref: %2")
                    .arg(api_name_, counter_text(date_counter_)));
            log(QStringLiteral(
                    "⚠️ Manga mode (Date Based Style Fallback): Using cleaned original "
                    "filename '%1' for post %2.")
                    .arg(clean_api_name, post_id_));
            return clean_api_name;
        }
        const qint64 number = date_counter_->take_next();
        if (!prefix.isEmpty() && !cleans_to_something(prefix)) {
            log(QStringLiteral("⚠️ Manga Date Mode: Provided prefix '%1' was empty after "
                               "cleaning. Using number only.")
                    .arg(o_.manga_date_prefix));
        }
        date_numbered_ = true;
        return date_name(number, ext);
    }
    if (style == MangaFilenameStyle::PostTitleGlobalNumbering) {
        if (!global_counter_) {
            log(QStringLiteral("⚠️ Manga Title+GlobalNum Mode: Counter ref not provided or "
                               "malformed for '%1'. Using original. Ref: %2")
                    .arg(api_name_, counter_text(global_counter_)));
            return clean_api_name;
        }
        const QString title = post_title_.trimmed();
        const QString clean_title =
            clean_filename(title.isEmpty() ? QStringLiteral("post") : title);
        return QStringLiteral("%1_%2%3").arg(clean_title, number_text(global_counter_->take_next()),
                                             ext);
    }
    log(QStringLiteral("⚠️ Manga mode: Unknown filename style '%1'. Defaulting to original "
                       "filename for '%2'.")
            .arg(style.text(), api_name_));
    return clean_api_name;
}

// The word removal of the file name options; with any word set, separators become spaces.
QString remove_words(const QString& name, const QStringList& words);

QString SingleFileDownload::date_name(qint64 number, const QString& ext) const {
    const QString prefix = manga_name_prefix_on_disk(o_.manga_date_prefix);
    const QString number_text = QString::number(number).rightJustified(3, QLatin1Char('0'));
    return prefix.isEmpty() ? number_text + ext : prefix + QLatin1Char(' ') + number_text + ext;
}

QString SingleFileDownload::on_disk(const QString& name) const {
    if (o_.remove_from_filename_words_list.isEmpty()) {
        return safe_disk_file_name(name);
    }
    return safe_disk_file_name(remove_words(name, o_.remove_from_filename_words_list));
}

QString remove_words(const QString& name, const QStringList& words) {
    static const QRegularExpression separators(QStringLiteral("[_.\\s-]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const NameParts parts = split_extension(name);
    QString base = parts.base;
    for (const QString& word : words) {
        if (!word.isEmpty()) {
            base.remove(word, Qt::CaseInsensitive);
        }
    }
    base.replace(separators, QStringLiteral(" "));
    base.replace(spaces, QStringLiteral(" "));
    base = base.trimmed();
    if (!base.isEmpty() && base != parts.extension.mid(1)) {
        return base + parts.extension;
    }
    return name;
}

std::optional<QString> SingleFileDownload::filter_skip_line() const {
    if (o_.download_thumbnails) {
        return std::nullopt;
    }
    const FileFilterMode mode = o_.filter_mode;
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
    if (o_.skip_zip && is_zip(api_name_)) {
        return QStringLiteral("   -> Pref Skip: '%1' (ZIP).").arg(api_name_);
    }
    if (o_.skip_rar && is_rar(api_name_)) {
        return QStringLiteral("   -> Pref Skip: '%1' (RAR).").arg(api_name_);
    }
    return std::nullopt;
}

bool SingleFileDownload::create_folder(QString* error) const {
    std::error_code code;
    const std::filesystem::path path(native_path(folder_).toStdString());
    std::filesystem::create_directories(path, code);
    if (code) {
        *error = QString::fromLocal8Bit(code.message().c_str());
        return false;
    }
    if (!std::filesystem::is_directory(path, code)) {
        *error = QStringLiteral("not a directory");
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
    for (const EventFlag* flag : {o_.cancellation_event.get(), skip_event_.get()}) {
        if (flag != nullptr) {
            request.stop_flags.push_back(flag);
        }
    }
    request.pause_flag = o_.pause_event.get();
    return request;
}

void SingleFileDownload::unexpected_error(const QString& what, const QString& where) {
    log(QStringLiteral("   ❌ Unexpected Download Error: %1: %2\n  in _download_single_file, %3")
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
    int spool_fd = -1;
    auto close_spool = [&spool_fd] {
        if (spool_fd >= 0) {
            ::close(spool_fd);
            spool_fd = -1;
        }
    };
    const QString chunk_context = QStringLiteral("Chunk download for '%1'").arg(api_name_);
    const Clock::time_point started = Clock::now();
    Clock::time_point last_progress = started;
    qint64 bytes = 0;
    StreamEnd end = StreamEnd::finished;
    for (;;) {
        if (w_._check_pause(chunk_context) || cancelled() || skip_set()) {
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
        if ((spool_fd >= 0 || body->memory.size() + got > FILE_DOWNLOAD_MEMORY_LIMIT) &&
            !disk_space_left_for(spool_fd >= 0 ? got : body->memory.size() + got, bytes)) {
            end = StreamEnd::no_space;
            break;
        }
        if (spool_fd < 0 && body->memory.size() + got > FILE_DOWNLOAD_MEMORY_LIMIT) {
            QString error;
            spool_fd = claim_part_file(folder_, styled_, &body->part_path, &error);
            int write_error = 0;
            if (spool_fd < 0) {
                *unexpected = error;
            } else if (!write_fully(spool_fd, body->memory.constData(), body->memory.size(), -1,
                                    &write_error)) {
                *unexpected = QStringLiteral("write to '%1' failed: %2")
                                  .arg(body->part_path, errno_text(write_error));
            }
            body->memory = QByteArray();
        }
        if (unexpected->isEmpty()) {
            int write_error = 0;
            if (spool_fd >= 0) {
                if (!write_fully(spool_fd, piece.constData(), got, -1, &write_error)) {
                    *unexpected = QStringLiteral("write to '%1' failed: %2")
                                      .arg(body->part_path, errno_text(write_error));
                }
            } else {
                body->memory.append(piece);
            }
        }
        if (!unexpected->isEmpty()) {
            end = StreamEnd::unexpected;
            break;
        }
        hasher.add(std::move(piece));
        const Clock::time_point now = Clock::now();
        if (total > 0 && now - last_progress > FILE_PROGRESS_INTERVAL) {
            last_progress = now;
            w_._emit_signal(EVENT_FILE_PROGRESS, api_name_, file_progress_bytes(bytes, total));
        }
    }
    close_spool();
    body->size = bytes;
    body->digest = hasher.finish();
    if (end == StreamEnd::finished && !response.ok()) {
        end = StreamEnd::failed;
    }
    return end;
}

bool SingleFileDownload::disk_space_left_for(qint64 more, qint64 so_far) const {
    const std::optional<qint64> free = free_disk_space(folder_);
    if (!free || *free - more >= DISK_SPACE_MARGIN) {
        return true;
    }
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

// Step 9: the attempts. Returns whether the file was downloaded (body_ then holds it).
bool SingleFileDownload::run_attempts() {
    const int attempts = FILE_DOWNLOAD_MAX_RETRIES + 1;
    for (int k = 0; k < attempts; ++k) {
        if (w_._check_pause(QStringLiteral("File download attempt for '%1'").arg(api_name_)) ||
            cancelled() || skip_set()) {
            return false;
        }
        if (k > 0) {
            log(QStringLiteral("   Retrying download for '%1' (Overall Attempt %2/%3)...")
                    .arg(api_name_)
                    .arg(k + 1)
                    .arg(attempts));
            const auto wait = scaled_retry_wait(FILE_DOWNLOAD_RETRY_BASE_DELAY * (1 << (k - 1)));
            if (sleep_unless_set(o_.cancellation_event.get(), wait) || skip_set()) {
                return false;
            }
        }
        w_._emit_signal(EVENT_FILE_DOWNLOAD_STATUS, true);
        // Every attempt that sent its request ends with the status false.
        struct StatusOff {
            const PostProcessorWorker& worker;
            ~StatusOff() { worker._emit_signal(EVENT_FILE_DOWNLOAD_STATUS, false); }
        } status_off{w_};

        bool end_attempts = false;
        bool succeeded = false;
        try {
            net::HttpResponse response = net::http_get(file_request());
            std::optional<net::HttpError> error;
            if (!response.ok()) {
                error = response.error();
            } else if ((error = not_whole_file(response))) {
                response.close();
            } else {
                total_ = response.content_length().value_or(0);
                if (total_ > 0 && !disk_space_left_for(total_, 0)) {
                    response.close();
                    return false;
                }
                const int parts = std::min(o_.num_file_threads, MAX_PARTS_FOR_MULTIPART_DOWNLOAD);
                const bool multipart = MULTIPART_DOWNLOADER_AVAILABLE &&
                                       o_.allow_multipart_download && parts > 1 &&
                                       total_ > MIN_SIZE_FOR_MULTIPART_DOWNLOAD &&
                                       response.headers()
                                           .value(QStringLiteral("Accept-Ranges"))
                                           .contains(QLatin1String("bytes"), Qt::CaseInsensitive);
                if (w_._check_pause(QStringLiteral("Multipart decision for '%1'").arg(api_name_))) {
                    return false;
                }
                bool single_stream = true;
                if (multipart) {
                    response.close();
                    response = net::HttpResponse();
                    w_._emit_signal(EVENT_FILE_DOWNLOAD_STATUS, false);
                    QString part_path;
                    QString claim_error;
                    const int fd = claim_part_file(folder_, styled_, &part_path, &claim_error);
                    if (fd < 0) {
                        unexpected_error(claim_error, QStringLiteral("part file"));
                        return false;
                    }
                    ::close(fd);
                    const QString save_base = part_path.left(part_path.size() - 5);
                    MultipartResult parts_result;
                    try {
                        parts_result = download_file_in_parts(
                            file_info_.url, save_base, total_, parts, headers_, api_name_,
                            o_.emitter, cookies_, o_.cancellation_event.get(), skip_event_.get(),
                            w_.log_callback(), o_.pause_event.get());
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
                        return true;
                    }
                    remove_file(part_path);  // normally gone already
                    if (k == attempts - 1) {
                        return false;
                    }
                    log(QStringLiteral("   Multi-part download attempt failed for '%1'. Retrying "
                                       "with single stream.")
                            .arg(api_name_));
                    response = net::http_get(file_request());
                    if (!response.ok()) {
                        error = response.error();
                        single_stream = false;
                    } else if ((error = not_whole_file(response))) {
                        response.close();
                        single_stream = false;
                    }
                }
                if (single_stream) {
                    Body body;
                    QString unexpected;
                    const StreamEnd end = read_stream(response, total_, &body, &unexpected);
                    if (end == StreamEnd::unexpected) {
                        body.discard();
                        unexpected_error(unexpected, QStringLiteral("spooling the body"));
                        return false;
                    }
                    if (end == StreamEnd::no_space) {
                        body.discard();  // its line is logged; the part file goes
                        return false;
                    }
                    // A pause that comes once the whole body is here keeps it: the save
                    // waits for the resume (or a cancel) at its own pause check.
                    if (cancelled() || skip_set() || (pause_set() && end != StreamEnd::finished)) {
                        body.discard();
                        return false;
                    }
                    if (end == StreamEnd::failed) {
                        body.discard();
                        error = response.error();
                    } else if (end == StreamEnd::finished &&
                               (body.size > 0 || (total_ == 0 && response.status() == 200))) {
                        body_ = std::move(body);
                        succeeded = true;
                    } else {
                        body.discard();  // nothing arrived: the next attempt follows
                    }
                }
            }
            if (error && error->kind == net::HttpErrorKind::Cancelled) {
                return false;  // cancelled or skipped: the interrupted outcome says so
            }
            if (error) {
                last_error_ = error;
                if (error->is_retryable()) {
                    log(QStringLiteral("   ❌ Download Error (Retryable): %1. Error: %2")
                            .arg(api_name_, error->message));
                } else {
                    log(QStringLiteral("   ❌ Download Error (Non-Retryable): %1. Error: %2")
                            .arg(api_name_, error->message));
                    end_attempts = true;
                }
            }
        } catch (const std::exception& failure) {
            unexpected_error(QString::fromUtf8(failure.what()), QStringLiteral("download attempt"));
            end_attempts = true;
        }
        if (succeeded) {
            return true;
        }
        if (end_attempts) {
            return false;
        }
    }
    return false;
}

FileResult SingleFileDownload::run() {
    // 1. Start.
    const QString prep_name =
        file_info_.name.isEmpty() ? QStringLiteral("unknown file") : file_info_.name;
    if (w_._check_pause(QStringLiteral("File download prep for '%1'").arg(prep_name)) ||
        cancelled() || skip_set()) {
        return skipped(QString());
    }
    // 2. Cookies, read once for the whole file.
    if (o_.use_cookie) {
        cookies_ =
            prepare_cookies_for_request(o_.use_cookie, o_.cookie_text, o_.selected_cookie_file,
                                        o_.app_base_dir, w_.log_callback());
    }
    folder_ = fit_folder_path_to_filesystem(target_folder_);
    // 3.-6. The styled name.
    if (forced_name_) {
        styled_ = safe_disk_file_name(*forced_name_);
        log(QStringLiteral("   Retrying with forced filename: '%1'").arg(styled_));
    } else {
        if (!o_.skip_words_list.isEmpty() && (o_.skip_words_scope == SkipWordsScope::Files ||
                                              o_.skip_words_scope == SkipWordsScope::Both)) {
            for (const QString& word : o_.skip_words_list) {
                if (!word.isEmpty() && api_name_.contains(word, Qt::CaseInsensitive)) {
                    log(QStringLiteral("   -> Skip File (Keyword in Original Name '%1'): '%2'. "
                                       "Scope: %3")
                            .arg(word, api_name_, o_.skip_words_scope.text()));
                    return skipped(api_name_);
                }
            }
        }
        styled_ = on_disk(styled_name());
    }
    // 7. File-kind filters.
    if (const std::optional<QString> line = filter_skip_line()) {
        log(*line);
        return skipped(api_name_);
    }
    // 8. The folder.
    QString folder_error;
    if (!create_folder(&folder_error)) {
        log(QStringLiteral("   ❌ Critical error creating directory '%1': %2. Skipping file '%3'.")
                .arg(folder_, folder_error, api_name_));
        return skipped(api_name_);
    }
    // 9. The attempts.
    downloaded_ = run_attempts();
    // 10. Final progress.
    const qint64 size = downloaded_ ? body_.size : 0;
    const qint64 final_total = (downloaded_ && total_ > 0) ? total_ : size;
    w_._emit_signal(EVENT_FILE_PROGRESS, api_name_, file_progress_bytes(size, final_total));
    // 11. Interrupted.
    if (cancelled() || skip_set() || (pause_set() && !downloaded_)) {
        log(QStringLiteral("   ⚠️ Download process interrupted for %1.").arg(api_name_));
        body_.discard();
        return skipped(styled_, kept_original_);
    }
    // 12. Failed.
    if (!downloaded_) {
        log(QStringLiteral("❌ Download failed for '%1' after %2 attempts.")
                .arg(api_name_)
                .arg(FILE_DOWNLOAD_MAX_RETRIES + 1));
        body_.discard();
        if (last_error_ && last_error_->kind == net::HttpErrorKind::IncompleteBody) {
            log(QStringLiteral("   Marking '%1' for potential retry later due to an early end of "
                               "the stream: %2")
                    .arg(api_name_, last_error_->message));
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
            job.manga_mode_active_for_file = o_.manga_mode_active;
            job.manga_filename_style_for_file = o_.manga_filename_style;
            result.retry_job = std::move(job);
            return result;
        }
        return skipped(styled_, kept_original_);
    }
    return save();
}

// Step 14: the digest test, the digests lock first and the names lock inside it. A digest that
// is neither saved nor being saved is claimed (`claim` holds it) and the body goes on to be
// saved; a copy that finishes during that save waits for its outcome instead of being written
// as well. Returns the result when this body is not to be saved.
std::optional<FileResult> SingleFileDownload::test_digest(DigestClaim* claim) {
    run_digest_test_hook(api_name_);
    std::unique_lock<std::mutex> hashes_lock(*o_.downloaded_file_hashes_lock);
    for (;;) {
        const DigestTest test =
            test_and_claim_digest(o_.downloaded_file_hashes, o_.downloaded_file_hashes_lock,
                                  hashes_lock, body_.digest, claim);
        if (test == DigestTest::claimed) {
            return std::nullopt;
        }
        if (test == DigestTest::saved) {
            log(QStringLiteral("   -> Skip Saving Duplicate (Hash Match): '%1' (Hash: %2...).")
                    .arg(api_name_, body_.digest.left(8)));
            {
                std::lock_guard<std::mutex> names_lock(*o_.downloaded_files_lock);
                o_.downloaded_files->insert(styled_);
            }
            hashes_lock.unlock();
            const QString part = body_.part_path;
            const QString error = body_.discard();
            if (!error.isEmpty()) {
                log(QStringLiteral("  -> Failed to remove .part file for hash duplicate: %1")
                        .arg(part));
            }
            return skipped(styled_, kept_original_);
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
            if (w_._check_pause(
                    QStringLiteral("Post-download hash check for '%1'").arg(api_name_))) {
                body_.discard();
                return skipped(styled_, kept_original_);
            }
            hashes_lock.lock();
            continue;
        }
        wait_for_digest_save(o_.downloaded_file_hashes_lock, hashes_lock, body_.digest,
                             kDigestSaveWaitPoll);
    }
}

// Steps 13 to 19: digest test, compression, free name and the write.
FileResult SingleFileDownload::save() {
    // 13.
    if (w_._check_pause(QStringLiteral("Post-download hash check for '%1'").arg(api_name_))) {
        body_.discard();
        return skipped(styled_, kept_original_);
    }
    // 14. Digest duplicate.
    DigestClaim claim;
    if (std::optional<FileResult> not_saved = test_digest(&claim)) {
        return *not_saved;
    }
    // 15. The folder again (it may have been removed meanwhile).
    QString folder_error;
    if (!create_folder(&folder_error)) {
        log(QStringLiteral("   ❌ Critical error creating directory '%1': %2. Skipping file '%3'.")
                .arg(folder_, folder_error, api_name_));
        body_.discard();
        return skipped(api_name_);
    }
    // 16. Compression.
    QString name = styled_;
    std::optional<QByteArray> webp;
    if (is_image(api_name_) && o_.compress_images && image_compression_available() &&
        body_.size > IMAGE_COMPRESSION_THRESHOLD) {
        log(QStringLiteral("   Compressing '%1' (%2 MB)...").arg(api_name_, size_mb(body_.size)));
        if (w_._check_pause(QStringLiteral("Image compression for '%1'").arg(api_name_))) {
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
                webp = std::move(encoded);
                name = safe_disk_file_name(split_extension(styled_).base + QStringLiteral(".webp"));
                log(QStringLiteral("   Updated filename (compressed): %1").arg(name));
            } else {
                log(QStringLiteral("   Compression skipped: WebP not significantly smaller."));
            }
        } else {
            log(QStringLiteral("❌ Compression failed for '%1': %2. Saving original.")
                    .arg(api_name_, error));
        }
    }
    // 17. A free name. An existing file is never replaced: a name numbered by the date-based
    // style takes the counter's next number instead (files of an earlier run may hold the
    // numbers the scan could not see), every other name a numeric suffix.
    const QString folder_name = last_component(folder_);
    const QString extension = split_extension(name).extension;
    QString final_name = name;
    int suffix = 0;
    int candidates_tried = 0;
    auto next_free_candidate = [&]() {
        ++candidates_tried;
        const QString was = final_name;
        if (date_numbered_) {
            final_name = on_disk(date_name(date_counter_->take_next(), extension));
            log(QStringLiteral("     Applied next free number in '%1': '%2' (was '%3')")
                    .arg(folder_name, final_name, was));
        } else {
            final_name = name_with_suffix(name, ++suffix);
        }
    };
    while (path_exists(join_path(folder_, final_name)) && candidates_tried < kMaxNameCandidates) {
        next_free_candidate();
    }
    if (!date_numbered_ && final_name != name) {
        log(QStringLiteral("     Applied numeric suffix in '%1': '%2' (was '%3')")
                .arg(folder_name, final_name, name));
    }
    // 18.
    if (w_._check_pause(QStringLiteral("File saving for '%1'").arg(final_name))) {
        body_.discard();
        return skipped(final_name, kept_original_);
    }
    // 19. The write: the content goes into a part file first, which then takes the final name in
    // one step that never replaces another file (the date-based style replaces on purpose).
    QString error;
    QString content_path;
    const bool write_new = webp.has_value() || !body_.in_file();
    if (write_new) {
        const QByteArray& data = webp ? *webp : body_.memory;
        const int fd = claim_part_file(folder_, webp ? name : styled_, &content_path, &error);
        int write_error = 0;
        if (fd >= 0) {
            if (!write_fully(fd, data.constData(), data.size(), -1, &write_error)) {
                error = errno_text(write_error);
            }
            if (::close(fd) != 0 && error.isEmpty()) {
                error = errno_text(errno);
            }
            if (!error.isEmpty()) {
                remove_file(content_path);
                content_path.clear();
            }
        }
    } else {
        content_path = body_.part_path;
    }
    if (body_.part_handle) {
        body_.part_handle->close();
        body_.part_handle.reset();
    }
    bool saved = false;
    if (error.isEmpty()) {
        for (;;) {
            const QString final_path = join_path(folder_, final_name);
            const int rename_error = rename_no_replace(content_path, final_path);
            if (rename_error == EEXIST && candidates_tried < kMaxNameCandidates) {
                // Another save took the name since it was found free: the next candidate.
                const QString was = final_name;
                next_free_candidate();
                if (!date_numbered_) {
                    log(QStringLiteral("     Applied numeric suffix in '%1': '%2' (was '%3')")
                            .arg(folder_name, final_name, was));
                }
                continue;
            }
            if (rename_error != 0) {
                error = errno_text(rename_error);
                break;
            }
            saved = true;
            if (body_.multipart && !webp) {
                log(QStringLiteral("   Renamed .part file to final: %1").arg(final_path));
            }
            break;
        }
    }
    if (!saved) {
        log(QStringLiteral("❌ Save Fail for '%1': %2").arg(final_name, error));
        // The final name never held a partial file: only the part files are ours to remove.
        if (!content_path.isEmpty() && content_path != body_.part_path) {
            remove_file(content_path);
        }
        body_.discard();
        return outcome(0, QString(), kept_original_, FILE_DOWNLOAD_STATUS_SKIPPED);
    }
    if (write_new && body_.in_file()) {
        const QString part = body_.part_path;
        QString remove_error;
        if (!remove_file(part, &remove_error)) {
            log(QStringLiteral("  -> Failed to remove .part after compression: %1")
                    .arg(remove_error));
        }
    }
    body_.part_path.clear();
    keep_for_reuse(std::move(body_.memory));
    body_.memory = QByteArray();
    claim.mark_saved();  // the digest enters the set; copies waiting on it are duplicates
    {
        std::lock_guard<std::mutex> names_lock(*o_.downloaded_files_lock);
        o_.downloaded_files->insert(styled_);
    }
    log(QStringLiteral("✅ Saved: '%1' (from '%2', %3 MB) in '%4'")
            .arg(final_name, api_name_, size_mb(body_.size), folder_name));
    const std::chrono::milliseconds rest = download_timings().file_saved_rest;
    if (rest.count() > 0) {
        std::this_thread::sleep_for(rest);
    }
    return outcome(1, final_name, kept_original_, FILE_DOWNLOAD_STATUS_SUCCESS);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free space
// ---------------------------------------------------------------------------------------------

namespace {

std::mutex g_free_space_mutex;
FreeSpaceProbe g_free_space_probe;

}  // namespace

std::optional<qint64> free_disk_space(const QString& folder) {
    FreeSpaceProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_free_space_mutex);
        probe = g_free_space_probe;
    }
    if (probe) {
        return probe(folder);
    }
    struct statvfs info {};
    if (::statvfs(native_path(folder).constData(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

void set_free_space_probe_for_tests(FreeSpaceProbe probe) {
    std::lock_guard<std::mutex> lock(g_free_space_mutex);
    g_free_space_probe = std::move(probe);
}

// ---------------------------------------------------------------------------------------------
// Names on disk
// ---------------------------------------------------------------------------------------------

namespace {

// The longest start of `text` whose UTF-8 form fits `budget` bytes, cut at a grapheme boundary
// so that no character is split and no letter loses its combining marks.
QString cut_to_bytes(const QString& text, int budget) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int cut = 0;
    int bytes = 0;
    int position = 0;
    while ((position = finder.toNextBoundary()) > 0) {
        const int piece = text.midRef(cut, position - cut).toUtf8().size();
        if (bytes + piece > budget) {
            break;
        }
        bytes += piece;
        cut = position;
    }
    return text.left(cut);
}

}  // namespace

QString manga_name_prefix_on_disk(const QString& prefix) {
    const QString trimmed = prefix.trimmed();
    if (trimmed.isEmpty() || !cleans_to_something(trimmed)) {
        return QString();
    }
    return clean_filename(trimmed);
}

QString fit_name_to_byte_limit(const QString& name, int max_bytes) {
    if (name.toUtf8().size() <= max_bytes) {
        return name;
    }
    const NameParts parts = split_extension(name);
    const int budget = max_bytes - parts.extension.toUtf8().size();
    if (budget < 1) {
        // An extension that long is no extension worth keeping.
        return cut_to_bytes(name, max_bytes).trimmed();
    }
    return cut_to_bytes(parts.base, budget).trimmed() + parts.extension;
}

QString safe_disk_file_name(const QString& name) {
    QString safe = name;
    const bool only_dots = !safe.isEmpty() && safe.count(QLatin1Char('.')) == safe.size();
    if (safe.isEmpty() || only_dots || safe.contains(QLatin1Char('/')) || safe.contains(QChar(0)) ||
        safe.contains(QLatin1Char('\\'))) {
        safe = clean_filename(safe);
        if (safe.isEmpty() || safe.count(QLatin1Char('.')) == safe.size()) {
            safe = UNTITLED_FILE_NAME;
        }
    }
    safe = fit_name_to_byte_limit(safe, FILE_SYSTEM_NAME_MAX_BYTES - FILE_NAME_RESERVED_BYTES);
    if (safe.isEmpty() || split_extension(safe).base.isEmpty()) {
        safe = UNTITLED_FILE_NAME + split_extension(safe).extension;
    }
    return safe;
}

QString fit_folder_path_to_filesystem(const QString& folder) {
    QStringList components = folder.split(QLatin1Char('/'));
    bool changed = false;
    for (QString& component : components) {
        if (component.toUtf8().size() > FILE_SYSTEM_NAME_MAX_BYTES) {
            // Folder names have no extension to keep: the whole name is cut.
            component = cut_to_bytes(component, FILE_SYSTEM_NAME_MAX_BYTES).trimmed();
            changed = true;
        }
    }
    return changed ? components.join(QLatin1Char('/')) : folder;
}

// ---------------------------------------------------------------------------------------------

void set_digest_test_hook_for_tests(std::function<void(const QString& api_name)> hook) {
    std::lock_guard<std::mutex> lock(g_digest_test_hook_mutex);
    g_digest_test_hook = std::move(hook);
}

FileResult PostProcessorWorker::_download_single_file(
    const FileEntry& file_info, const QString& target_folder_path, const RequestHeaders& headers,
    const QString& original_post_id_for_log, const EventFlagPtr& skip_event,
    const QString& post_title, int file_index_in_post, int num_files_in_this_post,
    const CounterCellPtr& manga_date_file_counter_ref,
    const std::optional<QString>& forced_filename_override,
    const CounterCellPtr& manga_global_file_counter_ref) const {
    SingleFileDownload download(
        *this, file_info, target_folder_path, headers, original_post_id_for_log, skip_event,
        post_title, file_index_in_post, num_files_in_this_post, manga_date_file_counter_ref,
        forced_filename_override, manga_global_file_counter_ref);
    return download.run();
}
