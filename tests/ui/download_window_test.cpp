// The window downloading from the fake site: Start on a creator (post pool) and on a post,
// refused starts, pause and resume, cancel and a new start, the retry of failed files, the full
// reset, new filter names, and closing while a download runs. Every dialog is answered by the
// test's prompts object.

#include "download_fixture.h"

#include "engine/naming/known_names.h"
#include "engine/transfer/multipart_downloader.h"
#include "ui/download_status_panel.h"

#include <QButtonGroup>
#include <QCompleter>
#include <QHash>
#include <QPointer>
#include <QProgressBar>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <atomic>

namespace {

using namespace window_download_test;
using test_support::Fault;
using test_support::RecordedRequest;

// Drives a MainWindow against the fake site on loopback and checks a scenario from several sides:
// what the form and labels show, what the log collected, which files lie in the folder, and which
// requests the site received. A test first lays down posts and delays or faults, then fills the
// form, clicks Start and runs the event loop until the window is idle. Answers to dialogs have to
// be queued before the click that raises them. The log list and the request list grow over a whole
// test, so one that compares runs clears them or takes a count first.
class WindowDownload : public QuickRetryDownloadWindowTest {
  protected:
    // Starts with Start and waits until the window is idle again.
    void run_to_end(MainWindow& w) {
        // A refused start leaves the window idle, so the wait below then returns at once. Callers
        // therefore check the summary or the files as well.
        w.form().download_btn()->click();
        // A fatal assertion leaves just this helper, not the calling test: after a timeout the
        // caller goes on and its own checks fail too. The main log is printed to show where the
        // download stood.
        ASSERT_TRUE(wait_until([&w] { return idle(w); })) << main_log(w).toStdString();
    }

    // Matches by prefix, so one call can cover a range of posts: "/data/1" counts the files of
    // posts 100 to 109 but none of post 900. Repeated requests for the same file count again.
    int file_requests(const QString& prefix) const {
        int n = 0;
        for (const RecordedRequest& r : server_.requests()) {
            n += r.path.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    // The (downloaded, skipped) numbers of the last summary block with this status.
    std::optional<std::pair<int, int>> summary_counts(const QString& status) const {
        // A summary block is logged as one entry with its lines joined by newlines, so the status
        // and the two numbers are found in the same string.
        static const QRegularExpression counts(
            QStringLiteral("Summary: Downloaded Files=(\\d+), Skipped Files=(\\d+)"));
        // Searches from the newest entry back, so after several runs the numbers are those of the
        // last one.
        for (int i = logs_.size() - 1; i >= 0; --i) {
            if (logs_[i].contains(QStringLiteral("🏁 Download %1!").arg(status))) {
                const QRegularExpressionMatch m = counts.match(logs_[i]);
                // An entry with the status but without the numbers does not end the search; an
                // older one may still match.
                if (m.hasMatch()) {
                    return std::make_pair(m.captured(1).toInt(), m.captured(2).toInt());
                }
            }
        }
        // An empty result differs from any pair, so a comparison with make_pair(3, 0) also fails
        // when no summary was logged.
        return std::nullopt;
    }
    // Counts log entries, not occurrences inside one. Tests use it to show that an end was
    // reported exactly once, or not at all.
    int summaries(const QString& status) const {
        int n = 0;
        for (const QString& line : logs_) {
            n += line.contains(QStringLiteral("🏁 Download %1!").arg(status)) ? 1 : 0;
        }
        return n;
    }
};

// A file that cannot be opened and an empty one both give an empty array. The fake site's files
// are 3000 bytes long, so an empty result never passes for served content.
QByteArray contents_of(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The index gives the post's id: "Alpha" is post 100 and "Foxtrot" post 105. Six posts of two
// files make the 12 in the expected summary.
const QStringList kTitles = {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"};

// Several workers share the posts here, so the test looks for lost files (the folder's list), for
// files fetched twice (the request counts) and for an end reported twice (the summaries).
TEST_F(WindowDownload, CreatorOnThePostPoolLandsEveryFileOnceAndEndsIdle) {
    QJsonArray posts;
    QStringList expected;
    for (int i = 0; i < kTitles.size(); ++i) {
        const QString id = QString::number(100 + i);
        posts.append(post_with_files(id, kTitles[i], 2));
        // The post's folder is its title in lower case, so for i = 0 the two entries are
        // "alpha/100_1.jpg" and "alpha/100_2.jpg".
        expected << QStringLiteral("%1/%2_1.jpg").arg(kTitles[i].toLower(), id)
                 << QStringLiteral("%1/%2_2.jpg").arg(kTitles[i].toLower(), id);
    }
    // files_below returns a sorted list and the lists are compared item by item, so the order has
    // to agree.
    expected.sort();
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), posts);
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 3);

    run_to_end(w);
    EXPECT_EQ(files_below(download_dir_), expected);
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Threading: Multi-threaded (posts)")));
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Number of Post Worker Threads: 3")));
    // The log list is searched for a whole entry, so the block must be joined just as the window
    // logs it.
    EXPECT_TRUE(logs_.contains(finish_summary_lines(12, 0, false).join(QLatin1Char('\n'))));
    EXPECT_EQ(summaries(QStringLiteral("Finished")), 1);
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 12 downloaded, 0 skipped."));
    for (const QString& file : expected) {
        // Turns the saved path back into the served one: "alpha/100_1.jpg" gives the name
        // "100_1.jpg", its part before the underscore gives "100", and the request path is
        // "/data/100/100_1.jpg".
        const QString id = file.section(QLatin1Char('/'), 1).section(QLatin1Char('_'), 0, 0);
        EXPECT_EQ(server_.request_count(
                      QStringLiteral("/data/%1/%2").arg(id, file.section(QLatin1Char('/'), 1))),
                  1)
            << file.toStdString();
    }
    // Idle: the options are usable again, Pause and Cancel are not.
    EXPECT_TRUE(w.form().link_input()->isEnabled());
    EXPECT_FALSE(w.form().pause_btn()->isEnabled());
    EXPECT_FALSE(w.controller().is_download_active());
}

// Follows one post through its running state and its end. The same labels and buttons are looked
// at before and after, so the delayed first file has to outlast the checks in the middle.
TEST_F(WindowDownload, SinglePostShowsItsProgressAndUsesTheCustomFolder) {
    server_.set_posts(
        QStringLiteral("patreon"), QStringLiteral("42"),
        QJsonArray{post_with_files(QStringLiteral("500"), QStringLiteral("Single"), 3)});
    // The first file is slow, so the running state can be looked at.
    server_.add_fault(QStringLiteral("/data/500/500_1.jpg"), Fault::delay(1500));
    MainWindow& w = make_window();
    // Asks for 25 threads on purpose: for a single post the number applies to its files, and the
    // log line below shows it held to 10.
    fill_form(w, post_url(QStringLiteral("500")), 25);
    ASSERT_TRUE(w.form().custom_folder_widget()->isVisible());
    // The field's text is not taken as it stands: the outer spaces and the colon go, and the files
    // land in "My Folder".
    w.form().custom_folder_input()->setText(QStringLiteral("  My: Folder "));

    w.form().download_btn()->click();
    // One post, its files on up to 10 threads; its progress is shown while it runs.
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Mode: Single Post")));
    EXPECT_TRUE(
        logs_.contains(QStringLiteral("     ↳ File Downloads: Up to 10 concurrent file(s)")));
    EXPECT_TRUE(logs_.contains(QStringLiteral("✅ Single download thread (for posts) started.")));
    // The lines above are in the log as soon as the click returns, but this text comes from the
    // running post and needs the event loop, so it is waited for.
    EXPECT_TRUE(wait_until([&w] {
        return w.log_panel().progress_label()->text() ==
               QStringLiteral("Progress: Processing post 1...");
    })) << w.log_panel().progress_label()->text().toStdString();
    EXPECT_FALSE(w.form().download_btn()->isEnabled());
    EXPECT_FALSE(w.form().link_input()->isEnabled());
    EXPECT_TRUE(w.form().cancel_btn()->isEnabled());
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));
    EXPECT_EQ(files_below(download_dir_),
              (QStringList{"My Folder/500_1.jpg", "My Folder/500_2.jpg", "My Folder/500_3.jpg"}));
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 3 downloaded, 0 skipped."));
}

