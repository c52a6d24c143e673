// The worker option set: names, defaults, absent values, building from a map; counter cells.

#include "engine/worker_options.h"
#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every required option with a value of its kind.
OptionMap required_map(const WorkerEmitter& emitter, const EventFlagPtr& cancel) {
    // The map holds 24 entries, one for each required option. Absence is spelled in several ways
    // on purpose: std::nullopt, nullptr, an empty std::any and a null SharedTextSet, so each test
    // built on this map also runs the conversion of those forms. Tests overwrite or erase single
    // keys afterwards; an entry dropped here would turn up as missing in every build.
    return {
        {"post_data", QJsonObject{{"id", "7"}, {"title", "T"}}},
        {"download_root", QString("/downloads")},
        {"known_names", FilterList{}},
        {"filter_character_list", std::nullopt},
        {"emitter", emitter},
        {"unwanted_keywords", QSet<QString>{"spicy"}},
        {"filter_mode", "image"},
        {"skip_zip", true},
        {"skip_rar", false},
        {"use_subfolders", true},
        {"use_post_subfolders", false},
        {"target_post_id_from_initial_url", nullptr},
        {"custom_folder_name", std::optional<QString>("Custom")},
        {"compress_images", false},
        {"download_thumbnails", false},
        {"service", QString("fanbox")},
        {"user_id", QString("123")},
        {"pause_event", std::any()},
        {"api_url_input", QString("https://tolvex.localhost/fanbox/user/123")},
        {"cancellation_event", cancel},
        {"downloaded_files", nullptr},
        {"downloaded_file_hashes", SharedTextSet()},
        {"downloaded_files_lock", std::nullopt},
        {"downloaded_file_hashes_lock", make_shared_mutex()},
    };
}

}  // namespace

// The order checked here is more than cosmetic: the error lists of worker_options_from_map are
// expected in this same order by a later test. A new option therefore has to be placed in the list
// below, not just added to the set.
TEST(WorkerOptions, NamesInTheirFixedOrder) {
    const QStringList expected = {
        "post_data", "download_root", "known_names", "filter_character_list", "emitter",
        "unwanted_keywords", "filter_mode", "skip_zip", "skip_rar", "use_subfolders",
        "use_post_subfolders", "target_post_id_from_initial_url", "custom_folder_name",
        "compress_images", "download_thumbnails", "service", "user_id", "pause_event",
        "api_url_input", "cancellation_event", "downloaded_files", "downloaded_file_hashes",
        "downloaded_files_lock", "downloaded_file_hashes_lock",
        // optional from here on
        "dynamic_character_filter_holder", "skip_words_list", "skip_words_scope",
        "show_external_links", "extract_links_only", "num_file_threads", "skip_current_file_flag",
        "manga_mode_active", "manga_filename_style", "char_filter_scope",
        "remove_from_filename_words_list", "allow_multipart_download", "cookie_text", "use_cookie",
        "selected_cookie_file", "app_base_dir", "manga_date_prefix", "manga_date_file_counter_ref",
        "scan_content_for_images", "manga_global_file_counter_ref"};
    EXPECT_EQ(worker_option_names(), expected);
    EXPECT_EQ(worker_option_names().size(), WORKER_OPTION_COUNT);
    // The first 24 names are the required ones and the rest are optional, so the two lists
    // together give the full list with no overlap. A new required option moves this boundary and
    // needs both numbers changed.
    EXPECT_EQ(required_worker_option_names(), expected.mid(0, 24));
    EXPECT_EQ(optional_worker_option_names(), expected.mid(24));
}

