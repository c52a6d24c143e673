// The download session end to end against the fake site: the post pool (listing,
// de-duplication, batched and direct submission, accounting), pause and cancel, one end report,
// and the session's own flags.

#include "engine/session/post_pool.h"
#include "tests/engine/session_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using namespace posts_test;
using namespace session_test;
using test_support::FakeSiteServer;
using test_support::RecordedRequest;
using test_support::Reply;

namespace {

WorkerResult one_file_saved(WorkerOptions) {
    return WorkerResult{1, 0, {}, {}};
}

// A gate that holds requests on the server until the test opens it.
class RequestGate {
  public:
    Reply wait_then(const Reply& reply) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++held_;
        }
        changed_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded, so a failing test cannot hang the server's teardown.
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
        return reply;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    int held() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};

int requests_with_prefix(const FakeSiteServer& server, const QString& prefix) {
    int n = 0;
    for (const RecordedRequest& request : server.requests()) {
        n += request.path.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

}  // namespace

class DownloadSessionTest : public SessionFixture {
  protected:
    QJsonArray posts_with_files(int count, const QString& prefix, int first_id = 1,
                                int files_per_post = 1) {
        QJsonArray posts;
        for (int id = first_id; id < first_id + count; ++id) {
            std::vector<std::pair<QString, QString>> files;
            for (int f = 0; f < files_per_post; ++f) {
                const QString name = QStringLiteral("%1_%2_%3.bin").arg(prefix).arg(id).arg(f);
                files.emplace_back(name, QStringLiteral("/%1/%2").arg(prefix, name));
            }
            posts << post_with_files(QString::number(id), QStringLiteral("Post %1").arg(id), files);
        }
        return posts;
    }
};

// The same creator on the post pool and on the backend thread: the same files, the same
// counts, every post counted once and the progress reaching the total.
TEST_F(DownloadSessionTest, PoolSavesTheSameTreeAsTheBackendThread) {
    QJsonArray posts = posts_with_files(12, "c", 1, 2);
    posts << PostJson("13").title("Alice and friends").file("dup.bin", "/c/c_1_0.bin").json();
    server_.set_posts("patreon", "42", posts);

    std::map<DownloadRunShape, SessionRecord> records;
    for (const DownloadRunShape kind :
         {DownloadRunShape::PostPool, DownloadRunShape::BackendThread}) {
        const QString out = root() + (kind == DownloadRunShape::PostPool ? "/pool" : "/single");
        DownloadOptionsDraft o = download_options(creator_url(), out);
        // Each run remembers only its own files.
        o.run.saved_files.downloaded_files = make_shared_text_set();
        o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
        o.settings.known_names = {FilterEntry{"Alice", false, {"Alice"}, false}};
        DownloadSession session(kind == DownloadRunShape::PostPool ? pool_request(o, 4)
                                                                   : backend_request(o));
        SessionRecorder recorder(session);
        QString error;
        ASSERT_TRUE(session.start(&error)) << error.toStdString();
        ASSERT_TRUE(recorder.wait_finished());
        records[kind] = recorder.record();
        EXPECT_FALSE(session.is_running());
        ASSERT_TRUE(session.end_result().has_value());
        EXPECT_EQ(session.end_result()->posts_processed, 13);
        EXPECT_FALSE(session.end_result()->listing_failed);
    }
    const SessionRecord& pool = records[DownloadRunShape::PostPool];
    const SessionRecord& single = records[DownloadRunShape::BackendThread];
    EXPECT_EQ(files_below(root() + "/pool").size(), 24);
    EXPECT_EQ(files_below(root() + "/pool"), files_below(root() + "/single"));
    EXPECT_EQ(pool.finished_count, 1);
    EXPECT_EQ(single.finished_count, 1);
    EXPECT_EQ(pool.downloaded, 24);
    EXPECT_EQ(pool.skipped, 1);  // the digest duplicate
    EXPECT_EQ(single.downloaded, pool.downloaded);
    EXPECT_EQ(single.skipped, pool.skipped);
    EXPECT_FALSE(pool.cancelled);

    EXPECT_TRUE(
        pool.logged("✅ Post fetcher thread started. 4 post worker threads initializing..."));
    EXPECT_TRUE(
        pool.logged("   Fetching post data from API (this may take a moment for large feeds)..."));
    EXPECT_TRUE(pool.logged("✅ Post fetching complete. Total posts to process: 13"));
    EXPECT_TRUE(pool.logged("   Processed 13 unique posts after de-duplication."));
    EXPECT_TRUE(pool.logged("   Preparing to submit 13 post processing tasks to thread pool..."));
    EXPECT_TRUE(pool.logged("   Submitting all 13 tasks to pool directly..."));
    EXPECT_TRUE(pool.logged("   All 13 post processing tasks submitted directly to pool."));
    EXPECT_EQ(pool.count_logged("🏁 All submitted post tasks have completed or failed."), 1);
    // The listing's own lines come through the fetcher's prefix.
    EXPECT_TRUE(pool.log_text().contains("[Fetcher] "));
    ASSERT_FALSE(pool.progress.isEmpty());
    EXPECT_EQ(pool.progress.first(), qMakePair(13, 0));
    EXPECT_EQ(pool.progress.last(), qMakePair(13, 13));
    EXPECT_EQ(pool.progress.size(), 14);
    // The backend thread reports the post it is at.
    ASSERT_FALSE(single.progress.isEmpty());
    EXPECT_EQ(single.progress.first(), qMakePair(0, 1));
    EXPECT_EQ(single.progress.last(), qMakePair(0, 13));
}

// Files that failed are counted failed in the end report, with their reasons, on both kinds of
// run; the summary's skipped count still holds them, and the files skipped on purpose are told
// apart. With keep_file_reports the report of every file comes too.
TEST_F(DownloadSessionTest, FailedFilesAreCountedWithTheirReasons) {
    QJsonArray posts;
    posts << post_with_files("1", "Fine", {{"fine.jpg", "/f/fine.jpg"}, {"notes.zip", "/f/n.zip"}});
    posts << post_with_files("2", "Gone", {{"gone.jpg", "/f/gone.jpg"}});
    posts << post_with_files("3", "Locked", {{"locked.jpg", "/f/locked.jpg"}});
    posts << post_with_files("4", "Gone too", {{"gone2.jpg", "/f/gone2.jpg"}});
    server_.set_posts("patreon", "42", posts);
    server_.add_fault("/data/f/gone.jpg", test_support::Fault::status_code(404));
    server_.add_fault("/data/f/gone2.jpg", test_support::Fault::status_code(404));
    server_.add_fault("/data/f/locked.jpg", test_support::Fault::status_code(403));

    for (const bool keep_reports : {true, false}) {
        for (const DownloadRunShape kind :
             {DownloadRunShape::PostPool, DownloadRunShape::BackendThread}) {
            SCOPED_TRACE(kind == DownloadRunShape::PostPool ? "pool" : "backend thread");
            SCOPED_TRACE(keep_reports ? "every file" : "failures only");
            const QString out = QStringLiteral("%1/%2-%3")
                                    .arg(root())
                                    .arg(static_cast<int>(kind))
                                    .arg(keep_reports);
            DownloadOptionsDraft o = download_options(creator_url(), out);
            o.run.saved_files.downloaded_files = make_shared_text_set();
            o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
            o.settings.use_subfolders = false;
            o.settings.keep_file_reports = keep_reports;
            DownloadSession session(kind == DownloadRunShape::PostPool ? pool_request(o, 3)
                                                                       : backend_request(o));
            SessionRecorder recorder(session);
            ASSERT_TRUE(session.start());
            ASSERT_TRUE(recorder.wait_finished());
            EXPECT_EQ(recorder.record().downloaded, 1);
            EXPECT_EQ(recorder.record().skipped, 4);  // the zip and the three failures
            const DownloadSessionEnd end = session.end_result().value();
            EXPECT_EQ(end.failed(), 3);
            EXPECT_EQ(end.skipped_not_failed(), 1);
            EXPECT_EQ(end.failures.by_reason(),
                      (QList<QPair<QString, int>>{{"HTTP 404", 2}, {"HTTP 403", 1}}));
            QStringList failed_paths;
            for (const FileReport& report : end.failures.kept) {
                EXPECT_EQ(report.outcome, FileOutcome::Failed);
                failed_paths << QStringLiteral("%1 %2").arg(report.post_id, report.server_path);
            }
            failed_paths.sort();
            EXPECT_EQ(failed_paths, (QStringList{"2 /data/f/gone.jpg", "3 /data/f/locked.jpg",
                                                 "4 /data/f/gone2.jpg"}));
            EXPECT_EQ(failed_files_line(end.failures),
                      "❌ 3 file(s) failed: 2 × HTTP 404, 1 × HTTP 403.");
            // The counts the progress display followed end where the end report does.
            EXPECT_EQ(session.live_counts().saved.load(), 1);
            EXPECT_EQ(session.live_counts().skipped.load(), 1);
            EXPECT_EQ(session.live_counts().failed.load(), 3);
            EXPECT_GE(session.bytes_received(), served("/f/fine.jpg").size());
            if (!keep_reports) {
                EXPECT_TRUE(end.files.isEmpty());
                continue;
            }
            ASSERT_EQ(end.files.size(), 5);
            int saved = 0;
            for (const FileReport& report : end.files) {
                if (report.outcome != FileOutcome::Saved) {
                    continue;
                }
                ++saved;
                EXPECT_EQ(report.api_name, "fine.jpg");
                EXPECT_EQ(report.saved_path, out + "/fine.jpg");
                EXPECT_EQ(report.bytes, served("/f/fine.jpg").size());
                EXPECT_EQ(report.md5, download_test::md5_hex(served("/f/fine.jpg")));
            }
            EXPECT_EQ(saved, 1);
        }
    }
}

// Without saved-names and saved-digests sets from the caller, the download keeps one of each
// for all its posts: the same picture attached to two posts is saved once.
TEST_F(DownloadSessionTest, PoolWithoutSharedSetsKeepsOneForTheWholeDownload) {
    server_.add_file("/data/same/pic.png", sample_bytes(3000, 5));
    QJsonArray posts;
    for (const char* id : {"1", "2"}) {
        posts << PostJson(id).title("Same picture").file("pic.png", "/same/pic.png").json();
    }
    server_.set_posts("patreon", "42", posts);
    DownloadOptionsDraft o = download_options(creator_url());
    o.run.saved_files = FolderSavedFiles{};  // fresh sets, no one else's
    o.settings.use_subfolders = false;
    DownloadSession session(pool_request(o, 2));
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_EQ(recorder.record().downloaded, 1);
    EXPECT_EQ(recorder.record().skipped, 1);
    EXPECT_EQ(files_below(root()), QStringList{"pic.png"});
}

// Repeated ids are processed once, a post without an id is dropped, and the listing reports
// every hundred posts.
TEST_F(DownloadSessionTest, PoolDropsRepeatedIdsAndPostsWithoutOne) {
    QJsonArray posts = test_support::make_posts(150);
    posts.insert(60, PostJson("7").title("Post 7 again").json());
    posts.insert(120, PostJson("9").title("Post 9 again").json());
    posts.insert(3, PostJson("x").remove("id").title("Nameless").json());
    server_.set_posts("patreon", "42", posts);

    DownloadSession session(pool_request(download_options(creator_url()), 8));
    std::mutex seen_mutex;
    std::multiset<QString> seen;
    session.set_post_processor_for_tests([&](WorkerOptions options) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.insert(options.post_data.value("title").toString());
        return WorkerResult{1, 0, {}, {}};
    });
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(recorder.wait_finished());
    const SessionRecord& r = recorder.record();

    EXPECT_EQ(seen.size(), 150u);
    EXPECT_EQ(seen.count("Post 7"), 1u);
    EXPECT_EQ(seen.count("Post 7 again"), 0u);
    EXPECT_EQ(r.downloaded, 150);
    EXPECT_TRUE(r.logged("⚠️ Skipping post with no ID: Nameless"));
    EXPECT_TRUE(r.logged("✅ Post fetching complete. Total posts to process: 153"));
    EXPECT_TRUE(r.logged("   Processed 150 unique posts after de-duplication."));
    EXPECT_TRUE(r.logged("   Note: 2 duplicate post IDs were removed."));
    // Pages of 50: 50, 100, 150, 153 listed; only 100 is a multiple of a hundred.
    EXPECT_EQ(r.log.filter("posts so far...").size(), 1);
    EXPECT_TRUE(r.logged("   Fetched 100 posts so far..."));
    EXPECT_EQ(r.progress.last(), qMakePair(150, 150));
}

