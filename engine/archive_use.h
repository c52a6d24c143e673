#pragma once

// How a download uses the archive of its folder (download_archive.h): which site and server
// path a file is recorded under, the session's opening of the archive, the content set a run
// starts from, the stop of the "only new posts" listing and the record of a processed post.
//
// A file is known by its site and its server path: the address path without the host, since
// the sites serve one path from several hosts.

#include "engine/download_archive.h"
#include "engine/download_thread.h"
#include "engine/post_processor.h"
#include "engine/worker_options.h"
#include "site/post_record.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The site family an address belongs to ("tolvex", "drumel"), or its lower-cased host when it
// belongs to neither (addresses found in a post's text).
QString archive_site_of(const QString& address);
// The server path of a file address: its decoded path, without host, query or fragment.
QString archive_server_path(const QString& file_address);
// The server paths of a post's own files (its main file and its attachments), as their file
// addresses carry them. Files found in the post's text are not among them.
QStringList post_file_server_paths(const PostRecord& post);

// Opens the archive of the download folder into the options when the download keeps one
// (use_archive, not links only, a folder, none given yet). When it cannot be used,
// archive_open_warning says why and the download goes on without it.
void open_download_archive(DownloadThreadOptions* options);

// What the listing thread logs and does before the first post: the warning of an archive that
// could not be used, or how many files the folder's archive holds; the content set then takes
// the digests of the recorded files that are still present.
void begin_archive_use(const DownloadThreadOptions& options,
                       const std::function<void(const QString&)>& log);

// Adds the digests of the recorded files still present (with their recorded size) to the
// content set. Returns how many recorded files are present.
int seed_content_set_from_archive(DownloadArchive& archive, const SharedTextSet& hashes,
                                  const SharedMutex& hashes_lock);

// The "only new posts" listing (newest first) stops at the first post whose every own file is
// recorded and still present, or that an earlier run processed in full and whose recorded files
// are all still present (files its filters left out are not recorded): its index in `posts`, or
// nothing. A post without files is never that post. `service` and `user_id` stand in for a post
// record that lacks its own.
std::optional<int> first_post_saved_before(const QList<PostRecord>& posts, DownloadArchive& archive,
                                           const QString& site, const QString& service,
                                           const QString& user_id);
// Whether the listing of these options stops early at all (only new posts, an archive, and not
// manga mode, which lists every page first and skips archived files one by one).
bool listing_stops_at_saved_posts(const DownloadThreadOptions& options);
// The line that says where and why the listing stopped.
QString only_new_stop_line(const PostRecord& post, int posts_before);

// Records that the post of these options was processed: complete when every file of it ended
// saved or skipped (none failed or was interrupted) and the download was not cancelled.
void record_processed_post(const WorkerOptions& options, const WorkerResult& result);
