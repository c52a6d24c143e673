#pragma once

// The question a download start asks when the character filter names entries that are not in
// Known.txt yet: add the ticked ones, skip adding, or cancel the start.

#include "engine/naming/filters.h"

#include <QDialog>

class QListWidget;
class QPushButton;

// Results of the add-names dialog.
constexpr int CONFIRM_ADD_ALL_ACCEPTED = 1;
constexpr int CONFIRM_ADD_ALL_SKIP_ADDING = 2;
constexpr int CONFIRM_ADD_ALL_CANCEL_DOWNLOAD = 3;

// CONFIRM_ADD_ALL_ACCEPTED with the ticked entries (never empty, in list order), or
// CONFIRM_ADD_ALL_SKIP_ADDING, or CONFIRM_ADD_ALL_CANCEL_DOWNLOAD with no entries.
struct ConfirmAddAllResult {
    int code = CONFIRM_ADD_ALL_CANCEL_DOWNLOAD;
    FilterList chosen;
};

class ConfirmAddAllDialog : public QDialog {
    Q_OBJECT

  public:
    ConfirmAddAllDialog(const FilterList& entries, QWidget* parent);

    // Runs the dialog modally and returns its result.
    ConfirmAddAllResult exec_and_get_result();
    // The result so far: cancel until a button says otherwise (so Escape cancels the start).
    ConfirmAddAllResult result_value() const;

    // The dialog's controls, for tests.
    QListWidget* list_widget() const { return list_widget_; }
    QPushButton* select_all_button() const { return select_all_button_; }
    QPushButton* deselect_all_button() const { return deselect_all_button_; }
    QPushButton* add_selected_button() const { return add_selected_button_; }
    QPushButton* skip_button() const { return skip_button_; }
    QPushButton* cancel_download_button() const { return cancel_download_button_; }

  private:
    void set_all_ticked(bool ticked);
    void add_selected();

    FilterList entries_;
    ConfirmAddAllResult result_;

    QListWidget* list_widget_ = nullptr;
    QPushButton* select_all_button_ = nullptr;
    QPushButton* deselect_all_button_ = nullptr;
    QPushButton* add_selected_button_ = nullptr;
    QPushButton* skip_button_ = nullptr;
    QPushButton* cancel_download_button_ = nullptr;
};
