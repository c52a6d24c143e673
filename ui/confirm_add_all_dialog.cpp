/*
 * Builds a modal dialog with a ticked list of entries and turns the button pressed into a result
 * code, with the chosen entries where there are any. Each list row carries an index into the
 * dialog's own copy of the entries, and that index leads from a ticked row back to its entry. The
 * buttons store the result first and then close the dialog, so the caller reads the stored result
 * and not the return code of exec().
 */
#include "ui/confirm_add_all_dialog.h"

#include "ui/accessibility.h"
#include "ui/dialog_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

ConfirmAddAllDialog::ConfirmAddAllDialog(const FilterList& entries, QWidget* parent)
    : QDialog(parent), entries_(entries) {
    setWindowTitle(QStringLiteral("Confirm Adding New Names"));
    setModal(true);
    setMinimumSize(480, 350);
    // An empty style sheet is not applied, so the dialog then keeps the style it has.
    const QString theme = window_style_sheet_of(parent);
    if (!theme.isEmpty()) {
        setStyleSheet(theme);
    }

    auto* layout = new QVBoxLayout(this);
    auto* info = new QLabel(
        QStringLiteral("The following new names/groups from your 'Filter by Character(s)' input "
                       "are not in 'Known.txt'.\n"
                       "Adding them can improve folder organization for future downloads.\n"
                       "\n"
                       "Review the list and choose an action:"),
        this);
    // Without wrapping, the long first sentence would set the width of the dialog.
    info->setWordWrap(true);
    layout->addWidget(info);

    list_widget_ = new QListWidget(this);
    for (int i = 0; i < entries_.size(); ++i) {
        // Passing the list as parent adds the item to it and gives the list ownership.
        auto* item = new QListWidgetItem(entries_[i].name, list_widget_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        // The row's index in entries_, so that entries with the same name stay distinct. entries_
        // must keep its order while the dialog lives.
        item->setData(Qt::UserRole, i);
    }
    layout->addWidget(list_widget_);

    auto* selection_row = new QHBoxLayout();
    select_all_button_ = new QPushButton(QStringLiteral("Select All"), this);
    deselect_all_button_ = new QPushButton(QStringLiteral("Deselect All"), this);
    selection_row->addWidget(select_all_button_);
    selection_row->addWidget(deselect_all_button_);
    selection_row->addStretch(1);
    layout->addLayout(selection_row);

    auto* action_row = new QHBoxLayout();
    add_selected_button_ = new QPushButton(QStringLiteral("Add Selected to Known.txt"), this);
    add_selected_button_->setDefault(true);
    skip_button_ = new QPushButton(QStringLiteral("Skip Adding These"), this);
    cancel_download_button_ = new QPushButton(QStringLiteral("Cancel Download"), this);
    action_row->addWidget(add_selected_button_);
    action_row->addWidget(skip_button_);
    action_row->addStretch(1);
    action_row->addWidget(cancel_download_button_);
    layout->addLayout(action_row);

    connect(select_all_button_, &QPushButton::clicked, this, [this] { set_all_ticked(true); });
    connect(deselect_all_button_, &QPushButton::clicked, this, [this] { set_all_ticked(false); });
    connect(add_selected_button_, &QPushButton::clicked, this, &ConfirmAddAllDialog::add_selected);
    connect(skip_button_, &QPushButton::clicked, this, [this] {
        // Skip and cancel both close through reject(), so only the code stored here tells them
        // apart.
        result_ = ConfirmAddAllResult{CONFIRM_ADD_ALL_SKIP_ADDING, {}};
        reject();
    });
    connect(cancel_download_button_, &QPushButton::clicked, this, [this] {
        result_ = ConfirmAddAllResult{CONFIRM_ADD_ALL_CANCEL_DOWNLOAD, {}};
        reject();
    });
    // Both calls need the finished layouts. The list has no label of its own, so it is named by
    // the text before it: the first line of the info label, up to "'Known.txt'."
    accessibility::name_controls(this);
    accessibility::set_tab_order_by_layout(this);
}

void ConfirmAddAllDialog::set_all_ticked(bool ticked) {
    for (int row = 0; row < list_widget_->count(); ++row) {
        list_widget_->item(row)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
}

// Goes through the rows from top to bottom, so the chosen entries keep the list order. With rows 0
// and 2 of three ticked, the result holds entries_ 0 and 2.
void ConfirmAddAllDialog::add_selected() {
    FilterList chosen;
    for (int row = 0; row < list_widget_->count(); ++row) {
        const QListWidgetItem* item = list_widget_->item(row);
        if (item->checkState() == Qt::Checked) {
            chosen.append(entries_.at(item->data(Qt::UserRole).toInt()));
        }
    }
    // Nothing ticked means the same as skipping.
    result_ = chosen.isEmpty() ? ConfirmAddAllResult{CONFIRM_ADD_ALL_SKIP_ADDING, {}}
                               : ConfirmAddAllResult{CONFIRM_ADD_ALL_ACCEPTED, chosen};
    // Closes as accepted even when the stored code says skip, so the dialog's own return code does
    // not show whether names were chosen.
    accept();
}

ConfirmAddAllResult ConfirmAddAllDialog::result_value() const {
    return result_;
}

ConfirmAddAllResult ConfirmAddAllDialog::exec_and_get_result() {
    // The return value is ignored; exec() blocks until the dialog closes, and by then a pressed
    // action button has stored its result.
    exec();
    return result_value();
}
