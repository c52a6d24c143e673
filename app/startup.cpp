/*
 * Computes the window's first size, turns the tour dialog's result into an outcome, and picks a
 * text to print for version and help arguments. The functions share no state, and printing is left
 * to the caller.
 */
#include "app/startup.h"

#include "app/app_config.h"

#include "guides/tour_dialog.h"

#include <algorithm>

QSize compute_initial_window_size(const QSize& available) {
    const int w = available.width();
    const int h = available.height();
    int width = std::max(960, static_cast<int>(0.8 * w));
    // On a 1366 x 768 area the width is 1092 (1092.8 cut off) and the height is raised from 652 to
    // 680.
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

std::optional<QString> command_line_answer(const QStringList& arguments) {
    // The first entry is the program's own name, so it is skipped. The first match decides:
    // "--help --version" gives the usage text.
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--version") || argument == QLatin1String("-v")) {
            return QStringLiteral("Tolvex Downloader %1\n").arg(APP_VERSION_TEXT);
        }
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            return QStringLiteral(
                "Usage: tolvex [--version] [--help] [Qt options]\n"
                "Opens the Tolvex Downloader window: paste a creator or post address of Tolvex\n"
                "or Drumel, choose a download folder and press Start.\n"
                "\n"
                "  --version   print the version and exit\n"
                "  --help      print this help and exit\n"
                "\n"
                "Other arguments go to Qt (for example -platform offscreen). For downloads\n"
                "without a window, see tolvex-cli --help.\n");
        }
    }
    return std::nullopt;
}
