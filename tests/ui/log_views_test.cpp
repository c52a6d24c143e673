// Log views: the main log's rules (NUL, rich text, following the bottom, floods shown in
// order without stalling the window), key terms and the missed-character log, the link line,
// the external-link display queue and pane, link search and export, the file progress line
// and the log view switch.

#include "download_fixture.h"

#include "engine/base/worker_events.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

// toPlainText() turns paragraph ends and <br> line breaks alike into a line feed, so both give a
// new element here. An empty view gives one empty string, not an empty list.
QStringList lines_of(const QTextEdit* view) {
    return view->toPlainText().split(QLatin1Char('\n'));
}

// Runs the event loop until the condition holds or the time is up (generous: a loaded machine
// under a sanitizer drains a flood of lines slowly).
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // running any event. It is also tested once more after the last round of events, before the
    // time is found to be up.
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop until no main log line waits to be shown. Call it before reading the log
// after many lines. As it uses ASSERT, running out of time marks the test as failed but returns
// just from this helper.
void settle_main_log(MainWindow& w) {
    ASSERT_TRUE(wait_until([&w] { return w.log_panel()._pending_main_log_line_count() == 0; }));
}

// The lengths must match the panel's own rules, since whole lines are compared: 45 dashes stand
// above a post title, 40 around a key term and 60 between the groups of an export.
const QString kTitleRule = QString(45, QLatin1Char('-'));
const QString kTermRule = QString(40, QLatin1Char('-'));
const QString kExportRule = QString(60, QLatin1Char('-'));

// ---- Main log ----

