// The first-run tour and the feature guide: sizes, navigation, the stored "never show again"
// choice, and the guide's link buttons.
#include "window_fixture.h"

#include "app/app_config.h"
#include "guides/help_guide_dialog.h"
#include "guides/tour_dialog.h"
#include "ui/known_names_panel.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>

namespace {

// Filled by position: project page, gallery, community. The link test expects the opened addresses
// in this same order.
const GuideLinks kLinks{PROJECT_PAGE_URL, GALLERY_PAGE_URL, COMMUNITY_PAGE_URL};

class GuidesTest : public WindowTest {
  protected:
    // Opens the settings anew on each call, so it sees what was stored and not a dialog's state. A
    // missing key gives an invalid QVariant, which keeps "nothing stored" apart from a stored
    // false.
    QVariant stored_tour_flag() {
        QSettings tour(CONFIG_ORGANIZATION_NAME, TourDialog::CONFIG_APP_NAME_TOUR);
        return tour.value(TourDialog::TOUR_SHOWN_KEY);
    }

    // sync() writes the value out before the tour under test comes to read it.
    void store_tour_flag(bool value) {
        QSettings tour(CONFIG_ORGANIZATION_NAME, TourDialog::CONFIG_APP_NAME_TOUR);
        tour.setValue(TourDialog::TOUR_SHOWN_KEY, value);
        tour.sync();
    }

    // click() runs the connected slots before it returns, so the presses take effect one after
    // another. On the seven-page tour, 7 presses are six page moves and one Finish.
    static void press_next(QPushButton* next, int times) {
        for (int i = 0; i < times; ++i) {
            next->click();
        }
    }
};

// A page of another type, or no page at all, gives an empty title, so the comparison in the test
// fails instead of crashing.
QString page_title(const QStackedWidget* stack) {
    const auto* step = qobject_cast<const TourStepWidget*>(stack->currentWidget());
    return step != nullptr ? step->title_label->text() : QString();
}

}  // namespace

// The expected sizes follow half the available width, kept within 550 to 700, and 60 percent of
// the height, kept within 580 to 750. 1280x1024 meets no limit: 640 wide, and 614.4 cut to 614
// high.
TEST(TourSize, FollowsTheScreenWithinItsLimits) {
    struct Case {
        std::optional<QSize> available;
        QSize expected;
    };
    const QList<Case> cases = {
        {QSize(1920, 1080), QSize(700, 648)},  // 960 capped to 700; 648 within 580-750
        {QSize(1024, 700), QSize(550, 580)},   // both raised to their minimum
        {QSize(1280, 1024), QSize(640, 614)}, {QSize(3840, 2160), QSize(700, 750)},  // both capped
        {QSize(1366, 768), QSize(683, 580)},  {std::nullopt, QSize(600, 620)},  // no screen known
    };
    for (const Case& c : cases) {
        // A failure prints the screen width to identify the case, with 0 for no screen.
        EXPECT_EQ(TourDialog::tour_size_for(c.available), c.expected)
            << (c.available ? c.available->width() : 0);
    }
}

TEST_F(GuidesTest, TourPagesNavigationAndButtonStates) {
    TourDialog tour(CONFIG_ORGANIZATION_NAME);
    EXPECT_EQ(tour.windowTitle(), "Welcome to Tolvex Downloader!");
    EXPECT_TRUE(tour.isModal());
    // Asserted because fixed page indexes are used further down.
    ASSERT_EQ(tour.tour_steps.size(), 7);
    const QStringList titles = {"👋 Welcome!",
                                "① Getting Started",
                                "② Filtering Downloads",
                                "③ Fine-Tuning Downloads",
                                "④ Organization & Performance",
                                "⑥ Common Errors & Troubleshooting",
                                "⑦ Logs & Final Controls"};
    EXPECT_FALSE(tour.back_button->isEnabled());
    EXPECT_EQ(tour.next_button->text(), "Next");
    EXPECT_TRUE(tour.next_button->isDefault());
    EXPECT_FALSE(tour.never_show_again_checkbox->isChecked());
    EXPECT_EQ(tour.never_show_again_checkbox->text(), "Never show this tour again");
    // Checks the page first and then moves on, so six clicks visit seven pages. The last page is
    // not clicked, as that would finish the tour; the Back check below starts from there.
    for (int page = 0; page < 7; ++page) {
        EXPECT_EQ(tour.current_step, page);
        EXPECT_EQ(page_title(tour.stacked_widget), titles[page]);
        EXPECT_EQ(tour.back_button->isEnabled(), page > 0);
        EXPECT_EQ(tour.next_button->text(), page == 6 ? "Finish" : "Next");
        if (page < 6) {
            tour.next_button->click();
        }
    }
    EXPECT_TRUE(tour.tour_steps[0]->content_label->text().contains(
        "Important Tip: App '(Not Responding)'?"));
    EXPECT_TRUE(tour.tour_steps[6]->content_label->text().contains(
        "You're all set! Click <b>'Finish'</b> to close the tour and start using the "
        "downloader."));
    // From page 6 back to 5: leaving the last page must also turn Finish into Next again.
    tour.back_button->click();
    EXPECT_EQ(tour.current_step, 5);
    EXPECT_EQ(tour.next_button->text(), "Next");
}

