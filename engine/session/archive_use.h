#pragma once

// How a download uses the archive of its folder (download_archive.h): the session opens it
// once; the listing (post_listing.h) begins by reporting it and seeding the content set from
// it, and the "only new posts" listing stops at the first post it holds (only_new.h).

#include "engine/session/download_thread.h"

#include <QString>

// Opens the archive of the download folder into the options when the download keeps one
// (use_archive, not links only, a folder, none given yet). When it cannot be used,
// archive_open_warning says why and the download goes on without it.
void open_download_archive(DownloadThreadOptions* options);