// Submission: four batches 2.5 s apart above 30 workers (an empty fourth batch is skipped),
// direct submission otherwise.
TEST_F(DownloadSessionTest, BatchedAndDirectSubmission) {
    struct Case {
        int workers;
        int posts;
        QStringList expected;  // the submission lines, in order
    };
    const std::vector<Case> cases = {
        {31,
         5,
         {"   High thread count (31) detected. Batching post submissions into 4 parts.",
          "   Submitting batch 1/4 (2 posts) to pool...",
          "   Batch 1 submitted. Waiting 2.5s before next batch...",
          "   Submitting batch 2/4 (2 posts) to pool...",
          "   Batch 2 submitted. Waiting 2.5s before next batch...",
          "   Submitting batch 3/4 (1 posts) to pool...",
          "   Batch 3 submitted. Waiting 2.5s before next batch...",
          "   All 4 batches (5 total tasks) submitted to pool via batching."}},
        {31,
         4,
         {"   Submitting all 4 tasks to pool directly...",
          "   All 4 post processing tasks submitted directly to pool."}},
        {30,
         120,
         {"   Submitting all 120 tasks to pool directly...",
          "   All 120 post processing tasks submitted directly to pool."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.posts << " posts");
        server_.set_posts("patreon", "42", test_support::make_posts(c.posts));
        DownloadSession session(pool_request(download_options(creator_url()), c.workers));
        session.set_post_processor_for_tests(one_file_saved);
        SessionRecorder recorder(session);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(recorder.wait_finished());
        const auto elapsed = std::chrono::steady_clock::now() - started;
        QStringList submission;
        for (const QString& line : recorder.record().log) {
            if (!line.startsWith("🏁") && (line.contains("atch") || line.contains("Submitting") ||
                                          line.contains("submitted"))) {
                submission << line;
            }
        }
        EXPECT_EQ(submission, c.expected);
        EXPECT_EQ(recorder.record().downloaded, c.posts);
        if (c.expected.size() > 2) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(7400));  // three waits of 2.5 s
        }
    }
}

