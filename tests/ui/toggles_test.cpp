// The three cycle buttons (texts, tooltips, stored values, unknown stored values) and the
// availability of the manga-mode controls.

#include "window_fixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

// Drives the window through its form's widgets and checks what a click or an address changes:
// field values, button texts, stored settings, log lines and widget visibility. Settings are
// stored before the window is built, because it takes them from the store at start; the log list
// fills only from signals sent after construction. One test calls the tooltip functions directly
// and needs no window. The last two tests start from the creator address below, and the final one
// appends a post path to it to get a single-post address.
const QString kCreator = QStringLiteral("https://tolvex.net/patreon/user/12345");

// One row of the cycle test. The member pointers let a single loop drive three different buttons
// and their fields. The two lists run in parallel: entry i of each is the expectation after click
// i + 1, so they must have the same length.
struct CycleCase {
    const char* name;
    QString key;
    QPushButton* (DownloadForm::*button)() const;
    QString (DownloadForm::*field)() const;
    QString start;                    // stored before the window opens
    QStringList values_after_clicks;  // value after each click
    QStringList texts_after_clicks;   // button text after each click
    QString log_format;               // log line after a click, %1 = the new value
};

// Each row gets a fresh window, which replaces the one from the row before, while the log list
// carries on across rows. That is why only the last log line is compared.
TEST_F(WindowTest, EachCycleButtonStepsThroughItsValuesAndStoresEach) {
    // Rows with a known start go once round the whole cycle and end where they began, for example
    // files, posts, both, files. Rows with an unknown start show that the first click lands on the
    // default rather than on a successor: "title" is a character scope but no skip scope, so it
    // goes to "files" and then to "posts". The reverse holds for "posts" as a character scope.
    const CycleCase cases[] = {
        {"skip scope",
         QStringLiteral("skipWordsScopeV1"),
         &DownloadForm::skip_scope_toggle_button,
         &DownloadForm::skip_words_scope,
         QStringLiteral("files"),
         {"posts", "both", "files"},
         {"Scope: Posts", "Scope: Both", "Scope: Files"},
         QStringLiteral("ℹ️ Skip words scope changed to: '%1'")},
        {"skip scope, unknown stored value",
         QStringLiteral("skipWordsScopeV1"),
         &DownloadForm::skip_scope_toggle_button,
         &DownloadForm::skip_words_scope,
         QStringLiteral("title"),
         {"files", "posts"},
         {"Scope: Files", "Scope: Posts"},
         QStringLiteral("ℹ️ Skip words scope changed to: '%1'")},
        {"character scope",
         QStringLiteral("charFilterScopeV1"),
         &DownloadForm::char_filter_scope_toggle_button,
         &DownloadForm::char_filter_scope,
         QStringLiteral("files"),
         {"title", "both", "comments", "files"},
         {"Filter: Title", "Filter: Both", "Filter: Comments (Beta)", "Filter: Files"},
         QStringLiteral("ℹ️ Character filter scope changed to: '%1'")},
        {"character scope, unknown stored value",
         QStringLiteral("charFilterScopeV1"),
         &DownloadForm::char_filter_scope_toggle_button,
         &DownloadForm::char_filter_scope,
         QStringLiteral("posts"),
         {"files"},
         {"Filter: Files"},
         QStringLiteral("ℹ️ Character filter scope changed to: '%1'")},
        {"filename style",
         QStringLiteral("mangaFilenameStyleV1"),
         &DownloadForm::manga_rename_toggle_button,
         &DownloadForm::manga_filename_style,
         QStringLiteral("post_title"),
         {"original_name", "post_title_global_numbering", "date_based", "post_title"},
         {"Name: Original File", "Name: Title+G.Num", "Name: Date Based", "Name: Post Title"},
         QStringLiteral("ℹ️ Manga filename style changed to: '%1'")},
        {"filename style, unknown stored value",
         QStringLiteral("mangaFilenameStyleV1"),
         &DownloadForm::manga_rename_toggle_button,
         &DownloadForm::manga_filename_style,
         QStringLiteral("fancy"),
         {"post_title", "original_name"},
         {"Name: Post Title", "Name: Original File"},
         QStringLiteral("ℹ️ Manga filename style changed to: '%1'")},
    };
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the window is made, or the window would start from another value.
        store(c.key, c.start);
        MainWindow& w = make_window();
        // The outer parentheses are needed because a call binds tighter than the member-pointer
        // operator.
        QPushButton* button = (w.form().*c.button)();
        // This holds for the unknown values too: the window keeps such a value as it was stored,
        // and only the first click replaces it.
        EXPECT_EQ((w.form().*c.field)(), c.start);
        for (int i = 0; i < c.values_after_clicks.size(); ++i) {
            button->click();
            EXPECT_EQ((w.form().*c.field)(), c.values_after_clicks[i]) << "click " << i + 1;
            EXPECT_EQ(button->text(), c.texts_after_clicks[i]) << "click " << i + 1;
            // Reads through a separate settings object, so the click itself must have written the
            // value, not just changed the form.
            EXPECT_EQ(stored(c.key).toString(), c.values_after_clicks[i]) << "click " << i + 1;
            // The change line has to be the last thing a click logs; for "posts" the pattern ends
            // in 'posts'. Anything logged earlier by the same click, such as the warning for an
            // unknown style, is not looked at here.
            EXPECT_EQ(logs_.last(), c.log_format.arg(c.values_after_clicks[i]));
        }
    }
}

