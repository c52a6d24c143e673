#pragma once

// Worker events: how a worker reports log lines, progress, outside links and rejected posts
// without ever touching a widget.
//
// There is one route from a worker to the window (or the command line): a worker sends a typed
// WorkerEvent through its WorkerEmitter into the WorkerEventSink of its session (a download
// session and a retry session each own one). The sink keeps every event, and every call the
// session's own threads post with it (the pool's lines, the overall progress, the retry jobs,
// the end), in one FIFO, and delivers them on the owner's thread (the GUI thread of the window,
// the main thread of the command line) in the order they were put, in paced passes: at most one
// pass every WORKER_EVENT_DELIVERY_INTERVAL, each pass bounded in time so that the window's event
// loop stays free under a flood of lines. The session turns each event into its typed signal.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

// A log callback: one line for the main log. Workers hand their `logger` to the cookie
// loader, the comments request and the multi-part downloader in this form.
using LogCallback = std::function<void(const QString&)>;

// ---------------------------------------------------------------------------------------
// Event kinds and their payloads
// ---------------------------------------------------------------------------------------

// The five kinds of worker event.
enum class WorkerEventKind {
    Progress,             // one line for the main log
    FileDownloadStatus,   // a file transfer began or ended
    ExternalLink,         // an outside link found in a post's text
    FileProgress,         // progress of the file being fetched (or its clearing)
    MissedCharacterPost,  // a post rejected by the character filter
};

// The kind's name in the console's "Unrecognized Emitter" line: "progress",
// "file_download_status", "external_link", "file_progress", "missed_character_post".
QString worker_event_kind_name(WorkerEventKind kind);

// Progress of one range of a multi-part download. The downloader keeps one per part, in part
// order, and copies the whole list into every file progress event.
struct ChunkStatus {
    int id = 0;              // part index, from 0
    qint64 downloaded = 0;   // bytes of this range received in the current attempt
    qint64 total = 0;        // size of the range (0 for a range without a known end)
    bool active = false;     // true from the range's first block on
    double speed_bps = 0.0;  // transfer rate in bits per second

    bool operator==(const ChunkStatus& other) const {
        return id == other.id && downloaded == other.downloaded && total == other.total &&
               active == other.active && speed_bps == other.speed_bps;
    }
    bool operator!=(const ChunkStatus& other) const { return !(*this == other); }
};
using ChunkStatusList = QList<ChunkStatus>;

// Progress of a single-stream download: bytes received so far and the announced total.
struct ByteProgress {
    qint64 downloaded = 0;
    qint64 total = 0;

    bool operator==(const ByteProgress& other) const {
        return downloaded == other.downloaded && total == other.total;
    }
    bool operator!=(const ByteProgress& other) const { return !(*this == other); }
};

// A file waiting out the back-off before its next attempt: "waiting 20 s before attempt 4 of 4".
struct RetryWait {
    int seconds = 0;   // the wait, rounded up to whole seconds
    int attempt = 0;   // the attempt that follows it, from 1
    int attempts = 0;  // the attempts a file has in all

