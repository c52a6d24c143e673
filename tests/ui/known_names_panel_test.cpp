// The known-names panel: adding with its checks and boxes, deleting, opening Known.txt, copying
// names into the filter field, and keeping Known.txt safe from lost edits and failed loads.
#include "window_fixture.h"

#include "engine/naming/known_names.h"
#include "ui/confirm_add_all_dialog.h"
#include "ui/known_names_filter_dialog.h"
#include "ui/known_names_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace {

// Base for the panel's tests. The helpers write and read Known.txt directly in app_dir(), so a
// test can change the file behind the window's back and compare exact bytes, while prompts_
// records the boxes shown and plays the queued answers, and logs_ holds the log lines.
class KnownNamesPanelTest : public WindowTest {
  protected:
    QString known_path() const { return QDir(app_dir()).filePath(QStringLiteral("Known.txt")); }

    // Writes raw bytes, so a test can also store text that is not UTF-8. The file is closed when f
    // goes out of scope, so the bytes are on disk when the caller goes on. A failed ASSERT leaves
    // this helper but not the calling test.
    void write_known(const QByteArray& bytes) {
        QDir().mkpath(app_dir());
        QFile f(known_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // A file that cannot be opened reads as "<missing>", which tells it apart from an existing but
    // empty one.
    QByteArray known_on_disk() const {
        QFile f(known_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Gives the text of each list item in list order, those hidden by the search included. Use
    // visible_rows() for what the user sees.
    static QStringList rows(const MainWindow& w) {
        QStringList out;
        for (int i = 0; i < w.known_names_panel().character_list()->count(); ++i) {
            out << w.known_names_panel().character_list()->item(i)->text();
        }
        return out;
    }

    // Leaves out the items the search has hidden; they stay in the list and in rows().
    static QStringList visible_rows(const MainWindow& w) {
        QStringList out;
        for (int i = 0; i < w.known_names_panel().character_list()->count(); ++i) {
            if (!w.known_names_panel().character_list()->item(i)->isHidden()) {
                out << w.known_names_panel().character_list()->item(i)->text();
            }
        }
        return out;
    }

    // Gives the titles of the boxes recorded since messages was last cleared, in the order they
    // appeared. Comparing the whole list also catches a box too many.
    QStringList box_titles() const {
        QStringList titles;
        for (const PromptRequest& r : prompts_->messages) {
            titles << r.title;
        }
        return titles;
    }

    // Takes the user's path: the field's text is parsed for groups, and the field is cleared or
    // kept by the result. Tests that call add_new_character() pass the parsed name and aliases
    // themselves.
    void add_via_field(MainWindow& w, const QString& text) {
        w.known_names_panel().new_char_input()->setText(text);
        QTest::keyClick(w.known_names_panel().new_char_input(), Qt::Key_Return);
    }

    // Replaces the selection. Names are compared as exact text, and one that is not listed is
    // skipped without a failure, so a misspelt name selects nothing. Rows hidden by the search are
    // selected too.
    void select_rows(MainWindow& w, const QStringList& names) {
        w.known_names_panel().character_list()->clearSelection();
        for (int i = 0; i < w.known_names_panel().character_list()->count(); ++i) {
            if (names.contains(w.known_names_panel().character_list()->item(i)->text())) {
                w.known_names_panel().character_list()->item(i)->setSelected(true);
            }
        }
    }
};

KnownNameEntry known(const QString& name, bool is_group, const QStringList& aliases) {
    return make_known_name_entry(name, is_group, aliases);
}

}  // namespace

TEST_F(KnownNamesPanelTest, AddInputsGiveEntriesOrTheRightBox) {
    struct Case {
        const char* label;
        // Empty means that no Known.txt exists when the window starts, not that the file is empty.
        QByteArray file_before;
        QString input;
        QList<PromptAnswer> answers;
        QStringList boxes;  // titles of the boxes shown, in order
        QByteArray file_after;
        // A refused entry typed into the field stays there to be corrected; an accepted one
        // empties it.
        QString field_after;  // the add field afterwards
        QString last_log;
    };
    // The number is the button's index in the box: 0 is "Change Name" and 1 is "Proceed Anyway",
    // in the order checked by MessagesOfTheAddChecks.
    const PromptAnswer proceed = FakePrompts::custom(1);
    const PromptAnswer change = FakePrompts::custom(0);
    // The tilde decides how a group is kept: "(Snake Princess, Hancock, Boa)~" becomes one line
    // with sorted aliases, while "(Vivi, Ulti)" becomes two separate names. Duplicates are found
    // without regard to case, so "tifa" meets "Tifa". In the alias conflict case the similarity
    // question is answered with proceed, yet the group's alias Tifa is already a primary name, so
    // a second box refuses it and the file stays as it was.
    const QList<Case> cases = {
        {"single name",
         "Tifa\n",
         "  Aerith ",
         {},
         {},
         "Aerith\nTifa\n",
         "",
         "💾 Saved 2 known entries to %1"},
        {"tilde group is one entry with sorted aliases",
         "",
         "(Snake Princess, Hancock, Boa)~",
         {},
         {},
         "(Boa, Hancock, Snake Princess)\n",
         "",
         "💾 Saved 1 known entries to %1"},
        {"plain group adds each name",
         "",
         "(Vivi, Ulti)",
         {},
         {},
         "Ulti\nVivi\n",
         "",
         "💾 Saved 2 known entries to %1"},
        {"empty", "", "   ", {}, {"Input Error"}, "<missing>", "   ", ""},
        {"empty tilde group", "", "( , )~", {}, {"Input Error"}, "<missing>", "( , )~", ""},
        {"empty plain group", "", "()", {}, {"Input Error"}, "<missing>", "()", ""},
        {"duplicate name", "Tifa\n", "tifa", {}, {"Duplicate Name"}, "Tifa\n", "tifa", ""},
        {"duplicate alias",
         "(Boa, Hancock)\n",
         "hancock",
         {},
         {"Duplicate Alias"},
         "(Boa, Hancock)\n",
         "hancock",
         ""},
        {"similar: change name",
         "Tifa\n",
         "Tif",
         {change},
         {"Potential Name Conflict"},
         "Tifa\n",
         "Tif",
         "ℹ️ User chose to change 'Tif' due to similarity with an alias of 'Tifa'."},
        {"similar: proceed",
         "Tifa\n",
         "Tif",
         {proceed},
         {"Potential Name Conflict"},
         "Tif\nTifa\n",
         "",
         "💾 Saved 2 known entries to %1"},
        {"similar, then alias conflict",
         "Tifa\n",
         "(Tifa, Lockhart)~",
         {proceed},
         {"Potential Name Conflict", "Alias Conflict"},
         "Tifa\n",
         "(Tifa, Lockhart)~",
         "⚠️ User proceeded with adding 'Tifa Lockhart' despite similarity with an alias of "
         "'Tifa'."},
        {"name with a line break", "", "Ti\nfa", {}, {"Input Error"}, "<missing>", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The earlier window must be gone before its file is removed, so that it cannot bring the
        // last case's names into this one. The new window is built after the file is in place,
        // because it loads the names when it starts.
        window_.reset();
        QFile::remove(known_path());
        if (!c.file_before.isEmpty()) {
            write_known(c.file_before);
        }
        MainWindow& w = make_window();
        // Cleared after the window is built, so that boxes and log lines from its start do not
        // count for the case.
        prompts_->messages.clear();
        prompts_->answers = c.answers;
        logs_.clear();

        if (c.input.contains(QLatin1Char('\n'))) {
            // The field cannot hold a line break; the check guards the method itself.
            EXPECT_FALSE(w.known_names_panel().add_new_character(c.input, false, {c.input}));
        } else {
            add_via_field(w, c.input);
        }
        EXPECT_EQ(box_titles(), c.boxes);
        EXPECT_EQ(known_on_disk(), c.file_after);
        EXPECT_EQ(w.known_names_panel().new_char_input()->text(), c.field_after);
        // An empty last_log means the log is not checked for this case; it does not claim that
        // nothing was logged.
        if (!c.last_log.isEmpty()) {
            ASSERT_FALSE(logs_.isEmpty());
            // arg() is called only where the text has a %1, since QString::arg prints a warning
            // when there is no marker to replace.
            EXPECT_EQ(logs_.last(),
                      c.last_log.contains("%1") ? c.last_log.arg(known_path()) : c.last_log);
        }
    }
}

TEST_F(KnownNamesPanelTest, MessagesOfTheAddChecks) {
    write_known("Tifa\n(Boa, Hancock)\n");
    MainWindow& w = make_window();
    prompts_->messages.clear();

    // Matches the alias "Hancock" although the case differs. The box quotes the name as it was
    // typed and gives the group by its joined name, "Boa Hancock".
    EXPECT_FALSE(w.known_names_panel().add_new_character("hancock", false, {"hancock"}));
    // Queued right before the call that asks the question. Answer 0 is "Change Name", so the add
    // returns false without a further box.
    prompts_->answers << FakePrompts::custom(0);
    EXPECT_FALSE(w.known_names_panel().add_new_character("Tif", false, {"Tif"}));
    // A single name in parentheses has the same form as a group line in Known.txt, such as "(Boa,
    // Hancock)", and is refused.
    EXPECT_FALSE(w.known_names_panel().add_new_character("(Tifa)", false, {"(Tifa)"}));
    EXPECT_FALSE(w.known_names_panel().add_new_character("Boa Hancock Snake", true,
                                                         {"Snake", "tifa"},
                                                         /*suppress_similarity_question=*/true));
    // One box for each of the four refused calls. The size is asserted first because the checks
    // below index into the list.
    ASSERT_EQ(prompts_->messages.size(), 4);
    EXPECT_EQ(prompts_->messages[0].text,
              "The name 'hancock' already exists as an alias for 'Boa Hancock'.");
    const PromptRequest& similar = prompts_->messages[1];
    EXPECT_EQ(similar.icon, QMessageBox::Warning);
    EXPECT_EQ(similar.text,
              "The name 'Tif' is very similar to an existing name: 'Tifa'.\n\n"
              "This could lead to unexpected folder grouping (e.g., under 'Tif' instead of a "
              "more specific 'Tifa' or vice-versa).\n\n"
              "Do you want to change the name you are adding, or proceed anyway?");
    ASSERT_EQ(similar.custom_buttons.size(), 2);
    EXPECT_EQ(similar.custom_buttons[0].text, "Change Name");
    EXPECT_EQ(similar.custom_buttons[0].role, QMessageBox::RejectRole);
    EXPECT_EQ(similar.custom_buttons[1].text, "Proceed Anyway");
    // Index 1 is "Proceed Anyway", so that is the box's default button although its counterpart
    // has the reject role.
    EXPECT_EQ(similar.default_custom_button, 1);
    EXPECT_EQ(prompts_->messages[2].title, "Input Error");
    EXPECT_TRUE(prompts_->messages[2].text.startsWith("'(Tifa)' cannot be kept in Known.txt"));
    // With the question suppressed (as at download start), the alias conflict still refuses.
    EXPECT_EQ(prompts_->messages[3].text,
              "Alias 'tifa' (for group 'Boa Hancock Snake') conflicts with an existing primary "
              "name.");

    // An accepted add refills the list in order, keeps the search, and does not write.
    w.known_names_panel().character_search_input()->setText("a");
    logs_.clear();
    EXPECT_TRUE(w.known_names_panel().add_new_character("Aerith Gainsborough", true,
                                                        {"Gainsborough", "Aerith"}, true));
    EXPECT_EQ(rows(w), (QStringList{"Aerith Gainsborough", "Boa Hancock", "Tifa"}));
    // The aliases went in as Gainsborough, Aerith and are reported sorted. The entry's name stays
    // as given.
    EXPECT_EQ(logs_, QStringList{"✅ Added 'Aerith Gainsborough' to known names list (as group "
                                 "with aliases: Aerith, Gainsborough)."});
    EXPECT_EQ(known_on_disk(), QByteArray("Tifa\n(Boa, Hancock)\n"));
    // Adding Zack refills the list, which must apply the search again: Zack is in the list but
    // stays hidden, since it does not contain "tif".
    w.known_names_panel().character_search_input()->setText("tif");
    EXPECT_EQ(visible_rows(w), QStringList{"Tifa"});
    EXPECT_TRUE(w.known_names_panel().add_new_character("Zack", false, {"Zack"}));
    EXPECT_EQ(visible_rows(w), QStringList{"Tifa"});

    // The download start writes at once after adding.
    EXPECT_TRUE(w.known_names_panel().save_known_names());
    // Lines are sorted by the entry's name, but a group is written as its aliases: "Aerith
    // Gainsborough" comes first as "(Aerith, Gainsborough)". Tifa, which was first in the old
    // file, moves behind the groups.
    EXPECT_EQ(known_on_disk(), QByteArray("(Aerith, Gainsborough)\n(Boa, Hancock)\nTifa\nZack\n"));
}

TEST_F(KnownNamesPanelTest, AKnownTxtThatIsNotUtf8IsByteIdenticalAfterClose) {
    // The byte E9 is a complete letter in Latin-1. In UTF-8 it opens a sequence of three bytes,
    // and the line feed after it cannot continue that sequence, so decoding fails.
    const QByteArray latin1("Alice\nCaf\xe9\n");
    write_known(latin1);
    MainWindow& w = make_window();
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].title, "Config Load Error");
    EXPECT_TRUE(prompts_->messages[0].text.contains("does not write over it"));
    // A failed load is all or nothing: the readable line "Alice" is not listed either, so a
    // partial list is not taken for the file's content.
    EXPECT_EQ(w.known_names_panel().character_list()->count(), 0);

    EXPECT_TRUE(w.close());
    EXPECT_EQ(known_on_disk(), latin1);

    // Adding while the file cannot be read: the name is shown, the write refused with a box.
    window_.reset();
    // The second window fails to load the same file again. Its load box is cleared below so that
    // just the save error is counted.
    MainWindow& again = make_window();
    prompts_->messages.clear();
    add_via_field(again, "Tifa");
    EXPECT_EQ(rows(again), QStringList{"Tifa"});
    EXPECT_EQ(box_titles(), QStringList{"Config Save Error"});
    EXPECT_TRUE(again.close());
    // The name added in the meantime exists in memory alone. Closing must give it up rather than
    // replace a file whose content could not be read.
    EXPECT_EQ(known_on_disk(), latin1);
}

TEST_F(KnownNamesPanelTest, OutsideEditsSurviveAddDeleteAndClose) {
    write_known("Aerith\nTifa\n");
    MainWindow& w = make_window();

    // Written while the window is open and without activating it, so the panel still holds the two
    // old names. The add must read the file again before it writes, or Zack would be lost.
    write_known("Aerith\nTifa\nZack\n");  // typed in the editor
    add_via_field(w, "Barret");
    EXPECT_EQ(known_on_disk(), QByteArray("Aerith\nBarret\nTifa\nZack\n"));
    EXPECT_EQ(rows(w), (QStringList{"Aerith", "Barret", "Tifa", "Zack"}));

    write_known("Aerith\nBarret\nTifa\nZack\nYuffie\n");
    select_rows(w, {"Tifa"});
    // The answer has to be queued, because the fake prompt says No by default and the deletion
    // would be dropped.
    prompts_->answers << FakePrompts::standard(QMessageBox::Yes);
    w.known_names_panel().delete_selected_character();
    // The outside edit had put Yuffie after Zack. The deletion takes out Tifa alone, keeps Yuffie
    // and writes the merged list sorted.
    EXPECT_EQ(known_on_disk(), QByteArray("Aerith\nBarret\nYuffie\nZack\n"));

    // A name added at download start (not written yet), then an outside edit, then close.
    ASSERT_TRUE(w.known_names_panel().add_new_character("Cid", false, {"Cid"}, true));
    write_known("Aerith\nBarret\nYuffie\nZack\nVincent\n");
    EXPECT_TRUE(w.close());
    // The close joins both sides: Cid was known to the panel alone and Vincent to the file alone.
    // Tifa, deleted earlier, must not come back.
    EXPECT_EQ(known_on_disk(), QByteArray("Aerith\nBarret\nCid\nVincent\nYuffie\nZack\n"));
}

TEST_F(KnownNamesPanelTest, ClosingWithoutChangesLeavesTheFileAsTheEditorWroteIt) {
    write_known("Tifa\n");
    MainWindow& w = make_window();
    // Differs from what the window loaded, but the panel has no change of its own to save. The
    // bytes must survive exactly, leading blanks and note line included, so closing has to skip
    // the write.
    write_known("  Tifa\n# my own notes\n");
    EXPECT_TRUE(w.close());
    EXPECT_EQ(known_on_disk(), QByteArray("  Tifa\n# my own notes\n"));
}

TEST_F(KnownNamesPanelTest, ActivatingTheWindowShowsOutsideEdits) {
    write_known("Tifa\n");
    MainWindow& w = make_window();
    w.known_names_panel().character_search_input()->setText("a");
    write_known("Tifa\nZack\nCid\n");
    logs_.clear();

    // Sent directly to the window, so the handler has run when sendEvent returns and the test does
    // not depend on the desktop giving the window focus.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&w, &activate);
    EXPECT_EQ(rows(w), (QStringList{"Cid", "Tifa", "Zack"}));
    // The search set before the reload still applies: "Cid" has no "a", so it is loaded but
    // hidden.
    EXPECT_EQ(visible_rows(w), (QStringList{"Tifa", "Zack"}));
    EXPECT_EQ(logs_, QStringList{"ℹ️ Reloaded 3 known entries from " + known_path() +
                                 " (changed outside the program)."});
    // Reloading only reads: the file keeps the editor's order and is not rewritten in the list's
    // sorted one.
    EXPECT_EQ(known_on_disk(), QByteArray("Tifa\nZack\nCid\n"));
}

TEST_F(KnownNamesPanelTest, DeleteAsksAndRemovesOnlyVisibleSelectedRows) {
    write_known("Aerith\nTifa\nTiff\nZack\n");
    MainWindow& w = make_window();
    prompts_->messages.clear();

    w.known_names_panel().delete_selected_character();
    EXPECT_EQ(box_titles(), QStringList{"Selection Error"});
    EXPECT_EQ(prompts_->messages[0].text, "Please select one or more names to delete.");

    // A row hidden by the search after it was selected is left alone.
    select_rows(w, {"Aerith", "Tifa", "Tiff"});
    // Hides Aerith, which stays selected. The question therefore counts two entries, Tifa and
    // Tiff, not three.
    w.known_names_panel().character_search_input()->setText("tif");
    prompts_->messages.clear();
    w.known_names_panel().delete_selected_character();  // the fake answers No
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].title, "Confirm Deletion");
    EXPECT_EQ(prompts_->messages[0].text,
              "Are you sure you want to delete 2 selected entry/entries (and their aliases)?");
    EXPECT_EQ(prompts_->messages[0].default_standard_button, QMessageBox::No);
    EXPECT_EQ(rows(w).size(), 4);

