#pragma once

// Option sets as a test writes them: the download's settings and run state as plain values that
// the test changes, then shared as the engine takes them.

#include "engine/run/worker_options.h"
#include "engine/session/download_thread.h"

// The option set of one worker.
struct WorkerOptionsDraft {
    DownloadSettings settings;
    DownloadRunState run;
    WorkerOptions worker;  // the worker's own part (its settings and run are set by build())

    WorkerOptions build() const {
        WorkerOptions w = worker;
        w.settings = share_settings(settings);
        w.run = share_run_state(run);
        return w;
    }
};

// The option set of one download.
struct DownloadOptionsDraft {
    DownloadSettings settings;
    DownloadRunState run;
    QString archive_open_warning;
    CounterCellPtr manga_date_file_counter_ref;

    DownloadThreadOptions build() const {
        DownloadThreadOptions o;
        o.settings = share_settings(settings);
        o.run = run;
        o.archive_open_warning = archive_open_warning;
        o.manga_date_file_counter_ref = manga_date_file_counter_ref;
        return o;
    }
};
