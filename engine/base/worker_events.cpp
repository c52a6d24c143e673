/*
 * Moves events and calls from worker threads to the receiver's event loop, in batches. The
 * emitter's methods build an event and put it in the sink; the first entry after an idle spell
 * posts one queued call, _on_scheduled spaces the passes in time, and _deliver_pass hands the
 * entries out in the order they came. scheduled_ stays true from that post until a pass finds the
 * queue empty, so at most one pass is outstanding. mutex_ guards the queue, receiver_ and
 * scheduled_ but is not held while a handler runs. After close() no further entry is queued or
 * delivered.
 */
#include "engine/base/worker_events.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

// ---------------------------------------------------------------------------------------
// Kinds and payload values
// ---------------------------------------------------------------------------------------

QString worker_event_kind_name(WorkerEventKind kind) {
    switch (kind) {
        case WorkerEventKind::Progress:
            return QStringLiteral("progress");
        case WorkerEventKind::FileDownloadStatus:
            return QStringLiteral("file_download_status");
        case WorkerEventKind::ExternalLink:
            return QStringLiteral("external_link");
        case WorkerEventKind::FileProgress:
            return QStringLiteral("file_progress");
        case WorkerEventKind::MissedCharacterPost:
            return QStringLiteral("missed_character_post");
    }
    return QString();
}

void register_worker_event_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<ChunkStatus>("ChunkStatus");
        qRegisterMetaType<ChunkStatusList>("ChunkStatusList");
        qRegisterMetaType<ByteProgress>("ByteProgress");
        qRegisterMetaType<RetryWait>("RetryWait");
        // Lets QVariant::operator== compare progress values by content.
        QMetaType::registerEqualsComparator<ChunkStatus>();
        QMetaType::registerEqualsComparator<ChunkStatusList>();
        QMetaType::registerEqualsComparator<ByteProgress>();
        QMetaType::registerEqualsComparator<RetryWait>();
    });
}

QVariant file_progress_bytes(qint64 downloaded, qint64 total) {
    register_worker_event_types();
    return QVariant::fromValue(ByteProgress{downloaded, total});
}

QVariant file_progress_retry_wait(const RetryWait& wait) {
    register_worker_event_types();
    return QVariant::fromValue(wait);
}

QVariant file_progress_chunks(const ChunkStatusList& chunks) {
    register_worker_event_types();
    return QVariant::fromValue(chunks);
}

FileProgressForm file_progress_form(const QVariant& progress) {
    if (!progress.isValid()) {
        return FileProgressForm::absent;
    }
    // The match is on the exact stored type: a value from file_progress_bytes(50, 200) gives
    // bytes, while a plain integer gives other.
    if (progress.userType() == qMetaTypeId<ByteProgress>()) {
        return FileProgressForm::bytes;
    }
    if (progress.userType() == qMetaTypeId<ChunkStatusList>()) {
        return FileProgressForm::chunks;
    }
    if (progress.userType() == qMetaTypeId<RetryWait>()) {
        return FileProgressForm::retry_wait;
    }
    return FileProgressForm::other;
}

// ---------------------------------------------------------------------------------------
// Sink
// ---------------------------------------------------------------------------------------

WorkerEventSink::WorkerEventSink(QObject* receiver, EventHandler handler)
    : receiver_(receiver), handler_(std::move(handler)) {
    register_worker_event_types();
}

void WorkerEventSink::put(WorkerEvent event) {
    // The variant index tells the two kinds apart in _deliver_pass: 0 is an event, 1 a call. Both
    // share one queue, so a call put after an event also runs after it.
    _put(Entry(std::in_place_index<0>, std::move(event)));
}

void WorkerEventSink::put_call(Call call) {
    _put(Entry(std::in_place_index<1>, std::move(call)));
}

void WorkerEventSink::_put(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiver_ == nullptr) {
        return;  // closed: the owner no longer listens
    }
    entries_.push_back(std::move(entry));
    _schedule_locked();
}

void WorkerEventSink::_schedule_locked() {
    // The caller holds mutex_. While a pass is due, further entries only join the queue: 500 puts
    // before it runs post one call.
    if (scheduled_) {
        return;
    }
    scheduled_ = true;
    // Weak, so that a posted call does not keep a discarded sink alive. weak_from_this gives an
    // empty pointer, and nothing is delivered, unless a shared_ptr owns the sink.
    std::weak_ptr<WorkerEventSink> weak = weak_from_this();
    // Queued even when put() is called on the receiver's own thread: a direct call would lock
    // mutex_ a second time and deadlock.
    QMetaObject::invokeMethod(
        receiver_,
        [weak] {
            if (const WorkerEventSinkPtr self = weak.lock()) {
                self->_on_scheduled();
            }
        },
        Qt::QueuedConnection);
}

void WorkerEventSink::_on_scheduled() {
    // Owner thread: only it closes the sink, so receiver_ cannot change under this read.
    QObject* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        receiver = receiver_;
    }
    if (receiver == nullptr) {
        return;
    }
    const auto since_last = std::chrono::steady_clock::now() - last_pass_;
    // Before the first pass last_pass_ holds no real time, so that pass runs at once.
    if (passes_ > 0 && since_last < WORKER_EVENT_DELIVERY_INTERVAL) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            WORKER_EVENT_DELIVERY_INTERVAL - since_last);
        std::weak_ptr<WorkerEventSink> weak = weak_from_this();
        // The cast drops fractions, so 0.4 ms left becomes 0 and is raised to 1. scheduled_ stays
        // true meanwhile, and naming receiver as the context runs the timer's function on its
        // thread.
        QTimer::singleShot(std::max<qint64>(1, wait.count()), receiver, [weak] {
            if (const WorkerEventSinkPtr self = weak.lock()) {
                self->_deliver_pass();
            }
        });
        return;
    }
    _deliver_pass();
}

