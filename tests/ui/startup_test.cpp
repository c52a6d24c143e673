// Start-up: the state of a fresh window, the window size per screen, the settings read at
// start and written on close, the close question during a download, the application folder.

#include "download_fixture.h"

#include "app/startup.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>

namespace {

// Asked for its version or usage, the program answers on standard output and exits, with no
// display at all: Qt never looks for one.
TEST(ProgramArguments, VersionAndHelpNeedNoDisplay) {
    // Output is compared as a prefix. The version texts end in a newline, so they pin the whole
    // first line, while the usage text pins only how its line begins and leaves the rest free.
    struct Case {
        QStringList args;
        QString starts_with;
    };
    // The last case asks for the xcb platform before -h. If the program built its Qt application
    // object before looking at the arguments, that plugin would be loaded, find no display and end
    // the program with an error.
    const Case cases[] = {
        {{"--version"}, QStringLiteral("Tolvex Downloader " TOLVEX_VERSION "\n")},
        {{"-v"}, QStringLiteral("Tolvex Downloader " TOLVEX_VERSION "\n")},
        {{"--help"}, QStringLiteral("Usage: tolvex [--version] [--help]")},
        {{"-platform", "xcb", "-h"}, QStringLiteral("Usage: tolvex [--version] [--help]")},
    };
    // This is a copy of the environment. Removing variables from it affects the child program
    // alone, and the test process keeps its own display settings for the window tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(TOLVEX_APP_PATH), c.args);
        // The limit is one minute. A failed start or a timeout also gives false, and the test ends
        // there because output and exit code would then mean nothing.
        ASSERT_TRUE(program.waitForFinished(60000));
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        const QString err = QString::fromUtf8(program.readAllStandardError());
        // The exit code counts only after a normal exit, so a crash is ruled out first. Standard
        // error is attached to both checks since it usually holds the reason.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(program.exitCode(), 0) << err.toStdString();
        EXPECT_TRUE(out.startsWith(c.starts_with)) << out.toStdString();
        // Standard error must be empty too, so a warning from Qt about a display fails the case
        // even when the answer itself is right.
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
    // Anything else is for the window, which then needs a display.
    EXPECT_FALSE(command_line_answer({"tolvex", "-platform", "offscreen"}).has_value());
}

// Each side is a share of the available area, cut to a whole number, raised to a minimum of 960 x
// 680 and then limited to the area itself. For 1366 x 728, the width is 1092.8, cut to 1092, and
// the height 618.8 rises to 680. For 800 x 600, the shares 640 and 510 rise to 960 and 680, then
// fall back to 800 and 600. Applying the limit before the minimum would give a window larger than
// the small screen.
TEST(WindowSize, FollowsTheScreenWithAMinimumThatGivesWay) {
    struct Case {
        QSize available;
        QSize expected;
    };
    const Case cases[] = {
        {{1920, 1080}, {1536, 918}},  // 80 % x 85 %
        {{1366, 728}, {1092, 680}},   // height rises to the minimum
        {{800, 600}, {800, 600}},     // the minimum gives way to a small screen
        {{1000, 700}, {960, 680}},    // both minimums apply
        {{3840, 2160}, {3072, 1836}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_initial_window_size(c.available), c.expected)
            << c.available.width() << "x" << c.available.height();
    }
}

TEST(ApplicationDirectory, ExecutableFolderWhenWritableElsePerUserDataFolder) {
    // Test mode points the standard locations at test folders, so the fallback below is not
    // created in the real data folder of whoever runs the tests.
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    // The flag starts opposite to the first expected result and still holds true when the second
    // call is made. Both checks therefore show that the call itself sets it.
    bool beside_program = false;
    EXPECT_EQ(resolve_application_directory(dir.path(), &beside_program),
              QDir(dir.path()).absolutePath());
    EXPECT_TRUE(beside_program);

    // Neither "not" nor "there" is created inside the temporary folder, so this stands for a
    // program folder that cannot be written to.
    const QString missing = dir.filePath(QStringLiteral("not/there"));
    const QString fallback = resolve_application_directory(missing, &beside_program);
    EXPECT_FALSE(beside_program);
    EXPECT_EQ(fallback, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // The returned path has to be usable at once, so the folder must exist by the time the call
    // returns.
    EXPECT_TRUE(QDir(fallback).exists());
    // Test mode is a setting of the whole process and would otherwise carry over into later tests.
    // The checks above use EXPECT, which does not leave the function, so this line is reached even
    // when one fails.
    QStandardPaths::setTestModeEnabled(false);
}

// Nothing is stored before the window is made, so the values checked here are those used when the
// store has no entry. StoredValuesAreReadAtStartAndTheLaunchDefaultsWin is the counterpart that
// stores first.
TEST_F(WindowTest, FreshWindowWithEmptySettingsStartsConsistent) {
    MainWindow& w = make_window();

    EXPECT_EQ(w.windowTitle(), QStringLiteral("Tolvex Downloader v4.1.1"));
    EXPECT_EQ(w.known_names_file(), QDir(app_dir()).filePath(QStringLiteral("Known.txt")));

    // Page range disabled for the empty address; manga mode disabled and unticked.
    for (QWidget* widget : {static_cast<QWidget*>(w.form().page_range_label()),
                            static_cast<QWidget*>(w.form().start_page_input()),
                            static_cast<QWidget*>(w.form().to_label()),
                            static_cast<QWidget*>(w.form().end_page_input())}) {
        EXPECT_FALSE(widget->isEnabled());
    }
    EXPECT_FALSE(w.form().manga_mode_checkbox()->isEnabled());
    EXPECT_FALSE(w.form().manga_mode_checkbox()->isChecked());

    // Hidden at start.
    for (QWidget* widget : {static_cast<QWidget*>(w.form().manga_rename_toggle_button()),
                            static_cast<QWidget*>(w.form().manga_date_prefix_input()),
                            static_cast<QWidget*>(w.form().custom_folder_widget()),
                            static_cast<QWidget*>(w.log_panel().external_log_output()),
                            static_cast<QWidget*>(w.log_panel().link_search_input()),
                            static_cast<QWidget*>(w.log_panel().link_search_button()),
                            static_cast<QWidget*>(w.log_panel().export_links_button())}) {
        EXPECT_FALSE(shown(widget)) << widget->metaObject()->className();
    }
    EXPECT_FALSE(shown(w.form().cookie_text_input()));
    EXPECT_FALSE(w.form().cookie_text_input()->isEnabled());
    EXPECT_FALSE(shown(w.form().cookie_browse_button()));
    EXPECT_FALSE(w.form().cookie_browse_button()->isEnabled());
    EXPECT_TRUE(w.form().cookie_text_input()->text().isEmpty());

    EXPECT_TRUE(shown(w.form().multipart_toggle_button()));
    EXPECT_EQ(w.form().multipart_toggle_button()->text(), QStringLiteral("Multi-part: OFF"));
    EXPECT_TRUE(w.form().use_multithreading_checkbox()->isEnabled());
    EXPECT_TRUE(w.form().use_multithreading_checkbox()->isChecked());
    EXPECT_EQ(w.form().use_multithreading_checkbox()->text(),
              QStringLiteral("Use Multithreading (4 Threads)"));
    EXPECT_EQ(w.form().download_btn()->text(), QStringLiteral("⬇️ Start Download"));
    EXPECT_EQ(w.form().skip_scope_toggle_button()->text(), QStringLiteral("Scope: Posts"));
    EXPECT_EQ(w.form().char_filter_scope_toggle_button()->text(), QStringLiteral("Filter: Files"));
    EXPECT_EQ(w.form().manga_rename_toggle_button()->text(), QStringLiteral("Name: Post Title"));

    // Initial ticks and button states.
    EXPECT_TRUE(w.form().radio_all()->isChecked());
    EXPECT_EQ(w.form().radio_group()->buttons().size(), 6);
    EXPECT_TRUE(w.form().skip_zip_checkbox()->isChecked());
    EXPECT_TRUE(w.form().skip_rar_checkbox()->isChecked());
    EXPECT_TRUE(w.form().use_subfolders_checkbox()->isChecked());
    EXPECT_FALSE(w.form().use_cookie_checkbox()->isChecked());
    EXPECT_FALSE(w.form().scan_content_images_checkbox()->isChecked());
    EXPECT_TRUE(w.form().scan_content_images_checkbox()->isEnabled());
    EXPECT_FALSE(w.form().pause_btn()->isEnabled());
    EXPECT_FALSE(w.form().cancel_btn()->isEnabled());
    EXPECT_EQ(w.log_panel().progress_label()->text(), QStringLiteral("Progress: Idle"));
    // The stack's current page is compared by pointer, so the main log itself must be on top and
    // not merely some other page of the same type.
    EXPECT_EQ(w.log_panel().log_view_stack()->currentWidget(), w.log_panel().main_log_output());
    EXPECT_EQ(w.known_names_panel().character_list()->selectionMode(),
              QAbstractItemView::ExtendedSelection);
    // (The 100 ms timer that drains worker events is a download session's own: see
    // QueuedWorkerEventsReachTheLogThroughTheTimerInOrder.)
    EXPECT_EQ(w.form().character_input()->toolTip().split(QLatin1Char('\n')).size(), 3);

    // The visible log begins with the constructor's lines, in order.
    const QStringList expected_log = {
        QStringLiteral("ℹ️ Local API server functionality has been removed."),
        QStringLiteral("ℹ️ 'Skip Current File' button has been removed."),
        QStringLiteral("ℹ️ Manga filename style loaded: 'post_title'"),
        QStringLiteral("ℹ️ Skip words scope loaded: 'posts'"),
        QStringLiteral("ℹ️ Character filter scope loaded: 'files'"),
        QStringLiteral("ℹ️ Multi-part download defaults to: Disabled on launch"),
        QStringLiteral("ℹ️ Cookie text defaults to: Empty on launch"),
        QStringLiteral("ℹ️ 'Use Cookie' setting defaults to: Disabled on launch"),
        QStringLiteral("ℹ️ Scan post content for images defaults to: Disabled"),
    };
    // The whole text is split and compared, so an extra, missing or moved line fails the test. A
    // new log line in the start-up path has to be added to the list at its exact place.
    EXPECT_EQ(w.log_panel().main_log_output()->toPlainText().split(QLatin1Char('\n')),
              expected_log);
}

// Text is typed one character at a time, and each character is accepted or refused against what
// the field already holds. Typing 1000 passes through 1, 10 and 100. The last 0 would make four
// digits and is refused, which leaves 100. In a1 the letter is refused and the digit after it
// still gets in.
TEST_F(WindowTest, NumberFieldsKeepOnlyDigitsWithinTheLimitLength) {
    MainWindow& w = make_window();
    struct Case {
        QLineEdit* field;
        QString typed;
        QString kept;
    };
    const Case cases[] = {
        {w.form().thread_count_input(), QStringLiteral("201"),
         QStringLiteral("201")},  // capped at start
        {w.form().thread_count_input(), QStringLiteral("1000"),
         QStringLiteral("100")},  // 4 digits refused
        {w.form().thread_count_input(), QStringLiteral("0"), QStringLiteral("0")},
        {w.form().thread_count_input(), QStringLiteral("a1"), QStringLiteral("1")},
        {w.form().start_page_input(), QStringLiteral("99999"), QStringLiteral("99999")},
        {w.form().start_page_input(), QStringLiteral("123456"), QStringLiteral("12345")},
        {w.form().end_page_input(), QStringLiteral("-3"), QStringLiteral("3")},
    };
    // The page fields are disabled while the address is empty, and a disabled field ignores key
    // presses. A creator address enables them before the page cases run.
    w.form().link_input()->setText(QStringLiteral("https://tolvex.net/patreon/user/1"));
    for (const Case& c : cases) {
        // Several cases share one field, and text left from the previous case would use up part of
        // the allowed length.
        c.field->clear();
        c.field->setFocus();
        for (const QChar ch : c.typed) {
            // The key code is 0 because a line edit inserts the text carried by the event. This
            // lets one line type digits, letters and signs without mapping each to a key.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QCoreApplication::sendEvent(c.field, &press);
        }
        EXPECT_EQ(c.field->text(), c.kept) << c.typed.toStdString();
    }
}

TEST_F(WindowTest, SplitterStartsAt35To65AndLogAreaBelongsToTheStack) {
    MainWindow& w = make_window(false);
    // The size is set before the window is shown. At 2400 pixels the 35 % share is about 840
    // pixels, which leaves the left panel room above its own minimum. In a narrow window that
    // minimum could decide the split instead.
    w.resize(2400, 900);
    w.show();
    // Showing a window only queues part of the layout work. The events are handled here so that
    // the splitter sizes are those of the finished layout.
    QCoreApplication::processEvents();
    const QList<int> sizes = w.splitter().sizes();
    // Exactly two panes are required before the list is indexed below.
    ASSERT_EQ(sizes.size(), 2);
    // The left panel may not shrink below what its rows need; above that the split holds.
    const double left_share = static_cast<double>(sizes[0]) / (sizes[0] + sizes[1]);
    // The tolerance accepts shares from 0.33 to 0.37, which leaves room for rounding and for the
    // splitter's handle.
    EXPECT_NEAR(left_share, 0.35, 0.02);
    EXPECT_EQ(w.log_panel().log_splitter()->sizes().value(1), 0);
}

TEST_F(WindowTest, FixedWidthWidgetsShowTheirWholeText) {
    MainWindow& w = make_window();
    // The width must reach least_width and also hold each of the listed texts. A button whose
    // label changes lists its different labels, since a width that suits one may cut off another.
    struct ButtonCase {
        QPushButton* button;
        int least_width;
        QStringList texts;
    };
    const ButtonCase buttons[] = {
        {w.form().cookie_browse_button(), 80, {QStringLiteral("Browse...")}},
        {w.known_names_panel().open_known_txt_button(), 120, {QStringLiteral("Open Known.txt")}},
        {w.known_names_panel().known_names_help_button(), 35, {QStringLiteral("?")}},
        {w.log_panel().link_search_button(), 30, {QStringLiteral("🔍")}},
        {w.form().manga_rename_toggle_button(),
         140,
         {QStringLiteral("Name: Post Title"), QStringLiteral("Name: Original File"),
          QStringLiteral("Name: Title+G.Num"), QStringLiteral("Name: Date Based")}},
        {w.form().multipart_toggle_button(),
         130,
         {QStringLiteral("Multi-part: ON"), QStringLiteral("Multi-part: OFF")}},
        {w.log_panel().log_verbosity_toggle_button(),
         45,
         {QStringLiteral("👁"), QStringLiteral("🙈")}},
        {w.log_panel().reset_button(), 80, {QStringLiteral("🔄 Reset")}},
        {w.log_panel().export_links_button(), 100, {QStringLiteral("Export Links")}},
    };
    for (const ButtonCase& c : buttons) {
        // The width is read once, before the texts are swapped, and serves as the limit for all of
        // them.
        const int width = c.button->width();
        EXPECT_GE(width, c.least_width);
        EXPECT_EQ(c.button->minimumWidth(), c.button->maximumWidth());  // still a fixed width
        // The current label is kept so that it can be put back after the loop, leaving the window
        // as it was for the checks that follow. Within this loop the name hides the shown() helper
        // used in other tests.
        const QString shown = c.button->text();
        for (const QString& text : c.texts) {
            c.button->setText(text);
            // The size hint is worked out again after setText and includes the padding and border
            // from the style, so text that fits only without its margins fails.
            EXPECT_LE(c.button->sizeHint().width(), width) << text.toStdString();
        }
        c.button->setText(shown);
    }

    // Number fields hold their hint and the longest number they accept.
    struct FieldCase {
        QLineEdit* field;
        int least_width;
        QStringList texts;
    };
    const FieldCase fields[] = {
        {w.form().start_page_input(), 50, {QStringLiteral("Start"), QStringLiteral("99999")}},
        {w.form().end_page_input(), 50, {QStringLiteral("End"), QStringLiteral("99999")}},
        {w.form().thread_count_input(), 40, {QStringLiteral("200"), QStringLiteral("999")}},
        {w.log_panel().link_search_input(), 150, {QStringLiteral("Search Links...")}},
    };
    for (const FieldCase& c : fields) {
        EXPECT_GE(c.field->width(), c.least_width);
        const QFontMetrics metrics(c.field->font());
        for (const QString& text : c.texts) {
            // A line edit's size hint does not depend on its text, so the needed width is built
            // here by hand: measure the text, add the field's inner margins and cursor, then let
            // the style add its frame. A text 40 pixels wide gives a content width of 40 + 4 + 1 =
            // 45 before the frame.
            QStyleOptionFrame option;
            option.initFrom(c.field);
            // The style reads the frame's thickness from the option, and initFrom does not set it.
            // Without this line the frame would be missing from the needed width.
            option.lineWidth =
                c.field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, c.field);
            // The text, the two pixels the field keeps on either side, and its cursor.
            const QSize content(metrics.horizontalAdvance(text) + 2 * 2 + 1, metrics.height());
            const QSize needed =
                c.field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, content, c.field);
            EXPECT_LE(needed.width(), c.field->width()) << text.toStdString();
        }
    }
}

