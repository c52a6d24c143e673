// What the window tells of a download as it runs and when it ends, against the fake site: the
// progress bar and status line under the log (busy until the total is known, then the posts, the
// files saved / skipped / failed, bytes, speed, time left; "Paused" while paused), the end's
// status ("Finished with errors: ..." when files failed, with the failed files' line in the log),
// the desktop notification for a window that is not the active one, and the Open Folder button.

#include "download_fixture.h"

#include "engine/transfer/multipart_downloader.h"
#include "ui/desktop_notifier.h"
#include "ui/download_status_panel.h"

#include <QApplication>
#include <QProgressBar>
#include <QRegularExpression>
#include <QUrl>

namespace {

using namespace window_download_test;
using test_support::Fault;

class WindowProgress : public QuickRetryDownloadWindowTest {
  protected:
    // What the panel under the log showed, each time it changed.
    struct Shown {
        int bar_maximum = 0;
        int bar_value = 0;
        QString line;
    };
    // Runs the event loop until the window is idle again, noting every change of the panel.
    QList<Shown> watch_to_end(MainWindow& w) {
        QList<Shown> seen;
        const DownloadStatusPanel* panel = w.log_panel().status_panel();
        auto note = [&] {
            const Shown now{panel->progress_bar()->maximum(), panel->progress_bar()->value(),
                            panel->status_label()->text()};
            if (seen.isEmpty() || seen.last().line != now.line ||
                seen.last().bar_maximum != now.bar_maximum) {
                seen << now;
            }
            return idle(w);
        };
        EXPECT_TRUE(wait_until(note)) << main_log(w).toStdString();
        note();
        return seen;
    }
};

// Four posts, their files slow enough for several redraws, the first page of the listing slow
// enough for the busy bar to show; one file is missing on the server.
TEST_F(WindowProgress, BarAndStatusLineFollowTheDownloadToTheSummarysCounts) {
    QJsonArray posts = creator_posts(4, 1);
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), posts);
    server_.add_fault(FakeSiteServer::posts_path(QStringLiteral("patreon"), QStringLiteral("42")),
                      Fault::delay(700).first(1));
    const QString missing =
        QStringLiteral("/data") + posts[2].toObject()["file"].toObject()["path"].toString();
    server_.add_fault(missing, Fault::status_code(404));
    for (const QJsonValue& post : posts) {
        server_.add_fault(
            QStringLiteral("/data") + post.toObject()["file"].toObject()["path"].toString(),
            Fault::throttle(6000));
    }
    MainWindow& w = make_window();
    // The user has turned to another window.
    QWidget other;
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(wait_until([&w] { return !w.isActiveWindow(); }, 5000));
    fill_form(w, creator_url(), 1);
    QElapsedTimer clock;
    clock.start();
    w.form().download_btn()->click();
    const QList<Shown> seen = watch_to_end(w);
    const qint64 elapsed = clock.elapsed();
    ASSERT_GE(seen.size(), 3);

    QStringList lines;
    for (const Shown& s : seen) {
        lines << QStringLiteral("[%1/%2] %3").arg(s.bar_value).arg(s.bar_maximum).arg(s.line);
    }
    const std::string shown = lines.join('\n').toStdString();
    // While the listing runs the total is not known: a busy bar and "Posts 0/?".
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Shown& s) {
        return s.bar_maximum == 0 &&
               s.line.startsWith(QStringLiteral("Posts 0/? · Files: 0 saved"));
    })) << shown;
    // Then the bar counts the posts, the line tells the files, the bytes, the speed and the
    // time left.
    const QRegularExpression running(QStringLiteral(
        "^Posts [0-3]/4 · Files: [0-3] saved, 0 skipped, [01] failed · [0-9.]+ [KM]?B · "
        "[0-9.]+ [KM]?B/s · [0-9]+ s left$"));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Shown& s) {
        return s.bar_maximum == 4 && running.match(s.line).hasMatch();
    })) << shown;
    // At most four redraws a second (the first one at the start).
    EXPECT_LE(w.log_panel().status_panel()->redraw_count(), elapsed / 250 + 2);

    // The end: the counts of the summary, with the failed file apart.
    const QString status =
        QStringLiteral("Finished with errors: 3 downloaded, 0 skipped, 1 failed.");
    EXPECT_TRUE(logs_.contains(finish_summary_lines(3, 1, false).join(QLatin1Char('\n'))));
    EXPECT_TRUE(logs_.contains(QStringLiteral("❌ 1 file(s) failed: 1 × HTTP 404.")));
    EXPECT_EQ(w.log_panel().progress_label()->text(), status);
    EXPECT_TRUE(seen.last().line.startsWith(status + QStringLiteral(" · "))) << shown;
    EXPECT_EQ(seen.last().bar_maximum, 4);
    EXPECT_EQ(seen.last().bar_value, 4);

    // The window was not the active one: the desktop was told.
    ASSERT_EQ(notifications_->size(), 1);
    EXPECT_EQ(notifications_->first(),
              qMakePair(QStringLiteral("Tolvex Downloader"),
                        QStringLiteral("Download finished: 3 downloaded, 0 skipped, 1 failed")));

    // Open Folder opens the download folder with the desktop's opener; a refusal is logged.
    QPushButton* open = w.log_panel().status_panel()->open_folder_button();
    ASSERT_TRUE(open->isVisible());
    open->click();
    ASSERT_EQ(prompts_->opened_urls.size(), 1);
    EXPECT_EQ(prompts_->opened_urls.first(), QUrl::fromLocalFile(download_dir_));
    prompts_->open_url_answer = false;
    open->click();
    EXPECT_TRUE(logs_.contains(
        QStringLiteral("⚠️ Could not open the folder '%1'.").arg(download_dir_)));

    // Reset empties the panel.
    w.log_panel().reset_button()->click();
    EXPECT_FALSE(open->isVisible());
    EXPECT_TRUE(w.log_panel().status_panel()->status_label()->text().isEmpty());
}