TEST_F(GuidesTest, FinishWithTheTickMeansNoTourAtTheNextStart) {
    int runs = 0;
    QSize shown_size;
    QPoint shown_at;
    // Stands in for showing the dialog: run_tour_if_needed() hands the tour to it, and it works
    // the buttons and returns the dialog's result. The run counter tells later whether a second
    // tour was opened.
    const auto finish_ticked = [&](QDialog& dialog) {
        ++runs;
        auto& tour = static_cast<TourDialog&>(dialog);
        // Size and position are noted before any button is pressed, as the tour was prepared for
        // showing.
        shown_size = tour.size();
        shown_at = tour.pos();
        // The tick has to be set before the last press, which ends the tour and stores the choice.
        tour.never_show_again_checkbox->setChecked(true);
        int finished = 0;
        QObject::connect(&tour, &TourDialog::tour_finished_normally, [&] { ++finished; });
        press_next(tour.next_button, 7);
        EXPECT_EQ(finished, 1);
        return tour.result();
    };
    EXPECT_EQ(TourDialog::run_tour_if_needed(CONFIG_ORGANIZATION_NAME, nullptr, finish_ticked),
              QDialog::Accepted);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(stored_tour_flag().toBool());
    // Sized for the screen and centred on its available area.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The available area leaves out space such as a taskbar, so both the size and the centre are
    // measured against it, not against the full screen.
    EXPECT_EQ(shown_size, TourDialog::tour_size_for(area.size()));
    EXPECT_EQ(QRect(shown_at, shown_size).center(), area.center());

    // The next start shows nothing and reports Rejected.
    EXPECT_EQ(TourDialog::run_tour_if_needed(CONFIG_ORGANIZATION_NAME, nullptr, finish_ticked),
              QDialog::Rejected);
    // Still 1: the stored choice kept the handler from being called at all.
    EXPECT_EQ(runs, 1);
}

TEST_F(GuidesTest, SkipStoresOnlyATickAndEscapeStoresNothing) {
    struct Case {
        const char* label;
        bool tick;
        std::function<void(TourDialog&)> leave;
        int result;
        // An invalid QVariant here means that the key must be absent, not that false is stored.
        QVariant stored;
    };
    const QList<Case> cases = {
        {"skip with the tick", true, [](TourDialog& t) { t.skip_button->click(); },
         QDialog::Rejected, QVariant(true)},
        {"skip without the tick", false, [](TourDialog& t) { t.skip_button->click(); },
         QDialog::Rejected, QVariant()},
        {"finish without the tick", false,
         [](TourDialog& t) {
             // Six clicks turn the pages and the seventh finishes.
             for (int i = 0; i < 7; ++i) {
                 t.next_button->click();
             }
         },
         QDialog::Accepted, QVariant()},
        {"escape with the tick", true, [](TourDialog& t) { QTest::keyClick(&t, Qt::Key_Escape); },
         QDialog::Rejected, QVariant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // Removes the choice stored by the row before. Otherwise the true from the first row
            // would keep the tour from running in the second, and an absent key would prove
            // nothing.
            QSettings tour(CONFIG_ORGANIZATION_NAME, TourDialog::CONFIG_APP_NAME_TOUR);
            tour.clear();
            tour.sync();
        }
        int skipped = 0;
        const int result =
            TourDialog::run_tour_if_needed(CONFIG_ORGANIZATION_NAME, nullptr, [&](QDialog& dialog) {
                auto& tour = static_cast<TourDialog&>(dialog);
                QObject::connect(&tour, &TourDialog::tour_skipped, [&] { ++skipped; });
                tour.never_show_again_checkbox->setChecked(c.tick);
                // Leaves the tour in the row's way after the tick is set, so what is stored
                // depends on that way: the same tick is kept by Skip and dropped by Escape.
                c.leave(tour);
                return tour.result();
            });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(stored_tour_flag(), c.stored);
        // The expected count comes from the label, so a row's name matters: labels starting with
        // "skip" expect one tour_skipped signal, while finishing and Escape expect none.
        EXPECT_EQ(skipped, QString(c.label).startsWith("skip") ? 1 : 0);
    }

    // An unticked box never turns a stored choice back.
    store_tour_flag(true);
    // Built directly, because run_tour_if_needed() opens no tour once the choice is stored. The
    // box is left unticked, and Skip must then leave the stored true alone.
    TourDialog tour(CONFIG_ORGANIZATION_NAME);
    tour.skip_button->click();
    EXPECT_TRUE(stored_tour_flag().toBool());
}