// Each case spoils one thing in a form that would otherwise start, so the outcome can be put down
// to that one thing. No answers are queued for the boxes, and the expected log lines show that the
// questions then end in a refusal.
TEST_F(WindowDownload, RefusedStartsShowTheirBoxAndSendNothing) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(1, 1));
    struct Case {
        const char* name;
        std::function<void(MainWindow&)> setup;
        QString title;  // the box shown; empty: none
        QString log_line;
    };
    // Neither level of this path exists. After the loop it still must not, because the question
    // was asked but not agreed to.
    const QString missing_dir = temp_.filePath(QStringLiteral("not/there"));
    const std::vector<Case> cases = {
        {"thread count empty", [](MainWindow& w) { w.form().thread_count_input()->clear(); },
         "Thread Count Error", ""},
        {"no address", [](MainWindow& w) { w.form().link_input()->clear(); }, "Input Error", ""},
        {"no folder", [](MainWindow& w) { w.form().dir_input()->clear(); }, "Input Error", ""},
        {"not a site",
         [](MainWindow& w) { w.form().link_input()->setText("https://example.com/a"); },
         "Input Error", ""},
        {"folder not created",
         [missing_dir](MainWindow& w) { w.form().dir_input()->setText(missing_dir); },
         "Create Directory?",
         "❌ Download cancelled: Output directory does not exist and was not created."},
        {"start after end",
         [](MainWindow& w) {
             // Page 5 to page 2 is a range that runs backwards. Both fields are valid numbers by
             // themselves, so it is their order that is refused.
             w.form().start_page_input()->setText("5");
             w.form().end_page_input()->setText("2");
         },
         "Page Range Error", ""},
        {"manga with a page range",
         [](MainWindow& w) {
             // The character filter is empty here too, yet exactly one box is expected, the one on
             // the page range. That check therefore has to come before the one on the missing
             // filter, which the next case reaches.
             w.form().manga_mode_checkbox()->setChecked(true);
             w.form().start_page_input()->setText("1");
             w.form().end_page_input()->setText("2");
         },
         "Manga Mode & Page Range Warning",
         "❌ Download cancelled by user due to Manga Mode & Page Range warning."},
        {"manga without a filter",
         [](MainWindow& w) { w.form().manga_mode_checkbox()->setChecked(true); },
         "Manga Mode Filter Warning", "❌ Download cancelled due to Manga Mode filter warning."},
        {"many threads", [](MainWindow& w) { w.form().thread_count_input()->setText("60"); },
         "Thread Count Advisory",
         "ℹ️ User opted to change thread count from 60 after advisory."},
        {"new filter name", [](MainWindow& w) { w.form().character_input()->setText("Tifa"); }, "",
         "❌ Download cancelled by user at new name confirmation stage."},
        {"cookies ticked, none to be had",
         [](MainWindow& w) { w.form().use_cookie_checkbox()->setChecked(true); }, "Cookie Error",
         "❌ Download not started: 'cookies.txt' in the application folder (" +
             QDir::toNativeSeparators(app_dir()) +
             ") gives no cookies (Cookie file 'cookies.txt' not found at expected location.)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow& w = make_window();
        fill_form(w, creator_url(), 4);
        // Runs after fill_form, which would otherwise write valid values over the spoiled field.
        c.setup(w);
        // Cleared after the form was edited, so that what is counted below comes from the click on
        // Start.
        prompts_->messages.clear();
        logs_.clear();
        w.form().download_btn()->click();
        // The empty title belongs to the new filter name, whose question goes through the
        // confirm-add-all prompt and is not recorded among the message boxes.
        if (c.title.isEmpty()) {
            EXPECT_TRUE(prompts_->messages.isEmpty());
        } else {
            ASSERT_EQ(prompts_->messages.size(), 1);
            EXPECT_EQ(prompts_->messages[0].title, c.title);
        }
        if (!c.log_line.isEmpty()) {
            EXPECT_TRUE(logs_.contains(c.log_line)) << logs_.join("\n").toStdString();
        }
        EXPECT_EQ(w.controller().download_session(), nullptr);
        EXPECT_TRUE(w.form().download_btn()->isEnabled());
        EXPECT_FALSE(logs_.contains(log_separator_line()));  // no summary block
        // A request wrongly sent by a background thread could arrive a little after the click, so
        // the loop runs for a moment before the server is asked.
        spin_for(50);
        // The request list is not cleared between the cases, so this also catches a late request
        // of an earlier case.
        EXPECT_TRUE(server_.requests().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(missing_dir));

    // The advisory's "change" puts the focus on the thread count with its text selected.
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 60);
    w.form().download_btn()->click();
    // focusWidget() names the focus child of this window, which holds even when the desktop has
    // not made the window the active one.
    EXPECT_EQ(w.focusWidget(), w.form().thread_count_input());
    EXPECT_EQ(w.form().thread_count_input()->selectedText(), QStringLiteral("60"));

    // A running download refuses a second one.
    HeldDownload running(w);
    // Drops the advisory box of the start above, so that the single message counted next is the
    // refusal.
    prompts_->messages.clear();
    // HeldDownload hands its session to the controller without going through Start, so the button
    // is still enabled and the click gets as far as the controller's own check for a running
    // download.
    w.form().download_btn()->click();
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Busy"));
    // The refusal must leave the first session in place, neither replaced nor dropped.
    EXPECT_EQ(w.controller().download_session(), running.session());
}

// Asking for 500 threads raises two boxes in a row: first the cap to 200, then the advisory,
// because 200 is still a high number.
TEST_F(WindowDownload, ThreadCountAboveTheLimitIsCappedInTheField) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(2, 1));
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 500);
    // Answers are used in the order the boxes come. OK accepts the cap, and the first custom
    // button of the advisory goes on with 200 threads; swapped, they would answer the wrong boxes.
    prompts_->answers << FakePrompts::standard(QMessageBox::Ok) << FakePrompts::custom(0);
    run_to_end(w);
    ASSERT_EQ(prompts_->messages.size(), 2);
    EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("High Thread Count Warning"));
    EXPECT_EQ(prompts_->messages[1].title, QStringLiteral("Thread Count Advisory"));
    // The capped number is written back, so the field and the worker count in the log agree.
    EXPECT_EQ(w.form().thread_count_input()->text(), QStringLiteral("200"));
    EXPECT_TRUE(
        main_log(w).contains(QStringLiteral("⚠️ User attempted 500 threads, capped to 200.")));
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Number of Post Worker Threads: 200")));
    EXPECT_EQ(files_below(download_dir_).size(), 2);
}

