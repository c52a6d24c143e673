#pragma once

// Worker events: how a worker reports log lines, progress, outside links and rejected posts
// without ever touching a widget.
//
// An event is a kind and an ordered payload. It leaves a worker through its emitter, which is
// either a FIFO queue (a download session's own, drained every 100 ms on the GUI thread by
// process_worker_queue) or a Qt object with one signal per kind (PostProcessorSignals, or any
// QObject that declares "<kind>_signal" signals).

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

// A log callback: one line for the main log. Workers hand their `logger` to the cookie
// loader, the comments request and the multi-part downloader in this form.
using LogCallback = std::function<void(const QString&)>;

// ---------------------------------------------------------------------------------------
// Event kinds and their payloads
// ---------------------------------------------------------------------------------------

// The five kinds, as the texts that travel in the queue's `type` field.
inline const QString EVENT_PROGRESS = QStringLiteral("progress");
inline const QString EVENT_FILE_DOWNLOAD_STATUS = QStringLiteral("file_download_status");
inline const QString EVENT_EXTERNAL_LINK = QStringLiteral("external_link");
inline const QString EVENT_FILE_PROGRESS = QStringLiteral("file_progress");
inline const QString EVENT_MISSED_CHARACTER_POST = QStringLiteral("missed_character_post");

// Whether the text is one of the five kinds above.
bool is_known_event_kind(const QString& kind);

// Progress of one range of a multi-part download. The downloader keeps one per part, in part
// order, and copies the whole list into every "file_progress" event.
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

// The progress value of a "file_progress" event travels as a QVariant in one of three forms.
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
// queued connections across threads and be compared inside QVariants. Idempotent and
// thread-safe; PostProcessorSignals calls it in its constructor.
void register_worker_event_types();

// One event. In the queue it is the record {type, payload}; an empty payload stands for an
// absent one.
struct WorkerEvent {
    QString type;
    QVariantList payload;

    static WorkerEvent progress(const QString& message);
    static WorkerEvent file_download_status(bool active);
    static WorkerEvent external_link(const QString& post_title, const QString& link_text,
                                     const QString& link_url, const QString& platform);
    static WorkerEvent file_progress(const QString& file_name, const QVariant& progress);
    static WorkerEvent missed_character_post(const QString& post_title, const QString& reason);

    // The map form with the keys "type" and "payload".
    QVariantMap to_map() const;
    static WorkerEvent from_map(const QVariantMap& map);

    bool operator==(const WorkerEvent& other) const {
        return type == other.type && payload == other.payload;
    }
};

// Turns one payload value into a QVariant: a QVariant stays as it is, C strings become
// QString, everything else goes through QVariant::fromValue.
inline QVariant to_payload_value(const QVariant& value) {
    return value;
}
inline QVariant to_payload_value(const char* value) {
    return QString::fromUtf8(value);
}
inline QVariant to_payload_value(const QString& value) {
    return value;
}
template <typename T>
QVariant to_payload_value(const T& value) {
    return QVariant::fromValue(value);
}

template <typename... Values>
QVariantList make_payload(const Values&... values) {
    return QVariantList{to_payload_value(values)...};
}

// ---------------------------------------------------------------------------------------
// The signal object
// ---------------------------------------------------------------------------------------

// One signal per event kind, in this order. A session draining its own queue owns one fed by
// the queue pump; the single-threaded download thread creates one per run and relays it.
class PostProcessorSignals : public QObject {
    Q_OBJECT
  public:
    explicit PostProcessorSignals(QObject* parent = nullptr);

  Q_SIGNALS:
    void progress_signal(const QString& message);
    void file_download_status_signal(bool active);
    void external_link_signal(const QString& post_title, const QString& link_text,
                              const QString& link_url, const QString& platform);
    void file_progress_signal(const QString& file_name, const QVariant& progress);
    void missed_character_post_signal(const QString& post_title, const QString& reason);
};

// A payload that does not fit the signal of its kind (wrong number or type of values).
class WorkerEventError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Emits the signal "<kind>_signal" of `target` with the payload values as its arguments.
// Returns false when the object has no such signal. Throws WorkerEventError when the signal
// exists but the payload does not fit it (number of values, or a value of another type; a
// QVariant parameter takes any value). PostProcessorSignals takes a direct route, any other
// QObject is looked up through its meta-object.
bool emit_event_signal(QObject* target, const QString& kind, const QVariantList& payload);

// ---------------------------------------------------------------------------------------
// The FIFO queue
// ---------------------------------------------------------------------------------------