TEST_F(GuidesTest, HelpGuidePagesNavigationAndPlacement) {
    MainWindow& w = make_window();
    // Moved before the guide is made, since the guide is placed without being shown here. An
    // off-centre window also lets the check below tell the window's centre from the screen's.
    w.move(40, 30);
    HelpGuideDialog guide(HelpGuideDialog::feature_guide_pages(), kLinks, &w);
    EXPECT_EQ(guide.windowTitle(), "Tolvex Downloader - Feature Guide");
    // Equal minimum and maximum sizes mean that the guide cannot be resized.
    EXPECT_EQ(guide.minimumSize(), QSize(650, 600));
    EXPECT_EQ(guide.maximumSize(), QSize(650, 600));
    EXPECT_EQ(guide.styleSheet(), dark_theme_style_sheet());
    // Centred over the window, not over the screen.
    EXPECT_EQ(guide.geometry().center(), w.geometry().center());

    const QStringList titles = {"① Introduction & Main Inputs",
                                "② Filtering Downloads",
                                "③ Download Options & Settings",
                                "④ Advanced Settings (Part 1)",
                                "⑤ Advanced Settings (Part 2) & Actions",
                                "⑥ Known Shows/Characters List",
                                "⑦ Log Area & Controls",
                                "⑧ Key Files & Tour"};
    ASSERT_EQ(guide.tour_steps_widgets.size(), 8);
    EXPECT_FALSE(guide.back_button->isEnabled());
    // Stops clicking at page 7, so the guide is still open for the Finish press that follows.
    for (int page = 0; page < 8; ++page) {
        EXPECT_EQ(page_title(guide.stacked_widget), titles[page]);
        EXPECT_EQ(guide.next_button->text(), page == 7 ? "Finish" : "Next");
        EXPECT_EQ(guide.back_button->isEnabled(), page > 0);
        if (page < 7) {
            guide.next_button->click();
        }
    }
    EXPECT_TRUE(guide.tour_steps_widgets[0]->content_label->text().contains(
        "This guide provides an overview of the Tolvex Downloader's features, fields, and "
        "buttons."));
    guide.next_button->click();  // Finish
    EXPECT_EQ(guide.result(), QDialog::Accepted);

    // Without a parent window: the guide's own dark sheet.
    HelpGuideDialog alone({{"t", "c"}}, kLinks, nullptr);
    EXPECT_TRUE(alone.styleSheet().contains("QDialog { background-color: #2E2E2E;"));
    // With a single page the first is also the last, so the button reads Finish from the start.
    EXPECT_EQ(alone.next_button->text(), "Finish");
}

TEST_F(GuidesTest, HelpButtonRunsTheGuideAndLinksOpenThroughThePrompts) {
    MainWindow& w = make_window();
    // Filled inside the handler and checked after it. The step starts at -1, a value no page has,
    // so a handler that never ran cannot pass.
    struct Seen {
        QList<QUrl> urls;
        int step_after_click = -1;
        bool icons = false;
    } seen;
    // Called in place of showing the guide, so the test can press its buttons without a modal loop
    // waiting for a user.
    prompts_->dialog_handler = [&](QDialog& dialog) {
        auto& guide = static_cast<HelpGuideDialog&>(dialog);
        // Moves to step 1 first, so that a link press which sent the guide back to page 0 would be
        // noticed.
        guide.next_button->click();
        // isNull() is true for a button without an icon. The buttons carry no text, so a missing
        // icon would leave them blank.
        seen.icons = !guide.project_page_button->icon().isNull() &&
                     !guide.gallery_button->icon().isNull() &&
                     !guide.community_button->icon().isNull();
        EXPECT_EQ(guide.project_page_button->iconSize(), QSize(24, 24));
        EXPECT_TRUE(guide.project_page_button->text().isEmpty());
        guide.project_page_button->click();
        guide.gallery_button->click();
        guide.community_button->click();
        seen.step_after_click = guide.current_step;
        return guide.result();
    };
    // The handler runs within this click, so the results are complete when it returns.
    QTest::mouseClick(w.known_names_panel().known_names_help_button(), Qt::LeftButton);
    EXPECT_EQ(prompts_->dialog_titles, QStringList{"Tolvex Downloader - Feature Guide"});
    EXPECT_TRUE(seen.icons);
    // The prompts record the addresses instead of opening a browser, in the order the buttons were
    // pressed.
    EXPECT_EQ(prompts_->opened_urls, (QList<QUrl>{QUrl(PROJECT_PAGE_URL), QUrl(GALLERY_PAGE_URL),
                                                  QUrl(COMMUNITY_PAGE_URL)}));
    EXPECT_EQ(seen.step_after_click, 1);  // the guide stays on its page
    for (const QUrl& url : prompts_->opened_urls) {
        EXPECT_EQ(url.scheme(), "https");
    }

    // Each press starts a new guide on its first page.
    prompts_->dialog_handler = [&](QDialog& dialog) {
        // The first guide was left on step 1, so a reused dialog would show up here.
        EXPECT_EQ(static_cast<HelpGuideDialog&>(dialog).current_step, 0);
        return 0;
    };
    QTest::mouseClick(w.known_names_panel().known_names_help_button(), Qt::LeftButton);
    // The titles add up over both presses, so 2 proves that the second press opened a guide and
    // that the handler's check ran.
    EXPECT_EQ(prompts_->dialog_titles.size(), 2);
}
