// PostProcessorWorker construction and control: emitter rule, compression switch-off, logger,
// pause and cancel checks, current character filters; and the image library report.

#include "engine/post/post_processor.h"
#include "engine/session/download_thread.h"
#include "engine/transfer/image_support.h"
#include "tests/engine/events_test_support.h"
#include "tests/engine/options_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Returns the draft by value, so a test can change its own settings before build(). No pause flag
// is set here; tests that need one install it, which lets the same draft stand for a worker
// without pause support.
WorkerOptionsDraft minimal_options(const WorkerEmitter& emitter) {
    WorkerOptionsDraft options;
    options.worker.post_data = QJsonObject{{"id", "1"}, {"title", "Post"}};
    options.settings.output_dir = "/downloads";
    options.worker.emitter = emitter;
    options.settings.filter_mode = FileFilterMode::All;
    // Held by shared pointer, so a test can set the flag through its draft or a copied pointer
    // after build() and the worker still sees it.
    options.run.cancellation_event = std::make_shared<EventFlag>();
    return options;
}

// Delivers what the sink holds; every event must be a log line.
QStringList drain_lines(RecordedEvents& events) {
    QStringList lines;
    for (const WorkerEvent& event : events.events()) {
        EXPECT_EQ(event.kind(), WorkerEventKind::Progress);
        // The expectation above records a failure but lets the loop go on, so this test keeps
        // as_progress() from being called on an event of another kind.
        if (event.kind() == WorkerEventKind::Progress) {
            lines << event.as_progress().message;
        }
    }
    // Emptied after reading, so a later call does not return the same lines again.
    events.clear();
    return lines;
}

// Restores the real image library answer when a test ends.
struct ImageLibraryOverride {
    explicit ImageLibraryOverride(bool available) {
        override_image_compression_available(available);
    }
    // Runs on any way out of the scope, including the early return of a failed ASSERT, so a forced
    // answer does not leak into the next case or test.
    ~ImageLibraryOverride() { override_image_compression_available(std::nullopt); }
};

}  // namespace

TEST(WorkerControl, ConstructionWithoutEmitterFailsWithItsText) {
    try {
        // The emitter check belongs to the constructor, so the FAIL() below is reached only if
        // construction went through.
        PostProcessorWorker worker(minimal_options(WorkerEmitter()).build());
        FAIL() << "constructed without an emitter";
    } catch (const WorkerConstructionError& error) {
        EXPECT_STREQ(error.what(),
                     "PostProcessorWorker requires an emitter (its session's event sink).");
    }
    // The same for a worker made the way the backend thread and the post pool make theirs.
    EXPECT_THROW(PostProcessorWorker{worker_options_for_post(
                     share_settings(DownloadSettings{}), share_run_state(DownloadRunState{}),
                     QJsonObject{}, WorkerEmitter(), nullptr)},
                 WorkerConstructionError);
}

// The warning depends on the request as well as the library: a missing library with compression
// requested gives one line, while the same missing library without a request gives none.
TEST(WorkerControl, CompressionIsSwitchedOffWithOneWarningWhenTheLibraryIsMissing) {
    struct Case {
        bool requested;
        bool library;
        bool expected;
        int warnings;
    };
    const Case cases[] = {
        {true, false, false, 1},
        {true, true, true, 0},
        {false, false, false, 0},
    };
    for (const Case& c : cases) {
        // The override has to be in place before the worker is built, because the checks below
        // look at what construction alone decided. Being local to the loop body, it is undone
        // before the next case sets its own.
        ImageLibraryOverride library(c.library);
        RecordedEvents events;
        WorkerOptionsDraft options = minimal_options(events.emitter());
        options.settings.compress_images = c.requested;
        PostProcessorWorker worker(options.build());
        // Read back from the worker, since the draft is only the input to build() and does not
        // show what the constructor changed.
        EXPECT_EQ(worker.options().settings->compress_images, c.expected);
        const QStringList lines = drain_lines(events);
        // An ASSERT, because lines[0] below would be out of range if the expected warning had not
        // come.
        ASSERT_EQ(lines.size(), c.warnings);
        if (c.warnings == 1) {
            EXPECT_TRUE(lines[0].startsWith("⚠️ Image compression disabled:"));
            EXPECT_TRUE(lines[0].contains("not found"));
        }
    }
}

