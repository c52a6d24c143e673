// The backend download thread end to end against the fake site: listing, posts one after
// another, the numbering counter, forwarded events, pause, cancel and the one finished signal.

#include "tests/engine/posts_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace posts_test;
using test_support::FakeSiteServer;

namespace {

struct ThreadRun {
    int finished_count = 0;
    int downloaded = -1;
    int skipped = -1;
    bool cancelled = false;
    QStringList kept;
    QStringList log;
    QList<QStringList> links;
    QStringList missed;
    QList<QList<RetryJob>> retry_signals;
    int status_true = 0;
    int status_false = 0;
    int progress_clears = 0;

    QString log_text() const { return log.join('\n'); }
    bool logged(const QString& line) const { return log.contains(line); }
};

// Runs the thread to its end, receiving its signals on this thread as the window would.
ThreadRun run_thread(DownloadThread& thread, int timeout_ms = 30000) {
    ThreadRun run;
    QObject receiver;
    QObject::connect(&thread, &DownloadThread::progress_signal, &receiver,
                     [&](const QString& line) { run.log << line; });
    QObject::connect(&thread, &DownloadThread::file_download_status_signal, &receiver,
                     [&](bool active) { ++(active ? run.status_true : run.status_false); });
    QObject::connect(&thread, &DownloadThread::finished_signal, &receiver,
                     [&](int downloaded, int skipped, bool cancelled, const QStringList& kept) {
                         ++run.finished_count;
                         run.downloaded = downloaded;
                         run.skipped = skipped;
                         run.cancelled = cancelled;
                         run.kept = kept;
                     });
    QObject::connect(&thread, &DownloadThread::external_link_signal, &receiver,
                     [&](const QString& title, const QString& text, const QString& url,
                         const QString& platform) {
                         run.links << QStringList{title, text, url, platform};
                     });
    QObject::connect(
        &thread, &DownloadThread::file_progress_signal, &receiver,
        [&](const QString& name, const QVariant& progress) {
            if (name.isEmpty() && file_progress_form(progress) == FileProgressForm::absent) {
                ++run.progress_clears;
            }
        });
    QObject::connect(&thread, &DownloadThread::retryable_file_failed_signal, &receiver,
                     [&](const QList<RetryJob>& jobs) { run.retry_signals << jobs; });
    QObject::connect(
        &thread, &DownloadThread::missed_character_post_signal, &receiver,
        [&](const QString& title, const QString& reason) { run.missed << title + " | " + reason; });
    thread.start();
    EXPECT_TRUE(process_events_until([&] { return run.finished_count > 0; }, timeout_ms));
    EXPECT_TRUE(thread.wait(5000));
    // Anything still queued arrives now; a second finished signal would show here.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return run;
}

// A flag set as soon as the thread logs `line`: the pause tests act on the pause only once
// the thread is known to hold in it, however late it gets there on a loaded machine.
std::shared_ptr<EventFlag> hold_seen(DownloadThread& thread, const QString& line) {
    auto seen = std::make_shared<EventFlag>();
    QObject::connect(
        &thread, &DownloadThread::progress_signal, &thread,
        [seen, line](const QString& logged) {
            if (logged == line) {
                seen->set();
            }
        },
        Qt::DirectConnection);
    return seen;
}

RetryJob retry_job_named(const QString& name) {
    RetryJob job;
    job.file_info.name = name;
    job.forced_filename_override = name;
    return job;
}

}  // namespace

class DownloadThreadTest : public PostsFixture {
  protected:
    DownloadOptionsDraft thread_options(const QString& url) const {
        DownloadOptionsDraft o;
        o.settings.api_url_input = url;
        o.settings.output_dir = root();
        o.run.cancellation_event = cancel_;
        o.run.pause_event = pause_;
        o.run.saved_files = FolderSavedFiles{names_, names_lock_, hashes_, hashes_lock_};
        o.settings.num_file_threads = 2;
        return o;
    }

