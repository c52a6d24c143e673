// The failed-file retry session: one more attempt per file with the options and cookies of the
// download that produced the jobs, the pool size, the accounting on this thread and one end.

#include "engine/base/thread_pool.h"
#include "tests/engine/session_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QThread>

#include <atomic>
#include <set>
#include <stdexcept>

using namespace posts_test;
using namespace session_test;
using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::RecordedRequest;

namespace {

struct RetryRecord {
    QStringList log;
    QList<QList<int>> ended;  // processed, total, succeeded, failed
    int finished_count = 0;
    int succeeded = -1;
    int failed = -1;
};

void record_retry(RetrySession& session, RetryRecord* r) {
    QObject::connect(&session, &RetrySession::log_signal, &session,
                     [r](const QString& line) { r->log << line; });
    QObject::connect(&session, &RetrySession::progress_signal, &session,
                     [r](const QString& line) { r->log << line; });
    QObject::connect(&session, &RetrySession::task_ended, &session,
                     [r](int processed, int total, int succeeded, int failed) {
                         r->ended << QList<int>{processed, total, succeeded, failed};
                     });
    QObject::connect(&session, &RetrySession::finished_signal, &session,
                     [r](int succeeded, int failed) {
                         ++r->finished_count;
                         r->succeeded = succeeded;
                         r->failed = failed;
                     });
}

bool wait_retry_finished(const RetryRecord& r, int timeout_ms = 60000) {
    const bool done = process_events_until([&] { return r.finished_count > 0; }, timeout_ms);
    process_events_until([] { return false; }, 150);
    return done;
}

QList<RetryJob> jobs_named(int count) {
    QList<RetryJob> jobs;
    for (int i = 0; i < count; ++i) {
        RetryJob job;
        job.file_info.name = QStringLiteral("f%1.bin").arg(i);
        job.forced_filename_override = job.file_info.name;
        jobs << job;
    }
    return jobs;
}

}  // namespace

class RetrySessionTest : public SessionFixture {};

// A file cut short on every attempt is offered for a retry; the retry, built from the
// download's options, asks with the download's cookies and saves the file where the first
// attempt would have put it.
TEST_F(RetrySessionTest, RetryUsesTheOptionsAndCookiesOfTheDownload) {
    QJsonArray posts;
    posts << post_with_files("1", "First", {{"good.bin", "/r/good.bin"}});
    posts << post_with_files("2", "Second", {{"cut.bin", "/r/cut.bin"}}, QString());
    server_.set_posts("patreon", "42", posts);
    server_.add_fault("/data/r/cut.bin", Fault::cut_short(100));

    DownloadOptionsDraft o = download_options(creator_url());
    o.settings.use_cookie = true;
    o.settings.cookie_text = "session=abc123";
    o.settings.use_subfolders = false;
    DownloadSession download(pool_request(o, 2));
    SessionRecorder recorder(download);
    ASSERT_TRUE(download.start());
    ASSERT_TRUE(recorder.wait_finished());
    EXPECT_EQ(recorder.record().downloaded, 1);
    EXPECT_EQ(recorder.record().retry_signal_jobs, 1);
    ASSERT_EQ(download.retry_jobs().size(), 1);
    EXPECT_EQ(files_below(root()), QStringList{"good.bin"});

    server_.clear_faults();
    server_.clear_requests();
    RetrySessionRequest request;
    request.jobs = download.retry_jobs();
    request.options = download.options();
    request.thread_count = 8;
    RetrySession retry(request);
    EXPECT_EQ(retry.thread_count(), 1);
    EXPECT_NE(retry.cancellation_event(), download.cancellation_event());
    RetryRecord r;
    record_retry(retry, &r);
    ASSERT_TRUE(retry.start());
    ASSERT_TRUE(wait_retry_finished(r));

    EXPECT_EQ(r.finished_count, 1);
    EXPECT_EQ(r.succeeded, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.ended, (QList<QList<int>>{{1, 1, 1, 0}}));
    EXPECT_EQ(r.log.first(), "🔄 Starting retry session for 1 file(s)...");
    EXPECT_TRUE(r.log.contains("🏁 Retry session finished."));
    EXPECT_EQ(r.log.last(), "   Summary: 1 Succeeded, 0 Failed.");
    EXPECT_EQ(files_below(root()), (QStringList{"cut.bin", "good.bin"}));
    EXPECT_EQ(read_file(root() + "/cut.bin"), served("/r/cut.bin"));
    const QList<RecordedRequest> requests = server_.requests_for("/data/r/cut.bin");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].cookie(), "session=abc123");
    EXPECT_FALSE(retry.is_running());
}

