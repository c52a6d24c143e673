#include "engine/run/worker_options.h"

void WorkerOptions::fill_absent_shared_state() {
    if (!downloaded_files) {
        downloaded_files = make_shared_text_set();
    }
    if (!downloaded_file_hashes) {
        downloaded_file_hashes = make_shared_text_set();
    }
    if (!downloaded_files_lock) {
        downloaded_files_lock = make_shared_mutex();
    }
    if (!downloaded_file_hashes_lock) {
        downloaded_file_hashes_lock = make_shared_mutex();
    }
    if (!cancellation_event) {
        cancellation_event = std::make_shared<EventFlag>();
    }
}