    // Nothing is selected again here: the selection and the search outlast the refused deletion.
    prompts_->answers << FakePrompts::standard(QMessageBox::Yes);
    logs_.clear();
    w.known_names_panel().delete_selected_character();
    EXPECT_EQ(rows(w), (QStringList{"Aerith", "Zack"}));
    // Both rows that matched "tif" are gone and the search is still set, so the two remaining
    // names are hidden.
    EXPECT_EQ(visible_rows(w), QStringList{});
    EXPECT_EQ(logs_.first(), "🗑️ Removed 2 name(s).");
    EXPECT_EQ(known_on_disk(), QByteArray("Aerith\nZack\n"));
}

TEST_F(KnownNamesPanelTest, OpenKnownTxtGoesThroughTheDesktopOpener) {
    MainWindow& w = make_window();
    prompts_->messages.clear();
    logs_.clear();

    // No Known.txt exists in this test yet. The click must neither create it nor call the desktop
    // opener.
    QTest::mouseClick(w.known_names_panel().open_known_txt_button(), Qt::LeftButton);
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].title, "File Not Found");
    EXPECT_EQ(prompts_->messages[0].text,
              "The file 'Known.txt' was not found at:\n" + known_path() +
                  "\n\nIt will be created automatically when you add a known name or close the "
                  "application.");
    EXPECT_EQ(logs_, QStringList{"ℹ️ 'Known.txt' not found at " + known_path() +
                                 ". It will be created later."});
    EXPECT_TRUE(prompts_->opened_urls.isEmpty());

    write_known("Tifa\n");
    logs_.clear();
    QTest::mouseClick(w.known_names_panel().open_known_txt_button(), Qt::LeftButton);
    // The file was written after the window started, so the button looks for it at each click and
    // does not rely on what was found at load time.
    EXPECT_EQ(prompts_->opened_urls, QList<QUrl>{QUrl::fromLocalFile(known_path())});
    EXPECT_EQ(logs_, QStringList{"ℹ️ Attempted to open 'Known.txt' with the default editor."});

    // Makes the desktop opener report failure. The single log line expected below also means that
    // the line about an attempt to open the file is not logged then.
    prompts_->open_url_answer = false;
    prompts_->messages.clear();
    logs_.clear();
    QTest::mouseClick(w.known_names_panel().open_known_txt_button(), Qt::LeftButton);
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(prompts_->messages[0].title, "Error Opening File");
    ASSERT_EQ(logs_.size(), 1);
    EXPECT_TRUE(logs_[0].startsWith("❌ Error opening 'Known.txt': "));
}