// A cancel during the wait between batches ends the wait at once: no further batch, and one
// cancelled end with the counts of the first batch.
TEST_F(DownloadSessionTest, CancelBetweenBatchesEndsTheWaitAndTheDownload) {
    server_.set_posts("patreon", "42", test_support::make_posts(40));
    DownloadSession session(pool_request(download_options(creator_url()), 40));
    session.set_post_processor_for_tests(one_file_saved);
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(process_events_until(
        [&] {
            return recorder.record().logged(
                "   Batch 1 submitted. Waiting 2.5s before next batch...");
        },
        30000));
    // Let the first batch's ten tasks end, so the counts are theirs.
    ASSERT_TRUE(process_events_until(
        [&] {
            return !recorder.record().progress.isEmpty() &&
                   recorder.record().progress.last().second == 10;
        },
        30000));
    const auto cancelled_at = std::chrono::steady_clock::now();
    session.cancel();
    EXPECT_FALSE(recorder.finished()) << "the end is reported through the event loop";
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(2300));
    const SessionRecord& r = recorder.record();
    EXPECT_EQ(r.finished_count, 1);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.downloaded, 10);
    EXPECT_FALSE(r.log_text().contains("Submitting batch 2/4"));
    EXPECT_TRUE(r.logged("   All 4 batches (10 total tasks) submitted to pool via batching."));
    EXPECT_TRUE(r.logged("   Cancellation detected after/during task submission loop."));
}

