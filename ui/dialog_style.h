#pragma once

// The known-names dialogs and the feature guide wear the main window's dark theme: they take
// the style sheet of the window they are opened over, when it has one.

#include <QString>
#include <QWidget>

inline QString window_style_sheet_of(const QWidget* parent) {
    if (parent == nullptr) {
        return QString();
    }
    const QWidget* top = parent->window();
    return top != nullptr ? top->styleSheet() : QString();
}
