// Worker events: the typed events, the emitter and a session's sink, which delivers every event
// on its owner's thread in the order sent, in paced passes.

#include "engine/base/worker_events.h"
#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace {

// A session's sink on this thread, recording every delivered event as one line "kind|values",
// with the thread it was delivered on.
class SignalRecorder {
  public:
    SignalRecorder()
        : sink_(make_worker_event_sink(&context_, [this](const WorkerEvent& e) { record(e); })) {}
    ~SignalRecorder() { sink_->close(); }

    WorkerEmitter emitter() const { return WorkerEmitter(sink_); }
    const WorkerEventSinkPtr& sink() const { return sink_; }
    // Called for every delivered event, after it was recorded.
    std::function<void(const WorkerEvent&)> on_event;

    static QString line_of(const WorkerEvent& e) {
        switch (e.kind()) {
            case WorkerEventKind::Progress:
                return "progress|" + e.as_progress().message;
            case WorkerEventKind::FileDownloadStatus:
                return QStringLiteral("file_download_status|") +
                       (e.as_file_download_status().active ? "true" : "false");
            case WorkerEventKind::ExternalLink: {
                const ExternalLinkEvent& l = e.as_external_link();
                return QStringList{"external_link", l.post_title, l.link_text, l.link_url,
                                   l.platform}
                    .join('|');
            }
            case WorkerEventKind::FileProgress:
                return "file_progress|" + e.as_file_progress().file_name + "|" +
                       describe(e.as_file_progress().progress);
            case WorkerEventKind::MissedCharacterPost:
                return "missed_character_post|" + e.as_missed_character_post().post_title + "|" +
                       e.as_missed_character_post().reason;
        }
        return QString();
    }

    static QString describe(const QVariant& progress) {
        switch (file_progress_form(progress)) {
            case FileProgressForm::absent:
                return QStringLiteral("absent");
            case FileProgressForm::bytes: {
                const auto bytes = progress.value<ByteProgress>();
                return QStringLiteral("%1/%2").arg(bytes.downloaded).arg(bytes.total);
            }
            case FileProgressForm::chunks: {
                QStringList parts;
                for (const ChunkStatus& c : progress.value<ChunkStatusList>()) {
                    parts << QStringLiteral("%1:%2/%3:%4:%5")
                                 .arg(c.id)
                                 .arg(c.downloaded)
                                 .arg(c.total)
                                 .arg(c.active ? "true" : "false")
                                 .arg(c.speed_bps);
                }
                return "chunks[" + parts.join(',') + "]";
            }
            case FileProgressForm::retry_wait: {
                const RetryWait wait = progress.value<RetryWait>();
                return QStringLiteral("wait[%1:%2/%3]")
                    .arg(wait.seconds)
                    .arg(wait.attempt)
                    .arg(wait.attempts);
            }
            case FileProgressForm::other:
                break;
        }
        return QStringLiteral("other");
    }

    QStringList lines() const { return lines_; }
    int count() const { return lines_.size(); }
    bool all_on(QThread* thread) const { return wrong_thread_ == 0 && thread == context_.thread(); }

  private:
    void record(const WorkerEvent& e) {
        if (QThread::currentThread() != context_.thread()) {
            ++wrong_thread_;
        }
        lines_ << line_of(e);
        if (on_event) {
            on_event(e);
        }
    }

    QObject context_;
    QStringList lines_;
    int wrong_thread_ = 0;
    WorkerEventSinkPtr sink_;
};
const ChunkStatusList kChunks = {{0, 100, 500, true, 8000.0}, {1, 0, 500, false, 0.0}};

// Sends one event of every kind, with values that show their order.
void send_every_kind(const WorkerEmitter& emitter, const QString& tag) {
    emitter.progress(tag + " line");
    emitter.file_download_status(true);
    emitter.external_link(tag + " post", "text", "https://example.invalid/x", "Platform");
    emitter.file_progress(tag + ".bin", file_progress_bytes(10, 20));
    emitter.file_progress(tag + ".mp4", file_progress_chunks(kChunks));
    emitter.missed_character_post(tag + " post", "no match");
    emitter.file_progress(QString(), file_progress_absent());
}

QStringList expected_lines(const QString& tag) {
    return {"progress|" + tag + " line",
            "file_download_status|true",
            "external_link|" + tag + " post|text|https://example.invalid/x|Platform",
            "file_progress|" + tag + ".bin|10/20",
            "file_progress|" + tag + ".mp4|chunks[0:100/500:true:8000,1:0/500:false:0]",
            "missed_character_post|" + tag + " post|no match",
            "file_progress||absent"};
}

}  // namespace