    void make_file(const QString& relative) const {
        QDir().mkpath(QFileInfo(root() + "/" + relative).absolutePath());
        QFile file(root() + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
};

// Two pages of posts with images, videos and archives: known-name folders, title-word folders,
// the skip rules, numeric suffixes, a digest duplicate and a missing file.
TEST_F(DownloadThreadTest, CreatorOfSeveralPagesLandsInTheFolderTree) {
    QJsonArray posts;
    posts << post_with_files(
        "1", "Alice at the beach",
        {{"a1.jpg", "/1/a1.jpg"}, {"a2.png", "/1/a2.png"}, {"clip.mp4", "/1/clip.mp4"}});
    posts << post_with_files("2", "Sunset sketch pack",
                             {{"pack.zip", "/2/pack.zip"}, {"sketch.png", "/2/sketch.png"}});
    posts << post_with_files("3", "HD preview Bobby",
                             {{"video.mp4", "/3/video.mp4"},
                              {"archive.rar", "/3/archive.rar"},
                              {"art.7z", "/3/art.7z"}});
    posts << post_with_files("4", "WIP teaser", {{"a.jpg", "/4/a.jpg"}, {"b.jpg", "/4/b.jpg"}});
    posts << post_with_files("5", "Alice again", {{"a1.jpg", "/5/a1.jpg"}});
    server_.add_file("/data/6/dup.png", served("/1/a2.png"));
    posts << PostJson("6").title("Copy for Alice").file("dup.png", "/6/dup.png").json();
    posts << PostJson("7").title("Broken link").file("missing.jpg", "/7/missing.jpg").json();
    for (int id = 8; id <= 50; ++id) {
        posts << PostJson(QString::number(id)).title("Filler").json();
    }
    posts << post_with_files("51", "Late Alice", {{"late.jpg", "/51/late.jpg"}});
    server_.set_posts("patreon", "42", posts);

    DownloadOptionsDraft o = thread_options(creator_url());
    o.settings.service = "patreon";
    o.settings.user_id = "42";
    o.settings.known_names = {FilterEntry{"Alice", false, {"Alice"}, false},
                              FilterEntry{"Bob Cat", true, {"Bob", "Bobby"}, true}};
    o.settings.skip_words_list = QStringList{"wip"};
    o.settings.skip_words_scope = SkipWordsScope::Posts;
    DownloadThread thread(o.build());
    const ThreadRun run = run_thread(thread);

    EXPECT_EQ(files_below(root()),
              (QStringList{"Alice/a1.jpg", "Alice/a1_1.jpg", "Alice/a2.png", "Alice/clip.mp4",
                           "Alice/late.jpg", "Bob Cat/art.7z", "Bob Cat/video.mp4",
                           "sunset/sketch.png"}));
    EXPECT_EQ(read_file(root() + "/Alice/a1_1.jpg"), served("/5/a1.jpg"));
    EXPECT_EQ(run.finished_count, 1);
    EXPECT_EQ(run.downloaded, 8);
    // zip, rar, the two files of the skipped post, the digest duplicate, the missing file.
    EXPECT_EQ(run.skipped, 6);
    EXPECT_FALSE(run.cancelled);
    EXPECT_TRUE(run.kept.isEmpty());
    EXPECT_TRUE(run.logged("   Starting post fetch (single-threaded download process)..."));
    EXPECT_TRUE(
        run.logged("   -> Skip Post (Keyword in Title 'wip'): 'WIP teaser...'. Scope: "
                   "posts"));
    EXPECT_TRUE(run.logged("✅ All posts processed or end of content reached by DownloadThread."));
    EXPECT_EQ(run.log.last(), "✅ All posts processed or end of content reached by DownloadThread.");
    // Forwarded worker events: a download status per attempt, a progress clear per post with files.
    EXPECT_GE(run.status_true, 10);
    EXPECT_EQ(run.status_true, run.status_false);
    EXPECT_EQ(run.progress_clears, 7);
    EXPECT_EQ(server_.request_count(FakeSiteServer::posts_path("patreon", "42")), 3);
}

TEST_F(DownloadThreadTest, TitleScopeRejectionsAreForwardedAsMissedPosts) {
    QJsonArray posts;
    posts << post_with_files("1", "Alice day", {{"a.jpg", "/1/a.jpg"}});
    posts << post_with_files("2", "Unrelated", {{"b.jpg", "/2/b.jpg"}, {"c.jpg", "/2/c.jpg"}});
    server_.set_posts("patreon", "42", posts);
    DownloadOptionsDraft o = thread_options(creator_url());
    o.settings.filter_character_list = _parse_character_filters("Alice");
    o.settings.char_filter_scope = CharFilterScope::Title;
    DownloadThread thread(o.build());
    const ThreadRun run = run_thread(thread);
    EXPECT_EQ(files_below(root()), QStringList{"Alice/a.jpg"});
    EXPECT_EQ(run.downloaded, 1);
    EXPECT_EQ(run.skipped, 2);
    EXPECT_EQ(run.missed, QStringList{"Unrelated | No title match for character filter"});
}

// Existing files 001, 017 and 0042 (in subfolders, any extension) set the counter to 43;
// "word_005" and "12" do not count. The oldest post comes first and its files are numbered in
// natural order.
TEST_F(DownloadThreadTest, MangaDateNumberingContinuesFromFilesOnDisk) {
    for (const char* existing :
         {"001.jpg", "sub/017.png", "sub/deeper/0042 extra.gif", "word_005.jpg", "12.jpg"}) {
        make_file(existing);
    }
    QJsonObject newer = post_with_files("20", "Newer", {{"z.jpg", "/20/z.jpg"}});
    newer.insert("published", "2021-01-01T00:00:00");
    QJsonObject older = post_with_files(
        "10", "Older", {{"page10.jpg", "/10/page10.jpg"}, {"page2.jpg", "/10/page2.jpg"}});
    older.insert("published", "2020-01-01T00:00:00");
    // The API lists the newest first; manga mode turns that round.
    const QJsonArray posts = {newer, older};
    server_.set_posts("patreon", "42", posts);

    DownloadOptionsDraft o = thread_options(creator_url());
    o.settings.service = "patreon";
    o.settings.user_id = "42";
    o.settings.use_subfolders = false;
    o.settings.manga_mode_active = true;
    o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
    // The numbering styles run with one file thread (the window and the command line force it);
    // with two, the files of a post would take their numbers in whichever order they start.
    o.settings.num_file_threads = 1;
    DownloadThread thread(o.build());
    const ThreadRun run = run_thread(thread);

    EXPECT_TRUE(run.logged(QStringLiteral("ℹ️ [Thread] Manga Date Mode: Scanning for existing "
                                          "files in '%1'...")
                               .arg(root())));
    EXPECT_TRUE(run.logged("ℹ️ [Thread] Manga Date Mode: Initialized counter at 43."));
    EXPECT_EQ(run.downloaded, 3);
    EXPECT_EQ(read_file(root() + "/043.jpg"), served("/10/page2.jpg"));
    EXPECT_EQ(read_file(root() + "/044.jpg"), served("/10/page10.jpg"));
    EXPECT_EQ(read_file(root() + "/045.jpg"), served("/20/z.jpg"));
    EXPECT_EQ(thread.manga_counter()->peek(), 46);
}

// Where the counter scan looks, and the counter's start for each case.
TEST_F(DownloadThreadTest, NumberingCounterStart) {
    server_.set_posts("patreon", "42", QJsonArray());
    make_file("Sailor Moon/005.jpg");
    make_file("42/010.jpg");
    make_file("999.jpg");
    auto given = std::make_shared<CounterCell>(77);
    struct Case {
        const char* name;
        MangaFilenameStyle style;
        bool use_subfolders;
        QString filter;
        CounterCellPtr given_counter;
        qint64 expected_start;
        bool scanned;
    };
    const std::vector<Case> cases = {
        {"first filter name, cleaned", MangaFilenameStyle::DateBased, true, "Sailor: Moon?",
         nullptr, 6, true},
        // Without a filter the files go to folders named after titles and known names: the
        // whole download folder is scanned.
        {"no filter: the download folder", MangaFilenameStyle::DateBased, true, "", nullptr, 1000,
         true},
        {"subfolders off: the download folder", MangaFilenameStyle::DateBased, false, "", nullptr,
         1000, true},
        {"global numbering starts at 1", MangaFilenameStyle::PostTitleGlobalNumbering, false, "",
         nullptr, 1, false},
        {"a given counter is used as given", MangaFilenameStyle::DateBased, false, "", given, 77,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadOptionsDraft o = thread_options(creator_url());
        o.settings.service = "patreon";
        o.settings.user_id = "42";
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = c.style;
        o.settings.use_subfolders = c.use_subfolders;
        o.settings.filter_character_list = _parse_character_filters(c.filter);
        o.manga_date_file_counter_ref = c.given_counter;
        DownloadThread thread(o.build());
        const ThreadRun run = run_thread(thread);
        ASSERT_TRUE(thread.manga_counter());
        EXPECT_EQ(thread.manga_counter()->peek(), c.expected_start);
        if (c.given_counter) {
            EXPECT_EQ(thread.manga_counter(), c.given_counter);
        }
        EXPECT_EQ(run.log_text().contains("Scanning for existing files"), c.scanned);
        EXPECT_EQ(run.finished_count, 1);
        EXPECT_EQ(run.downloaded, 0);
        EXPECT_EQ(run.skipped, 0);
        EXPECT_FALSE(run.cancelled);
    }

    // A missing scan folder: counter 1, no scanning line.
    DownloadOptionsDraft o = thread_options(creator_url());
    o.settings.output_dir = root() + "/not-there";
    o.settings.manga_mode_active = true;
    o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
    DownloadThread thread(o.build());
    const ThreadRun run = run_thread(thread);
    EXPECT_EQ(thread.manga_counter()->peek(), 1);
    EXPECT_FALSE(run.log_text().contains("Scanning for existing files"));
}

// A second run of the date-based style into the same download folder goes on from the numbers
// of the first, which landed in a folder named after the post title; with a prefix the numbers
// are read after it.
TEST_F(DownloadThreadTest, MangaDateNumberingContinuesAcrossRunsInTitleFolders) {
    for (const QString& prefix : {QString(), QStringLiteral("Vol")}) {
        SCOPED_TRACE(prefix.toStdString());
        const QString output = root() + "/out" + prefix;
        const QString first = prefix.isEmpty() ? "001.jpg" : "Vol 001.jpg";
        const QString second = prefix.isEmpty() ? "002.jpg" : "Vol 002.jpg";
        QByteArray bytes[2];
        for (int run_index = 0; run_index < 2; ++run_index) {
            const QString id = QString::number(run_index + 1) + prefix;
            const QString title = run_index == 0 ? "Chapter one" : "Chapter two";
            QJsonObject post = post_with_files(id, title, {{"page.jpg", "/" + id + "/page.jpg"}});
            bytes[run_index] = served("/" + id + "/page.jpg");
            server_.set_posts("patreon", "42", QJsonArray{post});
            DownloadOptionsDraft o = thread_options(creator_url());
            o.settings.output_dir = output;
            o.settings.service = "patreon";
            o.settings.user_id = "42";
            o.settings.manga_mode_active = true;
            o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
            o.settings.manga_date_prefix = prefix;
            o.settings.num_file_threads = 1;
            DownloadThread thread(o.build());
            const ThreadRun run = run_thread(thread);
            EXPECT_EQ(run.downloaded, 1);
            EXPECT_TRUE(run.logged(QStringLiteral("ℹ️ [Thread] Manga Date Mode: Initialized "
                                                  "counter at %1.")
                                       .arg(run_index + 1)))
                << run.log_text().toStdString();
        }
        EXPECT_EQ(files_below(output), (QStringList{"chapter/" + first, "chapter/" + second}));
        EXPECT_EQ(read_file(output + "/chapter/" + first), bytes[0]);
        EXPECT_EQ(read_file(output + "/chapter/" + second), bytes[1]);
    }
}

// Credentials typed into the address ("name:password@") go nowhere: the API pages, the
// comments request, the files, the images of the post's text and the Referer field all use the
// host alone.
TEST_F(DownloadThreadTest, UserInformationInTheTypedAddressGoesNowhere) {
    const QJsonObject post = post_with_files("1", "Alice day", {{"a.jpg", "/1/a.jpg"}},
                                             "<p><img src=\"/data/1/inline.jpg\"></p>");
    serve("/1/inline.jpg");
    server_.set_posts("patreon", "42", QJsonArray{post});
    server_.set_comments("patreon", "42", "1", QJsonArray{QJsonObject{{"content", "Alice here"}}});
    const QString referer = QStringLiteral("https://tolvex.net.localhost:%1/").arg(server_.port());
    for (const QString user_info : {"u:secret@", "only-user@"}) {
        SCOPED_TRACE(user_info.toStdString());
        server_.clear_requests();
        QString url = creator_url();
        url.replace("https://", "https://" + user_info);
        DownloadOptionsDraft o = thread_options(url);
        o.settings.output_dir = root() + "/" + user_info;
        o.settings.service = "patreon";
        o.settings.user_id = "42";
        o.settings.filter_character_list = _parse_character_filters("Alice");
        o.settings.char_filter_scope = CharFilterScope::Comments;
        o.settings.scan_content_for_images = true;
        DownloadThread thread(o.build());
        const ThreadRun run = run_thread(thread);
        EXPECT_EQ(run.finished_count, 1);
        const QList<test_support::RecordedRequest> requests = server_.requests();
        QStringList paths;
        for (const auto& request : requests) {
            paths << request.path;
            EXPECT_FALSE(request.has_header("Authorization")) << request.path.toStdString();
            EXPECT_FALSE(request.raw_target.contains("secret"));
            if (request.path.startsWith("/data/")) {
                EXPECT_EQ(request.header("Referer"), referer);
            }
        }
        EXPECT_TRUE(paths.contains(FakeSiteServer::posts_path("patreon", "42")));
        EXPECT_TRUE(paths.contains(FakeSiteServer::comments_path("patreon", "42", "1")));
        EXPECT_TRUE(paths.contains("/data/1/a.jpg"));
        EXPECT_TRUE(paths.contains("/data/1/inline.jpg"));
        EXPECT_FALSE(run.log_text().contains(user_info)) << run.log_text().toStdString();
    }
}

TEST(DownloadThreadCounterScan, HighestLeadingNumber) {
    QTemporaryDir dir;
    struct Case {
        QStringList files;
        qint64 expected;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{"001.jpg", "a/017.png", "a/b/0042 extra.gif", "word_005.jpg", "12.jpg"}, 42},
        {{"12345678901234567890123.jpg", "100.txt"}, 100},  // too long for any counter
        // the largest whole number: a counter after it could not count on
        {{"9223372036854775807.jpg", "4611686018427387903.jpg", "101.jpg"}, 4611686018427387903},
        {{"0001", "x/002.tar.gz"}, 2},  // no extension; last extension only
    };
    int index = 0;
    for (const Case& c : cases) {
        const QString folder = dir.path() + "/" + QString::number(index++);
        QDir().mkpath(folder);
        for (const QString& name : c.files) {
            QDir().mkpath(QFileInfo(folder + "/" + name).absolutePath());
            QFile file(folder + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(highest_leading_number_in_tree(folder), c.expected)
            << c.files.join(", ").toStdString();
    }
    EXPECT_EQ(highest_leading_number_in_tree(dir.path() + "/missing"), 0);

    // With the date-based style's prefix, the number after "{prefix} " counts too.
    const QString prefixed = dir.path() + "/prefixed";
    for (const char* name : {"Vol 007.jpg", "Vol 12.jpg", "Volume 050.jpg", "003.png"}) {
        QDir().mkpath(prefixed);
        QFile file(prefixed + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(highest_leading_number_in_tree(prefixed, "Vol"), 7);
    EXPECT_EQ(highest_leading_number_in_tree(prefixed, "  Vol "), 7);
    EXPECT_EQ(highest_leading_number_in_tree(prefixed), 3);
}

// A post whose processing fails costs only its own files (attachments plus the main file);
// a post that leaves two retry jobs leads to one signal carrying both.
TEST_F(DownloadThreadTest, FailingPostCountsItsFilesAsSkippedAndRetryJobsAreSignalled) {
    QJsonArray posts;
    posts << PostJson("1")
                 .title("Fails")
                 .file("m.jpg", "/1/m.jpg")
                 .attachment("a.jpg", "/1/a.jpg")
                 .attachment("b.jpg", "/1/b.jpg")
                 .attachment("c.jpg", "/1/c.jpg")
                 .json();
    posts << PostJson("2").title("Retries").json();
    posts << PostJson("3").title("Fine").json();
    server_.set_posts("patreon", "42", posts);

    DownloadThread thread(thread_options(creator_url()).build());
    QStringList processed;
    thread.set_post_processor_for_tests([&](WorkerOptions options) {
        const QString id = options.post_data.value("id").toString();
        processed << id;
        if (id == "1") {
            throw std::runtime_error("boom");
        }
        if (id == "2") {
            return WorkerResult{1, 0, {"kept.jpg"}, {retry_job_named("x"), retry_job_named("y")}};
        }
        return WorkerResult{2, 1, {}, {}};
    });
    const ThreadRun run = run_thread(thread);
    EXPECT_EQ(processed, (QStringList{"1", "2", "3"}));
    EXPECT_TRUE(run.logged("❌ Error processing post 1 in DownloadThread: boom"));
    EXPECT_EQ(run.downloaded, 3);
    EXPECT_EQ(run.skipped, 5);
    EXPECT_EQ(run.kept, QStringList{"kept.jpg"});
    ASSERT_EQ(run.retry_signals.size(), 1);
    ASSERT_EQ(run.retry_signals[0].size(), 2);
    EXPECT_EQ(run.retry_signals[0][1].forced_filename_override, "y");
    EXPECT_FALSE(run.cancelled);
}

// A caller that gives no saved-digests set still has the same content recognised across posts.
TEST_F(DownloadThreadTest, WithoutSharedSetsTheRunKeepsItsOwn) {
    QJsonArray posts;
    posts << post_with_files("1", "One", {{"a.jpg", "/1/a.jpg"}});
    server_.add_file("/data/2/b.jpg", served("/1/a.jpg"));
    posts << PostJson("2").title("Two").file("b.jpg", "/2/b.jpg").json();
    server_.set_posts("patreon", "42", posts);
    DownloadOptionsDraft o = thread_options(creator_url());
    o.run.saved_files = FolderSavedFiles{};  // fresh sets, no one else's
    o.settings.use_subfolders = false;
    DownloadThread thread(o.build());
    const ThreadRun run = run_thread(thread);
    EXPECT_EQ(run.downloaded, 1);
    EXPECT_EQ(run.skipped, 1);
    EXPECT_EQ(files_below(root()), QStringList{"a.jpg"});
}

TEST_F(DownloadThreadTest, EmptyCreatorFinishesWithZeros) {
    server_.set_posts("patreon", "42", QJsonArray());
    DownloadThread thread(thread_options(creator_url()).build());
    const ThreadRun run = run_thread(thread);
    EXPECT_EQ(run.finished_count, 1);
    EXPECT_EQ(run.downloaded, 0);
    EXPECT_EQ(run.skipped, 0);
    EXPECT_FALSE(run.cancelled);
    EXPECT_TRUE(run.kept.isEmpty());
    EXPECT_EQ(run.log.last(), "✅ All posts processed or end of content reached by DownloadThread.");
}

TEST_F(DownloadThreadTest, CancelWhilePausedBetweenPosts) {
    server_.set_posts("patreon", "42", test_support::make_posts(3));
    DownloadThread thread(thread_options(creator_url()).build());
    const auto held = hold_seen(thread, "   Individual post processing for 2 paused...");
    std::atomic<int> processed{0};
    std::thread canceller;
    thread.set_post_processor_for_tests([&](WorkerOptions) {
        // The first post pauses the download; the user cancels once the thread holds.
        if (++processed == 1) {
            pause_->set();
            canceller = std::thread([this, held] {
                EXPECT_TRUE(held->wait_for(std::chrono::seconds(20)));
                cancel_->set();
            });
        }
        return WorkerResult{1, 0, {}, {}};
    });
    const ThreadRun run = run_thread(thread);
    canceller.join();
    EXPECT_EQ(processed.load(), 1);
    EXPECT_TRUE(run.logged("   Individual post processing for 2 paused..."));
    EXPECT_TRUE(run.logged("   Individual post processing for 2 cancelled while paused."));
    EXPECT_FALSE(run.log_text().contains("resumed"));
    EXPECT_FALSE(run.log_text().contains("All posts processed"));
    EXPECT_EQ(run.finished_count, 1);
    EXPECT_EQ(run.downloaded, 1);
    EXPECT_TRUE(run.cancelled);
}

TEST_F(DownloadThreadTest, PauseAndResumeBetweenPosts) {
    server_.set_posts("patreon", "42", test_support::make_posts(2));
    DownloadThread thread(thread_options(creator_url()).build());
    const auto held = hold_seen(thread, "   Individual post processing for 2 paused...");
    std::atomic<int> processed{0};
    std::thread resumer;
    thread.set_post_processor_for_tests([&](WorkerOptions) {
        // The first post pauses the download; the thread holds before the second until the
        // user resumes.
        if (++processed == 1) {
            pause_->set();
            resumer = std::thread([this, held] {
                EXPECT_TRUE(held->wait_for(std::chrono::seconds(20)));
                pause_->clear();
            });
        }
        return WorkerResult{1, 0, {}, {}};
    });
    const ThreadRun run = run_thread(thread);
    resumer.join();
    EXPECT_EQ(processed.load(), 2);
    EXPECT_TRUE(run.logged("   Individual post processing for 2 paused..."));
    EXPECT_TRUE(run.logged("   Individual post processing for 2 resumed."));
    EXPECT_EQ(run.downloaded, 2);
    EXPECT_FALSE(run.cancelled);
}

TEST_F(DownloadThreadTest, LinksOnlyForwardsLinksAndDownloadsNothing) {
    QJsonArray posts;
    posts << post_with_files("1", "First", {{"a.jpg", "/1/a.jpg"}},
                             "<a href=\"https://drive.google.com/x\">Drive</a>");
    posts << post_with_files("2", "Second", {{"b.jpg", "/2/b.jpg"}},
                             "<a href=\"https://mega.nz/y\"></a>");
    server_.set_posts("patreon", "42", posts);
    DownloadOptionsDraft o = thread_options(creator_url());
    o.settings.extract_links_only = true;
    o.settings.output_dir.clear();
    DownloadThread thread(o.build());
    const ThreadRun run = run_thread(thread);
    EXPECT_EQ(run.links,
              (QList<QStringList>{{"First", "Drive", "https://drive.google.com/x", "google drive"},
                                  {"Second", "[Link]", "https://mega.nz/y", "mega"}}));
    EXPECT_EQ(run.downloaded, 0);
    EXPECT_EQ(run.skipped, 0);
    EXPECT_TRUE(files_below(root()).isEmpty());
    EXPECT_EQ(server_.request_count("/data/1/a.jpg"), 0);
}

// Cancelling while a large file arrives: the run stops, finished says so, nothing partial stays.
using DownloadThreadConcurrency = DownloadThreadTest;

TEST_F(DownloadThreadConcurrency, CancellationMidRunLeavesNoPartialFiles) {
    QJsonArray posts;
    posts << post_with_files("1", "Big", {{"big.mp4", "/1/big.mp4"}});
    posts << post_with_files("2", "Next", {{"n.jpg", "/2/n.jpg"}});
    server_.add_generated_file("/data/1/big.mp4", 8 * download_test::kMiB);
    server_.add_fault("/data/1/big.mp4", test_support::Fault::throttle(2 * download_test::kMiB));
    server_.set_posts("patreon", "42", posts);

    DownloadThread thread(thread_options(creator_url()).build());
    // Cancelled once the first of the 8 MiB are on their way: the file is mid-transfer.
    std::thread canceller([&] {
        EXPECT_TRUE(server_.wait_for_body_bytes("/data/1/big.mp4", download_test::kMiB,
                                                std::chrono::seconds(20)));
        cancel_->set();
    });
    const ThreadRun run = run_thread(thread);
    canceller.join();
    EXPECT_TRUE(run.cancelled);
    EXPECT_EQ(run.finished_count, 1);
    EXPECT_EQ(run.downloaded, 0);
    EXPECT_TRUE(files_below(root()).isEmpty()) << files_below(root()).join(", ").toStdString();
    EXPECT_EQ(server_.request_count("/data/2/n.jpg"), 0);
    EXPECT_FALSE(run.log_text().contains("All posts processed"));
}

TEST(DownloadThreadOptions, WhatADownloadLeavesOutHasItsDefault) {
    const DownloadThreadOptions o;
    EXPECT_FALSE(o.run.pause_event);
    EXPECT_FALSE(o.settings);
    const DownloadSettings s;
    EXPECT_TRUE(s.skip_zip);
    EXPECT_TRUE(s.skip_rar);
    EXPECT_TRUE(s.use_subfolders);
    EXPECT_EQ(s.filter_mode, FileFilterMode::All);
    EXPECT_EQ(s.num_file_threads, 1);
    EXPECT_EQ(s.skip_words_scope, SkipWordsScope::Files);
    // Unwanted keywords left out are the default ones.
    EXPECT_EQ(s.unwanted_keywords, default_unwanted_keywords());
    EXPECT_FALSE(s.start_page.has_value());
    EXPECT_FALSE(s.end_page.has_value());
}
