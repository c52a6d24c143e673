#pragma once

// The known-names panel in the lower part of the left panel: search, the list, adding single
// names and groups with their checks, deleting, opening Known.txt with the desktop, and
// choosing known names for the character filter field. The names themselves live in a
// KnownNamesStore; the panel shows them and asks the user through the window's prompts. It
// owns its widgets; the filter field and the feature guide are the window's, reached through
// the signals names_chosen_for_filter and help_requested.

#include "engine/naming/known_names.h"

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
    // "Add to Filter": the pick dialog; the names chosen go out through names_chosen_for_filter.
    void _show_add_to_filter_dialog();

    // The character filter text with the chosen names appended, each unless the text already
    // selects it ("(Boa, Hancock)~" and "(hancock, boa)" select the same): the new text and
    // the items added, in the form they were written in.
    struct FilterTextUpdate {
        QString text;
        QStringList added;
    };
    static FilterTextUpdate filter_text_with(const QString& current,
                                             const QList<KnownNameEntry>& entries);

    // The panel's widgets, for the window's enabling rules and for tests.
    QPushButton* open_known_txt_button() const { return open_known_txt_button_; }
    QLineEdit* character_search_input() const { return character_search_input_; }
    QListWidget* character_list() const { return character_list_; }
    QLineEdit* new_char_input() const { return new_char_input_; }
    QPushButton* add_char_button() const { return add_char_button_; }
    QPushButton* add_to_filter_button() const { return add_to_filter_button_; }
    QPushButton* delete_char_button() const { return delete_char_button_; }
    QPushButton* known_names_help_button() const { return known_names_help_button_; }

  Q_SIGNALS:
    void log_signal(const QString& message);
    // Names picked with "Add to Filter", for the character filter field.
    void names_chosen_for_filter(const QList<KnownNameEntry>& entries);
    // The "?" button: the feature guide is wanted.
    void help_requested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refill_list();
    void log_lines(const QStringList& lines);
    WindowPrompts& prompts() const { return prompts_(); }
    QWidget* dialog_parent() { return window(); }

    KnownNamesStore& store_;
    std::function<WindowPrompts&()> prompts_;
    QLabel* known_chars_label_ = nullptr;
    QPushButton* open_known_txt_button_ = nullptr;
    QLineEdit* character_search_input_ = nullptr;
    QListWidget* character_list_ = nullptr;
    QLineEdit* new_char_input_ = nullptr;
    QPushButton* add_char_button_ = nullptr;
    QPushButton* add_to_filter_button_ = nullptr;
    QPushButton* delete_char_button_ = nullptr;
    QPushButton* known_names_help_button_ = nullptr;
    QWidget* watched_window_ = nullptr;
    // While an operation of the panel asks the user something, a re-read of the file waits
    // until it is over (closing a box activates the window again).
    int busy_ = 0;
    bool refresh_wanted_ = false;
};