TEST(WorkerControl, AbsentSharedStateIsFreshAndGivenStateIsShared) {
    RecordedEvents events;
    // Two workers given one run state share its saved-files sets.
    WorkerOptions given = minimal_options(events.emitter()).build();
    const PostProcessorWorker first(given);
    const PostProcessorWorker second(given);
    // Pointers are compared, not contents: two separate empty sets would be equal in content and
    // hide a lost share.
    EXPECT_EQ(first.options().run->saved_files.downloaded_files,
              second.options().run->saved_files.downloaded_files);
    // The lock has to be shared along with the set; two workers locking different mutexes would
    // not keep each other out of the same set.
    EXPECT_EQ(first.options().run->saved_files.downloaded_files_lock,
              second.options().run->saved_files.downloaded_files_lock);
    // Two workers without one get fresh sets each.
    WorkerOptions absent = given;
    // Only the run state is dropped; the settings and the emitter stay, so any difference below
    // comes from the absent run.
    absent.run = nullptr;
    const PostProcessorWorker third(absent);
    const PostProcessorWorker fourth(absent);
    // Checked first because a null pointer next to a real one would pass the inequality below
    // without any fresh set having been made.
    ASSERT_NE(third.options().run->saved_files.downloaded_file_hashes, nullptr);
    EXPECT_NE(third.options().run->saved_files.downloaded_file_hashes,
              fourth.options().run->saved_files.downloaded_file_hashes);
    EXPECT_NE(third.options().run->saved_files.downloaded_file_hashes_lock,
              fourth.options().run->saved_files.downloaded_file_hashes_lock);
    EXPECT_NE(third.options().run->saved_files.downloaded_file_hashes,
              first.options().run->saved_files.downloaded_file_hashes);
}

// Sends through three routes, the direct logger, the callback handed to other code and a typed
// event, and expects them in one sink in the order of the calls.
TEST(WorkerControl, LoggerAndEmitSignalGoThroughTheEmitter) {
    RecordedEvents events;
    const PostProcessorWorker worker(minimal_options(events.emitter()).build());
    worker.logger("one");
    worker.log_callback()("two");
    worker._emit_signal(WorkerEvent::missed_character_post("Title", "No match"));
    QStringList got;
    // Read by hand instead of with drain_lines(), which would report the missed post as a failure.
    for (const WorkerEvent& event : events.events()) {
        if (event.kind() == WorkerEventKind::Progress) {
            got << event.as_progress().message;
        } else if (event.kind() == WorkerEventKind::MissedCharacterPost) {
            got << event.as_missed_character_post().post_title + "/" +
                       event.as_missed_character_post().reason;
        }
    }
    // The missed post is folded into one string, "Title/No match", so a single comparison checks
    // texts, count and order.
    EXPECT_EQ(got, (QStringList{"one", "two", "Title/No match"}));
}

TEST(WorkerControl, CurrentCharacterFiltersPreferTheHolder) {
    const FilterList fixed = {FilterEntry{"Ann", false, {"Ann"}, false}};
    const FilterList live = {FilterEntry{"Bea Cid", true, {"Bea", "Cid"}, true}};
    RecordedEvents events;

    WorkerOptionsDraft options = minimal_options(events.emitter());
    // With neither a fixed list nor a holder the answer is an empty list.
    EXPECT_TRUE(PostProcessorWorker(options.build())._get_current_character_filters().isEmpty());

    options.settings.filter_character_list = fixed;
    EXPECT_EQ(PostProcessorWorker(options.build())._get_current_character_filters(), fixed);

    auto holder = std::make_shared<DynamicFilterHolder>(live);
    // The fixed list stays in the draft, so the result below shows the holder winning over it and
    // not merely filling a gap.
    options.run.dynamic_character_filter_holder = holder;
    const PostProcessorWorker worker(options.build());
    EXPECT_EQ(worker._get_current_character_filters(), live);
    // The worker was built before this edit, so it must ask the holder on each call and keep no
    // copy. The emptied holder also counts as an answer: the worker does not fall back to the
    // fixed list with "Ann".
    holder->set_filters(FilterList{});  // an edit while paused reaches the next read
    EXPECT_TRUE(worker._get_current_character_filters().isEmpty());
}