// The pool's listing sends the user's cookies and holds while paused, like the backend
// thread's; the workers hold at their pause points, and Resume lets everything finish.
TEST_F(DownloadSessionTest, PauseHoldsTheListingAndTheWorkersAndResumeFinishes) {
    QJsonArray posts = posts_with_files(6, "p", 1, 3);
    server_.set_posts("patreon", "42", posts);
    DownloadOptionsDraft o = download_options(creator_url());
    o.settings.use_cookie = true;
    o.settings.cookie_text = "session=abc123";
    o.settings.use_subfolders = false;
    DownloadSession session(pool_request(o, 2));
    SessionRecorder recorder(session);

    // Paused before the first page: no request at all until Resume.
    session.pause();
    ASSERT_TRUE(session.start());
    process_events_until([] { return false; }, 1500);
    EXPECT_EQ(server_.requests().size(), 0);
    EXPECT_TRUE(recorder.record().logged("[Fetcher]    Post fetching loop paused..."));
    session.resume();

    // Paused again once files are coming: after the requests in flight, nothing new.
    ASSERT_TRUE(process_events_until([&] { return requests_with_prefix(server_, "/data/p/") >= 2; },
                                     30000));
    session.pause();
    process_events_until([] { return false; }, 800);  // requests already sent may still land
    const int held_at = static_cast<int>(server_.requests().size());
    process_events_until([] { return false; }, 2000);
    EXPECT_EQ(static_cast<int>(server_.requests().size()), held_at);
    EXPECT_FALSE(recorder.finished());
    EXPECT_TRUE(session.is_running());
    session.resume();

    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_EQ(recorder.record().downloaded, 18);
    EXPECT_EQ(files_below(root()).size(), 18);
    EXPECT_FALSE(recorder.record().cancelled);
    const QList<RecordedRequest> list_requests =
        server_.requests_for(FakeSiteServer::posts_path("patreon", "42"));
    ASSERT_FALSE(list_requests.isEmpty());
    for (const RecordedRequest& request : list_requests) {
        EXPECT_EQ(request.cookie(), "session=abc123");
    }
}

