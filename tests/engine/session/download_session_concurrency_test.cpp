// The post pool under many threads at once (also run under ThreadSanitizer): a cancel at a
// random moment still gives exactly one end whose counts are the sum of what the posts
// returned, and a session started right after a cancel never mixes with the old one.

#include "tests/engine/session_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

using namespace posts_test;
using namespace session_test;
using test_support::FakeSiteServer;

// Drives whole sessions on the post pool against the fake site and compares what a session reports
// with what its post processor returned. The first test adds up each WorkerResult under a mutex
// while real workers save files, cancels at a random moment, then matches those sums with the
// recorded end and the files on disk. The second starts a new session while a cancelled one may
// still be winding down, with stub results chosen so that counts leaking between the two would
// show.
class DownloadSessionConcurrency : public SessionFixture {
  protected:
    // Builds posts of one small file each and registers every file with the server. The id goes
    // into both the name and the content seed, so files saved into one folder neither collide by
    // name nor count as duplicates by content.
    QJsonArray tiny_posts(int count, const QString& prefix) {
        QJsonArray posts;
        for (int id = 1; id <= count; ++id) {
            const QString name = QStringLiteral("%1_%2.bin").arg(prefix).arg(id);
            const QString path = QStringLiteral("/%1/%2").arg(prefix, name);
            server_.add_file(QStringLiteral("/data") + path, sample_bytes(64, id));
            posts << PostJson(QString::number(id))
                         .title(QStringLiteral("Post %1").arg(id))
                         .file(name, path)
                         .json();
        }
        return posts;
    }
};

TEST_F(DownloadSessionConcurrency, RandomCancelGivesOneEndWithTheSumOfTheResults) {
    server_.set_posts("patreon", "42", tiny_posts(200, "t"));
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);

    // With 200 posts, 16 workers submit directly, while 60 and 200 workers submit four batches of
    // 50 posts, 2.5 s apart, so the cancel can also land in a wait between batches.
    for (const int workers : {16, 60, 200}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        const QString out = root() + QStringLiteral("/run%1").arg(workers);
        DownloadOptionsDraft o = download_options(creator_url(), out);
        o.settings.use_subfolders = false;
        // Each run fetches the same posts, so names or digests remembered from an earlier run
        // would turn its downloads into skips.
        o.run.saved_files.downloaded_files = make_shared_text_set();
        o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
        DownloadSession session(pool_request(o, workers));
        std::mutex sums_mutex;
        int sum_downloaded = 0;
        int sum_skipped = 0;
        int calls = 0;
        session.set_post_processor_for_tests([&](WorkerOptions options) {
            PostProcessorWorker worker(std::move(options));
            // The real worker runs outside the lock; holding it here would process the posts one
            // at a time and remove the concurrency under test.
            const WorkerResult result = worker.process();
            std::lock_guard<std::mutex> lock(sums_mutex);
            sum_downloaded += result.downloaded;
            sum_skipped += result.skipped;
            // A post that saw the cancel before it began is no processed post.
            if (!result.not_started) {
                ++calls;
            }
            return result;
        });
        SessionRecorder recorder(session);
        ASSERT_TRUE(session.start());
        const int cancel_after_ms = std::uniform_int_distribution<int>(0, 2500)(random);
        SCOPED_TRACE(testing::Message() << "cancel after " << cancel_after_ms << " ms");
        // This returns early if the download ends by itself, so the cancel may also hit a finished
        // session, which must still report one end only.
        process_events_until([&] { return recorder.finished(); }, cancel_after_ms);
        session.cancel();
        ASSERT_TRUE(recorder.wait_finished(120000));

        const SessionRecord& r = recorder.record();
        EXPECT_EQ(r.finished_count, 1);
        std::lock_guard<std::mutex> lock(sums_mutex);
        EXPECT_EQ(r.downloaded, sum_downloaded);
        EXPECT_EQ(r.skipped, sum_skipped);
        EXPECT_EQ(r.downloaded, static_cast<int>(files_below(out).size()));
        ASSERT_TRUE(session.end_result().has_value());
        EXPECT_LE(session.end_result()->posts_processed, 200);
        // A lower bound only: a processor that throws never reaches the increment, yet its post
        // counts as processed.
        EXPECT_GE(session.end_result()->posts_processed, calls);
        EXPECT_LE(session.pool_thread_count(), workers);
        // An early cancel may leave no progress report at all.
        if (!r.progress.isEmpty()) {
            EXPECT_EQ(r.progress.last().second, session.end_result()->posts_processed);
        }
    }
}

TEST_F(DownloadSessionConcurrency, SessionStartedRightAfterACancelKeepsItsOwnCounts) {
    server_.set_posts("patreon", "A", test_support::make_posts(300));
    server_.set_posts("patreon", "B", test_support::make_posts(120, 1001));
    std::atomic<int> a_after_cancel{0};
    std::atomic<bool> a_cancelled{false};

    DownloadSession a(pool_request(download_options(creator_url("patreon", "A")), 8));
    a.set_post_processor_for_tests([&](WorkerOptions options) {
        if (a_cancelled.load()) {
            ++a_after_cancel;
        }
        // Paces A: 300 posts on 8 workers need about 38 rounds of 20 ms, so the cancel after 20
        // posts lands midway. Waiting on the cancel flag lets running tasks end promptly.
        options.run->cancellation_event->wait_for(std::chrono::milliseconds(20));
        return WorkerResult{1, 1, {}, {}};
    });
    SessionRecorder a_recorder(a);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(process_events_until(
        [&] {
            return !a_recorder.record().progress.isEmpty() &&
                   a_recorder.record().progress.last().second >= 20;
        },
        60000));
    a.cancel();
    // Set after cancel() returns, so the counter takes in only processor calls entered later.
    a_cancelled = true;

    DownloadSession b(pool_request(download_options(creator_url("patreon", "B")), 8));
    // B returns 2 and 0 where A returns 1 and 1: 120 posts must give exactly 240 and 0, and one
    // result of A's mixed in would make the skipped count nonzero.
    b.set_post_processor_for_tests([](WorkerOptions) { return WorkerResult{2, 0, {}, {}}; });
    SessionRecorder b_recorder(b);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b_recorder.wait_finished());
    ASSERT_TRUE(a_recorder.wait_finished());

    EXPECT_EQ(b_recorder.record().finished_count, 1);
    EXPECT_EQ(b_recorder.record().downloaded, 240);
    EXPECT_EQ(b_recorder.record().skipped, 0);
    EXPECT_EQ(b_recorder.record().progress.last(), qMakePair(120, 120));
    EXPECT_EQ(a_recorder.record().finished_count, 1);
    EXPECT_TRUE(a_recorder.record().cancelled);
    // A's tasks that were already running when it was cancelled may still end and count for
    // A; none starts afterwards beyond those the pool had handed to a thread.
    EXPECT_LE(a_after_cancel.load(), 8);
    // Each of A's results adds one to both counts, so a result from B would break the equality.
    EXPECT_EQ(a_recorder.record().downloaded, a_recorder.record().skipped);
    EXPECT_LT(a_recorder.record().downloaded, 300);
}
