// WorkerControl, and the construction and control methods of PostProcessorWorker.

#include "engine/worker_control.h"

#include "engine/image_support.h"
#include "engine/post_processor.h"

#include <utility>

namespace {

WorkerOptions prepare_worker_options(WorkerOptions options, bool* compression_disabled) {
    if (options.emitter.is_absent()) {
        throw WorkerConstructionError(
            "PostProcessorWorker requires an emitter (signals object or queue).");
    }
    // cancelled() dereferences cancellation_event without a null check, so the event has to exist
    // before these options reach WorkerControl.
    options.fill_absent_shared_state();
    if (options.compress_images && !image_compression_available()) {
        options.compress_images = false;
        *compression_disabled = true;
    }
    return options;
}

}  // namespace

void WorkerControl::log(const QString& message) const {
    o_.emitter.emit_event(EVENT_PROGRESS, QVariantList{message});
}

// The callback captures this, so it must not outlive the WorkerControl.
LogCallback WorkerControl::log_callback() const {
    return [this](const QString& message) { log(message); };
}

bool WorkerControl::cancelled() const {
    return o_.cancellation_event->is_set();
}

// Returns true only when the hold ended as Stopped; a worker that was not paused, or was resumed,
// gets false.
bool WorkerControl::hold_while_paused(const QString& context_message) const {
    PauseHold hold(o_.pause_event.get(), o_.cancellation_event.get(), PAUSE_POLL_INTERVAL);
    hold.on_hold = [&] { log(QStringLiteral("   %1 paused...").arg(context_message)); };
    switch (wait_out_pause(hold)) {
        case PauseHoldEnd::NotPaused:
            return false;
        case PauseHoldEnd::Stopped:
            log(QStringLiteral("   %1 cancelled while paused.").arg(context_message));
            return true;
        case PauseHoldEnd::Resumed:
            // Cancellation can be set just as the pause ends. The resumed line is then left out,
            // but the result is still false, so a caller that must stop at once also needs
            // cancelled().
            if (!cancelled()) {
                log(QStringLiteral("   %1 resumed.").arg(context_message));
            }
            return false;
    }
    return false;
}

// Members initialise in declaration order, so compression_disabled_ must be declared before opts_,
// whose initialiser writes to it, and opts_ before control_, which is built from it. The warning
// waits for the body because logging goes through control_.
PostProcessorWorker::PostProcessorWorker(WorkerOptions options)
    : opts_(prepare_worker_options(std::move(options), &compression_disabled_)), control_(opts_) {
    if (compression_disabled_) {
        logger(image_compression_disabled_warning());
    }
}

void PostProcessorWorker::logger(const QString& message) const {
    control_.log(message);
}

LogCallback PostProcessorWorker::log_callback() const {
    return control_.log_callback();
}

bool PostProcessorWorker::check_cancel() const {
    return control_.cancelled();
}

bool PostProcessorWorker::_check_pause(const QString& context_message) const {
    return control_.hold_while_paused(context_message);
}

// A holder takes precedence over the fixed list and is asked again on each call; nothing is cached
// here.
FilterList PostProcessorWorker::_get_current_character_filters() const {
    if (opts_.dynamic_character_filter_holder) {
        return opts_.dynamic_character_filter_holder->get_filters();
    }
    return opts_.filter_character_list;
}
