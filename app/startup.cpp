#include "app/startup.h"

#include "app/app_config.h"

#include "guides/tour_dialog.h"

#include <algorithm>

QSize compute_initial_window_size(const QSize& available) {
    const int w = available.width();
    const int h = available.height();
    int width = std::max(960, static_cast<int>(0.8 * w));
    int height = std::max(680, static_cast<int>(0.85 * h));
    // The minimum gives way to a smaller screen.
    width = std::min(width, w);
    height = std::min(height, h);
    return QSize(width, height);
}

TourOutcome run_first_run_tour(QWidget* window) {
    return TourDialog::run_tour_if_needed(CONFIG_ORGANIZATION_NAME, window) == QDialog::Accepted
               ? TourOutcome::Accepted
               : TourOutcome::Rejected;
}
