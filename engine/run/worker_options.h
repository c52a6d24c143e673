#pragma once

// The worker option set: everything a PostProcessorWorker is built from, with defaults and
// absent-value rules. The backend thread and the post pool fill one per post from the
// download's options (worker_options_for_post, download_thread.h).

#include "engine/archive/download_archive.h"
#include "engine/base/file_report.h"
#include "engine/base/option_values.h"
#include "engine/base/shared_state.h"
#include "engine/base/worker_events.h"
#include "engine/naming/filters.h"
#include "net/download_network.h"
#include "net/event_flag.h"
#include "site/post_record.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

using DynamicFilterHolderPtr = std::shared_ptr<DynamicFilterHolder>;

// The 44 options. The first 24 are what every post needs (the caller fills them); the others
// have the defaults written here. Where a list or set option may be absent, absent means empty, so
// those fields hold the empty value; texts that may be absent are std::optional; shared
// objects that may be absent are null pointers.
struct WorkerOptions {
    // --- required ---
    PostRecord post_data;                                    // 1
    QString download_root;                                   // 2
    FilterList known_names;                                  // 3 (a copy taken at start)
    FilterList filter_character_list;                        // 4 (absent: none)
    WorkerEmitter emitter;                                   // 5 (must not be absent)
    QSet<QString> unwanted_keywords;                         // 6 (absent: empty)
    FileFilterMode filter_mode = FileFilterMode::All;        // 7
    bool skip_zip = false;                                   // 8
    bool skip_rar = false;                                   // 9
    bool use_subfolders = false;                             // 10
    bool use_post_subfolders = false;                        // 11
    std::optional<QString> target_post_id_from_initial_url;  // 12
    std::optional<QString> custom_folder_name;               // 13
    bool compress_images = false;                            // 14
    bool download_thumbnails = false;                        // 15
    QString service;                                         // 16
    QString user_id;                                         // 17
    EventFlagPtr pause_event;                                // 18 (absent: never pauses)
    QString api_url_input;                                   // 19
    EventFlagPtr cancellation_event;                         // 20
    SharedTextSet downloaded_files;                          // 21 (absent: fresh set)
    SharedTextSet downloaded_file_hashes;                    // 22 (absent: fresh set)
    SharedMutex downloaded_files_lock;                       // 23 (absent: fresh lock)
    SharedMutex downloaded_file_hashes_lock;                 // 24 (absent: fresh lock)
    // --- optional ---
    DynamicFilterHolderPtr dynamic_character_filter_holder;                         // 25
    QStringList skip_words_list;                                                    // 26
    SkipWordsScopeChoice skip_words_scope = SkipWordsScope::Files;                  // 27
    bool show_external_links = false;                                               // 28
    bool extract_links_only = false;                                                // 29
    int num_file_threads = 4;                                                       // 30
    EventFlagPtr skip_current_file_flag;                                            // 31
    bool manga_mode_active = false;                                                 // 32
    MangaFilenameStyleChoice manga_filename_style = MangaFilenameStyle::PostTitle;  // 33
    CharFilterScopeChoice char_filter_scope = CharFilterScope::Files;               // 34
    QStringList remove_from_filename_words_list;                                    // 35
    bool allow_multipart_download = true;                                           // 36
    QString cookie_text;                                                            // 37
    bool use_cookie = false;                                                        // 38
    std::optional<QString> selected_cookie_file;                                    // 39
    std::optional<QString> app_base_dir;                                            // 40
    QString manga_date_prefix = MANGA_DATE_PREFIX_DEFAULT;                          // 41
    CounterCellPtr manga_date_file_counter_ref;                                     // 42
    bool scan_content_for_images = false;                                           // 43
    CounterCellPtr manga_global_file_counter_ref;                                   // 44
    // Not one of the named options: the download's network (its rate-limit waits and warm
    // connections; see net::DownloadNetwork). Absent: every request keeps to itself.
    net::DownloadNetworkPtr network;
    // Not one of the named options: where the files are counted as they end, for the progress
    // display. Absent: nothing is counted.
    LiveFileCountsPtr live_counts;
    // Nor are these. The archive of the download folder (absent: nothing is skipped because an
    // earlier run saved it, nothing is recorded); the count of this post's files that ended
    // failed or interrupted (for the record of the post); and the flag that keeps the part
    // files a later run can continue when the download is cancelled (closing the window,
    // Ctrl-C), which a plain cancel removes.
    DownloadArchivePtr archive;
    std::shared_ptr<std::atomic<int>> files_not_finished;
    EventFlagPtr keep_resumable_parts;
    // Not one of the named options: whether a post that the comments scope rejects (no match in
    // its files or comments) goes to the missed-character log. Only the backend thread's run
    // reports it; the post pool's workers log the skip alone.
    bool reports_comments_scope_misses = false;

    // Gives every absent shared set, lock and the cancellation flag a fresh object of its own,
    // as the worker does when it is built.
    void fill_absent_shared_state();
};
