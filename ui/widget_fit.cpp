/*
 * Fits widgets to their text, or text to its widget. The two fitting functions measure each
 * candidate text with the widget's own font and style, then fix the width at the largest result,
 * with the current minimum width as the floor. The label instead can shrink to little more than an
 * ellipsis and shortens its text only while painting.
 */
#include "ui/widget_fit.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

void fit_button_width(QAbstractButton* button, const QStringList& texts) {
    // The style may set font and padding only on polishing, so this must come before measuring.
    button->ensurePolished();
    const QString shown = button->text();
    // Fixing a width also sets the minimum, so a later call can widen the button but not narrow
    // it.
    int needed = button->minimumWidth();
    for (const QString& text : texts) {
        button->setText(text);
        needed = std::max(needed, button->sizeHint().width());
    }
    button->setText(shown);
    button->setFixedWidth(needed);
}

void fit_line_edit_width(QLineEdit* edit, const QStringList& texts) {
    edit->ensurePolished();
    // What the field keeps around its text: border and padding from the style, and the two
    // pixels the field leaves on either side of the text.
    QStyleOptionFrame option;
    option.initFrom(edit);
    // The 1000 cancels out: if the style leaves 990 for contents, around_text is 10 + 4 = 14, and
    // a text 50 wide needs 65.
    option.rect = QRect(0, 0, 1000, edit->sizeHint().height());
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QRect text_area =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const int around_text = option.rect.width() - text_area.width() + 2 * 2;
    const QFontMetrics metrics(edit->font());
    int needed = edit->minimumWidth();
    for (const QString& text : texts) {
        // One more pixel for the text cursor.
        needed = std::max(needed, around_text + metrics.horizontalAdvance(text) + 1);
    }
    edit->setFixedWidth(needed);
}

QSize ElidedLabel::minimumSizeHint() const {
    QSize size = QLabel::minimumSizeHint();
    const QMargins margins = contentsMargins();
    size.setWidth(margins.left() + margins.right() +
                  fontMetrics().horizontalAdvance(QStringLiteral("…")) + 2 * margin());
    return size;
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    // An exact fit still counts as fitting and is left to QLabel.
    if (fontMetrics().horizontalAdvance(text()) <= area.width()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, static_cast<int>(alignment()),
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}