// A download of one post with one large file: the posts tell nothing of the time left (their
// total is not reported for one post), but the file's announced size and the rate do; the
// status line tells it while the file comes.
TEST_F(WindowProgress, TimeLeftOfALargeFileFromItsSizeAndTheRate) {
    const QString path = QStringLiteral("/5/big.bin");
    PostJson post(QStringLiteral("500"));
    post.title(QStringLiteral("Big")).file(QStringLiteral("big.bin"), path);
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), QJsonArray{post.json()});
    server_.add_generated_file(QStringLiteral("/data") + path, 4 * 1024 * 1024);
    server_.add_fault(QStringLiteral("/data") + path, Fault::throttle(1024 * 1024));
    MainWindow& w = make_window();
    fill_form(w, post_url(QStringLiteral("500")), 1);
    w.form().download_btn()->click();
    const QList<Shown> seen = watch_to_end(w);
    QStringList lines;
    for (const Shown& s : seen) {
        lines << s.line;
    }
    // The file takes 4 s at 1 MB/s; the time left is told once the rate has settled.
    const QRegularExpression running(QStringLiteral(
        "^Posts 1/\\? · Files: 0 saved, 0 skipped, 0 failed · .* · ([0-9]+) s left$"));
    const auto told = std::find_if(
        seen.begin(), seen.end(), [&](const Shown& s) { return running.match(s.line).hasMatch(); });
    ASSERT_NE(told, seen.end()) << lines.join('\n').toStdString();
    const int left = running.match(told->line).captured(1).toInt();
    EXPECT_GE(left, 1);
    EXPECT_LE(left, 8);
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 1 downloaded, 0 skipped."));
}

// The active window is not notified; an end without failures reads "Finished: ...".
TEST_F(WindowProgress, ActiveWindowIsNotNotifiedAndACleanEndReadsFinished) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(2, 1));
    MainWindow& w = make_window();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(wait_until([&w] { return w.isActiveWindow(); }, 5000));
    fill_form(w, creator_url(), 2);
    w.form().download_btn()->click();
    watch_to_end(w);
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 2 downloaded, 0 skipped."));
    EXPECT_FALSE(std::any_of(logs_.begin(), logs_.end(),
                             [](const QString& line) { return line.contains("file(s) failed"); }));
    EXPECT_TRUE(notifications_->isEmpty());
}

