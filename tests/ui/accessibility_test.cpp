// What a screen reader and the keyboard get of the window and its dialogs: a name for every
// control, Tab along the layout through every control that can be used, the shortcuts of the
// main actions (shown in their tooltips), the progress bar's value and description, and the
// announcements of a pause, a resume and the end.

#include "download_fixture.h"

#include "guides/help_guide_dialog.h"
#include "guides/tour_dialog.h"
#include "ui/accessibility.h"
#include "ui/confirm_add_all_dialog.h"
#include "ui/download_status_panel.h"
#include "ui/known_names_filter_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QProgressBar>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>

#include <vector>

namespace {

using namespace window_download_test;

std::string describe(QWidget* widget) {
    return (widget->metaObject()->className() + QStringLiteral(" '") +
            accessibility::accessible_name_of(widget) + QStringLiteral("' ") + widget->objectName())
        .toStdString();
}

// Every control under `root` that Tab can reach has a name a screen reader can say (not an
// emoji alone), and a description where it has a tooltip.
void expect_every_control_named(QWidget* root) {
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!accessibility::takes_tab_focus(widget)) {
            continue;
        }
        const QString name = accessibility::accessible_name_of(widget);
        EXPECT_FALSE(name.trimmed().isEmpty()) << describe(widget);
        EXPECT_TRUE(!name.isEmpty() && name[0].isLetterOrNumber()) << describe(widget);
        if (!widget->toolTip().isEmpty()) {
            QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(interface, nullptr);
            EXPECT_FALSE(interface->text(QAccessible::Description).isEmpty()) << describe(widget);
        }
    }
}

// The controls Tab stops at, from the one that has the focus round to it again.
QList<QWidget*> tab_cycle(QWidget* window) {
    QList<QWidget*> stops;
    QWidget* first = QApplication::focusWidget();
    if (first == nullptr) {
        return stops;
    }
    QWidget* current = first;
    for (int i = 0; i < 500; ++i) {
        stops << current;
        QTest::keyClick(current, Qt::Key_Tab);
        current = QApplication::focusWidget();
        if (current == nullptr || current == first || current->window() != window) {
            break;
        }
    }
    return stops;
}

// The controls of the window that can be used now.
QSet<QWidget*> usable_controls(QWidget* window) {
    QSet<QWidget*> out;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (accessibility::takes_tab_focus(widget) && widget->isVisible() && widget->isEnabled() &&
            widget->window() == window) {
            out.insert(widget);
        }
    }
    return out;
}

// Whether `b` comes after `a` reading the window as its layout does: the panels left to right
// (`panel_of` numbers them), each top to bottom, and a row left to right.
bool reads_after(QWidget* a, QWidget* b, const std::function<int(QWidget*)>& panel_of) {
    if (panel_of(a) != panel_of(b)) {
        return panel_of(a) < panel_of(b);
    }
    QWidget* window = a->window();
    const QRect ra(a->mapTo(window, QPoint(0, 0)), a->size());
    const QRect rb(b->mapTo(window, QPoint(0, 0)), b->size());
    const bool same_row = (ra.center().y() >= rb.top() && ra.center().y() <= rb.bottom()) ||
                          (rb.center().y() >= ra.top() && rb.center().y() <= ra.bottom());
    if (same_row) {
        return rb.left() >= ra.left();
    }
    return rb.center().y() > ra.center().y();
}

void expect_tab_follows_layout(QWidget* window, QWidget* first,
                               const std::function<int(QWidget*)>& panel_of,
                               const std::string& situation) {
    SCOPED_TRACE(situation);
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([first] { return QApplication::focusWidget() == first; }, 5000));
    const QList<QWidget*> stops = tab_cycle(window);
    const QSet<QWidget*> expected = usable_controls(window);
    QSet<QWidget*> reached;
    for (QWidget* stop : stops) {
        EXPECT_FALSE(reached.contains(stop)) << "reached twice: " << describe(stop);
        reached.insert(stop);
    }
    for (QWidget* missed : expected - reached) {
        ADD_FAILURE() << "never reached: " << describe(missed);
    }
    for (int i = 0; i + 1 < stops.size(); ++i) {
        EXPECT_TRUE(reads_after(stops[i], stops[i + 1], panel_of))
            << describe(stops[i]) << " then " << describe(stops[i + 1]);
    }
}

