#pragma once

// The post listing of one download, which the backend thread and the post pool both consume:
// it asks the site for the pages (manga mode lists every page first and hands the posts over
// oldest first), drops a post whose id came before (pages shift when the creator posts while
// the listing runs), stops at the first post an earlier run saved whole ("only new posts"), and
// hands every other post to its consumer in listing order. How a post ended is added up alike
// for both kinds of run (PostTotals), a post whose processing threw included.

#include "engine/archive/download_archive.h"
#include "engine/archive/folder_memory.h"
#include "engine/base/file_report.h"
#include "engine/base/shared_state.h"
#include "engine/post/post_processor.h"
#include "site/api_client.h"

#include <QString>
#include <QStringList>

#include <functional>

// What the listing takes from the download's options.
struct PostListingInput {
    // The page requests: the address, page range, manga order, flags, cookies and network. The
    // listing puts its own logger in.
    ApiListingRequest request;
    // Stand-ins for a post record that names no service or creator of its own.
    QString service;
    QString user_id;
    // Whether the download is of one post (its address named the post).
    bool single_post = false;
    // Whether the listing stops at the first post an earlier run saved whole; it does so only
    // with an archive, outside manga mode (which lists every page first and skips archived
    // files one by one), and for a creator's address.
    bool only_new_posts = false;
    // The archive of the download folder (absent: none), or why it could not be opened.
    DownloadArchivePtr archive;
    QString archive_open_warning;
    // The folder's saved files, whose content set takes the digests of the archive's files
    // still in place.
    FolderSavedFiles saved_files;
    // Whether a post handed over has its text back already (the backend thread). The pool keeps
    // the texts aside until a post's task runs (post_texts()), so its queue holds none of them.
    bool restore_post_texts = true;
};

// The consumer of the listing.
class PostListingSink {
  public:
    virtual ~PostListingSink() = default;
    // Before each batch of posts; false ends the listing there (the consumer says why).
    virtual bool batch_starts() = 0;
    // One post in listing order, the first of its id (posts without an id all come); false ends
    // the listing there.
    virtual bool take_post(const PostRecord& post) = 0;
    // After a batch whose posts were all taken: the posts listed so far (repeated ones among
    // them), and whether this was the last batch because the only-new stop came in it.
    virtual void batch_taken(int posts_listed, bool stopped_at_saved_post) {
        (void)posts_listed;
        (void)stopped_at_saved_post;
    }
};

// How the listing ended.
struct PostListingEnd {
    int posts_listed = 0;    // as the site listed them, repeated ones among them
    int repeated_posts = 0;  // dropped because their id came before
    bool stopped_by_consumer = false;
    bool stopped_at_saved_post = false;
    // The site's listing ended on an error or an unexpected answer (see PostBatches), and why.
    bool ended_on_error = false;
    QString error_cause;
};

class PostListing {
  public:
    using Log = std::function<void(const QString&)>;

    // `log` takes the listing's own lines; `api_log` the page requests' lines.
    PostListing(PostListingInput input, Log log, ApiLogger api_log);

    // What the listing says and does before the first page: the warning of an archive that
    // could not be used, or how many files the folder's archive holds; the content set then
    // takes the digests of the recorded files still in place.
    void begin_archive_use();

    // Lists every page and hands the posts to `sink`. Errors of the consumer propagate.
    PostListingEnd run(PostListingSink& sink);

    // Where the manga listing kept the posts' texts (null when it kept none): the consumer that
    // did not have them restored puts each post's text back before processing it.
    PostTextsPtr post_texts() const { return post_texts_; }

    // Whether the listing of this input stops early at all (see only_new_posts).
    static bool stops_at_saved_posts(const PostListingInput& input);

  private:
    PostListingInput in_;
    Log log_;
    PostTextsPtr post_texts_;
};

// How the posts of a download ended, added up as each ends: the same accounting for the
// backend thread and the post pool.
struct PostTotals {
    int downloaded = 0;
    int skipped = 0;
    QStringList kept_original_names;
    FileTally files;  // the failed files (with keep_every_file, every file)

    // A post's result. The files it counted without a report of their own (a post rejected as
    // a whole) go to the progress display's counts now.
    void add_result(const WorkerResult& result, LiveFileCounts* live_counts);
    // A post whose processing ended in an exception: its own files (attachments and main
    // file) are skipped and failed, "the post could not be processed".
    void add_failed_post(const PostRecord& post, LiveFileCounts* live_counts);
};

// The files a post would have fetched: its attachments and its main file.
int post_file_count(const PostRecord& post);
