/*
 * Builds a modal dialog that lists known names as tickable rows and hands back the ticked ones.
 * The constructor sorts its own copy of the entries and ties each row to an index in that copy.
 * Searching only hides rows, the two bulk buttons act on the rows still shown, and accepting
 * gathers the ticks from hidden and shown rows alike. The caller reads the result after the dialog
 * closes.
 */
#include "ui/known_names_filter_dialog.h"

#include "ui/accessibility.h"
#include "ui/dialog_style.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

KnownNamesFilterDialog::KnownNamesFilterDialog(const QList<KnownNameEntry>& known_names,
                                               QWidget* parent)
    : QDialog(parent), entries_(known_names) {
    setWindowTitle(QStringLiteral("Add Known Names to Filter"));
    setModal(true);
    setMinimumSize(350, 400);
    const QString theme = window_style_sheet_of(parent);
    if (!theme.isEmpty()) {
        setStyleSheet(theme);
    }
    // Sorting has to come before the rows are made: each row stores its index into entries_, so
    // reordering the list later would make ticks point at other names.
    sort_known_names(entries_);

    auto* layout = new QVBoxLayout(this);
    search_input_ = new QLineEdit(this);
    search_input_->setPlaceholderText(QStringLiteral("Search names..."));
    layout->addWidget(search_input_);

    names_list_ = new QListWidget(this);
    names_list_->setAccessibleName(QStringLiteral("Known names"));
    for (int i = 0; i < entries_.size(); ++i) {
        auto* item = new QListWidgetItem(entries_[i].name, names_list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        item->setData(Qt::UserRole, i);
    }
    layout->addWidget(names_list_);

    auto* buttons = new QHBoxLayout();
    select_all_button_ = new QPushButton(QStringLiteral("Select All"), this);
    deselect_all_button_ = new QPushButton(QStringLiteral("Deselect All"), this);
    add_selected_button_ = new QPushButton(QStringLiteral("Add Selected"), this);
    // As the default button, it also answers Enter pressed in the search field.
    add_selected_button_->setDefault(true);
    cancel_button_ = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(select_all_button_);
    buttons->addWidget(deselect_all_button_);
    buttons->addStretch(1);
    buttons->addWidget(add_selected_button_);
    buttons->addWidget(cancel_button_);
    layout->addLayout(buttons);

    connect(search_input_, &QLineEdit::textChanged, this, &KnownNamesFilterDialog::apply_search);
    connect(select_all_button_, &QPushButton::clicked, this, [this] { set_listed_ticked(true); });
    connect(deselect_all_button_, &QPushButton::clicked, this,
            [this] { set_listed_ticked(false); });
    connect(add_selected_button_, &QPushButton::clicked, this,
            &KnownNamesFilterDialog::add_selected);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    accessibility::name_controls(this);
    accessibility::set_tab_order_by_layout(this);
}

void KnownNamesFilterDialog::apply_search(const QString& text) {
    // Rows are hidden rather than rebuilt, so their ticks survive a change of the search.
    const QString needle = text.toLower();
    for (int row = 0; row < names_list_->count(); ++row) {
        QListWidgetItem* item = names_list_->item(row);
        item->setHidden(!needle.isEmpty() && !item->text().toLower().contains(needle));
    }
}

// Hidden rows keep whatever tick they had. Searching "boa" and pressing Deselect All, for
// instance, leaves a ticked "Yor" ticked.
void KnownNamesFilterDialog::set_listed_ticked(bool ticked) {
    for (int row = 0; row < names_list_->count(); ++row) {
        QListWidgetItem* item = names_list_->item(row);
        if (!item->isHidden()) {
            item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        }
    }
}

// The stored index leads back to the whole entry, aliases included, which the row's text alone
// could not give. The result is filled before accept() so that it is ready when the caller regains
// control.
void KnownNamesFilterDialog::add_selected() {
    selected_.clear();
    for (int row = 0; row < names_list_->count(); ++row) {
        const QListWidgetItem* item = names_list_->item(row);
        if (item->checkState() == Qt::Checked) {
            selected_.append(entries_.at(item->data(Qt::UserRole).toInt()));
        }
    }
    accept();
}