class AccessibleWindow : public DownloadWindowTest {
  protected:
    MainWindow& make_active_window() {
        MainWindow& w = make_window();
        w.activateWindow();
        QApplication::setActiveWindow(&w);
        EXPECT_TRUE(wait_until([&w] { return w.isActiveWindow(); }, 5000));
        return w;
    }

    // The form (with the known names below it) is the first panel, the logs the second.
    std::function<int(QWidget*)> panels_of(MainWindow& w) {
        return [&w](QWidget* widget) { return w.form().isAncestorOf(widget) ? 0 : 1; };
    }
};

TEST(AccessibleText, SpokenTextDropsMnemonicsLeadingSymbolsAndTheColon) {
    const struct {
        const char* shown;
        const char* spoken;
    } cases[] = {
        {"⬇️ Start Download", "Start Download"},
        {"🔗 Tolvex Creator/Post &URL:", "Tolvex Creator/Post URL"},
        {"❌ Cancel && Reset UI", "Cancel & Reset UI"},
        {"Pa&ge Range:", "Page Range"},
        {"Browse...", "Browse..."},
        {"📦 Only Archives", "Only Archives"},
        {"3 files", "3 files"},
        {"?", ""},
        {"👁️", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accessibility::spoken_text(QString::fromUtf8(c.shown)),
                  QString::fromUtf8(c.spoken))
            << c.shown;
    }
}

// Every control of the window has a name, in the states that show the most controls, and a
// button whose label changes keeps its name in step.
TEST_F(AccessibleWindow, EveryControlOfTheWindowHasANameThatFollowsItsLabel) {
    MainWindow& w = make_window();
    expect_every_control_named(&w);
    EXPECT_EQ(accessibility::accessible_name_of(w.form().download_btn()),
              QStringLiteral("Start Download"));
    EXPECT_EQ(accessibility::accessible_name_of(w.form().link_input()),
              QStringLiteral("Tolvex Creator/Post URL"));
    EXPECT_EQ(accessibility::accessible_name_of(w.form().start_page_input()),
              QStringLiteral("Start page"));

    w.form().link_input()->setText(creator_url());
    w.form().manga_mode_checkbox()->setChecked(true);
    w.form().use_cookie_checkbox()->setChecked(true);
    w.form().external_links_checkbox()->setChecked(true);
    expect_every_control_named(&w);

    // A cycle button's label changes with every click; its name follows.
    QPushButton* scope = w.form().skip_scope_toggle_button();
    const QString before = accessibility::accessible_name_of(scope);
    scope->click();
    QCoreApplication::processEvents();
    EXPECT_NE(accessibility::accessible_name_of(scope), before);
    EXPECT_EQ(accessibility::accessible_name_of(scope), accessibility::spoken_text(scope->text()));
}

// Each field label has its own letter, and Alt with it moves the keyboard to the field.
TEST_F(AccessibleWindow, EveryFieldLabelMovesTheKeyboardToItsField) {
    MainWindow& w = make_active_window();
    w.form().link_input()->setText(post_url(QStringLiteral("9")));  // shows the custom folder
    QCoreApplication::processEvents();
    QMap<QChar, QLabel*> by_letter;
    for (QLabel* label : w.findChildren<QLabel*>()) {
        if (label->buddy() == nullptr) {
            continue;
        }
        const int at = label->text().indexOf(QLatin1Char('&'));
        ASSERT_GE(at, 0) << label->text().toStdString();
        const QChar letter = label->text().at(at + 1).toLower();
        EXPECT_FALSE(by_letter.contains(letter))
            << "Alt+" << QString(letter).toStdString() << ": " << label->text().toStdString()
            << " and " << by_letter.value(letter)->text().toStdString();
        by_letter.insert(letter, label);
    }
    EXPECT_GE(by_letter.size(), 10);
    int tried = 0;
    for (auto it = by_letter.cbegin(); it != by_letter.cend(); ++it) {
        QWidget* field = it.value()->buddy();
        if (!field->isVisible() || !field->isEnabled()) {
            continue;
        }
        ++tried;
        w.form().download_btn()->setFocus();
        QTest::keyClick(&w, it.key().toLatin1(), Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), field) << it.value()->text().toStdString();
    }
    EXPECT_GE(tried, 8);
}