TEST_F(WindowTest, MainLogOpensAtItsLeftEdge) {
    MainWindow& w = make_window(false);
    // A log narrower than its first line wraps it: there is nothing to scroll sideways.
    w.log_panel().main_log_output()->setMaximumWidth(200);
    w.resize(1200, 800);
    w.show();
    QCoreApplication::processEvents();
    const QScrollBar* sideways = w.log_panel().main_log_output()->horizontalScrollBar();
    // A maximum of 0 means there is no sideways range at all, so the first line was wrapped and
    // not just scrolled back to its start.
    EXPECT_EQ(sideways->maximum(), 0);
    EXPECT_EQ(sideways->value(), 0);
    // Lines that follow keep the log at its left edge and at its bottom.
    for (int i = 0; i < 60; ++i) {
        w.log_panel().handle_main_log(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(sideways->value(), 0);
    // A scroll bar's maximum is the position that shows the last page, so a value equal to it
    // means the newest line is in view.
    EXPECT_EQ(w.log_panel().main_log_output()->verticalScrollBar()->value(),
              w.log_panel().main_log_output()->verticalScrollBar()->maximum());
}

TEST_F(WindowTest, StoredValuesAreReadAtStartAndTheLaunchDefaultsWin) {
    // The values go into the store before the window is made, because the window reads them while
    // it is being built. All of them differ from the values of a fresh window, so a setting that
    // is not read shows up.
    store(QStringLiteral("charFilterScopeV1"), QStringLiteral("title"));
    store(QStringLiteral("skipWordsScopeV1"), QStringLiteral("both"));
    store(QStringLiteral("mangaFilenameStyleV1"), QStringLiteral("date_based"));
    store(QStringLiteral("scanContentForImagesV1"), true);
    // This and the cookie setting are stored as true on purpose. The window must still start with
    // both off, while the image scan setting, also true, is honoured.
    store(QStringLiteral("allowMultipartDownloadV1"), true);
    store(QStringLiteral("useCookieV1"), true);

    MainWindow& w = make_window();
    EXPECT_EQ(w.form().char_filter_scope(), QStringLiteral("title"));
    EXPECT_EQ(w.form().char_filter_scope_toggle_button()->text(), QStringLiteral("Filter: Title"));
    EXPECT_EQ(w.form().skip_scope_toggle_button()->text(), QStringLiteral("Scope: Both"));
    EXPECT_EQ(w.form().manga_rename_toggle_button()->text(), QStringLiteral("Name: Date Based"));
    EXPECT_TRUE(w.form().scan_content_images_checkbox()->isChecked());
    // Multi-part and cookies start off whatever was stored.
    EXPECT_FALSE(w.form().multipart_allowed());
    EXPECT_EQ(w.form().multipart_toggle_button()->text(), QStringLiteral("Multi-part: OFF"));
    EXPECT_FALSE(w.form().use_cookie_checkbox()->isChecked());

    const QString log = w.log_panel().main_log_output()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("ℹ️ Character filter scope loaded: 'title'")));
    EXPECT_TRUE(log.contains(QStringLiteral("ℹ️ Multi-part download defaults to: Disabled")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("ℹ️ Scan post content for images defaults to: "
                                    "Enabled")));
}