// Checks that pausing stops new requests, not just the display: the server's request count has to
// stand still, then all 55 files must come after the resume.
TEST_F(WindowDownload, PauseHoldsTheListingAndResumeFinishes) {
    // Two pages of posts; the first page is slow so Pause comes while the listing runs.
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(55, 1));
    // The delay holds for the first listing request alone, so the pages asked for after the resume
    // come at normal speed.
    server_.add_fault(FakeSiteServer::posts_path(QStringLiteral("patreon"), QStringLiteral("42")),
                      Fault::delay(1000).first(1));
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 4);
    w.form().download_btn()->click();
    // The session is in place when the click returns. No event loop runs before Pause is clicked,
    // so the pause falls inside the one-second delay of the first page.
    ASSERT_TRUE(w.controller().is_download_active());
    w.form().pause_btn()->click();
    EXPECT_TRUE(w.controller().is_paused());
    EXPECT_TRUE(
        logs_.contains(QStringLiteral("ℹ️ Download paused by user. Some settings can now "
                                      "be changed for subsequent operations.")));
    // The paused state: Resume offered, the pause list usable, the address locked.
    EXPECT_EQ(w.form().pause_btn()->text(), QStringLiteral("▶️ Resume Download"));
    EXPECT_TRUE(w.form().character_input()->isEnabled());
    EXPECT_TRUE(w.form().skip_words_input()->isEnabled());
    EXPECT_TRUE(w.form().radio_images()->isEnabled());
    EXPECT_FALSE(w.form().radio_only_audio()->isEnabled());
    EXPECT_FALSE(w.form().link_input()->isEnabled());
    EXPECT_FALSE(w.form().download_btn()->isEnabled());

    // Whatever was under way when Pause came settles: the listing comes to its pause point and
    // says so (a page it had asked for already is answered first). From then on nothing new is
    // asked for.
    ASSERT_TRUE(wait_until([this] {
        // Two texts are accepted because the listing can meet the pause at more than one point,
        // depending on how far it had come.
        return std::any_of(logs_.begin(), logs_.end(), [](const QString& line) {
            return line.contains(QLatin1String("Post fetching loop paused...")) ||
                   line.contains(QLatin1String("Post fetching paused..."));
        });
    })) << logs_.join('\n').toStdString();
    // Taken once the listing has said that it is paused. Taken earlier, a page request already on
    // its way would be mistaken for a new one.
    const int before = server_.requests().size();
    // Twice as long as the delayed first page, so a request that slipped past the pause has time
    // to show up.
    spin_for(2000);
    EXPECT_EQ(server_.requests().size(), before);
    // A paused download still owns the window's session, so the window must not pass for idle.
    EXPECT_FALSE(idle(w));

    // The same button resumes; its text tells which of the two a click will do.
    w.form().pause_btn()->click();
    EXPECT_FALSE(w.controller().is_paused());
    EXPECT_EQ(w.form().pause_btn()->text(), QStringLiteral("⏸️ Pause Download"));
    EXPECT_TRUE(logs_.contains(QStringLiteral("ℹ️ Download resumed by user.")));
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));
    EXPECT_EQ(files_below(download_dir_).size(), 55);
    // Nothing was skipped, which shows that the pause neither lost a post nor led to one being
    // handled twice.
    EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(55, 0));
}

// Cancel has two stages that are checked apart: the form is free at once, while the summary comes
// later, when the running tasks have stopped.
TEST_F(WindowDownload, CancelKeepsAddressAndFolderAndReportsTheFilesActuallySaved) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(12, 1));
    for (int i = 0; i < 12; ++i) {
        // One arg() call fills both places, giving "/data/100/100_1.jpg". With 300 ms a file and
        // two workers, twelve files need at least 1.8 s, so a cancel after the third finds work
        // left to stop.
        server_.add_fault(QStringLiteral("/data/%1/%1_1.jpg").arg(100 + i), Fault::delay(300));
    }
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 2);
    // Occurs in no title or file name used here, so it filters nothing. It is a mark in the form,
    // to see that the reset clears it.
    w.form().skip_words_input()->setText(QStringLiteral("zzz"));
    w.form().download_btn()->click();
    ASSERT_TRUE(wait_until([this] { return files_below(download_dir_).size() >= 3; }));

    w.form().cancel_btn()->click();
    // At once: the form is reset but for the address and the folder, the window is idle, and
    // the progress line says that the download is stopping. The end comes later, queued.
    EXPECT_EQ(w.form().link_input()->text(), creator_url());
    EXPECT_EQ(w.form().dir_input()->text(), download_dir_);
    EXPECT_EQ(w.form().skip_words_input()->text(), QString());
    // The thread count was filled in as 2; 4 shows that it went back to its default like the other
    // options.
    EXPECT_EQ(w.form().thread_count_input()->text(), QStringLiteral("4"));
    EXPECT_TRUE(w.form().download_btn()->isEnabled());
    EXPECT_FALSE(w.form().cancel_btn()->isEnabled());
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Progress: Cancelling... waiting for running tasks to stop."));
    EXPECT_EQ(summaries(QStringLiteral("Cancelled by user")), 0);
    EXPECT_TRUE(
        logs_.contains(QStringLiteral("✅ Soft UI reset complete. Preserved URL and "
                                      "Directory (if provided).")));

    ASSERT_TRUE(wait_until([this] { return summaries(QStringLiteral("Cancelled by user")) > 0; }));
    // Goes on for a moment after the first summary, so that a second one would be seen.
    spin_for(300);
    EXPECT_EQ(summaries(QStringLiteral("Cancelled by user")), 1);
    const auto counts = summary_counts(QStringLiteral("Cancelled by user"));
    ASSERT_TRUE(counts.has_value());
    const QStringList saved = files_below(download_dir_);
    // Tasks may still finish a file between the click and the end. The folder is read after the
    // summary, and the number has to include those files as well.
    EXPECT_EQ(counts->first, saved.size()) << saved.join(", ").toStdString();
    EXPECT_GE(counts->first, 3);
    // Fewer than all twelve, otherwise the download would have run to its end and the cancel shown
    // nothing.
    EXPECT_LT(counts->first, 12);
    EXPECT_TRUE(
        w.log_panel().progress_label()->text().startsWith(QStringLiteral("Cancelled by user: ")));
    // The bar ends where the download stopped, short of the whole.
    const QProgressBar* bar = w.log_panel().status_panel()->progress_bar();
    EXPECT_LT(bar->value(), bar->maximum());
    EXPECT_EQ(w.controller().download_session(), nullptr);
}

TEST_F(WindowDownload, ACancelledDownloadsLateLinksAndMissedPostsNoLongerReachTheViews) {
    MainWindow& w = make_window();
    // Turns the external links on, so that an empty view at the end means the late link was held
    // back and not that links were off anyway.
    w.form().external_links_checkbox()->setChecked(true);
    // Written on the worker's thread and read by the test's, hence atomic. It is declared before
    // the download because the work keeps a reference to it.
    std::atomic<bool> reported_before{false};
    // The post reports once while it runs and once more after the cancel, on the real route
    // (its emitter, the session's queue and signals).
    window_download_test::ScriptedDownload download(w, [&](const WorkerOptions& options) {
        options.emitter.missed_character_post(QStringLiteral("Tifa"), QStringLiteral("no match"));
        options.emitter.progress(QStringLiteral("early line"));
        // Set after both calls above, so once it reads true the early events have been handed to
        // the emitter.
        reported_before = true;
        // Keeps the post running until the cancel. What follows is then certain to be emitted by a
        // download that has already been cancelled.
        while (!options.run->cancellation_event->is_set()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        options.emitter.external_link(QStringLiteral("Late post"), QStringLiteral("late link"),
                                      QStringLiteral("https://late.localhost/x"),
                                      QStringLiteral("Other"));
        options.emitter.missed_character_post(QStringLiteral("Aerith"), QStringLiteral("no match"));
        // Emitted last: when this line has reached the log, the link and the missed post emitted
        // before it have had their turn, and their absence from the views means something.
        options.emitter.progress(QStringLiteral("late line of the cancelled post"));
    });
    // The flag alone says that the events were emitted, not shown. Waiting for "early line" as
    // well makes sure they came through the session's queue, and the missed post was emitted ahead
    // of it.
    ASSERT_TRUE(
        wait_until([&] { return reported_before.load() && main_log(w).contains("early line"); }));
    // A copy, so the comparison after the cancel is with the state before it: one entry, "Tifa",
    // and no "Aerith" added.
    const QStringList missed_before = w.log_panel().missed_key_terms_buffer;
    ASSERT_EQ(missed_before.size(), 1);

    w.form().cancel_btn()->click();
    ASSERT_TRUE(wait_until([this] { return summaries(QStringLiteral("Cancelled by user")) > 0; }));
    // Its lines still arrive (the late line came before its end); its links and missed posts
    // belong to a download the window has left and are not shown.
    EXPECT_TRUE(main_log(w).contains(QStringLiteral("late line of the cancelled post")));
    EXPECT_EQ(w.log_panel().missed_key_terms_buffer, missed_before);
    EXPECT_TRUE(w.log_panel().external_link_queue.isEmpty());
    EXPECT_FALSE(w.log_panel().external_log_output()->toPlainText().contains("late link"));
}

// Two downloads overlap here: the old one is still winding down while the new one runs. The ids
// 100 to 109 and 900 to 902 keep their requests apart in the server's list.
TEST_F(WindowDownload, NewStartRightAfterACancelCountsOnlyItsOwnPosts) {
    // The old creator's files are slow: both of its workers are inside a request when Cancel
    // comes.
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(10, 1, 100));
    for (int i = 0; i < 10; ++i) {
        server_.add_fault(QStringLiteral("/data/%1/%1_1.jpg").arg(100 + i), Fault::delay(1500));
    }
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("43"), creator_posts(3, 1, 900));
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 2);
    w.form().download_btn()->click();
    // Two workers and one file per post: two requests mean that both workers are waiting for their
    // 1.5 s answers.
    ASSERT_TRUE(wait_until([this] { return file_requests(QStringLiteral("/data/1")) >= 2; }));
    // The old download's requests up to the cancel. The same number at the end proves that it took
    // up no further post.
    const int old_requests = file_requests(QStringLiteral("/data/1"));
    // The window lets go of this session at the cancel and it may be deleted later; the QPointer
    // turns null then instead of dangling.
    const QPointer<DownloadSession> old_session = w.controller().download_session();
    ASSERT_FALSE(old_session.isNull());

    w.form().cancel_btn()->click();
    const QString second_dir = temp_.filePath(QStringLiteral("second"));
    QDir().mkpath(second_dir);
    // Cancel keeps the old address and folder in the form, so both have to be replaced before the
    // new start.
    w.form().link_input()->setText(creator_url(QStringLiteral("43")));
    w.form().dir_input()->setText(second_dir);
    // Started without waiting for the old download to end, which is the point of the test.
    w.form().download_btn()->click();
    ASSERT_NE(w.controller().download_session(), nullptr);
    // The window's session is the new one by now, so this waits for the new download and says
    // nothing about the old.
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));

    // Exactly the three files of the second creator: a file finished by the old download must not
    // be added to these numbers.
    EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(3, 0));
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 3 downloaded, 0 skipped."));
    EXPECT_EQ(files_below(second_dir).size(), 3);
    // Once the old download has ended (its end signalled), and for a moment after: it asked
    // for no new file and its end never reached the window.
    ASSERT_TRUE(
        wait_until([&old_session] { return old_session.isNull() || !old_session->is_running(); }));
    spin_for(300);
    EXPECT_EQ(file_requests(QStringLiteral("/data/1")), old_requests);
    // The old session's end must not write a summary or overwrite the progress text of the
    // download that followed it.
    EXPECT_EQ(summaries(QStringLiteral("Cancelled by user")), 0);
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Finished: 3 downloaded, 0 skipped."));
}