TEST_F(WindowTest, MainLogTextRules) {
    struct Case {
        const char* name;
        QStringList messages;
        QString shown;
    };
    // Plain messages open a new paragraph, while those with the prefix go on in the last one. For
    // the line break case, "first" is followed by a break, "next" and another break in the same
    // paragraph; then "after" opens a paragraph of its own, which gives "first\nnext\n\nafter". A
    // plain message with real markup is rendered, but the lone "<" in "a < b" stays text.
    const Case cases[] = {
        {"NUL becomes a marker",
         {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b") + QChar(u'\0')},
         QStringLiteral("a[NULL]b[NULL]")},
        {"NUL inside rich text",
         {HTML_PREFIX + QStringLiteral("<b>x") + QChar(u'\0') + "</b>"},
         QStringLiteral("x[NULL]")},
        {"plain lines are paragraphs",
         {QStringLiteral("one"), QStringLiteral("two")},
         QStringLiteral("one\ntwo")},
        {"rich text continues the last paragraph",
         {QStringLiteral("first"), HTML_PREFIX + QStringLiteral("<b>bold</b> tail")},
         QStringLiteral("firstbold tail")},
        {"rich text line breaks",
         {QStringLiteral("first"), HTML_PREFIX + QStringLiteral("<br>next<br>"),
          QStringLiteral("after")},
         QStringLiteral("first\nnext\n\nafter")},
        {"markup without the marker is still rendered",
         {QStringLiteral("<b>x</b> y"), QStringLiteral("a < b")},
         QStringLiteral("x y\na < b")},
        {"the marker only counts at the start",
         {QStringLiteral("see <!HTML!> here")},
         QStringLiteral("see <!HTML!> here")},
        {"empty message is an empty paragraph",
         {QStringLiteral("a"), QString(), QStringLiteral("b")},
         QStringLiteral("a\n\nb")},
    };
    MainWindow& w = make_window();
    for (const Case& c : cases) {
        // The cases share one window, so the log is emptied first: a case with rich text would
        // otherwise continue the last paragraph of the case before.
        w.log_panel().main_log_output()->clear();
        for (const QString& message : c.messages) {
            Q_EMIT w.log_signal(message);
        }
        // The text is read without a turn of the event loop, so a few lines must be written while
        // they are being sent; waiting is for bursts.
        EXPECT_EQ(w.log_panel().main_log_output()->toPlainText(), c.shown) << c.name;
    }
}

TEST_F(WindowTest, MainLogFollowsTheBottomOnlyForAReaderAtTheBottom) {
    MainWindow& w = make_window();
    for (int i = 0; i < 300; ++i) {
        Q_EMIT w.log_signal(QStringLiteral("filler %1").arg(i));
    }
    settle_main_log(w);
    QScrollBar* bar = w.log_panel().main_log_output()->verticalScrollBar();
    // Makes sure there is enough to scroll, so that 400 above the bottom is a place in the middle
    // of the log and not the top.
    ASSERT_GT(bar->maximum(), 1000);

    struct Case {
        const char* name;
        // Measured in the scroll bar's own units, back from its maximum.
        int above_bottom;  // -1: at the top
        bool follows;
    };
    // Being 10 units above the end still counts as reading the end, so a small offset does not
    // stop the log from following; 400 units does.
    const Case cases[] = {
        {"at the bottom", 0, true},
        {"just above", 10, true},
        {"reading earlier lines", 400, false},
        {"at the top", -1, false},
    };
    for (const Case& c : cases) {
        // Worked out from the present maximum, because the line added by the case before has made
        // the range longer.
        const int start = c.above_bottom < 0 ? 0 : bar->maximum() - c.above_bottom;
        bar->setValue(start);
        Q_EMIT w.log_signal(QStringLiteral("new line"));
        if (c.follows) {
            EXPECT_EQ(bar->value(), bar->maximum()) << c.name;
        } else {
            // New text is added below, so an unchanged bar value means the same lines stay in
            // view.
            EXPECT_EQ(bar->value(), start) << c.name;
        }
    }

    // A flood shown in slices keeps a reader at the bottom at the bottom, and one reading
    // earlier lines where they are.
    for (const bool at_bottom : {true, false}) {
        // For the second reader, 100 lies close to the top and far from any distance that would
        // count as the bottom.
        bar->setValue(at_bottom ? bar->maximum() : 100);
        for (int i = 0; i < 2000; ++i) {
            Q_EMIT w.log_signal(QStringLiteral("flood %1").arg(i));
        }
        settle_main_log(w);
        if (at_bottom) {
            EXPECT_EQ(bar->value(), bar->maximum());
        } else {
            EXPECT_EQ(bar->value(), 100);
        }
    }
}

// A log left at its end follows a download's lines to the last, also when its view gets
// shorter on the way (the external-links pane opening below it) and the range grows without a
// new line.
TEST_F(WindowTest, ShownLogFollowsItsLinesWhenItsViewChangesSize) {
    MainWindow& w = make_window();
    // The window has to be shown, because the pane's opening changes the log's height through the
    // layout of a visible window.
    w.show();
    ASSERT_TRUE(wait_until([&w] { return w.log_panel().main_log_output()->isVisible(); }));
    QScrollBar* bar = w.log_panel().main_log_output()->verticalScrollBar();
    // Sends one line for each turn of the event loop, so lines come in as they would during a
    // download and not as one burst. The last turn lets late layout and scroll changes take effect
    // before the caller reads the bar.
    auto lines_turn_by_turn = [&w](const QString& text, int count) {
        for (int i = 0; i < count; ++i) {
            Q_EMIT w.log_signal(text.arg(i));
            QCoreApplication::processEvents();
        }
        settle_main_log(w);
        QCoreApplication::processEvents();
    };
    lines_turn_by_turn(QStringLiteral("post %1: a line as long as a saved file's line"), 200);
    ASSERT_GT(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Opening the pane takes height from the main log. Its scroll range then grows although no
    // line was added, so the old bar value is no longer the bottom; the log must still be treated
    // as left at its end.
    w.log_panel().update_external_links_setting(true);
    ASSERT_TRUE(wait_until([&w] { return w.log_panel().external_log_output()->isVisible(); }));
    QCoreApplication::processEvents();
    lines_turn_by_turn(QStringLiteral("post %1 after the pane opened"), 100);
    EXPECT_EQ(bar->value(), bar->maximum());

    // A reader who scrolled up stays where they are while lines keep coming.
    bar->setValue(200);
    // The bar was moved by the reader this time, not by a change of size, so following has to
    // stop.
    lines_turn_by_turn(QStringLiteral("later %1"), 50);
    EXPECT_EQ(bar->value(), 200);
}

TEST_F(WindowTest, BurstOfLinesIsShownInSlicesInOrderAndAClearDropsWhatWaits) {
    MainWindow& w = make_window();
    w.log_panel().main_log_output()->clear();
    QStringList expected;
    for (int i = 0; i < 5000; ++i) {
        const QString line =
            i % 1000 == 7 ? QStringLiteral("rich %1").arg(i) : QStringLiteral("line %1").arg(i);
        expected << line;
        // Five lines, numbers 7, 1007, 2007, 3007 and 4007, are sent as rich text. Rich text goes
        // on in the last paragraph, so each needs its own <br> to start a line.
        Q_EMIT w.log_signal(i % 1000 == 7 ? HTML_PREFIX + QStringLiteral("<br>") + line : line);
    }
    // Only the first lines of the burst were written while it was being sent.
    EXPECT_GT(w.log_panel()._pending_main_log_line_count(), 4000);
    settle_main_log(w);
    // The rich lines carry their own line break, so each still stands on its own line.
    QStringList shown = lines_of(w.log_panel().main_log_output());
    shown.removeAll(QString());
    // Rich and plain lines must share one order. If the rich ones skipped the waiting lines, "rich
    // 1007" would stand too early.
    EXPECT_EQ(shown, expected);
    // Painting is held back while slices are written. Left off, the log would hold the text but no
    // longer draw it.
    EXPECT_TRUE(w.log_panel().main_log_output()->updatesEnabled());

    // Lines still waiting when the log is cleared were logged before the clear: they go too.
    for (int i = 0; i < 5000; ++i) {
        Q_EMIT w.log_signal(QStringLiteral("old %1").arg(i));
    }
    ASSERT_GT(w.log_panel()._pending_main_log_line_count(), 0);
    QCoreApplication::processEvents();  // a slice or two, with painting held back
    // The clear must come in the middle of the work, with some lines written and others still
    // waiting, or the checks below would prove nothing.
    ASSERT_GT(w.log_panel()._pending_main_log_line_count(), 0);
    w.log_panel().main_log_output()->clear();
    // The clear drops the rest of the work, so it must also turn painting on again; no later slice
    // would do it.
    EXPECT_TRUE(w.log_panel().main_log_output()->updatesEnabled());
    Q_EMIT w.log_signal(QStringLiteral("after the clear"));
    settle_main_log(w);
    // An exact comparison: neither a written nor a waiting old line may show up, while a line sent
    // after the clear is kept.
    EXPECT_EQ(w.log_panel().main_log_output()->toPlainText(), QStringLiteral("after the clear"));
    EXPECT_TRUE(w.log_panel().main_log_output()->updatesEnabled());
}

// "Save Log…" in a log's menu writes the log's whole text, the lines still waiting to be shown
// included, and says where; a file that cannot be written is said, and nothing is left.
TEST_F(WindowTest, SaveLogInTheLogsMenuWritesTheWholeLog) {
    MainWindow& w = make_window();
    w.log_panel().main_log_output()->clear();
    QStringList expected;
    for (int i = 0; i < 3000; ++i) {
        expected << QStringLiteral("line %1").arg(i);
        Q_EMIT w.log_signal(expected.last());
    }
    // Without waiting lines the test would pass even if the menu saved just what the view shows.
    ASSERT_GT(w.log_panel()._pending_main_log_line_count(), 0);
    // The caller owns the menu, so it is kept in a unique_ptr. It is not opened; its action is
    // triggered directly, once for each case.
    std::unique_ptr<QMenu> menu(w.log_panel().log_context_menu(w.log_panel().main_log_output()));
    QAction* save = nullptr;
    for (QAction* action : menu->actions()) {
        // The text must match exactly, the single ellipsis character included.
        save = action->text() == QStringLiteral("Save Log…") ? action : save;
    }
    ASSERT_NE(save, nullptr);
    struct Case {
        const char* name;
        QString path;
        bool written;
    };
    const Case cases[] = {
        {"a writable file", temp_.filePath(QStringLiteral("saved.log")), true},
        {"a missing folder", temp_.filePath(QStringLiteral("gone/saved.log")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts_->save_file_answer = c.path;
        prompts_->messages.clear();
        save->trigger();
        ASSERT_FALSE(prompts_->save_file_calls.isEmpty());
        EXPECT_EQ(prompts_->save_file_calls.last().title, QStringLiteral("Save Log"));
        QFile file(c.path);
        // With the missing folder the write cannot succeed, and no file may be left under the
        // chosen name.
        EXPECT_EQ(file.exists(), c.written);
        if (c.written) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            // Drops the empty piece that a closing line feed leaves after the split. The lines of
            // this test are not empty, so none of them is lost.
            lines.removeAll(QString());
            EXPECT_EQ(lines, expected);
            EXPECT_TRUE(prompts_->messages.isEmpty());
        } else {
            ASSERT_EQ(prompts_->messages.size(), 1);
            EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Save Log"));
        }
    }
}

TEST_F(WindowTest, FloodOfQueuedEventsIsShownWholeAndInOrderWhileTheWindowKeepsAnswering) {
    MainWindow& w = make_window();
    // Turns the pane on, so the links sent below have a view to go to.
    w.form().external_links_checkbox()->setChecked(true);

    // A download's worker fills the session's queue faster than any window could show it:
    // the pump's next pass takes everything at once.
    constexpr int kLines = 20000;
    QStringList expected_log;
    QStringList expected_links;
    for (int i = 0; i < kLines; ++i) {
        expected_log << QStringLiteral("   -> line %1 of the flood").arg(i);
        if (i % 100 == 0) {
            // Each link is followed by an empty line in the pane, so the 200 links make 400
            // expected lines.
            expected_links << QStringLiteral("link %1 - https://l/%1 - Mega").arg(i) << QString();
        }
    }
    // Shared between the worker's function and the test, hence atomic. Both flags are declared
    // before the download, which refers to them, so they are destroyed after it.
    std::atomic<bool> flooded{false};
    std::atomic<bool> released{false};
    window_download_test::ScriptedDownload download(w, [&](const WorkerOptions& options) {
        for (int i = 0; i < kLines; ++i) {
            const QString line = QStringLiteral("   -> line %1 of the flood").arg(i);
            options.emitter.progress(line);
            if (i % 20 == 0) {
                options.emitter.file_progress(QStringLiteral("file.bin"),
                                              file_progress_bytes(i, kLines));
            }
            if (i % 100 == 0) {
                options.emitter.external_link(
                    QStringLiteral("Post"), QStringLiteral("link %1").arg(i),
                    QStringLiteral("https://l/%1").arg(i), QStringLiteral("Mega"));
            }
        }
        flooded = true;
        // Keeps the download running after its last line. The session stays active, so the links
        // go on waiting while the log is measured.
        while (!released.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(wait_until([&flooded] { return flooded.load(); }, 60000));

    // A timer stands for the user's input: it keeps firing while the flood is drained.
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0;
    qint64 longest_gap = 0;
    QTimer input;
    input.setInterval(2);
    QObject::connect(&input, &QTimer::timeout, [&] {
        // Records the longest pause between two ticks. If one turn of the event loop did much of
        // the work, no tick could fire in that time and the pause would show it.
        longest_gap = std::max(longest_gap, clock.elapsed() - last_tick);
        last_tick = clock.elapsed();
    });
    input.start();
    const QString last_line = expected_log.last();
    // Both conditions are needed: the count of waiting lines can also be 0 before the session's
    // events have reached the log, so the last line must be there as well.
    ASSERT_TRUE(wait_until(
        [&w, &last_line] {
            return w.log_panel()._pending_main_log_line_count() == 0 &&
                   w.log_panel().main_log_output()->toPlainText().endsWith(last_line);
        },
        60000));
    const qint64 drained_after = clock.elapsed();
    input.stop();

    // Every line of the flood, in order (the download's own lines stand before it).
    QStringList flood_lines;
    for (const QString& line : lines_of(w.log_panel().main_log_output())) {
        // The download writes lines of its own into the same log; the prefix picks out those of
        // the flood.
        if (line.startsWith(QStringLiteral("   -> line "))) {
            flood_lines << line;
        }
    }
    EXPECT_EQ(flood_lines, expected_log);
    EXPECT_EQ(w.log_panel().file_progress_label()->text(),
              QStringLiteral("Downloading 'file.bin' (0.0MB / 0.0MB)"));
    // Showing the flood took many turns of the event loop, none of them a large part of it.
    EXPECT_LT(longest_gap * 3, drained_after)
        << "longest gap " << longest_gap << " ms of " << drained_after << " ms";

    // The links wait while the download runs; once it has ended they are all shown, in order,
    // below the pane's header.
    released = true;
    // An empty queue is not enough. A link leaves the queue before its delay runs, so the
    // processing flag must be down too before the last link is sure to be shown.
    ASSERT_TRUE(wait_until(
        [&w] {
            return w.controller().download_session() == nullptr &&
                   w.log_panel().external_link_queue.isEmpty() &&
                   !w.log_panel()._is_processing_external_link_queue;
        },
        60000));
    QStringList links = lines_of(w.log_panel().external_log_output());
    ASSERT_FALSE(links.isEmpty());
    EXPECT_EQ(links.takeFirst(), QStringLiteral("🔗 External Links Found:"));
    EXPECT_EQ(links, expected_links);
}

// ---- Key terms and the missed-character log ----

TEST(KeyTerms, TakenFromRejectedPostTitles) {
    struct Case {
        QString title;
        // Holds no value when the title has no usable word, as for an empty title or "Ab Cd".
        std::optional<QString> term;
    };
    // Title-case words come first, and the longest wins: "Tifa Lockhart Art" gives Lockhart, and
    // "Mary-Jane Watson" gives Mary-Jane, nine characters against six. Between the equally long
    // words of "Tifa and Yuna" the result is Yuna. Without a title-case word the longest word over
    // 3 letters is taken, so "the big sketch" gives sketch.
    const Case cases[] = {
        {QStringLiteral("Tifa Lockhart Art"), QStringLiteral("Lockhart")},
        {QStringLiteral("[WIP] The Art"), QStringLiteral("Art")},
        {QStringLiteral("the big sketch"), QStringLiteral("sketch")},
        {QStringLiteral("Ab Cd"), std::nullopt},
        {QStringLiteral("Tifa and Yuna"), QStringLiteral("Yuna")},
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        // Brackets and parentheses go, up to the nearest closing sign.
        {QStringLiteral("(Commission) Tifa [Patreon Reward] (x)"), QStringLiteral("Tifa")},
        {QStringLiteral("[a] Zed [Lockhart]"), QStringLiteral("Zed")},
        {QStringLiteral("Title [unclosed"), QStringLiteral("Title")},
        // Inner hyphens belong to the word, a trailing one does not.
        {QStringLiteral("Mary-Jane Watson"), QStringLiteral("Mary-Jane")},
        {QStringLiteral("Tifa Yuna-"), QStringLiteral("Yuna")},
        // Words wholly in capitals over 3 letters are not names; "ABC" is not title case.
        {QStringLiteral("NSFW Art Pack"), QStringLiteral("Pack")},
        {QStringLiteral("ABC sketch"), QStringLiteral("sketch")},
        {QStringLiteral("A-B-C-D Yuna"), QStringLiteral("Yuna")},
        {QStringLiteral("A-B-C-D"), QStringLiteral("A-B-C-D")},  // still a long word
        // A letter after a digit or another word character starts no word.
        {QStringLiteral("3D Render"), QStringLiteral("Render")},
        {QStringLiteral("Café Noir"), QStringLiteral("Noir")},
        {QStringLiteral("Tifa2 Yuna"), QStringLiteral("Tifa2")},
        // Stop words are never chosen, whatever their case.
        {QStringLiteral("Their With From"), QStringLiteral("From")},
        {QStringLiteral("their with"), std::nullopt},
        {QStringLiteral("my new drawing"), QStringLiteral("drawing")},
    };
    MainWindow window;
    for (const Case& c : cases) {
        EXPECT_EQ(window.log_panel()._extract_key_term_from_title(c.title), c.term)
            << c.title.toStdString();
    }
}

TEST_F(WindowTest, MissedCharacterLogShowsEachTermOnceSortedAndCapitalised) {
    MainWindow& w = make_window();
    w.log_panel().handle_missed_character_post(QStringLiteral("Yuna beach day"),
                                               QStringLiteral("no match"));
    w.log_panel().handle_missed_character_post(QStringLiteral("tifa LOCKHART"),
                                               QStringLiteral("no match"));
    // Gives no key term, so the post leaves no trace in the buffer or in the view.
    w.log_panel().handle_missed_character_post(QStringLiteral("Ab Cd"), QStringLiteral("no match"));
    // The same term as in the first post but in capitals. It is found again among the terms
    // already logged, and the different reason makes no second entry.
    w.log_panel().handle_missed_character_post(QStringLiteral("YUNA"),
                                               QStringLiteral("another reason"));
    w.log_panel().handle_missed_character_post(QStringLiteral("aerith"), QString());

    // "tifa LOCKHART" has no title-case word: the longest word over 3 letters is LOCKHART.
    EXPECT_EQ(w.log_panel().missed_key_terms_buffer,
              (QStringList{QStringLiteral("Yuna"), QStringLiteral("LOCKHART"),
                           QStringLiteral("aerith")}));
    // Holds the terms in lower case, which is how "YUNA" is recognised as "Yuna".
    EXPECT_EQ(w.log_panel().already_logged_bold_key_terms,
              (QSet<QString>{QStringLiteral("yuna"), QStringLiteral("lockhart"),
                             QStringLiteral("aerith")}));
    // Sorted without regard to case. With case counted, LOCKHART and Yuna would come before
    // aerith. The view also turns LOCKHART into Lockhart.
    const QStringList expected = {kTermRule, QStringLiteral("Aerith"),   kTermRule, QString(),
                                  kTermRule, QStringLiteral("Lockhart"), kTermRule, QString(),
                                  kTermRule, QStringLiteral("Yuna"),     kTermRule, QString()};
    EXPECT_EQ(lines_of(w.log_panel().missed_character_log_output()), expected);
    // Terms are centred, bold and light blue; the separators are not centred.
    for (QTextBlock block = w.log_panel().missed_character_log_output()->document()->begin();
         block.isValid(); block = block.next()) {
        // Each term takes four blocks: a rule, the term, another rule and an empty line. What is
        // neither empty nor a rule is therefore a term.
        const bool term = !block.text().isEmpty() && block.text() != kTermRule;
        EXPECT_EQ(block.blockFormat().alignment().testFlag(Qt::AlignHCenter), term)
            << block.text().toStdString();
        if (term) {
            const QTextCharFormat format = block.begin().fragment().charFormat();
            EXPECT_EQ(format.fontWeight(), QFont::Bold);
            EXPECT_EQ(format.foreground().color(), QColor(0x87, 0xCE, 0xEB));
            // 12.4 has no exact binary form, so the comparison allows for rounding.
            EXPECT_DOUBLE_EQ(format.fontPointSize(), 12.4);
        }
    }
    // The list is sorted, so a new term can land above older ones; the view stays at the start and
    // does not follow the end.
    EXPECT_EQ(w.log_panel().missed_character_log_output()->verticalScrollBar()->value(), 0);
    // The main log is not touched.
    EXPECT_FALSE(w.log_panel().main_log_output()->toPlainText().contains(QStringLiteral("Yuna")));
}

// ---- Link line ----

TEST(LinkLine, TextIsCutAfter35Characters) {
    const QString base35 = QStringLiteral("abcdefghijklmnopqrstuvwxyz012345678");
    // Guards the test data: 26 letters and 9 digits sit exactly on the limit, so the base string
    // must pass uncut and one character more must not.
    ASSERT_EQ(base35.size(), 35);
    struct Case {
        QString text;
        QString shown;
    };
    // In the case with two blanks the first 35 characters are 34 letters and one blank. The blank
    // is trimmed, so 34 letters stand before the dots. An empty text is kept, and the line then
    // starts with the separator.
    const Case cases[] = {
        {base35, base35},
        {base35 + QStringLiteral("9"), base35 + QStringLiteral("...")},
        // The cut part is trimmed before the dots.
        {QStringLiteral("abcdefghijklmnopqrstuvwxyz0123 5678 rest"),
         QStringLiteral("abcdefghijklmnopqrstuvwxyz0123 5678...")},
        {QString(34, QLatin1Char('a')) + QStringLiteral("  tail"),
         QString(34, QLatin1Char('a')) + QStringLiteral("...")},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        const ExternalLinkRecord record{QStringLiteral("Post"), c.text,
                                        QStringLiteral("https://drive.example/f/1"),
                                        QStringLiteral("Google Drive")};
        EXPECT_EQ(LogPanel::_format_link_line(record),
                  c.shown + QStringLiteral(" - https://drive.example/f/1 - Google Drive"))
            << c.text.toStdString();
    }
}

// ---- External link queue and pane ----

TEST(ExternalLinkDelay, DependsOnModeAndActivity) {
    // The first argument is the Only Links mode, which fixes the delay at 80 ms whether or not a
    // download runs. The second is the activity, which matters outside that mode: 0 ms when idle,
    // 4 to 8 seconds otherwise.
    EXPECT_EQ(LogPanel::_external_link_delay_ms(true, false), 80);
    EXPECT_EQ(LogPanel::_external_link_delay_ms(true, true), 80);
    EXPECT_EQ(LogPanel::_external_link_delay_ms(false, false), 0);
    // Starts above any possible delay, so the first draw replaces it.
    int lowest = 1 << 30;
    int highest = 0;
    for (int i = 0; i < 2000; ++i) {
        const int delay = LogPanel::_external_link_delay_ms(false, true);
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
    }
    EXPECT_GE(lowest, 4000);
    EXPECT_LE(highest, 8000);
    // Drawn anew each time, over the whole range.
    EXPECT_LT(lowest, 4200);
    EXPECT_GT(highest, 7800);
}

TEST_F(WindowTest, ExternalPaneSwitchLogsItsBannerAndSplitsTheLogArea) {
    MainWindow& w = make_window();
    const QString bar(40, QLatin1Char('='));
    w.form().external_links_checkbox()->setChecked(true);
    EXPECT_TRUE(shown(w.log_panel().external_log_output()));
    // Looks at the last four lines alone, since the log may hold others from before. The banner
    // starts with an empty line.
    EXPECT_EQ(logs_.mid(logs_.size() - 4),
              (QStringList{QString(), bar, QStringLiteral("🔗 External Links Log Enabled"), bar}));
    EXPECT_EQ(w.log_panel().external_log_output()->toPlainText(),
              QStringLiteral("🔗 External Links Found:"));
    // The lower limit applies to both views while they share the area, so that neither can be
    // squeezed away. It is taken back when the pane closes.
    EXPECT_EQ(w.log_panel().main_log_output()->minimumHeight(), 50);
    EXPECT_EQ(w.log_panel().external_log_output()->minimumHeight(), 50);
    EXPECT_GT(w.log_panel().log_splitter()->sizes().value(1), 0);

    w.form().external_links_checkbox()->setChecked(false);
    EXPECT_FALSE(shown(w.log_panel().external_log_output()));
    EXPECT_EQ(logs_.mid(logs_.size() - 4),
              (QStringList{QString(), bar, QStringLiteral("🔗 External Links Log Disabled"), bar}));
    // Closing the pane also empties it, so links shown earlier are not there when it opens again;
    // the header is written anew.
    EXPECT_TRUE(w.log_panel().external_log_output()->toPlainText().isEmpty());
    EXPECT_EQ(w.log_panel().main_log_output()->minimumHeight(), 0);
    EXPECT_EQ(w.log_panel().log_splitter()->sizes().value(1), 0);

    // Only Archives hides the pane but keeps the remembered switch.
    w.log_panel().show_external_links = true;
    w.form().radio_only_archives()->setChecked(true);
    w.log_panel().update_external_links_setting(true);
    EXPECT_FALSE(shown(w.log_panel().external_log_output()));
    EXPECT_TRUE(w.log_panel().show_external_links);
}

TEST_F(WindowTest, LinksWaitWithoutAViewAndFollowEachOtherAtOnceWhenIdle) {
    MainWindow& w = make_window();
    w.log_panel().handle_external_link_signal(QStringLiteral("Post A"), QStringLiteral("first"),
                                              QStringLiteral("https://a/1"),
                                              QStringLiteral("Mega"));
    w.log_panel().handle_external_link_signal(QStringLiteral("Post A"), QStringLiteral("second"),
                                              QStringLiteral("https://a/2"),
                                              QStringLiteral("Mega"));
    QCoreApplication::processEvents();
    // Neither the pane nor Only Links mode is on, so there is nowhere to show the links. They stay
    // queued and no delay is started, which the lowered flag tells.
    EXPECT_EQ(w.log_panel().external_link_queue.size(), 2);
    EXPECT_FALSE(w.log_panel()._is_processing_external_link_queue);
    EXPECT_TRUE(w.log_panel().extracted_links_cache.isEmpty());  // cached only in Only Links mode

    w.form().external_links_checkbox()->setChecked(true);
    // Comes in with the pane open. The two links from before the switch are shown ahead of it, as
    // the queue keeps the order of arrival, and without a download the delay is 0.
    w.log_panel().handle_external_link_signal(QStringLiteral("Post B"), QStringLiteral("third"),
                                              QStringLiteral("https://b/3"),
                                              QStringLiteral("Dropbox"));
    ASSERT_TRUE(wait_until([&w] { return w.log_panel().external_link_queue.isEmpty(); }));
    // The queue empties when the last link is taken out, which is before that link is written. The
    // flag goes down after that.
    ASSERT_TRUE(wait_until([&w] { return !w.log_panel()._is_processing_external_link_queue; }));
    EXPECT_EQ(lines_of(w.log_panel().external_log_output()),
              (QStringList{QStringLiteral("🔗 External Links Found:"),
                           QStringLiteral("first - https://a/1 - Mega"), QString(),
                           QStringLiteral("second - https://a/2 - Mega"), QString(),
                           QStringLiteral("third - https://b/3 - Dropbox"), QString()}));
}

TEST_F(WindowTest, LinksWaitSecondsDuringADownload) {
    MainWindow& w = make_window();
    window_download_test::HeldDownload download(w);  // active until released
    ASSERT_TRUE(w.controller().is_download_active());

    w.form().external_links_checkbox()->setChecked(true);
    w.log_panel().handle_external_link_signal(QStringLiteral("Post"), QStringLiteral("slow"),
                                              QStringLiteral("https://s/1"),
                                              QStringLiteral("Mega"));
    w.log_panel().handle_external_link_signal(QStringLiteral("Post"), QStringLiteral("slower"),
                                              QStringLiteral("https://s/2"),
                                              QStringLiteral("Mega"));
    EXPECT_TRUE(w.log_panel()._is_processing_external_link_queue);
    // Two links came in but one is queued: the first was taken out and is waiting out its delay,
    // which is why the flag is up while nothing is shown.
    EXPECT_EQ(w.log_panel().external_link_queue.size(), 1);
    QElapsedTimer clock;
    clock.start();
    // Half a second of events is far below the shortest delay of 4000 ms, so no link may have
    // appeared, even on a slow machine that overruns a little.
    while (clock.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Looking for "slow" covers both links, because "slower" contains it.
    EXPECT_FALSE(
        w.log_panel().external_log_output()->toPlainText().contains(QStringLiteral("slow")));
}

TEST_F(WindowTest, RecordWaitingWhenTheQueueIsResetIsNotShown) {
    MainWindow& w = make_window();
    // Held by pointer so that the download can be ended in the middle of the test, while the
    // window lives on.
    auto download = std::make_unique<window_download_test::HeldDownload>(w);
    w.form().external_links_checkbox()->setChecked(true);
    w.log_panel().handle_external_link_signal(QStringLiteral("Old"), QStringLiteral("stale"),
                                              QStringLiteral("https://o/1"),
                                              QStringLiteral("Mega"));
    // The stale link has already left the queue for its delay. Clearing the queue does not reach
    // it, so its pending turn has to notice the reset by itself.
    ASSERT_TRUE(w.log_panel()._is_processing_external_link_queue);
    download.reset();
    // What a new download's start does to the queue.
    w.log_panel().external_link_queue.clear();
    // Must be lowered together with the clear. Left up, it would say that a link is still being
    // handled, and the fresh one would be left in the queue.
    w.log_panel()._is_processing_external_link_queue = false;
    w.log_panel().handle_external_link_signal(QStringLiteral("New"), QStringLiteral("fresh"),
                                              QStringLiteral("https://n/1"),
                                              QStringLiteral("Mega"));
    // With no download running the fresh link has a delay of 0, so it does not wait behind the
    // stale one's seconds.
    ASSERT_TRUE(wait_until([&w] {
        return w.log_panel().external_log_output()->toPlainText().contains(QStringLiteral("fresh"));
    }));
    EXPECT_FALSE(
        w.log_panel().external_log_output()->toPlainText().contains(QStringLiteral("stale")));
}

// ---- Only Links: display, search, export ----

class OnlyLinksTest : public WindowTest {
  protected:
    // Selecting the radio button puts the window into Only Links mode, where links go to the main
    // log and are also kept in extracted_links_cache.
    MainWindow& links_window() {
        MainWindow& w = make_window();
        w.form().radio_only_links()->setChecked(true);
        return w;
    }
    // Sends four links without a turn of the event loop. "Post One" returns after another post, to
    // test runs of equal titles; "Post <Two>" has signs that could be taken for markup; and the
    // third text is longer than the 35 characters shown.
    static void add_links(MainWindow& w) {
        w.log_panel().handle_external_link_signal(
            QStringLiteral("Post One"), QStringLiteral("Part 1"),
            QStringLiteral("https://drive.example/a"), QStringLiteral("Google Drive"));
        w.log_panel().handle_external_link_signal(
            QStringLiteral("Post One"), QStringLiteral("Part 2"),
            QStringLiteral("https://mega.example/b"), QStringLiteral("Mega"));
        w.log_panel().handle_external_link_signal(
            QStringLiteral("Post <Two>"),
            QStringLiteral("A rather long description of this link, kept whole"),
            QStringLiteral("https://files.example/drive-c"), QStringLiteral("Other"));
        w.log_panel().handle_external_link_signal(
            QStringLiteral("Post One"), QStringLiteral("Extra"),
            QStringLiteral("https://mega.example/d"), QStringLiteral("Mega"));
    }
};

TEST_F(OnlyLinksTest, LinksAreShownUnderTheirPostTitles80msApart) {
    MainWindow& w = links_window();
    QElapsedTimer clock;
    clock.start();
    add_links(w);
    // The cache is filled as the links arrive, ahead of the display, so a search or an export does
    // not have to wait for the queue.
    EXPECT_EQ(w.log_panel().extracted_links_cache.size(), 4);
    ASSERT_TRUE(wait_until([&w] {
        return w.log_panel().external_link_queue.isEmpty() &&
               !w.log_panel()._is_processing_external_link_queue;
    }));
    settle_main_log(w);
    // Four waits of 80 ms. The window's timer is a coarse one, which Qt may fire up to 5 %
    // early, so each wait is counted as 76 ms.
    EXPECT_GE(clock.elapsed(), 4 * 76);
    QStringList shown = lines_of(w.log_panel().main_log_output());
    shown.removeAll(QString());
    // Without grouping, a title is written where it differs from the one before, so "Post One"
    // appears twice. The long text is cut after its 35th character, the "l" of "link", and the
    // angle brackets of the second title are shown as text.
    EXPECT_EQ(shown, (QStringList{kTitleRule, QStringLiteral("Post One"),
                                  QStringLiteral("Part 1 - https://drive.example/a - Google Drive"),
                                  QStringLiteral("Part 2 - https://mega.example/b - Mega"),
                                  kTitleRule, QStringLiteral("Post <Two>"),
                                  QStringLiteral("A rather long description of this l... - "
                                                 "https://files.example/drive-c - Other"),
                                  kTitleRule, QStringLiteral("Post One"),
                                  QStringLiteral("Extra - https://mega.example/d - Mega")}));
    EXPECT_EQ(w.log_panel()._current_link_post_title, QStringLiteral("Post One"));
}

TEST_F(OnlyLinksTest, InterleavedLinksOfSeveralPostWorkersShowEachTitleOnceWithItsLinks) {
    MainWindow& w = links_window();
    LogPanel& panel = w.log_panel();
    // Turns on grouping, in which a link joins its title's group wherever that stands instead of
    // opening a new run at the end.
    panel.set_links_grouped_by_title(true);
    const auto add = [&panel](const char* title, const char* text) {
        panel.handle_external_link_signal(QString::fromUtf8(title), QString::fromUtf8(text),
                                          QStringLiteral("https://x/") + QString::fromUtf8(text),
                                          QStringLiteral("Mega"));
    };
    const auto line = [](const char* text) {
        return QString::fromUtf8(text) + QStringLiteral(" - https://x/") + QString::fromUtf8(text) +
               QStringLiteral(" - Mega");
    };
    const auto shown = [&panel] {
        QStringList lines = lines_of(panel.main_log_output());
        lines.removeAll(QString());
        return lines;
    };
    // Three stages have to be finished: links in the queue, the link waiting out its delay, and
    // lines the main log has not written yet.
    const auto drained = [&panel] {
        return panel.external_link_queue.isEmpty() && !panel._is_processing_external_link_queue &&
               panel._pending_main_log_line_count() == 0;
    };
    // Two posts' links arrive interleaved while the first is on display.
    add("Post A", "a1");
    add("Post B", "b1");
    add("Post A", "a2");
    add("Post B", "b2");
    add("Post A", "a3");
    ASSERT_TRUE(wait_until(drained));
    EXPECT_EQ(shown(),
              (QStringList{kTitleRule, QStringLiteral("Post A"), line("a1"), line("a2"), line("a3"),
                           kTitleRule, QStringLiteral("Post B"), line("b1"), line("b2")}));
    // A late link of the group shown first joins it; the next one of the last group follows.
    add("Post A", "a4");
    ASSERT_TRUE(wait_until(drained));
    // Shows that the insertion above did not upset the end of the log: the next link of the last
    // group still lands below b2.
    add("Post B", "b3");
    ASSERT_TRUE(wait_until(drained));
    const QStringList grouped{
        kTitleRule, QStringLiteral("Post A"), line("a1"), line("a2"), line("a3"), line("a4"),
        kTitleRule, QStringLiteral("Post B"), line("b1"), line("b2"), line("b3")};
    EXPECT_EQ(shown(), grouped);
    // The search and the export see the same groups.
    panel.link_search_input()->setText(QStringLiteral("x/"));
    settle_main_log(w);
    EXPECT_EQ(shown(), grouped);
    // Takes the cache directly, without the save dialog. Late links stand in their group here as
    // well: a4 comes before the rule, although b1 and b2 arrived earlier.
    EXPECT_EQ(panel._links_export_text(panel.extracted_links_cache),
              QStringLiteral("Post Title: Post A\n\n  a1 - https://x/a1 - Mega\n"
                             "  a2 - https://x/a2 - Mega\n  a3 - https://x/a3 - Mega\n"
                             "  a4 - https://x/a4 - Mega\n\n") +
                  kExportRule +
                  QStringLiteral("\n\nPost Title: Post B\n\n  b1 - https://x/b1 - Mega\n"
                                 "  b2 - https://x/b2 - Mega\n  b3 - https://x/b3 - Mega\n"));
}

TEST_F(OnlyLinksTest, SearchMatchesTextAddressOrPlatformButNotTheTitle) {
    MainWindow& w = links_window();
    add_links(w);
    w.log_panel().external_link_queue.clear();  // the search works on the cache alone
    struct Case {
        QString term;
        QStringList shown;
    };
    const QString one = QStringLiteral("Part 1 - https://drive.example/a - Google Drive");
    const QString two = QStringLiteral("Part 2 - https://mega.example/b - Mega");
    const QString three = QStringLiteral(
        "A rather long description of this l... - https://files.example/drive-c - Other");
    const QString four = QStringLiteral("Extra - https://mega.example/d - Mega");
    // "drive" finds the first link and, through "drive-c" in its address, the third. "  MEGA " is
    // trimmed and compared without case; the link of "Post <Two>" drops out between the two
    // matches, so "Post One" is written once above both. "post" occurs in titles alone and finds
    // nothing, and an empty term brings back the full list.
    const Case cases[] = {
        {QStringLiteral("drive"),
         {kTitleRule, QStringLiteral("Post One"), one, kTitleRule, QStringLiteral("Post <Two>"),
          three}},
        {QStringLiteral("  MEGA "),
         {kTitleRule, QStringLiteral("Post One"), two, four}},  // one title: the run continues
        {QStringLiteral("description"), {kTitleRule, QStringLiteral("Post <Two>"), three}},
        {QStringLiteral("post"), {}},
        {QString(),
         {kTitleRule, QStringLiteral("Post One"), one, two, kTitleRule,
          QStringLiteral("Post <Two>"), three, kTitleRule, QStringLiteral("Post One"), four}},
    };
    for (const Case& c : cases) {
        w.log_panel().link_search_input()->setText(c.term);  // every change searches
        settle_main_log(w);
        QStringList shown = lines_of(w.log_panel().main_log_output());
        shown.removeAll(QString());
        EXPECT_EQ(shown, c.shown) << c.term.toStdString();
        // A search result is read from its first line, so the view goes to the top instead of
        // following the end as it does for new lines.
        EXPECT_EQ(w.log_panel().main_log_output()->verticalScrollBar()->value(), 0);
    }

    // Outside Only Links the search does nothing.
    w.form().radio_all()->setChecked(true);
    Q_EMIT w.log_signal(QStringLiteral("ordinary line"));
    const QString before = w.log_panel().main_log_output()->toPlainText();
    // Called directly. The cache still holds the links from before the mode change, so without a
    // check of the mode they would replace the ordinary log.
    w.log_panel()._filter_links_log();
    EXPECT_EQ(w.log_panel().main_log_output()->toPlainText(), before);
}

TEST_F(OnlyLinksTest, ExportWritesOneGroupPerRunOfEqualTitles) {
    struct Case {
        const char* name;
        QList<ExternalLinkRecord> records;
        QString file;
    };
    const ExternalLinkRecord a1{QStringLiteral("Post A"), QStringLiteral("first"),
                                QStringLiteral("https://x/1"), QStringLiteral("Mega")};
    const ExternalLinkRecord a2{QStringLiteral("Post A"),
                                QStringLiteral("A link text well over thirty-five characters long"),
                                QStringLiteral("https://x/2"), QStringLiteral("Google Drive")};
    const ExternalLinkRecord b1{QStringLiteral("Post B"), QStringLiteral("third"),
                                QStringLiteral("https://y/3"), QStringLiteral("Dropbox")};
    // Equal titles that follow each other share one heading, while a title that returns after
    // another gets a new one. The rule stands between groups, so a file with one group has none
    // and the last group ends without it. Texts are written in full here, unlike the 35 characters
    // of the display.
    const Case cases[] = {
        {"one post", {a1}, QStringLiteral("Post Title: Post A\n\n  first - https://x/1 - Mega\n")},
        {"two posts, text written in full",
         {a1, a2, b1},
         QStringLiteral("Post Title: Post A\n\n"
                        "  first - https://x/1 - Mega\n"
                        "  A link text well over thirty-five characters long - https://x/2 - "
                        "Google Drive\n"
                        "\n") +
             kExportRule +
             QStringLiteral("\n\n"
                            "Post Title: Post B\n\n"
                            "  third - https://y/3 - Dropbox\n")},
        {"a title that comes back opens a new group",
         {a1, b1, a1},
         QStringLiteral("Post Title: Post A\n\n  first - https://x/1 - Mega\n\n") + kExportRule +
             QStringLiteral("\n\nPost Title: Post B\n\n  third - https://y/3 - Dropbox\n\n") +
             kExportRule +
             QStringLiteral("\n\nPost Title: Post A\n\n  first - https://x/1 - Mega\n")},
    };
    MainWindow& w = links_window();
    int index = 0;
    for (const Case& c : cases) {
        // Set directly, so the export is tested without waiting for the display of links.
        w.log_panel().extracted_links_cache = c.records;
        const QString path = temp_.filePath(QStringLiteral("export_%1.txt").arg(index++));
        // An existing file is replaced.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // 71 bytes, while the shortest export has 49. If the file were overwritten without being
        // cut to length, the end of the old text would remain.
        old.write("old content that is longer than some of the exports above, by a lot....");
        old.close();
        prompts_->save_file_answer = path;
        prompts_->messages.clear();
        w.log_panel()._export_links_to_file();
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(written.readAll()), c.file) << c.name;
        EXPECT_EQ(logs_.last(), QStringLiteral("✅ Links successfully exported to: ") + path);
        ASSERT_EQ(prompts_->messages.size(), 1);
        EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Export Successful"));
        EXPECT_EQ(prompts_->messages[0].text, QStringLiteral("Links exported to:\n") + path);
    }
    // The save dialog is asked for in the same way in each case, so the first call stands for
    // them.
    const FakePrompts::FileCall& call = prompts_->save_file_calls.first();
    EXPECT_EQ(call.title, QStringLiteral("Save Links"));
    EXPECT_EQ(call.start, QStringLiteral("extracted_links.txt"));
    EXPECT_EQ(call.filters, QStringLiteral("Text Files (*.txt);;All Files (*)"));
}

TEST_F(OnlyLinksTest, ExportRefusalsCancelAndWriteErrors) {
    MainWindow& w = make_window();
    const ExternalLinkRecord record{QStringLiteral("Post"), QStringLiteral("t"),
                                    QStringLiteral("https://z/1"), QStringLiteral("Mega")};

    // Not in Only Links mode.
    w.log_panel().extracted_links_cache = {record};
    w.log_panel()._export_links_to_file();
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_EQ(prompts_->messages[0].icon, QMessageBox::Information);
    EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Export Links"));
    EXPECT_EQ(prompts_->messages[0].text,
              QStringLiteral("Link export is only available in 'Only Links' mode."));
    // The refusal must come before the save dialog, so that the user is not asked for a file that
    // will not be written.
    EXPECT_TRUE(prompts_->save_file_calls.isEmpty());

    // Nothing extracted yet.
    w.form().radio_only_links()->setChecked(true);
    // Emptied after the mode change, so the mode check passes and the empty cache is what stops
    // the export.
    w.log_panel().extracted_links_cache.clear();
    w.log_panel()._export_links_to_file();
    ASSERT_EQ(prompts_->messages.size(), 2);
    EXPECT_EQ(prompts_->messages[1].text, QStringLiteral("No links have been extracted yet."));
    EXPECT_TRUE(prompts_->save_file_calls.isEmpty());

    // The dialog cancelled: nothing happens.
    w.log_panel().extracted_links_cache = {record};
    // An empty path is what a cancelled save dialog returns. It must end the export without a box
    // or a log line, which the unchanged counts below confirm.
    prompts_->save_file_answer.clear();
    const int logged = logs_.size();
    w.log_panel()._export_links_to_file();
    EXPECT_EQ(prompts_->save_file_calls.size(), 1);
    EXPECT_EQ(prompts_->messages.size(), 2);
    EXPECT_EQ(logs_.size(), logged);

    // A folder that does not exist cannot take the file.
    const QString path = temp_.filePath(QStringLiteral("missing/folder/links.txt"));
    prompts_->save_file_answer = path;
    w.log_panel()._export_links_to_file();
    ASSERT_EQ(prompts_->messages.size(), 3);
    EXPECT_EQ(prompts_->messages[2].icon, QMessageBox::Critical);
    EXPECT_EQ(prompts_->messages[2].title, QStringLiteral("Export Error"));
    // Only the start is compared, because the rest is the system's reason and differs between
    // platforms.
    EXPECT_TRUE(prompts_->messages[2].text.startsWith(QStringLiteral("Could not export links: ")));
    EXPECT_TRUE(logs_.last().startsWith(QStringLiteral("❌ Error exporting links: ")));
    EXPECT_FALSE(QFile::exists(path));
}

// ---- File progress line ----

TEST_F(WindowTest, FileProgressLineForms) {
    // Builds the state of one part of a file. Parts that are not active still count towards the
    // bytes but not towards the speed or the number of parts.
    const auto chunk = [](int id, qint64 downloaded, qint64 total, bool active, double bps) {
        ChunkStatus status;
        status.id = id;
        status.downloaded = downloaded;
        status.total = total;
        status.active = active;
        status.speed_bps = bps;
        return status;
    };
    // The line counts in units of 1024 times 1024 bytes, though it calls them MB.
    const qint64 MB = 1048576;
    // Stands in the label before each case, so a value the line does not understand shows up as
    // this text left unchanged, while an absent progress shows as an emptied label.
    const QString before = QStringLiteral("previous text");
    struct Case {
        const char* name;
        QString filename;
        QVariant progress;
        QString shown;
    };
    // In the chunk list case 3 + 0.5 + 10 gives 13.5 of 30 MB. The speed is in bits, so the two
    // active parts make (8 + 16) / 8 = 3.00 MB/s and the finished part's 80 is left out. This form
    // cuts names to 20 characters and adds dots even to short ones. The byte pair form keeps names
    // of up to 25 characters; longer ones are cut to 22, trimmed and given dots.
    const Case cases[] = {
        {"absent, empty name", QString(), file_progress_absent(), QString()},
        {"absent, with a name", QStringLiteral("a.jpg"), file_progress_absent(), QString()},
        {"empty chunk list", QStringLiteral("video.mp4"), file_progress_chunks({}),
         QStringLiteral("File: video.mp4 - Initializing parts...")},
        {"chunk list", QStringLiteral("a_very_long_video_file_name.mp4"),
         file_progress_chunks({chunk(0, 3 * MB, 10 * MB, true, 8.0 * MB),
                               chunk(1, MB / 2, 10 * MB, true, 16.0 * MB),
                               chunk(2, 10 * MB, 10 * MB, false, 80.0 * MB)}),
         QStringLiteral("DL 'a_very_long_video_fi...': 13.5/30.0 MB (2 parts @ 3.00 MB/s)")},
        {"chunk list, nothing active", QStringLiteral("short.mp4"),
         file_progress_chunks({chunk(0, 0, 5 * MB, false, 0)}),
         QStringLiteral("DL 'short.mp4...': 0.0/5.0 MB (0 parts @ 0.00 MB/s)")},
        {"pair (0, 0), empty name", QString(), file_progress_bytes(0, 0), QString()},
        {"pair (0, 0), with a name", QStringLiteral("a.jpg"), file_progress_bytes(0, 0),
         QStringLiteral("Downloading 'a.jpg' (0.0MB)")},
        {"pair with total", QStringLiteral("picture.png"), file_progress_bytes(3 * MB / 2, 4 * MB),
         QStringLiteral("Downloading 'picture.png' (1.5MB / 4.0MB)")},
        {"pair complete: the file has ended", QStringLiteral("picture.png"),
         file_progress_bytes(4 * MB, 4 * MB), QString()},
        {"waiting before the next attempt", QStringLiteral("clip.mp4"),
         file_progress_retry_wait({20, 4, 4}),
         QStringLiteral("File: clip.mp4 - waiting 20 s before attempt 4 of 4")},
        {"pair without a total", QStringLiteral("stream.bin"), file_progress_bytes(5 * MB, 0),
         QStringLiteral("Downloading 'stream.bin' (5.0MB)")},
        {"name of 25 characters", QStringLiteral("abcdefghijklmnopqrstu.jpg"),
         file_progress_bytes(MB, 2 * MB),
         QStringLiteral("Downloading 'abcdefghijklmnopqrstu.jpg' (1.0MB / 2.0MB)")},
        {"name of 26 characters", QStringLiteral("abcdefghijklmnopqrstuv.jpg"),
         file_progress_bytes(MB, 2 * MB),
         QStringLiteral("Downloading 'abcdefghijklmnopqrstuv...' (1.0MB / 2.0MB)")},
        {"cut name is trimmed", QStringLiteral("abcdefghijklmnopqrstu vw.jpg"),
         file_progress_bytes(MB, 2 * MB),
         QStringLiteral("Downloading 'abcdefghijklmnopqrstu...' (1.0MB / 2.0MB)")},
        {"plain list pair", QStringLiteral("p.jpg"), QVariantList{MB, 2 * MB},
         QStringLiteral("Downloading 'p.jpg' (1.0MB / 2.0MB)")},
        {"plain list of chunk maps, missing values count 0", QStringLiteral("m.zip"),
         QVariantList{QVariantMap{{QStringLiteral("downloaded"), MB},
                                  {QStringLiteral("total"), 2 * MB},
                                  {QStringLiteral("active"), true},
                                  {QStringLiteral("speed_bps"), 8.0 * MB}},
                      QVariantMap{{QStringLiteral("active"), true}}},
         QStringLiteral("DL 'm.zip...': 1.0/2.0 MB (2 parts @ 1.00 MB/s)")},
        {"any other value", QStringLiteral("x"), QVariant(QStringLiteral("50%")), before},
        {"a list of something else", QStringLiteral("x"), QVariantList{QStringLiteral("a")},
         before},
    };
    MainWindow& w = make_window();
    for (const Case& c : cases) {
        // Set again for each case, so no result can be left over from the one before.
        w.log_panel().file_progress_label()->setText(before);
        w.log_panel().update_file_progress_display(c.filename, c.progress);
        EXPECT_EQ(w.log_panel().file_progress_label()->text(), c.shown) << c.name;
    }
}

// ---- Log view switch ----

TEST_F(WindowTest, LogViewSwitchAlternatesPagesIconsAndLabels) {
    MainWindow& w = make_window();
    w.form().radio_only_links()->setChecked(true);  // its own label is not restored by the switch
    struct Step {
        // The view's stored name, which decides where the next click leads.
        QString view;
        int page;
        QString icon;
        QString tooltip;
        QString label;
    };
    // The first click leaves the progress log the window starts with. The third repeats the first
    // step, which shows that the way back restored what the switch needs. The tooltip names the
    // present view first and then the one a click leads to.
    const Step steps[] = {
        {QStringLiteral("missed_character"), 1, QStringLiteral("🙈"),
         QStringLiteral("Current View: Missed Character Log. Click to switch to Progress Log."),
         QStringLiteral("🚫 Missed Character Log:")},
        {QStringLiteral("progress"), 0, QStringLiteral("👁"),
         QStringLiteral("Current View: Progress Log. Click to switch to Missed Character Log."),
         QStringLiteral("📜 Progress Log:")},
        {QStringLiteral("missed_character"), 1, QStringLiteral("🙈"),
         QStringLiteral("Current View: Missed Character Log. Click to switch to Progress Log."),
         QStringLiteral("🚫 Missed Character Log:")},
    };
    for (const Step& step : steps) {
        w.log_panel().log_verbosity_toggle_button()->click();
        EXPECT_EQ(w.log_panel().current_log_view, step.view);
        EXPECT_EQ(w.log_panel().log_view_stack()->currentIndex(), step.page);
        EXPECT_EQ(w.log_panel().log_verbosity_toggle_button()->text(), step.icon);
        EXPECT_EQ(w.log_panel().log_verbosity_toggle_button()->toolTip(), step.tooltip);
        EXPECT_EQ(w.log_panel().progress_log_label()->text(), step.label);
    }
    // Any unknown view goes back to the progress log.
    w.log_panel().current_log_view = QStringLiteral("something else");
    w.log_panel().toggle_active_log_view();
    EXPECT_EQ(w.log_panel().current_log_view, QStringLiteral("progress"));
    EXPECT_EQ(w.log_panel().log_view_stack()->currentIndex(), 0);
}

}  // namespace
