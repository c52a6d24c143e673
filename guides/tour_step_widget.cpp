/*
 * Assembles one guide page entirely in the constructor, stacking a fixed title over a scroll area
 * that holds the body label.
 */
#include "guides/tour_step_widget.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

TourStepWidget::TourStepWidget(const QString& title_text, const QString& content_text,
                               QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);

    title_label = new QLabel(title_text, this);
    title_label->setAlignment(Qt::AlignCenter);
    title_label->setStyleSheet(QStringLiteral(
        "font-size: 18px; font-weight: bold; color: #E0E0E0; padding-bottom: 15px;"));
    layout->addWidget(title_label);

    scroll_area = new QScrollArea(this);
    scroll_area->setFrameShape(QFrame::NoFrame);
    // Resizing the label to the viewport's width is what makes its word wrap follow the page; with
    // the horizontal bar off, wider content would have no scroll bar to reach it.
    scroll_area->setWidgetResizable(true);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_area->setStyleSheet(QStringLiteral("background-color: transparent;"));

    // Created without a parent because setWidget() below makes the scroll area its owner.
    content_label = new QLabel(content_text);
    content_label->setWordWrap(true);
    content_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    content_label->setTextFormat(Qt::RichText);
    // Plain weight: the window's theme makes labels bold, and the body's own <b> headings
    // should stand out from the text around them.
    content_label->setStyleSheet(
        QStringLiteral("font-size: 11pt; color: #C8C8C8; line-height: 1.8; font-weight: normal;"));
    scroll_area->setWidget(content_label);
    // Stretch 1 against the title's 0 gives the spare height to the body.
    layout->addWidget(scroll_area, 1);
}