// A file that fails in all its attempts is offered for a retry after the download, and the retry
// has to save it under the name it would have had in the first place.
TEST_F(WindowDownload, FileCutShortEveryTimeIsRetriedAtItsFirstPath) {
    // Shared by the server's condition and the prompt hook, so one flag switches the site from
    // broken to whole. It is atomic because requests and prompts need not be handled on the same
    // thread.
    auto cutting = std::make_shared<std::atomic<bool>>(true);
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"),
                      QJsonArray{post_with_files(QStringLiteral("600"), QStringLiteral("Cut"), 2)});
    server_.add_fault(
        QStringLiteral("/data/600/600_2.jpg"),
        Fault::cut_short(100).when([cutting](const RecordedRequest&) { return cutting->load(); }));
    MainWindow& w = make_window();
    fill_form(w, post_url(QStringLiteral("600")), 2);
    // Without subfolders both files land directly in the download folder, which makes a changed
    // name easy to see.
    w.form().use_subfolders_checkbox()->setChecked(false);
    // The question comes when the download has ended; the site is whole again by then.
    prompts_->on_message = [cutting](const PromptRequest& request) {
        if (request.title == QStringLiteral("Retry Failed Downloads?")) {
            cutting->store(false);
        }
    };
    // Queued before the start, because the question is raised while the event loop runs in the
    // wait below.
    prompts_->answers << FakePrompts::standard(QMessageBox::Yes);
    w.form().download_btn()->click();
    ASSERT_TRUE(wait_until([this] { return !prompts_->messages.isEmpty(); }));
    // The reference is used up before the event loop runs again; another box would be appended to
    // the list and could move its entries.
    const PromptRequest& question = prompts_->messages.first();
    EXPECT_EQ(question.title, QStringLiteral("Retry Failed Downloads?"));
    EXPECT_TRUE(question.text.startsWith(
        QStringLiteral("1 file(s) failed with potentially recoverable errors (e.g., ")));
    EXPECT_TRUE(question.text.contains(QStringLiteral("600_2.jpg")));
    EXPECT_EQ(question.default_standard_button, QMessageBox::Yes);
    // idle() asks for neither a download session nor a retry session, so this wait covers the
    // retry too.
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));

    EXPECT_TRUE(logs_.contains(QStringLiteral("🔄 Starting retry session for 1 file(s)...")));
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Summary: 1 Succeeded, 0 Failed.")));
    // The plain names and no third entry: the cut attempts left nothing behind and the retry did
    // not have to pick another name.
    EXPECT_EQ(files_below(download_dir_), (QStringList{"600_1.jpg", "600_2.jpg"}));
    QFile file(QDir(download_dir_).filePath(QStringLiteral("600_2.jpg")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compares the whole content, since a file with the right name could still be the cut one.
    EXPECT_EQ(file.readAll(), bytes_of(QStringLiteral("600_2.jpg")));
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Retry Finished. Succeeded: 1, Failed: 0. Ready for new task."));
    // In Qt a doubled ampersand in a button's text shows as a single one; one alone would mark a
    // shortcut key.
    EXPECT_EQ(w.form().cancel_btn()->text(), QStringLiteral("❌ Cancel && Reset UI"));
    // The status under the log tells the outcome after the retry, not the download's alone.
    QLabel* status = w.log_panel().status_panel()->status_label();
    // The numbers of both passes are added up: 600_1.jpg from the download and 600_2.jpg from the
    // retry make 2, of which 1 is named as the retry's.
    EXPECT_TRUE(status->text().startsWith(
        QStringLiteral("Finished: 2 downloaded, 0 skipped (1 saved by the retry). · ")))
        << status->text().toStdString();

    // A new Start no longer shows that outcome, whether it goes ahead or is refused.
    w.form().link_input()->clear();
    // With the address cleared this start is refused, and the old outcome still has to go.
    w.form().download_btn()->click();
    ASSERT_EQ(prompts_->messages.last().title, QStringLiteral("Input Error"));
    EXPECT_EQ(status->text(), QString());
}

// As with a download, cancelling a retry frees the window at once while the summary comes later,
// when the task has ended.
TEST_F(WindowDownload, CancelDuringTheRetryLeavesTheWindowIdleAndTheRetryReportsItsEnd) {
    auto cutting = std::make_shared<std::atomic<bool>>(true);
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"),
                      QJsonArray{post_with_files(QStringLiteral("650"), QStringLiteral("Cut"), 1)});
    const QString path = QStringLiteral("/data/650/650_1.jpg");
    server_.add_fault(path, Fault::cut_short(100).when(
                                [cutting](const RecordedRequest&) { return cutting->load(); }));
    // The retried file is slow to come.
    server_.add_fault(path, Fault::delay(2000).when(
                                [cutting](const RecordedRequest&) { return !cutting->load(); }));
    MainWindow& w = make_window();
    fill_form(w, post_url(QStringLiteral("650")), 1);
    // The first box to appear makes the site whole. From then on the cut no longer applies and the
    // two-second delay does, as the two conditions are opposites.
    prompts_->on_message = [cutting](const PromptRequest&) { cutting->store(false); };
    prompts_->answers << FakePrompts::standard(QMessageBox::Yes);
    w.form().download_btn()->click();
    // The retry session exists only after the question was answered, so its presence also shows
    // that the queued Yes was used.
    ASSERT_TRUE(wait_until([&w] { return w.controller().retry_session() != nullptr; }));
    EXPECT_EQ(w.form().cancel_btn()->text(), QStringLiteral("❌ Cancel Retry"));
    EXPECT_FALSE(w.form().download_btn()->isEnabled());
    ASSERT_TRUE(server_.wait_for_requests(path, 5, std::chrono::seconds(60)));

    w.form().cancel_btn()->click();
    EXPECT_TRUE(w.form().download_btn()->isEnabled());
    // The window gives up the session right at the cancel, although the retry has yet to report
    // its end.
    EXPECT_EQ(w.controller().retry_session(), nullptr);
    EXPECT_EQ(w.form().cancel_btn()->text(), QStringLiteral("❌ Cancel && Reset UI"));
    // The retry still ends as usual, with its summary, once its task has ended.
    EXPECT_EQ(logged(QStringLiteral("🏁 Retry session finished.")), 0);
    // logged() returns a count, which becomes true with the first such line.
    ASSERT_TRUE(wait_until([this] { return logged(QStringLiteral("🏁 Retry session finished.")); }));
    EXPECT_EQ(logged_starting_with(QStringLiteral("   Summary: ")), 1);
    // The number after "Succeeded:" is left open, because this test is about the end being told
    // and not about how the file fared.
    ASSERT_TRUE(wait_until([&w] {
        return w.log_panel().progress_label()->text().startsWith(
            QStringLiteral("Retry Finished. Succeeded: "));
    }));
    EXPECT_TRUE(idle(w));
}

