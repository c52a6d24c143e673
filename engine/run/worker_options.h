#pragma once

// The worker option set: what a PostProcessorWorker is built from. The download's settings and
// its run state are shared by pointer with every other worker of the download; the rest is the
// worker's own (its post, where its events go, its numbering and its count of unfinished
// files). The backend thread and the post pool fill one per post (worker_options_for_post,
// download_thread.h); the retry one per retried file.

#include "engine/base/shared_state.h"
#include "engine/base/worker_events.h"
#include "engine/run/download_run_state.h"
#include "engine/run/download_settings.h"
#include "site/post_record.h"

#include <atomic>
#include <memory>

struct WorkerOptions {
    // The download's settings (absent: the defaults) and its shared objects (absent: fresh
    // ones of the worker's own).
    DownloadSettingsPtr settings;
    DownloadRunStatePtr run;
    // The post.
    PostRecord post_data;
    // Where the worker's events go (must not be absent).
    WorkerEmitter emitter;
    // The running number of the date-based manga style (and of the global numbering when the
    // run state has none): the backend thread's counter, the one the caller gave the pool, or
    // none.
    CounterCellPtr manga_date_file_counter_ref;
    // The count of this post's files that ended failed or interrupted (for the archive's record
    // of the post); absent without an archive.
    std::shared_ptr<std::atomic<int>> files_not_finished;
    // Whether a post that the comments scope rejects (no match in its files or comments) goes
    // to the missed-character log. Only the backend thread's run reports it; the post pool's
    // workers log the skip alone.
    bool reports_comments_scope_misses = false;

    // Gives absent settings the defaults, and an absent run state (or its cancellation flag)
    // a fresh one, as the worker does when it is built. Shared objects given are kept.
    void fill_absent_shared_state();
};
