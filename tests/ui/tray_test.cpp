// The tray icon while a download runs, only where the desktop shows a tray: its tooltip follows
// the status line, its menu shows and hides the window, pauses and resumes, and quits with the
// window's own question; the icon goes at the end and the window is never left hidden. Closing
// the window behaves as it always did, with a tray or without one.

#include "download_fixture.h"

#include "ui/download_status_panel.h"
#include "ui/download_tray.h"

#include <QAction>

namespace {

using namespace window_download_test;

class TrayTest : public DownloadWindowTest {
  protected:
    MainWindow& make_window_with_tray(bool tray_shown) {
        MainWindowOptions options;
        options.app_dir = app_dir();
        options.prompts = prompts_;
        options.color_scheme_watcher =
            new ColorSchemeWatcher(QDBusConnection(QStringLiteral("tolvex-tests-no-bus")));
        options.tray_available = [tray_shown] { return tray_shown; };
        QDir().mkpath(options.app_dir);
        window_ = std::make_unique<MainWindow>(options);
        QObject::connect(window_.get(), &MainWindow::log_signal,
                         [this](const QString& line) { logs_ << line; });
        window_->resize(1200, 800);
        window_->show();
        return *window_;
    }

    // A creator of three posts whose files come slowly: the download runs for a while.
    void start_slow_download(MainWindow& w) {
        QJsonArray posts = creator_posts(3, 1);
        server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), posts);
        for (const QJsonValue& post : posts) {
            server_.add_fault(
                QStringLiteral("/data") + post.toObject()["file"].toObject()["path"].toString(),
                test_support::Fault::throttle(6000));
        }
        fill_form(w, creator_url(), 1);
        w.form().download_btn()->click();
        const QLabel* line = w.log_panel().status_panel()->status_label();
        ASSERT_TRUE(wait_until([&] { return line->text().startsWith(QStringLiteral("Posts ")); }));
    }

    int exit_questions() const {
        return static_cast<int>(std::count_if(
            prompts_->messages.begin(), prompts_->messages.end(),
            [](const PromptRequest& r) { return r.title == QStringLiteral("Confirm Exit"); }));
    }
};

TEST_F(TrayTest, TrayFollowsTheDownloadAndItsMenuActs) {
    MainWindow& w = make_window_with_tray(true);
    DownloadTray& tray = w.tray();
    EXPECT_FALSE(tray.shown());
    start_slow_download(w);
    ASSERT_TRUE(tray.shown());
    const QLabel* line = w.log_panel().status_panel()->status_label();
    ASSERT_TRUE(wait_until([&] { return tray.tooltip().contains(line->text()); }));
    EXPECT_TRUE(tray.tooltip().contains(QStringLiteral("Posts ")));

    // Pause and resume from the menu.
    EXPECT_EQ(tray.pause_resume_action()->text(), QStringLiteral("Pause Download"));
    tray.pause_resume_action()->trigger();
    ASSERT_TRUE(wait_until([&] { return line->text().startsWith(QStringLiteral("Paused")); }));
    EXPECT_EQ(tray.pause_resume_action()->text(), QStringLiteral("Resume Download"));
    ASSERT_TRUE(wait_until([&] { return tray.tooltip().contains(QStringLiteral("Paused")); }));
    tray.pause_resume_action()->trigger();
    ASSERT_TRUE(wait_until([&] { return !line->text().startsWith(QStringLiteral("Paused")); }));

    // Hide and show the window.
    EXPECT_EQ(tray.show_hide_action()->text(), QStringLiteral("Hide Window"));
    tray.show_hide_action()->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(tray.show_hide_action()->text(), QStringLiteral("Show Window"));
    tray.show_hide_action()->trigger();
    EXPECT_TRUE(w.isVisible());

    // Quit asks the window's question; "No" keeps the download.
    tray.quit_action()->trigger();
    EXPECT_EQ(exit_questions(), 1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.controller().is_download_active());

    // Hidden at the end: the icon goes and the window comes back.
    tray.show_hide_action()->trigger();
    ASSERT_FALSE(w.isVisible());
    ASSERT_TRUE(wait_until([&w] { return idle(w); })) << main_log(w).toStdString();
    EXPECT_FALSE(tray.shown());
    EXPECT_TRUE(w.isVisible());
}

// Without a tray there is no icon; with or without one, closing during a download asks as it
// always did (and "No" keeps the window and the download), and closing afterwards just closes.
TEST_F(TrayTest, ClosingBehavesAlikeWithAndWithoutATray) {
    for (bool tray_shown : {false, true}) {
        SCOPED_TRACE(tray_shown ? "with a tray" : "without a tray");
        prompts_->messages.clear();
        MainWindow& w = make_window_with_tray(tray_shown);
        start_slow_download(w);
        EXPECT_EQ(w.tray().shown(), tray_shown);
        EXPECT_FALSE(w.close());
        EXPECT_EQ(exit_questions(), 1);
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(w.controller().is_download_active());
        ASSERT_TRUE(wait_until([&w] { return idle(w); })) << main_log(w).toStdString();
        EXPECT_FALSE(w.tray().shown());
        EXPECT_TRUE(w.close());
        EXPECT_EQ(exit_questions(), 1);
        EXPECT_FALSE(w.isVisible());
        window_.reset();
        server_.clear_faults();
    }
}

}  // namespace
