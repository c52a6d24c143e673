#pragma once

// The live objects that every worker of one download shares beside its settings: the flags its
// owner sets, the memory of the files saved into its folder, its archive, its network and its
// counts. The pointers are fixed once the download starts (the state is shared as one
// unchangeable object); what they point to changes as the download runs.

#include "engine/archive/download_archive.h"
#include "engine/archive/folder_memory.h"
#include "engine/base/file_report.h"
#include "engine/base/shared_state.h"
#include "engine/naming/filters.h"
#include "net/download_network.h"
#include "net/event_flag.h"

#include <memory>

using DynamicFilterHolderPtr = std::shared_ptr<DynamicFilterHolder>;

struct DownloadRunState {
    // Set by the owner to stop the download (absent: a worker makes one of its own), to hold
    // it (absent: never pauses), and to skip the file being fetched (absent: none).
    EventFlagPtr cancellation_event;
    EventFlagPtr pause_event;
    EventFlagPtr skip_current_file_flag;
    // Set with the cancel when the part files a later run can continue are kept (closing the
    // window, Ctrl-C); a plain cancel removes them.
    EventFlagPtr keep_resumable_parts;
    // The names and digests saved into the download folder, shared with earlier downloads into
    // the same folder (fresh sets unless the caller gives the folder's).
    FolderSavedFiles saved_files;
    // The character filter as it is now (the window may change it while the download runs);
    // absent: the settings' list.
    DynamicFilterHolderPtr dynamic_character_filter_holder;
    // The running number of the title-plus-global-number manga style (absent: the date
    // counter the worker is given).
    CounterCellPtr manga_global_file_counter_ref;
    // The archive of the download folder (absent: nothing is skipped because an earlier run
    // saved it, nothing is recorded).
    DownloadArchivePtr archive;
    // The download's rate-limit waits and warm connections (absent: every request keeps to
    // itself), and where the files are counted as they end (absent: nothing is counted).
    net::DownloadNetworkPtr network;
    LiveFileCountsPtr live_counts;
};

using DownloadRunStatePtr = std::shared_ptr<const DownloadRunState>;

// One shared, unchangeable copy of the state.
inline DownloadRunStatePtr share_run_state(DownloadRunState state) {
    return std::make_shared<const DownloadRunState>(std::move(state));
}
