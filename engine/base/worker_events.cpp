#include "engine/base/worker_events.h"

#include <QByteArray>
#include <QMetaMethod>
#include <QMetaObject>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

// ---------------------------------------------------------------------------------------
// Kinds, payload values, records
// ---------------------------------------------------------------------------------------

bool is_known_event_kind(const QString& kind) {
    return kind == EVENT_PROGRESS || kind == EVENT_FILE_DOWNLOAD_STATUS ||
           kind == EVENT_EXTERNAL_LINK || kind == EVENT_FILE_PROGRESS ||
           kind == EVENT_MISSED_CHARACTER_POST;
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

WorkerEvent WorkerEvent::progress(const QString& message) {
    return {EVENT_PROGRESS, make_payload(message)};
}

WorkerEvent WorkerEvent::file_download_status(bool active) {
    return {EVENT_FILE_DOWNLOAD_STATUS, make_payload(active)};
}

WorkerEvent WorkerEvent::external_link(const QString& post_title, const QString& link_text,
                                       const QString& link_url, const QString& platform) {
    return {EVENT_EXTERNAL_LINK, make_payload(post_title, link_text, link_url, platform)};
}

WorkerEvent WorkerEvent::file_progress(const QString& file_name, const QVariant& progress) {
    return {EVENT_FILE_PROGRESS, QVariantList{file_name, progress}};
}

WorkerEvent WorkerEvent::missed_character_post(const QString& post_title, const QString& reason) {
    return {EVENT_MISSED_CHARACTER_POST, make_payload(post_title, reason)};
}

QVariantMap WorkerEvent::to_map() const {
    return QVariantMap{{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}};
}

WorkerEvent WorkerEvent::from_map(const QVariantMap& map) {
    // An absent payload counts as empty.
    return {map.value(QStringLiteral("type")).toString(),
            map.value(QStringLiteral("payload")).toList()};
}

// ---------------------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------------------

PostProcessorSignals::PostProcessorSignals(QObject* parent) : QObject(parent) {
    register_worker_event_types();
}

namespace {

QString value_type_name(const QVariant& value) {
    return value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("absent");
}

[[noreturn]] void throw_payload_error(const QString& text) {
    throw WorkerEventError(text.toStdString());
}

void expect_count(const QString& kind, const QVariantList& payload, int count) {
    if (payload.size() != count) {
        throw_payload_error(QStringLiteral("'%1_signal' takes %2 value(s), the payload has %3")
                                .arg(kind)
                                .arg(count)
                                .arg(payload.size()));
    }
}

void expect_type(const QString& kind, const QVariantList& payload, int index, int type_id) {
    const QVariant& value = payload.at(index);
    if (value.userType() != type_id) {
        throw_payload_error(QStringLiteral("value %1 of '%2_signal' must be %3, not %4")
                                .arg(index + 1)
                                .arg(kind)
                                .arg(QString::fromLatin1(QMetaType::typeName(type_id)))
                                .arg(value_type_name(value)));
    }
}

QString text_at(const QString& kind, const QVariantList& payload, int index) {
    expect_type(kind, payload, index, QMetaType::QString);
    return payload.at(index).toString();
}

// The direct route for the window's and the download thread's signal objects.
bool emit_on_post_processor_signals(PostProcessorSignals* target, const QString& kind,
                                    const QVariantList& payload) {
    if (kind == EVENT_PROGRESS) {
        expect_count(kind, payload, 1);
        Q_EMIT target->progress_signal(text_at(kind, payload, 0));
    } else if (kind == EVENT_FILE_DOWNLOAD_STATUS) {
        expect_count(kind, payload, 1);
        expect_type(kind, payload, 0, QMetaType::Bool);
        Q_EMIT target->file_download_status_signal(payload.at(0).toBool());
    } else if (kind == EVENT_EXTERNAL_LINK) {
        expect_count(kind, payload, 4);
        Q_EMIT target->external_link_signal(text_at(kind, payload, 0), text_at(kind, payload, 1),
                                            text_at(kind, payload, 2), text_at(kind, payload, 3));
    } else if (kind == EVENT_FILE_PROGRESS) {
        expect_count(kind, payload, 2);
        Q_EMIT target->file_progress_signal(text_at(kind, payload, 0), payload.at(1));
    } else if (kind == EVENT_MISSED_CHARACTER_POST) {
        expect_count(kind, payload, 2);
        Q_EMIT target->missed_character_post_signal(text_at(kind, payload, 0),
                                                    text_at(kind, payload, 1));
    } else {
        return false;
    }
    return true;
}

// Any other object: find a signal "<kind>_signal" through the meta-object.
bool emit_through_meta_object(QObject* target, const QString& kind, const QVariantList& payload) {
    const QByteArray signal_name = (kind + QStringLiteral("_signal")).toUtf8();
    const QMetaObject* meta = target->metaObject();
    QMetaMethod chosen;
    int found = 0;
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || method.name() != signal_name) {
            continue;
        }
        ++found;
        if (method.parameterCount() == payload.size()) {
            chosen = method;
            break;
        }
        if (!chosen.isValid() || method.parameterCount() > chosen.parameterCount()) {
            chosen = method;  // remembered for the error text
        }
    }
    if (found == 0) {
        return false;
    }
    expect_count(kind, payload, chosen.parameterCount());
    if (payload.size() > 10) {
        throw_payload_error(QStringLiteral("'%1_signal' has too many parameters").arg(kind));
    }

    const QList<QByteArray> type_names = chosen.parameterTypes();
    std::array<QGenericArgument, 10> args{};
    for (int i = 0; i < payload.size(); ++i) {
        const int type_id = chosen.parameterType(i);
        if (type_id == QMetaType::QVariant) {
            args[static_cast<std::size_t>(i)] =
                QGenericArgument(type_names.at(i).constData(), &payload.at(i));
        } else {
            expect_type(kind, payload, i, type_id);
            args[static_cast<std::size_t>(i)] =
                QGenericArgument(type_names.at(i).constData(), payload.at(i).constData());
        }
    }
    // Invoking a signal method emits it; connections decide where the slots run.
    const bool ok = chosen.invoke(target, Qt::DirectConnection, args[0], args[1], args[2], args[3],
                                  args[4], args[5], args[6], args[7], args[8], args[9]);
    if (!ok) {
        throw_payload_error(QStringLiteral("'%1_signal' could not be emitted").arg(kind));
    }
    return true;
}

}  // namespace