TEST_F(KnownNamesPanelTest, AddToFilterComparesParsedEntries) {
    write_known("Tifa\n(Boa, Hancock)\nAerith\n");
    MainWindow& w = make_window();
    const QList<KnownNameEntry> chosen = {known("Boa Hancock", true, {"Boa", "Hancock"}),
                                          known("Tifa", false, {"Tifa"})};

    // Each queued answer serves one dialog. With none queued the dialog counts as cancelled, which
    // the last click of this test relies on.
    prompts_->filter_dialog_answers << chosen;
    logs_.clear();
    QTest::mouseClick(w.known_names_panel().add_to_filter_button(), Qt::LeftButton);
    ASSERT_EQ(prompts_->filter_dialog_calls.size(), 1);
    EXPECT_EQ(prompts_->filter_dialog_calls[0].size(), 3);
    // A group goes into the filter with the tilde, so it stays one entry there; a single name goes
    // in plain.
    EXPECT_EQ(w.form().character_input()->text(), "(Boa, Hancock)~, Tifa");
    EXPECT_EQ(logs_, QStringList{"ℹ️ Added to filter: (Boa, Hancock)~, Tifa"});

    // A repeat adds nothing, also when the field holds the items in another form.
    prompts_->filter_dialog_answers << chosen;
    logs_.clear();
    QTest::mouseClick(w.known_names_panel().add_to_filter_button(), Qt::LeftButton);
    EXPECT_EQ(w.form().character_input()->text(), "(Boa, Hancock)~, Tifa");
    EXPECT_EQ(logs_, QStringList{"ℹ️ Added to filter: "});

    // Holds the group in another order, case and spacing and without the tilde, and Tifa in lower
    // case. Both count as present, so just Aerith is appended and the text already typed is left
    // as it is.
    w.form().character_input()->setText("(hancock,BOA), tifa, Zack");
    prompts_->filter_dialog_answers
        << (chosen + QList<KnownNameEntry>{known("Aerith", false, {"Aerith"})});
    QTest::mouseClick(w.known_names_panel().add_to_filter_button(), Qt::LeftButton);
    EXPECT_EQ(w.form().character_input()->text(), "(hancock,BOA), tifa, Zack, Aerith");

    // Cancelled: nothing changes.
    QTest::mouseClick(w.known_names_panel().add_to_filter_button(), Qt::LeftButton);
    EXPECT_EQ(w.form().character_input()->text(), "(hancock,BOA), tifa, Zack, Aerith");
}