TEST_F(WindowTest, UnknownFilenameStyleWarnsBeforeResetting) {
    store(QStringLiteral("mangaFilenameStyleV1"), QStringLiteral("fancy"));
    MainWindow& w = make_window();
    // Drops whatever was logged while the window was being shown, so that the first entry below
    // comes from the toggle.
    logs_.clear();
    w.form()._toggle_manga_filename_style();
    EXPECT_EQ(logs_.first(),
              QStringLiteral("⚠️ Unknown current manga filename style: fancy. Resetting to "
                             "default ('post_title')."));
    // The toggle stops at the default and does not step on from it to "original_name".
    EXPECT_EQ(w.form().manga_filename_style(), QStringLiteral("post_title"));
}

// Every tooltip has the same frame: a heading, a blank line, the explanation, a blank line and the
// hint about the next click. The next value named in each hint has to agree with the order the
// buttons step through.
TEST_F(WindowTest, TooltipsExplainTheCurrentValueAndNameTheNextOne) {
    struct Case {
        QString tooltip;
        QString first_line;
        QString last_line;
        // Counts all lines, blank ones included. The unknown values give 5: four for the frame and
        // one of explanation.
        int lines;
    };
    const Case cases[] = {
        {DownloadForm::skip_scope_tooltip(QStringLiteral("files")),
         QStringLiteral("Current Skip Scope: Files"), QStringLiteral("Click to cycle to: Posts"),
         9},
        {DownloadForm::skip_scope_tooltip(QStringLiteral("posts")),
         QStringLiteral("Current Skip Scope: Posts"), QStringLiteral("Click to cycle to: Both"), 9},
        {DownloadForm::skip_scope_tooltip(QStringLiteral("both")),
         QStringLiteral("Current Skip Scope: Both (Posts then Files)"),
         QStringLiteral("Click to cycle to: Files"), 11},
        {DownloadForm::skip_scope_tooltip(QStringLiteral("title")),
         QStringLiteral("Current Skip Scope: Unknown"), QStringLiteral("Click to cycle to: Files"),
         5},
        {DownloadForm::char_scope_tooltip(QStringLiteral("files")),
         QStringLiteral("Current Scope: Files"), QStringLiteral("Click to cycle to: Title"), 8},
        {DownloadForm::char_scope_tooltip(QStringLiteral("title")),
         QStringLiteral("Current Scope: Title"), QStringLiteral("Click to cycle to: Both"), 7},
        {DownloadForm::char_scope_tooltip(QStringLiteral("both")),
         QStringLiteral("Current Scope: Both (Title then Files)"),
         QStringLiteral("Click to cycle to: Comments"), 10},
        {DownloadForm::char_scope_tooltip(QStringLiteral("comments")),
         QStringLiteral("Current Scope: Comments (Beta - Files first, then Comments as fallback)"),
         QStringLiteral("Click to cycle to: Files"), 10},
        {DownloadForm::char_scope_tooltip(QString()), QStringLiteral("Current Scope: Unknown"),
         QStringLiteral("Click to cycle to: Files"), 5},
        {DownloadForm::manga_style_tooltip(QStringLiteral("post_title")),
         QStringLiteral("Manga Filename Style: Post Title"),
         QStringLiteral("Click to change to: Original File Name"), 10},
        {DownloadForm::manga_style_tooltip(QStringLiteral("original_name")),
         QStringLiteral("Manga Filename Style: Original File Name"),
         QStringLiteral("Click to change to: Post Title + Global Numbering"), 10},
        {DownloadForm::manga_style_tooltip(QStringLiteral("post_title_global_numbering")),
         QStringLiteral("Manga Filename Style: Post Title + Global Numbering"),
         QStringLiteral("Click to change to: Date Based"), 9},
        {DownloadForm::manga_style_tooltip(QStringLiteral("date_based")),
         QStringLiteral("Manga Filename Style: Date Based"),
         QStringLiteral("Click to change to: Post Title"), 8},
        {DownloadForm::manga_style_tooltip(QStringLiteral("x")),
         QStringLiteral("Manga Filename Style: Unknown"),
         QStringLiteral("Click to change to: Post Title"), 5},
    };
    for (const Case& c : cases) {
        // A trailing newline would add an empty last entry and so fail the check of the last line.
        const QStringList lines = c.tooltip.split(QLatin1Char('\n'));
        EXPECT_EQ(lines.first(), c.first_line);
        EXPECT_EQ(lines.last(), c.last_line) << c.first_line.toStdString();
        EXPECT_EQ(lines.size(), c.lines) << c.first_line.toStdString();
        EXPECT_TRUE(lines[1].isEmpty()) << c.first_line.toStdString();
        EXPECT_TRUE(lines[lines.size() - 2].isEmpty()) << c.first_line.toStdString();
    }
}