// The retry takes the finished download's settings whole, those its old field-by-field copy
// left out among them; only what differs for one retried file is its own.
TEST_F(RetrySessionTest, RetryTakesTheDownloadsSettingsWhole) {
    DownloadOptionsDraft o = download_options(creator_url());
    o.settings.manga_date_prefix = "Vol";
    o.settings.custom_folder_name = QStringLiteral("Chosen");
    o.settings.target_post_id_from_initial_url = QStringLiteral("9");
    o.settings.filter_character_list = {FilterEntry{"Alice", false, {"Alice"}, false}};
    o.settings.unwanted_keywords = QSet<QString>{"teaser"};
    o.settings.show_external_links = true;
    o.run.live_counts = std::make_shared<LiveFileCounts>();
    o.run.network = std::make_shared<net::DownloadNetwork>();
    o.run.manga_global_file_counter_ref = std::make_shared<CounterCell>(7);
    o.settings.num_file_threads = 5;
    RetrySessionRequest request;
    RetryJob job = jobs_named(1).first();
    job.original_post_id_for_log = "3";
    job.post_title = "Third";
    job.manga_mode_active_for_file = true;
    job.manga_filename_style_for_file = MangaFilenameStyle::DateBased;
    request.jobs = {job};
    request.options = o.build();
    RetrySession retry(request);
    const WorkerOptions w = retry.worker_options_for(job, WorkerEmitter());

    EXPECT_EQ(w.settings->manga_date_prefix, "Vol");
    EXPECT_EQ(w.settings->custom_folder_name, std::optional<QString>("Chosen"));
    EXPECT_EQ(w.settings->target_post_id_from_initial_url, std::optional<QString>("9"));
    ASSERT_EQ(w.settings->filter_character_list.size(), 1);
    EXPECT_EQ(w.settings->filter_character_list.first().name, "Alice");
    EXPECT_EQ(w.settings->unwanted_keywords, QSet<QString>{"teaser"});
    EXPECT_TRUE(w.settings->show_external_links);
    EXPECT_EQ(w.run->manga_global_file_counter_ref, o.run.manga_global_file_counter_ref);
    // Kept from before: the folder, the saved-files sets.
    EXPECT_EQ(w.settings->output_dir, o.settings.output_dir);
    EXPECT_EQ(w.run->saved_files.downloaded_files, o.run.saved_files.downloaded_files);
    EXPECT_EQ(w.run->saved_files.downloaded_file_hashes_lock,
              o.run.saved_files.downloaded_file_hashes_lock);
    // The retry's own.
    ASSERT_NE(w.run->network, nullptr);
    EXPECT_NE(w.run->network, o.run.network);
    EXPECT_EQ(w.run->cancellation_event, retry.cancellation_event());
    EXPECT_EQ(w.run->pause_event, retry.pause_event());
    EXPECT_EQ(w.settings->num_file_threads, 1);
    EXPECT_EQ(w.settings->service, "unknown_service");
    EXPECT_TRUE(w.settings->manga_mode_active);
    EXPECT_EQ(w.settings->manga_filename_style, MangaFilenameStyle::DateBased);
    EXPECT_EQ(w.run->live_counts, nullptr);
    EXPECT_EQ(w.post_data.value("id").toString(), "3");
    EXPECT_EQ(w.post_data.value("title").toString(), "Third");
    // Every retried file named alike shares the one copy of the settings and the one run state.
    RetryJob other = job;
    other.original_post_id_for_log = "4";
    const WorkerOptions second = retry.worker_options_for(other, WorkerEmitter());
    EXPECT_EQ(second.settings, w.settings);
    EXPECT_EQ(second.run, w.run);
    EXPECT_EQ(second.post_data.value("id").toString(), "4");
}