// Cancel, then at once a new download: the new one counts only its own posts, and the old one,
// whose files were held on the server, sends no new file request once cancelled. Its own end
// (cancelled) still comes, with the files it had actually saved.
TEST_F(DownloadSessionTest, CancelledSessionNeverTouchesTheNextOne) {
    // Creator A: two quick posts, then four whose files the server holds.
    QJsonArray a_posts = posts_with_files(2, "a", 1);
    RequestGate gate;
    for (int id = 3; id <= 6; ++id) {
        a_posts << PostJson(QString::number(id))
                       .title(QStringLiteral("Held %1").arg(id))
                       .file(QStringLiteral("held_%1.bin").arg(id),
                             QStringLiteral("/held/%1.bin").arg(id))
                       .json();
    }
    server_.set_handler("/data/held/", [&gate](const RecordedRequest&) {
        Reply reply;
        reply.content_type = "application/octet-stream";
        reply.body = sample_bytes(1000, 77);
        return gate.wait_then(reply);
    });
    server_.set_posts("patreon", "A", a_posts);
    server_.set_posts("patreon", "B", posts_with_files(3, "b", 1));

    DownloadOptionsDraft a_options = download_options(creator_url("patreon", "A"), root() + "/A");
    a_options.settings.use_subfolders = false;
    auto a_session = std::make_unique<DownloadSession>(pool_request(a_options, 2));
    SessionRecorder a(*a_session);
    ASSERT_TRUE(a_session->start());
    // Both workers are now held on A's third and fourth posts: the first two have ended.
    ASSERT_TRUE(process_events_until([&] { return gate.held() >= 2; }, 30000));
    a_session->cancel();
    EXPECT_TRUE(a_session->cancellation_event()->is_set());

    DownloadOptionsDraft b_options = download_options(creator_url("patreon", "B"), root() + "/B");
    b_options.settings.use_subfolders = false;
    DownloadSession b_session(pool_request(b_options, 2));
    SessionRecorder b(b_session);
    ASSERT_TRUE(b_session.start());
    EXPECT_FALSE(b_session.cancellation_event()->is_set());
    EXPECT_NE(b_session.cancellation_event(), a_session->cancellation_event());
    ASSERT_TRUE(b.wait_finished());
    // A's held transfers wake on its cancel flag, so A may well have ended by now: what matters
    // is that its end and B's are reported to their own sessions only.

    EXPECT_EQ(b.record().finished_count, 1);
    EXPECT_FALSE(b.record().cancelled);
    EXPECT_EQ(b.record().downloaded, 3);
    EXPECT_EQ(b.record().progress.last(), qMakePair(3, 3));
    EXPECT_EQ(files_below(root() + "/B").size(), 3);

    gate.open();
    ASSERT_TRUE(a.wait_finished());
    EXPECT_EQ(a.record().finished_count, 1);
    EXPECT_TRUE(a.record().cancelled);
    EXPECT_EQ(a.record().downloaded, static_cast<int>(files_below(root() + "/A").size()));
    EXPECT_GE(a.record().downloaded, 2);
    EXPECT_EQ(requests_with_prefix(server_, "/data/held/"), 2);
    EXPECT_EQ(b.record().finished_count, 1);
    a_session.reset();
    EXPECT_EQ(requests_with_prefix(server_, "/data/held/"), 2);
}

