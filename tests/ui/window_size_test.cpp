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
    DownloaderApp& w = make_window();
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
    DownloaderApp& w = make_window();
    // As small as it may be: the case where a wider part would push the window wider.
    w.resize(w.minimumSizeHint());
    settle();
    const int width = w.width();
    // Controls that a user aims at while changing options.
    const QList<const QWidget*> watched = {w.download_btn,
                                           w.link_input,
                                           w.manga_mode_checkbox,
                                           w.external_links_checkbox,
                                           w.log_panel().reset_button(),
                                           w.log_panel().log_verbosity_toggle_button(),
                                           w.radio_only_links};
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
         [&] { w.link_input->setText(QStringLiteral("https://tolvex.net/patreon/user/1")); }},
        {"manga mode on", [&] { w.manga_mode_checkbox->setChecked(true); }},
        {"next manga style", [&] { w.manga_rename_toggle_button->click(); }},
        {"next manga style", [&] { w.manga_rename_toggle_button->click(); }},
        {"next manga style", [&] { w.manga_rename_toggle_button->click(); }},
        {"manga mode off", [&] { w.manga_mode_checkbox->setChecked(false); }},
        {"external links on", [&] { w.external_links_checkbox->setChecked(true); }},
        {"external links off", [&] { w.external_links_checkbox->setChecked(false); }},
        {"cookies on", [&] { w.use_cookie_checkbox->setChecked(true); }},
        {"cookies off", [&] { w.use_cookie_checkbox->setChecked(false); }},
        {"multithreading off", [&] { w.use_multithreading_checkbox->setChecked(false); }},
        {"multithreading on", [&] { w.use_multithreading_checkbox->setChecked(true); }},
        {"single post address",
         [&] {
             w.link_input->setText(QStringLiteral("https://tolvex.net/patreon/user/1/post/2"));
         }},
        {"subfolder per post", [&] { w.use_subfolder_per_post_checkbox->setChecked(true); }},
        {"creator address",
         [&] { w.link_input->setText(QStringLiteral("https://tolvex.net/patreon/user/1")); }},
        {"only links", [&] { w.radio_only_links->setChecked(true); }},
        {"only archives", [&] { w.radio_only_archives->setChecked(true); }},
        {"only audio", [&] { w.radio_only_audio->setChecked(true); }},
        {"images", [&] { w.radio_images->setChecked(true); }},
        {"all", [&] { w.radio_all->setChecked(true); }},
        {"thumbnails only", [&] { w.download_thumbnails_checkbox->setChecked(true); }},
        {"thumbnails off", [&] { w.download_thumbnails_checkbox->setChecked(false); }},
        {"multi-part on", [&] { w.multipart_toggle_button->click(); }},
        {"multi-part off", [&] { w.multipart_toggle_button->click(); }},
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
