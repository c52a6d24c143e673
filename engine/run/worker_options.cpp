/*
 * Fills in what a worker was not given and keeps the rest.
 */
#include "engine/run/worker_options.h"

void WorkerOptions::fill_absent_shared_state() {
    if (!settings) {
        settings = share_settings(DownloadSettings{});
    }
    if (!run || !run->cancellation_event) {
        // The shared state is const, so the flag goes into a copy; other holders keep theirs.
        DownloadRunState state = run ? *run : DownloadRunState{};
        if (!state.cancellation_event) {
            state.cancellation_event = std::make_shared<EventFlag>();
        }
        run = share_run_state(std::move(state));
    }
}
