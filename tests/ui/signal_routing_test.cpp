// Signal routing: the overall progress text, the activity of a download, a download session's
// worker queue drained by its timer, and the live character filter of a running download.

#include "download_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>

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

TEST_F(WindowTest, QueuedWorkerEventsReachTheLogThroughTheTimerInOrder) {
    MainWindow& w = make_window();
    std::atomic<bool> released{false};
    window_download_test::ScriptedDownload download(w, [&released](const WorkerOptions& options) {
        options.emitter.progress(QStringLiteral("first"));
        options.emitter.emit_event(QStringLiteral("no_such_kind"), {});
        options.emitter.progress(QStringLiteral("second"));
        options.emitter.file_download_status(true);
        while (!released.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_NE(w.controller().download_session(), nullptr);
    // The session's 100 ms timer drains its queue on the GUI thread.
    QTimer* pump = nullptr;
    for (QTimer* timer : w.controller().download_session()->findChildren<QTimer*>()) {
        if (timer->interval() == 100) {
            pump = timer;
        }
    }
    ASSERT_NE(pump, nullptr);
    EXPECT_TRUE(pump->isActive());
    EXPECT_EQ(pump->interval(), 100);

    const auto log_lines = [&w] {
        return w.log_panel().main_log_output()->toPlainText().split(QLatin1Char('\n'));
    };
    ASSERT_TRUE(window_download_test::wait_until(
        [&] { return log_lines().contains(QStringLiteral("second")); }));
    const QStringList lines = log_lines();
    const int first = lines.indexOf(QStringLiteral("first"));
    ASSERT_GE(first, 0);
    EXPECT_EQ(
        lines.mid(first, 3),
        (QStringList{QStringLiteral("first"),
                     QStringLiteral("⚠️ Unknown signal type from worker queue: no_such_kind"),
                     QStringLiteral("second")}));
    released = true;
    ASSERT_TRUE(window_download_test::wait_until(
        [&w] { return w.controller().download_session() == nullptr; }));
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
