#pragma once

// The first-run tour: seven pages over the main window, with Back, Next (Finish on the last
// page), Skip Tour, and a "Never show this tour again" box that is stored when the tour is
// finished or skipped.

#include "guides/tour_step_widget.h"

#include <QDialog>
#include <QList>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QPushButton;
class QSettings;
class QStackedWidget;

class TourDialog : public QDialog {
    Q_OBJECT

  public:
    inline static const QString CONFIG_APP_NAME_TOUR = QStringLiteral("ApplicationTour");
    // true: the tour is not shown again.
    inline static const QString TOUR_SHOWN_KEY = QStringLiteral("neverShowTourAgainV5");

    // The "never show again" choice is kept in the settings store of `settings_organization`,
    // under CONFIG_APP_NAME_TOUR.
    explicit TourDialog(const QString& settings_organization, QWidget* parent = nullptr);
    ~TourDialog() override;

    // The tour's size for a screen's available area (absent: no screen known): half the width
    // within 550-700 px, 60 % of the height within 580-750 px; 600 x 620 without a screen.
    static QSize tour_size_for(const std::optional<QSize>& available);

    // Shows the tour over the window unless the user turned it off, and returns the dialog
    // result (Rejected when not shown). `run` runs the dialog modally; absent: exec(). Tests
    // answer in its place.
    static int run_tour_if_needed(const QString& settings_organization, QWidget* parent_app_window,
                                  const std::function<int(QDialog&)>& run = {});

    // The seven pages, in order.
    static QList<GuidePage> tour_pages();

    std::unique_ptr<QSettings> settings;
    int current_step = 0;
    QList<TourStepWidget*> tour_steps;
    QStackedWidget* stacked_widget = nullptr;
    QCheckBox* never_show_again_checkbox = nullptr;
    QPushButton* skip_button = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* next_button = nullptr;

  Q_SIGNALS:
    void tour_finished_normally();
    void tour_skipped();

  private:
    void _next_step_action();
    void _prev_step_action();
    void _skip_tour_action();
    void _update_button_states();
    // Stores the "never show again" choice when it is ticked; an unticked box writes nothing.
    void _handle_exit_actions();
};