bool emit_event_signal(QObject* target, const QString& kind, const QVariantList& payload) {
    if (target == nullptr) {
        return false;
    }
    if (auto* post_signals = qobject_cast<PostProcessorSignals*>(target)) {
        if (emit_on_post_processor_signals(post_signals, kind, payload)) {
            return true;
        }
    }
    return emit_through_meta_object(target, kind, payload);
}

// ---------------------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------------------

void WorkerEventQueue::put(WorkerEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(event));
    ++unfinished_;
}

std::optional<WorkerEvent> WorkerEventQueue::try_get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
        return std::nullopt;
    }
    std::optional<WorkerEvent> event(std::move(items_.front()));
    items_.pop_front();
    return event;
}

void WorkerEventQueue::task_done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unfinished_ == 0) {
            throw std::logic_error("task_done() called too many times");
        }
        --unfinished_;
        if (unfinished_ != 0) {
            return;
        }
    }
    all_done_.notify_all();
}

bool WorkerEventQueue::join_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return all_done_.wait_for(lock, timeout, [this] { return unfinished_ == 0; });
}

std::size_t WorkerEventQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

bool WorkerEventQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
}

std::size_t WorkerEventQueue::unfinished_tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unfinished_;
}

void WorkerEventQueue::clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unfinished_ -= std::min(unfinished_, items_.size());
        items_.clear();
        if (unfinished_ != 0) {
            return;
        }
    }
    all_done_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Emitter
// ---------------------------------------------------------------------------------------

QString unrecognized_emitter_line(const QString& kind, const QVariantList& payload) {
    const QString first_value = payload.isEmpty() ? QString() : payload.first().toString();
    return QStringLiteral("(Worker Log - Unrecognized Emitter for %1): %2").arg(kind, first_value);
}

namespace {

void write_stdout_line(const QString& line) {
    static std::mutex stdout_mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(stdout_mutex);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

void WorkerEmitter::emit_event(const QString& kind, const QVariantList& payload) const {
    if (queue_) {
        queue_->put(WorkerEvent{kind, payload});
        return;
    }
    if (signal_object_ != nullptr && emit_event_signal(signal_object_, kind, payload)) {
        return;
    }
    write_stdout_line(unrecognized_emitter_line(kind, payload));
}

void WorkerEmitter::progress(const QString& message) const {
    emit_event(EVENT_PROGRESS, make_payload(message));
}

void WorkerEmitter::file_download_status(bool active) const {
    emit_event(EVENT_FILE_DOWNLOAD_STATUS, make_payload(active));
}

void WorkerEmitter::external_link(const QString& post_title, const QString& link_text,
                                  const QString& link_url, const QString& platform) const {
    emit_event(EVENT_EXTERNAL_LINK, make_payload(post_title, link_text, link_url, platform));
}

void WorkerEmitter::file_progress(const QString& file_name, const QVariant& progress) const {
    emit_event(EVENT_FILE_PROGRESS, QVariantList{file_name, progress});
}

void WorkerEmitter::missed_character_post(const QString& post_title, const QString& reason) const {
    emit_event(EVENT_MISSED_CHARACTER_POST, make_payload(post_title, reason));
}

// ---------------------------------------------------------------------------------------
// Pump
// ---------------------------------------------------------------------------------------

QueuePumpResult process_worker_queue(WorkerEventQueue& queue, PostProcessorSignals& gui_signals,
                                     const LogCallback& log, int max_records) {
    QueuePumpResult result;
    auto write_log = [&log](const QString& line) {
        if (log) {
            log(line);
        }
    };
    for (int taken = 0; max_records <= 0 || taken < max_records; ++taken) {
        std::optional<WorkerEvent> record = queue.try_get();
        if (!record) {
            break;  // the queue is empty: the pass ends
        }
        try {
            if (is_known_event_kind(record->type)) {
                emit_event_signal(&gui_signals, record->type, record->payload);
                ++result.delivered;
            } else {
                write_log(QStringLiteral("⚠️ Unknown signal type from worker queue: %1")
                              .arg(record->type));
                ++result.unknown;
            }
            queue.task_done();
        } catch (const std::exception& error) {
            // The record stays unmarked, as a failed task would.
            ++result.failed;
            write_log(QStringLiteral("❌ Error processing worker queue: %1")
                          .arg(QString::fromUtf8(error.what())));
        } catch (...) {
            ++result.failed;
            write_log(QStringLiteral("❌ Error processing worker queue: unknown error"));
        }
    }
    return result;
}