// Builds the question's text straight from a job list, without a window or a download.
TEST(RetryQuestion, NamesTheFirstTenFilesThenHowManyMore) {
    QList<RetryJob> jobs;
    // Twelve jobs against ten names shown: files 1 to 10 are listed and "and 2 more" stands for 11
    // and 12.
    for (int i = 1; i <= 12; ++i) {
        RetryJob job;
        job.file_info.name = QStringLiteral("api_%1.jpg").arg(i);
        // Only the first job has a forced name. The question has to show that one, the name the
        // file would be saved under, instead of the site's "api_1.jpg".
        job.forced_filename_override = i == 1 ? QStringLiteral("Styled 1.jpg") : QString();
        jobs << job;
    }
    const QString text = DownloadController::retry_question_text(jobs);
    EXPECT_TRUE(text.startsWith(QStringLiteral(
        "12 file(s) failed with potentially recoverable errors (e.g., IncompleteBody).\n\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Styled 1.jpg")));
    EXPECT_TRUE(text.contains(QStringLiteral("api_10.jpg")));
    EXPECT_FALSE(text.contains(QStringLiteral("api_11.jpg")));
    EXPECT_TRUE(text.contains(QStringLiteral("and 2 more")));
    EXPECT_TRUE(text.endsWith(
        QStringLiteral("Would you like to attempt to download these failed files again?")));
    // Exactly ten files is the edge: all are named, so there must be no line about more.
    EXPECT_FALSE(DownloadController::retry_question_text(jobs.mid(0, 10)).contains("more"));
}

TEST_F(WindowDownload, ResetAfterTwoRunsLetsTheNextRunDownloadAgain) {
    server_.set_posts(
        QStringLiteral("patreon"), QStringLiteral("42"),
        QJsonArray{post_with_files(QStringLiteral("700"), QStringLiteral("Again"), 1)});
    const QString file_path = QStringLiteral("/data/700/700_1.jpg");
    // One window for all the runs, because the memory that the reset clears lives as long as the
    // window does.
    MainWindow& w = make_window();
    auto run_into = [&](const QString& name) {
        const QString folder = temp_.filePath(name);
        QDir().mkpath(folder);
        fill_form(w, post_url(QStringLiteral("700")), 1);
        // Has to come after fill_form, which puts the default download folder into this field.
        w.form().dir_input()->setText(folder);
        run_to_end(w);
        return folder;
    };
    EXPECT_EQ(files_below(run_into(QStringLiteral("one"))).size(), 1);
    // A second folder gets its own files, also within one window session.
    const QString two = run_into(QStringLiteral("two"));
    ASSERT_EQ(files_below(two).size(), 1);
    EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(1, 0));
    // Within one folder the run remembers what it saved there, but only while the file is
    // there: with the file and the folder's archive gone, the content is saved again; its events
    // reach the log once each.
    const QString saved = QDir(two).filePath(files_below(two).first());
    ASSERT_TRUE(QFile::remove(saved));
    // The file and the archive are two separate records of the same save; with both removed, just
    // the window's memory could still claim that the file is there.
    ASSERT_TRUE(QDir(QDir(two).filePath(QStringLiteral(".tolvex"))).removeRecursively());
    logs_.clear();
    EXPECT_EQ(files_below(run_into(QStringLiteral("two"))).size(), 1);
    EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(1, 0));
    // The start empties the main log, so this one entry belongs to the latest run. A higher count
    // would mean that an event was delivered more than once.
    EXPECT_EQ(main_log(w).count(QStringLiteral("--- Processing Post 700 ")), 1);
    // Removes the file but leaves the archive that the last run wrote, which sets up the final run
    // into "two" after the reset.
    ASSERT_TRUE(QFile::remove(saved));

    logs_.clear();
    w.log_panel().reset_button()->click();
    // Three runs saved a file, but the third wrote the same path as the second. That leaves two
    // names and two hashes, one for each folder.
    EXPECT_TRUE(
        logs_.contains(QStringLiteral("   Cleared 2 downloaded filename(s) from session memory.")));
    EXPECT_TRUE(
        logs_.contains(QStringLiteral("   Cleared 2 downloaded file hash(es) from session "
                                      "memory.")));
    EXPECT_EQ(w.form().link_input()->text(), QString());
    EXPECT_EQ(w.log_panel().progress_label()->text(), QStringLiteral("Progress: Idle"));
    EXPECT_FALSE(main_log(w).contains(QStringLiteral("🚀 Starting")));
    // Reset keeps the folders' archives: they are the folders' records, not the run's.
    const QString one_archive = temp_.filePath(QStringLiteral("one/.tolvex/archive.sqlite"));
    EXPECT_TRUE(QFileInfo::exists(one_archive));

    // The site's request list goes on across the reset, so the next two runs are measured against
    // this number.
    const int requests_before = server_.request_count(file_path);
    // Folder "one" still has its file and its archive. The archive alone is enough to skip it
    // without a request, although the window's memory is empty.
    EXPECT_EQ(files_below(run_into(QStringLiteral("one"))).size(), 1);
    EXPECT_EQ(server_.request_count(file_path), requests_before);
    EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(0, 1));
    // Folder "two" has an archive that lists the file, but the file is gone, so it is asked for
    // once more and saved.
    EXPECT_EQ(files_below(run_into(QStringLiteral("two"))).size(), 1);
    EXPECT_TRUE(QFileInfo::exists(saved));
    EXPECT_EQ(server_.request_count(file_path), requests_before + 1);
    EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(1, 0));
}

