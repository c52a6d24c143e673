#pragma once

// Picks known names to copy into the character filter field: a search, one tickable row per
// known entry, Select All / Deselect All, Add Selected and Cancel.

#include "engine/filters.h"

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

    QLineEdit* search_input = nullptr;
    QListWidget* names_list = nullptr;
    QPushButton* select_all_button = nullptr;
    QPushButton* deselect_all_button = nullptr;
    QPushButton* add_selected_button = nullptr;
    QPushButton* cancel_button = nullptr;

  private:
    void apply_search(const QString& text);
    // Ticks or unticks the rows the search shows.
    void set_listed_ticked(bool ticked);
    void add_selected();

    QList<KnownNameEntry> entries_;
    QList<KnownNameEntry> selected_;
};
