// The start of a download as data: refusals, questions, the run's shape, the summary block and
// the option set, driven by scripted answers instead of dialogs.

#include "engine/start/download_plan.h"

#include "engine/naming/names.h"

#include "tests/site/qt_printers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <deque>
#include <vector>

// Plans a download from form values and checks the outcome, with a scripted object answering where
// a person would. A fixture fills DownloadStartInputs with an acceptable creator start; a test
// changes a copy or the fixture's own, hands it to plan_download_start with a ScriptedQuestions,
// and compares the plan or refusal with what that object recorded. An unscripted question is
// rejected and an unscripted name offer cancels, so accepted answers must be queued before
// planning. A derived transcript class merges the separate records into one ordered list. The
// finish, launch and option texts are checked without the fixture.
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[';
    // The separator follows each text, the last one too: a list of a and b prints as ["a", "b", ].
    // The quotes keep leading spaces visible, which matters because many expected lines begin with
    // an indent.
    for (const QString& text : list) {
        *out << '"' << text.toStdString() << "\", ";
    }
    *out << ']';
}

namespace {

// An address without a post id gives a creator feed. PoolSummaryAndOptions expects the user id 42
// and the service name to be taken from its path.
const QString kCreator = QStringLiteral("https://tolvex.net/patreon/user/42");
// The trailing post/7 turns the start into a single post: the shape becomes SinglePost and the
// plan's target post id is "7".
const QString kPost = QStringLiteral("https://tolvex.net/patreon/user/42/post/7");

// Answers from a script; records everything it was asked and told.
class ScriptedQuestions : public DownloadStartQuestions {
  public:
    // Queue them in the order the questions come: the thread advisory, then the folder, then the
    // manga questions. Answers that no question takes stay in the queue, so an empty queue after
    // planning proves that each one was used.
    std::deque<bool> confirmations;  // taken in order; none left: reject
    // The default refuses the start. A test whose filter holds a name missing from the known names
    // must set skip or add, or planning ends with NewNamesCancelled.
    NewNamesChoice names_choice = NewNamesChoice::cancel_start();
    QStringList refused_names;  // additions that the known list refuses

    QStringList log_lines;
    std::vector<StartMessage> notices;
    // Kept in the order asked, so index 0 is the first question. Tests assert the size or the
    // kinds before they index into it.
    std::vector<StartQuestion> asked;
    // Holds one entry per offer, each with its whole candidate list, so a size of 1 means that the
    // names came in a single question.
    std::vector<FilterList> offered;
    // The arguments of one add_known_name call, kept whether or not the name was then accepted.
    struct Addition {
        QString name;
        bool is_group;
        QStringList aliases;
    };
    std::vector<Addition> additions;
    // Counts the closing call apart from the additions themselves: one start that adds several
    // names is expected to make it once, and a start that skips them not at all.
    int added_calls = 0;

    void log(const QString& line) override { log_lines << line; }
    void notify(const StartMessage& message) override { notices.push_back(message); }
    bool confirm(const StartQuestion& question) override {
        // Recorded before an answer is looked up, so a question rejected for want of a scripted
        // answer still shows in the list.
        asked.push_back(question);
        // Calling front() on an empty deque is undefined, so the empty case needs its own return.
        if (confirmations.empty()) {
            return false;
        }
        // Copied out first, because front() returns a reference that pop_front() invalidates.
        const bool answer = confirmations.front();
        confirmations.pop_front();
        return answer;
    }
    NewNamesChoice offer_new_names(const FilterList& candidates) override {
        offered.push_back(candidates);
        return names_choice;
    }
    std::optional<KnownNameEntry> add_known_name(const QString& name, bool is_group,
                                                 const QStringList& aliases) override {
        // Recorded ahead of the refusal check, so refused names are counted as well: the four
        // additions in NewNamesAreOfferedOnceAndAddedAsChosen include the refused "Ulti".
        additions.push_back({name, is_group, aliases});
        // The comparison is case-sensitive, so refused_names must spell a name just as the plan
        // passes it.
        if (refused_names.contains(name)) {
            return std::nullopt;
        }
        // Echoes the arguments back as the stored entry. The plan merges such entries into its own
        // copy of the known names, which is how added names become visible in the settings.
        return KnownNameEntry{name, is_group, aliases, std::nullopt};
    }
    void known_names_added() override { ++added_calls; }

    // Reduces the questions to their kinds in the order asked, so that one comparison checks
    // number, kind and order together.
    std::vector<StartQuestionKind> asked_kinds() const {
        std::vector<StartQuestionKind> kinds;
        for (const StartQuestion& q : asked) {
            kinds.push_back(q.kind);
        }
        return kinds;
    }
};

// GoogleTest builds a new fixture object for each test, so changes to the inputs, the script or
// the scratch folder never reach another test.
class DownloadPlanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // scratch folder that was not created.
        ASSERT_TRUE(temp_.isValid());
        in_.address = kCreator;
        in_.output_dir = temp_.path();
        // A fixed time makes the start line predictable: it is expected as "2024-03-09 14:05:07".
        // It also lets two plans be compared line by line.
        in_.now = QDateTime(QDate(2024, 3, 9), QTime(14, 5, 7));
    }

    // Works on the fixture's own inputs and script. A second call in the same test adds to the
    // records of the first, which is why most follow-up starts use their own ScriptedQuestions.
    DownloadStartResult plan() { return plan_download_start(in_, q_); }

    // Deleted with its contents when the fixture goes, so folders that an accepted start creates
    // below it need no cleanup of their own.
    QTemporaryDir temp_;
    DownloadStartInputs in_;
    ScriptedQuestions q_;
};

// An entry that is not a group and whose one alias is its own name. As a known name it keeps a
// filter of the same name from being offered; case does not matter there, so a known "tifa" covers
// the filter "Tifa".
FilterEntry single(const QString& name) {
    return FilterEntry{name, false, {name}, false};
}

