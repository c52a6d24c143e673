#pragma once

// One page of the first-run tour and of the feature guide: a centred title above a scrolling,
// word-wrapped rich-text body.

#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;

// A page's title and its rich-text content.
struct GuidePage {
    QString title;
    QString content;
};

class TourStepWidget : public QWidget {
    Q_OBJECT

  public:
    TourStepWidget(const QString& title_text, const QString& content_text,
                   QWidget* parent = nullptr);

    QLabel* title_label = nullptr;
    QScrollArea* scroll_area = nullptr;
    QLabel* content_label = nullptr;
};
