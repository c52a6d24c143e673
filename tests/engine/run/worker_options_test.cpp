// The worker option set: defaults, absent values, emitter forms, how a download's options reach
// each post's worker, fresh shared state; counter cells.

#include "engine/run/worker_options.h"
#include "engine/session/download_thread.h"
#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

TEST(WorkerOptions, DefaultsAndAbsentValues) {
    const WorkerOptions o;
    // Absent values: empty lists, no texts, null shared objects.
    EXPECT_TRUE(o.filter_character_list.isEmpty());
    EXPECT_TRUE(o.unwanted_keywords.isEmpty());
    EXPECT_FALSE(o.target_post_id_from_initial_url.has_value());
    EXPECT_FALSE(o.custom_folder_name.has_value());
    EXPECT_EQ(o.pause_event, nullptr);
    EXPECT_EQ(o.downloaded_files, nullptr);
    EXPECT_EQ(o.downloaded_files_lock, nullptr);
    EXPECT_TRUE(o.emitter.is_absent());

    // Defaults of the optional options.
    EXPECT_EQ(o.dynamic_character_filter_holder, nullptr);
    EXPECT_TRUE(o.skip_words_list.isEmpty());
    EXPECT_EQ(o.skip_words_scope, SkipWordsScope::Files);
    EXPECT_FALSE(o.show_external_links);
    EXPECT_FALSE(o.extract_links_only);
    EXPECT_EQ(o.num_file_threads, 4);
    EXPECT_EQ(o.skip_current_file_flag, nullptr);
    EXPECT_FALSE(o.manga_mode_active);
    EXPECT_EQ(o.manga_filename_style, MangaFilenameStyle::PostTitle);
    EXPECT_EQ(o.char_filter_scope, CharFilterScope::Files);
    EXPECT_TRUE(o.remove_from_filename_words_list.isEmpty());
    EXPECT_TRUE(o.allow_multipart_download);
    EXPECT_EQ(o.cookie_text, "");
    EXPECT_FALSE(o.use_cookie);
    EXPECT_FALSE(o.selected_cookie_file.has_value());
    EXPECT_FALSE(o.app_base_dir.has_value());
    EXPECT_EQ(o.manga_date_prefix, MANGA_DATE_PREFIX_DEFAULT);
    EXPECT_EQ(o.manga_date_file_counter_ref, nullptr);
    EXPECT_FALSE(o.scan_content_for_images);
    EXPECT_EQ(o.manga_global_file_counter_ref, nullptr);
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

// Each post's worker gets the download's options (some under the worker's names), the post,
// the emitter and the date counter it is handed; unwanted keywords left out are the defaults.
TEST(WorkerOptions, EveryPostsWorkerGetsTheDownloadsOptions) {
    RecordedEvents events;
    auto cancel = std::make_shared<EventFlag>();
    auto pause = std::make_shared<EventFlag>();
    auto date_counter = std::make_shared<CounterCell>(3);
    DownloadThreadOptions d;
    d.api_url_input = "https://tolvex.localhost/fanbox/user/123";
    d.output_dir = "/downloads";
    d.known_names_copy = {FilterEntry{"Ann", false, {"Ann"}, std::nullopt}};
    d.cancellation_event = cancel;
    d.pause_event = pause;
    d.filter_character_list = {FilterEntry{"Bea", false, {"Bea"}, false}};
    d.filter_mode = FileFilterMode::Image;
    d.skip_zip = false;
    d.custom_folder_name = QString("Custom");
    d.service = "fanbox";
    d.user_id = "123";
    d.num_file_threads_for_worker = 7;
    d.target_post_id_from_initial_url = QString("99");
    d.manga_mode_active = true;
    d.manga_filename_style = MangaFilenameStyle::DateBased;
    d.char_filter_scope = CharFilterScope::Comments;
    d.skip_words_scope = SkipWordsScope::Both;
    d.manga_date_file_counter_ref = std::make_shared<CounterCell>(50);  // not the post's
    d.manga_global_file_counter_ref = std::make_shared<CounterCell>(5);
    d.app_base_dir = QString("/app");
    d.downloaded_files = make_shared_text_set();
    d.downloaded_file_hashes_lock = make_shared_mutex();
    const QJsonObject post{{"id", "7"}, {"title", "T"}};

    const WorkerOptions w = worker_options_for_post(d, post, events.emitter(), date_counter);
    EXPECT_EQ(w.post_data, post);
    EXPECT_EQ(w.emitter.sink(), events.sink());
    EXPECT_EQ(w.download_root, "/downloads");
    EXPECT_EQ(w.known_names, d.known_names_copy);
    EXPECT_EQ(w.num_file_threads, 7);
    EXPECT_EQ(w.manga_date_file_counter_ref, date_counter);
    EXPECT_EQ(w.manga_global_file_counter_ref, d.manga_global_file_counter_ref);
    EXPECT_EQ(w.cancellation_event, cancel);
    EXPECT_EQ(w.pause_event, pause);
    EXPECT_EQ(w.filter_character_list, d.filter_character_list);
    EXPECT_EQ(w.filter_mode, FileFilterMode::Image);
    EXPECT_FALSE(w.skip_zip);
    EXPECT_TRUE(w.skip_rar);
    EXPECT_EQ(w.custom_folder_name, std::optional<QString>("Custom"));
    EXPECT_EQ(w.target_post_id_from_initial_url, std::optional<QString>("99"));
    EXPECT_TRUE(w.manga_mode_active);
    EXPECT_EQ(w.manga_filename_style, MangaFilenameStyle::DateBased);
    EXPECT_EQ(w.char_filter_scope, CharFilterScope::Comments);
    EXPECT_EQ(w.skip_words_scope, SkipWordsScope::Both);
    EXPECT_EQ(w.app_base_dir, std::optional<QString>("/app"));
    EXPECT_EQ(w.downloaded_files, d.downloaded_files);
    EXPECT_EQ(w.downloaded_file_hashes_lock, d.downloaded_file_hashes_lock);
    EXPECT_EQ(w.unwanted_keywords, default_unwanted_keywords());
    // Only the backend thread's posts report a comments-scope rejection as a missed post.
    EXPECT_FALSE(w.reports_comments_scope_misses);
    EXPECT_TRUE(
        DownloadThread(d).worker_options_for(post, events.emitter()).reports_comments_scope_misses);

    d.unwanted_keywords = QSet<QString>{"spicy"};
    EXPECT_EQ(worker_options_for_post(d, post, events.emitter(), nullptr).unwanted_keywords,
              QSet<QString>{"spicy"});
}

TEST(WorkerOptions, FillAbsentSharedStateKeepsWhatWasGiven) {
    WorkerOptions given;
    given.downloaded_files = make_shared_text_set();
    given.downloaded_file_hashes_lock = make_shared_mutex();
    const SharedTextSet names = given.downloaded_files;
    const SharedMutex hashes_lock = given.downloaded_file_hashes_lock;
    given.fill_absent_shared_state();
    EXPECT_EQ(given.downloaded_files, names);
    EXPECT_EQ(given.downloaded_file_hashes_lock, hashes_lock);
    ASSERT_NE(given.downloaded_file_hashes, nullptr);
    ASSERT_NE(given.downloaded_files_lock, nullptr);
    ASSERT_NE(given.cancellation_event, nullptr);

    // Two option sets with absent sets get separate fresh ones.
    WorkerOptions other;
    other.fill_absent_shared_state();
    EXPECT_NE(other.downloaded_file_hashes, given.downloaded_file_hashes);
    EXPECT_NE(other.downloaded_files_lock, given.downloaded_files_lock);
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