    bool operator==(const RetryWait& other) const {
        return seconds == other.seconds && attempt == other.attempt && attempts == other.attempts;
    }
    bool operator!=(const RetryWait& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(ChunkStatus)
Q_DECLARE_METATYPE(ChunkStatusList)
Q_DECLARE_METATYPE(ByteProgress)
Q_DECLARE_METATYPE(RetryWait)

// The progress value of a file progress event travels as a QVariant in one of three forms (the
// window's file progress line and the command line's progress take it as it is).
enum class FileProgressForm {
    absent,      // invalid QVariant, sent with an empty file name: clear the progress display
    bytes,       // ByteProgress: single-stream download
    chunks,      // ChunkStatusList: multi-part download
    retry_wait,  // RetryWait: the file waits before its next attempt
    other,       // anything else (not produced by the engine)
};

QVariant file_progress_bytes(qint64 downloaded, qint64 total);
QVariant file_progress_chunks(const ChunkStatusList& chunks);
QVariant file_progress_retry_wait(const RetryWait& wait);
inline QVariant file_progress_absent() {
    return QVariant();
}
FileProgressForm file_progress_form(const QVariant& progress);

// Registers the payload types with Qt's meta-type system so that they can travel through
// signals and be compared inside QVariants. Idempotent and thread-safe.
void register_worker_event_types();

// The payload of each kind.
struct ProgressEvent {
    QString message;
    bool operator==(const ProgressEvent& o) const { return message == o.message; }
};
struct FileDownloadStatusEvent {
    bool active = false;
    bool operator==(const FileDownloadStatusEvent& o) const { return active == o.active; }
};
struct ExternalLinkEvent {
    QString post_title;
    QString link_text;
    QString link_url;
    QString platform;
    bool operator==(const ExternalLinkEvent& o) const {
        return post_title == o.post_title && link_text == o.link_text && link_url == o.link_url &&
               platform == o.platform;
    }
};
struct FileProgressEvent {
    QString file_name;
    QVariant progress;  // one of the FileProgressForm values
    bool operator==(const FileProgressEvent& o) const {
        return file_name == o.file_name && progress == o.progress;
    }
};
struct MissedCharacterPostEvent {
    QString post_title;
    QString reason;
    bool operator==(const MissedCharacterPostEvent& o) const {
        return post_title == o.post_title && reason == o.reason;
    }
};

// One event: its kind is the payload it holds (the alternatives are in the order of
// WorkerEventKind).
class WorkerEvent {
  public:
    using Payload = std::variant<ProgressEvent, FileDownloadStatusEvent, ExternalLinkEvent,
                                 FileProgressEvent, MissedCharacterPostEvent>;

    // From any one payload.
    template <typename T,
              typename = std::enable_if_t<std::is_constructible_v<Payload, std::decay_t<T>>>>
    WorkerEvent(T payload) : payload_(std::move(payload)) {}  // NOLINT

    static WorkerEvent progress(const QString& message) { return ProgressEvent{message}; }
    static WorkerEvent file_download_status(bool active) { return FileDownloadStatusEvent{active}; }
    static WorkerEvent external_link(const QString& post_title, const QString& link_text,
                                     const QString& link_url, const QString& platform) {
        return ExternalLinkEvent{post_title, link_text, link_url, platform};
    }
    static WorkerEvent file_progress(const QString& file_name, const QVariant& progress) {
        return FileProgressEvent{file_name, progress};
    }
    static WorkerEvent missed_character_post(const QString& post_title, const QString& reason) {
        return MissedCharacterPostEvent{post_title, reason};
    }

    WorkerEventKind kind() const { return static_cast<WorkerEventKind>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    // The payload of the kind; the event must be of that kind (checked, throws
    // std::bad_variant_access otherwise).
    const ProgressEvent& as_progress() const { return std::get<ProgressEvent>(payload_); }
    const FileDownloadStatusEvent& as_file_download_status() const {
        return std::get<FileDownloadStatusEvent>(payload_);
    }
    const ExternalLinkEvent& as_external_link() const {
        return std::get<ExternalLinkEvent>(payload_);
    }
    const FileProgressEvent& as_file_progress() const {
        return std::get<FileProgressEvent>(payload_);
    }
    const MissedCharacterPostEvent& as_missed_character_post() const {
        return std::get<MissedCharacterPostEvent>(payload_);
    }

    bool operator==(const WorkerEvent& other) const { return payload_ == other.payload_; }
    bool operator!=(const WorkerEvent& other) const { return !(*this == other); }

  private:
    Payload payload_;
};

// ---------------------------------------------------------------------------------------
// The sink
// ---------------------------------------------------------------------------------------

// At most one delivery pass starts in this time; a pass ends after WORKER_EVENT_PASS_BUDGET and
// the rest follows at the next turn of the event loop, so input and painting come in between.
inline constexpr std::chrono::milliseconds WORKER_EVENT_DELIVERY_INTERVAL{50};
inline constexpr std::chrono::milliseconds WORKER_EVENT_PASS_BUDGET{8};

// The one route of a session's events to its owner's thread. Putting never blocks and never
// waits for the owner (the FIFO is unbounded: workers must never wait for the GUI); it may be
// done from any thread. Delivery runs on the thread of `receiver` (the session), through its
// event loop, in the order of putting: events go to the handler, calls are run.
//
// The receiver must close() the sink before it is destroyed: after close() nothing more is
// delivered, what is pending is dropped and later puts are ignored (a cancelled or closing
// session's late work never reaches its owner through it).
class WorkerEventSink : public std::enable_shared_from_this<WorkerEventSink> {
  public:
    using EventHandler = std::function<void(const WorkerEvent&)>;
    using Call = std::function<void()>;

    // Use make_worker_event_sink.
    WorkerEventSink(QObject* receiver, EventHandler handler);
    WorkerEventSink(const WorkerEventSink&) = delete;
    WorkerEventSink& operator=(const WorkerEventSink&) = delete;

    // Any thread.
    void put(WorkerEvent event);
    // A call of the session's own threads (a line, a count, the end), run on the owner's thread
    // in its place among the events.
    void put_call(Call call);

    // The owner's thread: stops every delivery for good.
    void close();
    bool is_closed() const;
    // What waits for delivery (for measurements and tests).
    std::size_t pending() const;
    // Passes that ran (for tests of the pacing).
    int passes() const;

  private:
    using Entry = std::variant<WorkerEvent, Call>;
    void _put(Entry entry);
    void _schedule_locked();
    void _on_scheduled();
    void _deliver_pass();

    mutable std::mutex mutex_;
    QObject* receiver_;  // null once closed
    EventHandler handler_;
    std::deque<Entry> entries_;
    bool scheduled_ = false;  // a pass is on its way to the owner's thread
    // Owner thread only.
    std::chrono::steady_clock::time_point last_pass_{};
    int passes_ = 0;
};

using WorkerEventSinkPtr = std::shared_ptr<WorkerEventSink>;

inline WorkerEventSinkPtr make_worker_event_sink(QObject* receiver,
                                                 WorkerEventSink::EventHandler handler) {
    return std::make_shared<WorkerEventSink>(receiver, std::move(handler));
}

// ---------------------------------------------------------------------------------------
// The emitter
// ---------------------------------------------------------------------------------------

// Where a worker's events go: its session's sink (shared by pointer), or nothing (absent).
// Copies are cheap and may be used from any thread.
class WorkerEmitter {
  public:
    WorkerEmitter() = default;
    WorkerEmitter(WorkerEventSinkPtr sink) : sink_(std::move(sink)) {}  // NOLINT

    bool is_absent() const { return !sink_; }
    explicit operator bool() const { return !is_absent(); }
    const WorkerEventSinkPtr& sink() const { return sink_; }

    // Sends one event into the sink. An absent emitter writes "(Worker Log - Unrecognized
    // Emitter for {kind}): {first value}" to standard output and goes on.
    void emit_event(WorkerEvent event) const;

    void progress(const QString& message) const;
    void file_download_status(bool active) const;
    void external_link(const QString& post_title, const QString& link_text, const QString& link_url,
                       const QString& platform) const;
    void file_progress(const QString& file_name, const QVariant& progress) const;
    void missed_character_post(const QString& post_title, const QString& reason) const;

    bool operator==(const WorkerEmitter& other) const { return sink_ == other.sink_; }

  private:
    WorkerEventSinkPtr sink_;
};

// The line written to standard output for an event that has nowhere to go.
QString unrecognized_emitter_line(const WorkerEvent& event);