// The pool size, a task that cannot be submitted or that fails, and a cancel: every file is
// accounted for once, as succeeded or failed, and the retry always reaches its end.
TEST_F(RetrySessionTest, EveryFileEndsSucceededOrFailed) {
    struct Case {
        const char* what;
        int jobs;
        int thread_count;
        std::set<int> refused;  // submissions that fail
        std::set<int> failing;  // tasks that throw
        int threads;
        int succeeded;
        int failed;
    };
    const std::vector<Case> cases = {
        {"three files, eight wanted", 3, 8, {}, {}, 3, 3, 0},
        {"thirty files, fifty wanted", 30, 50, {}, {}, 10, 30, 0},
        {"no thread wanted", 5, 0, {}, {}, 1, 5, 0},
        {"one refused submission", 3, 2, {1}, {}, 2, 2, 1},
        {"every submission refused", 2, 2, {0, 1}, {}, 2, 0, 2},
        {"a task that throws", 3, 3, {}, {2}, 3, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RetrySessionRequest request;
        request.jobs = jobs_named(c.jobs);
        request.options = download_options(creator_url()).build();
        request.thread_count = c.thread_count;
        RetrySession retry(request);
        EXPECT_EQ(retry.thread_count(), c.threads);
        retry.set_submit_hook_for_tests([&c](int index) {
            if (c.refused.count(index) > 0) {
                throw PoolShutdownError();
            }
        });
        retry.set_task_for_tests([&c](const RetryJob& job, WorkerOptions options) {
            EXPECT_TRUE(options.run->cancellation_event != nullptr);
            const int index = job.file_info.name.mid(1).section('.', 0, 0).toInt();
            if (c.failing.count(index) > 0) {
                throw std::runtime_error("boom");
            }
            return true;
        });
        RetryRecord r;
        record_retry(retry, &r);
        ASSERT_TRUE(retry.start());
        ASSERT_TRUE(wait_retry_finished(r));
        EXPECT_EQ(r.finished_count, 1);
        EXPECT_EQ(r.succeeded, c.succeeded);
        EXPECT_EQ(r.failed, c.failed);
        ASSERT_EQ(r.ended.size(), c.jobs);
        EXPECT_EQ(r.ended.last(), (QList<int>{c.jobs, c.jobs, c.succeeded, c.failed}));
        EXPECT_EQ(
            r.log.last(),
            QStringLiteral("   Summary: %1 Succeeded, %2 Failed.").arg(c.succeeded).arg(c.failed));
        if (!c.refused.empty()) {
            EXPECT_TRUE(r.log.filter("❌ Retry task could not be submitted for 'f").size() ==
                        static_cast<int>(c.refused.size()));
        }
        if (!c.failing.empty()) {
            EXPECT_TRUE(r.log.contains("❌ Retry task worker error: boom"));
        }
    }
}

// The retry's workers report through the retry session's one sink, as a download's do: on this
// thread, every task's lines and file progress before its own count, and everything before the
// end.
TEST_F(RetrySessionTest, WorkerEventsComeThroughTheSinkBeforeTheirTasksCount) {
    RetrySessionRequest request;
    request.jobs = jobs_named(6);
    request.options = download_options(creator_url()).build();
    request.thread_count = 3;
    RetrySession retry(request);
    retry.set_task_for_tests([](const RetryJob& job, WorkerOptions options) {
        options.emitter.file_download_status(true);
        options.emitter.progress("start " + job.file_info.name);
        options.emitter.file_progress(job.file_info.name, file_progress_bytes(5, 10));
        options.emitter.progress("end " + job.file_info.name);
        options.emitter.file_download_status(false);
        return true;
    });
    QThread* const owner_thread = QThread::currentThread();
    QStringList order;  // "line", "progress:<file>", "status:<on>", "count:<n>", "end"
    bool all_on_owner_thread = true;
    const auto note = [&](const QString& what) {
        all_on_owner_thread = all_on_owner_thread && QThread::currentThread() == owner_thread;
        order << what;
    };
    QObject::connect(&retry, &RetrySession::progress_signal, &retry,
                     [&](const QString& line) { note(line); });
    QObject::connect(&retry, &RetrySession::file_progress_signal, &retry,
                     [&](const QString& name, const QVariant&) { note("progress:" + name); });
    QObject::connect(&retry, &RetrySession::file_download_status_signal, &retry,
                     [&](bool on) { note(on ? "status:on" : "status:off"); });
    QObject::connect(&retry, &RetrySession::task_ended, &retry, [&](int processed, int, int, int) {
        note(QStringLiteral("count:%1").arg(processed));
    });
    RetryRecord r;
    record_retry(retry, &r);
    QObject::connect(&retry, &RetrySession::finished_signal, &retry,
                     [&](int, int) { note("end"); });
    ASSERT_TRUE(retry.start());
    ASSERT_TRUE(wait_retry_finished(r));
    EXPECT_TRUE(all_on_owner_thread);
    EXPECT_EQ(order.last(), "end");
    // Each file's five events come whole and in its order; each count follows as many whole
    // files as it counts (a task's events are in the sink before its end is).
    int files_seen = 0;
    for (int i = 0; i < order.size(); ++i) {
        if (order[i].startsWith("count:")) {
            EXPECT_GE(files_seen, order[i].mid(6).toInt()) << order.join(", ").toStdString();
            continue;
        }
        if (order[i].startsWith("start ")) {
            const QString name = order[i].mid(6);
            ASSERT_LE(i + 3, order.size());
            // Other tasks' events may come between, but this file's keep their order.
            const QStringList rest = order.mid(i + 1).filter(name);
            ASSERT_GE(rest.size(), 2);
            EXPECT_EQ(rest[0], "progress:" + name);
            EXPECT_EQ(rest[1], "end " + name);
            ++files_seen;
        }
    }
    EXPECT_EQ(files_seen, 6);
    EXPECT_EQ(order.count("status:on"), 6);
    EXPECT_EQ(order.count("status:off"), 6);
}

// Cancel during the retry: the tasks end as cancelled downloads (failed), the summary follows
// once the last one has ended, and nothing is counted twice.
TEST_F(RetrySessionTest, CancelEndsTheRetryWithItsSummary) {
    RetrySessionRequest request;
    request.jobs = jobs_named(6);
    request.options = download_options(creator_url()).build();
    request.thread_count = 2;
    RetrySession retry(request);
    std::atomic<int> running{0};
    retry.set_task_for_tests([&running](const RetryJob&, WorkerOptions options) {
        ++running;
        options.run->cancellation_event->wait_for(std::chrono::seconds(30));
        return false;
    });
    RetryRecord r;
    record_retry(retry, &r);
    ASSERT_TRUE(retry.start());
    ASSERT_TRUE(process_events_until([&] { return running.load() == 2; }, 30000));
    retry.cancel();
    EXPECT_EQ(r.finished_count, 0);
    ASSERT_TRUE(wait_retry_finished(r));
    EXPECT_EQ(r.finished_count, 1);
    EXPECT_EQ(r.succeeded, 0);
    EXPECT_EQ(r.failed, 6);
    EXPECT_EQ(running.load(), 2);
    EXPECT_EQ(r.log.filter("   A retry task was cancelled.").size(), 4);

    // Nothing to retry: nothing starts.
    RetrySessionRequest empty;
    empty.options = download_options(creator_url()).build();
    RetrySession nothing(empty);
    QString error;
    EXPECT_FALSE(nothing.start(&error));
    EXPECT_EQ(error, "no files to retry");
}