// A launch that fails is reported by start() and never as a finished download.
TEST_F(DownloadSessionTest, FailedLaunchIsReportedAndNeverFinishes) {
    server_.set_posts("patreon", "42", test_support::make_posts(2));
    struct Case {
        const char* what;
        DownloadRunShape kind;
        int workers;
        QString url;
        QString reason_part;
    };
    const std::vector<Case> cases = {
        {"no workers", DownloadRunShape::PostPool, 0, creator_url(), "between 1 and 200"},
        {"too many workers", DownloadRunShape::PostPool, 201, creator_url(), "between 1 and 200"},
        {"no address", DownloadRunShape::BackendThread, 1, "  ", "no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadSessionRequest request = pool_request(download_options(c.url), c.workers);
        request.shape = c.kind;
        DownloadSession session(request);
        SessionRecorder recorder(session);
        QString error;
        EXPECT_FALSE(session.start(&error));
        EXPECT_TRUE(error.contains(c.reason_part)) << error.toStdString();
        EXPECT_FALSE(session.is_running());
        process_events_until([] { return false; }, 200);
        EXPECT_EQ(recorder.record().finished_count, 0);
        EXPECT_FALSE(session.end_result().has_value());
    }
    // The file threads of a pool's posts together stay within the thread limit.
    for (const auto& [workers, asked, given] : std::vector<std::tuple<int, int, int>>{
             {4, 10, 10}, {100, 10, 2}, {200, 10, 1}, {30, 0, 1}}) {
        DownloadOptionsDraft o = download_options(creator_url());
        o.settings.num_file_threads = asked;
        EXPECT_EQ(DownloadSession(pool_request(o, workers)).settings()->num_file_threads, given)
            << workers << " workers, " << asked << " asked";
    }
    // A session runs once: a second start is refused and the first run ends once.
    DownloadSession session(pool_request(download_options(creator_url()), 2));
    session.set_post_processor_for_tests(one_file_saved);
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    QString error;
    EXPECT_FALSE(session.start(&error));
    EXPECT_TRUE(error.contains("already been started"));
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_EQ(recorder.record().finished_count, 1);
    EXPECT_EQ(server_.request_count(FakeSiteServer::posts_path("patreon", "42")), 2);
}

// A listing that ends on a server error is told apart from one that reached the end of the
// posts; the backend thread and the pool say the same.
TEST_F(DownloadSessionTest, ListingErrorIsReportedWithTheEnd) {
    server_.set_posts("patreon", "42", test_support::make_posts(60));
    server_.add_fault(
        FakeSiteServer::posts_path("patreon", "42"),
        test_support::Fault::status_code(500, "oops").when(test_support::query_is("o", "50")));
    for (const DownloadRunShape kind :
         {DownloadRunShape::PostPool, DownloadRunShape::BackendThread}) {
        DownloadSessionRequest request = pool_request(download_options(creator_url()), 3);
        request.shape = kind;
        // The failing page is asked again three times first.
        request.options.run.network = posts_test::quick_retry_network();
        DownloadSession session(request);
        session.set_post_processor_for_tests(one_file_saved);
        SessionRecorder recorder(session);
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(recorder.wait_finished());
        EXPECT_EQ(recorder.record().downloaded, 50);
        ASSERT_TRUE(session.end_result().has_value());
        EXPECT_TRUE(session.end_result()->listing_failed);
        EXPECT_FALSE(session.end_result()->cancelled);
    }
    server_.clear_faults();
    DownloadSession session(pool_request(download_options(creator_url()), 3));
    session.set_post_processor_for_tests(one_file_saved);
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_FALSE(session.end_result()->listing_failed);
}

// A post whose processing fails is counted as processed with no files; the download goes on.
// A creator without posts ends at once with zeros.
TEST_F(DownloadSessionTest, FailingTaskAndEmptyCreator) {
    server_.set_posts("patreon", "42", test_support::make_posts(5));
    DownloadSession session(pool_request(download_options(creator_url()), 2));
    session.set_post_processor_for_tests([](WorkerOptions options) -> WorkerResult {
        if (options.post_data.value("id").toString() == "3") {
            throw std::runtime_error("disk on fire");
        }
        return WorkerResult{2, 1, {}, {}};
    });
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_EQ(recorder.record().downloaded, 8);
    EXPECT_EQ(recorder.record().skipped, 4);
    EXPECT_TRUE(recorder.record().logged("❌ Post processing worker error: disk on fire"));
    EXPECT_EQ(recorder.record().progress.last(), qMakePair(5, 5));

    server_.set_posts("patreon", "7", QJsonArray());
    DownloadSession empty(pool_request(download_options(creator_url("patreon", "7")), 2));
    SessionRecorder empty_recorder(empty);
    ASSERT_TRUE(empty.start());
    ASSERT_TRUE(empty_recorder.wait_finished());
    EXPECT_EQ(empty_recorder.record().finished_count, 1);
    EXPECT_EQ(empty_recorder.record().downloaded, 0);
    EXPECT_FALSE(empty_recorder.record().cancelled);
    EXPECT_TRUE(empty_recorder.record().logged("😕 No posts found or fetched to process."));
    EXPECT_FALSE(empty_recorder.record().log_text().contains("🏁 All submitted"));
}

// A post whose processing throws costs its own files (attachments plus the main file) on both
// kinds of run alike: skipped and failed in the end report, with the reason, and failed in the
// progress display's counts. Each kind keeps its own log line.
TEST_F(DownloadSessionTest, ThrownPostIsCountedAlikeOnBothShapes) {
    QJsonArray posts;
    posts << PostJson("1")
                 .title("Fails")
                 .file("m.jpg", "/1/m.jpg")
                 .attachment("a.jpg", "/1/a.jpg")
                 .attachment("b.jpg", "/1/b.jpg")
                 .attachment("c.jpg", "/1/c.jpg")
                 .json();
    posts << PostJson("2").title("Fine").json();
    posts << PostJson("3").title("Also fine").json();
    server_.set_posts("patreon", "42", posts);
    struct Case {
        DownloadRunShape shape;
        const char* line;
    };
    const std::vector<Case> cases = {
        {DownloadRunShape::PostPool, "❌ Post processing worker error: boom"},
        {DownloadRunShape::BackendThread, "❌ Error processing post 1 in DownloadThread: boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape == DownloadRunShape::PostPool ? "pool" : "backend thread");
        const DownloadOptionsDraft o = download_options(creator_url());
        DownloadSession session(c.shape == DownloadRunShape::PostPool ? pool_request(o, 2)
                                                                      : backend_request(o));
        session.set_post_processor_for_tests([](WorkerOptions options) -> WorkerResult {
            if (options.post_data.value("id").toString() == "1") {
                throw std::runtime_error("boom");
            }
            return WorkerResult{2, 1, {}, {}};
        });
        SessionRecorder recorder(session);
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(recorder.wait_finished());
        EXPECT_TRUE(recorder.record().logged(c.line));
        EXPECT_EQ(recorder.record().downloaded, 4);
        EXPECT_EQ(recorder.record().skipped, 2 + 4);
        const DownloadSessionEnd end = session.end_result().value();
        EXPECT_EQ(end.posts_processed, 3);
        EXPECT_EQ(end.failed(), 4);
        EXPECT_EQ(end.failures.by_reason(),
                  (QList<QPair<QString, int>>{{"the post could not be processed", 4}}));
        ASSERT_FALSE(end.failures.kept.isEmpty());
        EXPECT_EQ(end.failures.kept.first().post_id, "1");
        EXPECT_EQ(session.live_counts().failed.load(), 4);
    }
}

// A post the site lists twice (its pages shift when the creator posts while the listing runs)
// is processed once on both kinds of run: its files are neither fetched again nor counted
// twice.
TEST_F(DownloadSessionTest, RepeatedPostIsProcessedOnceOnBothShapes) {
    QJsonArray posts = test_support::make_posts(60);
    posts.insert(55, PostJson("7").title("Post 7 again").json());
    server_.set_posts("patreon", "42", posts);
    for (const DownloadRunShape shape :
         {DownloadRunShape::PostPool, DownloadRunShape::BackendThread}) {
        SCOPED_TRACE(shape == DownloadRunShape::PostPool ? "pool" : "backend thread");
        const DownloadOptionsDraft o = download_options(creator_url());
        DownloadSession session(shape == DownloadRunShape::PostPool ? pool_request(o, 3)
                                                                    : backend_request(o));
        std::mutex seen_mutex;
        std::multiset<QString> seen;
        session.set_post_processor_for_tests([&](WorkerOptions options) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(options.post_data.value("title").toString());
            return WorkerResult{1, 0, {}, {}};
        });
        SessionRecorder recorder(session);
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(recorder.wait_finished());
        EXPECT_EQ(seen.size(), 60u);
        EXPECT_EQ(seen.count("Post 7 again"), 0u);
        EXPECT_EQ(recorder.record().downloaded, 60);
        EXPECT_EQ(session.end_result()->posts_processed, 60);
    }
}

// Cancel during the listing: the fetcher stops, one cancelled end, no task ever submitted.
TEST_F(DownloadSessionTest, CancelWhileListing) {
    server_.set_posts("patreon", "42", test_support::make_posts(200));
    DownloadSession session(pool_request(download_options(creator_url()), 4));
    std::atomic<int> processed{0};
    session.set_post_processor_for_tests([&](WorkerOptions) {
        ++processed;
        return WorkerResult{};
    });
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(server_.wait_for_requests(FakeSiteServer::posts_path("patreon", "42"), 1,
                                          std::chrono::seconds(30)));
    EXPECT_TRUE(session.is_running()) << "a pool still listing counts as running";
    session.cancel();
    EXPECT_FALSE(recorder.finished());
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_TRUE(recorder.record().cancelled);
    EXPECT_EQ(processed.load(), 0);
    EXPECT_EQ(recorder.record().finished_count, 1);
}

// The pool's end can be decided on the thread that cancels (the dropped tasks' callbacks run
// there): it is only handed on, never acted upon inside the cancel, and the pool stays usable.
TEST(PostPoolEnd, EndDecidedByTheCancellingThreadIsOnlyHandedOn) {
    test_support::FakeSiteServer server;
    server.set_posts("patreon", "42", test_support::make_posts(2));
    DownloadOptionsDraft o;
    o.settings.api_url_input = server.url_for("tolvex.net", "/patreon/user/42");
    o.run.cancellation_event = std::make_shared<EventFlag>();
    o.run.pause_event = std::make_shared<EventFlag>();

    // The single worker ends post 1 and is then held inside its accounting (the progress
    // callback) while post 2 waits in the queue: the cancel then drops post 2 on this thread,
    // and that dropped task is the last one to end.
    std::mutex mutex;
    std::condition_variable changed;
    bool in_progress = false;
    bool release = false;
    std::atomic<int> ended_calls{0};
    std::thread::id ended_on;
    PostPoolCallbacks callbacks;
    callbacks.progress = [&](int, int processed) {
        if (processed != 1) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        in_progress = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    };
    callbacks.ended = [&] {
        ended_on = std::this_thread::get_id();
        ++ended_calls;
    };
    RecordedEvents events;
    PostPool pool(o.build(), 1, events.emitter(), callbacks);
    // Post 1 ends only once post 2 is queued (and its own accounting is registered), so its
    // accounting runs on the worker.
    pool.set_post_processor_for_tests([&pool](WorkerOptions) {
        for (int i = 0; i < 3000 && pool.totals().submitted < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WorkerResult{1, 0, {}, {}};
    });
    pool.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return in_progress; }));
    }
    // Wait until post 2 is queued and the submission is over.
    for (int i = 0; i < 3000 && !pool.totals().submission_over; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pool.totals().submission_over);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    o.run.cancellation_event->set();
    pool.cancel_pending_tasks();  // blocks on the accounting lock until the release
    releaser.join();
    EXPECT_TRUE(pool.wait_for_end(std::chrono::seconds(30)));
    EXPECT_EQ(ended_calls.load(), 1);
    EXPECT_EQ(ended_on, std::this_thread::get_id());
    const PostPoolTotals totals = pool.totals();
    // Post 2 was dropped before it was begun: only post 1 counts as processed.
    EXPECT_EQ(totals.processed_posts, 1);
    EXPECT_EQ(totals.downloaded, 1);
    pool.join();
}