TEST_F(WindowTest, UnknownStoredValuesAreKeptAndShown) {
    // "title" is a valid scope for the character filter but not for the skip words, so it shows
    // that each setting is judged against its own list of values.
    store(QStringLiteral("skipWordsScopeV1"), QStringLiteral("title"));
    store(QStringLiteral("charFilterScopeV1"), QStringLiteral("everything"));
    store(QStringLiteral("mangaFilenameStyleV1"), QStringLiteral("fancy"));
    MainWindow& w = make_window();
    EXPECT_EQ(w.form().skip_scope_toggle_button()->text(), QStringLiteral("Scope: Unknown"));
    EXPECT_EQ(w.form().char_filter_scope_toggle_button()->text(),
              QStringLiteral("Filter: Unknown"));
    EXPECT_EQ(w.form().manga_rename_toggle_button()->text(), QStringLiteral("Name: Unknown Style"));
    // The button says Unknown while the log still names the raw value. Together they show that the
    // stored text was kept and not replaced by a default.
    EXPECT_TRUE(w.log_panel().main_log_output()->toPlainText().contains(
        QStringLiteral("ℹ️ Skip words scope loaded: 'title'")));
}

TEST_F(WindowTest, ClosingWritesEverySettingAndTheKnownNames) {
    MainWindow& w = make_window();
    // The three values differ from the starting ones (posts, files and post_title), so a close
    // that wrote the defaults would be noticed.
    w.form().set_skip_words_scope(QStringLiteral("files"));
    w.form().set_char_filter_scope(QStringLiteral("comments"));
    w.form().set_manga_filename_style(QStringLiteral("original_name"));
    // Multi-part on through its advisory ("Proceed Anyway"); the toggle stores it at once, so
    // the stored key goes again and the close has to write it.
    prompts_->answers << FakePrompts::custom(0);
    w.form().multipart_toggle_button()->click();
    ASSERT_TRUE(w.form().multipart_allowed());
    // The multi-part advisory was recorded as a message. It is cleared so that the check after the
    // close sees only questions asked by the close.
    prompts_->messages.clear();
    // The temporary settings object shares its data with other QSettings objects for the same
    // application in this process, so the key is gone for the window as well. If the close did not
    // write it again, reading it would give false below.
    QSettings(CONFIG_ORGANIZATION_NAME, CONFIG_APP_NAME_MAIN)
        .remove(QStringLiteral("allowMultipartDownloadV1"));
    w.form().scan_content_images_checkbox()->setChecked(true);
    w.form().use_cookie_checkbox()->setChecked(true);
    // "secret" is the marker searched for in the store after the close.
    w.form().cookie_text_input()->setText(QStringLiteral("session=secret"));
    // A name added without writing (as the download start may) reaches the file on close.
    ASSERT_TRUE(w.known_names_panel().add_new_character(QStringLiteral("Tifa"), false,
                                                        {QStringLiteral("Tifa")}));

    // close() handles the close event before it returns, and true means the event was accepted.
    // The store and the names file can therefore be read straight away.
    EXPECT_TRUE(w.close());

    EXPECT_EQ(stored(QStringLiteral("skipWordsScopeV1")).toString(), QStringLiteral("files"));
    EXPECT_EQ(stored(QStringLiteral("charFilterScopeV1")).toString(), QStringLiteral("comments"));
    EXPECT_EQ(stored(QStringLiteral("mangaFilenameStyleV1")).toString(),
              QStringLiteral("original_name"));
    EXPECT_TRUE(stored(QStringLiteral("allowMultipartDownloadV1")).toBool());
    EXPECT_TRUE(stored(QStringLiteral("scanContentForImagesV1")).toBool());
    EXPECT_TRUE(stored(QStringLiteral("useCookieV1")).toBool());
    // The typed cookie text never reaches the store.
    QSettings settings(CONFIG_ORGANIZATION_NAME, CONFIG_APP_NAME_MAIN);
    // All keys are searched, not just the expected ones, so cookie text saved under an unforeseen
    // name is caught too.
    for (const QString& key : settings.allKeys()) {
        EXPECT_FALSE(settings.value(key).toString().contains(QStringLiteral("secret")))
            << key.toStdString();
    }
    QFile known(w.known_names_file());
    ASSERT_TRUE(known.open(QIODevice::ReadOnly));
    // The file is compared as a whole: one name on one line, ended by a newline and with nothing
    // before or after it.
    EXPECT_EQ(known.readAll(), QByteArray("Tifa\n"));
    EXPECT_TRUE(prompts_->messages.isEmpty());  // nothing running: no question
    // Only the last two entries are pinned, so messages logged earlier, during set-up or saving,
    // do not matter here.
    EXPECT_EQ(logs_.mid(logs_.size() - 2),
              QStringList({QStringLiteral("ℹ️ Application closing."),
                           QStringLiteral("👋 Exiting application.")}));
}

