// Worker events: the queue, the two emitter forms and the GUI queue pump.

#include "engine/base/worker_events.h"
#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records every signal of a PostProcessorSignals object as one line "kind|values".
class SignalRecorder {
  public:
    explicit SignalRecorder(PostProcessorSignals* source) {
        QObject::connect(source, &PostProcessorSignals::progress_signal, &context_,
                         [this](const QString& message) { add("progress|" + message); });
        QObject::connect(
            source, &PostProcessorSignals::file_download_status_signal, &context_,
            [this](bool active) {
                add(QStringLiteral("file_download_status|") + (active ? "true" : "false"));
            });
        QObject::connect(
            source, &PostProcessorSignals::external_link_signal, &context_,
            [this](const QString& a, const QString& b, const QString& c, const QString& d) {
                add(QStringList{"external_link", a, b, c, d}.join('|'));
            });
        QObject::connect(source, &PostProcessorSignals::file_progress_signal, &context_,
                         [this](const QString& name, const QVariant& progress) {
                             add("file_progress|" + name + "|" + describe(progress));
                         });
        QObject::connect(source, &PostProcessorSignals::missed_character_post_signal, &context_,
                         [this](const QString& title, const QString& reason) {
                             add("missed_character_post|" + title + "|" + reason);
                         });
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

    QStringList lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    QObject* context() { return &context_; }

  private:
    void add(const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ << line;
    }

    QObject context_;
    mutable std::mutex mutex_;
    QStringList lines_;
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

TEST(WorkerEventQueue, KeepsOrderAndCountsUnfinishedRecords) {
    WorkerEventQueue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.try_get().has_value());

    queue.put(WorkerEvent::progress("a"));
    queue.put("custom", {1, 2});
    queue.put(WorkerEvent::file_download_status(false));
    EXPECT_EQ(queue.size(), 3u);

    EXPECT_EQ(*queue.try_get(), WorkerEvent::progress("a"));
    const WorkerEvent second = *queue.try_get();
    EXPECT_EQ(second.type, "custom");
    EXPECT_EQ(second.payload, (QVariantList{1, 2}));
    EXPECT_EQ(queue.size(), 1u);

    // Taking does not finish a record; only task_done does.
    EXPECT_EQ(queue.unfinished_tasks(), 3u);
    queue.task_done();
    queue.task_done();
    EXPECT_FALSE(queue.join_for(std::chrono::milliseconds(10)));
    queue.clear();  // the third record is dropped and counts as done
    EXPECT_TRUE(queue.join_for(std::chrono::milliseconds(10)));
    EXPECT_THROW(queue.task_done(), std::logic_error);
}

TEST(WorkerEvent, MapFormCarriesTypeAndPayload) {
    const WorkerEvent event = WorkerEvent::external_link("t", "x", "u", "p");
    const QVariantMap map = event.to_map();
    EXPECT_EQ(map.value("type").toString(), "external_link");
    EXPECT_EQ(map.value("payload").toList(), (QVariantList{"t", "x", "u", "p"}));
    EXPECT_EQ(WorkerEvent::from_map(map), event);

    // An absent payload reads as an empty one.
    const WorkerEvent bare = WorkerEvent::from_map({{"type", "progress"}});
    EXPECT_EQ(bare.type, "progress");
    EXPECT_TRUE(bare.payload.isEmpty());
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

TEST(WorkerEmitter, QueueFormPutsOneRecordPerEventInOrder) {
    auto queue = std::make_shared<WorkerEventQueue>();
    const WorkerEmitter emitter(queue);
    ASSERT_TRUE(emitter.is_queue());
    send_every_kind(emitter, "q");
    emitter.emit_values("anything_else", "v", 3);  // the queue takes any kind

    QStringList kinds;
    std::vector<WorkerEvent> events;
    while (auto event = queue->try_get()) {
        kinds << event->type;
        events.push_back(*event);
    }
    EXPECT_EQ(kinds, (QStringList{"progress", "file_download_status", "external_link",
                                  "file_progress", "file_progress", "missed_character_post",
                                  "file_progress", "anything_else"}));
    EXPECT_EQ(events[0].payload, (QVariantList{"q line"}));
    EXPECT_EQ(events[1].payload, (QVariantList{true}));
    EXPECT_EQ(events[3].payload, (QVariantList{"q.bin", file_progress_bytes(10, 20)}));
    EXPECT_EQ(events[4].payload.at(1).value<ChunkStatusList>(), kChunks);
    EXPECT_EQ(events[6].payload.size(), 2);
    EXPECT_FALSE(events[6].payload.at(1).isValid());
    EXPECT_EQ(events[7].payload, (QVariantList{"v", 3}));
}

TEST(WorkerEmitter, SignalFormOnTheSameThreadDeliversAtOnce) {
    PostProcessorSignals signal_object;
    SignalRecorder recorder(&signal_object);
    send_every_kind(WorkerEmitter(&signal_object), "s");
    EXPECT_EQ(recorder.lines(), expected_lines("s"));
}

TEST(WorkerEmitter, PayloadThatDoesNotFitTheSignalIsRefused) {
    PostProcessorSignals signal_object;
    SignalRecorder recorder(&signal_object);
    const WorkerEmitter emitter(&signal_object);
    EXPECT_THROW(emitter.emit_values(EVENT_PROGRESS), WorkerEventError);
    EXPECT_THROW(emitter.emit_values(EVENT_PROGRESS, 12), WorkerEventError);
    EXPECT_THROW(emitter.emit_values(EVENT_FILE_DOWNLOAD_STATUS, "yes"), WorkerEventError);
    EXPECT_THROW(emitter.emit_values(EVENT_EXTERNAL_LINK, "a", "b", "c"), WorkerEventError);
    EXPECT_EQ(recorder.count(), 0);
    // file_progress takes any value as its second argument.
    emitter.emit_values(EVENT_FILE_PROGRESS, "f", 7);
    EXPECT_EQ(recorder.lines(), QStringList{"file_progress|f|other"});
}

// An object that offers only some kinds, declared like a relay of the download thread.
class PartialRelay : public QObject {
    Q_OBJECT
  Q_SIGNALS:
    void progress_signal(const QString& message);
    void file_progress_signal(const QString& name, const QVariant& progress);
};

TEST(WorkerEmitter, AnyObjectWithKindSignalsWorksAndOtherKindsGoToStandardOutput) {
    PartialRelay relay;
    QStringList got;
    QObject::connect(&relay, &PartialRelay::progress_signal,
                     [&got](const QString& m) { got << "progress|" + m; });
    QObject::connect(&relay, &PartialRelay::file_progress_signal,
                     [&got](const QString& n, const QVariant& p) {
                         got << "file_progress|" + n + "|" + SignalRecorder::describe(p);
                     });
    const WorkerEmitter emitter(static_cast<QObject*>(&relay));

    testing::internal::CaptureStdout();
    emitter.progress("hello");
    emitter.file_progress("a.zip", file_progress_bytes(1, 4));
    emitter.missed_character_post("Title", "reason");  // no such signal
    emitter.emit_values("custom_kind");                // no such signal, no values
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(got, (QStringList{"progress|hello", "file_progress|a.zip|1/4"}));
    EXPECT_EQ(out,
              "(Worker Log - Unrecognized Emitter for missed_character_post): Title\n"
              "(Worker Log - Unrecognized Emitter for custom_kind): \n");
    EXPECT_THROW(emitter.emit_values(EVENT_PROGRESS, 1), WorkerEventError);
}

TEST(WorkerEmitter, AbsentEmitterWritesTheUnrecognizedLine) {
    const WorkerEmitter emitter;
    EXPECT_TRUE(emitter.is_absent());
    testing::internal::CaptureStdout();
    emitter.progress("lost line");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(Worker Log - Unrecognized Emitter for progress): lost line\n");
}

TEST(WorkerEventsConcurrency, SignalFormAcrossThreadsKeepsEachThreadsOrder) {
    PostProcessorSignals signal_object;  // lives on this (the GUI) thread
    SignalRecorder recorder(&signal_object);
    const WorkerEmitter emitter(&signal_object);
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&emitter, t] {
            for (int r = 0; r < kRounds; ++r) {
                send_every_kind(emitter, QStringLiteral("t%1r%2").arg(t).arg(r));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const int total = kThreads * kRounds * static_cast<int>(expected_lines("x").size());
    // Emissions from other threads arrive only through this thread's event loop.
    EXPECT_EQ(recorder.count(), 0);
    process_events_until([&] { return recorder.count() >= total; });
    const QStringList lines = recorder.lines();
    ASSERT_EQ(lines.size(), total);

    for (int t = 0; t < kThreads; ++t) {
        const QString prefix = QStringLiteral("t%1r").arg(t);
        QStringList mine;
        QStringList expected;
        for (int r = 0; r < kRounds; ++r) {
            expected << expected_lines(QStringLiteral("t%1r%2").arg(t).arg(r));
        }
        // Events of other threads interleave; this thread's lines come in its order. The
        // status and clearing lines carry no tag, so compare the tagged ones only.
        for (const QString& line : lines) {
            if (line.contains(prefix)) {
                mine << line;
            }
        }
        QStringList expected_tagged;
        for (const QString& line : expected) {
            if (line.contains(prefix)) {
                expected_tagged << line;
            }
        }
        EXPECT_EQ(mine, expected_tagged) << "thread " << t;
    }
    EXPECT_EQ(lines.count("file_download_status|true"), kThreads * kRounds);
    EXPECT_EQ(lines.count("file_progress||absent"), kThreads * kRounds);
}

TEST(WorkerQueuePump, DeliversEveryKindInQueueOrder) {
    auto queue = std::make_shared<WorkerEventQueue>();
    PostProcessorSignals gui_signals;
    SignalRecorder recorder(&gui_signals);
    QStringList log;
    send_every_kind(WorkerEmitter(queue), "p");

    const QueuePumpResult result =
        process_worker_queue(*queue, gui_signals, [&log](const QString& l) { log << l; });
    EXPECT_EQ(result.delivered, 7);
    EXPECT_EQ(recorder.lines(), expected_lines("p"));
    EXPECT_TRUE(log.isEmpty());
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(queue->unfinished_tasks(), 0u);
}

TEST(WorkerQueuePump, UnknownKindAndBadRecordDoNotStopTheRest) {
    WorkerEventQueue queue;
    PostProcessorSignals gui_signals;
    SignalRecorder recorder(&gui_signals);
    QStringList log;

    queue.put(WorkerEvent::progress("first"));
    queue.put("mystery_kind", {"x"});
    queue.put(WorkerEvent::from_map({{"type", "progress"}}));  // absent payload: nothing to emit
    queue.put(EVENT_FILE_DOWNLOAD_STATUS, {"not a bool"});
    queue.put(WorkerEvent::missed_character_post("T", "R"));

    const QueuePumpResult result =
        process_worker_queue(queue, gui_signals, [&log](const QString& l) { log << l; });
    EXPECT_EQ(result.delivered, 2);
    EXPECT_EQ(result.unknown, 1);
    EXPECT_EQ(result.failed, 2);
    EXPECT_EQ(recorder.lines(), (QStringList{"progress|first", "missed_character_post|T|R"}));
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[0], "⚠️ Unknown signal type from worker queue: mystery_kind");
    EXPECT_TRUE(log[1].startsWith("❌ Error processing worker queue: ")) << log[1].toStdString();
    EXPECT_TRUE(log[2].startsWith("❌ Error processing worker queue: ")) << log[2].toStdString();
    // The two failed records stay unfinished; the unknown one was marked done.
    EXPECT_EQ(queue.unfinished_tasks(), 2u);
    EXPECT_TRUE(queue.empty());
}

TEST(WorkerQueuePump, DrainsRecordsAddedDuringThePass) {
    auto queue = std::make_shared<WorkerEventQueue>();
    PostProcessorSignals gui_signals;
    QStringList got;
    QObject::connect(&gui_signals, &PostProcessorSignals::progress_signal, [&](const QString& m) {
        got << m;
        if (m == "one") {
            queue->put(WorkerEvent::progress("added while pumping"));
        }
    });
    queue->put(WorkerEvent::progress("one"));
    queue->put(WorkerEvent::progress("two"));
    process_worker_queue(*queue, gui_signals, {});
    EXPECT_EQ(got, (QStringList{"one", "two", "added while pumping"}));

    // A bounded pass leaves the rest for the next tick.
    for (int i = 0; i < 5; ++i) {
        queue->put(WorkerEvent::progress(QString::number(i)));
    }
    EXPECT_EQ(process_worker_queue(*queue, gui_signals, {}, 3).delivered, 3);
    EXPECT_EQ(queue->size(), 2u);
}

TEST(WorkerEventQueueConcurrency, ManyProducersOnePump) {
    auto queue = std::make_shared<WorkerEventQueue>();
    PostProcessorSignals gui_signals;
    SignalRecorder recorder(&gui_signals);
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::atomic<int> finished{0};

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([queue, t, &finished] {
            const WorkerEmitter emitter(queue);
            for (int i = 0; i < kEach; ++i) {
                emitter.progress(QStringLiteral("%1:%2").arg(t).arg(i));
            }
            ++finished;
        });
    }
    // The GUI thread pumps while the producers are still putting.
    int delivered = 0;
    while (finished.load() < kThreads || !queue->empty()) {
        delivered += process_worker_queue(*queue, gui_signals, {}).delivered;
        std::this_thread::yield();
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    delivered += process_worker_queue(*queue, gui_signals, {}).delivered;
    EXPECT_EQ(delivered, kThreads * kEach);

    std::vector<int> next(kThreads, 0);
    for (const QString& line : recorder.lines()) {
        const QStringList parts = line.mid(QStringLiteral("progress|").size()).split(':');
        const int t = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[static_cast<std::size_t>(t)]++) << line.toStdString();
    }
    EXPECT_EQ(queue->unfinished_tasks(), 0u);
}

#include "worker_events_test.moc"
