#pragma once

#include <QStringList>

class QPushButton;

// The fixed widths of the small buttons suit the theme's first font. Where the platform lacks
// it and a wider font stands in, a button takes the width that its longest text needs instead,
// so that no label is cut off.
void fit_button_width(QPushButton* button, const QStringList& texts);

class QLineEdit;

// The same for a field of fixed width: it takes the width its longest text needs (the field's
// border, padding and text cursor included) when that is more than it has.
void fit_line_edit_width(QLineEdit* edit, const QStringList& texts);