TEST_F(WindowTest, ClosingDuringADownloadAsksAndNoKeepsTheWindowOpen) {
    MainWindow& w = make_window();
    window_download_test::HeldDownload download(w);
    w.form().set_skip_words_scope(QStringLiteral("both"));
    // The name is added without being written, so the file's existence after the refused close
    // shows that the close saved it.
    ASSERT_TRUE(w.known_names_panel().add_new_character(QStringLiteral("Tifa"), false,
                                                        {QStringLiteral("Tifa")}));

    EXPECT_FALSE(w.close());  // the fake closes the box: No
    // Exactly one question must have been asked. The test stops here otherwise, since first() may
    // not be called on an empty list.
    ASSERT_EQ(prompts_->messages.size(), 1);
    // This refers to an entry inside the list, which may move when another message is added. It is
    // read completely before the second close asks again.
    const PromptRequest& question = prompts_->messages.first();
    EXPECT_EQ(question.icon, QMessageBox::Question);
    EXPECT_EQ(question.title, QStringLiteral("Confirm Exit"));
    EXPECT_EQ(question.text,
              QStringLiteral("Download in progress. Are you sure you want to exit and cancel?"));
    EXPECT_EQ(question.default_standard_button, QMessageBox::No);
    EXPECT_TRUE(w.isVisible());
    // Refusing must leave the download untouched: still running, and with no cancel request made.
    EXPECT_TRUE(download.session()->is_running());
    EXPECT_FALSE(download.session()->is_cancelled());
    EXPECT_EQ(logs_.last(), QStringLiteral("ℹ️ Application exit cancelled."));
    // Saved before the question.
    EXPECT_EQ(stored(QStringLiteral("skipWordsScopeV1")).toString(), QStringLiteral("both"));
    EXPECT_TRUE(QFile::exists(w.known_names_file()));

    // Yes: the download is cancelled, the thread stops and the window closes.
    prompts_->answers << FakePrompts::standard(QMessageBox::Yes);
    // The log is emptied so that its first entry below comes from the second close.
    logs_.clear();
    // No events are handled between this call and the check that the session has stopped, so the
    // close itself has to wait for the download thread to end.
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(download.session()->is_cancelled());
    EXPECT_FALSE(download.session()->is_running());
    // The settings are saved first (Known.txt was saved at the first close and has no change
    // since), then the download is cancelled.
    EXPECT_EQ(logs_.value(0),
              QStringLiteral("⚠️ Cancelling active download due to application exit..."));
    // These messages are looked for anywhere in the log because other lines may come between them.
    // Only the first and last entries have fixed places.
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Signaled single download thread to interrupt.")));
    EXPECT_TRUE(logs_.contains(QStringLiteral("   Cancellation for exit complete.")));
    EXPECT_FALSE(logs_.contains(
        QStringLiteral("   ⚠️ Single download thread did not terminate gracefully.")));
    EXPECT_EQ(logs_.last(), QStringLiteral("👋 Exiting application."));
}

