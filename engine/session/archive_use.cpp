#include "engine/session/archive_use.h"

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
