/*
 * Sends a worker's lines through its emitter and reads the shared flags; the run state and its
 * cancellation flag must be present, as they are used untested.
 */
#include "engine/run/worker_control.h"

void WorkerControl::log(const QString& message) const {
    o_.emitter.progress(message);
}

LogCallback WorkerControl::log_callback() const {
    // The callback holds a bare pointer to this control, so it must not outlive it.
    return [this](const QString& message) { log(message); };
}

bool WorkerControl::cancelled() const {
    return o_.run->cancellation_event->is_set();
}

bool WorkerControl::hold_while_paused(const QString& context_message) const {
    PauseHold hold(o_.run->pause_event.get(), o_.run->cancellation_event.get(),
                   PAUSE_POLL_INTERVAL);
    hold.on_hold = [&] { log(QStringLiteral("   %1 paused...").arg(context_message)); };
    switch (wait_out_pause(hold)) {
        case PauseHoldEnd::NotPaused:
            return false;
        case PauseHoldEnd::Stopped:
            log(QStringLiteral("   %1 cancelled while paused.").arg(context_message));
            return true;
        case PauseHoldEnd::Resumed:
            // A cancel can arrive as the pause ends; the line is then left out and false is still
            // returned.
            if (!cancelled()) {
                log(QStringLiteral("   %1 resumed.").arg(context_message));
            }
            return false;
    }
    return false;
}
