#pragma once

// The stop of the "only new posts" listing: newest first, it ends at the first post an earlier
// run saved.

#include "engine/archive/download_archive.h"
#include "site/post_record.h"

#include <QList>
#include <QString>

#include <optional>

// The "only new posts" listing (newest first) stops at the first post whose every own file is
// recorded and still present, or that an earlier run processed in full and whose recorded files
// are all still present (files its filters left out are not recorded): its index in `posts`, or
// nothing. A post without files is never that post. `service` and `user_id` stand in for a post
// record that lacks its own.
std::optional<int> first_post_saved_before(const QList<PostRecord>& posts, DownloadArchive& archive,
                                           const QString& site, const QString& service,
                                           const QString& user_id);
// The line that says where and why the listing stopped.
QString only_new_stop_line(const PostRecord& post, int posts_before);