// Each row spoils an otherwise acceptable start and states the kind, the box, the log line and the
// restore flag to expect. The script is empty unless a row fills it, so a row that reaches a
// question is refused by that question.
TEST_F(DownloadPlanTest, RefusedStartsGiveTheirBoxAndLineAndSayWhetherToRestore) {
    // A plain file that must exist before the folder rows run, since they use it as the output
    // folder or as a parent of it.
    QFile blocker(temp_.filePath(QStringLiteral("a_file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    struct Case {
        const char* name;
        // Gets the row's own copies of the inputs and the script, so rows cannot influence each
        // other and may stand in any order.
        std::function<void(DownloadStartInputs&, ScriptedQuestions&)> setup;
        StartRefusalKind kind;
        QString title;  // empty: no box
        // Only the beginning of the box text. The address refusals, for one, go on with example
        // addresses, which RefusedAddressesSayWhatAnAddressLooksLike checks.
        QString text;
        QString log_line;
        // The expected restore_idle. It differs even between refusals that come from a question:
        // true when the manga page range is declined, false when the missing manga filter is.
        bool restore;
    };
    const std::vector<Case> cases = {
        {"busy", [](auto& in, auto&) { in.download_active = true; }, StartRefusalKind::Busy, "Busy",
         "A download is already running.", "", false},
        {"empty thread count, multithreading off",
         [](auto& in, auto&) {
             // The text is checked even with multithreading off. Such a run would have one worker
             // whatever the count, yet an empty field still refuses the start.
             in.use_multithreading = false;
             in.thread_count_text = "";
         },
         StartRefusalKind::InvalidThreadCount, "Thread Count Error",
         "Invalid number of threads. Please enter a positive number.", "", true},
        {"thread count not a number", [](auto& in, auto&) { in.thread_count_text = "4x"; },
         StartRefusalKind::InvalidThreadCount, "Thread Count Error",
         "Invalid number of threads. Please enter a positive number.", "", true},
        {"no address", [](auto& in, auto&) { in.address = "   "; },
         StartRefusalKind::MissingAddress, "Input Error", "URL is required.", "", false},
        {"no folder", [](auto& in, auto&) { in.output_dir = " "; }, StartRefusalKind::MissingFolder,
         "Input Error", "Download Directory is required when not in 'Only Links' mode.", "", false},
        {"not a site address", [](auto& in, auto&) { in.address = "https://example.com/x"; },
         StartRefusalKind::InvalidAddress, "Input Error", "Invalid or unsupported URL format.", "",
         false},
        {"post address cut before its post id",
         [](auto& in, auto&) { in.address = "https://tolvex.net/patreon/user/1001/post/"; },
         StartRefusalKind::InvalidAddress, "Input Error",
         "This post address has no post id: https://tolvex.net/patreon/user/1001/post/", "", false},
        {"API post address cut before its post id",
         [](auto& in, auto&) { in.address = "https://drumel.org/api/v1/fanbox/user/7/post"; },
         StartRefusalKind::InvalidAddress, "Input Error",
         "This post address has no post id: https://drumel.org/api/v1/fanbox/user/7/post", "",
         false},
        {"folder not to be created",
         [this](auto& in, auto& q) {
             // Two levels are missing here. The check after the loop looks for the upper one, so a
             // folder created only in part would show too.
             in.output_dir = temp_.filePath("new/deeper");
             q.confirmations = {false};
         },
         StartRefusalKind::FolderDeclined, "", "",
         "❌ Download cancelled: Output directory does not exist and was not created.", false},
        {"folder cannot be created below a file",
         [this](auto& in, auto& q) {
             // No folder can be made below a file. The message names the file that blocks the
             // path, not the longer path that was entered.
             in.output_dir = temp_.filePath("a_file/below");
             // This yes is not used: the refusal comes before any folder question, as
             // ChecksThatRefuseComeBeforeAnyQuestion verifies with an empty list of questions.
             q.confirmations = {true};
         },
         StartRefusalKind::FolderUnusable, "Directory Error",
         "'" + temp_.filePath("a_file") + "' is a file, not a folder.",
         "❌ Download not started: '" + temp_.filePath("a_file") + "' is a file, not a folder.",
         false},
        {"folder is a file",
         [this](auto& in, auto& q) {
             in.output_dir = temp_.filePath("a_file");
             q.confirmations = {true};
         },
         StartRefusalKind::FolderUnusable, "Directory Error",
         "'" + temp_.filePath("a_file") + "' is a file, not a folder.",
         "❌ Download not started: '" + temp_.filePath("a_file") + "' is a file, not a folder.",
         false},
        {"start page 0", [](auto& in, auto&) { in.start_page_text = "0"; },
         StartRefusalKind::InvalidPageRange, "Page Range Error",
         "Invalid page range: Start page must be positive.", "", true},
        {"end page -2", [](auto& in, auto&) { in.end_page_text = "-2"; },
         StartRefusalKind::InvalidPageRange, "Page Range Error",
         "Invalid page range: End page must be positive.", "", true},
        {"start after end",
         [](auto& in, auto&) {
             in.start_page_text = "5";
             in.end_page_text = "2";
         },
         StartRefusalKind::InvalidPageRange, "Page Range Error",
         "Invalid page range: Start page cannot be greater than end page.", "", true},
        {"page not a number", [](auto& in, auto&) { in.end_page_text = "x1"; },
         StartRefusalKind::InvalidPageRange, "Page Range Error",
         "Invalid page range: End page must be a whole number.", "", true},
        {"manga with a page range, cancelled",
         [](auto& in, auto&) {
             // Both pages are given because a start page alone asks nothing in manga mode. No
             // filter is given either, so the kind also shows that the page range question comes
             // before the one about the missing filter.
             in.manga_mode = true;
             in.start_page_text = "1";
             in.end_page_text = "3";
         },
         StartRefusalKind::MangaPageRangeDeclined, "", "",
         "❌ Download cancelled by user due to Manga Mode & Page Range warning.", true},
        {"new names, cancelled", [](auto& in, auto&) { in.character_filter_text = "Tifa"; },
         StartRefusalKind::NewNamesCancelled, "", "",
         "❌ Download cancelled by user at new name confirmation stage.", true},
        {"manga without filter, cancelled", [](auto& in, auto&) { in.manga_mode = true; },
         StartRefusalKind::MangaFilterDeclined, "", "",
         "❌ Download cancelled due to Manga Mode filter warning.", false},
        {"advisory, change the value", [](auto& in, auto&) { in.thread_count_text = "41"; },
         StartRefusalKind::ThreadCountToChange, "", "",
         "ℹ️ User opted to change thread count from 41 after advisory.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadStartInputs in = in_;
        ScriptedQuestions q;
        c.setup(in, q);
        const DownloadStartResult r = plan_download_start(in, q);
        // ASSERT rather than EXPECT, as the lines below dereference the refusal.
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.refusal.has_value());
        EXPECT_EQ(r.refusal->kind, c.kind);
        // A refusal the user chose by answering a question has no box, only its log line; the
        // other kinds carry a message.
        if (c.title.isEmpty()) {
            EXPECT_FALSE(r.refusal->message.has_value());
        } else {
            ASSERT_TRUE(r.refusal->message.has_value());
            EXPECT_EQ(r.refusal->message->title, c.title);
            EXPECT_TRUE(r.refusal->message->text.startsWith(c.text))
                << r.refusal->message->text.toStdString();
        }
        EXPECT_EQ(r.refusal->log_line, c.log_line);
        EXPECT_EQ(r.refusal->restore_idle, c.restore);
        // Only the row where the user asks to change the thread count expects the focus to move to
        // that field; every other row expects false.
        EXPECT_EQ(r.refusal->focus_thread_count, c.kind == StartRefusalKind::ThreadCountToChange);
    }
    // A refused folder is not created, not even in part.
    EXPECT_FALSE(QFileInfo::exists(temp_.filePath(QStringLiteral("new"))));
}

// A start that cannot go ahead on what was entered says so before it asks or tells anything,
// and names the path it checked; a "proceeding" line is written only by a start that proceeds.
TEST_F(DownloadPlanTest, ChecksThatRefuseComeBeforeAnyQuestion) {
    QFile file(temp_.filePath(QStringLiteral("a_file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The refusal quotes the path in its cleaned form, so the expected text has to be built from a
    // cleaned path too.
    const QString file_path = QDir::cleanPath(temp_.filePath(QStringLiteral("a_file")));
    struct Case {
        const char* name;
        std::function<void(DownloadStartInputs&)> setup;
        StartRefusalKind kind;
        QString text;  // the start of the box's text
    };
    const Case cases[] = {
        {"page range 5 to 2",
         [](DownloadStartInputs& in) {
             in.start_page_text = "5";
             in.end_page_text = "2";
         },
         StartRefusalKind::InvalidPageRange,
         "Invalid page range: Start page cannot be greater than end page."},
        {"cookies ticked with none to be had, manga mode without a filter",
         [this](DownloadStartInputs& in) {
             // Manga mode without a filter would raise a question of its own. Combining it with
             // the missing cookies shows that the cookie check comes first. The scratch folder
             // serves as application folder because it holds no cookies.txt.
             in.use_cookie = true;
             in.manga_mode = true;
             in.app_base_dir = temp_.path();
         },
         StartRefusalKind::CookiesUnusable,
         "'Use Cookie' is ticked, but 'cookies.txt' in the application folder (" +
             QDir::toNativeSeparators(temp_.path()) + ") gives no cookies"},
        {"the folder is a file", [&](DownloadStartInputs& in) { in.output_dir = file_path; },
         StartRefusalKind::FolderUnusable, "'" + file_path + "' is a file, not a folder."},
        {"the folder would be made inside a file",
         [&](DownloadStartInputs& in) { in.output_dir = file_path + "/sub/deeper"; },
         StartRefusalKind::FolderUnusable, "'" + file_path + "' is a file, not a folder."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadStartInputs in = in_;
        // These defaults are set before the row's setup, so a row can replace them, as the two
        // folder rows do with the output folder. Where they stay, the start has both a folder
        // question and a thread notice waiting.
        in.output_dir = temp_.filePath(QStringLiteral("new/folder"));  // would be asked about
        in.thread_count_text = QStringLiteral("500");                  // would be capped
        c.setup(in);
        ScriptedQuestions q;
        // With enough yeses queued, a question asked too early would be accepted and not end the
        // start. The empty list of questions below is then what proves the order.
        q.confirmations = {true, true, true, true};
        const DownloadStartResult r = plan_download_start(in, q);
        ASSERT_TRUE(r.refusal.has_value());
        EXPECT_EQ(r.refusal->kind, c.kind);
        ASSERT_TRUE(r.refusal->message.has_value());
        EXPECT_TRUE(r.refusal->message->text.startsWith(c.text))
            << r.refusal->message->text.toStdString();
        EXPECT_TRUE(q.asked.empty()) << "asked " << q.asked.size() << " question(s) first";
        // A thread count of 500 would normally give the cap notice, so an empty list shows that
        // the refusing checks run before the count is capped.
        EXPECT_TRUE(q.notices.empty());
        // filter() matches part of a line, so any wording with "Proceeding" in it is caught.
        EXPECT_TRUE(q.log_lines.filter(QStringLiteral("Proceeding")).isEmpty())
            << q.log_lines.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(temp_.filePath(QStringLiteral("new"))));
    }
}

// An existing folder in which no file can be written is refused at once, not after listing
// every post. (As an administrator, permission bits do not stop a write: a system folder that
// refuses everyone stands in then.)
TEST_F(DownloadPlanTest, FolderThatCannotBeWrittenIsRefusedAtStart) {
    QString folder;
    // Permission bits do not bind the administrator, so the effective user decides which kind of
    // unwritable folder is used.
    if (geteuid() == 0) {
        folder = QStringLiteral("/sys/kernel");
        if (!QFileInfo(folder).isDir()) {
            GTEST_SKIP() << "no /sys/kernel to stand in for a read-only folder";
        }
    } else {
        folder = temp_.filePath(QStringLiteral("read_only"));
        ASSERT_TRUE(QDir().mkpath(folder));
        // Read and execute let the folder be listed and entered, while creating a file inside
        // needs the missing write permission.
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    // The second path does not exist yet, so the check has to climb to the nearest folder that
    // does. For both paths the message must name that existing folder.
    for (const QString& output_dir : {folder, folder + QStringLiteral("/not/yet")}) {
        SCOPED_TRACE(output_dir.toStdString());
        DownloadStartInputs in = in_;
        in.output_dir = output_dir;
        ScriptedQuestions q;
        // A yes is ready in case the missing path were asked about. The list of questions must
        // stay empty all the same: an unwritable parent is found before the offer to create
        // anything.
        q.confirmations = {true};
        const DownloadStartResult r = plan_download_start(in, q);
        ASSERT_TRUE(r.refusal.has_value());
        EXPECT_EQ(r.refusal->kind, StartRefusalKind::FolderUnusable);
        ASSERT_TRUE(r.refusal->message.has_value());
        EXPECT_EQ(r.refusal->message->title, "Directory Error");
        EXPECT_TRUE(r.refusal->message->text.startsWith(
            QStringLiteral("The folder '%1' cannot be written: ").arg(folder)))
            << r.refusal->message->text.toStdString();
        EXPECT_FALSE(r.refusal->log_line.contains(QStringLiteral("Skipping")));
        EXPECT_TRUE(q.asked.empty());
    }
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(DownloadPlanTest, RefusedAddressesSayWhatAnAddressLooksLike) {
    for (const char* address : {"https://example.com/x", "https://tolvex.net/patreon/5",
                                "https://tolvex.net/patreon/user/1001/post/"}) {
        SCOPED_TRACE(address);
        DownloadStartInputs in = in_;
        in.address = QString::fromUtf8(address);
        // The fixture's script is shared by all three addresses, so the single check after the
        // loop covers every one of them.
        const DownloadStartResult r = plan_download_start(in, q_);
        ASSERT_TRUE(r.refusal.has_value());
        ASSERT_TRUE(r.refusal->message.has_value());
        const QString text = r.refusal->message->text;
        // The comma matters. Without it the text would also match the start of the post example,
        // and a message lacking the creator example would pass.
        EXPECT_TRUE(text.contains("https://tolvex.net/patreon/user/12345,")) << text.toStdString();
        EXPECT_TRUE(text.contains("https://tolvex.net/patreon/user/12345/post/67890"));
        EXPECT_TRUE(text.contains("Tolvex (tolvex.net, tolvex.org)"));
        EXPECT_TRUE(text.contains("Drumel (drumel.org, drumel.net)"));
    }
    // Nothing was asked before the refusal, and no folder was touched.
    EXPECT_TRUE(q_.asked.empty());
}

// Traces the limits: 40 passes without a word, 41 brings the advisory, and 500 is capped to 200
// first and then brings the advisory for 200. A count of 0 becomes one worker but keeps the pool
// shape. With multithreading off, 500 causes neither notice nor question.
TEST_F(DownloadPlanTest, ThreadCountLimitsAskAndCap) {
    struct Case {
        QString entered;
        bool multithreading;
        bool capped;
        bool advisory;
        // The number after capping, which is also the number that the advisory text must quote.
        int workers;  // post workers of the (accepted) plan
        DownloadRunShape shape;
    };
    const Case cases[] = {
        {"0", true, false, false, 1, DownloadRunShape::PostPool},
        {"40", true, false, false, 40, DownloadRunShape::PostPool},
        {"41", true, false, true, 41, DownloadRunShape::PostPool},
        {" 500 ", true, true, true, 200, DownloadRunShape::PostPool},
        {"500", false, false, false, 1, DownloadRunShape::BackendThread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entered.toStdString());
        DownloadStartInputs in = in_;
        // The entry " 500 " keeps its spaces here on purpose: they must be trimmed, and the
        // messages below then quote plain 500.
        in.thread_count_text = c.entered;
        in.use_multithreading = c.multithreading;
        ScriptedQuestions q;
        // One yes is enough, because the advisory is the only question these starts can raise: the
        // folder exists and manga mode is off.
        q.confirmations = {true};
        const DownloadStartResult r = plan_download_start(in, q);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.plan->shape, c.shape);
        EXPECT_EQ(r.plan->post_workers, c.workers);
        EXPECT_EQ(r.capped_thread_count.has_value(), c.capped);
        // Asserted, not just expected, because notices[0] is read below. The expected size is
        // unsigned to match the type of size().
        ASSERT_EQ(q.notices.size(), c.capped ? 1u : 0u);
        if (c.capped) {
            EXPECT_EQ(*r.capped_thread_count, 200);
            EXPECT_EQ(q.notices[0].title, QStringLiteral("High Thread Count Warning"));
            EXPECT_TRUE(q.notices[0].text.startsWith(
                QStringLiteral("You've entered a thread count (500) exceeding the maximum of "
                               "200.\n\nUsing an extremely high number")));
            EXPECT_TRUE(q.notices[0].text.endsWith(QStringLiteral("capped to 200 for stability.")));
            EXPECT_TRUE(q.log_lines.contains(
                QStringLiteral("⚠️ User attempted 500 threads, capped to 200.")));
        }
        ASSERT_EQ(q.asked.size(), c.advisory ? 1u : 0u);
        if (c.advisory) {
            const StartQuestion& a = q.asked[0];
            EXPECT_EQ(a.kind, StartQuestionKind::ThreadCountAdvisory);
            EXPECT_EQ(a.message.title, QStringLiteral("Thread Count Advisory"));
            EXPECT_EQ(a.accept_text, QStringLiteral("Proceed Anyway"));
            EXPECT_EQ(a.reject_text, QStringLiteral("Change Thread Value"));
            // Built from the worker count, not from the entry: for " 500 " the advisory speaks of
            // 200, so it must come after the cap.
            EXPECT_TRUE(a.message.text.startsWith(
                QStringLiteral("You've set the thread count to %1.\n\n").arg(c.workers)));
            EXPECT_TRUE(a.message.text.endsWith(
                QStringLiteral("Do you want to proceed with %1 threads, or would you like to "
                               "change the value?")
                    .arg(c.workers)));
        }
    }
}

// Shows where the entered count goes. A single post spends it on files, up to 10: 25 gives 10 and
// 3 gives 3. A creator pool spends it on posts, so 6 gives six workers with one file each. The two
// numbering styles force one post thread and one file thread, whatever was entered.
TEST_F(DownloadPlanTest, RunShapeFollowsTheAddressTheThreadsAndTheNumberingStyles) {
    struct Case {
        const char* name;
        QString address;
        bool multithreading;
        QString threads;
        bool manga;
        MangaFilenameStyle style;
        DownloadRunShape shape;
        int workers;
        // Expected twice below, in the plan and in the options' num_file_threads, since the two
        // must agree.
        int files;
        QString threading_line;
    };
    const Case cases[] = {
        {"single post, 25 threads", kPost, true, "25", false, MangaFilenameStyle::PostTitle,
         DownloadRunShape::SinglePost, 1, 10, "   Threading: Single-threaded (posts)"},
        {"single post ignores the manga tick", kPost, true, "3", true,
         MangaFilenameStyle::DateBased, DownloadRunShape::SinglePost, 1, 3,
         "   Threading: Single-threaded (posts)"},
        {"single post without multithreading", kPost, false, "8", false,
         MangaFilenameStyle::PostTitle, DownloadRunShape::SinglePost, 1, 1,
         "   Threading: Single-threaded (posts)"},
        {"creator, date numbering", kCreator, true, "20", true, MangaFilenameStyle::DateBased,
         DownloadRunShape::BackendThread, 1, 1,
         "   Threading: Single-threaded (posts) - Enforced by Manga Date Mode"},
        {"creator, global numbering", kCreator, true, "20", true,
         MangaFilenameStyle::PostTitleGlobalNumbering, DownloadRunShape::BackendThread, 1, 1,
         "   Threading: Single-threaded (posts) - Enforced by Manga Title+GlobalNum Mode"},
        {"creator, manga by title", kCreator, true, "6", true, MangaFilenameStyle::PostTitle,
         DownloadRunShape::PostPool, 6, 1, "   Threading: Multi-threaded (posts)"},
        {"creator without multithreading", kCreator, false, "6", false,
         MangaFilenameStyle::PostTitle, DownloadRunShape::BackendThread, 1, 1,
         "   Threading: Single-threaded (posts)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadStartInputs in = in_;
        in.address = c.address;
        in.use_multithreading = c.multithreading;
        in.thread_count_text = c.threads;
        in.manga_mode = c.manga;
        in.manga_filename_style = c.style;
        // Manga mode without a filter would ask a question, and with no answer queued that would
        // refuse the start. The filter keeps the rows about shape alone.
        in.character_filter_text = c.manga ? QStringLiteral("Series") : QString();
        ScriptedQuestions q;
        q.names_choice = NewNamesChoice::skip();  // a single post offers its filter name
        const DownloadStartResult r = plan_download_start(in, q);
        // The text after << is evaluated only when the assertion fails, and then a refusal exists,
        // so the dereference is not reached for an accepted start.
        ASSERT_TRUE(r.ok()) << static_cast<int>(r.refusal->kind);
        EXPECT_EQ(r.plan->shape, c.shape);
        EXPECT_EQ(r.plan->post_workers, c.workers);
        EXPECT_EQ(r.plan->file_threads, c.files);
        EXPECT_EQ(r.plan->options.settings->num_file_threads, c.files);
        // The manga tick counts only for a creator. For the single post it is dropped from the
        // plan and from the settings alike.
        EXPECT_EQ(r.plan->manga_mode, c.manga && c.address == kCreator);
        EXPECT_EQ(r.plan->options.settings->manga_mode_active, r.plan->manga_mode);
        EXPECT_TRUE(r.plan->summary_lines.contains(c.threading_line))
            << r.plan->summary_lines.join("\n").toStdString();
        // The session request must carry the shape on unchanged, as it decides how the download is
        // run.
        EXPECT_EQ(session_request_for(*r.plan).shape, c.shape);
    }
}

TEST_F(DownloadPlanTest, PoolSummaryAndOptions) {
    in_.thread_count_text = QStringLiteral("8");
    // Entries are trimmed, empty ones dropped, and the rest lowered to "wip" and "preview". The
    // words to remove from file names are trimmed as well but keep their case, as the expected
    // "HD" shows.
    in_.skip_words_text = QStringLiteral(" WIP, ,Preview ");
    in_.remove_from_filename_text = QStringLiteral("HD ,  Sample");
    // The tilde marks a group kept as one entry, shown as "Boa Hancock". Both filters match known
    // names below, so the cancelling default for new names is never reached.
    in_.character_filter_text = QStringLiteral("Tifa, (Boa, Hancock)~");
    in_.known_names = {single(QStringLiteral("tifa")),
                       FilterEntry{QStringLiteral("Boa Hancock"),
                                   true,
                                   {QStringLiteral("Boa"), QStringLiteral("Hancock")},
                                   std::nullopt}};
    // Only the start is given, so the line reads "From 3" and the end page stays unset in the
    // settings.
    in_.start_page_text = QStringLiteral("3");
    in_.filter_mode = FileFilterMode::Image;
    // Only .rar is turned off. The .zip option keeps its default, so the summary line must name
    // .zip alone.
    in_.skip_rar = false;
    in_.char_filter_scope = CharFilterScope::Both;
    in_.show_external_links = true;
    in_.use_cookie = true;
    // The outer spaces are trimmed. The summary gives a length of 4 because it counts characters:
    // a, =, the emoji and 1. QString::size() would give 5, as the emoji takes two UTF-16 units.
    in_.cookie_text = QStringLiteral(" a=😀1 ");
    in_.app_base_dir = QStringLiteral("/opt/app");

    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    const DownloadPlan& p = *r.plan;
    EXPECT_TRUE(q_.offered.empty());  // both names are known
    // The image filter has no banner; the links-only and archive modes each set one.
    EXPECT_EQ(p.view_banner, QString());
    EXPECT_TRUE(p.external_links_header);
    EXPECT_EQ(p.launch_line,
              QStringLiteral("   Initializing multi-threaded download with 8 post workers..."));
    const QStringList expected = {
        QString(40, QLatin1Char('=')),
        QStringLiteral("🚀 Starting Download @ 2024-03-09 14:05:07"),
        QStringLiteral("   URL: ") + kCreator,
        QStringLiteral("   Save Location: ") + temp_.path(),
        QStringLiteral("   Mode: Creator Feed"),
        QStringLiteral("   Post Processing: Multi-threaded (8 workers)"),
        QStringLiteral("     ↳ File Downloads per Worker: Up to 1 concurrent file(s)"),
        QStringLiteral("   Page Range: From 3"),
        QStringLiteral("   Subfolders: Enabled"),
        QStringLiteral("   Character Filters: Tifa, Boa Hancock"),
        QStringLiteral("     ↳ Char Filter Scope: Both"),
        QStringLiteral("   File Type Filter: Images/GIFs (Backend processing as: image)"),
        QStringLiteral("   Skip Archives: .zip"),
        QStringLiteral("   Skip Words (posts/files): wip, preview"),
        QStringLiteral("   Skip Words Scope: Posts"),
        QStringLiteral("   Remove Words from Filename: HD, Sample"),
        QStringLiteral("   Compress Images: Disabled"),
        QStringLiteral("   Thumbnails Only: Disabled"),
        QStringLiteral("   Scan Post Content for Images: Disabled"),
        QStringLiteral("   Show External Links: Enabled"),
        QStringLiteral("   Use Cookie ('cookies.txt'): Enabled"),
        QStringLiteral("     ↳ Cookie Text Provided: Yes (length: 4)"),
        QStringLiteral("   Threading: Multi-threaded (posts)"),
        QStringLiteral("   Number of Post Worker Threads: 8"),
        QString(40, QLatin1Char('=')),
    };
    // Compared as a whole list, so a missing, extra or moved line fails, not just a wrong text.
    EXPECT_EQ(p.summary_lines, expected);

    const DownloadThreadOptions& options = p.options;
    // The settings are held by pointer and dereferenced on the next line, so an empty one must end
    // the test here.
    ASSERT_TRUE(options.settings);
    const DownloadSettings& t = *options.settings;
    const DownloadRunState& run = options.run;
    EXPECT_EQ(t.api_url_input, kCreator);
    EXPECT_EQ(t.output_dir, temp_.path());
    EXPECT_EQ(t.service, QStringLiteral("patreon"));
    EXPECT_EQ(t.user_id, QStringLiteral("42"));
    EXPECT_FALSE(t.target_post_id_from_initial_url.has_value());
    EXPECT_EQ(t.start_page, std::optional<int>(3));
    EXPECT_FALSE(t.end_page.has_value());
    EXPECT_EQ(t.skip_words_list, (QStringList{"wip", "preview"}));
    EXPECT_EQ(t.remove_from_filename_words_list, (QStringList{"HD", "Sample"}));
    EXPECT_TRUE(t.skip_zip);
    EXPECT_FALSE(t.skip_rar);
    EXPECT_EQ(t.filter_mode, FileFilterMode::Image);
    EXPECT_EQ(t.cookie_text, QStringLiteral("a=😀1"));
    EXPECT_FALSE(t.selected_cookie_file.has_value());
    EXPECT_EQ(t.app_base_dir, std::optional<QString>(QStringLiteral("/opt/app")));
    EXPECT_EQ(t.filter_character_list.size(), 2);
    // The filters travel twice: in the settings and in a holder belonging to the run state. Both
    // must start out equal.
    ASSERT_TRUE(run.dynamic_character_filter_holder);
    EXPECT_EQ(run.dynamic_character_filter_holder->get_filters(), t.filter_character_list);
    EXPECT_EQ(t.known_names, in_.known_names);
    // The folder's saved files travel whole.
    EXPECT_EQ(run.saved_files.downloaded_files, in_.saved_files.downloaded_files);
    EXPECT_EQ(run.saved_files.downloaded_files_lock, in_.saved_files.downloaded_files_lock);
    EXPECT_EQ(run.saved_files.downloaded_file_hashes, in_.saved_files.downloaded_file_hashes);
    EXPECT_EQ(run.saved_files.downloaded_file_hashes_lock,
              in_.saved_files.downloaded_file_hashes_lock);
    // The flags are the session's to give.
    EXPECT_FALSE(run.cancellation_event);
    EXPECT_FALSE(run.pause_event);

    // The request is derived from the plan alone, so the shape, the worker count and the options
    // have to come through it unchanged.
    const DownloadSessionRequest request = session_request_for(p);
    EXPECT_EQ(request.shape, DownloadRunShape::PostPool);
    EXPECT_EQ(request.post_workers, 8);
    EXPECT_EQ(request.options.settings->api_url_input, kCreator);
}

TEST_F(DownloadPlanTest, LinksOnlyAndArchiveModes) {
    DownloadStartInputs links = in_;
    links.links_only = true;
    // Links-only mode saves no files, so an empty folder must not refuse the start as it would for
    // a download.
    links.output_dir.clear();
    // The name is not known, yet links-only mode must not offer it. An offer would meet the
    // cancelling default and refuse the start.
    links.character_filter_text = QStringLiteral("Tifa");
    links.use_multithreading = false;
    ScriptedQuestions lq;
    const DownloadStartResult lr = plan_download_start(links, lq);
    ASSERT_TRUE(lr.ok());
    EXPECT_EQ(lr.plan->view_banner, QStringLiteral("🔗 Extracting Links..."));
    EXPECT_EQ(lr.plan->launch_line,
              QStringLiteral("   Initializing single-threaded link extraction..."));
    // The whole log is compared, so the filter line must be the only thing said.
    EXPECT_EQ(
        lq.log_lines,
        QStringList{QStringLiteral("ℹ️ Using character filters for link extraction: Tifa")});
    EXPECT_TRUE(lq.offered.empty());
    // Index 0 is the line of 40 equals signs, so the start line stands at index 1.
    EXPECT_EQ(lr.plan->summary_lines.at(1),
              QStringLiteral("🚀 Starting Link Extraction @ 2024-03-09 14:05:07"));
    EXPECT_TRUE(lr.plan->summary_lines.contains(QStringLiteral("   Mode: Extracting Links Only")));
    // Lines about folders and character filters must be absent in any wording, so each line is
    // tested by its prefix.
    for (const QString& line : lr.plan->summary_lines) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("   Save Location"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("   Character Filters"))) << line.toStdString();
    }

    DownloadStartInputs archives = in_;
    archives.filter_mode = FileFilterMode::Archive;
    // Ticked on purpose: archive mode overrides it, so the plan expects no links header and the
    // summary says Disabled. The mode also turns off the skipping of .zip and .rar files, since
    // otherwise nothing would be left to download.
    archives.show_external_links = true;
    archives.thread_count_text = QStringLiteral("31");
    ScriptedQuestions aq;
    aq.confirmations = {true};
    const DownloadStartResult ar = plan_download_start(archives, aq);
    ASSERT_TRUE(ar.ok());
    EXPECT_EQ(ar.plan->view_banner, QStringLiteral("📦 Downloading Archives Only..."));
    EXPECT_FALSE(ar.plan->external_links_header);
    EXPECT_FALSE(ar.plan->options.settings->skip_zip);
    EXPECT_FALSE(ar.plan->options.settings->skip_rar);
    EXPECT_TRUE(
        ar.plan->summary_lines.contains(QStringLiteral("   Skip Archives: None (Archive Mode)")));
    EXPECT_TRUE(
        ar.plan->summary_lines.contains(QStringLiteral("   Show External Links: Disabled")));
    EXPECT_EQ(
        ar.plan->launch_line,
        QStringLiteral("   Initializing multi-threaded archive download with 31 post workers..."));

    // Audio mode changes only the launch line, while the start line stays the general one. No
    // thread count is set here, so the expected 4 is the default of the inputs.
    DownloadStartInputs audio = in_;
    audio.filter_mode = FileFilterMode::Audio;
    ScriptedQuestions uq;
    const DownloadStartResult ur = plan_download_start(audio, uq);
    ASSERT_TRUE(ur.ok());
    EXPECT_EQ(ur.plan->summary_lines.at(1),
              QStringLiteral("🚀 Starting Download @ 2024-03-09 14:05:07"));
    EXPECT_EQ(
        ur.plan->launch_line,
        QStringLiteral("   Initializing multi-threaded audio download with 4 post workers..."));
}

// The command line gives the thread count, the word lists and the pages as typed values; they
// go through the same checks as the form's texts and build the same download.
TEST_F(DownloadPlanTest, TypedValuesBuildWhatTheirTextsBuild) {
    struct Case {
        const char* what;
        // The two functions of a row describe the same request, once as form text and once as
        // typed values. The loop plans both and compares the results with each other, not with
        // fixed numbers.
        std::function<void(DownloadStartInputs&)> text;
        std::function<void(DownloadStartInputs&)> typed;
    };
    using In = DownloadStartInputs;
    const Case cases[] = {
        {"threads", [](In& in) { in.thread_count_text = "6"; },
         [](In& in) { in.thread_count = 6; }},
        {"threads below one", [](In& in) { in.thread_count_text = "0"; },
         [](In& in) { in.thread_count = 0; }},
        {"threads over the cap", [](In& in) { in.thread_count_text = "500"; },
         [](In& in) { in.thread_count = 500; }},
        {"word lists",
         [](In& in) {
             in.skip_words_text = " WIP , preview,,";
             in.remove_from_filename_text = "HD, Sample ";
         },
         [](In& in) {
             // Given in lower case because the text form lowers its skip words. The words to
             // remove below keep their case in both forms.
             in.skip_words = QStringList{"wip", "preview"};
             in.words_to_remove = QStringList{"HD", "Sample"};
         }},
        {"a page range", [](In& in) { in.start_page_text = "2", in.end_page_text = "7"; },
         [](In& in) {
             in.pages = In::PageNumbers{2, 7};
         }},
        {"from a page", [](In& in) { in.start_page_text = "3"; },
         [](In& in) {
             in.pages = In::PageNumbers{3, std::nullopt};
         }},
        {"start after end", [](In& in) { in.start_page_text = "9", in.end_page_text = "1"; },
         [](In& in) {
             in.pages = In::PageNumbers{9, 1};
         }},
        {"page zero", [](In& in) { in.end_page_text = "0"; },
         [](In& in) {
             // An end page without a start. Zero is no valid page, so this row and the one before
             // it compare refusals, not plans.
             in.pages = In::PageNumbers{std::nullopt, 0};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadStartInputs text = in_;
        c.text(text);
        DownloadStartInputs typed = in_;
        c.typed(typed);
        // A typed value wins over its text.
        if (typed.thread_count) {
            // This text would be refused as a thread count, so a plan that read it would differ
            // from the text start and fail the comparison.
            typed.thread_count_text = QStringLiteral("not read");
        }
        if (typed.pages) {
            // As a page number this text would be refused as well, so only a plan that ignores it
            // can match.
            typed.start_page_text = QStringLiteral("not read");
        }
        if (typed.skip_words) {
            // If it were read, the words "not" and "read" would turn up in the skip list.
            typed.skip_words_text = QStringLiteral("not, read");
        }
        ScriptedQuestions tq;
        ScriptedQuestions yq;
        // The same answers go to both scripts, so a difference between the results cannot come
        // from the answers.
        tq.confirmations = yq.confirmations = {true, true, true};
        const DownloadStartResult a = plan_download_start(text, tq);
        const DownloadStartResult b = plan_download_start(typed, yq);
        // Must hold before the branches below, which look at the first result only and then read
        // the refusal or the plan of both.
        ASSERT_EQ(a.ok(), b.ok());
        EXPECT_EQ(tq.log_lines, yq.log_lines);
        EXPECT_EQ(a.capped_thread_count, b.capped_thread_count);
        if (!a.ok()) {
            EXPECT_EQ(a.refusal->kind, b.refusal->kind);
            ASSERT_EQ(a.refusal->message.has_value(), b.refusal->message.has_value());
            if (a.refusal->message) {
                EXPECT_EQ(a.refusal->message->text, b.refusal->message->text);
            }
            continue;
        }
        EXPECT_EQ(a.plan->post_workers, b.plan->post_workers);
        // Comparable line by line because both starts carry the fixture's fixed time.
        EXPECT_EQ(a.plan->summary_lines, b.plan->summary_lines);
        const DownloadSettings& sa = *a.plan->options.settings;
        const DownloadSettings& sb = *b.plan->options.settings;
        EXPECT_EQ(sa.num_file_threads, sb.num_file_threads);
        EXPECT_EQ(sa.skip_words_list, sb.skip_words_list);
        EXPECT_EQ(sa.remove_from_filename_words_list, sb.remove_from_filename_words_list);
        EXPECT_EQ(sa.start_page, sb.start_page);
        EXPECT_EQ(sa.end_page, sb.end_page);
    }
}

TEST_F(DownloadPlanTest, PageRangeForms) {
    struct Case {
        QString start, end;
        QString line;
    };
    // Covers the four ways to fill two fields. An empty field leaves that side open and does not
    // count as zero.
    const Case cases[] = {
        {"", "", "   Page Range: All"},
        {"3", "", "   Page Range: From 3"},
        {"", "7", "   Page Range: Up to 7"},
        {"2", "7", "   Page Range: From 2 to 7"},
    };
    for (const Case& c : cases) {
        DownloadStartInputs in = in_;
        in.start_page_text = c.start;
        in.end_page_text = c.end;
        ScriptedQuestions q;
        const DownloadStartResult r = plan_download_start(in, q);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.plan->summary_lines.contains(c.line))
            << r.plan->summary_lines.join("\n").toStdString();
    }
    // Manga mode: the oldest-first note; one page alone asks nothing.
    in_.manga_mode = true;
    // A filter is set so that the question about manga without one stays away, leaving the page
    // range as the only possible question.
    in_.character_filter_text = QStringLiteral("Series");
    in_.start_page_text = QStringLiteral("2");
    ScriptedQuestions one;
    ASSERT_TRUE(plan_download_start(in_, one).ok());
    // From page 2 on with no end: the warning is raised only when both pages are given, as the
    // next start does.
    EXPECT_TRUE(one.asked.empty());
    in_.end_page_text = QStringLiteral("4");
    q_.confirmations = {true};
    const DownloadStartResult both = plan();
    ASSERT_TRUE(both.ok());
    ASSERT_EQ(q_.asked_kinds(), std::vector<StartQuestionKind>{StartQuestionKind::MangaPageRange});
    // The text is marked as rich, so a front end has to render it and not show it as it stands.
    EXPECT_TRUE(q_.asked[0].message.rich_text);
    EXPECT_EQ(q_.asked[0].message.title, QStringLiteral("Manga Mode & Page Range Warning"));
    EXPECT_TRUE(both.plan->summary_lines.contains(QStringLiteral(
        "   Page Range: From 2 to 4 (Manga Mode - Oldest Posts Processed First within range)")));
    // A single post ignores the page fields.
    DownloadStartInputs post = in_;
    // The copy keeps manga mode and both page fields. Start 9 after end 1 would refuse a creator
    // start; a single post must ignore the range and leave the start page unset.
    post.address = kPost;
    post.start_page_text = QStringLiteral("9");
    post.end_page_text = QStringLiteral("1");
    ScriptedQuestions pq;
    // Needed because the manga tick does not count for a single post, so the new name "Series" is
    // offered here and the default would cancel.
    pq.names_choice = NewNamesChoice::skip();
    const DownloadStartResult pr = plan_download_start(post, pq);
    ASSERT_TRUE(pr.ok());
    EXPECT_FALSE(pr.plan->options.settings->start_page.has_value());
}

TEST_F(DownloadPlanTest, NewNamesAreOfferedOnceAndAddedAsChosen) {
    in_.character_filter_text =
        QStringLiteral("Tifa, tifa, (Vivi, Ulti), (Boa, Hancock)~, Known, (Nami, Robin)");
    // Two known entries rule out two filters: "KNOWN" covers "Known" regardless of case, and
    // "robin" in the Crew group covers the group (Nami, Robin) through one shared alias.
    in_.known_names = {single(QStringLiteral("KNOWN")),
                       FilterEntry{QStringLiteral("Crew"),
                                   true,
                                   {QStringLiteral("robin"), QStringLiteral("zoro")},
                                   std::nullopt}};
    // Rejects one member of a plain group, to show that the rest of the group still goes in and
    // that the start carries on.
    q_.refused_names = QStringList{QStringLiteral("Ulti")};
    FilterList chosen;
    // Parsed by the function that the plan's filters are compared with, so the chosen entries have
    // their exact form. The list keeps the order typed: 0 is Tifa, 1 the repeated tifa, 2 and 3
    // the two groups.
    const FilterList parsed = _parse_character_filters(in_.character_filter_text);
    chosen << parsed[0] << parsed[2] << parsed[3];  // Tifa, (Vivi, Ulti), (Boa, Hancock)~
    q_.names_choice = NewNamesChoice::add(chosen);

    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    // Offered: each new name once (case ignored), the known single and the group with a known
    // alias left out.
    ASSERT_EQ(q_.offered.size(), 1u);
    // Only names are collected, as the expectation is about which entries were offered and in what
    // order.
    QStringList offered;
    for (const FilterEntry& e : q_.offered[0]) {
        offered << e.name;
    }
    EXPECT_EQ(offered, (QStringList{"Tifa", "Vivi Ulti", "Boa Hancock"}));
    // The plain group goes in as its members, the tilde group as one entry.
    ASSERT_EQ(q_.additions.size(), 4u);
    EXPECT_EQ(q_.additions[0].name, QStringLiteral("Tifa"));
    EXPECT_EQ(q_.additions[1].name, QStringLiteral("Vivi"));
    // A member of a plain group is added as a single name with itself as its only alias. The tilde
    // group below keeps is_group set and goes in as one entry.
    EXPECT_FALSE(q_.additions[1].is_group);
    EXPECT_EQ(q_.additions[1].aliases, QStringList{QStringLiteral("Vivi")});
    EXPECT_EQ(q_.additions[2].name, QStringLiteral("Ulti"));
    EXPECT_EQ(q_.additions[3].name, QStringLiteral("Boa Hancock"));
    EXPECT_TRUE(q_.additions[3].is_group);
    // Told once after all four attempts, not once per name, even though one of them was refused.
    EXPECT_EQ(q_.added_calls, 1);
    EXPECT_EQ(
        q_.log_lines,
        (QStringList{
            "ℹ️ Using character filters for matching: Tifa, tifa, Vivi Ulti, Boa Hancock, "
            "Known, Nami Robin",
            "ℹ️ An alias from group 'Nami Robin' is already known. Group will not be "
            "prompted for Known.txt addition.",
            "ℹ️ User chose to add 3 new entry/entries to Known.txt.",
            "   Processing group 'Vivi Ulti' to add its components individually to "
            "Known.txt."}));
    // The download's copy of the known names has the added ones (the refused one not),
    // sorted without regard to case.
    QStringList known;
    for (const KnownNameEntry& e : r.plan->options.settings->known_names) {
        known << e.name;
    }
    // Two names known before plus three accepted make five. "Ulti" was refused by the list and
    // must not appear.
    EXPECT_EQ(known, (QStringList{"Boa Hancock", "Crew", "KNOWN", "Tifa", "Vivi"}));
}

TEST_F(DownloadPlanTest, NewNamesSkippedOrNotOfferedInMangaMode) {
    in_.character_filter_text = QStringLiteral("Tifa");
    q_.names_choice = NewNamesChoice::skip();
    ASSERT_TRUE(plan().ok());
    EXPECT_TRUE(q_.additions.empty());
    // Without an addition there is nothing to announce, so the closing call must not come either.
    EXPECT_EQ(q_.added_calls, 0);
    EXPECT_EQ(
        q_.log_lines.last(),
        QStringLiteral("ℹ️ User chose not to add new names to Known.txt for this session."));

    // Manga mode never offers a name; without subfolders no name needs validating.
    DownloadStartInputs manga = in_;
    // The script keeps its cancelling default here. Had the new group been offered, the start
    // would have been refused, so ok() already supports the empty offer list below.
    manga.manga_mode = true;
    manga.character_filter_text = QStringLiteral("(Boa, Hancock)");
    ScriptedQuestions mq;
    ASSERT_TRUE(plan_download_start(manga, mq).ok());
    EXPECT_TRUE(mq.offered.empty());
    EXPECT_TRUE(mq.log_lines.contains(QStringLiteral(
        "ℹ️ Manga Mode: Using filter 'Boa Hancock' for this session without adding to Known "
        "Names.")));
    DownloadStartInputs flat = in_;
    // Again with the default script: the name is as new as before, and only the missing subfolders
    // keep it from being offered.
    flat.use_subfolders = false;
    ScriptedQuestions fq;
    ASSERT_TRUE(plan_download_start(flat, fq).ok());
    EXPECT_TRUE(fq.offered.empty());
}

TEST_F(DownloadPlanTest, MangaWithoutFilterProceedsWithItsLine) {
    in_.manga_mode = true;
    in_.manga_filename_style = MangaFilenameStyle::OriginalName;
    // The surrounding spaces are trimmed, so the settings and the summary line both show "Vol".
    in_.manga_date_prefix = QStringLiteral("  Vol ");
    // Answers the question about manga without a filter. No page range is set, so no other
    // question comes first.
    q_.confirmations = {true};
    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(q_.asked_kinds(),
              std::vector<StartQuestionKind>{StartQuestionKind::MangaWithoutFilter});
    EXPECT_EQ(q_.asked[0].accept_text, QStringLiteral("Proceed Anyway"));
    EXPECT_EQ(q_.asked[0].reject_text, QStringLiteral("Cancel Download"));
    EXPECT_EQ(q_.log_lines.last(),
              QStringLiteral("⚠️ Proceeding with Manga Mode without a specific title filter."));
    EXPECT_EQ(r.plan->options.settings->manga_date_prefix, QStringLiteral("Vol"));
    // In the plain pool summary, index 3 holds the save location. With a prefix set, the prefix
    // line stands there instead.
    EXPECT_EQ(r.plan->summary_lines.at(3), QStringLiteral("     ↳ Manga Date Prefix: 'Vol'"));
    EXPECT_TRUE(r.plan->summary_lines.contains(
        QStringLiteral("     ↳ Manga Filename Style: Original File Name")));

    // The prefix counts only for the date and original-name styles.
    DownloadStartInputs title = in_;
    // The inputs still hold the prefix. With this style it must be dropped from the settings, not
    // merely left out of the summary.
    title.manga_filename_style = MangaFilenameStyle::PostTitle;
    ScriptedQuestions tq;
    tq.confirmations = {true};
    const DownloadStartResult tr = plan_download_start(title, tq);
    ASSERT_TRUE(tr.ok());
    EXPECT_EQ(tr.plan->options.settings->manga_date_prefix, QString());

    // The numbering styles tell that the download makes its own counter.
    DownloadStartInputs date = in_;
    date.manga_filename_style = MangaFilenameStyle::DateBased;
    ScriptedQuestions dq;
    dq.confirmations = {true};
    const DownloadStartResult dr = plan_download_start(date, dq);
    ASSERT_TRUE(dr.ok());
    // Compared as a whole list, so one numbering style gives exactly one counter line.
    EXPECT_EQ(dr.plan->counter_lines,
              QStringList{QStringLiteral("ℹ️ Manga Date Mode: File counter will be initialized "
                                         "by the download thread.")});
}

TEST_F(DownloadPlanTest, FolderIsCreatedWhenAccepted) {
    // Three levels are missing, so one yes must create the whole path.
    in_.output_dir = temp_.filePath(QStringLiteral("a/b/c"));
    q_.confirmations = {true};
    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(q_.asked_kinds(), std::vector<StartQuestionKind>{StartQuestionKind::CreateFolder});
    EXPECT_EQ(
        q_.asked[0].message.text,
        QStringLiteral("The directory '%1' does not exist.\nCreate it now?").arg(in_.output_dir));
    EXPECT_TRUE(q_.asked[0].accept_text.isEmpty());  // the standard Yes and No
    EXPECT_TRUE(QFileInfo(in_.output_dir).isDir());
    // The only line logged: the question itself leaves none, and the inputs have no filter or
    // capped count to speak of.
    EXPECT_EQ(q_.log_lines,
              QStringList{QStringLiteral("ℹ️ Created directory: ") + in_.output_dir});

    // Links-only mode asks nothing about folders.
    DownloadStartInputs links = in_;
    links.links_only = true;
    // A folder that does not exist would normally be asked about. In links-only mode it is neither
    // asked about nor created, which the two checks below confirm.
    links.output_dir = temp_.filePath(QStringLiteral("never"));
    ScriptedQuestions lq;
    ASSERT_TRUE(plan_download_start(links, lq).ok());
    EXPECT_TRUE(lq.asked.empty());
    EXPECT_FALSE(QFileInfo::exists(links.output_dir));
}

TEST_F(DownloadPlanTest, CookieFileWinsAndIsNeverCookieText) {
    in_.use_cookie = true;
    in_.cookie_file = temp_.filePath(QStringLiteral("my_cookies.txt"));
    in_.cookie_text = *in_.cookie_file;  // the field shows the chosen file's path
    {
        // The inner block ends the QFile's life before planning. Its destructor closes the file
        // and so flushes the buffered line; without that the cookie check could read an empty
        // file.
        QFile cookies(*in_.cookie_file);
        ASSERT_TRUE(cookies.open(QIODevice::WriteOnly));
        // One cookie in the Netscape format: seven fields parted by tabs, with the name and the
        // value last.
        cookies.write(".tolvex.net\tTRUE\t/\tTRUE\t0\tsession\tabc\n");
    }
    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    // The field shows a path, which is no cookie. With a file chosen the text must come out empty,
    // so that the path is never sent as one.
    EXPECT_EQ(r.plan->options.settings->cookie_text, QString());
    EXPECT_EQ(r.plan->options.settings->selected_cookie_file, in_.cookie_file);
    EXPECT_TRUE(r.plan->summary_lines.contains(
        QStringLiteral("     ↳ Cookie File Selected: my_cookies.txt")));

    // Without the tick neither counts.
    in_.use_cookie = false;
    // Plans again with the file and the text still filled in, so only the missing tick can account
    // for the empty results.
    const DownloadStartResult off = plan();
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off.plan->options.settings->cookie_text, QString());
    EXPECT_FALSE(off.plan->options.settings->selected_cookie_file.has_value());
    EXPECT_FALSE(off.plan->options.settings->use_cookie);
}

// A chosen cookie source that gives no cookies stops the start with one message (and creates
// nothing); one that gives cookies lets it go ahead.
TEST_F(DownloadPlanTest, CookieSourceWithoutCookiesStopsTheStart) {
    // Returns the full path for use in the rows. It uses EXPECT because ASSERT returns without a
    // value, which a function with a result cannot do. The file is closed when the local QFile
    // goes.
    auto write = [this](const QString& name, const QByteArray& bytes) {
        QFile file(temp_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    const QString good = write("good.txt", ".tolvex.net\tTRUE\t/\tTRUE\t0\tsession\tabc\n");
    // The cookie line starts with #HttpOnly_, so a reader that takes each line starting with # for
    // a comment would find no cookie. The start must be accepted.
    const QString http_only = write("exported.txt",
                                    "# Netscape HTTP Cookie File\n"
                                    "#HttpOnly_.tolvex.net\tTRUE\t/\tTRUE\t0\tsession\tabc\n");
    const QString not_cookies = write("notes.txt", "shopping list\nmilk, eggs\n");
    // These bytes are not valid UTF-8, so the file fails as text before any cookie line can be
    // looked for.
    const QString binary = write("image.txt", QByteArray("\xff\xd8\xff\xe0", 4));
    QDir().mkpath(temp_.filePath("a_folder"));
    const QString app_dir = temp_.filePath("app");
    // Created but left empty, so the row without any source falls back on a cookies.txt that is
    // not there.
    QDir().mkpath(app_dir);
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> file;
        bool ok;
        // May be only the beginning of the reason: for the folder it stops after the colon, and
        // the rest of the message is not compared.
        QString why;  // the reason the message gives
    };
    const Case cases[] = {
        {"cookie text", "session=abc", std::nullopt, true, {}},
        {"cookie file", {}, good, true, {}},
        {"cookie file whose only cookie is HttpOnly", {}, http_only, true, {}},
        {"text without a cookie", "just words", std::nullopt, false, "no name=value pair in it"},
        {"missing file",
         {},
         temp_.filePath("gone.txt"),
         false,
         "Cookie file 'gone.txt' not found at expected location."},
        {"a folder, not a file",
         {},
         temp_.filePath("a_folder"),
         false,
         "Error parsing cookie file 'a_folder': "},
        {"not a cookie file",
         {},
         not_cookies,
         false,
         "no cookie line in the Netscape format in it"},
        {"not text",
         {},
         binary,
         false,
         "Error parsing cookie file 'image.txt': the file is not valid UTF-8 text"},
        {"no source: no cookies.txt in the application folder",
         {},
         std::nullopt,
         false,
         "Cookie file 'cookies.txt' not found at expected location."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = temp_.filePath("new_folder");
        // An accepted row creates the folder, so it is removed before each row. Otherwise a later
        // refused row would find it and fail the check below.
        QDir(folder).removeRecursively();
        DownloadStartInputs in = in_;
        in.output_dir = folder;  // a new folder, agreed to: made only if the start goes ahead
        in.use_cookie = true;
        in.cookie_text = c.text;
        in.cookie_file = c.file;
        in.app_base_dir = app_dir;
        ScriptedQuestions q;
        q.confirmations = {true};
        const DownloadStartResult r = plan_download_start(in, q);
        // The refusal is tested before it is read, because this message is also built when a start
        // went ahead that should not have.
        ASSERT_EQ(r.ok(), c.ok) << (r.refusal ? r.refusal->log_line.toStdString() : "");
        // The folder's existence must match the result exactly: created when the cookies serve,
        // absent when they do not, even though the user said yes.
        EXPECT_EQ(QFileInfo(folder).isDir(), c.ok);
        if (c.ok) {
            continue;
        }
        EXPECT_EQ(r.refusal->kind, StartRefusalKind::CookiesUnusable);
        ASSERT_TRUE(r.refusal->message.has_value());
        EXPECT_EQ(r.refusal->message->level, StartMessageLevel::Critical);
        EXPECT_EQ(r.refusal->message->title, "Cookie Error");
        EXPECT_TRUE(r.refusal->message->text.startsWith("'Use Cookie' is ticked, but "))
            << r.refusal->message->text.toStdString();
        // The reason must stand on its own line straight after the general sentence, so the line
        // break is part of what is matched.
        EXPECT_TRUE(r.refusal->message->text.contains("gives no cookies:\n" + c.why))
            << r.refusal->message->text.toStdString();
        EXPECT_TRUE(r.refusal->log_line.startsWith("❌ Download not started: "));
    }
}

// A start refused after the new folder was agreed to leaves no folder behind: a page range
// that is no range, a Cancel at the new-names question.
TEST_F(DownloadPlanTest, RefusedStartLeavesNoFolderBehind) {
    struct Case {
        const char* name;
        std::function<void(DownloadStartInputs&, ScriptedQuestions&)> setup;
        StartRefusalKind kind;
    };
    const Case cases[] = {
        {"start page after the end page",
         [](DownloadStartInputs& in, ScriptedQuestions&) {
             // The range is checked before the folder question, so the queued yes is not used and
             // nothing may be created.
             in.start_page_text = "5";
             in.end_page_text = "2";
         },
         StartRefusalKind::InvalidPageRange},
        {"cancel at the new names",
         [](DownloadStartInputs& in, ScriptedQuestions& q) {
             // The names are offered after the folder was agreed to, so this row really has an
             // accepted folder when the start is cancelled.
             in.character_filter_text = "Someone New";
             q.names_choice = NewNamesChoice::cancel_start();
         },
         StartRefusalKind::NewNamesCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = temp_.filePath("to/be/made");
        DownloadStartInputs in = in_;
        in.output_dir = folder;
        ScriptedQuestions q;
        q.confirmations = {true};  // "Create it now?"
        c.setup(in, q);
        const DownloadStartResult r = plan_download_start(in, q);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.refusal->kind, c.kind);
        // Looks for the topmost of the three missing levels, so even a partly created path is
        // noticed.
        EXPECT_FALSE(QFileInfo::exists(temp_.filePath("to"))) << "a folder was left behind";
    }
}

TEST_F(DownloadPlanTest, CustomFolderOfASinglePost) {
    in_.address = kPost;
    in_.custom_folder_shown = true;
    // The surrounding spaces are trimmed and the name is then cleaned. The expectation calls
    // clean_folder_name on the trimmed text, so it follows that function's rules and does not
    // repeat them.
    in_.custom_folder_text = QStringLiteral("  My: Folder?  ");
    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    // Asserted because the next line dereferences the optional.
    ASSERT_TRUE(r.plan->options.settings->custom_folder_name.has_value());
    EXPECT_EQ(*r.plan->options.settings->custom_folder_name,
              clean_folder_name(QStringLiteral("My: Folder?")));
    EXPECT_TRUE(
        r.plan->summary_lines.contains(QStringLiteral("   Custom Folder (Post): '%1'")
                                           .arg(*r.plan->options.settings->custom_folder_name)));
    EXPECT_EQ(r.plan->options.settings->target_post_id_from_initial_url,
              std::optional<QString>("7"));

    // A hidden field, or no subfolders, gives no custom folder.
    for (auto change : {+[](DownloadStartInputs& in) { in.custom_folder_shown = false; },
                        +[](DownloadStartInputs& in) { in.use_subfolders = false; }}) {
        // Each change starts from a copy that still holds the custom text, so only the hidden
        // field or the missing subfolders can remove the name.
        DownloadStartInputs in = in_;
        // A plain function pointer: the unary plus in the list converts both lambdas, giving the
        // braced list the single element type that the loop needs.
        change(in);
        ScriptedQuestions q;
        const DownloadStartResult other = plan_download_start(in, q);
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(other.plan->options.settings->custom_folder_name.has_value());
    }
}

TEST(FinishSummary, Lines) {
    // Four lines between two rules. The downloaded count comes first and the skipped count second,
    // so 3 and 1 must not change places.
    EXPECT_EQ(finish_summary_lines(3, 1, false),
              (QStringList{QString(40, '='), "🏁 Download Finished!",
                           "   Summary: Downloaded Files=3, Skipped Files=1", QString(40, '=')}));
    EXPECT_EQ(finish_summary_lines(0, 0, true).at(1),
              QStringLiteral("🏁 Download Cancelled by user!"));
}

// Both front ends log these messages as they come, so their order is what a user reads.
TEST(DownloadMessages, EndBlockNamesDiscardedRetriesOnlyWhenCancelled) {
    // The end block is one message whose four lines are joined by line breaks. The expected lists
    // below therefore hold it as a single element.
    const QString finished = finish_summary_lines(5, 2, false).join('\n');
    const QString cancelled = finish_summary_lines(5, 2, true).join('\n');
    const QString discarded =
        QStringLiteral("   Download cancelled, discarding 3 file(s) that were pending retry.");
    // Three retries are pending, but the download was not cancelled, so nothing is said about
    // discarding them.
    EXPECT_EQ(download_end_messages(5, 2, false, 3), QStringList{finished});
    EXPECT_EQ(download_end_messages(5, 2, true, 0), QStringList{cancelled});
    // The discard line must come before the end block, so that the end block stays the last thing
    // a user reads.
    EXPECT_EQ(download_end_messages(5, 2, true, 3), (QStringList{discarded, cancelled}));
}

TEST(DownloadMessages, LaunchBlockIsCountersSummaryAndTheInitializingLine) {
    // Filled by hand and not by planning, so only the order in which the parts are put together is
    // tested.
    DownloadPlan plan;
    plan.counter_lines = QStringList{"counter"};
    plan.summary_lines = QStringList{"sep", "summary", "sep"};
    plan.launch_line = "   Initializing single-threaded download...";
    for (const DownloadRunShape shape :
         {DownloadRunShape::BackendThread, DownloadRunShape::SinglePost,
          DownloadRunShape::PostPool}) {
        plan.shape = shape;
        const DownloadLaunchMessages messages = download_launch_messages(plan);
        // The launch line is the same for all three shapes, because it is taken from the plan as
        // stored and not worked out from the shape again.
        EXPECT_EQ(messages.before_start,
                  (QStringList{"counter", "sep", "summary", "sep",
                               "   Initializing single-threaded download..."}));
        // The pool has no single post thread to report, so its text is empty; the other two shapes
        // share one line.
        EXPECT_EQ(messages.after_start,
                  shape == DownloadRunShape::PostPool
                      ? QString()
                      : QStringLiteral("✅ Single download thread (for posts) started."));
    }
}

// The stored texts of the option sets, and a stored text outside its set kept as it stands.
TEST(OptionTexts, StoredTextsRoundTripAndUnknownTextsAreKept) {
    EXPECT_EQ(option_text(SkipWordsScope::Posts), "posts");
    EXPECT_EQ(option_text(CharFilterScope::Comments), "comments");
    EXPECT_EQ(option_text(MangaFilenameStyle::PostTitleGlobalNumbering),
              "post_title_global_numbering");
    EXPECT_EQ(option_text(FileFilterMode::Archive), "archive");
    // The option type must be named in the angle brackets, because a text argument alone does not
    // tell which set it belongs to.
    EXPECT_EQ(option_from_text<MangaFilenameStyle>("date_based"), MangaFilenameStyle::DateBased);
    EXPECT_FALSE(option_from_text<SkipWordsScope>("Posts").has_value());  // exact text only

    const CharFilterScopeChoice known = CharFilterScopeChoice::from_text("title");
    EXPECT_EQ(known, CharFilterScope::Title);
    EXPECT_EQ(known.text(), "title");
    const CharFilterScopeChoice unknown = CharFilterScopeChoice::from_text("everything");
    // No member is guessed for an unknown text. The value is empty, and the text itself is kept
    // for text() to return.
    EXPECT_FALSE(unknown.value().has_value());
    for (const CharFilterScope member : {CharFilterScope::Files, CharFilterScope::Title,
                                         CharFilterScope::Both, CharFilterScope::Comments}) {
        // An unknown choice must compare unequal to each member, so code that branches on members
        // takes none of those branches by mistake.
        EXPECT_NE(unknown, member);
    }
    EXPECT_EQ(unknown.text(), "everything");
    // Two unknown texts are told apart by their wording, not treated as one common unknown value.
    EXPECT_NE(unknown, CharFilterScopeChoice::from_text("other"));
}

// A stored scope outside its set reaches the summary as it stands.
TEST_F(DownloadPlanTest, UnknownStoredScopesAppearInTheSummaryAsStored) {
    in_.character_filter_text = QStringLiteral("Alice");
    // Makes the filter a known name. Otherwise it would be offered and the default choice would
    // refuse the start.
    in_.known_names = {single(QStringLiteral("Alice"))};
    // Shown as "Everything" in the summary: only the display gets a capital, and the settings keep
    // the stored "everything".
    in_.char_filter_scope = CharFilterScopeChoice::from_text("everything");
    in_.skip_words_scope = SkipWordsScopeChoice::from_text("title");
    const DownloadStartResult r = plan();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.plan->summary_lines.contains("     ↳ Char Filter Scope: Everything"));
    EXPECT_TRUE(r.plan->summary_lines.contains("   Skip Words Scope: Title"));
    EXPECT_EQ(r.plan->options.settings->char_filter_scope.text(), "everything");
}

}  // namespace

// The whole conversation of a start, in the order the checks run: every notice, question,
// offer, addition and log line as one transcript. Guards the order of the checks.
class TranscriptQuestions : public ScriptedQuestions {
  public:
    // The base class keeps separate lists, which cannot tell whether a line was logged before or
    // after a question. This single list can.
    QStringList transcript;

    void log(const QString& line) override {
        transcript << QStringLiteral("log: ") + line;
        // The base call keeps the separate records filled as well. Without it, checks on log_lines
        // would see nothing.
        ScriptedQuestions::log(line);
    }
    void notify(const StartMessage& message) override {
        transcript << QStringLiteral("notice: ") + message.title;
        ScriptedQuestions::notify(message);
    }
    bool confirm(const StartQuestion& question) override {
        // Answered first, because the transcript line includes the answer. The base class also
        // takes the answer off the queue here, so it must be called once only.
        const bool answer = ScriptedQuestions::confirm(question);
        transcript << QStringLiteral("question: %1 -> %2")
                          .arg(question.message.title, answer ? "accept" : "reject");
        return answer;
    }
    NewNamesChoice offer_new_names(const FilterList& candidates) override {
        QStringList names;
        for (const FilterEntry& e : candidates) {
            names << e.name;
        }
        transcript << QStringLiteral("offer: ") + names.join(QStringLiteral(", "));
        return ScriptedQuestions::offer_new_names(candidates);
    }
    std::optional<KnownNameEntry> add_known_name(const QString& name, bool is_group,
                                                 const QStringList& aliases) override {
        // Written before the base class decides, so a refused name would appear in the transcript
        // as an attempt.
        transcript << QStringLiteral("add: ") + name;
        return ScriptedQuestions::add_known_name(name, is_group, aliases);
    }
    void known_names_added() override {
        transcript << QStringLiteral("known names added");
        ScriptedQuestions::known_names_added();
    }
};

TEST_F(DownloadPlanTest, EveryCheckSpeaksInItsOrder) {
    const QString folder = temp_.filePath(QStringLiteral("new/folder"));
    struct Case {
        const char* name;
        bool manga;
        QString filter;
        QString start_page;
        QString end_page;
        // One answer per expected question, in order. A question too many is rejected for lack of
        // an answer, and one too few leaves an answer over, which the check at the end of the loop
        // finds.
        std::deque<bool> answers;
        bool ok;
        QStringList transcript;
    };
    const QString created = QStringLiteral("log: ℹ️ Created directory: ") + folder;
    // The folder is agreed to early, but its creation is logged only after the last check that can
    // refuse. In the second row it comes after both manga questions and just before the
    // "Proceeding" line; in the third the last question is declined and the line is missing.
    const Case cases[] = {
        {"capped threads, new folder, new names added",
         false,
         QStringLiteral("Tifa, (Vivi, Ulti)"),
         {},
         {},
         {true, true},
         true,
         {"notice: High Thread Count Warning",
          "log: ⚠️ User attempted 500 threads, capped to 200.",
          "question: Thread Count Advisory -> accept", "question: Create Directory? -> accept",
          "log: ℹ️ Using character filters for matching: Tifa, Vivi Ulti",
          "offer: Tifa, Vivi Ulti",
          "log: ℹ️ User chose to add 2 new entry/entries to Known.txt.", "add: Tifa",
          "log:    Processing group 'Vivi Ulti' to add its components individually to Known.txt.",
          "add: Vivi", "add: Ulti", "known names added", created}},
        {"manga with a page range and no filter",
         true,
         {},
         QStringLiteral("2"),
         QStringLiteral("3"),
         {true, true, true, true},
         true,
         {"notice: High Thread Count Warning",
          "log: ⚠️ User attempted 500 threads, capped to 200.",
          "question: Thread Count Advisory -> accept", "question: Create Directory? -> accept",
          "question: Manga Mode & Page Range Warning -> accept",
          "question: Manga Mode Filter Warning -> accept", created,
          "log: ⚠️ Proceeding with Manga Mode without a specific title filter."}},
        {"manga without a filter declined last",
         true,
         {},
         {},
         {},
         {true, true, false},
         false,
         {"notice: High Thread Count Warning",
          "log: ⚠️ User attempted 500 threads, capped to 200.",
          "question: Thread Count Advisory -> accept", "question: Create Directory? -> accept",
          "question: Manga Mode Filter Warning -> reject"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two rows create this folder. It is removed before each row, so that the folder
        // question comes up every time.
        QDir(folder).removeRecursively();
        DownloadStartInputs in = in_;
        in.output_dir = folder;
        // The same in each row: 500 gives the cap notice and then the advisory, so every
        // transcript begins with the same four entries.
        in.thread_count_text = QStringLiteral("500");
        in.manga_mode = c.manga;
        in.character_filter_text = c.filter;
        in.start_page_text = c.start_page;
        in.end_page_text = c.end_page;
        TranscriptQuestions q;
        q.confirmations = c.answers;
        const FilterList parsed = _parse_character_filters(c.filter);
        // Chooses everything that was typed. When the filter is empty nothing is offered, and this
        // choice is not used.
        q.names_choice = NewNamesChoice::add(parsed);
        const DownloadStartResult r = plan_download_start(in, q);
        EXPECT_EQ(r.ok(), c.ok);
        // Reported even by the row that is refused, since capping happens before the question that
        // ends it.
        EXPECT_EQ(r.capped_thread_count, std::optional<int>(200));
        EXPECT_EQ(q.transcript, c.transcript);
        EXPECT_TRUE(q.confirmations.empty());
        // The folder agreed to is made only by a start that goes ahead.
        EXPECT_EQ(QFileInfo(folder).isDir(), c.ok);
    }
}
