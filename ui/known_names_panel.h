#pragma once

// The known-names panel in the lower part of the left panel: search, the list, adding single
// names and groups with their checks, deleting, opening Known.txt with the desktop, and
// copying known names into the character filter field. The names themselves live in a
// KnownNamesStore; the panel shows them and asks the user through the window's prompts.

#include "engine/known_names.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class WindowPrompts;

class KnownNamesPanel : public QWidget {
    Q_OBJECT

  public:
    // `prompts` returns whoever answers the window's questions at the time of asking.
    KnownNamesPanel(KnownNamesStore& store, std::function<WindowPrompts&()> prompts,
                    QWidget* parent);

    // The character filter field that "Add to Filter" fills.
    void set_filter_field(QLineEdit* field) { filter_field_ = field; }
    // Takes in outside edits of Known.txt each time this window becomes active again.
    void watch_activation_of(QWidget* window);

    // Reads Known.txt into the store (a warning box when it cannot be read) and logs the
    // reader's lines.
    KnownNamesReadResult load_known_names();
    // Writes Known.txt when the list has unsaved changes; false when the write failed or was
    // refused (a warning box says why).
    bool save_known_names();
    // Shows outside edits of Known.txt (unsaved changes of this window stay on top).
    void refresh_from_disk();

    // Hides every row whose text does not contain the search text, case ignored.
    void filter_character_list(const QString& search_text);
    // The Add button: a name, "(a, b)" for separate names, or "(a, b)~" for one group.
    void _handle_ui_add_new_character();
    // Adds one entry after the checks (boxes for a refusal, the similarity question unless
    // suppressed); true when it was added. Does not write Known.txt.
    bool add_new_character(const QString& name, bool is_group, const QStringList& aliases,
                           bool suppress_similarity_question = false);
    void delete_selected_character();
    void _open_known_txt_file();
    void _show_add_to_filter_dialog();
    void _add_names_to_character_filter_input(const QList<KnownNameEntry>& entries);

    QLabel* known_chars_label = nullptr;
    QPushButton* open_known_txt_button = nullptr;
    QLineEdit* character_search_input = nullptr;
    QListWidget* character_list = nullptr;
    QLineEdit* new_char_input = nullptr;
    QPushButton* add_char_button = nullptr;
    QPushButton* add_to_filter_button = nullptr;
    QPushButton* delete_char_button = nullptr;
    QPushButton* known_names_help_button = nullptr;

  Q_SIGNALS:
    void log_signal(const QString& message);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refill_list();
    void log_lines(const QStringList& lines);
    WindowPrompts& prompts() const { return prompts_(); }
    QWidget* dialog_parent() { return window(); }

    KnownNamesStore& store_;
    std::function<WindowPrompts&()> prompts_;
    QLineEdit* filter_field_ = nullptr;
    QWidget* watched_window_ = nullptr;
    // While an operation of the panel asks the user something, a re-read of the file waits
    // until it is over (closing a box activates the window again).
    int busy_ = 0;
    bool refresh_wanted_ = false;
};
