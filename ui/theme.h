#pragma once

// The dark colour theme: one style sheet that the main window applies to itself (so it reaches
// every child) and that the dialogs apply to themselves.

#include <QString>

QString dark_theme_style_sheet();