// While paused the status line says so, and it goes on once resumed.
TEST_F(WindowProgress, PausedDownloadSaysPaused) {
    QJsonArray posts = creator_posts(3, 1);
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), posts);
    for (const QJsonValue& post : posts) {
        server_.add_fault(
            QStringLiteral("/data") + post.toObject()["file"].toObject()["path"].toString(),
            Fault::throttle(6000));
    }
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 1);
    w.form().download_btn()->click();
    const QLabel* line = w.log_panel().status_panel()->status_label();
    ASSERT_TRUE(wait_until([&] { return line->text().startsWith(QStringLiteral("Posts ")); }));
    w.form().pause_btn()->click();
    ASSERT_TRUE(wait_until([&] {
        return line->text().startsWith(QStringLiteral("Paused · Posts "));
    })) << line->text().toStdString();
    EXPECT_FALSE(line->text().contains(QStringLiteral("/s"))) << line->text().toStdString();
    w.form().pause_btn()->click();
    ASSERT_TRUE(wait_until([&] { return !line->text().startsWith(QStringLiteral("Paused")); }));
    ASSERT_TRUE(wait_until([&w] { return idle(w); })) << main_log(w).toStdString();
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 3 downloaded, 0 skipped."));
}

}  // namespace

namespace {

// The window remembers the folder of the last download that started: the next window's folder
// field reads it. A start that was refused remembers nothing.
TEST_F(WindowProgress, TheNextWindowStartsWithTheLastDownloadFolder) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(1, 1));
    {
        MainWindow& first = make_window();
        EXPECT_TRUE(first.form().dir_input()->text().isEmpty());
        fill_form(first, creator_url(), 2);
        first.form().download_btn()->click();
        ASSERT_TRUE(wait_until([&first] { return idle(first); })) << main_log(first).toStdString();
        // A refused start (no address) into another folder changes nothing.
        first.form().link_input()->clear();
        first.form().dir_input()->setText(temp_.filePath(QStringLiteral("elsewhere")));
        first.form().download_btn()->click();
        first.close();
    }
    MainWindow& next = make_window();
    EXPECT_EQ(next.form().dir_input()->text(), download_dir_);
}

// The end status of a download whose listing failed says what that means for what was asked
// for: later posts of a creator, or the one post of a post address.
TEST(DownloadEndStatus, SaysWhatAFailedListingMeansForTheAddress) {
    DownloadSessionEnd end;
    end.downloaded = 2;
    end.skipped = 1;
    end.posts_total = 3;
    end.listing_failed = true;
    const QString head =
        QStringLiteral("Finished with errors: 2 downloaded, 1 skipped, 0 failed. ");
    EXPECT_EQ(DownloadController::end_status_text(end, "https://tolvex.net/patreon/user/42"),
              head + "The post listing ended on an error, so later posts may be missing.");
    EXPECT_EQ(DownloadController::end_status_text(end, "https://tolvex.net/patreon/user/42/post/7"),
              head + "The post listing ended on an error before the post was found.");
    // The cause is named; "later posts" only once some were listed.
    end.listing_failure_cause = QStringLiteral("the site answered HTTP 503");
    EXPECT_EQ(DownloadController::end_status_text(end, "https://tolvex.net/patreon/user/42"),
              head +
                  "The post listing ended on an error (the site answered HTTP 503), so later "
                  "posts may be missing.");
    DownloadSessionEnd nothing_listed;
    nothing_listed.listing_failed = true;
    nothing_listed.listing_failure_cause = QStringLiteral("creator not found (HTTP 404)");
    EXPECT_EQ(
        DownloadController::end_status_text(nothing_listed, "https://tolvex.net/patreon/user/42"),
        QStringLiteral("Finished with errors: 0 downloaded, 0 skipped, 0 failed. The post "
                       "listing ended on an error (creator not found (HTTP 404)) before "
                       "any post was listed."));
    end.listing_failed = false;
    EXPECT_EQ(DownloadController::end_status_text(end, "https://tolvex.net/patreon/user/42/post/7"),
              QStringLiteral("Finished: 2 downloaded, 1 skipped."));
}

}  // namespace
