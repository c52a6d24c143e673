#pragma once

// Pieces of the program entry that are worth testing on their own.

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

// The window's start-up size for a screen's available area: 80 % x 85 % of it, at least
// 960 x 680, but never more than the area itself.
QSize compute_initial_window_size(const QSize& available);

// The size used when the platform reports no screen at all.
constexpr int NO_SCREEN_WINDOW_WIDTH = 1024;
constexpr int NO_SCREEN_WINDOW_HEIGHT = 768;

enum class TourOutcome { Accepted, Rejected };

// Offers the first-run tour over the window (unless the user turned it off) and reports how it
// ended; Rejected also when it was not shown.
TourOutcome run_first_run_tour(QWidget* window);

// What the program prints instead of opening the window when asked only for its version
// ("--version", "-v") or its usage ("--help", "-h"): those need no display, so they are
// answered before Qt looks for one. Nothing when the arguments ask for the window.
std::optional<QString> command_line_answer(const QStringList& arguments);
