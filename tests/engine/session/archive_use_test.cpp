// The download archive in use by whole downloads: what 200 post workers record at once, what a
// second download into the same folder skips before any request, where the "only new posts"
// listing stops, and the saved-files memory that belongs to one folder.

#include "engine/session/archive_use.h"
#include "engine/archive/archive_keys.h"
#include "engine/archive/folder_memory.h"
#include "engine/transfer/disk_io.h"
#include "tests/engine/session_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <vector>

using namespace posts_test;
using namespace session_test;
using download_test::md5_hex;
using test_support::FakeSiteServer;
using test_support::RecordedRequest;

namespace {

// Counts every request whose path starts with /data/, the prefix under which these tests register
// file content, so requests for the posts listing are left out. A file asked for twice counts
// twice, so an expected total also rules out repeated fetches.
int file_requests(const FakeSiteServer& server) {
    int count = 0;
    for (const RecordedRequest& request : server.requests()) {
        count += request.path.startsWith(QLatin1String("/data/")) ? 1 : 0;
    }
    return count;
}

}  // namespace

// Two spellings of one folder share one memory; another folder has its own; forgetting
// empties every folder's sets in place.
TEST(SavedFilesByFolder, OneMemoryPerFolderWhateverItsSpelling) {
    // The folder and the symbolic link to it are created before the memory is first asked, so the
    // link has a real target to resolve to when its turn comes.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString a = dir.filePath("a");
    ASSERT_TRUE(QDir().mkpath(a));
    ASSERT_TRUE(QFile::link(a, dir.filePath("link_to_a")));
    SavedFilesByFolder memory;
    const FolderSavedFiles sets = memory.for_folder(a);
    struct Case {
        QString spelling;
        bool same;
    };
    // The same-folder spellings differ by a trailing slash, a ".." step and a link; the first two
    // can be settled from the text alone, the link only by asking the file system. "b" and "a/sub"
    // do not exist at this point, and a subfolder does not share its parent's memory.
    const std::vector<Case> cases = {
        {a, true},
        {a + "/", true},
        {dir.filePath("a/../a"), true},
        {dir.filePath("link_to_a"), true},
        {dir.filePath("b"), false},
        {dir.filePath("a/sub"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelling.toStdString());
        const FolderSavedFiles other = memory.for_folder(c.spelling);
        // These compare the pointers, not what they point to. All sets are still empty here, so
        // comparing contents would find even two unrelated folders equal.
        EXPECT_EQ(other.downloaded_file_hashes == sets.downloaded_file_hashes, c.same);
        EXPECT_EQ(other.downloaded_files == sets.downloaded_files, c.same);
        EXPECT_EQ(other.downloaded_files_lock == sets.downloaded_files_lock, c.same);
    }
    // A folder created after its first use keeps its memory.
    const FolderSavedFiles later = memory.for_folder(dir.filePath("later"));
    // The memory was asked for while this folder did not exist. Creating it must not change the
    // key it is found under, or a run that starts before its folder exists would lose its sets on
    // the next lookup.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("later")));
    EXPECT_EQ(memory.for_folder(dir.filePath("later")).downloaded_files, later.downloaded_files);

    // One name and one digest go into the memory of "a", and one digest into that of "b", so the
    // totals across folders are 1 name and 2 digests. No lock is taken because only this thread
    // touches the sets.
    sets.downloaded_files->insert("x.jpg");
    sets.downloaded_file_hashes->insert("0123");
    memory.for_folder(dir.filePath("b")).downloaded_file_hashes->insert("4567");
    const SavedFilesByFolder::Forgotten forgotten = memory.forget_all();
    EXPECT_EQ(forgotten.names, 1);
    EXPECT_EQ(forgotten.digests, 2);
    // The check goes through the pointer obtained before the reset: a holder of the old sets must
    // see them emptied, which would not happen if the memory merely replaced them with new ones.
    EXPECT_TRUE(sets.downloaded_files->isEmpty());
    EXPECT_TRUE(memory.for_folder(dir.filePath("b")).downloaded_file_hashes->isEmpty());
}

// The server path of a file is its address path whatever the host, and a post's own files
// are its main file and attachments.
TEST(ArchiveKeys, SitesAndServerPaths) {
    struct Case {
        QString address;
        QString site;
        QString server_path;
    };
    // A known site is recognised with another ending, with a subdomain, or with a further suffix
    // and port after its name, while an unknown host stands as its own site name. In the path, the
    // query and the fragment are dropped and percent escapes are decoded, so "a%20b.png" becomes
    // "a b.png".
    const std::vector<Case> cases = {
        {"https://tolvex.net/data/ab/cd/x.jpg", "tolvex", "/data/ab/cd/x.jpg"},
        {"https://c3.tolvex.org/data/ab/cd/x.jpg?f=x.jpg", "tolvex", "/data/ab/cd/x.jpg"},
        {"https://drumel.net.localhost:4431/data/a%20b.png", "drumel", "/data/a b.png"},
        {"https://cdn.example.com/img/p.gif#top", "cdn.example.com", "/img/p.gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        EXPECT_EQ(archive_site_of(c.address), c.site);
        EXPECT_EQ(archive_server_path(c.address), c.server_path);
    }
    // The post's paths lack the /data prefix, and one also lacks its leading slash; both must come
    // out in the form archive_server_path gives, such as "/data/ab/b.zip". The attachment with an
    // empty path yields no entry at all.
    const QJsonObject post = PostJson("1")
                                 .file("a.jpg", "/ab/a.jpg")
                                 .attachment("b.zip", "ab/b.zip")
                                 .attachment("none", "")
                                 .json();
    EXPECT_EQ(post_file_server_paths(post), (QStringList{"/data/ab/a.jpg", "/data/ab/b.zip"}));
    EXPECT_TRUE(post_file_server_paths(PostJson("2").title("words").json()).isEmpty());
}

// Supplies the two halves of a whole-download test: posts_of registers files on the server and
// builds the matching posts, and run_into performs one complete download of them. The caller owns
// the folder memory and passes it in, which is what lets several runs behave as one program run.
class ArchiveDownloadConcurrency : public SessionFixture {
  protected:
    // `count` posts, newest first, of `files` small files each.
    QJsonArray posts_of(int first_id, int count, int files) {
        QJsonArray posts;
        // Counts down so that the highest id comes first: first_id 1 with count 400 gives 400,
        // 399, and so on to 1.
        for (int id = first_id + count - 1; id >= first_id; --id) {
            PostJson post(QString::number(id));
            post.title(QStringLiteral("Post %1").arg(id));
            for (int n = 0; n < files; ++n) {
                const QString name = QStringLiteral("%1_%2.bin").arg(id).arg(n);
                const QString path = QStringLiteral("/f/%1").arg(name);
                // The seed id * 10 + n differs for every file as long as a post has at most ten:
                // post 1 uses 10 and 11, post 2 uses 20 and 21. Equal content would be skipped as
                // a duplicate and upset the expected counts. The test recomputes the same bytes
                // from this formula when it checks a digest.
                server_.add_file(QStringLiteral("/data") + path, sample_bytes(64, id * 10 + n));
                if (n == 0) {
                    post.file(name, path);
                } else {
                    post.attachment(name, path);
                }
            }
            posts << post.json();
        }
        return posts;
    }

    // One pool download into `folder` with the folder's sets from `memory`; its record.
    SessionRecord run_into(const QString& folder, SavedFilesByFolder& memory, int workers,
                           bool only_new = false) {
        DownloadOptionsDraft o = download_options(creator_url(), folder);
        // On the first run into a folder this lookup comes before the folder is created below, so
        // later runs find the same sets only because the memory's key does not depend on the
        // folder existing. Each set is handed over together with its own lock, which guards it
        // against the workers.
        const FolderSavedFiles sets = memory.for_folder(folder);
        o.run.saved_files.downloaded_files = sets.downloaded_files;
        o.run.saved_files.downloaded_files_lock = sets.downloaded_files_lock;
        o.run.saved_files.downloaded_file_hashes = sets.downloaded_file_hashes;
        o.run.saved_files.downloaded_file_hashes_lock = sets.downloaded_file_hashes_lock;
        // Without subfolders the files land directly in the folder, so the archive's saved path is
        // just the file name.
        o.settings.use_subfolders = false;
        o.settings.use_archive = true;
        o.settings.only_new_posts = only_new;
        QDir().mkpath(folder);
        DownloadSession session(pool_request(o, workers));
        // The recorder is attached before the start so that nothing the session reports is missed.
        SessionRecorder recorder(session);
        // These are EXPECT and not ASSERT because a fatal assertion needs a function returning
        // void, and this one returns the record.
        EXPECT_TRUE(session.start());
        EXPECT_TRUE(recorder.wait_finished(180000));
        return recorder.record();
    }
};

// 200 post workers record 400 posts of two files at once: every saved file and every post is
// in the archive afterwards. The second download into the folder (same program run, same
// folder memory) asks for no file; the same run into a second folder fetches everything there.
TEST_F(ArchiveDownloadConcurrency, TwoHundredWorkersRecordEveryFileAndPost) {
    server_.set_posts("patreon", "42", posts_of(1, 400, 2));
    // Lives through all four runs, so the later ones start with the names and digests the earlier
    // ones left behind.
    SavedFilesByFolder memory;
    const QString first = root() + "/first";
    const SessionRecord one = run_into(first, memory, 200);
    EXPECT_EQ(one.downloaded, 800);
    EXPECT_EQ(files_below(first).size(), 800);
    {
        QString warning;
        const DownloadArchivePtr archive = DownloadArchive::open(first, &warning);
        ASSERT_TRUE(archive) << warning.toStdString();
        EXPECT_EQ(archive->file_count(), 800);
        // Samples the first, a middle and the last post. post_complete gives an optional, so
        // comparing with a set true tells a finished post from both an unfinished and an unknown
        // one.
        for (const int id : {1, 200, 400}) {
            EXPECT_EQ(archive->post_complete("tolvex", "patreon", "42", QString::number(id)),
                      std::optional<bool>(true))
                << id;
            // Looks up the attachment, numbered _1, so the check covers more than each post's main
            // file.
            const std::optional<ArchivedFile> file =
                archive->find_file("tolvex", QStringLiteral("/data/f/%1_1.bin").arg(id));
            ASSERT_TRUE(file.has_value()) << id;
            EXPECT_EQ(file->saved_path, QStringLiteral("%1_1.bin").arg(id));
            EXPECT_EQ(file->post_id, QString::number(id));
            EXPECT_EQ(file->md5, md5_hex(sample_bytes(64, id * 10 + 1)));
            EXPECT_TRUE(archive->is_present(*file));
        }
    }

    // (Fewer workers from here on: the pool hands more than 30 its posts in four batches 2.5 s
    // apart.)
    server_.clear_requests();
    const SessionRecord again = run_into(first, memory, 20);
    EXPECT_EQ(file_requests(server_), 0);
    EXPECT_EQ(again.downloaded, 0);
    // Without the "only new posts" setting the posts are still gone through, and each of their 800
    // files is counted as skipped.
    EXPECT_EQ(again.skipped, 800);
    EXPECT_EQ(files_below(first).size(), 800);

    server_.clear_requests();
    const SessionRecord only_new = run_into(first, memory, 20, true);
    EXPECT_EQ(file_requests(server_), 0);
    EXPECT_EQ(server_.requests_for(FakeSiteServer::posts_path("patreon", "42")).size(), 1);
    // A sum of zero means the known posts were not even counted as skipped, unlike the 800 of the
    // run before; the listing itself was requested just once.
    EXPECT_EQ(only_new.downloaded + only_new.skipped, 0);

    server_.clear_requests();
    const QString second = root() + "/second";
    const SessionRecord elsewhere = run_into(second, memory, 20);
    // The memory and the server are the same as before, so 800 requests show that neither the
    // first folder's sets nor its archive affects another folder.
    EXPECT_EQ(file_requests(server_), 800);
    EXPECT_EQ(elsewhere.downloaded, 800);
    // The two lists can be equal although the roots differ because files_below gives paths
    // relative to the folder it is asked about.
    EXPECT_EQ(files_below(second), files_below(first));
}

class ArchivePartFiles : public SessionFixture {};

// How a download that is stopped leaves its part file: a cancel removes it; closing (the
// session's wait_for_end) and the Ctrl-C cancel keep one that a later run can continue and say
// so, and the archive records it; one without a validator goes whichever way the download is
// stopped.
TEST_F(ArchivePartFiles, StoppingKeepsOnlyWhatALaterRunCanContinue) {
    enum class Stop { Cancel, Close, CancelKeeping };
    struct Case {
        const char* name;
        Stop stop;
        bool validator;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"cancel", Stop::Cancel, true, false},
        {"close", Stop::Close, true, true},
        {"cancel keeping", Stop::CancelKeeping, true, true},
        {"close without a validator", Stop::Close, false, false},
        {"cancel keeping without a validator", Stop::CancelKeeping, false, false},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new number for each case gives it its own server path, folder and archive, so a part
        // file or record left by one case cannot decide the next.
        ++id;
        const QString path = QStringLiteral("/data/big/%1.bin").arg(id);
        server_.add_generated_file(path, 16 * 1048576);
        // Slows the transfer so that the stop, issued after more than 5 of the 16 MiB, arrives
        // while the file is still incomplete.
        test_support::Fault slow = test_support::Fault::throttle(2 * 1048576);
        slow.no_validator = !c.validator;
        server_.add_fault(path, slow);
        // mid(5) removes the "/data" prefix, as posts name their files without it:
        // "/data/big/1.bin" becomes "/big/1.bin".
        server_.set_posts("patreon", "42",
                          QJsonArray{PostJson(QString::number(id))
                                         .title("Big")
                                         .file(QStringLiteral("%1.bin").arg(id), path.mid(5))
                                         .json()});
        const QString folder = root() + QStringLiteral("/stop%1").arg(id);
        QDir().mkpath(folder);
        DownloadOptionsDraft o = download_options(creator_url(), folder);
        o.settings.use_subfolders = false;
        o.settings.use_archive = true;
        DownloadSession session(backend_request(o));
        SessionRecorder recorder(session);
        ASSERT_TRUE(session.start());
        const QString part = folder + QStringLiteral("/%1.bin.part").arg(id);
        // A missing file has size 0, so this also waits for the part file to appear. A new
        // QFileInfo is made on each pass because an existing one may return a cached size.
        ASSERT_TRUE(
            process_events_until([&] { return QFileInfo(part).size() > 5 * 1048576; }, 60000));
        // The two cancels only ask for the stop, so the recorder has to wait for the end before
        // the disk is examined; wait_for_end does its own waiting.
        switch (c.stop) {
            case Stop::Cancel:
                session.cancel();
                ASSERT_TRUE(recorder.wait_finished());
                break;
            case Stop::CancelKeeping:
                session.cancel_keeping_resumable_parts();
                ASSERT_TRUE(recorder.wait_finished());
                break;
            case Stop::Close:
                ASSERT_TRUE(session.wait_for_end(60000));
                break;
        }
        EXPECT_EQ(QFileInfo::exists(part), c.kept);
        if (c.stop == Stop::CancelKeeping) {
            const QString kept_line =
                QStringLiteral(
                    "   Kept '%1' (%2 MB) for a later run into this folder to "
                    "continue.")
                    .arg(part)
                    .arg(size_mb(QFileInfo(part).size()));
            // The expected line is built from the size of the part file after the stop, so the log
            // must report what was finally kept. In the case without a validator the file is gone,
            // and the line must be absent.
            EXPECT_EQ(recorder.record().logged(kept_line), c.kept)
                << recorder.record().log_text().toStdString();
        }
        QString warning;
        const DownloadArchivePtr archive = DownloadArchive::open(folder, &warning);
        ASSERT_TRUE(archive) << warning.toStdString();
        const std::optional<PartialTransfer> partial = archive->find_partial(
            server_.url_for("tolvex.net", path), QStringLiteral("%1.bin.part").arg(id));
        // The record must agree with the disk: a kept part has one, a removed part leaves none
        // behind. It is found by the file's address together with the part's name within the
        // folder.
        ASSERT_EQ(partial.has_value(), c.kept);
        if (partial) {
            EXPECT_EQ(partial->validator, server_.etag_of(path));
            // The announced size is that of the whole file, 16 MiB, and not the number of bytes
            // received before the stop.
            EXPECT_EQ(partial->announced_size, 16 * 1048576);
        }
    }
}

// A retry stopped by closing (or Ctrl-C) keeps the part file of its file for a later run, as
// the download does; a cancel removes it.
TEST_F(ArchivePartFiles, RetryStoppedByClosingKeepsItsPartFile) {
    struct Case {
        const char* name;
        bool close;
    };
    int id = 0;
    for (const Case& c : {Case{"close", true}, Case{"cancel", false}}) {
        SCOPED_TRACE(c.name);
        ++id;
        const QString path = QStringLiteral("/data/retry/%1.bin").arg(id);
        server_.add_generated_file(path, 16 * 1048576);
        server_.add_fault(path, test_support::Fault::throttle(2 * 1048576));
        const QString folder = root() + QStringLiteral("/retry%1").arg(id);
        QDir().mkpath(folder);
        RetrySessionRequest request;
        DownloadOptionsDraft o = download_options(creator_url(), folder);
        o.settings.use_archive = true;
        request.options = o.build();
        // The retry takes its options ready-made, so the test itself supplies this flag and opens
        // the archive, both before the session is constructed from the request.
        request.options.run.keep_resumable_parts = std::make_shared<EventFlag>();
        open_download_archive(&request.options);
        ASSERT_TRUE(request.options.run.archive);
        RetryJob job;
        job.file_info.url = server_.url_for("tolvex.net", path);
        job.file_info.name = QStringLiteral("%1.bin").arg(id);
        // Fixes the saved name, because the part path polled below is built from it.
        job.forced_filename_override = job.file_info.name;
        job.target_folder_path = folder;
        request.jobs = {job};
        RetrySession retry(request);
        ASSERT_TRUE(retry.start());
        const QString part = folder + QStringLiteral("/%1.bin.part").arg(id);
        ASSERT_TRUE(
            process_events_until([&] { return QFileInfo(part).size() > 5 * 1048576; }, 60000));
        if (c.close) {
            ASSERT_TRUE(retry.wait_for_end(60000));
        } else {
            retry.cancel();
            // No recorder is attached to a retry here, so its end is found by polling is_running
            // while events are processed.
            ASSERT_TRUE(process_events_until([&] { return !retry.is_running(); }, 60000));
        }
        EXPECT_EQ(QFileInfo::exists(part), c.close);
        // Asks the archive handle that the request still holds, the one opened for the retry, so
        // nothing has to be reopened. After a cancel the record must be gone along with the file.
        EXPECT_EQ(request.options.run.archive
                      ->find_partial(job.file_info.url, QStringLiteral("%1.bin.part").arg(id))
                      .has_value(),
                  c.close);
    }
}
