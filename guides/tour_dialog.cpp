/*
 * Presents a modal, paged tour unless a stored setting has turned it off. The static entry point
 * reads that setting, sizes and centres the dialog on the screen and runs it, while the
 * constructor builds one stacked page for each GuidePage from tour_pages(). The button slots share
 * current_step, which indexes both tour_steps and stacked_widget, and they refresh the buttons
 * after changing it. Finishing and skipping both store a ticked checkbox before they emit their
 * signal and close, so a connected slot already finds the choice saved.
 */
#include "guides/tour_dialog.h"

#include "ui/accessibility.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <iostream>

namespace {

// The tour is dark in every theme: each of its widgets is painted dark here, or the window's
// light theme would paint its pages light under the tour's light text.
const char* const kTourStyle =
    "QWidget { background-color: #2E2E2E; }"
    "QDialog { background-color: #2E2E2E; border: 1px solid #5A5A5A; }"
    "QLabel { color: #E0E0E0; }"
    "QCheckBox { color: #C0C0C0; font-size: 10pt; spacing: 5px; }"
    "QCheckBox::indicator { width: 13px; height: 13px; }"
    "QPushButton { background-color: #555; color: #F0F0F0; border: 1px solid #6A6A6A; "
    "padding: 8px 15px; border-radius: 4px; min-height: 25px; font-size: 11pt; }"
    "QPushButton:hover { background-color: #656565; }"
    "QPushButton:pressed { background-color: #4A4A4A; }"
    // Back on the first page should look unavailable.
    "QPushButton:disabled { background-color: #404040; color: #888; }";

void print_line(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}

// Falls back to the first listed screen when Qt reports no primary one. The result is null when
// there are no screens at all, so test it before asking for geometry.
QScreen* tour_screen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr && !QGuiApplication::screens().isEmpty()) {
        screen = QGuiApplication::screens().first();
    }
    return screen;
}

}  // namespace

TourDialog::TourDialog(const QString& settings_organization, QWidget* parent)
    : QDialog(parent),
      settings(std::make_unique<QSettings>(settings_organization, CONFIG_APP_NAME_TOUR)) {
    setWindowTitle(QStringLiteral("Welcome to Tolvex Downloader!"));
    setModal(true);
    setStyleSheet(QString::fromUtf8(kTourStyle));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    stacked_widget = new QStackedWidget(this);
    for (const GuidePage& page : tour_pages()) {
        // The stack is the page's parent and owns it; tour_steps only borrows the pointer. Filling
        // both in the same loop keeps index i of the list equal to index i of the stack, which the
        // step slots rely on.
        auto* step = new TourStepWidget(page.title, page.content, stacked_widget);
        tour_steps.append(step);
        stacked_widget->addWidget(step);
    }
    layout->addWidget(stacked_widget, 1);

    auto* bottom = new QVBoxLayout();
    bottom->setContentsMargins(15, 10, 15, 15);
    bottom->setSpacing(12);
    never_show_again_checkbox = new QCheckBox(QStringLiteral("Never show this tour again"), this);
    bottom->addWidget(never_show_again_checkbox, 0, Qt::AlignLeft);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    skip_button = new QPushButton(QStringLiteral("Skip Tour"), this);
    back_button = new QPushButton(QStringLiteral("Back"), this);
    next_button = new QPushButton(QStringLiteral("Next"), this);
    next_button->setDefault(true);
    buttons->addWidget(skip_button);
    buttons->addStretch(1);
    buttons->addWidget(back_button);
    buttons->addWidget(next_button);
    bottom->addLayout(buttons);
    layout->addLayout(bottom);

    connect(next_button, &QPushButton::clicked, this, &TourDialog::_next_step_action);
    connect(back_button, &QPushButton::clicked, this, &TourDialog::_prev_step_action);
    connect(skip_button, &QPushButton::clicked, this, &TourDialog::_skip_tour_action);
    // The slots refresh the buttons only after a click, so without this first call Back would
    // start out enabled on page 0.
    _update_button_states();
    accessibility::name_controls(this);
    accessibility::set_tab_order_by_layout(this);
}

// Defined here because QSettings is a complete type in this file; the header only forward-declares
// it, which is not enough for unique_ptr to delete it.
TourDialog::~TourDialog() = default;

QSize TourDialog::tour_size_for(const std::optional<QSize>& available) {
    if (!available) {
        return QSize(600, 620);
    }
    // The cast drops the fraction before the clamp. An area of 1366 x 728 gives 683, which is
    // kept, and 436.8, cut to 436 and raised to 580.
    const int width = std::clamp(static_cast<int>(available->width() * 0.5), 550, 700);
    const int height = std::clamp(static_cast<int>(available->height() * 0.6), 580, 750);
    return QSize(width, height);
}

int TourDialog::run_tour_if_needed(const QString& settings_organization, QWidget* parent_app_window,
                                   const std::function<int(QDialog&)>& run) {
    try {
        QSettings tour_settings(settings_organization, CONFIG_APP_NAME_TOUR);
        const bool never_show = tour_settings.value(TOUR_SHOWN_KEY, false).toBool();
        QScreen* screen = tour_screen();
        const QSize size = tour_size_for(
            screen != nullptr ? std::optional<QSize>(screen->availableGeometry().size())
                              : std::nullopt);
        if (never_show) {
            print_line(QStringLiteral("[Tour] '%1' is set in the settings: the tour is not shown.")
                           .arg(TOUR_SHOWN_KEY));
            return QDialog::Rejected;
        }
        TourDialog dialog(settings_organization, parent_app_window);
        dialog.setFixedSize(size);
        // Centred on the screen's available area, like the main window.
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            // The size must be fixed before this point, since the offsets are computed from it. In
            // an area of 1920 x 1040 starting at (0, 40), a 700 x 624 dialog moves to (610, 248).
            const QRect frame = dialog.frameGeometry();
            dialog.move(area.left() + (area.width() - frame.width()) / 2,
                        area.top() + (area.height() - frame.height()) / 2);
        }
        return run ? run(dialog) : dialog.exec();
    } catch (const std::exception& error) {
        print_line(QStringLiteral("[Tour] CRITICAL ERROR in run_tour_if_needed: %1")
                       .arg(QString::fromUtf8(error.what())));
        return QDialog::Rejected;
    }
}

void TourDialog::_next_step_action() {
    // With seven pages the last index is 6: a click on page 5 moves to 6, and a click on page 6
    // fails this test and finishes the tour.
    if (current_step < tour_steps.size() - 1) {
        ++current_step;
        stacked_widget->setCurrentIndex(current_step);
        _update_button_states();
        return;
    }
    _handle_exit_actions();
    Q_EMIT tour_finished_normally();
    accept();
}

void TourDialog::_prev_step_action() {
    if (current_step > 0) {
        --current_step;
        stacked_widget->setCurrentIndex(current_step);
    }
    _update_button_states();
}

void TourDialog::_skip_tour_action() {
    _handle_exit_actions();
    Q_EMIT tour_skipped();
    reject();
}

void TourDialog::_update_button_states() {
    const bool last = current_step == tour_steps.size() - 1;
    next_button->setText(last ? QStringLiteral("Finish") : QStringLiteral("Next"));
    back_button->setEnabled(current_step > 0);
}

void TourDialog::_handle_exit_actions() {
    if (never_show_again_checkbox->isChecked()) {
        settings->setValue(TOUR_SHOWN_KEY, true);
        // Writes the value out now instead of leaving it to a later flush by QSettings.
        settings->sync();
    }
}