// In one window session, files deleted or damaged in the folder between two Starts are
// fetched and saved again: a digest the folder's content memory holds counts as saved only
// while a file with that content is in the folder. The same with "Only new posts".
TEST_F(WindowDownload, FilesDeletedOrDamagedBetweenStartsAreSavedAgain) {
    // Post 100 is the newest: "Only new posts" lists it and 101, and stops at 102.
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(4, 2));
    // The window is kept over both rounds, so its memory of earlier saves is in play when the
    // files are removed.
    MainWindow& w = make_window();
    for (const bool only_new : {false, true}) {
        SCOPED_TRACE(only_new ? "only new posts" : "every post");
        // A folder for each round, so that the files and the archive of the first do not decide
        // what the second one skips.
        const QString folder =
            temp_.filePath(only_new ? QStringLiteral("only-new") : QStringLiteral("every-post"));
        QDir().mkpath(folder);
        fill_form(w, creator_url(), 2);
        w.form().dir_input()->setText(folder);
        w.form().only_new_posts_checkbox()->setChecked(only_new);
        run_to_end(w);
        const QStringList saved = files_below(folder);
        // Four posts of two files. The first run into an empty folder saves all of them, also with
        // "Only new posts" ticked.
        ASSERT_EQ(saved.size(), 8);
        QHash<QString, QByteArray> content;
        QHash<QString, QString> path_of;  // by file name
        for (const QString& relative : saved) {
            content.insert(relative, contents_of(QDir(folder).filePath(relative)));
            // The folder part depends on the post's title, so the files to remove are looked up by
            // their bare name, the part after the last slash.
            path_of.insert(relative.section(QLatin1Char('/'), -1), relative);
        }
        // A baseline, as the server's list is not cleared: the second run must add nothing to it
        // and the third exactly four.
        const int requests_after_first = file_requests(QStringLiteral("/data/"));
        run_to_end(w);
        EXPECT_EQ(file_requests(QStringLiteral("/data/")), requests_after_first);
        // A Start with nothing new says so, and why.
        EXPECT_EQ(w.log_panel().progress_label()->text(),
                  only_new ? QStringLiteral("Finished: nothing new since the last run.")
                           : QStringLiteral("Finished: 0 downloaded, 8 skipped (8 file(s) "
                                            "already in the folder)."));

        // The three files removed and the one damaged below belong to posts 100 and 101, the two
        // that a run for only new posts still lists. Damage in a later post would go unseen in the
        // second round.
        for (const QString& gone : {QStringLiteral("100_1.jpg"), QStringLiteral("100_2.jpg"),
                                    QStringLiteral("101_1.jpg")}) {
            ASSERT_TRUE(QFile::remove(QDir(folder).filePath(path_of.value(gone))));
        }
        {
            // The inner scope closes the file, so the ten bytes are on disk before the next run
            // looks at it.
            QFile damaged(QDir(folder).filePath(path_of.value(QStringLiteral("101_2.jpg"))));
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write("0123456789");
        }
        logs_.clear();
        run_to_end(w);
        // Three deleted files and one damaged one make four requests; the four intact files are
        // not asked for.
        EXPECT_EQ(file_requests(QStringLiteral("/data/")), requests_after_first + 4);
        EXPECT_EQ(logged_starting_with(QStringLiteral("   -> Skip Saving Duplicate (Hash Match)")),
                  0);
        // The deleted files are back whole; the damaged one is left as it is (a file is never
        // replaced) and its content is saved beside it under a free name.
        const QStringList after = files_below(folder);
        // Eight names as before, the damaged file among them, plus the fresh copy beside it: nine.
        EXPECT_EQ(after.size(), 9) << after.join(QStringLiteral(", ")).toStdString();
        // Collects what is in the folder regardless of names, because the new copy of the damaged
        // file has a name the test does not foresee.
        QSet<QByteArray> contents_after;
        for (const QString& relative : after) {
            contents_after.insert(contents_of(QDir(folder).filePath(relative)));
        }
        for (const QString& relative : saved) {
            EXPECT_TRUE(contents_after.contains(content.value(relative))) << relative.toStdString();
            // The damaged file is left out here: its old path still holds the ten bytes, and its
            // real content was found through the set above.
            if (!relative.endsWith(QLatin1String("101_2.jpg"))) {
                EXPECT_EQ(contents_of(QDir(folder).filePath(relative)), content.value(relative))
                    << relative.toStdString();
            }
        }
        // Must hold before the next line looks inside the result, which is empty when no summary
        // was logged.
        ASSERT_TRUE(summary_counts(QStringLiteral("Finished")).has_value());
        EXPECT_EQ(summary_counts(QStringLiteral("Finished"))->first, 4);
    }
}

// The addresses of the downloads started are remembered, the most recent first and each once,
// and the address field offers them as any part of one is typed, also after a restart.
TEST_F(WindowDownload, StartedAddressesAreOfferedAgain) {
    server_.set_posts(
        QStringLiteral("patreon"), QStringLiteral("42"),
        QJsonArray{post_with_files(QStringLiteral("900"), QStringLiteral("Again"), 1)});
    MainWindow& w = make_window();
    // The creator's address is used first and last, so the list must move it to the front rather
    // than hold it twice: three starts, two entries.
    const QStringList started = {creator_url(), post_url(QStringLiteral("900")), creator_url()};
    for (const QString& address : started) {
        fill_form(w, address, 1);
        run_to_end(w);
    }
    // Refused starts are not remembered.
    w.form().link_input()->setText(QStringLiteral("https://example.com/not-a-site"));
    w.form().download_btn()->click();
    const QStringList expected = {creator_url(), post_url(QStringLiteral("900"))};
    EXPECT_EQ(w.form().recent_addresses(), expected);
    QCompleter* completer = w.form().address_completer();
    ASSERT_EQ(w.form().link_input()->completer(), completer);
    // Upper case and from the middle of the address: the match must ignore case and must not be
    // tied to the start of the text.
    completer->setCompletionPrefix(QStringLiteral("POST/900"));
    EXPECT_EQ(completer->completionCount(), 1);
    EXPECT_EQ(completer->currentCompletion(), post_url(QStringLiteral("900")));

    // Closed and destroyed before the next window is made, so what that one offers can only come
    // from the stored settings.
    window_->close();
    window_.reset();
    MainWindow& again = make_window();
    EXPECT_EQ(again.form().recent_addresses(), expected);
    again.form().address_completer()->setCompletionPrefix(QStringLiteral("user/42"));
    // Both addresses contain "user/42", the creator's at its end and the post's before
    // "/post/900".
    EXPECT_EQ(again.form().address_completer()->completionCount(), 2);
}

TEST_F(WindowDownload, ResetIsRefusedWhileADownloadRuns) {
    MainWindow& w = make_window();
    // Any text would do; it shows whether the refused reset touched the form.
    w.form().link_input()->setText(QStringLiteral("kept"));
    HeldDownload running(w);
    // Called directly, so the refusal is tested in the reset itself and does not depend on a
    // button being disabled.
    w.reset_application_state();
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Reset Error"));
    EXPECT_EQ(w.form().link_input()->text(), QStringLiteral("kept"));
}

TEST_F(WindowDownload, NewFilterNamesAddSkipOrCancel) {
    server_.set_posts(
        QStringLiteral("patreon"), QStringLiteral("42"),
        QJsonArray{post_with_files(QStringLiteral("800"), QStringLiteral("Tifa art"), 1)});
    MainWindow& w = make_window();
    const QString known_file = w.known_names_file();
    // Makes one start with a given answer to the new-name question. The folder does not exist yet,
    // so the message box answered with Yes is the one that offers to create it.
    auto start_with = [&](const ConfirmAddAllResult& answer, const QString& folder) {
        fill_form(w, post_url(QStringLiteral("800")), 1);
        w.form().dir_input()->setText(temp_.filePath(folder));  // missing: created on the way
        w.form().character_input()->setText(QStringLiteral("Tifa"));
        w.form().set_char_filter_scope(
            option_text(CharFilterScope::Title));  // the post's title names her
        prompts_->messages.clear();
        // Assigned, not appended: an answer left over from the start before would otherwise be
        // taken for this one's question.
        prompts_->answers = {FakePrompts::standard(QMessageBox::Yes)};
        prompts_->confirm_add_all_answers = {answer};
        logs_.clear();
        w.form().download_btn()->click();
    };

    // Cancel: nothing starts, nothing is added.
    start_with(ConfirmAddAllResult{CONFIRM_ADD_ALL_CANCEL_DOWNLOAD, {}}, QStringLiteral("c"));
    // This list is not cleared by start_with, so the count and the index 0 below refer to the
    // first start just because they are checked right after it.
    ASSERT_EQ(prompts_->confirm_add_all_calls.size(), 1);
    EXPECT_EQ(prompts_->confirm_add_all_calls[0].size(), 1);
    EXPECT_EQ(prompts_->confirm_add_all_calls[0][0].name, QStringLiteral("Tifa"));
    EXPECT_EQ(w.controller().download_session(), nullptr);
    EXPECT_TRUE(logs_.contains(
        QStringLiteral("❌ Download cancelled by user at new name confirmation stage.")));
    EXPECT_TRUE(w.known_names_store().isEmpty());

    // Skip: the download runs with the filter, the known list stays as it was.
    start_with(ConfirmAddAllResult{CONFIRM_ADD_ALL_SKIP_ADDING, {}}, QStringLiteral("s"));
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));
    EXPECT_TRUE(logs_.contains(
        QStringLiteral("ℹ️ User chose not to add new names to Known.txt for this session.")));
    EXPECT_TRUE(w.known_names_store().isEmpty());
    // The filter's name becomes the folder, which shows that the filter was applied although the
    // name was not added to the known ones.
    EXPECT_EQ(files_below(temp_.filePath(QStringLiteral("s"))), QStringList{"Tifa/800_1.jpg"});

    // Add: the name is in Known.txt at once, while the download still starts; the lines the
    // checks logged (folder created, name added) stay in the log that the start emptied.
    const FilterList parsed = _parse_character_filters(QStringLiteral("Tifa"));
    // Holds the file back for 800 ms so that the download is still under way while the known names
    // and the log are looked at.
    server_.add_fault(QStringLiteral("/data/800/800_1.jpg"), Fault::delay(800).first(1));
    start_with(ConfirmAddAllResult{CONFIRM_ADD_ALL_ACCEPTED, parsed}, QStringLiteral("a"));
    ASSERT_NE(w.controller().download_session(), nullptr);
    QFile known(known_file);
    // Read from disk and not from the window's store, to show that the name was written out before
    // the download ended.
    ASSERT_TRUE(known.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(known.readAll()).split(QLatin1Char('\n')).contains("Tifa"));
    ASSERT_EQ(w.known_names_store().entries().size(), 1);
    EXPECT_EQ(w.known_names_store().entries().first().name, QStringLiteral("Tifa"));
    const QString log_text = main_log(w);
    EXPECT_TRUE(log_text.contains(QStringLiteral("ℹ️ Created directory: ") +
                                  temp_.filePath(QStringLiteral("a"))));
    EXPECT_TRUE(log_text.contains(
        QStringLiteral("ℹ️ User chose to add 1 new entry/entries to Known.txt.")));
    EXPECT_TRUE(log_text.contains(QStringLiteral("✅ Added 'Tifa' to known names list.")));
    EXPECT_TRUE(log_text.contains(QStringLiteral("🚀 Starting Download @ ")));
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));
}