TEST(WorkerPauseConcurrency, NoPauseMeansNoWaitAndNoLines) {
    RecordedEvents events;
    WorkerOptionsDraft options = minimal_options(events.emitter());
    const PostProcessorWorker without_flag(options.build());
    // A null pause flag counts as not paused.
    EXPECT_FALSE(without_flag._check_pause());

    options.run.pause_event = std::make_shared<EventFlag>();  // clear
    const PostProcessorWorker with_clear_flag(options.build());
    EXPECT_FALSE(with_clear_flag._check_pause("Step"));

    // A cancellation outside a pause is not this check's business.
    options.run.cancellation_event->set();
    EXPECT_FALSE(with_clear_flag._check_pause("Step"));
    // The same flag that the pause check ignored is reported here, so a caller that must stop on
    // cancellation has to ask check_cancel() as well.
    EXPECT_TRUE(with_clear_flag.check_cancel());
    EXPECT_EQ(events.sink()->pending(), 0u);
    EXPECT_TRUE(events.events().isEmpty());
}

TEST(WorkerPauseConcurrency, LogSequences) {
    enum class Then { cancel, resume, cancel_and_resume };
    struct Case {
        const char* what;
        Then then;
        bool expected_result;
        QStringList expected_lines;
    };
    const Case cases[] = {
        {"pause then cancel",
         Then::cancel,
         true,
         {"   Post processing for ID 7 paused...",
          "   Post processing for ID 7 cancelled while paused."}},
        {"pause then resume",
         Then::resume,
         false,
         {"   Post processing for ID 7 paused...", "   Post processing for ID 7 resumed."}},
        // Cancel and resume together: the check may see either; it never claims a resume.
        {"cancel and resume at once",
         Then::cancel_and_resume,
         false,
         {"   Post processing for ID 7 paused..."}},
    };
    for (const Case& c : cases) {
        RecordedEvents events;
        WorkerOptionsDraft options = minimal_options(events.emitter());
        options.run.pause_event = std::make_shared<EventFlag>();
        // Set before the thread starts; with a clear flag the check would return false at once,
        // write no line, and the wait for its first line would run to the deadline.
        options.run.pause_event->set();
        // Copies of the shared pointers let the test change the flags while the worker's thread is
        // inside the check.
        const EventFlagPtr pause = options.run.pause_event;
        const EventFlagPtr cancel = options.run.cancellation_event;
        const PostProcessorWorker worker(options.build());

        // Atomic because it is read while the thread still runs. The plain bool below needs no
        // such care, as it is read only after join().
        std::atomic<bool> returned{false};
        bool result = false;
        std::thread paused([&] {
            result = worker._check_pause("Post processing for ID 7");
            returned = true;
        });
        // The flags change only once the check is known to hold in the pause (its first line
        // is in the sink); on a loaded machine the thread may take a while to get there.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (events.sink()->pending() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(events.sink()->pending(), 0u) << c.what;
        // Held while paused.
        std::this_thread::sleep_for(150ms);
        // The first line alone would not prove a wait, since a check that logged and returned at
        // once would write it too.
        EXPECT_FALSE(returned.load()) << c.what;

        // Taken before the flags change, so the measured reaction can come out slightly too long
        // but not too short.
        const auto changed_at = std::chrono::steady_clock::now();
        switch (c.then) {
            case Then::cancel:
                cancel->set();
                break;
            case Then::resume:
                pause->clear();
                break;
            case Then::cancel_and_resume:
                // Cancel goes first on purpose: a check that finds the pause over can then already
                // see the cancellation and has no ground to write "resumed". In the opposite order
                // a poll between the two calls could rightly report a resume.
                cancel->set();
                pause->clear();
                break;
        }
        paused.join();
        const auto reaction = std::chrono::steady_clock::now() - changed_at;
        // The pause is polled every 0.5 s; allow generous slack for a loaded machine.
        EXPECT_LT(reaction, 1500ms) << c.what;

        const QStringList lines = drain_lines(events);
        // The expected_result of this case is not used, because the outcome depends on where the
        // poll falls: two lines go with true, one line with false.
        if (c.then == Then::cancel_and_resume) {
            // Either the cancellation was seen while still paused, or the pause ended first.
            EXPECT_EQ(lines.value(0), c.expected_lines[0]) << c.what;
            EXPECT_FALSE(lines.join('\n').contains("resumed")) << c.what;
            if (lines.size() == 2) {
                EXPECT_TRUE(result) << c.what;
                EXPECT_EQ(lines[1], "   Post processing for ID 7 cancelled while paused.");
            } else {
                EXPECT_EQ(lines.size(), 1) << c.what;
                EXPECT_FALSE(result) << c.what;
            }
            // Even when the check returned false, the cancellation is not lost: it stays visible
            // to check_cancel().
            EXPECT_TRUE(worker.check_cancel());
        } else {
            EXPECT_EQ(result, c.expected_result) << c.what;
            EXPECT_EQ(lines, c.expected_lines) << c.what;
        }
    }
}

