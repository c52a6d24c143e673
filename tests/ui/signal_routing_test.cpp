// Signal routing: the overall progress text, the activity of a download, a download session's
// events through its one sink to the views (and cut off from them by a cancel), and the live
// character filter of a running download.

#include "download_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using window_download_test::HeldDownload;

TEST_F(WindowTest, OverallProgressText) {
    MainWindow& w = make_window();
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
        w.log_panel().file_progress_label()->setText(QStringLiteral("Downloading 'a.jpg' (1.0MB)"));
        w.log_panel().update_progress_display(c.total, c.processed);
        EXPECT_EQ(w.log_panel().progress_label()->text(), c.text);
        EXPECT_EQ(w.log_panel().file_progress_label()->text().isEmpty(), c.file_line_cleared)
            << c.total;
    }
}

TEST_F(WindowTest, ActivityFollowsTheCurrentDownloadSession) {
    MainWindow& w = make_window();
    EXPECT_FALSE(w.controller().is_download_active());
    {
        HeldDownload download(w);
        EXPECT_TRUE(w.controller().is_download_active());
        download.release();
        // Ended: the session is still there but no longer running.
        ASSERT_TRUE(window_download_test::wait_until(
            [&download] { return !download.session()->is_running(); }));
        EXPECT_FALSE(w.controller().is_download_active());
    }
    EXPECT_FALSE(w.controller().is_download_active());
}

// The workers' events take the session's one sink to the GUI thread: every kind in the order
// sent, while the worker is still running (not only at its end).
TEST_F(WindowTest, WorkerEventsReachTheViewsThroughTheSessionsSinkInOrder) {
    MainWindow& w = make_window();
    std::atomic<bool> released{false};
    QThread* const gui_thread = QThread::currentThread();
    window_download_test::ScriptedDownload download(w, [&released](const WorkerOptions& options) {
        options.emitter.progress(QStringLiteral("first"));
        options.emitter.missed_character_post(QStringLiteral("Rejected post"),
                                              QStringLiteral("No title match"));
        options.emitter.progress(QStringLiteral("second"));
        options.emitter.file_download_status(true);
        options.emitter.file_progress(QStringLiteral("clip.mp4"),
                                      file_progress_bytes(1024 * 1024, 4 * 1024 * 1024));
        while (!released.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    DownloadSession* session = w.controller().download_session();
    ASSERT_NE(session, nullptr);
    QList<QThread*> delivered_on;
    QObject::connect(session, &DownloadSession::progress_signal, session,
                     [&delivered_on](const QString&) { delivered_on << QThread::currentThread(); });

    const auto log_lines = [&w] {
        return w.log_panel().main_log_output()->toPlainText().split(QLatin1Char('\n'));
    };
    ASSERT_TRUE(window_download_test::wait_until([&] {
        return log_lines().contains(QStringLiteral("second")) &&
               w.log_panel().file_progress_label()->text().contains(QStringLiteral("clip.mp4"));
    }));
    const QStringList lines = log_lines();
    const int first = lines.indexOf(QStringLiteral("first"));
    ASSERT_GE(first, 0);
    EXPECT_EQ(lines.mid(first, 2),
              (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    // The missed-character view keeps the key term of the rejected post's title.
    EXPECT_EQ(w.log_panel().missed_key_terms_buffer.size(), 1);
    ASSERT_FALSE(delivered_on.isEmpty());
    for (QThread* thread : delivered_on) {
        EXPECT_EQ(thread, gui_thread);
    }
    released = true;
    ASSERT_TRUE(window_download_test::wait_until(
        [&w] { return w.controller().download_session() == nullptr; }));
}

// A cancelled download's late events (sent after the cancel, while its worker winds down) reach
// none of the views: its file progress, outside links and missed posts are cut off at once;
// its lines and its end still arrive.
TEST_F(WindowTest, LateEventsOfACancelledDownloadDoNotReachTheViews) {
    MainWindow& w = make_window();
    w.form().external_links_checkbox()->setChecked(true);
    window_download_test::ScriptedDownload download(w, [](const WorkerOptions& options) {
        options.emitter.progress(QStringLiteral("worker started"));
        while (!options.run->cancellation_event->is_set()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        options.emitter.file_progress(QStringLiteral("late.bin"), file_progress_bytes(10, 100));
        options.emitter.external_link(QStringLiteral("Late post"), QStringLiteral("Late link"),
                                      QStringLiteral("https://late.localhost/x"),
                                      QStringLiteral("Mega"));
        options.emitter.missed_character_post(QStringLiteral("Late rejected post"),
                                              QStringLiteral("No title match"));
        options.emitter.progress(QStringLiteral("late line"));
    });
    const auto log_text = [&w] { return w.log_panel().main_log_output()->toPlainText(); };
    ASSERT_TRUE(window_download_test::wait_until(
        [&] { return log_text().contains(QStringLiteral("worker started")); }));
    w.controller().cancel();
    // The worker's last line comes after its late events in the sink: once it is shown, every
    // late event has been delivered too.
    ASSERT_TRUE(window_download_test::wait_until(
        [&] { return log_text().contains(QStringLiteral("late line")); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.log_panel().file_progress_label()->text().contains(QStringLiteral("late.bin")));
    EXPECT_TRUE(w.log_panel().external_link_queue.isEmpty());
    EXPECT_FALSE(
        w.log_panel().external_log_output()->toPlainText().contains(QStringLiteral("Late link")));
    EXPECT_TRUE(w.log_panel().missed_key_terms_buffer.isEmpty());
}

TEST_F(WindowTest, CharacterFilterEditsReachTheHolderOnlyWhileADownloadIsActive) {
    MainWindow& w = make_window();
    w.form().character_input()->setText(QStringLiteral("Tifa"));
    EXPECT_TRUE(w.controller().character_filter_holder()->get_filters().isEmpty());

    HeldDownload download(w);
    ASSERT_TRUE(w.controller().is_download_active());
    // The edit reaches the holder at once; the handler runs no events of its own (a call
    // queued before the edit is still waiting when the edit has been handled).
    bool queued_call_ran = false;
    QMetaObject::invokeMethod(
        &w, [&queued_call_ran] { queued_call_ran = true; }, Qt::QueuedConnection);
    w.form().character_input()->setText(QStringLiteral(" Tifa, (Boa, Hancock)~ "));
    EXPECT_FALSE(queued_call_ran);
    const FilterList filters = w.controller().character_filter_holder()->get_filters();
    ASSERT_EQ(filters.size(), 2);
    EXPECT_EQ(filters[0].name, QStringLiteral("Tifa"));
    EXPECT_EQ(filters[1].name, QStringLiteral("Boa Hancock"));
    EXPECT_TRUE(filters[1].is_group);
    QCoreApplication::processEvents();
    EXPECT_TRUE(queued_call_ran);
}

}  // namespace
