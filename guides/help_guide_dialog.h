#pragma once

// The feature guide behind the "?" button: eight pages describing every field, button and
// file of the window, with Back and Next (Finish on the last page) and three small buttons
// that open the project's own pages in the web browser.

#include "guides/tour_step_widget.h"

#include <QDialog>
#include <QList>
#include <QUrl>

#include <functional>

class QPushButton;
class QStackedWidget;

// The addresses behind the three link buttons: the project's page, its picture gallery and its
// community chat.
struct GuideLinks {
    QString project_page;
    QString gallery;
    QString community;
};

class HelpGuideDialog : public QDialog {
    Q_OBJECT

  public:
    // Opens a web address; absent: the desktop's default browser.
    using LinkOpener = std::function<bool(const QUrl&)>;

    HelpGuideDialog(const QList<GuidePage>& steps, const GuideLinks& links, QWidget* parent,
                    LinkOpener open_link = LinkOpener());

    // The eight pages of the guide.
    static QList<GuidePage> feature_guide_pages();

    QList<GuidePage> steps_data;
    int current_step = 0;
    QList<TourStepWidget*> tour_steps_widgets;
    QStackedWidget* stacked_widget = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* project_page_button = nullptr;
    QPushButton* gallery_button = nullptr;
    QPushButton* community_button = nullptr;

  private:
    void _next_step_action();
    void _prev_step_action();
    void _update_button_states();
    void _open_link(const QString& address);
    QPushButton* make_link_button(const QString& icon_path, const QString& tooltip,
                                  const QString& address);

    LinkOpener open_link_;
};