TEST_F(KnownNamesPanelTest, AddToFilterWithAnEmptyListSaysSo) {
    MainWindow& w = make_window();
    prompts_->messages.clear();
    QTest::mouseClick(w.known_names_panel().add_to_filter_button(), Qt::LeftButton);
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].icon, QMessageBox::Information);
    EXPECT_EQ(prompts_->messages[0].title, "No Known Names");
    EXPECT_EQ(prompts_->messages[0].text, "Your 'Known.txt' list is empty. Add some names first.");
    // The empty list is caught before the dialog is asked for.
    EXPECT_TRUE(prompts_->filter_dialog_calls.isEmpty());
}

TEST_F(KnownNamesPanelTest, FilterDialogKeepsTicksThroughASearch) {
    const QList<KnownNameEntry> entries = {known("Tifa", false, {"Tifa"}),
                                           known("aerith", false, {"aerith"}),
                                           known("Boa Hancock", true, {"Boa", "Hancock"})};
    MainWindow& w = make_window();
    KnownNamesFilterDialog dialog(entries, &w);
    EXPECT_EQ(dialog.windowTitle(), "Add Known Names to Filter");
    EXPECT_EQ(dialog.minimumSize(), QSize(350, 400));
    EXPECT_EQ(dialog.styleSheet(), dark_theme_style_sheet());
    EXPECT_EQ(dialog.search_input()->placeholderText(), "Search names...");
    // Sorted without regard to case the rows are aerith, Boa Hancock, Tifa. The indexes 0, 1 and 2
    // below depend on this order, not on the order of entries.
    ASSERT_EQ(dialog.names_list()->count(), 3);
    EXPECT_EQ(dialog.names_list()->item(0)->text(), "aerith");  // sorted, case ignored
    EXPECT_TRUE(dialog.add_selected_button()->isDefault());

    dialog.names_list()->item(2)->setCheckState(Qt::Checked);  // Tifa
    dialog.search_input()->setText("BOA");
    EXPECT_TRUE(dialog.names_list()->item(0)->isHidden());
    EXPECT_FALSE(dialog.names_list()->item(1)->isHidden());
    // Hiding a row must not touch its tick. Otherwise a user who searches several times would lose
    // the earlier choices.
    EXPECT_EQ(dialog.names_list()->item(2)->checkState(), Qt::Checked);
    dialog.select_all_button()->click();  // ticks the listed row only
    EXPECT_EQ(dialog.names_list()->item(0)->checkState(), Qt::Unchecked);
    dialog.search_input()->clear();
    EXPECT_EQ(dialog.names_list()->item(2)->checkState(), Qt::Checked);

    dialog.add_selected_button()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const QList<KnownNameEntry> selected = dialog.get_selected_entries();
    // Tifa was ticked by hand and Boa Hancock by the button during the search. They come back in
    // list order, not in the order they were ticked.
    ASSERT_EQ(selected.size(), 2);
    EXPECT_EQ(selected[0].name, "Boa Hancock");
    EXPECT_EQ(selected[1].name, "Tifa");

    KnownNamesFilterDialog other(entries, &w);
    other.select_all_button()->click();
    other.search_input()->setText("tifa");
    // Like the select button, it works on the rows the search shows: Tifa loses its tick and the
    // two hidden rows keep theirs.
    other.deselect_all_button()->click();
    other.search_input()->clear();
    other.add_selected_button()->click();
    EXPECT_EQ(other.get_selected_entries().size(), 2);  // aerith and Boa Hancock stay ticked
    KnownNamesFilterDialog cancelled(entries, &w);
    cancelled.cancel_button()->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
}

