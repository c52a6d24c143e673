#pragma once

#include <QStringList>

class QPushButton;

// The fixed widths of the small buttons suit the theme's first font. Where the platform lacks
// it and a wider font stands in, a button takes the width that its longest text needs instead,
// so that no label is cut off.
void fit_button_width(QPushButton* button, const QStringList& texts);
