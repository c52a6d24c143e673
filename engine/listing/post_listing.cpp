/*
 * Pulls batches of posts from the site and hands them one by one to a sink, then adds up what
 * became of their files. For each batch the sink gets batch_starts, take_post for each post not
 * seen before, and batch_taken. The run ends when the batches do, when the sink refuses, or at the
 * first post already saved.
 */
#include "engine/listing/post_listing.h"

#include "engine/archive/archive_keys.h"
#include "engine/archive/content_set.h"
#include "engine/listing/only_new.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <utility>

PostListing::PostListing(PostListingInput input, Log log, ApiLogger api_log)
    : in_(std::move(input)), log_(std::move(log)) {
    in_.request.logger = std::move(api_log);
}

// Requiring an archive here is what lets run dereference in_.archive without a further check.
bool PostListing::stops_at_saved_posts(const PostListingInput& in) {
    return in.only_new_posts && in.archive && !in.request.manga_mode && !in.single_post;
}

void PostListing::begin_archive_use() {
    if (!in_.archive_open_warning.isEmpty()) {
        log_(QStringLiteral("⚠️ %1").arg(in_.archive_open_warning));
        return;
    }
    if (!in_.archive) {
        return;
    }
    const int present =
        seed_content_set_from_archive(*in_.archive, in_.saved_files.downloaded_file_hashes,
                                      in_.saved_files.downloaded_file_hashes_lock);
    log_(QStringLiteral("   Download archive of this folder: %1 file(s) saved by earlier runs, "
                        "%2 still in place.")
             .arg(in_.archive->file_count())
             .arg(present));
}

PostListingEnd PostListing::run(PostListingSink& sink) {
    PostListingEnd end;
    const bool stops_at_saved = stops_at_saved_posts(in_);
    const QString site = archive_site_of(in_.request.api_url_input);
    PostBatches batches = download_from_api(in_.request);
    QSet<QString> seen;
    for (;;) {
        std::optional<PostBatch> batch = batches.next();
        post_texts_ = batches.post_texts();
        if (!batch) {
            break;
        }
        if (!sink.batch_starts()) {
            end.stopped_by_consumer = true;
            break;
        }
        const int listed_before = end.posts_listed;
        // Only new posts: nothing from the first post an earlier run saved whole on, and no
        // further page.
        if (stops_at_saved) {
            if (const std::optional<int> stop_at =
                    first_post_saved_before(*batch, *in_.archive, site, in_.service, in_.user_id)) {
                // The line is logged before the cut because it reads the post being cut off. With
                // 50 posts listed earlier and a stop at index 3, it reports 53 newer posts and the
                // batch keeps its first three.
                log_(only_new_stop_line(batch->at(*stop_at), listed_before + *stop_at));
                *batch = batch->mid(0, *stop_at);
                end.stopped_at_saved_post = true;
            }
        }
        // Counts the whole batch up front, so repeated posts and those left when the sink stops
        // are included.
        end.posts_listed += batch->size();
        for (PostRecord& post : *batch) {
            const QString id = post_id_text(post);
            // A post without an id cannot be recognised as a repeat, so it is always passed on.
            if (!id.isEmpty()) {
                if (seen.contains(id)) {
                    ++end.repeated_posts;
                    continue;
                }
                seen.insert(id);
            }
            if (in_.restore_post_texts && post_texts_) {
                post_texts_->restore(post);
            }
            if (!sink.take_post(post)) {
                end.stopped_by_consumer = true;
                break;
            }
        }
        // A batch the sink broke off gets no batch_taken.
        if (end.stopped_by_consumer) {
            break;
        }
        sink.batch_taken(end.posts_listed, end.stopped_at_saved_post);
        if (end.stopped_at_saved_post) {
            break;
        }
    }
    end.ended_on_error = batches.ended_on_error();
    end.error_cause = batches.failure_cause();
    return end;
}

int post_file_count(const PostRecord& post) {
    int count = 0;
    if (const JsonTextList* attachments = post.attachment_list()) {
        count += attachments->size();
    }
    const QJsonValue file = post.value(QLatin1String("file"));
    // An empty object, null or missing "file" counts as no file; any other value counts as one.
    // Two attachments and a filled "file" object give 3.
    if (file.isObject() ? !file.toObject().isEmpty() : !(file.isUndefined() || file.isNull())) {
        ++count;
    }
    return count;
}

void PostTotals::add_result(const WorkerResult& result, LiveFileCounts* live_counts) {
    downloaded += result.downloaded;
    skipped += result.skipped;
    files.add(result.files);
    if (live_counts != nullptr) {
        live_counts->count(FileOutcome::Skipped, files_without_report(result));
    }
    kept_original_names << result.kept_original_names;
}

void PostTotals::add_failed_post(const PostRecord& post, LiveFileCounts* live_counts) {
    const int count = post_file_count(post);
    const QString id = post_id_text(post);
    // Failed files are added to skipped as well as to the failed ones in files. A post with three
    // files raises skipped by 3 and hands over one report for all three.
    skipped += count;
    FileReport report;
    report.post_id = id.isEmpty() ? QStringLiteral("N/A") : id;
    report.outcome = FileOutcome::Failed;
    report.reason = QStringLiteral("the post could not be processed");
    report.kind = FailureKind::Unexpected;
    files.add_failed(count, report);
    if (live_counts != nullptr) {
        live_counts->count(FileOutcome::Failed, count);
    }
}
