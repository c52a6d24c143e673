#include "app/startup.h"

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

TourOutcome run_first_run_tour(QWidget* /*window*/) {
    // Documented no-op until the guides provide the tour dialog.
    return TourOutcome::Rejected;
}