// Starts from the required options alone, so each optional field read at the end can only hold its
// default.
TEST(WorkerOptions, FromMapTakesGivenValuesDefaultsAndAbsentValues) {
    auto queue = std::make_shared<WorkerEventQueue>();
    auto cancel = std::make_shared<EventFlag>();
    OptionMap map = required_map(WorkerEmitter(queue), cancel);
    map["output_dir"] = QString("/not/a/worker/option");  // the download's own keys are ignored
    map["start_page"] = 3;

    const WorkerOptionsBuild build = worker_options_from_map(map);
    // The build must have succeeded before options is dereferenced, so this is an ASSERT; on
    // failure it prints both error lists, which name the options at fault.
    ASSERT_TRUE(build.ok()) << build.missing.join(", ").toStdString() << " / "
                            << build.wrong_types.join(", ").toStdString();
    const WorkerOptions& o = *build.options;

    EXPECT_EQ(o.post_data.value("id").toString(), "7");
    EXPECT_EQ(o.filter_mode, FileFilterMode::Image);  // given as a C string
    EXPECT_TRUE(o.skip_zip);
    EXPECT_EQ(o.unwanted_keywords, QSet<QString>{"spicy"});
    EXPECT_EQ(o.custom_folder_name, std::optional<QString>("Custom"));
    // Shared pointers compare by address, so this and the next check prove that the options refer
    // to the caller's own queue and flag, not to copies. With a copied flag, setting the caller's
    // one would not reach the holder of the options.
    EXPECT_EQ(o.emitter.queue(), queue);
    EXPECT_EQ(o.cancellation_event, cancel);
    // Absent values: empty lists, no texts, null shared objects.
    EXPECT_TRUE(o.filter_character_list.isEmpty());
    EXPECT_FALSE(o.target_post_id_from_initial_url.has_value());
    EXPECT_EQ(o.pause_event, nullptr);
    EXPECT_EQ(o.downloaded_files, nullptr);
    EXPECT_EQ(o.downloaded_files_lock, nullptr);
    // The lock was given although its neighbour was absent: each shared object is converted by
    // itself, and a null one does not clear the others.
    EXPECT_NE(o.downloaded_file_hashes_lock, nullptr);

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

// Both kinds of error are gathered in one pass instead of stopping at the first, so a caller sees
// all problems at once.
TEST(WorkerOptions, FromMapReportsMissingAndWrongValuesInOptionOrder) {
    OptionMap map = required_map(WorkerEmitter(), std::make_shared<EventFlag>());
    // Erased in a different order from the one expected below: user_id goes first here, yet
    // post_data leads the reported list.
    map.erase("user_id");
    map.erase("post_data");
    map.erase("cancellation_event");
    map["skip_rar"] = QString("yes");           // not a truth value
    map["filter_mode"] = std::nullopt;          // may not be absent
    map["num_file_threads"] = 2.5;              // not a whole number
    map["manga_date_file_counter_ref"] = 5;     // not a counter cell
    map["skip_words_list"] = QStringList{"a"};  // fine
    map.erase("manga_filename_style");          // optional: default

    const WorkerOptionsBuild build = worker_options_from_map(map);
    EXPECT_FALSE(build.ok());
    EXPECT_EQ(build.missing, (QStringList{"post_data", "user_id", "cancellation_event"}));
    // Exactly four entries also shows that the valid skip_words_list and the erased optional style
    // raise no error. The size is asserted first because the lines below index the list.
    // filter_mode was spoiled after skip_rar but is listed before it, as in the option order.
    ASSERT_EQ(build.wrong_types.size(), 4);
    EXPECT_TRUE(build.wrong_types[0].startsWith("filter_mode: must not be absent"));
    EXPECT_TRUE(build.wrong_types[1].startsWith("skip_rar: "));
    EXPECT_TRUE(build.wrong_types[2].startsWith("num_file_threads: "));
    EXPECT_TRUE(build.wrong_types[3].startsWith("manga_date_file_counter_ref: "));
}

TEST(WorkerOptions, EmitterFormsAndMapRoundTrip) {
    // Declared before the cases because two of them keep its raw address, so it has to outlive
    // every build made from them.
    PostProcessorSignals signal_object;
    auto cancel = std::make_shared<EventFlag>();
    struct Case {
        const char* what;
        std::any emitter;
        bool queue;
        bool signal_object;
    };
    auto queue = std::make_shared<WorkerEventQueue>();
    // std::any matches on the exact stored type, so a PostProcessorSignals pointer and the same
    // object held as a QObject pointer are different inputs and need a case each.
    const std::vector<Case> cases = {
        {"queue pointer", queue, true, false},
        {"signals pointer", &signal_object, false, true},
        {"QObject pointer", static_cast<QObject*>(&signal_object), false, true},
        {"absent", std::any(), false, false},
    };
    for (const Case& c : cases) {
        // A fresh map for each case, so that only the emitter differs between builds. An absent
        // emitter still builds, and then reports neither a queue nor a signal object.
        OptionMap map = required_map(WorkerEmitter(), cancel);
        map["emitter"] = c.emitter;
        const WorkerOptionsBuild build = worker_options_from_map(map);
        ASSERT_TRUE(build.ok()) << c.what;
        EXPECT_EQ(build.options->emitter.is_queue(), c.queue) << c.what;
        EXPECT_EQ(build.options->emitter.is_signal_object(), c.signal_object) << c.what;
    }

    // A full option set survives the trip through the map form.
    WorkerOptions original;
    original.emitter = WorkerEmitter(queue);
    original.cancellation_event = cancel;
    original.filter_character_list = {FilterEntry{"Ann", false, {"Ann"}, false}};
    original.target_post_id_from_initial_url = QString("99");
    original.num_file_threads = 7;
    original.manga_global_file_counter_ref = std::make_shared<CounterCell>(5);
    original.app_base_dir = QString("/app");
    const OptionMap map = worker_options_to_map(original);
    // The map carries every option, absent ones included. An absent value is a present key with an
    // empty std::any, as pause_event shows on the next line; were the key left out, a required
    // option would be reported as missing on the way back.
    EXPECT_EQ(map.size(), static_cast<std::size_t>(WORKER_OPTION_COUNT));
    EXPECT_FALSE(map.at("pause_event").has_value());
    const WorkerOptionsBuild back = worker_options_from_map(map);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.options->emitter, original.emitter);
    EXPECT_EQ(back.options->filter_character_list, original.filter_character_list);
    EXPECT_EQ(back.options->target_post_id_from_initial_url, QString("99"));
    EXPECT_EQ(back.options->num_file_threads, 7);
    // Compares the pointers, so the rebuilt options must share the very same counter cell. A new
    // cell also holding 5 would fail, since two holders would then count separately.
    EXPECT_EQ(back.options->manga_global_file_counter_ref, original.manga_global_file_counter_ref);
    EXPECT_EQ(back.options->app_base_dir, QString("/app"));
    EXPECT_FALSE(back.options->custom_folder_name.has_value());
}