// The dialogs of the window: the add-names question, the pick of known names, the feature
// guide and the first-run tour.
TEST_F(AccessibleWindow, EveryControlOfTheDialogsHasANameAndTabReachesIt) {
    MainWindow& w = make_window();
    FilterList entries;
    entries.append(
        FilterEntry{QStringLiteral("Tifa"), false, {QStringLiteral("Tifa")}, std::nullopt});
    ConfirmAddAllDialog confirm(entries, &w);
    KnownNamesFilterDialog pick(
        {KnownNameEntry{QStringLiteral("Aerith"), false, {QStringLiteral("Aerith")}, std::nullopt}},
        &w);
    HelpGuideDialog guide(HelpGuideDialog::feature_guide_pages(), GuideLinks{}, &w,
                          [](const QUrl&) { return true; });
    TourDialog tour(CONFIG_ORGANIZATION_NAME, &w);
    const std::pair<const char*, QDialog*> dialogs[] = {
        {"add names", &confirm}, {"pick names", &pick}, {"guide", &guide}, {"tour", &tour}};
    for (const auto& [title, dialog] : dialogs) {
        SCOPED_TRACE(title);
        expect_every_control_named(dialog);
        dialog->show();
        dialog->activateWindow();
        QApplication::setActiveWindow(dialog);
        ASSERT_TRUE(wait_until([dialog = dialog] { return dialog->isActiveWindow(); }, 5000));
        const QList<QWidget*> order = accessibility::layout_order(dialog);
        auto first = std::find_if(order.begin(), order.end(), [](QWidget* widget) {
            return widget->isVisible() && widget->isEnabled();
        });
        ASSERT_NE(first, order.end());
        expect_tab_follows_layout(
            dialog, *first, [](QWidget*) { return 0; }, title);
        dialog->hide();
    }
}

// Tab goes through every control that can be used, in the order of the layout, in the states
// that show different controls.
TEST_F(AccessibleWindow, TabReachesEveryUsableControlInLayoutOrder) {
    MainWindow& w = make_active_window();
    const struct {
        const char* situation;
        std::function<void()> set_up;
    } cases[] = {
        {"fresh window", [] {}},
        {"creator address, manga mode, cookies, external links",
         [&] {
             w.form().link_input()->setText(creator_url());
             w.form().manga_mode_checkbox()->setChecked(true);
             w.form().use_cookie_checkbox()->setChecked(true);
             w.form().external_links_checkbox()->setChecked(true);
         }},
        {"only links", [&] { w.form().radio_only_links()->click(); }},
    };
    for (const auto& c : cases) {
        c.set_up();
        QCoreApplication::processEvents();
        expect_tab_follows_layout(&w, w.form().link_input(), panels_of(w), c.situation);
    }
}

