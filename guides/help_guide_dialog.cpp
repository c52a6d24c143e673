/*
 * Shows a list of guide pages one at a time in a modal window with Back, Next and three link
 * buttons. The constructor turns each page into a widget of one stack; after that current_step is
 * the single position that both step actions change, the stack follows and _update_button_states
 * reads. The link buttons all lead to _open_link, which hands the address to the caller's opener
 * or, without one, to the desktop.
 */
#include "guides/help_guide_dialog.h"

#include "ui/accessibility.h"
#include "ui/dialog_style.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

// The icons are resources of the window library; registering them here keeps them linked in
// wherever the guide is used (registering twice is harmless).
static void init_guide_resources() {
    // Q_INIT_RESOURCE declares a function in the scope where it is used, so this helper has to
    // stay in the global namespace; inside the anonymous one below it would fail to link.
    Q_INIT_RESOURCE(tolvex);
}

namespace {

// Worn when the dialog has no parent window with a theme of its own.
const char* const kFallbackStyle =
    "QDialog { background-color: #2E2E2E; border: 1px solid #5A5A5A; }"
    "QLabel { color: #E0E0E0; }"
    "QPushButton { background-color: #555; color: #F0F0F0; border: 1px solid #6A6A6A; "
    "padding: 8px 15px; border-radius: 4px; min-height: 25px; font-size: 11pt; }"
    "QPushButton:hover { background-color: #656565; }"
    "QPushButton:pressed { background-color: #4A4A4A; }";

}  // namespace

HelpGuideDialog::HelpGuideDialog(const QList<GuidePage>& steps, const GuideLinks& addresses,
                                 QWidget* parent, LinkOpener open_link)
    : QDialog(parent), steps_data(steps), open_link_(std::move(open_link)) {
    // Comes before make_link_button loads its icons, since resource paths starting with ":/" are
    // found only after registration.
    init_guide_resources();
    setWindowTitle(QStringLiteral("Tolvex Downloader - Feature Guide"));
    setModal(true);
    setFixedSize(650, 600);
    const QString theme = window_style_sheet_of(parent);
    setStyleSheet(theme.isEmpty() ? QString::fromUtf8(kFallbackStyle) : theme);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    stacked_widget = new QStackedWidget(this);
    for (const GuidePage& page : steps_data) {
        // Each widget goes into the list and the stack in the same order, so current_step is a
        // valid index for both. The stack owns the widgets; the list only points to them.
        auto* step = new TourStepWidget(page.title, page.content, stacked_widget);
        tour_steps_widgets.append(step);
        stacked_widget->addWidget(step);
    }
    layout->addWidget(stacked_widget, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(15, 10, 15, 15);
    buttons->setSpacing(10);
    auto* links = new QHBoxLayout();
    links->setSpacing(10);
    project_page_button = make_link_button(
        QStringLiteral(":/assets/project_page.png"),
        QStringLiteral("Visit the project's page (Opens in browser)"), addresses.project_page);
    gallery_button = make_link_button(
        QStringLiteral(":/assets/gallery.png"),
        QStringLiteral("Visit our picture gallery (Opens in browser)"), addresses.gallery);
    community_button = make_link_button(
        QStringLiteral(":/assets/community.png"),
        QStringLiteral("Visit our community chat (Opens in browser)"), addresses.community);
    links->addWidget(project_page_button);
    links->addWidget(gallery_button);
    links->addWidget(community_button);
    buttons->addLayout(links);
    buttons->addStretch(1);
    back_button = new QPushButton(QStringLiteral("Back"), this);
    next_button = new QPushButton(QStringLiteral("Next"), this);
    next_button->setDefault(true);
    buttons->addWidget(back_button);
    buttons->addWidget(next_button);
    layout->addLayout(buttons);

    connect(next_button, &QPushButton::clicked, this, &HelpGuideDialog::_next_step_action);
    connect(back_button, &QPushButton::clicked, this, &HelpGuideDialog::_prev_step_action);
    _update_button_states();

    // Centred over the window it was opened from, not over the screen.
    if (parent != nullptr) {
        QRect area = geometry();
        // The parent may be a widget deep inside a window, so the top-level window's geometry is
        // used. A centre of (960, 540) puts the top left corner of the 650 by 600 dialog at (636,
        // 241).
        area.moveCenter(parent->window()->geometry().center());
        setGeometry(area);
    }
    accessibility::name_controls(this);
    accessibility::set_tab_order_by_layout(this);
}

QPushButton* HelpGuideDialog::make_link_button(const QString& icon_path, const QString& tooltip,
                                               const QString& address) {
    auto* button = new QPushButton(this);
    // A missing icon leaves the button blank but working.
    button->setIcon(QIcon(icon_path));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(tooltip);
    // The address is captured by copy, because the GuideLinks object the constructor refers to may
    // be gone by the time of a click.
    connect(button, &QPushButton::clicked, this, [this, address] { _open_link(address); });
    return button;
}

void HelpGuideDialog::_open_link(const QString& address) {
    const QUrl url(address);
    // Calling an empty std::function would throw, so an absent opener is tested for first.
    if (open_link_) {
        open_link_(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}

void HelpGuideDialog::_next_step_action() {
    // With eight pages the index moves on while it is below 7; at 7 the click closes the dialog
    // through accept(). size() is signed, so an empty list gives -1 and the first click closes
    // too.
    if (current_step < tour_steps_widgets.size() - 1) {
        ++current_step;
        stacked_widget->setCurrentIndex(current_step);
        _update_button_states();
        return;
    }
    accept();
}

void HelpGuideDialog::_prev_step_action() {
    if (current_step > 0) {
        --current_step;
        stacked_widget->setCurrentIndex(current_step);
    }
    _update_button_states();
}

void HelpGuideDialog::_update_button_states() {
    // Using >= and not == also covers an empty list, where 0 >= -1 makes the button read Finish.
    const bool last = current_step >= tour_steps_widgets.size() - 1;
    next_button->setText(last ? QStringLiteral("Finish") : QStringLiteral("Next"));
    back_button->setEnabled(current_step > 0);
}