TEST_F(WindowTest, ClosingStopsADownloadThatIsStillEndingAfterACancel) {
    MainWindow& w = make_window();
    // Its post takes a second to stop once cancelled.
    window_download_test::HeldDownload download(w, 1000);
    // The signal is sent by hand to put the form into its running state. A fresh window has its
    // Cancel button disabled, and click() on a disabled button does nothing.
    Q_EMIT w.controller().run_state_changed(RunState::Running);
    w.form().cancel_btn()->click();
    // Cancelled: the window is idle at once, while the download is still ending.
    EXPECT_FALSE(w.controller().is_download_active());
    EXPECT_TRUE(w.form().download_btn()->isEnabled());
    // Cancelled and still running at the same time is the state this test is about. The controller
    // no longer counts the download as active, so a close that relied on that alone would leave
    // the thread behind.
    EXPECT_TRUE(download.session()->is_cancelled());
    EXPECT_TRUE(download.session()->is_running());
    logs_.clear();
    // The post may need up to a second to stop, and the close has to wait for it without asking
    // anything.
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(prompts_->messages.isEmpty());  // nothing active: no question
    EXPECT_FALSE(download.session()->is_running());
    // The log was emptied just before the close, so this is everything the close wrote. The line
    // about cancelling an active download must not appear, because the cancel had already
    // happened.
    EXPECT_EQ(logs_, (QStringList{QStringLiteral("ℹ️ Application closing."),
                                  QStringLiteral("   Final thread pool check: Shutting down..."),
                                  QStringLiteral("👋 Exiting application.")}));
}