// The shortcuts that need no download: the address, the folder, Find in Log; each shows in
// its control's tooltip.
TEST_F(AccessibleWindow, ShortcutsFocusTheAddressOpenTheFolderAndFindInTheLog) {
    MainWindow& w = make_active_window();
    EXPECT_TRUE(w.form().link_input()->toolTip().endsWith(QStringLiteral("(Ctrl+L)")));
    EXPECT_TRUE(w.form().dir_input()->toolTip().endsWith(QStringLiteral("(Ctrl+Shift+O)")));
    EXPECT_TRUE(w.form().download_btn()->toolTip().endsWith(QStringLiteral("(Ctrl+Return)")));
    EXPECT_TRUE(w.form().pause_btn()->toolTip().endsWith(QStringLiteral("(Ctrl+P)")));
    EXPECT_TRUE(w.form().cancel_btn()->toolTip().endsWith(QStringLiteral("(Ctrl+Shift+X)")));
    EXPECT_TRUE(w.log_panel().main_log_output()->toolTip().endsWith(QStringLiteral("(Ctrl+F)")));

    w.form().thread_count_input()->setFocus();
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.form().link_input());

    // The folder field's folder opens with the desktop's opener; a missing one is said.
    QTemporaryDir folder;
    w.form().dir_input()->setText(folder.path());
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(prompts_->opened_urls.size(), 1);
    EXPECT_EQ(prompts_->opened_urls[0], QUrl::fromLocalFile(folder.path()));
    w.form().dir_input()->setText(folder.filePath(QStringLiteral("not-yet")));
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(prompts_->opened_urls.size(), 1);
    EXPECT_TRUE(logs_.last().contains(QStringLiteral("does not exist yet")))
        << logs_.last().toStdString();

    // Find: asks, selects the first match after the caret, F3 the next, then from the top.
    QTextEdit* log = w.log_panel().main_log_output();
    log->setPlainText(QStringLiteral("alpha\nneedle one\nbeta\nneedle two\n"));
    prompts_->text_answers << QString(QStringLiteral("needle"));
    QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(prompts_->text_questions.size(), 1);
    EXPECT_EQ(log->textCursor().selectedText(), QStringLiteral("needle"));
    EXPECT_EQ(log->textCursor().block().text(), QStringLiteral("needle one"));
    EXPECT_EQ(QApplication::focusWidget(), log);
    QTest::keyClick(&w, Qt::Key_F3);
    EXPECT_EQ(log->textCursor().block().text(), QStringLiteral("needle two"));
    QTest::keyClick(&w, Qt::Key_F3);
    EXPECT_EQ(log->textCursor().block().text(), QStringLiteral("needle one"));
    EXPECT_EQ(prompts_->text_questions.size(), 1);
    // A text that is not there is said, and nothing is selected anew.
    prompts_->text_answers << QString(QStringLiteral("absent"));
    QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
    ASSERT_FALSE(prompts_->messages.isEmpty());
    EXPECT_EQ(prompts_->messages.last().text, QStringLiteral("'absent' is not in the log."));

    // In Only Links mode the link search takes the keyboard.
    w.form().radio_only_links()->click();
    QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.log_panel().link_search_input());
    EXPECT_EQ(prompts_->text_questions.size(), 2);
}

// A download started, paused, resumed by the keyboard: the bar's accessible value is the posts
// done and its description the status line; the pause, the resume and the end are announced
// (the status line's description says them; the offscreen platform has no bridge to watch the
// alert go out).
TEST_F(AccessibleWindow, DownloadByShortcutsIsReadableAndAnnounced) {
    QJsonArray posts = creator_posts(3, 1);
    server_.set_posts(QStringLiteral("patreon"), QStringLiteral("42"), posts);
    for (const QJsonValue& post : posts) {
        server_.add_fault(
            QStringLiteral("/data") + post.toObject()["file"].toObject()["path"].toString(),
            test_support::Fault::throttle(6000));
    }
    MainWindow& w = make_active_window();
    fill_form(w, creator_url(), 1);
    QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);
    DownloadStatusPanel* panel = w.log_panel().status_panel();
    const QLabel* line = panel->status_label();
    ASSERT_TRUE(wait_until([&] { return line->text().startsWith(QStringLiteral("Posts ")); }));

    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(panel->progress_bar());
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("Download progress"));
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), panel->progress_bar()->value());
    EXPECT_EQ(bar->text(QAccessible::Description), line->text());

    QTest::keyClick(&w, Qt::Key_P, Qt::ControlModifier);
    ASSERT_TRUE(wait_until(
        [&] { return line->accessibleDescription() == QStringLiteral("Download paused"); }));
    EXPECT_EQ(accessibility::accessible_name_of(w.form().pause_btn()),
              QStringLiteral("Resume Download"));
    EXPECT_TRUE(w.form().pause_btn()->toolTip().endsWith(QStringLiteral("(Ctrl+P)")));
    QTest::keyClick(&w, Qt::Key_P, Qt::ControlModifier);
    ASSERT_TRUE(wait_until(
        [&] { return line->accessibleDescription() == QStringLiteral("Download resumed"); }));
    ASSERT_TRUE(wait_until([&w] { return idle(w); })) << main_log(w).toStdString();
    EXPECT_TRUE(line->accessibleDescription() ==
                QStringLiteral("Finished: 3 downloaded, 0 skipped."));
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 3);
    EXPECT_EQ(bar->text(QAccessible::Description), line->text());
}

}  // namespace