TEST(WorkerOptions, FillAbsentSharedStateKeepsWhatWasGiven) {
    WorkerOptions given;
    given.downloaded_files = make_shared_text_set();
    given.downloaded_file_hashes_lock = make_shared_mutex();
    // Keeps the given pointers from before the call, so the checks after it can tell an untouched
    // object from a replaced one.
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
    // Guards against one default object being shared by all option sets, which would let the
    // hashes recorded for one show up in another.
    EXPECT_NE(other.downloaded_file_hashes, given.downloaded_file_hashes);
    EXPECT_NE(other.downloaded_files_lock, given.downloaded_files_lock);
}

TEST(CounterCellConcurrency, EveryNumberIsTakenExactlyOnce) {
    auto cell = std::make_shared<CounterCell>(43);
    constexpr int kThreads = 8;
    constexpr int kEach = 250;
    // Sized in full before any thread starts, because each thread keeps a reference to its own
    // element; growing the outer vector later would leave those references dangling. With one list
    // per thread, the counter cell is the only object the threads contend for.
    std::vector<std::vector<qint64>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([cell, &mine = taken[static_cast<std::size_t>(t)]] {
            for (int i = 0; i < kEach; ++i) {
                mine.push_back(cell->take_next());
            }
        });
    }
    // All threads are joined before the lists are read, since the lists themselves have no lock.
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
    // Eight threads taking 250 each make 2000 numbers, 43 to 2042. Comparing the sorted result
    // with this run catches both a number taken twice and one skipped.
    std::vector<qint64> expected(static_cast<std::size_t>(kThreads * kEach));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = 43 + static_cast<qint64>(i);
    }
    EXPECT_EQ(all, expected);
    // peek gives the number that would be taken next, here 43 + 2000 = 2043.
    EXPECT_EQ(cell->peek(), 43 + kThreads * kEach);
}