// With no style stored, the window starts at "post_title", so the four clicks visit the other
// three styles and return to it. The state carries over from step to step, so the order of the
// rows matters.
TEST_F(WindowTest, FilenameStylesMakeRoomForThePrefixAndLockMultithreading) {
    MainWindow& w = make_window();
    // The address goes in before the box is ticked, since the box depends on it: a single-post
    // address disables and unticks it.
    w.form().link_input()->setText(kCreator);
    w.form().manga_mode_checkbox()->setChecked(true);
    struct Step {
        QString style;
        // True when the prefix field is shown and keeps its text; false when it is hidden and
        // emptied.
        bool prefix;
        bool multipart;
        // Locked means the checkbox is disabled, which is separate from whether it is ticked: the
        // last step has it enabled again but still unticked.
        bool multithreading_locked;
        bool multithreading_ticked;
    };
    // Once the lock unticks multithreading, it stays unticked after the lock is lifted.
    const Step steps[] = {
        {QStringLiteral("original_name"), true, false, false, true},
        {QStringLiteral("post_title_global_numbering"), false, true, true, false},
        {QStringLiteral("date_based"), true, false, true, false},
        {QStringLiteral("post_title"), false, true, false, false},
    };
    EXPECT_TRUE(shown(w.form().manga_rename_toggle_button()));
    EXPECT_TRUE(shown(w.form().multipart_toggle_button()));
    EXPECT_FALSE(shown(w.form().manga_date_prefix_input()));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.style.toStdString());
        // Refilled before each click, so an empty field afterwards proves that this click cleared
        // it. Moving to "original_name" keeps "Series"; moving on to "post_title_global_numbering"
        // hides the field and empties it.
        w.form().manga_date_prefix_input()->setText(QStringLiteral("Series"));
        w.form().manga_rename_toggle_button()->click();
        EXPECT_EQ(w.form().manga_filename_style(), step.style);
        EXPECT_EQ(shown(w.form().manga_date_prefix_input()), step.prefix);
        EXPECT_EQ(w.form().manga_date_prefix_input()->text().isEmpty(), !step.prefix);
        // Multipart is the mirror of the prefix in all four steps: the button hides whenever the
        // prefix field shows.
        EXPECT_EQ(shown(w.form().multipart_toggle_button()), step.multipart);
        EXPECT_EQ(w.form().use_multithreading_checkbox()->isEnabled(), !step.multithreading_locked);
        EXPECT_EQ(w.form().use_multithreading_checkbox()->isChecked(), step.multithreading_ticked);
    }
    // The lock's log line comes before the style change line.
    const int lock = logs_.indexOf(QStringLiteral(
        "ℹ️ Manga Date Mode: Multithreading for post processing has been disabled to ensure "
        "correct sequential file numbering."));
    // Stops here if the line is absent: an index of -1 would make the next check compare the first
    // log line instead.
    ASSERT_GE(lock, 0);
    // value() gives an empty string past the end of the list, so a lock line with nothing after it
    // fails the comparison instead of reading out of range.
    EXPECT_EQ(
        logs_.value(lock + 1),
        QStringLiteral("ℹ️ Manga filename style changed to: 'post_title_global_numbering'"));
}