// The second click comes from inside the first one, while its folder question is open and no
// session exists yet. A check for a running download would not stop it.
TEST_F(WindowDownload, SecondClickWhileStartingIsIgnored) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(1, 1));
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 2);
    w.form().dir_input()->setText(temp_.filePath(QStringLiteral("fresh")));
    // While the folder question shows, the user clicks Start again.
    prompts_->on_message = [&w](const PromptRequest& request) {
        // Limited to this one question, so a box raised for another reason would not set off
        // further clicks.
        if (request.title == QStringLiteral("Create Directory?")) {
            w.form().download_btn()->click();
        }
    };
    prompts_->answers << FakePrompts::standard(QMessageBox::Yes);
    w.form().download_btn()->click();
    ASSERT_TRUE(wait_until([&w] { return idle(w); }));
    // One box in all: the inner click brought neither a second folder question nor a "Busy"
    // message.
    EXPECT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(logged_starting_with(QStringLiteral("🚀 Starting Download @ ")), 1);
    EXPECT_EQ(summaries(QStringLiteral("Finished")), 1);
}

TEST_F(WindowDownload, FailedLaunchIsReportedAsAFailure) {
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), creator_posts(1, 1));
    MainWindow& w = make_window();
    fill_form(w, creator_url(), 3);
    // A pool of no workers cannot be launched.
    w.controller().adjust_session_request_for_tests = [](DownloadSessionRequest& request) {
        // The form's own value of 3 passes the checks; the request is changed after them, so the
        // failure happens at the launch itself.
        request.post_workers = 0;
    };
    w.form().download_btn()->click();
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Start Error"));
    EXPECT_TRUE(
        prompts_->messages[0].text.startsWith(QStringLiteral("Failed to start process:\n")));
    EXPECT_EQ(logged_starting_with(QStringLiteral("❌ CRITICAL ERROR preparing download: ")), 1);
    EXPECT_EQ(logged_starting_with(QStringLiteral("❌ Download could not be started: ")), 1);
    // An end signal of the failed session might still be queued; it gets time to arrive before the
    // missing summary is checked.
    spin_for(200);
    EXPECT_EQ(summaries(QStringLiteral("Finished")), 0);
    EXPECT_EQ(w.log_panel().progress_label()->text(),
              QStringLiteral("Start failed. Ready for new task."));
    // The failed session must not stay with the controller, or the next start would be refused as
    // busy.
    EXPECT_TRUE(idle(w));
    EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(WindowDownload, ModeChangeWhilePausedKeepsThePausedDownloadsLog) {
    MainWindow& w = make_window();
    HeldDownload running(w);
    // HeldDownload sets the session without a start, so the window has not been told that
    // something runs. Without this signal Pause would stay disabled and the click below do
    // nothing.
    Q_EMIT w.controller().run_state_changed(RunState::Running);
    Q_EMIT w.log_signal(QStringLiteral("line of the paused download"));
    w.form().pause_btn()->click();
    ASSERT_TRUE(w.controller().is_paused());
    ASSERT_TRUE(w.form().radio_only_archives()->isEnabled());
    // Outside a download this click empties the log, as the end of the test shows; here it must
    // not.
    w.form().radio_only_archives()->click();
    EXPECT_TRUE(main_log(w).contains(QStringLiteral("line of the paused download")));
    // This mode also gives the log another heading, but the paused download's lines have to stay
    // in it.
    w.form().radio_only_links()->click();
    EXPECT_TRUE(main_log(w).contains(QStringLiteral("line of the paused download")));
    EXPECT_EQ(w.log_panel().progress_log_label()->text(), QStringLiteral("📜 Extracted Links Log:"));

    // Between downloads the mode change empties the log as before.
    w.form().pause_btn()->click();  // resume
    // Lets the held post return, which ends the session. Idle is signalled by hand only after
    // that.
    running.release();
    ASSERT_TRUE(wait_until([&running] { return !running.session()->is_running(); }));
    Q_EMIT w.controller().run_state_changed(RunState::Idle);  // what the end of a download does
    w.form().radio_only_archives()->click();
    EXPECT_FALSE(main_log(w).contains(QStringLiteral("line of the paused download")));
}

TEST_F(WindowDownload, CookieFileChosenWithBrowseIsReadAsAFile) {
    server_.set_posts(
        QStringLiteral("patreon"), QStringLiteral("42"),
        QJsonArray{post_with_files(QStringLiteral("900"), QStringLiteral("Cookie"), 1)});
    // The name has an equals sign on purpose: taken as cookie text it would read as a cookie "my"
    // with the value "cookies.txt".
    const QString cookie_file = temp_.filePath(QStringLiteral("my=cookies.txt"));
    {
        QFile file(cookie_file);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One line in the Netscape cookie format, with tabs between the fields: domain, whether
        // subdomains count, path, secure, expiry (0 for a session cookie), name and value. It
        // comes out as "sid=abc".
        file.write(".tolvex.net.localhost\tTRUE\t/\tTRUE\t0\tsid\tabc\n");
    }
    MainWindow& w = make_window();
    fill_form(w, post_url(QStringLiteral("900")), 1);
    w.form().use_cookie_checkbox()->setChecked(true);
    prompts_->open_file_answer = cookie_file;
    w.form().cookie_browse_button()->click();
    // Unticked and ticked again: the field shows the path, now editable.
    w.form().use_cookie_checkbox()->setChecked(false);
    w.form().use_cookie_checkbox()->setChecked(true);
    ASSERT_EQ(w.form().cookie_text_input()->text(), cookie_file);
    run_to_end(w);
    EXPECT_TRUE(logs_.contains(QStringLiteral("     ↳ Cookie File Selected: my=cookies.txt")));
    const QList<RecordedRequest> requests = server_.requests();
    // The loop below would pass without checking anything if no request had been made.
    ASSERT_FALSE(requests.isEmpty());
    for (const RecordedRequest& r : requests) {
        // Checks the listing as well as the file, since both go out with the session's cookies.
        EXPECT_EQ(r.cookie(), QStringLiteral("sid=abc")) << r.path.toStdString();
    }
}

