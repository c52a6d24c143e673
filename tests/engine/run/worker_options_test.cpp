// The worker option set: defaults, absent values, emitter forms, how a download's options reach
// each post's worker, fresh shared state; counter cells.

#include "engine/run/worker_options.h"
#include "engine/session/download_thread.h"
#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

TEST(WorkerOptions, DefaultsAndAbsentValues) {
    WorkerOptions o;
    // The worker's own part: nothing shared, no emitter, no counters.
    EXPECT_EQ(o.settings, nullptr);
    EXPECT_EQ(o.run, nullptr);
    EXPECT_TRUE(o.emitter.is_absent());
    EXPECT_EQ(o.manga_date_file_counter_ref, nullptr);
    EXPECT_EQ(o.files_not_finished, nullptr);
    EXPECT_FALSE(o.reports_comments_scope_misses);

    // Absent settings and run state: the defaults, and fresh objects of the worker's own.
    o.fill_absent_shared_state();
    ASSERT_NE(o.settings, nullptr);
    ASSERT_NE(o.run, nullptr);
    const DownloadSettings& s = *o.settings;
    const DownloadRunState& r = *o.run;
    // Absent values: empty lists, no texts, null shared objects.
    EXPECT_TRUE(s.filter_character_list.isEmpty());
    EXPECT_FALSE(s.target_post_id_from_initial_url.has_value());
    EXPECT_FALSE(s.custom_folder_name.has_value());
    EXPECT_EQ(r.pause_event, nullptr);
    ASSERT_NE(r.cancellation_event, nullptr);
    ASSERT_NE(r.saved_files.downloaded_files, nullptr);
    ASSERT_NE(r.saved_files.downloaded_files_lock, nullptr);

    // Defaults of the optional options.
    EXPECT_EQ(r.dynamic_character_filter_holder, nullptr);
    EXPECT_TRUE(s.skip_words_list.isEmpty());
    EXPECT_EQ(s.skip_words_scope, SkipWordsScope::Files);
    EXPECT_FALSE(s.show_external_links);
    EXPECT_FALSE(s.extract_links_only);
    EXPECT_EQ(r.skip_current_file_flag, nullptr);
    EXPECT_FALSE(s.manga_mode_active);
    EXPECT_EQ(s.manga_filename_style, MangaFilenameStyle::PostTitle);
    EXPECT_EQ(s.char_filter_scope, CharFilterScope::Files);
    EXPECT_TRUE(s.remove_from_filename_words_list.isEmpty());
    EXPECT_TRUE(s.allow_multipart_download);
    EXPECT_EQ(s.cookie_text, "");
    EXPECT_FALSE(s.use_cookie);
    EXPECT_FALSE(s.selected_cookie_file.has_value());
    EXPECT_FALSE(s.app_base_dir.has_value());
    EXPECT_EQ(s.manga_date_prefix, MANGA_DATE_PREFIX_DEFAULT);
    EXPECT_FALSE(s.scan_content_for_images);
    EXPECT_EQ(r.manga_global_file_counter_ref, nullptr);
}

