// The interlocks of the download options: each row of the window's interlock summary, driven
// through the widgets as a user would.

#include "window_fixture.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>

#include <iterator>
#include <string>

namespace {

// The two addresses differ only by the trailing "/post/98765". The tests swap one for the other to
// move the form between its creator state and its single-post state.
const QString kCreator = QStringLiteral("https://tolvex.net/patreon/user/12345");
const QString kPost = QStringLiteral("https://tolvex.net/patreon/user/12345/post/98765");

// Builds the exact log line of a mode change: twenty '=' signs, a space, the text with the mode's
// name, a space, and twenty more '=' signs. The tests compare whole lines with it, so the widths
// and spaces count.
QString banner(const QString& name) {
    return QString(20, QLatin1Char('=')) + QStringLiteral(" Mode changed to: ") + name +
           QLatin1Char(' ') + QString(20, QLatin1Char('='));
}

// One row of expected widget states after a mode is selected. The button is held as a pointer to
// the getter, not as a widget, so the table can be filled before the window exists.
struct ModeCase {
    QRadioButton* (DownloadForm::*button)() const;
    QString filter_value;
    bool skip_scope_visible;
    bool skip_scope_enabled;
    bool multipart_visible;
    bool link_search_visible;
    bool downloads_enabled;        // folder, subfolders, skip words, words removed
    bool archive_boxes_enabled;    // skip .zip / .rar
    bool thumbnail_boxes_enabled;  // thumbnails, compression
    bool external_links_enabled;
    // Covers more than the character filter: the per-post subfolder box is expected to be enabled
    // in the same modes, so one flag serves both.
    bool character_filter_active;
    QString download_text;
    QString log_label;
};

// All rows run on one window, so each mode is entered from the state the previous row left behind.
// That makes the row order part of the test: Only Audio follows Only Archives and All follows Only
// Links, so both must bring back what the mode before them disabled.
TEST_F(WindowTest, EachFilterModeSetsItsWidgetStatesLogAndDependentRules) {
    const QString start = QStringLiteral("⬇️ Start Download");
    const ModeCase cases[] = {
        {&DownloadForm::radio_images, "image", true, true, true, false, true, true, true, true,
         true, start, QStringLiteral("📜 Progress Log:")},
        {&DownloadForm::radio_videos, "video", true, true, true, false, true, true, true, true,
         true, start, QStringLiteral("📜 Progress Log:")},
        {&DownloadForm::radio_only_archives, "archive", false, true, false, false, true, false,
         false, false, false, start, QStringLiteral("📜 Progress Log (Archives Only):")},
        {&DownloadForm::radio_only_audio, "audio", false, true, false, false, true, true, true,
         true, true, start, QStringLiteral("📜 Progress Log (Audio Only):")},
        {&DownloadForm::radio_only_links, "all", false, false, false, true, false, false, false,
         false, false, QStringLiteral("🔗 Extract Links"), QStringLiteral("📜 Extracted Links Log:")},
        {&DownloadForm::radio_all, "all", true, true, true, false, true, true, true, true, true,
         start, QStringLiteral("📜 Progress Log:")},
    };
    MainWindow& w = make_window();
    for (const ModeCase& c : cases) {
        // The inner parentheses are needed because a call binds tighter than the ".*" operator.
        QRadioButton* button = (w.form().*c.button)();
        SCOPED_TRACE(button->text().toStdString());
        // The field is filled before every switch, so an empty field afterwards can only mean that
        // the mode cleared it. setText also works on a disabled field, which matters for Only
        // Audio, where the row starts with the filter still disabled by Only Archives.
        w.form().character_input()->setText(QStringLiteral("Tifa"));
        // A programmatic setChecked would tick even a disabled box, a state no user could reach,
        // so the box is ticked only while it is enabled.
        w.form().use_subfolder_per_post_checkbox()->setChecked(
            w.form().use_subfolder_per_post_checkbox()->isEnabled());
        // Gives the modes that hide the link search a text to remove; the check further down
        // expects the field to be empty in each of them.
        w.log_panel().link_search_input()->setText(QStringLiteral("drive"));
        // The mode is read back on the next statement, so the switch has to take effect within
        // this call.
        button->setChecked(true);

        // Only Links and All both report "all", so this value alone does not tell the two modes
        // apart. The widget states below do.
        EXPECT_EQ(option_text(w.form().filter_mode()), c.filter_value);
        // Visible and enabled are separate expectations: Only Archives and Only Audio hide the
        // button but leave it enabled, while Only Links hides and disables it.
        EXPECT_EQ(shown(w.form().skip_scope_toggle_button()), c.skip_scope_visible);
        EXPECT_EQ(w.form().skip_scope_toggle_button()->isEnabled(), c.skip_scope_enabled);
        EXPECT_EQ(shown(w.form().multipart_toggle_button()), c.multipart_visible);
        EXPECT_EQ(shown(w.log_panel().link_search_input()), c.link_search_visible);
        EXPECT_EQ(shown(w.log_panel().link_search_button()), c.link_search_visible);
        EXPECT_EQ(shown(w.log_panel().export_links_button()), c.link_search_visible);
        EXPECT_FALSE(w.log_panel().export_links_button()->isEnabled());  // the link cache is empty
        if (!c.link_search_visible) {
            EXPECT_TRUE(w.log_panel().link_search_input()->text().isEmpty());
        }
        EXPECT_EQ(w.form().download_btn()->text(), c.download_text);
        // The getters return different widget classes, and a braced list in a range-based for
        // needs a single element type, hence the casts to QWidget*.
        for (QWidget* widget : {static_cast<QWidget*>(w.form().dir_input()),
                                static_cast<QWidget*>(w.form().dir_button()),
                                static_cast<QWidget*>(w.form().use_subfolders_checkbox()),
                                static_cast<QWidget*>(w.form().skip_words_input()),
                                static_cast<QWidget*>(w.form().remove_from_filename_input())}) {
            EXPECT_EQ(widget->isEnabled(), c.downloads_enabled);
        }
        EXPECT_EQ(w.form().skip_zip_checkbox()->isEnabled(), c.archive_boxes_enabled);
        EXPECT_EQ(w.form().skip_rar_checkbox()->isEnabled(), c.archive_boxes_enabled);
        EXPECT_EQ(w.form().download_thumbnails_checkbox()->isEnabled(), c.thumbnail_boxes_enabled);
        EXPECT_EQ(w.form().compress_images_checkbox()->isEnabled(), c.thumbnail_boxes_enabled);
        EXPECT_EQ(w.form().external_links_checkbox()->isEnabled(), c.external_links_enabled);
        EXPECT_EQ(w.log_panel().progress_log_label()->text(), c.log_label);
        // (C): the character filter and the per-post subfolder follow the mode.
        EXPECT_EQ(shown(w.form().character_filter_widget()), c.character_filter_active);
        EXPECT_EQ(w.form().character_input()->isEnabled(), c.character_filter_active);
        EXPECT_EQ(w.form().char_filter_scope_toggle_button()->isEnabled(),
                  c.character_filter_active);
        // Checks both directions with the text set at the top of the loop: in Images "Tifa" must
        // survive the switch, in Only Archives it must be gone.
        EXPECT_EQ(w.form().character_input()->text().isEmpty(), !c.character_filter_active);
        EXPECT_EQ(w.form().use_subfolder_per_post_checkbox()->isEnabled(),
                  c.character_filter_active);
        // Only the loss of the tick is checked. In an active mode the tick may rightly be missing:
        // Only Audio starts with the box disabled by Only Archives, so the loop did not tick it.
        if (!c.character_filter_active) {
            EXPECT_FALSE(w.form().use_subfolder_per_post_checkbox()->isChecked());
        }
    }
}

// Looks at the log in two places: logs_, which still grows after the widget has been emptied, and
// the text of the main log widget, which the special modes clear.
TEST_F(WindowTest, ModeChangesLogTheirBannerAndSpecialModesClearTheMainLog) {
    MainWindow& w = make_window();
    w.form().radio_images()->setChecked(true);
    EXPECT_EQ(logs_.last(), banner(QStringLiteral("Images/GIFs")));
    // An ordinary mode leaves earlier lines in the widget. This one also gives the next step
    // something to clear, so that its exact comparison proves something.
    EXPECT_TRUE(w.log_panel().main_log_output()->toPlainText().contains(
        QStringLiteral("ℹ️ Manga filename")));

    w.form().radio_only_audio()->setChecked(true);
    // Equality, not contains: the old text must be cleared first and the banner written after it.
    // In the opposite order the widget would end up empty.
    EXPECT_EQ(w.log_panel().main_log_output()->toPlainText(), banner(QStringLiteral("Only Audio")));
    // Going straight from one special mode to another must clear again, or the Only Audio banner
    // would still stand above this one.
    w.form().radio_only_archives()->setChecked(true);
    EXPECT_EQ(w.log_panel().main_log_output()->toPlainText(),
              banner(QStringLiteral("Only Archives")));

    // A deselected button's signal does nothing; only the new selection logs once.
    const int before = logs_.size();
    // Selecting one radio button toggles two of them, Only Archives off and Videos on, so a
    // handler that ignored the new state would run its work twice.
    w.form().radio_videos()->setChecked(true);
    EXPECT_EQ(logs_.mid(before).count(banner(QStringLiteral("Videos"))), 1);
    // Counts the banner of any mode, which catches an extra one naming the mode just left; the
    // count before it sees only the Videos banner.
    EXPECT_EQ(logs_.mid(before).filter(QStringLiteral("Mode changed to")).size(), 1);

    w.form().radio_only_links()->setChecked(true);
    // Unlike the other two special modes, Only Links leaves not even its own banner in the widget.
    EXPECT_TRUE(w.log_panel().main_log_output()->toPlainText().isEmpty());
}

// A tick that a special mode removes is not given back when the mode is left. Only the enabled
// state returns, so the user has to tick the box again.
TEST_F(WindowTest, LeavingSpecialModesKeepsTheTicksTheyTookAway) {
    MainWindow& w = make_window();
    // Ticked by hand first, so that the unticked box and hidden pane after the switch are the work
    // of Only Archives.
    w.form().external_links_checkbox()->setChecked(true);
    EXPECT_TRUE(shown(w.log_panel().external_log_output()));
    w.form().radio_only_archives()->setChecked(true);
    EXPECT_FALSE(w.form().skip_zip_checkbox()->isChecked());
    EXPECT_FALSE(w.form().skip_rar_checkbox()->isChecked());
    EXPECT_FALSE(w.form().external_links_checkbox()->isChecked());
    EXPECT_FALSE(shown(w.log_panel().external_log_output()));
    w.form().radio_all()->setChecked(true);
    EXPECT_FALSE(w.form().skip_zip_checkbox()->isChecked());
    EXPECT_FALSE(w.form().skip_rar_checkbox()->isChecked());
    EXPECT_FALSE(w.form().external_links_checkbox()->isChecked());
    EXPECT_TRUE(w.form().skip_zip_checkbox()->isEnabled());

    // Only Links keeps the zip/rar ticks but disables them.
    w.form().skip_zip_checkbox()->setChecked(true);
    w.form().radio_only_links()->setChecked(true);
    EXPECT_TRUE(w.form().skip_zip_checkbox()->isChecked());
    EXPECT_FALSE(w.form().skip_zip_checkbox()->isEnabled());
    EXPECT_FALSE(shown(w.log_panel().external_log_output()));
}

// The address falls into one of three kinds: creator, single post or empty. A creator gets the
// page range and manga mode, a post gets the custom folder, and an empty field gets none of them.
TEST_F(WindowTest, AddressKindDrivesPageRangeMangaModeAndCustomFolder) {
    MainWindow& w = make_window();
    struct Case {
        QString address;
        bool page_range;
        bool manga_enabled;
        bool custom_folder;
    };
    // Text that is not recognised takes the creator's values, and a post address with two spaces
    // on either side still counts as a post, so the address is trimmed before it is judged.
    const Case cases[] = {
        {kCreator, true, true, false},
        {QStringLiteral("not a site address"), true, true, false},  // counts as a creator
        {kPost, false, false, true},
        {QStringLiteral("  ") + kPost + QStringLiteral("  "), false, false, true},
        {QString(), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        // Each group of fields is filled under an address that enables it: the custom folder under
        // a post, then pages and manga mode under a creator. The address under test therefore
        // always meets filled fields.
        w.form().link_input()->setText(kPost);
        w.form().custom_folder_input()->setText(QStringLiteral("Mine"));
        w.form().link_input()->setText(kCreator);
        w.form().start_page_input()->setText(QStringLiteral("2"));
        w.form().end_page_input()->setText(QStringLiteral("5"));
        w.form().manga_mode_checkbox()->setChecked(true);
        // In the kCreator row this repeats the text already in the field, for which QLineEdit
        // sends no textChanged. That row checks the state reached by the steps before it.
        w.form().link_input()->setText(c.address);

        for (QWidget* widget : {static_cast<QWidget*>(w.form().page_range_label()),
                                static_cast<QWidget*>(w.form().start_page_input()),
                                static_cast<QWidget*>(w.form().to_label()),
                                static_cast<QWidget*>(w.form().end_page_input())}) {
            EXPECT_EQ(widget->isEnabled(), c.page_range);
        }
        // The page numbers "2" and "5" must survive where the range stays enabled and be erased
        // where it does not, so no stale range is left in a disabled field.
        EXPECT_EQ(w.form().start_page_input()->text().isEmpty(), !c.page_range);
        EXPECT_EQ(w.form().end_page_input()->text().isEmpty(), !c.page_range);
        EXPECT_EQ(w.form().manga_mode_checkbox()->isEnabled(), c.manga_enabled);
        // Manga mode was ticked above, so the same flag serves twice: the tick stays where the box
        // is enabled and is removed where it is disabled.
        EXPECT_EQ(w.form().manga_mode_checkbox()->isChecked(), c.manga_enabled);
        EXPECT_EQ(shown(w.form().manga_rename_toggle_button()), c.manga_enabled);
        EXPECT_EQ(shown(w.form().custom_folder_widget()), c.custom_folder);
        if (!c.custom_folder) {
            EXPECT_TRUE(w.form().custom_folder_input()->text().isEmpty());
        }
    }
}

// The custom folder needs three things at once: a post address, the subfolders box and an ordinary
// mode. The address stays the same throughout while the other two are taken away and given back in
// turn.
TEST_F(WindowTest, CustomFolderNeedsSubfoldersAndAnOrdinaryMode) {
    MainWindow& w = make_window();
    w.form().link_input()->setText(kPost);
    EXPECT_TRUE(shown(w.form().custom_folder_widget()));
    w.form().custom_folder_input()->setText(QStringLiteral("Mine"));

    // The per-post box changes nothing visible.
    w.form().use_subfolder_per_post_checkbox()->setChecked(true);
    EXPECT_TRUE(shown(w.form().custom_folder_widget()));
    EXPECT_EQ(w.form().custom_folder_input()->text(), QStringLiteral("Mine"));

    // Hiding the field also empties it, so a folder name the user can no longer see is not kept.
    w.form().use_subfolders_checkbox()->setChecked(false);
    EXPECT_FALSE(shown(w.form().custom_folder_widget()));
    EXPECT_TRUE(w.form().custom_folder_input()->text().isEmpty());
    w.form().use_subfolders_checkbox()->setChecked(true);
    EXPECT_TRUE(shown(w.form().custom_folder_widget()));

    // Only Audio leaves the subfolders box enabled, as the mode table shows, so the mode itself
    // must hide the field here.
    w.form().radio_only_audio()->setChecked(true);
    EXPECT_FALSE(shown(w.form().custom_folder_widget()));
    w.form().radio_images()->setChecked(true);
    EXPECT_TRUE(shown(w.form().custom_folder_widget()));
}

// The cookie field has two roles: an editable cookie string, or the read-only path of a chosen
// file. The remembered file, the read-only flag and the placeholder must change together, and the
// steps walk through each way in and out.
TEST_F(WindowTest, CookieControlsFollowTheBoxTheChosenFileAndManualEdits) {
    MainWindow& w = make_window();
    const QString placeholder = QStringLiteral("Cookie string (if no cookies.txt)");

    w.form().use_cookie_checkbox()->setChecked(true);
    EXPECT_TRUE(shown(w.form().cookie_text_input()));
    EXPECT_TRUE(w.form().cookie_text_input()->isEnabled());
    EXPECT_TRUE(shown(w.form().cookie_browse_button()));
    EXPECT_TRUE(w.form().cookie_browse_button()->isEnabled());
    EXPECT_FALSE(w.form().cookie_text_input()->isReadOnly());
    EXPECT_EQ(w.form().cookie_text_input()->placeholderText(), placeholder);

    // A chosen file shows its path, read-only.
    const QString file = temp_.filePath(QStringLiteral("cookies.txt"));
    // The answer has to be in place before the click, because the chooser is asked during the
    // click and the results are read right after it.
    prompts_->open_file_answer = file;
    w.form().cookie_browse_button()->click();
    // An ASSERT, so the test stops here instead of indexing an empty list below.
    ASSERT_EQ(prompts_->open_file_calls.size(), 1);
    EXPECT_EQ(prompts_->open_file_calls[0].title, QStringLiteral("Select Cookie File"));
    EXPECT_EQ(prompts_->open_file_calls[0].filters,
              QStringLiteral("Text files (*.txt);;All files (*)"));
    EXPECT_EQ(w.form().selected_cookie_file(), std::optional<QString>(file));
    EXPECT_EQ(w.form().cookie_text_input()->text(), file);
    EXPECT_TRUE(w.form().cookie_text_input()->isReadOnly());
    EXPECT_TRUE(w.form().cookie_text_input()->placeholderText().isEmpty());
    EXPECT_EQ(logs_.last(), QStringLiteral("ℹ️ Selected cookie file: ") + file);

    // Emptying the field while a file is remembered switches to a manual cookie string.
    w.form().cookie_text_input()->setText(QStringLiteral("   "));
    EXPECT_FALSE(w.form().selected_cookie_file().has_value());
    EXPECT_FALSE(w.form().cookie_text_input()->isReadOnly());
    EXPECT_EQ(w.form().cookie_text_input()->placeholderText(), placeholder);
    EXPECT_EQ(logs_.last(),
              QStringLiteral("ℹ️ Browsed cookie file path cleared from input. Switched to "
                             "manual cookie string mode."));

    // Unticking forgets the file; ticking again leaves the path as an editable cookie string.
    w.form().cookie_browse_button()->click();
    // The click just before chose the same file again, as the answer is still set, so there is a
    // remembered file to forget.
    w.form().use_cookie_checkbox()->setChecked(false);
    EXPECT_FALSE(shown(w.form().cookie_text_input()));
    EXPECT_FALSE(w.form().cookie_text_input()->isEnabled());
    EXPECT_FALSE(w.form().selected_cookie_file().has_value());
    w.form().use_cookie_checkbox()->setChecked(true);
    EXPECT_EQ(w.form().cookie_text_input()->text(), file);
    EXPECT_FALSE(w.form().cookie_text_input()->isReadOnly());

    // A cancelled chooser changes nothing.
    prompts_->open_file_answer.clear();
    // An empty answer stands for a cancelled chooser, as QFileDialog also returns an empty string
    // on cancel.
    w.form().cookie_browse_button()->click();
    EXPECT_FALSE(w.form().selected_cookie_file().has_value());

    // In Only Links the fields show but stay disabled (evaluated when the box changes).
    w.form().use_cookie_checkbox()->setChecked(false);
    w.form().radio_only_links()->setChecked(true);
    // The box was unticked before the mode change so that this is a real toggle, which makes the
    // rule run while Only Links is selected.
    w.form().use_cookie_checkbox()->setChecked(true);
    EXPECT_TRUE(shown(w.form().cookie_text_input()));
    EXPECT_FALSE(w.form().cookie_text_input()->isEnabled());
}

// A ticked cookie box keeps its field and Browse button only while the options can be changed:
// idle and paused, never while a download runs or is ending. The steps run in order, so each
// state is also reached from the one before it (the field once followed the Start button as it
// was before the change: usable through a download, greyed after it).
TEST_F(WindowTest, CookieFieldFollowsTheRunState) {
    MainWindow& w = make_window();
    // Ticked before the first step, so the field is visible throughout and the steps can only
    // change whether it is enabled.
    w.form().use_cookie_checkbox()->setChecked(true);
    struct Step {
        RunState state;
        bool box_enabled;
        bool field_enabled;
    };
    // Running is entered twice, the second time from Paused, and Paused is entered from both
    // Running and Idle. A result that depended on the previous state would show up in one of the
    // pairs.
    const Step steps[] = {
        {RunState::Running, false, false}, {RunState::Paused, true, true},
        {RunState::Running, false, false}, {RunState::Stopping, false, false},
        {RunState::Idle, true, true},      {RunState::Paused, true, true},
        {RunState::Idle, true, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        // States repeat in the table, so the index, not the state, identifies the step that
        // failed.
        SCOPED_TRACE("step " + std::to_string(i));
        w.form().set_run_state(step.state);
        EXPECT_EQ(w.form().use_cookie_checkbox()->isEnabled(), step.box_enabled);
        // The run state only greys the field out; whether it is visible depends on the tick.
        EXPECT_TRUE(shown(w.form().cookie_text_input()));
        EXPECT_EQ(w.form().cookie_text_input()->isEnabled(), step.field_enabled);
        EXPECT_EQ(w.form().cookie_browse_button()->isEnabled(), step.field_enabled);
    }

    // While paused the box can be unticked and ticked again: the field comes back usable.
    w.form().set_run_state(RunState::Running);
    w.form().set_run_state(RunState::Paused);
    w.form().use_cookie_checkbox()->setChecked(false);
    EXPECT_FALSE(shown(w.form().cookie_text_input()));
    w.form().use_cookie_checkbox()->setChecked(true);
    EXPECT_TRUE(w.form().cookie_text_input()->isEnabled());
    EXPECT_TRUE(w.form().cookie_browse_button()->isEnabled());
    w.form().set_run_state(RunState::Idle);
}

TEST_F(WindowTest, ThreadCountTextAndMultithreadingBoxDriveTheLabel) {
    MainWindow& w = make_window();
    struct Case {
        QString text;
        QString label;
    };
    // The count is shown as typed, even 201. "0" is a number but too small, while an empty text is
    // no number, so the two get different messages.
    const Case cases[] = {
        {QStringLiteral("1"), QStringLiteral("Use Multithreading (1 Threads)")},
        {QStringLiteral("12"), QStringLiteral("Use Multithreading (12 Threads)")},
        {QStringLiteral("201"), QStringLiteral("Use Multithreading (201 Threads)")},
        {QStringLiteral("0"), QStringLiteral("Use Multithreading (Invalid: >0)")},
        {QString(), QStringLiteral("Use Multithreading (Invalid Input)")},
    };
    for (const Case& c : cases) {
        w.form().thread_count_input()->setText(c.text);
        EXPECT_EQ(w.form().use_multithreading_checkbox()->text(), c.label) << c.text.toStdString();
    }
    w.form().thread_count_input()->setText(QStringLiteral("8"));
    // Without multithreading the label shows one thread whatever the field says, here 8. The
    // singular "1 Thread" sets it apart from the ticked box with a count of 1, which reads "1
    // Threads".
    w.form().use_multithreading_checkbox()->setChecked(false);
    EXPECT_FALSE(w.form().thread_count_input()->isEnabled());
    EXPECT_FALSE(w.form().thread_count_label()->isEnabled());
    EXPECT_EQ(w.form().use_multithreading_checkbox()->text(),
              QStringLiteral("Use Multithreading (1 Thread)"));
    // Editing the count while the box is off must not bring the count back into the label.
    w.form().thread_count_input()->setText(QStringLiteral("9"));
    EXPECT_EQ(w.form().use_multithreading_checkbox()->text(),
              QStringLiteral("Use Multithreading (1 Thread)"));
    // Ticking the box reads the field afresh: the label shows 9, the number entered while it was
    // off, and not the earlier 8.
    w.form().use_multithreading_checkbox()->setChecked(true);
    EXPECT_TRUE(w.form().thread_count_input()->isEnabled());
    EXPECT_EQ(w.form().use_multithreading_checkbox()->text(),
              QStringLiteral("Use Multithreading (9 Threads)"));
}

// Both styles number files in sequence across posts, so posts handled in parallel could get their
// numbers out of order. The lock therefore needs both manga mode and one of these styles; the
// style alone leaves the box enabled.
TEST_F(WindowTest, SequentialMangaStylesLockMultithreadingOff) {
    // The wording names Date Mode, but the same line is expected for both styles.
    const QString lock_line = QStringLiteral(
        "ℹ️ Manga Date Mode: Multithreading for post processing has been disabled "
        "to ensure correct sequential file numbering.");
    for (const QString& style : {option_text(MangaFilenameStyle::DateBased),
                                 option_text(MangaFilenameStyle::PostTitleGlobalNumbering)}) {
        SCOPED_TRACE(style.toStdString());
        // Stored before the window is made, so that the window starts with this style.
        store(QStringLiteral("mangaFilenameStyleV1"), style);
        MainWindow& w = make_window();
        EXPECT_TRUE(w.form().use_multithreading_checkbox()->isEnabled());  // manga mode is off
        // Drops the lines from the window's creation and from the previous style, so the counts
        // below cover only this round.
        logs_.clear();
        // Manga mode is enabled only for a creator address, so the address comes first.
        w.form().link_input()->setText(kCreator);
        w.form().manga_mode_checkbox()->setChecked(true);
        EXPECT_FALSE(w.form().use_multithreading_checkbox()->isChecked());
        EXPECT_FALSE(w.form().use_multithreading_checkbox()->isEnabled());
        EXPECT_FALSE(w.form().thread_count_input()->isEnabled());
        EXPECT_EQ(logs_.count(lock_line), 1);

        // Manga mode off: unlocked, but the box stays unticked.
        w.form().manga_mode_checkbox()->setChecked(false);
        EXPECT_TRUE(w.form().use_multithreading_checkbox()->isEnabled());
        EXPECT_FALSE(w.form().use_multithreading_checkbox()->isChecked());
        // Still one: unlocking does not log the line again.
        EXPECT_EQ(logs_.count(lock_line), 1);
    }
}

TEST_F(WindowTest, ThumbnailModeLocksTheContentScan) {
    // A stored false gives an unticked start, so the tick that appears later must come from the
    // thumbnail mode.
    store(QStringLiteral("scanContentForImagesV1"), false);
    MainWindow& w = make_window();
    // Kept for the last check, which expects the explanation of the lock to be replaced by exactly
    // this text again.
    const QString normal_tooltip = w.form().scan_content_tooltip();
    EXPECT_EQ(w.form().scan_content_images_checkbox()->toolTip(), normal_tooltip);
    EXPECT_EQ(normal_tooltip.split(QLatin1Char('\n')).size(), 4);

    w.form().download_thumbnails_checkbox()->setChecked(true);
    EXPECT_TRUE(w.form().scan_content_images_checkbox()->isChecked());
    EXPECT_FALSE(w.form().scan_content_images_checkbox()->isEnabled());
    EXPECT_EQ(w.form().scan_content_images_checkbox()->toolTip(),
              QStringLiteral("Automatically enabled and locked because 'Download Thumbnails "
                             "Only' is active.\nIn this mode, only images found by content "
                             "scanning will be downloaded."));

    w.form().download_thumbnails_checkbox()->setChecked(false);
    EXPECT_FALSE(w.form().scan_content_images_checkbox()->isChecked());
    EXPECT_TRUE(w.form().scan_content_images_checkbox()->isEnabled());
    EXPECT_EQ(w.form().scan_content_images_checkbox()->toolTip(), normal_tooltip);
}

TEST_F(WindowTest, StoredScanTickSurvivesTheStartUpThumbnailRule) {
    // With thumbnail mode off, the rule tested above unticks the scan box. When the window starts
    // in that state, it must leave a stored tick alone.
    store(QStringLiteral("scanContentForImagesV1"), true);
    MainWindow& w = make_window();
    EXPECT_TRUE(w.form().scan_content_images_checkbox()->isChecked());
    EXPECT_TRUE(w.form().scan_content_images_checkbox()->isEnabled());
}

TEST_F(WindowTest, MultipartTurnsOnOnlyAfterTheAdvisoryAndOffWithoutOne) {
    MainWindow& w = make_window();

    // Closing the advisory (or "Cancel") keeps it off.
    w.form().multipart_toggle_button()->click();
    ASSERT_EQ(prompts_->messages.size(), 1);
    // This refers to an element of the list that the next prompt is appended to, so it may be used
    // only before the button is clicked again.
    const PromptRequest& advisory = prompts_->messages[0];
    EXPECT_EQ(advisory.title, QStringLiteral("Multi-part Download Advisory"));
    EXPECT_EQ(advisory.text_format, Qt::RichText);
    EXPECT_TRUE(advisory.text.startsWith(QStringLiteral("<b>Multi-part download advisory:</b>")));
    ASSERT_EQ(advisory.custom_buttons.size(), 2);
    EXPECT_EQ(advisory.custom_buttons[0].text, QStringLiteral("Proceed Anyway"));
    EXPECT_EQ(advisory.custom_buttons[0].role, QMessageBox::AcceptRole);
    EXPECT_EQ(advisory.custom_buttons[1].text, QStringLiteral("Cancel"));
    EXPECT_EQ(advisory.custom_buttons[1].role, QMessageBox::RejectRole);
    // An index into the custom buttons: 0 makes "Proceed Anyway" the default.
    EXPECT_EQ(advisory.default_custom_button, 0);
    EXPECT_EQ(w.form().multipart_toggle_button()->text(), QStringLiteral("Multi-part: OFF"));
    EXPECT_EQ(logs_.last(),
              QStringLiteral("ℹ️ Multi-part download enabling cancelled by user."));
    // Cancelling writes nothing at all: the setting is still absent, not stored as false.
    EXPECT_FALSE(stored(QStringLiteral("allowMultipartDownloadV1")).isValid());

    // The number is the index of the button to press, so 0 is "Proceed Anyway" from the list
    // checked above.
    prompts_->answers << FakePrompts::custom(0);
    w.form().multipart_toggle_button()->click();
    EXPECT_TRUE(w.form().multipart_allowed());
    EXPECT_EQ(w.form().multipart_toggle_button()->text(), QStringLiteral("Multi-part: ON"));
    EXPECT_TRUE(w.form().multipart_toggle_button()->toolTip().startsWith(
        QStringLiteral("Multi-part Download: ON\n\n")));
    EXPECT_TRUE(stored(QStringLiteral("allowMultipartDownloadV1")).toBool());
    EXPECT_EQ(logs_.last(), QStringLiteral("ℹ️ Multi-part download set to: Enabled"));

    // Turning it off asks nothing.
    w.form().multipart_toggle_button()->click();
    // Two prompts in total, one for each attempt to turn it on; turning it off added none.
    EXPECT_EQ(prompts_->messages.size(), 2);
    EXPECT_FALSE(w.form().multipart_allowed());
    EXPECT_EQ(w.form().multipart_toggle_button()->text(), QStringLiteral("Multi-part: OFF"));
    EXPECT_TRUE(w.form().multipart_toggle_button()->toolTip().endsWith(
        QStringLiteral("Click to turn ON (enable multi-part for large files, see advisory on "
                       "click).")));
    EXPECT_FALSE(stored(QStringLiteral("allowMultipartDownloadV1")).toBool());
    EXPECT_EQ(logs_.last(), QStringLiteral("ℹ️ Multi-part download set to: Disabled"));
}

// The flag and the visible pane are checked side by side because they have to change together in
// both directions.
TEST_F(WindowTest, ExternalLinksBoxShowsAndHidesThePane) {
    MainWindow& w = make_window();
    w.form().external_links_checkbox()->setChecked(true);
    EXPECT_TRUE(w.log_panel().show_external_links);
    EXPECT_TRUE(shown(w.log_panel().external_log_output()));
    w.form().external_links_checkbox()->setChecked(false);
    EXPECT_FALSE(w.log_panel().show_external_links);
    EXPECT_FALSE(shown(w.log_panel().external_log_output()));
}

}  // namespace
