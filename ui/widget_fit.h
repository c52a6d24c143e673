#pragma once

#include <QLabel>
#include <QStringList>

class QAbstractButton;

// The fixed widths of the small buttons suit the theme's first font. Where the platform lacks
// it and a wider font stands in, a button takes the width that its longest text needs instead,
// so that no label is cut off.
void fit_button_width(QAbstractButton* button, const QStringList& texts);

class QLineEdit;

// The same for a field of fixed width: it takes the width its longest text needs (the field's
// border, padding and text cursor included) when that is more than it has.
void fit_line_edit_width(QLineEdit* edit, const QStringList& texts);

// A one-line label that never asks for the width of its text: where it gets less, the text ends
// in "…". Its width hint is still the whole text.
class ElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
