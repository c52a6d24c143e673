/*
 * Ties a download to the archive of its folder. The archive is first opened into the options, then
 * begin_archive_use reports on it and fills the content set with known digests; as posts end,
 * record_processed_post notes whether each was complete, and first_post_saved_before reads those
 * notes in a later listing. Both sides must build the same site, service, user and post id, or a
 * recorded post is not found again.
 */
#include "engine/archive_use.h"

#include "site/addresses.h"
#include "site/api_client.h"

#include <QDir>
#include <QJsonArray>
#include <QUrl>

#include <mutex>

namespace {

// An id may arrive as text or as a number. A number goes through a 64-bit integer because printing
// the double directly would turn 123456789 into "1.23457e+08". Any other value, a missing one
// included, gives an empty text, which the callers replace with the id from their options.
QString json_id_text(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        return QString::number(value.toVariant().toLongLong());
    }
    return QString();
}

}  // namespace

QString archive_site_of(const QString& address) {
    const QString host = QUrl(address).host().toLower();
    if (const std::optional<site_config::Site> site = site_of_host(host)) {
        return *site == site_config::Site::Tolvex ? QStringLiteral("tolvex")
                                                  : QStringLiteral("drumel");
    }
    return host;
}

QString archive_server_path(const QString& file_address) {
    // Decoding makes differently escaped spellings equal: "/data/a%20b.jpg" and "/data/a b.jpg"
    // give one path.
    return QUrl(file_address).path(QUrl::FullyDecoded);
}

QStringList post_file_server_paths(const PostRecord& post) {
    QStringList paths;
    // Entries that are not objects or carry no path are dropped, so a post may end with an empty
    // list.
    auto add = [&paths](const QJsonValue& value) {
        if (!value.isObject()) {
            return;
        }
        const QString path = value.toObject().value(QLatin1String("path")).toString();
        if (!path.isEmpty()) {
            // The host does not take part in the server path.
            paths << archive_server_path(file_address(QStringLiteral("host.invalid"), path));
        }
    };
    add(post.value(QLatin1String("file")));
    if (const JsonTextList* attachments = post.attachment_list()) {
        for (int i = 0; i < attachments->size(); ++i) {
            add(attachments->at(i));
        }
    }
    return paths;
}

void open_download_archive(DownloadThreadOptions* o) {
    // An archive that is already set is kept, so a repeated call does not open a second one.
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
    // A warning is set only when opening failed, so the run goes on here with no digests taken
    // from an archive.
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

int seed_content_set_from_archive(DownloadArchive& archive, const SharedTextSet& hashes,
                                  const SharedMutex& hashes_lock) {
    // Digests are gathered before the lock is taken, so it is held only for the inserts. The
    // result counts files, not distinct digests: two present files with the same digest count as
    // 2.
    QStringList digests;
    for (const ArchivedFile& file : archive.all_files()) {
        if (!file.md5.isEmpty() && archive.is_present(file)) {
            digests << file.md5;
        }
    }
    if (!hashes || !hashes_lock) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(*hashes_lock);
    for (const QString& digest : digests) {
        hashes->insert(digest);
    }
    return static_cast<int>(digests.size());
}

std::optional<int> first_post_saved_before(const QList<PostRecord>& posts, DownloadArchive& archive,
                                           const QString& site, const QString& service,
                                           const QString& user_id) {
    for (int i = 0; i < posts.size(); ++i) {
        const PostRecord& post = posts.at(i);
        const QStringList paths = post_file_server_paths(post);
        // Without this check an empty list would leave all_saved true and stop the listing at a
        // post that has no files.
        if (paths.isEmpty()) {
            continue;
        }
        // A file the earlier run left out on purpose (a skipped .zip, another file kind) is
        // never in the archive; the post still counts as saved when that run recorded it as
        // processed in full. A recorded file that is gone always makes it new again.
        std::optional<bool> complete;
        // Each path can only turn this false. With files A and B, where A is recorded and present
        // and B is not recorded, the post matches only if it was recorded as complete; if A is
        // recorded but gone, it does not match whatever that record says.
        bool all_saved = true;
        for (const QString& path : paths) {
            const std::optional<ArchivedFile> file = archive.find_file(site, path);
            if (file) {
                if (!archive.is_present(*file)) {
                    all_saved = false;
                    break;
                }
                continue;
            }
            // The record is looked up at the first unrecorded path and reused for the rest of the
            // post.
            if (!complete) {
                // The post's own service and user come before the fallbacks, in the same order as
                // in record_processed_post, so that both name the same record.
                QString post_service = post.value(QLatin1String("service")).toString();
                if (post_service.isEmpty()) {
                    post_service = service;
                }
                QString post_user = json_id_text(post.value(QLatin1String("user")));
                if (post_user.isEmpty()) {
                    post_user = user_id;
                }
                // A post with no record counts as not complete.
                complete = archive.post_complete(site, post_service, post_user, post_id_text(post))
                               .value_or(false);
            }
            if (!*complete) {
                all_saved = false;
                break;
            }
        }
        if (all_saved) {
            // Posts are listed newest first, so index 3 means three newer posts stand before this
            // one.
            return i;
        }
    }
    return std::nullopt;
}

bool listing_stops_at_saved_posts(const DownloadThreadOptions& o) {
    return o.only_new_posts && o.archive && !o.manga_mode_active &&
           !o.target_post_id_from_initial_url;
}

QString only_new_stop_line(const PostRecord& post, int posts_before) {
    QString title = post.value(QLatin1String("title")).toString();
    if (title.isEmpty()) {
        title = QStringLiteral("Untitled");
    }
    return QStringLiteral(
               "   Only new posts: the listing stops at post %1 ('%2'), every file of "
               "which was saved by an earlier run; %3 newer post(s) before it.")
        .arg(post_id_text(post), title)
        .arg(posts_before);
}

void record_processed_post(const WorkerOptions& o, const WorkerResult& result) {
    if (!o.archive) {
        return;
    }
    const QString post_id = post_id_text(o.post_data);
    if (post_id.isEmpty()) {
        return;
    }
    QString service = o.post_data.value(QLatin1String("service")).toString();
    if (service.isEmpty()) {
        service = o.service;
    }
    QString user = json_id_text(o.post_data.value(QLatin1String("user")));
    if (user.isEmpty()) {
        user = o.user_id;
    }
    // A missing cancellation event or counter counts as not cancelled and nothing unfinished.
    const bool cancelled = o.cancellation_event && o.cancellation_event->is_set();
    const bool unfinished = o.files_not_finished && o.files_not_finished->load() > 0;
    const bool complete =
        !cancelled && !unfinished && result.failed == 0 && result.retry_jobs.isEmpty();
    // An incomplete post is recorded too, with false: a single retry job left over is enough, and
    // the post's unrecorded files then keep it new for a later listing.
    o.archive->record_post(archive_site_of(o.api_url_input), service, user, post_id, complete);
}