void WorkerEventSink::_deliver_pass() {
    // A handler may end the session that holds the sink; the pass keeps it alive to its end.
    const WorkerEventSinkPtr keep = shared_from_this();
    ++passes_;
    last_pass_ = std::chrono::steady_clock::now();
    QElapsedTimer clock;
    clock.start();
    const qint64 budget_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(WORKER_EVENT_PASS_BUDGET).count();
    for (;;) {
        std::optional<Entry> entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checked again for each entry, since the handler just run may have closed the sink.
            if (receiver_ == nullptr) {
                return;
            }
            if (entries_.empty()) {
                // Cleared under the lock that saw the queue empty, so a later put() posts a new
                // pass. Cleared after unlocking, it could leave an entry stranded that was added
                // in between.
                scheduled_ = false;
                return;
            }
            // Tested before an entry is taken, so none is lost, and between entries only, so one
            // slow handler can overrun the budget. scheduled_ stays true because the pass posted
            // here continues the work.
            if (clock.nsecsElapsed() >= budget_ns) {
                // The rest at the next turn of the loop, without waiting out the interval.
                std::weak_ptr<WorkerEventSink> weak = weak_from_this();
                QMetaObject::invokeMethod(
                    receiver_,
                    [weak] {
                        if (const WorkerEventSinkPtr self = weak.lock()) {
                            self->_deliver_pass();
                        }
                    },
                    Qt::QueuedConnection);
                return;
            }
            entry.emplace(std::move(entries_.front()));
            entries_.pop_front();
        }
        // Nothing may escape into the event loop; the handlers are the session's own.
        try {
            // Runs without the lock, so a handler may call put() or close(), and workers can keep
            // adding. An exception costs only its own entry; the loop goes on with the next.
            if (entry->index() == 0) {
                if (handler_) {
                    handler_(std::get<0>(*entry));
                }
            } else if (const Call& call = std::get<1>(*entry)) {
                call();
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "worker event delivery failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "worker event delivery failed\n");
        }
    }
}

void WorkerEventSink::close() {
    std::deque<Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A pass already posted still runs but returns on seeing this null. scheduled_ is left as
        // it is, since a closed sink takes no more entries.
        receiver_ = nullptr;
        dropped.swap(entries_);
    }
    // Dropped outside the lock: a call may hold what its destruction needs.
}

bool WorkerEventSink::is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiver_ == nullptr;
}

std::size_t WorkerEventSink::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

int WorkerEventSink::passes() const {
    return passes_;
}

// ---------------------------------------------------------------------------------------
// Emitter
// ---------------------------------------------------------------------------------------

QString unrecognized_emitter_line(const WorkerEvent& event) {
    QString first_value;
    switch (event.kind()) {
        case WorkerEventKind::Progress:
            first_value = event.as_progress().message;
            break;
        case WorkerEventKind::FileDownloadStatus:
            first_value = event.as_file_download_status().active ? QStringLiteral("true")
                                                                 : QStringLiteral("false");
            break;
        case WorkerEventKind::ExternalLink:
            first_value = event.as_external_link().post_title;
            break;
        case WorkerEventKind::FileProgress:
            first_value = event.as_file_progress().file_name;
            break;
        case WorkerEventKind::MissedCharacterPost:
            first_value = event.as_missed_character_post().post_title;
            break;
    }
    // Both values go in by one arg() call, so a "%1" within a title or message stays as text. An
    // active download gives "(Worker Log - Unrecognized Emitter for file_download_status): true".
    return QStringLiteral("(Worker Log - Unrecognized Emitter for %1): %2")
        .arg(worker_event_kind_name(event.kind()), first_value);
}

namespace {

void write_stdout_line(const QString& line) {
    static std::mutex stdout_mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(stdout_mutex);
    // The whole line, newline included, goes out in one write under the lock, so lines from
    // several threads do not mix.
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

void WorkerEmitter::emit_event(WorkerEvent event) const {
    // Without a sink the event is reduced to one line on standard output, holding its kind and
    // first value.
    if (sink_) {
        sink_->put(std::move(event));
        return;
    }
    write_stdout_line(unrecognized_emitter_line(event));
}

void WorkerEmitter::progress(const QString& message) const {
    emit_event(WorkerEvent::progress(message));
}

void WorkerEmitter::file_download_status(bool active) const {
    emit_event(WorkerEvent::file_download_status(active));
}

void WorkerEmitter::external_link(const QString& post_title, const QString& link_text,
                                  const QString& link_url, const QString& platform) const {
    emit_event(WorkerEvent::external_link(post_title, link_text, link_url, platform));
}

void WorkerEmitter::file_progress(const QString& file_name, const QVariant& progress) const {
    emit_event(WorkerEvent::file_progress(file_name, progress));
}

void WorkerEmitter::missed_character_post(const QString& post_title, const QString& reason) const {
    emit_event(WorkerEvent::missed_character_post(post_title, reason));
}