TEST(WorkerEvent, KindIsThePayloadItHolds) {
    struct Case {
        WorkerEvent event;
        WorkerEventKind kind;
        const char* name;
    };
    const std::vector<Case> cases = {
        {WorkerEvent::progress("a"), WorkerEventKind::Progress, "progress"},
        {WorkerEvent::file_download_status(true), WorkerEventKind::FileDownloadStatus,
         "file_download_status"},
        {WorkerEvent::external_link("t", "x", "u", "p"), WorkerEventKind::ExternalLink,
         "external_link"},
        {WorkerEvent::file_progress("f", file_progress_bytes(1, 2)), WorkerEventKind::FileProgress,
         "file_progress"},
        {WorkerEvent::missed_character_post("t", "r"), WorkerEventKind::MissedCharacterPost,
         "missed_character_post"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.event.kind(), c.kind) << c.name;
        EXPECT_EQ(worker_event_kind_name(c.kind), c.name);
    }
    EXPECT_EQ(cases[2].event.as_external_link(), (ExternalLinkEvent{"t", "x", "u", "p"}));
    EXPECT_THROW(cases[0].event.as_external_link(), std::bad_variant_access);
    EXPECT_NE(WorkerEvent::progress("a"), WorkerEvent::progress("b"));
}

TEST(WorkerEvent, FileProgressForms) {
    struct Case {
        QVariant value;
        FileProgressForm form;
    };
    const std::vector<Case> cases = {
        {file_progress_absent(), FileProgressForm::absent},
        {file_progress_bytes(5, 0), FileProgressForm::bytes},
        {file_progress_chunks({}), FileProgressForm::chunks},
        {file_progress_chunks(kChunks), FileProgressForm::chunks},
        {file_progress_retry_wait({20, 4, 4}), FileProgressForm::retry_wait},
        {QVariant(42), FileProgressForm::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_progress_form(c.value), c.form) << c.value.typeName();
    }
    // Values compare by content inside QVariants (the window and tests rely on it).
    EXPECT_EQ(file_progress_bytes(1, 2), file_progress_bytes(1, 2));
    EXPECT_NE(file_progress_bytes(1, 2), file_progress_bytes(1, 3));
    EXPECT_EQ(file_progress_chunks(kChunks), file_progress_chunks(kChunks));
    EXPECT_EQ(file_progress_retry_wait({20, 4, 4}), file_progress_retry_wait({20, 4, 4}));
    EXPECT_NE(file_progress_retry_wait({20, 4, 4}), file_progress_retry_wait({10, 3, 4}));
}

// Nothing is delivered inside the call that sends it, even on the owner's thread: the sink hands
// every event over through the event loop, in the order sent, with its payload whole.
TEST(WorkerEventSink, DeliversEveryKindInOrderThroughTheEventLoop) {
    SignalRecorder recorder;
    send_every_kind(recorder.emitter(), "p");
    EXPECT_EQ(recorder.count(), 0);
    EXPECT_EQ(recorder.sink()->pending(), 7u);
    ASSERT_TRUE(process_events_until([&] { return recorder.count() >= 7; }));
    EXPECT_EQ(recorder.lines(), expected_lines("p"));
    EXPECT_EQ(recorder.sink()->pending(), 0u);
    EXPECT_TRUE(recorder.all_on(QThread::currentThread()));
}

// A session's own reports (its lines, its counts, its end) are calls in the same FIFO: they run
// in their place among the events.
TEST(WorkerEventSink, CallsRunInTheirPlaceAmongTheEvents) {
    SignalRecorder recorder;
    QStringList order;
    recorder.on_event = [&order](const WorkerEvent& e) { order << SignalRecorder::line_of(e); };
    recorder.emitter().progress("before");
    recorder.sink()->put_call([&order] { order << "call"; });
    recorder.emitter().progress("after");
    ASSERT_TRUE(process_events_until([&] { return order.size() >= 3; }));
    EXPECT_EQ(order, (QStringList{"progress|before", "call", "progress|after"}));
}

TEST(WorkerEventSink, EventsSentDuringAPassComeAfterTheOthers) {
    SignalRecorder recorder;
    const WorkerEmitter emitter = recorder.emitter();
    recorder.on_event = [&emitter](const WorkerEvent& e) {
        if (e == WorkerEvent::progress("one")) {
            emitter.progress("added while delivering");
        }
    };
    emitter.progress("one");
    emitter.progress("two");
    ASSERT_TRUE(process_events_until([&] { return recorder.count() >= 3; }));
    EXPECT_EQ(recorder.lines(),
              (QStringList{"progress|one", "progress|two", "progress|added while delivering"}));
}