// Visibility is only meaningful because the window is really shown: a widget counts as visible
// only while its parents are too.
TEST_F(WindowTest, MangaControlsNeedACreatorAddressAndAnOrdinaryMode) {
    MainWindow& w = make_window();
    w.form().link_input()->setText(kCreator);
    w.form().manga_mode_checkbox()->setChecked(true);
    w.form().manga_rename_toggle_button()->click();  // original_name: the prefix field shows
    // The later checks that the prefix field hides would prove nothing if it had not been showing
    // first.
    ASSERT_TRUE(shown(w.form().manga_date_prefix_input()));

    // Only Audio: the box stays usable, the style button and the prefix hide.
    w.form().radio_only_audio()->setChecked(true);
    EXPECT_TRUE(w.form().manga_mode_checkbox()->isEnabled());
    EXPECT_TRUE(w.form().manga_mode_checkbox()->isChecked());
    EXPECT_FALSE(shown(w.form().manga_rename_toggle_button()));
    EXPECT_FALSE(shown(w.form().manga_date_prefix_input()));
    // Already hidden by the "original_name" style, and it must stay hidden in this mode.
    EXPECT_FALSE(shown(w.form().multipart_toggle_button()));

    // A single-post address unticks and disables the box and hides both controls.
    w.form().radio_all()->setChecked(true);
    // Leaving Only Audio is enough to bring the field back, with no further click on the style
    // button.
    EXPECT_TRUE(shown(w.form().manga_date_prefix_input()));
    // The same creator with a post path added, so only the kind of address changes.
    w.form().link_input()->setText(kCreator + QStringLiteral("/post/98765"));
    EXPECT_FALSE(w.form().manga_mode_checkbox()->isEnabled());
    EXPECT_FALSE(w.form().manga_mode_checkbox()->isChecked());
    EXPECT_FALSE(shown(w.form().manga_rename_toggle_button()));
    EXPECT_FALSE(shown(w.form().manga_date_prefix_input()));
    // The style is still "original_name", which hid this button earlier; it returns because a
    // style counts only while manga mode is on.
    EXPECT_TRUE(shown(w.form().multipart_toggle_button()));
    // The style itself is kept while manga mode is off.
    EXPECT_EQ(w.form().manga_filename_style(), QStringLiteral("original_name"));
}

}  // namespace
