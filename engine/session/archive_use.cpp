#include "engine/session/archive_use.h"

#include "engine/archive/content_set.h"

void open_download_archive(DownloadThreadOptions* o) {
    if (!o->use_archive || o->extract_links_only || o->archive || o->output_dir.isEmpty()) {
        return;
    }
    QString warning;
    o->archive = DownloadArchive::open(o->output_dir, &warning);
    if (!o->archive) {
        o->archive_open_warning = warning;
    }
}

void begin_archive_use(const DownloadThreadOptions& o,
                       const std::function<void(const QString&)>& log) {
    if (!o.archive_open_warning.isEmpty()) {
        log(QStringLiteral("⚠️ %1").arg(o.archive_open_warning));
        return;
    }
    if (!o.archive) {
        return;
    }
    const int present = seed_content_set_from_archive(*o.archive, o.downloaded_file_hashes,
                                                      o.downloaded_file_hashes_lock);
    log(QStringLiteral("   Download archive of this folder: %1 file(s) saved by earlier runs, %2 "
                       "still in place.")
            .arg(o.archive->file_count())
            .arg(present));
}

bool listing_stops_at_saved_posts(const DownloadThreadOptions& o) {
    return o.only_new_posts && o.archive && !o.manga_mode_active &&
           !o.target_post_id_from_initial_url;
}
