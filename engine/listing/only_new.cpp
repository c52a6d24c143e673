#include "engine/listing/only_new.h"

#include "engine/archive/archive_keys.h"
#include "site/api_client.h"

std::optional<int> first_post_saved_before(const QList<PostRecord>& posts, DownloadArchive& archive,
                                           const QString& site, const QString& service,
                                           const QString& user_id) {
    for (int i = 0; i < posts.size(); ++i) {
        const PostRecord& post = posts.at(i);
        const QStringList paths = post_file_server_paths(post);
        if (paths.isEmpty()) {
            continue;
        }
        // A file the earlier run left out on purpose (a skipped .zip, another file kind) is
        // never in the archive; the post still counts as saved when that run recorded it as
        // processed in full. A recorded file that is gone always makes it new again.
        std::optional<bool> complete;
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
            if (!complete) {
                QString post_service = post.value(QLatin1String("service")).toString();
                if (post_service.isEmpty()) {
                    post_service = service;
                }
                QString post_user = archive_id_text(post.value(QLatin1String("user")));
                if (post_user.isEmpty()) {
                    post_user = user_id;
                }
                complete = archive.post_complete(site, post_service, post_user, post_id_text(post))
                               .value_or(false);
            }
            if (!*complete) {
                all_saved = false;
                break;
            }
        }
        if (all_saved) {
            return i;
        }
    }
    return std::nullopt;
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