// A server that answers every third request with 429 and Retry-After: 1 while 20 post workers
// download: every file is saved and none counted failed, the waits are logged, and no request
// reached the server during a wait it had announced (beyond those already on their way when it
// answered).
TEST_F(DownloadSessionTest, RateLimitsAreWaitedOutByEveryThreadAndCostNoFile) {
    server_.set_posts("patreon", "42", posts_with_files(60, "r", 1, 2));
    server_.add_fault_every(3, test_support::Fault::rate_limited(429, "1"));
    DownloadSession session(pool_request(download_options(creator_url()), 20));
    SessionRecorder recorder(session);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(recorder.wait_finished(120000));

    EXPECT_EQ(recorder.record().downloaded, 120);
    EXPECT_EQ(recorder.record().skipped, 0);
    EXPECT_TRUE(session.retry_jobs().isEmpty());
    EXPECT_EQ(files_below(root()).size(), 120);
    const QStringList waits = recorder.record().log.filter(
        "⏳ tolvex.net.localhost asked to wait 1 s (HTTP 429); all requests to it wait.");
    EXPECT_FALSE(waits.isEmpty());

    const auto answers = server_.rate_limit_answers();
    const auto requests = server_.requests();
    EXPECT_GE(answers.size(), 40);
    // A request already sent when the server answered may still arrive a moment later.
    constexpr auto in_flight = std::chrono::milliseconds(300);
    int inside_a_wait = 0;
    for (const auto& answer : answers) {
        for (const auto& request : requests) {
            if (request.time > answer.time + in_flight &&
                request.time < answer.time + std::chrono::seconds(1)) {
                ++inside_a_wait;
            }
        }
    }
    EXPECT_EQ(inside_a_wait, 0);
}

