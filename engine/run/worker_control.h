#pragma once

// What every step of a worker uses to talk and to stop: its events and log lines go out
// through the option set's emitter, and it looks at the option set's cancellation and pause
// flags. The post processor and the file downloader both work through it.

#include "engine/base/worker_events.h"
#include "engine/run/worker_options.h"

#include <QString>

#include <chrono>
#include <utility>

class WorkerControl {
  public:
    // How often a paused worker looks at its flags.
    static constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL{500};

    // The options must outlive the control (and every callback it hands out).
    explicit WorkerControl(const WorkerOptions& options) : o_(options) {}

    // Sends one event into the session's sink.
    void emit_event(WorkerEvent event) const { o_.emitter.emit_event(std::move(event)); }

    // One line for the main log (a "progress" event).
    void log(const QString& message) const;
    // `log` as a callback for the cookie loader, the comments request and the multi-part
    // downloader.
    LogCallback log_callback() const;

    // Whether the user has cancelled.
    bool cancelled() const;

    // Holds while the pause flag is set, polling every PAUSE_POLL_INTERVAL. Returns true when
    // the user cancelled during the pause (the caller gives up its step), false otherwise. A
    // cancellation outside a pause is not reported here; callers test cancelled() too.
    bool hold_while_paused(const QString& context_message) const;

  private:
    const WorkerOptions& o_;
};
