#pragma once

// Picks known names to copy into the character filter field: a search, one tickable row per
// known entry, Select All / Deselect All, Add Selected and Cancel.

#include "engine/naming/filters.h"

#include <QDialog>
#include <QList>

class QLineEdit;
class QListWidget;
class QPushButton;

class KnownNamesFilterDialog : public QDialog {
    Q_OBJECT

  public:
    KnownNamesFilterDialog(const QList<KnownNameEntry>& known_names, QWidget* parent);

    // The ticked entries, in list order, once the dialog was accepted (empty otherwise). A
    // tick stays while a search hides its row, so names ticked before a search are kept.
    QList<KnownNameEntry> get_selected_entries() const { return selected_; }

    // The dialog's controls, for tests.
    QLineEdit* search_input() const { return search_input_; }
    QListWidget* names_list() const { return names_list_; }
    QPushButton* select_all_button() const { return select_all_button_; }
    QPushButton* deselect_all_button() const { return deselect_all_button_; }
    QPushButton* add_selected_button() const { return add_selected_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

  private:
    void apply_search(const QString& text);
    // Ticks or unticks the rows the search shows.
    void set_listed_ticked(bool ticked);
    void add_selected();

    QList<KnownNameEntry> entries_;
    QList<KnownNameEntry> selected_;

    QLineEdit* search_input_ = nullptr;
    QListWidget* names_list_ = nullptr;
    QPushButton* select_all_button_ = nullptr;
    QPushButton* deselect_all_button_ = nullptr;
    QPushButton* add_selected_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};