TEST_F(WindowTest, CentringUsesTheAvailableAreaOfThePrimaryScreen) {
    MainWindow& w = make_window(false);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // Half the area is only a request, since the window's minimum size can make it larger. The
    // expected position is therefore worked out from the frame it really has.
    w.resize(area.width() / 2, area.height() / 2);
    w.show();
    // The window is shown first so that its frame exists, and the frame is read only after the
    // move.
    w.center_on_screen();
    const QRect frame = w.frameGeometry();
    // Rounded down, also when the window is larger than the screen.
    auto half_down = [](int value) { return static_cast<int>(std::floor(value / 2.0)); };
    // Division of integers in C++ rounds towards zero, which differs from rounding down for
    // negative numbers. With an area 800 wide and a frame 901 wide, the difference is -101:
    // rounded down its half is -51, while -101 / 2 gives -50.
    EXPECT_EQ(frame.left(), area.left() + half_down(area.width() - frame.width()));
    EXPECT_EQ(frame.top(), area.top() + half_down(area.height() - frame.height()));
}

TEST_F(WindowTest, BrowseDirectoryStartsInAnExistingTypedFolderAndCancelKeepsText) {
    MainWindow& w = make_window();
    const QString missing = temp_.filePath(QStringLiteral("does/not/exist"));
    w.form().dir_input()->setText(missing);
    w.form().dir_button()->click();  // the fake cancels
    ASSERT_EQ(prompts_->directory_calls.size(), 1);
    EXPECT_EQ(prompts_->directory_calls[0].title, QStringLiteral("Select Download Folder"));
    // The typed folder does not exist, so the dialog gets an empty start folder instead of the
    // typed path.
    EXPECT_TRUE(prompts_->directory_calls[0].start.isEmpty());
    EXPECT_EQ(w.form().dir_input()->text(), missing);

    w.form().dir_input()->setText(temp_.path());
    prompts_->directory_answer = app_dir();
    // The second call goes straight to the method behind the button. The fake now returns a folder
    // different from the typed one, which tells the start folder apart from the chosen one.
    w.form().browse_directory();
    EXPECT_EQ(prompts_->directory_calls[1].start, temp_.path());
    EXPECT_EQ(w.form().dir_input()->text(), app_dir());
}

}  // namespace