// Thread-safe FIFO of events. Putting never blocks (the queue is unbounded: workers must never
// wait for the GUI); taking never waits. Counts unfinished records like a task queue: every
// put adds one, every task_done() removes one.
class WorkerEventQueue {
  public:
    WorkerEventQueue() = default;
    WorkerEventQueue(const WorkerEventQueue&) = delete;
    WorkerEventQueue& operator=(const WorkerEventQueue&) = delete;

    void put(WorkerEvent event);
    void put(const QString& type, QVariantList payload) {
        put(WorkerEvent{type, std::move(payload)});
    }
    // The oldest record, or nothing when the queue is empty.
    std::optional<WorkerEvent> try_get();
    // Marks one taken record as handled. Throws std::logic_error when called more often than
    // records were put.
    void task_done();
    // Waits until every record put so far has been marked done, or the time is up.
    bool join_for(std::chrono::milliseconds timeout);

    std::size_t size() const;
    bool empty() const;
    std::size_t unfinished_tasks() const;
    // Drops every queued record (they count as done). The window's reset uses it.
    void clear();

  private:
    mutable std::mutex mutex_;
    std::condition_variable all_done_;
    std::deque<WorkerEvent> items_;
    std::size_t unfinished_ = 0;
};

using WorkerEventQueuePtr = std::shared_ptr<WorkerEventQueue>;

// ---------------------------------------------------------------------------------------
// The emitter
// ---------------------------------------------------------------------------------------

// Where a worker's events go: a queue (shared by pointer), a signal object (not owned: it must
// outlive every worker that uses it), or nothing (absent). Copies are cheap and may be used
// from any thread.
class WorkerEmitter {
  public:
    WorkerEmitter() = default;
    WorkerEmitter(WorkerEventQueuePtr queue) : queue_(std::move(queue)) {}    // NOLINT
    WorkerEmitter(QObject* signal_object) : signal_object_(signal_object) {}  // NOLINT

    bool is_absent() const { return !queue_ && signal_object_ == nullptr; }
    explicit operator bool() const { return !is_absent(); }
    bool is_queue() const { return static_cast<bool>(queue_); }
    bool is_signal_object() const { return !queue_ && signal_object_ != nullptr; }
    const WorkerEventQueuePtr& queue() const { return queue_; }
    QObject* signal_object() const { return signal_object_; }

    // Sends one event: into the queue, or as the signal "<kind>_signal". When the emitter can
    // take no event of this kind, writes "(Worker Log - Unrecognized Emitter for {kind}):
    // {first_value}" to standard output and goes on. A payload that does not fit an existing
    // signal throws WorkerEventError (a fault of the caller, not of the download).
    void emit_event(const QString& kind, const QVariantList& payload) const;

    template <typename... Values>
    void emit_values(const QString& kind, const Values&... values) const {
        emit_event(kind, make_payload(values...));
    }

    // Typed senders for the five kinds.
    void progress(const QString& message) const;
    void file_download_status(bool active) const;
    void external_link(const QString& post_title, const QString& link_text, const QString& link_url,
                       const QString& platform) const;
    void file_progress(const QString& file_name, const QVariant& progress) const;
    void missed_character_post(const QString& post_title, const QString& reason) const;

    bool operator==(const WorkerEmitter& other) const {
        return queue_ == other.queue_ && signal_object_ == other.signal_object_;
    }

  private:
    WorkerEventQueuePtr queue_;
    QObject* signal_object_ = nullptr;
};

// The line written to standard output for an event that the emitter cannot take.
QString unrecognized_emitter_line(const QString& kind, const QVariantList& payload);

// ---------------------------------------------------------------------------------------
// The GUI queue pump
// ---------------------------------------------------------------------------------------

struct QueuePumpResult {
    int delivered = 0;  // records re-emitted as signals
    int unknown = 0;    // records of an unlisted kind (logged and dropped)
    int failed = 0;     // records whose handling failed (logged, not marked done)
};

// One pass of a queue's pump, on the GUI thread: takes records until
// the queue is empty (including records added meanwhile), emits the signal of each record's
// kind on `gui_signals` with the payload values, and marks each handled record done. An unlisted
// kind logs "⚠️ Unknown signal type from worker queue: {signal_type}"; a failure logs
// "❌ Error processing worker queue: {error}" and the pass goes on with the next record.
// `max_records` > 0 bounds the pass (0: no bound, the normal behaviour).
QueuePumpResult process_worker_queue(WorkerEventQueue& queue, PostProcessorSignals& gui_signals,
                                     const LogCallback& log, int max_records = 0);
