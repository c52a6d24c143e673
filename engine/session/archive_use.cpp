/*
 * Opens the folder's archive only while none is set, so a repeated call does nothing after a
 * success and tries again after a failure.
 */
#include "engine/session/archive_use.h"

void open_download_archive(DownloadThreadOptions* o) {
    const DownloadSettings& s = *o->settings;
    if (!s.use_archive || s.extract_links_only || o->run.archive || s.output_dir.isEmpty()) {
        return;
    }
    QString warning;
    o->run.archive = DownloadArchive::open(s.output_dir, &warning);
    if (!o->run.archive) {
        o->archive_open_warning = warning;
    }
}