// The roles are swapped against the test above: the check blocks the test's own thread and a
// helper cancels, so the return time can be taken directly after the call.
TEST(WorkerPauseConcurrency, CancellationDuringAPauseIsSeenPromptly) {
    RecordedEvents events;
    WorkerOptionsDraft options = minimal_options(events.emitter());
    options.run.pause_event = std::make_shared<EventFlag>();
    options.run.pause_event->set();
    const EventFlagPtr cancel = options.run.cancellation_event;
    const PostProcessorWorker worker(options.build());

    std::chrono::steady_clock::time_point cancelled_at;
    // Cancelled once the check holds in the pause (its first line is in the sink).
    const WorkerEventSinkPtr sink = events.sink();
    std::thread canceller([cancel, sink, &cancelled_at] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The deadline also guards against a hang: if no line appears within 20 s, the
        // cancellation is still set and can release the blocked check.
        while (sink->pending() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // Written before the flag is set, so the check cannot return earlier than this time. The
        // test reads it only after join(), which makes the unsynchronised variable sound.
        cancelled_at = std::chrono::steady_clock::now();
        cancel->set();
    });
    EXPECT_TRUE(worker._check_pause());
    // Taken before join(), so the helper's shutdown is not counted as reaction time.
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    // Within one polling period of the cancellation, counted from the moment it was set (the
    // canceller itself may be late on a loaded machine).
    EXPECT_LT(returned_at - cancelled_at, PostProcessorWorker::PAUSE_POLL_INTERVAL);
    // Called without a name, the check uses "Operation" in both lines, where the test above gets
    // "Post processing for ID 7".
    EXPECT_EQ(drain_lines(events),
              (QStringList{"   Operation paused...", "   Operation cancelled while paused."}));
}

TEST(ImageSupport, AvailabilityFollowsTheBuildAndTheMissingLineIsWrittenOnce) {
#ifdef TOLVEX_HAVE_WEBP
    EXPECT_TRUE(image_compression_available());
#else
    EXPECT_FALSE(image_compression_available());
#endif
    // Comes after the checks above, which need the real answer of the build.
    ImageLibraryOverride missing(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(report_image_library_status());
    // The second call still returns false although it prints nothing, so the return value tells
    // the status and not whether a line was written.
    EXPECT_FALSE(report_image_library_status());
    const std::string out = testing::internal::GetCapturedStdout();
    // Compares the whole captured output, so a second copy of the line or any extra text fails the
    // test.
    EXPECT_EQ(out, image_library_missing_line().toStdString() + "\n");
}