// A failing handler or call is the owner's fault; it must not reach the event loop nor stop the
// events behind it.
TEST(WorkerEventSink, AFailingCallDoesNotStopTheRest) {
    SignalRecorder recorder;
    recorder.emitter().progress("first");
    recorder.sink()->put_call([] { throw std::runtime_error("broken"); });
    recorder.emitter().missed_character_post("T", "R");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(process_events_until([&] { return recorder.count() >= 2; }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder.lines(), (QStringList{"progress|first", "missed_character_post|T|R"}));
    EXPECT_NE(err.find("broken"), std::string::npos) << err;
}

// Closing (a session ending or going away) drops what waits and everything sent later.
TEST(WorkerEventSink, NothingIsDeliveredAfterClose) {
    SignalRecorder recorder;
    bool call_ran = false;
    recorder.emitter().progress("pending");
    recorder.sink()->put_call([&call_ran] { call_ran = true; });
    recorder.sink()->close();
    recorder.emitter().progress("late");
    EXPECT_TRUE(recorder.sink()->is_closed());
    EXPECT_EQ(recorder.sink()->pending(), 0u);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.count(), 0);
    EXPECT_FALSE(call_ran);
}

// Under a flood the event loop gets its turns: a pass ends after its time budget and the rest
// follows, so a call queued behind the flood's first pass runs before the flood is through.
TEST(WorkerEventSink, AFloodIsDeliveredInPassesThatLeaveTheLoopItsTurns) {
    SignalRecorder recorder;
    constexpr int kEvents = 400;
    recorder.on_event = [](const WorkerEvent&) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a costly view update
    };
    for (int i = 0; i < kEvents; ++i) {
        recorder.emitter().progress(QString::number(i));
    }
    int delivered_when_turn_came = -1;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { delivered_when_turn_came = recorder.count(); },
        Qt::QueuedConnection);
    ASSERT_TRUE(process_events_until([&] { return recorder.count() >= kEvents; }, 20000));
    EXPECT_GE(delivered_when_turn_came, 0);
    EXPECT_LT(delivered_when_turn_came, kEvents);
    EXPECT_GE(recorder.sink()->passes(), 2);
    QStringList expected;
    for (int i = 0; i < kEvents; ++i) {
        expected << "progress|" + QString::number(i);
    }
    EXPECT_EQ(recorder.lines(), expected);
}

TEST(WorkerEmitter, AbsentEmitterWritesTheUnrecognizedLine) {
    const WorkerEmitter emitter;
    EXPECT_TRUE(emitter.is_absent());
    testing::internal::CaptureStdout();
    emitter.progress("lost line");
    emitter.missed_character_post("Title", "reason");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(Worker Log - Unrecognized Emitter for progress): lost line\n"
              "(Worker Log - Unrecognized Emitter for missed_character_post): Title\n");
}

// Many worker threads send every kind at once while the owner's thread delivers: everything
// arrives on the owner's thread, in the one order the events entered the sink (across threads
// and kinds), and each thread's events in its own order.
TEST(WorkerEventSinkConcurrency, ManyThreadsOneOrderOnTheOwnersThread) {
    SignalRecorder recorder;
    const WorkerEmitter emitter = recorder.emitter();
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    // Each send takes the next number under one lock, so the numbers are the order of entry.
    std::mutex order_mutex;
    int next_number = 0;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::lock_guard<std::mutex> lock(order_mutex);
                const QString tag = QStringLiteral("n%1:t%2:r%3").arg(next_number++).arg(t).arg(r);
                switch (r % 5) {  // every kind in turn
                    case 0:
                        emitter.progress(tag);
                        break;
                    case 1:
                        emitter.external_link(tag, "text", "https://example.invalid/x", "P");
                        break;
                    case 2:
                        emitter.file_progress(tag, file_progress_chunks(kChunks));
                        break;
                    case 3:
                        emitter.missed_character_post(tag, "no match");
                        break;
                    default:
                        emitter.file_progress(tag, file_progress_bytes(r, 100));
                        break;
                }
            }
            ++finished;
        });
    }
    const int total = kThreads * kRounds;
    // The owner's thread delivers while the workers are still sending.
    ASSERT_TRUE(process_events_until(
        [&] { return finished.load() == kThreads && recorder.count() >= total; }, 20000));
    for (std::thread& thread : threads) {
        thread.join();
    }
    const QStringList lines = recorder.lines();
    ASSERT_EQ(lines.size(), total);
    EXPECT_TRUE(recorder.all_on(QThread::currentThread()));
    std::vector<int> next_round(kThreads, 0);
    for (int i = 0; i < total; ++i) {
        const QString tag = lines[i].section('|', 1, 1);
        const QStringList parts = tag.split(':');
        ASSERT_EQ(parts.size(), 3) << lines[i].toStdString();
        EXPECT_EQ(parts[0], QStringLiteral("n%1").arg(i)) << lines[i].toStdString();
        const int t = parts[1].mid(1).toInt();
        EXPECT_EQ(parts[2], QStringLiteral("r%1").arg(next_round[static_cast<std::size_t>(t)]++));
    }
}
