#include "ui/widget_fit.h"

#include <QPushButton>

#include <algorithm>

void fit_button_width(QPushButton* button, const QStringList& texts) {
    button->ensurePolished();
    const QString shown = button->text();
    int needed = button->minimumWidth();
    for (const QString& text : texts) {
        button->setText(text);
        needed = std::max(needed, button->sizeHint().width());
    }
    button->setText(shown);
    button->setFixedWidth(needed);
}
