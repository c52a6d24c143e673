// The window fits the screens people have: its minimum size fits a 1366 x 768 screen (and, in
// logical pixels, a 1600 x 900 screen at a scale factor of 1.25), and no option that shows or
// hides something makes the window wider or moves the controls around it.

#include "window_fixture.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>

#include <functional>
#include <iostream>

namespace {

// The smallest screens the window is made for, as logical pixels: 1366 x 768 at scale 1, and
// 1600 x 900 at 1.25. A title bar and a panel of the desktop take some of the height.
constexpr int kSmallestLogicalWidth = 1600 * 4 / 5;  // 1280, narrower than 1366
constexpr int kSmallestLogicalHeight = 900 * 4 / 5;  // 720, lower than 768
constexpr int kDesktopAllowance = 60;

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// Where a control sits in the window.
QPoint place_of(const QWidget* widget) {
    return widget->mapTo(widget->window(), QPoint(0, 0));
}

TEST_F(WindowTest, MinimumSizeFitsSmallScreens) {
    MainWindow& w = make_window();
    settle();
    const QSize minimum = w.minimumSizeHint().expandedTo(w.minimumSize());
    std::cout << "minimum size " << minimum.width() << " x " << minimum.height() << std::endl;
    EXPECT_LE(minimum.width(), kSmallestLogicalWidth);
    EXPECT_LE(minimum.height(), kSmallestLogicalHeight - kDesktopAllowance);
    // A window made as small as it may be keeps that size (nothing pushes it wider).
    w.resize(minimum);
    settle();
    EXPECT_EQ(w.width(), minimum.width());
}

TEST_F(WindowTest, OptionsThatShowOrHideSomethingLeaveTheWidthAndTheControlsWhereTheyAre) {
    MainWindow& w = make_window();
    // As small as it may be: the case where a wider part would push the window wider.
    w.resize(w.minimumSizeHint());
    settle();
    const int width = w.width();
    // Controls that a user aims at while changing options.
    const QList<const QWidget*> watched = {
        w.form().download_btn(),        w.form().link_input(),
        w.form().manga_mode_checkbox(), w.form().external_links_checkbox(),
        w.log_panel().reset_button(),   w.log_panel().log_verbosity_toggle_button(),
        w.form().radio_only_links()};
    QList<QPoint> places;
    for (const QWidget* widget : watched) {
        places << place_of(widget);
    }

    struct Step {
        const char* what;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"creator address",
         [&] {
             w.form().link_input()->setText(QStringLiteral("https://tolvex.net/patreon/user/1"));
         }},
        {"manga mode on", [&] { w.form().manga_mode_checkbox()->setChecked(true); }},
        {"next manga style", [&] { w.form().manga_rename_toggle_button()->click(); }},
        {"next manga style", [&] { w.form().manga_rename_toggle_button()->click(); }},
        {"next manga style", [&] { w.form().manga_rename_toggle_button()->click(); }},
        {"manga mode off", [&] { w.form().manga_mode_checkbox()->setChecked(false); }},
        {"external links on", [&] { w.form().external_links_checkbox()->setChecked(true); }},
        {"external links off", [&] { w.form().external_links_checkbox()->setChecked(false); }},
        {"cookies on", [&] { w.form().use_cookie_checkbox()->setChecked(true); }},
        {"cookies off", [&] { w.form().use_cookie_checkbox()->setChecked(false); }},
        {"multithreading off", [&] { w.form().use_multithreading_checkbox()->setChecked(false); }},
        {"multithreading on", [&] { w.form().use_multithreading_checkbox()->setChecked(true); }},
        {"single post address",
         [&] {
             w.form().link_input()->setText(
                 QStringLiteral("https://tolvex.net/patreon/user/1/post/2"));
         }},
        {"subfolder per post",
         [&] { w.form().use_subfolder_per_post_checkbox()->setChecked(true); }},
        {"creator address",
         [&] {
             w.form().link_input()->setText(QStringLiteral("https://tolvex.net/patreon/user/1"));
         }},
        {"only links", [&] { w.form().radio_only_links()->setChecked(true); }},
        {"only archives", [&] { w.form().radio_only_archives()->setChecked(true); }},
        {"only audio", [&] { w.form().radio_only_audio()->setChecked(true); }},
        {"images", [&] { w.form().radio_images()->setChecked(true); }},
        {"all", [&] { w.form().radio_all()->setChecked(true); }},
        {"thumbnails only", [&] { w.form().download_thumbnails_checkbox()->setChecked(true); }},
        {"thumbnails off", [&] { w.form().download_thumbnails_checkbox()->setChecked(false); }},
        {"multi-part on", [&] { w.form().multipart_toggle_button()->click(); }},
        {"multi-part off", [&] { w.form().multipart_toggle_button()->click(); }},
        {"missed-character log", [&] { w.log_panel().log_verbosity_toggle_button()->click(); }},
        {"progress log", [&] { w.log_panel().log_verbosity_toggle_button()->click(); }},
    };
    for (const Step& step : steps) {
        step.act();
        settle();
        EXPECT_EQ(w.width(), width) << step.what;
        for (int i = 0; i < watched.size(); ++i) {
            EXPECT_EQ(place_of(watched[i]), places[i])
                << step.what << ": " << watched[i]->metaObject()->className() << " "
                << watched[i]->objectName().toStdString() << " #" << i;
        }
    }
}

}  // namespace

TEST_F(WindowTest, TheFormStacksItsRowsInOrderAndLendsItsModeControlsToTheLog) {
    MainWindow& w = make_window();
    settle();
    // Top to bottom in the left panel, each row below the one before.
    const struct {
        const char* name;
        const QWidget* widget;
    } rows[] = {
        {"address", w.form().link_input()},
        {"folder", w.form().dir_input()},
        {"character filter", w.form().character_input()},
        {"skip words", w.form().skip_words_input()},
        {"file filter", w.form().radio_all()},
        {"file options", w.form().skip_zip_checkbox()},
        {"advanced, subfolders", w.form().use_subfolders_checkbox()},
        {"advanced, threads", w.form().use_multithreading_checkbox()},
        {"actions", w.form().download_btn()},
        {"known names", &w.known_names_panel()},
    };
    for (std::size_t i = 1; i < std::size(rows); ++i) {
        EXPECT_GT(place_of(rows[i].widget).y(),
                  place_of(rows[i - 1].widget).y() + rows[i - 1].widget->height() / 2)
            << rows[i].name << " below " << rows[i - 1].name;
        EXPECT_TRUE(w.form().isAncestorOf(rows[i].widget)) << rows[i].name;
    }
    // The three action buttons share one row (centred on one line), left to right.
    const auto middle = [](const QWidget* button) {
        return place_of(button).y() + button->height() / 2;
    };
    EXPECT_NEAR(middle(w.form().pause_btn()), middle(w.form().download_btn()), 1);
    EXPECT_NEAR(middle(w.form().cancel_btn()), middle(w.form().download_btn()), 1);
    EXPECT_GT(place_of(w.form().pause_btn()).x(), place_of(w.form().download_btn()).x());
    EXPECT_GT(place_of(w.form().cancel_btn()).x(), place_of(w.form().pause_btn()).x());
    // The manga style, its prefix and the multi-part toggle stand in the log panel's mode row.
    for (QWidget* widget : w.form().mode_row_widgets()) {
        EXPECT_TRUE(w.log_panel().isAncestorOf(widget));
        EXPECT_FALSE(w.form().isAncestorOf(widget));
    }
    EXPECT_TRUE(w.form().multipart_toggle_button()->isVisible());
}
