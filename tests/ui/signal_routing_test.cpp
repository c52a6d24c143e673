// Signal routing: the overall progress text, and the routes of a single-threaded download,
// made for the signals a thread offers and removed again when it ends.

#include "window_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QThread>

namespace {

// Stands in for the backend download thread: the same signal names and arguments.
class FakeDownloadThread : public QThread {
    Q_OBJECT
  public:
    QString message_from_run;

  Q_SIGNALS:
    void progress_signal(const QString& message);
    void finished_signal(int downloaded, int skipped, bool cancelled, const QStringList& kept);
    void external_link_signal(const QString& title, const QString& text, const QString& url,
                              const QString& platform);
    void file_progress_signal(const QString& file_name, const QVariant& progress);
    void missed_character_post_signal(const QString& title, const QString& reason);

  protected:
    void run() override {
        if (!message_from_run.isEmpty()) {
            Q_EMIT progress_signal(message_from_run);
        }
    }
};

// A thread that offers only the log line.
class ProgressOnlyThread : public QThread {
    Q_OBJECT
  Q_SIGNALS:
    void progress_signal(const QString& message);
};

TEST_F(WindowTest, OverallProgressText) {
    DownloaderApp& w = make_window();
    struct Case {
        int total;
        int processed;
        QString text;
        bool file_line_cleared;
    };
    const Case cases[] = {
        {0, 0, QStringLiteral("Progress: Starting..."), false},
        {0, 3, QStringLiteral("Progress: Processing post 3..."), true},
        {8, 1, QStringLiteral("Progress: 1 / 8 posts (12.5%)"), true},
        {3, 3, QStringLiteral("Progress: 3 / 3 posts (100.0%)"), true},
        {3, 1, QStringLiteral("Progress: 1 / 3 posts (33.3%)"), true},
    };
    for (const Case& c : cases) {
        w.file_progress_label->setText(QStringLiteral("Downloading 'a.jpg' (1.0MB)"));
        Q_EMIT w.overall_progress_signal(c.total, c.processed);
        EXPECT_EQ(w.progress_label->text(), c.text);
        EXPECT_EQ(w.file_progress_label->text().isEmpty(), c.file_line_cleared) << c.total;
    }
}

TEST_F(WindowTest, DownloadThreadRoutesDeliverOnceAndAreRemovedAtTheEnd) {
    DownloaderApp& w = make_window();
    w.main_log_output->clear();

    ProgressOnlyThread partial;
    EXPECT_EQ(w._connect_download_thread_routes(&partial), 1);
    EXPECT_TRUE(w._disconnect_download_thread_routes(&partial).isEmpty());

    FakeDownloadThread first;
    EXPECT_GE(w._connect_download_thread_routes(&first), 4);
    Q_EMIT first.progress_signal(QStringLiteral("line one"));
    EXPECT_EQ(w.main_log_output->toPlainText(), QStringLiteral("line one"));
    EXPECT_TRUE(w._disconnect_download_thread_routes(&first).isEmpty());
    Q_EMIT first.progress_signal(QStringLiteral("after removal"));

    // A second download: its lines arrive once each, the first thread's not at all.
    FakeDownloadThread second;
    second.message_from_run = QStringLiteral("from the thread");
    w._connect_download_thread_routes(&second);
    second.start();
    ASSERT_TRUE(second.wait(2000));
    QElapsedTimer timer;
    timer.start();
    while (!w.main_log_output->toPlainText().contains(QStringLiteral("from the thread")) &&
           timer.elapsed() < 2000) {
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(w.main_log_output->toPlainText(), QStringLiteral("line one\nfrom the thread"));
    w._disconnect_download_thread_routes(&second);
}

TEST_F(WindowTest, ActivityFollowsTheBackendThread) {
    DownloaderApp& w = make_window();
    EXPECT_FALSE(w._is_download_active());
    FakeDownloadThread finished_thread;
    w.download_thread = &finished_thread;
    EXPECT_FALSE(w._is_download_active());  // exists but not running
    w.download_thread = nullptr;
}

TEST_F(WindowTest, QueuedWorkerEventsReachTheLogThroughTheTimerInOrder) {
    DownloaderApp& w = make_window();
    w.main_log_output->clear();
    w.worker_to_gui_queue->put(WorkerEvent::progress(QStringLiteral("first")));
    w.worker_to_gui_queue->put(QStringLiteral("no_such_kind"), {});
    w.worker_to_gui_queue->put(WorkerEvent::progress(QStringLiteral("second")));
    w.worker_to_gui_queue->put(WorkerEvent::file_download_status(true));

    // The 100 ms timer drains the queue on the GUI thread.
    QElapsedTimer timer;
    timer.start();
    while (!w.worker_to_gui_queue->empty() && timer.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(w.worker_to_gui_queue->empty());
    EXPECT_EQ(w.main_log_output->toPlainText(),
              QStringLiteral("first\n⚠️ Unknown signal type from worker queue: "
                             "no_such_kind\nsecond"));
}

// Runs until asked to stop, like a download in progress.
class RunningThread : public QThread {
  protected:
    void run() override {
        while (!isInterruptionRequested()) {
            msleep(5);
        }
    }
};

TEST_F(WindowTest, CharacterFilterEditsReachTheHolderOnlyWhileADownloadIsActive) {
    DownloaderApp& w = make_window();
    w.character_input->setText(QStringLiteral("Tifa"));
    EXPECT_TRUE(w.dynamic_character_filter_holder->get_filters().isEmpty());

    RunningThread thread;
    thread.start();
    w.download_thread = &thread;
    ASSERT_TRUE(w._is_download_active());
    w.character_input->setText(QStringLiteral(" Tifa, (Boa, Hancock)~ "));
    const FilterList filters = w.dynamic_character_filter_holder->get_filters();
    ASSERT_EQ(filters.size(), 2);
    EXPECT_EQ(filters[0].name, QStringLiteral("Tifa"));
    EXPECT_EQ(filters[1].name, QStringLiteral("Boa Hancock"));
    EXPECT_TRUE(filters[1].is_group);

    thread.requestInterruption();
    thread.wait();
    w.download_thread = nullptr;
}

}  // namespace

#include "signal_routing_test.moc"
