#pragma once

// Small helpers shared by the worker-events, worker-control and thread-pool tests.

#include "engine/base/worker_events.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

// Readable QString values in GoogleTest failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// Runs the Qt event loop of this thread until `done` holds or the time is up.
inline bool process_events_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// A session's event sink as a test holds it: owned by this thread, recording every event it
// delivers here. Workers send through emitter(); what they sent is read after flush(), which
// runs this thread's event loop until the sink has delivered everything sent so far.
class RecordedEvents {
  public:
    RecordedEvents()
        : sink_(make_worker_event_sink(&receiver_,
                                       [this](const WorkerEvent& event) { events_ << event; })) {}
    ~RecordedEvents() { sink_->close(); }
    RecordedEvents(const RecordedEvents&) = delete;
    RecordedEvents& operator=(const RecordedEvents&) = delete;

    WorkerEmitter emitter() const { return WorkerEmitter(sink_); }
    const WorkerEventSinkPtr& sink() const { return sink_; }

    bool flush(int timeout_ms = 10000) {
        return process_events_until([this] { return sink_->pending() == 0; }, timeout_ms);
    }
    QList<WorkerEvent> events() {
        flush();
        return events_;
    }
    QList<WorkerEvent> of(WorkerEventKind kind) {
        QList<WorkerEvent> found;
        for (const WorkerEvent& event : events()) {
            if (event.kind() == kind) {
                found << event;
            }
        }
        return found;
    }
    // The main log's lines (the progress events' messages), in order.
    QStringList lines() {
        QStringList found;
        for (const WorkerEvent& event : of(WorkerEventKind::Progress)) {
            found << event.as_progress().message;
        }
        return found;
    }
    void clear() {
        flush();
        events_.clear();
    }

  private:
    QObject receiver_;
    QList<WorkerEvent> events_;
    WorkerEventSinkPtr sink_;
};
