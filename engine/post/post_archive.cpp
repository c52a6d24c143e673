/*
 * Turns a post's outcome into one archive entry, keyed by site, service, user and post id; without
 * an archive or an id nothing is recorded.
 */
#include "engine/post/post_archive.h"

#include "engine/archive/archive_keys.h"
#include "site/api_client.h"

void record_processed_post(const WorkerOptions& o, const WorkerResult& result) {
    if (!o.run->archive) {
        return;
    }
    const QString post_id = post_id_text(o.post_data);
    if (post_id.isEmpty()) {
        return;
    }
    // The post's own service and user come first; the settings only fill in what it leaves empty.
    QString service = o.post_data.value(QLatin1String("service")).toString();
    if (service.isEmpty()) {
        service = o.settings->service;
    }
    QString user = archive_id_text(o.post_data.value(QLatin1String("user")));
    if (user.isEmpty()) {
        user = o.settings->user_id;
    }
    const bool cancelled = o.run->cancellation_event && o.run->cancellation_event->is_set();
    const bool unfinished = o.files_not_finished && o.files_not_finished->load() > 0;
    // An incomplete post is still recorded: no failures but one retry job gives false.
    const bool complete =
        !cancelled && !unfinished && result.failed == 0 && result.retry_jobs.isEmpty();
    o.run->archive->record_post(archive_site_of(o.settings->api_url_input), service, user, post_id,
                                complete);
}