TEST_F(KnownNamesPanelTest, ConfirmAddAllDialogResults) {
    MainWindow& w = make_window();
    // Gives three entries. The name of a group joins its members in the order typed, so "(Vivi,
    // Ulti)" is named "Vivi Ulti" and not sorted.
    const FilterList offered = _parse_character_filters("Tifa, (Vivi, Ulti), (Yuffie, Sonon)~");
    struct Case {
        const char* label;
        // Acts on the dialog's buttons or keys without running it modally; result_value() is read
        // afterwards.
        std::function<void(ConfirmAddAllDialog&)> act;
        int code;
        QStringList chosen;
    };
    // Adding with nothing ticked gives the same code as the skip button, so the caller sees one
    // outcome for both. Escape counts as cancelling the download, not as skipping the names. Row 1
    // is the "Vivi Ulti" group, since the list keeps the order of offered.
    const QList<Case> cases = {
        {"add all ticked",
         [](ConfirmAddAllDialog& d) { d.add_selected_button()->click(); },
         CONFIRM_ADD_ALL_ACCEPTED,
         {"Tifa", "Vivi Ulti", "Yuffie Sonon"}},
        {"add the ones left ticked",
         [](ConfirmAddAllDialog& d) {
             d.list_widget()->item(1)->setCheckState(Qt::Unchecked);
             d.add_selected_button()->click();
         },
         CONFIRM_ADD_ALL_ACCEPTED,
         {"Tifa", "Yuffie Sonon"}},
        {"add with none ticked skips",
         [](ConfirmAddAllDialog& d) {
             d.deselect_all_button()->click();
             d.add_selected_button()->click();
         },
         CONFIRM_ADD_ALL_SKIP_ADDING,
         {}},
        {"select all again",
         [](ConfirmAddAllDialog& d) {
             d.deselect_all_button()->click();
             d.select_all_button()->click();
             d.add_selected_button()->click();
         },
         CONFIRM_ADD_ALL_ACCEPTED,
         {"Tifa", "Vivi Ulti", "Yuffie Sonon"}},
        {"skip",
         [](ConfirmAddAllDialog& d) { d.skip_button()->click(); },
         CONFIRM_ADD_ALL_SKIP_ADDING,
         {}},
        {"cancel download",
         [](ConfirmAddAllDialog& d) { d.cancel_download_button()->click(); },
         CONFIRM_ADD_ALL_CANCEL_DOWNLOAD,
         {}},
        {"escape",
         [](ConfirmAddAllDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
         CONFIRM_ADD_ALL_CANCEL_DOWNLOAD,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new dialog for each case, because the cases rely on every row being ticked at the
        // start.
        ConfirmAddAllDialog dialog(offered, &w);
        EXPECT_EQ(dialog.windowTitle(), "Confirm Adding New Names");
        EXPECT_EQ(dialog.minimumSize(), QSize(480, 350));
        EXPECT_TRUE(dialog.add_selected_button()->isDefault());
        c.act(dialog);
        const ConfirmAddAllResult result = dialog.result_value();
        EXPECT_EQ(result.code, c.code);
        QStringList names;
        for (const FilterEntry& e : result.chosen) {
            names << e.name;
        }
        EXPECT_EQ(names, c.chosen);
    }
    // The chosen entries are the parsed ones, flags included.
    ConfirmAddAllDialog dialog(offered, &w);
    dialog.add_selected_button()->click();
    // The loop above compares names alone. This compares whole entries, so a group with a tilde
    // and one without must come back as they were parsed.
    EXPECT_EQ(dialog.result_value().chosen, offered);
}