TEST(WorkerOptions, EmitterForms) {
    RecordedEvents events;
    struct Case {
        const char* what;
        WorkerEmitter emitter;
        bool sink;
    };
    const std::vector<Case> cases = {
        {"sink pointer", events.emitter(), true},
        {"absent", WorkerEmitter(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(static_cast<bool>(c.emitter.sink()), c.sink);
        EXPECT_EQ(c.emitter.is_absent(), !c.sink);
        EXPECT_EQ(static_cast<bool>(c.emitter), c.sink);
    }
}

// Each post's worker shares the download's settings and run state (the same objects, never
// copies), and gets the post, the emitter and the date counter it is handed; a count of its
// unfinished files only with an archive.
TEST(WorkerOptions, EveryPostsWorkerGetsTheDownloadsOptions) {
    RecordedEvents events;
    auto date_counter = std::make_shared<CounterCell>(3);
    DownloadSettings s;
    s.api_url_input = "https://tolvex.localhost/fanbox/user/123";
    s.output_dir = "/downloads";
    s.known_names = {FilterEntry{"Ann", false, {"Ann"}, std::nullopt}};
    s.filter_character_list = {FilterEntry{"Bea", false, {"Bea"}, false}};
    s.filter_mode = FileFilterMode::Image;
    s.num_file_threads = 7;
    s.manga_mode_active = true;
    s.manga_filename_style = MangaFilenameStyle::DateBased;
    DownloadThreadOptions d;
    d.settings = share_settings(s);
    d.run.cancellation_event = std::make_shared<EventFlag>();
    d.run.pause_event = std::make_shared<EventFlag>();
    d.run.manga_global_file_counter_ref = std::make_shared<CounterCell>(5);
    d.manga_date_file_counter_ref = std::make_shared<CounterCell>(50);  // not the post's
    const DownloadRunStatePtr run = share_run_state(d.run);
    const QJsonObject post{{"id", "7"}, {"title", "T"}};

    const WorkerOptions w =
        worker_options_for_post(d.settings, run, post, events.emitter(), date_counter);
    EXPECT_EQ(w.post_data, post);
    EXPECT_EQ(w.emitter.sink(), events.sink());
    EXPECT_EQ(w.settings, d.settings);
    EXPECT_EQ(w.run, run);
    EXPECT_EQ(w.settings->output_dir, "/downloads");
    EXPECT_EQ(w.settings->known_names, s.known_names);
    EXPECT_EQ(w.settings->num_file_threads, 7);
    EXPECT_EQ(w.manga_date_file_counter_ref, date_counter);
    EXPECT_EQ(w.run->manga_global_file_counter_ref, d.run.manga_global_file_counter_ref);
    EXPECT_EQ(w.run->cancellation_event, d.run.cancellation_event);
    EXPECT_EQ(w.run->pause_event, d.run.pause_event);
    EXPECT_EQ(w.settings->unwanted_keywords, default_unwanted_keywords());
    // No archive: no count of unfinished files.
    EXPECT_EQ(w.files_not_finished, nullptr);
    // Only the backend thread's posts report a comments-scope rejection as a missed post.
    EXPECT_FALSE(w.reports_comments_scope_misses);
    const DownloadThread thread(d);
    const WorkerOptions backend = thread.worker_options_for(post, events.emitter());
    EXPECT_TRUE(backend.reports_comments_scope_misses);
    // The thread shares the settings it was given, and one run state among all its posts.
    EXPECT_EQ(backend.settings, d.settings);
    EXPECT_EQ(backend.run, thread.worker_options_for(post, events.emitter()).run);
    EXPECT_EQ(backend.manga_date_file_counter_ref, nullptr);  // prepared when the run starts

    // With an archive each post counts its own unfinished files.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    DownloadRunState archived = d.run;
    QString warning;
    archived.archive = DownloadArchive::open(folder.path(), &warning);
    ASSERT_NE(archived.archive, nullptr);
    const DownloadRunStatePtr with_archive = share_run_state(archived);
    const WorkerOptions first =
        worker_options_for_post(d.settings, with_archive, post, events.emitter(), nullptr);
    const WorkerOptions second =
        worker_options_for_post(d.settings, with_archive, post, events.emitter(), nullptr);
    ASSERT_NE(first.files_not_finished, nullptr);
    EXPECT_NE(first.files_not_finished, second.files_not_finished);

    s.unwanted_keywords = QSet<QString>{"spicy"};
    EXPECT_EQ(worker_options_for_post(share_settings(s), run, post, events.emitter(), nullptr)
                  .settings->unwanted_keywords,
              QSet<QString>{"spicy"});
}

TEST(WorkerOptions, FillAbsentSharedStateKeepsWhatWasGiven) {
    WorkerOptions given;
    DownloadRunState state;
    const FolderSavedFiles sets = state.saved_files;
    given.run = share_run_state(state);
    given.fill_absent_shared_state();
    EXPECT_EQ(given.run->saved_files.downloaded_files, sets.downloaded_files);
    EXPECT_EQ(given.run->saved_files.downloaded_file_hashes_lock, sets.downloaded_file_hashes_lock);
    ASSERT_NE(given.run->cancellation_event, nullptr);
    // A given cancellation flag is kept as it is.
    const EventFlagPtr cancel = given.run->cancellation_event;
    given.fill_absent_shared_state();
    EXPECT_EQ(given.run->cancellation_event, cancel);

    // Two option sets with absent state get separate fresh ones.
    WorkerOptions other;
    other.fill_absent_shared_state();
    EXPECT_NE(other.run->saved_files.downloaded_file_hashes,
              given.run->saved_files.downloaded_file_hashes);
    EXPECT_NE(other.run->saved_files.downloaded_files_lock,
              given.run->saved_files.downloaded_files_lock);
    EXPECT_NE(other.run->cancellation_event, given.run->cancellation_event);
}

TEST(CounterCellConcurrency, EveryNumberIsTakenExactlyOnce) {
    auto cell = std::make_shared<CounterCell>(43);
    constexpr int kThreads = 8;
    constexpr int kEach = 250;
    std::vector<std::vector<qint64>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([cell, &mine = taken[static_cast<std::size_t>(t)]] {
            for (int i = 0; i < kEach; ++i) {
                mine.push_back(cell->take_next());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<qint64> all;
    for (const auto& mine : taken) {
        // Each thread sees its own numbers rising.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<qint64> expected(static_cast<std::size_t>(kThreads * kEach));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = 43 + static_cast<qint64>(i);
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(cell->peek(), 43 + kThreads * kEach);
}
