#pragma once

// How a download uses the archive of its folder (download_archive.h): the session opens it
// once, the listing begins by reporting it and seeding the content set from it, and the
// "only new posts" listing stops at the first post it holds (only_new.h).

#include "engine/session/download_thread.h"

#include <QString>

#include <functional>

// Opens the archive of the download folder into the options when the download keeps one
// (use_archive, not links only, a folder, none given yet). When it cannot be used,
// archive_open_warning says why and the download goes on without it.
void open_download_archive(DownloadThreadOptions* options);

// What the listing thread logs and does before the first post: the warning of an archive that
// could not be used, or how many files the folder's archive holds; the content set then takes
// the digests of the recorded files that are still present.
void begin_archive_use(const DownloadThreadOptions& options,
                       const std::function<void(const QString&)>& log);

// Whether the listing of these options stops early at all (only new posts, an archive, and not
// manga mode, which lists every page first and skips archived files one by one).
bool listing_stops_at_saved_posts(const DownloadThreadOptions& options);