// Closes the window in the three states that have work in the background. Each part uses a creator
// of its own, so the delays and posts of one do not touch the next.
TEST_F(WindowDownload, ClosingWhileListingDownloadingOrRetryingEndsCleanly) {
    // Listing: the first page takes long.
    {
        server_.set_posts(QStringLiteral("patreon"), QStringLiteral("1"), creator_posts(3, 1, 10));
        server_.add_fault(
            FakeSiteServer::posts_path(QStringLiteral("patreon"), QStringLiteral("1")),
            Fault::delay(3000));
        MainWindow& w = make_window();
        fill_form(w, creator_url(QStringLiteral("1")), 4);
        w.form().download_btn()->click();
        ASSERT_TRUE(w.controller().is_download_active());
        // Answers the question that closing raises while a download runs.
        prompts_->answers = {FakePrompts::standard(QMessageBox::Yes)};
        EXPECT_TRUE(w.close());
        EXPECT_TRUE(logs_.contains(QStringLiteral("   Thread pool shutdown complete.")));
        // Destroys the closed window before the next part makes its own.
        window_.reset();
    }
    // Downloading: a file that takes long, on the backend thread.
    {
        server_.set_posts(QStringLiteral("patreon"), QStringLiteral("2"), creator_posts(2, 1, 20));
        server_.add_fault(QStringLiteral("/data/20/20_1.jpg"), Fault::delay(3000));
        MainWindow& w = make_window();
        // Without multithreading the posts are handled on the single backend thread, which is
        // stopped in another way than the pool; the log line below tells them apart.
        fill_form(w, creator_url(QStringLiteral("2")), 4, /*multithreading=*/false);
        w.form().download_btn()->click();
        // Waits until the server has the request, so the close finds the thread inside a transfer
        // that takes three seconds.
        ASSERT_TRUE(server_.wait_for_requests(QStringLiteral("/data/20/20_1.jpg"), 1,
                                              std::chrono::seconds(60)));
        prompts_->answers = {FakePrompts::standard(QMessageBox::Yes)};
        logs_.clear();
        EXPECT_TRUE(w.close());
        EXPECT_TRUE(
            logs_.contains(QStringLiteral("   Signaled single download thread to interrupt.")));
        window_.reset();
    }
    // Retrying: the retried file takes long; a retry asks nothing at close.
    {
        auto cutting = std::make_shared<std::atomic<bool>>(true);
        server_.set_posts(
            QStringLiteral("patreon"), QStringLiteral("3"),
            QJsonArray{post_with_files(QStringLiteral("30"), QStringLiteral("R"), 1)});
        server_.add_fault(QStringLiteral("/data/30/30_1.jpg"),
                          Fault::cut_short(50).when(
                              [cutting](const RecordedRequest&) { return cutting->load(); }));
        server_.add_fault(QStringLiteral("/data/30/30_1.jpg"),
                          Fault::delay(3000).when(
                              [cutting](const RecordedRequest&) { return !cutting->load(); }));
        MainWindow& w = make_window();
        fill_form(w, post_url(QStringLiteral("30"), QStringLiteral("3")), 1);
        prompts_->messages.clear();
        prompts_->on_message = [cutting](const PromptRequest&) { cutting->store(false); };
        prompts_->answers = {FakePrompts::standard(QMessageBox::Yes)};
        w.form().download_btn()->click();
        ASSERT_TRUE(wait_until([&w] { return w.controller().retry_session() != nullptr; }));
        // Counts the boxes shown so far, the retry question among them. An unchanged number after
        // the close means that nothing more was asked.
        const int asked = prompts_->messages.size();
        EXPECT_TRUE(w.close());
        EXPECT_EQ(prompts_->messages.size(), asked);
        EXPECT_TRUE(logs_.contains(QStringLiteral("   Final thread pool check: Shutting down...")));
        window_.reset();
    }
}

}  // namespace

// The two re-run ticks of the advanced settings: "Skip files saved by earlier runs" starts on
// and "Only new posts" off; a change is stored at once and a new window starts with it.
TEST_F(WindowDownload, ReRunTicksAreStoredAtOnce) {
    {
        MainWindow& w = make_window();
        ASSERT_NE(w.form().skip_saved_by_earlier_runs_checkbox(), nullptr);
        ASSERT_NE(w.form().only_new_posts_checkbox(), nullptr);
        EXPECT_TRUE(w.form().skip_saved_by_earlier_runs_checkbox()->isChecked());
        EXPECT_FALSE(w.form().only_new_posts_checkbox()->isChecked());
        EXPECT_TRUE(w.form().values().use_archive);
        EXPECT_FALSE(w.form().values().only_new_posts);

        // Both are set to the opposite of their defaults, so the next window cannot show the right
        // state by chance.
        w.form().skip_saved_by_earlier_runs_checkbox()->setChecked(false);
        w.form().only_new_posts_checkbox()->setChecked(true);
        // Read while the window is still open, so the value was written by the change itself.
        EXPECT_EQ(stored(SKIP_SAVED_BY_EARLIER_RUNS_KEY), QVariant(false));
        EXPECT_EQ(stored(ONLY_NEW_POSTS_KEY), QVariant(true));
        EXPECT_FALSE(w.form().values().use_archive);
        EXPECT_TRUE(w.form().values().only_new_posts);
    }
    // Destroyed without close(), so the new window's state cannot depend on a save at closing.
    window_.reset();
    MainWindow& again = make_window();
    EXPECT_FALSE(again.form().skip_saved_by_earlier_runs_checkbox()->isChecked());
    EXPECT_TRUE(again.form().only_new_posts_checkbox()->isChecked());
}

// A creator run twice into one folder from the window: with "Skip files saved by earlier runs"
// the second run asks for no file and its log says which file was skipped and where it is;
// without it every file is asked for again (and, the content being there, none is copied).
TEST_F(WindowDownload, SecondRunSkipsWhatTheFirstSavedWhileTheTickIsOn) {
    struct Case {
        const char* name;
        bool skip_saved;
        // Two posts of two files: with the tick none of the four is asked for again, without it
        // all four are.
        int second_run_requests;
    };
    // The ids differ between the cases, and the file contents are made from the names, so neither
    // a name nor a content of the first case can cause a skip in the second.
    int first_id = 100;
    for (const Case& c : {Case{"tick on", true, 0}, Case{"tick off", false, 4}}) {
        SCOPED_TRACE(c.name);
        server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"),
                          creator_posts(2, 2, first_id));
        // fill_form reads this member, so it has to be set before the form is filled. "tick on"
        // gives the folder "tick_on".
        download_dir_ = temp_.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        QDir().mkpath(download_dir_);
        window_.reset();
        MainWindow& w = make_window();
        w.form().skip_saved_by_earlier_runs_checkbox()->setChecked(c.skip_saved);
        fill_form(w, creator_url(), 2);
        run_to_end(w);
        ASSERT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(4, 0));
        const QStringList saved = files_below(download_dir_);
        ASSERT_EQ(saved.size(), 4);

        // Cleared so that the numbers below are those of the second run alone.
        server_.clear_requests();
        logs_.clear();
        run_to_end(w);
        EXPECT_EQ(file_requests(QStringLiteral("/data/")), c.second_run_requests);
        // The same summary in both cases, for different reasons: with the tick the files are
        // skipped before any request, without it they are fetched and then found to be in the
        // folder already.
        EXPECT_EQ(summary_counts(QStringLiteral("Finished")), std::make_pair(0, 4));
        EXPECT_EQ(files_below(download_dir_), saved);
        const QString first_file = QStringLiteral("%1_1.jpg").arg(first_id);
        QString saved_path;
        for (const QString& path : saved) {
            // The log line names the saved file by its path relative to the folder, so the path
            // that ends in the file's name, such as "100_1.jpg", is looked up first.
            if (path.endsWith(first_file)) {
                saved_path = path;
            }
        }
        const QString skip_line =
            QStringLiteral("   -> Skip (saved by an earlier run): '%1' → '%2'")
                .arg(first_file, saved_path);
        EXPECT_EQ(main_log(w).contains(skip_line), c.skip_saved) << main_log(w).toStdString();
        EXPECT_EQ(main_log(w).count(QStringLiteral("-> Skip (saved by an earlier run): ")),
                  c.skip_saved ? 4 : 0);
        // The archive file is there only when the tick is on; without it the runs leave none
        // behind.
        EXPECT_EQ(QFileInfo::exists(QDir(download_dir_).filePath(".tolvex/archive.sqlite")),
                  c.skip_saved);
        first_id += 100;
    }
}