// 50 posts of 4 files on 8 post workers: every post starts file threads of its own, and they
// reuse the connections earlier posts opened instead of one TLS handshake per post.
TEST_F(DownloadSessionTest, PostsReuseTheDownloadsWarmConnections) {
    server_.set_posts("patreon", "42", posts_with_files(50, "w", 1, 4));
    const auto handshakes_of = [&](bool share, const QString& out) {
        const int before = server_.handshake_count();
        DownloadOptionsDraft o = download_options(creator_url(), out);
        o.run.saved_files.downloaded_files = make_shared_text_set();
        o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
        net::DownloadNetwork::Options options;
        options.share_connections = share;
        o.run.network = std::make_shared<net::DownloadNetwork>(options);
        DownloadSession session(pool_request(o, 8));
        SessionRecorder recorder(session);
        EXPECT_TRUE(session.start());
        EXPECT_TRUE(recorder.wait_finished(120000));
        EXPECT_EQ(recorder.record().downloaded, 200);
        return server_.handshake_count() - before;
    };
    const int shared = handshakes_of(true, root() + "/shared");
    const int per_thread = handshakes_of(false, root() + "/per_thread");
    std::printf(
        "TLS handshakes, 50 posts x 4 files on 8 post workers: %d with the download's "
        "connections, %d with per-thread connections\n",
        shared, per_thread);
    EXPECT_LE(shared, 8 + 3);
    EXPECT_GE(per_thread, 50);
}
