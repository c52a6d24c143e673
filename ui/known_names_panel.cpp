/*
 * Shows the store's names in a searchable list and turns the panel's buttons into checked changes
 * to that store. Edits go to the store first, and its changed signal rebuilds the list, so the
 * rows are not edited directly. Questions and warnings go through the window's prompts, while log
 * lines, names picked for the filter and help requests leave as signals. Since closing a box
 * reactivates the window, which normally triggers a re-read of the names file, the operations
 * raise busy_ around their questions and a re-read wanted meanwhile is remembered in
 * refresh_wanted_ and done afterwards.
 */
#include "ui/known_names_panel.h"

#include "engine/naming/names.h"
#include "ui/prompts.h"
#include "ui/widget_fit.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Joins the parts with newlines and none after the last; the parts are read as UTF-8.
QString join_lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* part : parts) {
        out << QString::fromUtf8(part);
    }
    return out.join(QLatin1Char('\n'));
}

// The trimmed, non-empty pieces of a group's inner text.
QStringList group_pieces(const QString& content) {
    QStringList pieces;
    for (const QString& part : content.split(QLatin1Char(','))) {
        const QString piece = part.trimmed();
        // Stray commas leave no empty names: "Boa,, Hancock ," gives just Boa and Hancock. Text
        // made only of commas and spaces gives an empty list, which the caller has to handle.
        if (!piece.isEmpty()) {
            pieces.append(piece);
        }
    }
    return pieces;
}

// How a known entry is written into the filter field: a group in the tilde form (one entry,
// one folder), a single name as itself.
QString filter_field_text(const KnownNameEntry& entry) {
    if (!entry.is_group) {
        return entry.name;
    }
    // The sort works on a copy, so the entry keeps its own alias order. Aliases Hancock and Boa
    // come out as "(Boa, Hancock)~".
    QStringList aliases = entry.aliases;
    std::stable_sort(aliases.begin(), aliases.end(), case_insensitive_less);
    return QLatin1Char('(') + aliases.join(QStringLiteral(", ")) + QStringLiteral(")~");
}

// What a filter item selects, for telling whether the field already holds it: a group by its
// set of members, a single name by itself, case ignored. "(Boa, Hancock)~" and
// "(hancock, boa)" select the same.
QString filter_key(const FilterEntry& entry) {
    // Lowercasing, dropping repeats and sorting make the key independent of case and order: a
    // group with the aliases Hancock, Boa and boa gives "group:" followed by boa and hancock on
    // separate lines. The prefix keeps a group of one apart from a single name with the same text.
    QStringList members;
    for (const QString& alias : entry.aliases) {
        const QString lower = alias.toLower();
        if (!members.contains(lower)) {
            members.append(lower);
        }
    }
    std::sort(members.begin(), members.end());
    return (entry.is_group ? QStringLiteral("group:") : QStringLiteral("name:")) +
           members.join(QLatin1Char('\n'));
}

// The key of a filter item written as text; an item that parses to nothing has none.
QString filter_key_of_text(const QString& item) {
    const FilterList parsed = _parse_character_filters(item);
    // Text that does not parse to exactly one entry is compared by its lowercased wording instead.
    return parsed.size() == 1 ? filter_key(parsed.first()) : item.toLower();
}

}  // namespace

// The store is held by reference and must outlive the panel. The prompts function is kept rather
// than its result, and is called anew for each question.
KnownNamesPanel::KnownNamesPanel(KnownNamesStore& store, std::function<WindowPrompts&()> prompts,
                                 QWidget* parent)
    : QWidget(parent), store_(store), prompts_(std::move(prompts)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    known_chars_label_ =
        new QLabel(QStringLiteral("🎭 &Known Shows/Characters (for Folder Names):"), this);
    header->addWidget(known_chars_label_);
    open_known_txt_button_ = new QPushButton(QStringLiteral("Open Known.txt"), this);
    open_known_txt_button_->setToolTip(
        join_lines({"Open the 'Known.txt' file in your default text editor.",
                    "The file is located in the application's directory."}));
    open_known_txt_button_->setFixedWidth(120);
    open_known_txt_button_->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    header->addWidget(open_known_txt_button_);
    character_search_input_ = new QLineEdit(this);
    character_search_input_->setPlaceholderText(QStringLiteral("Search characters..."));
    character_search_input_->setToolTip(
        QStringLiteral("Type here to filter the list of known shows/characters below."));
    header->addWidget(character_search_input_, 1);
    layout->addLayout(header);

    character_list_ = new QListWidget(this);
    character_list_->setToolTip(
        join_lines({"This list contains names used for automatic folder creation when "
                    "'Separate Folders' is on",
                    "and no specific 'Filter by Character(s)' is provided or matches a post.",
                    "Add names of series, games, or characters you frequently download."}));
    character_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The ampersand in the label's text makes K its shortcut letter; with the list as buddy, the
    // shortcut moves the focus there.
    known_chars_label_->setBuddy(character_list_);
    // The list takes the height left over; in the smallest window a line or two.
    character_list_->setMinimumHeight(30);
    layout->addWidget(character_list_, 1);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(10);
    new_char_input_ = new QLineEdit(this);
    new_char_input_->setPlaceholderText(QStringLiteral("Add new show/character name"));
    new_char_input_->setToolTip(
        QStringLiteral("Enter a new show, game, or character name to add to the list above."));
    controls->addWidget(new_char_input_, 2);
    add_char_button_ = new QPushButton(QStringLiteral("➕ Add"), this);
    add_char_button_->setToolTip(
        QStringLiteral("Add the name from the input field to the 'Known Shows/Characters' list."));
    controls->addWidget(add_char_button_, 0);
    add_to_filter_button_ = new QPushButton(QStringLiteral("⤵️ Add to Filter"), this);
    add_to_filter_button_->setToolTip(
        QStringLiteral("Select names from 'Known Shows/Characters' list to add to the 'Filter "
                       "by Character(s)' field above."));
    controls->addWidget(add_to_filter_button_, 0);
    delete_char_button_ = new QPushButton(QStringLiteral("🗑️ Delete Selected"), this);
    delete_char_button_->setToolTip(
        QStringLiteral("Delete the selected name(s) from the 'Known Shows/Characters' list."));
    controls->addWidget(delete_char_button_, 0);
    known_names_help_button_ = new QPushButton(QStringLiteral("?"), this);
    known_names_help_button_->setToolTip(QStringLiteral("Open the application feature guide."));
    known_names_help_button_->setAccessibleName(QStringLiteral("Feature guide"));
    known_names_help_button_->setFixedWidth(35);
    controls->addWidget(known_names_help_button_, 0);
    layout->addLayout(controls);

    fit_button_width(open_known_txt_button_, {open_known_txt_button_->text()});
    fit_button_width(known_names_help_button_, {known_names_help_button_->text()});

    // This connection is what keeps the rows in step with the store. Code that changes the names
    // need not touch the list widget itself.
    connect(&store_, &KnownNamesStore::changed, this, &KnownNamesPanel::refill_list);
    connect(character_search_input_, &QLineEdit::textChanged, this,
            &KnownNamesPanel::filter_character_list);
    connect(add_char_button_, &QPushButton::clicked, this,
            &KnownNamesPanel::_handle_ui_add_new_character);
    // Enter goes through the button's click rather than straight to the handler, so it does
    // nothing while the button is disabled.
    connect(new_char_input_, &QLineEdit::returnPressed, add_char_button_, &QPushButton::click);
    connect(delete_char_button_, &QPushButton::clicked, this,
            &KnownNamesPanel::delete_selected_character);
    connect(open_known_txt_button_, &QPushButton::clicked, this,
            &KnownNamesPanel::_open_known_txt_file);
    connect(add_to_filter_button_, &QPushButton::clicked, this,
            &KnownNamesPanel::_show_add_to_filter_dialog);
    connect(known_names_help_button_, &QPushButton::clicked, this,
            &KnownNamesPanel::help_requested);
    // The store may already hold names by now, and no changed signal would announce them, so the
    // first fill is done by hand.
    refill_list();
}

// Only one window is watched at a time: the filter is taken off the previous one first, otherwise
// its activations would still pass through this object. Passing null just ends the watching.
void KnownNamesPanel::watch_activation_of(QWidget* window) {
    if (watched_window_ != nullptr) {
        watched_window_->removeEventFilter(this);
    }
    watched_window_ = window;
    if (window != nullptr) {
        window->installEventFilter(this);
    }
}

bool KnownNamesPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_window_ && event->type() == QEvent::WindowActivate) {
        // An activation during an operation is usually a box closing. Re-reading then could change
        // the names between a check and the step that relies on it, so only the wish is recorded;
        // the operation acts on it when it ends.
        if (busy_ > 0) {
            refresh_wanted_ = true;
        } else {
            refresh_from_disk();
        }
    }
    // The event is passed on, not consumed, so the window still handles its own activation.
    return QWidget::eventFilter(watched, event);
}

void KnownNamesPanel::log_lines(const QStringList& lines) {
    for (const QString& line : lines) {
        Q_EMIT log_signal(line);
    }
}

void KnownNamesPanel::refill_list() {
    // Clearing deletes the row items, so selections are lost and item pointers taken earlier
    // become invalid.
    character_list_->clear();
    for (const KnownNameEntry& entry : store_.entries()) {
        character_list_->addItem(entry.name);
    }
    // New rows start out visible, so the current search has to be applied again after each refill.
    filter_character_list(character_search_input_->text());
}

void KnownNamesPanel::filter_character_list(const QString& search_text) {
    const QString needle = search_text.toLower();
    for (int row = 0; row < character_list_->count(); ++row) {
        QListWidgetItem* item = character_list_->item(row);
        // An empty search is contained in every text, so clearing the field shows all rows again.
        item->setHidden(!item->text().toLower().contains(needle));
    }
}

// The result is returned even when reading failed, after the warning, so that the caller can still
// tell whether a file was found. The reader's lines are logged in both cases.
KnownNamesReadResult KnownNamesPanel::load_known_names() {
    const KnownNamesReadResult result = store_.load();
    if (!result.ok) {
        prompts().warning(dialog_parent(), QStringLiteral("Config Load Error"),
                          QStringLiteral("Could not load list from %1:\n%2\n\nThe file is left "
                                         "as it is: the program does not write over it.")
                              .arg(store_.path(), result.error));
    }
    log_lines(result.log_lines);
    return result;
}

bool KnownNamesPanel::save_known_names() {
    const KnownNamesSaveResult result = store_.save();
    // The lines are logged before the outcome is looked at, so a failed save leaves its trace in
    // the log as well as in the box.
    log_lines(result.log_lines);
    if (!result.ok()) {
        prompts().warning(
            dialog_parent(), QStringLiteral("Config Save Error"),
            QStringLiteral("Could not save list to %1:\n%2").arg(store_.path(), result.error));
        return false;
    }
    return true;
}

void KnownNamesPanel::refresh_from_disk() {
    // Clearing the flag here means that any refresh, whether direct or postponed, settles the
    // pending request, and it is not repeated later.
    refresh_wanted_ = false;
    log_lines(store_.refresh_from_disk().log_lines);
}

// Three forms are told apart by their brackets, and each name or group goes through
// add_new_character with its checks. busy_ stays raised over the whole run, including the save, so
// that a warning about one name cannot bring in a re-read before the next is handled.
void KnownNamesPanel::_handle_ui_add_new_character() {
    ++busy_;
    // The text is copied out first because a successful add clears the field while later pieces
    // may still be waiting.
    const QString text = new_char_input_->text().trimmed();
    bool added = false;
    if (text.isEmpty()) {
        prompts().warning(dialog_parent(), QStringLiteral("Input Error"),
                          QStringLiteral("Name cannot be empty."));
    } else if (text.startsWith(QLatin1Char('(')) && text.endsWith(QStringLiteral(")~"))) {
        // Three characters go: the opening bracket and the closing ")~". "(Boa, Hancock)~" has 15,
        // so 12 are taken from position 1, leaving "Boa, Hancock".
        const QStringList aliases = group_pieces(text.mid(1, text.size() - 3));
        if (aliases.isEmpty()) {
            prompts().warning(dialog_parent(), QStringLiteral("Input Error"),
                              QStringLiteral("Empty group content for `~` format."));
        } else {
            // The group's name is its pieces joined by spaces, here "Boa Hancock", and the pieces
            // themselves become the aliases.
            added = add_new_character(aliases.join(QLatin1Char(' ')), true, aliases);
        }
    } else if (text.startsWith(QLatin1Char('(')) && text.endsWith(QLatin1Char(')'))) {
        // Without the tilde only the two brackets are cut off, and each piece becomes an entry of
        // its own with itself as the only alias.
        const QStringList pieces = group_pieces(text.mid(1, text.size() - 2));
        if (pieces.isEmpty()) {
            prompts().warning(dialog_parent(), QStringLiteral("Input Error"),
                              QStringLiteral("Empty group content for standard group format."));
        }
        for (const QString& piece : pieces) {
            // The call stands left of the || on purpose: with added first, the short circuit would
            // skip every name after the first success. If the first of two names is refused and
            // the second accepted, added still ends up true.
            added = add_new_character(piece, false, {piece}) || added;
        }
    } else {
        added = add_new_character(text, false, {text});
    }
    // One save covers all pieces. When nothing was added the field keeps its text, so the user can
    // correct it.
    if (added) {
        new_char_input_->clear();
        save_known_names();
    }
    --busy_;
    // The postponed re-read comes after the save, and only when no outer operation is still
    // running.
    if (busy_ == 0 && refresh_wanted_) {
        refresh_from_disk();
    }
}

// The checks run in order: empty name, storage problem, duplicate, similarity, alias conflict.
// Each refusal returns before the store is touched, so a false result means that nothing was
// added. Only the similarity check lets the user go on.
bool KnownNamesPanel::add_new_character(const QString& name, bool is_group,
                                        const QStringList& aliases,
                                        bool suppress_similarity_question) {
    QWidget* parent = dialog_parent();
    if (name.isEmpty()) {
        prompts().warning(parent, QStringLiteral("Input Error"),
                          QStringLiteral("Name cannot be empty."));
        return false;
    }
    // A name that would come back different from Known.txt is refused up front.
    if (const auto problem = known_name_storage_problem(name, is_group, aliases)) {
        prompts().warning(parent, QStringLiteral("Input Error"), *problem);
        return false;
    }
    const QList<KnownNameEntry>& known = store_.entries();
    if (const auto duplicate = find_known_name_duplicate(known, name, is_group)) {
        if (duplicate->kind == KnownNameClash::DuplicateName) {
            prompts().warning(
                parent, QStringLiteral("Duplicate Name"),
                QStringLiteral("The primary folder name '%1' already exists.").arg(name));
        } else {
            prompts().warning(parent, QStringLiteral("Duplicate Alias"),
                              QStringLiteral("The name '%1' already exists as an alias for '%2'.")
                                  .arg(name, duplicate->entry_name));
        }
        return false;
    }

    const QList<KnownNameSimilarity> similar = find_similar_known_names(known, name, aliases);
    if (!similar.isEmpty() && !suppress_similarity_question) {
        // Only the first similar pair is put to the user, even when several were found.
        const KnownNameSimilarity& pair = similar.first();
        // The new term counts as the shorter one when both are equally long.
        const bool new_is_shorter = pair.new_term.size() <= pair.existing_name.size();
        // The lengths decide which folder name the message shows as the general one. Adding "Boa"
        // beside "Boa Hancock" compares 3 with 11, so "Boa" is the shorter and "Boa Hancock" the
        // more specific.
        const QString shorter = new_is_shorter ? pair.new_term : pair.existing_name;
        const QString longer = new_is_shorter ? pair.existing_name : pair.new_term;
        PromptRequest request;
        request.icon = QMessageBox::Warning;
        request.title = QStringLiteral("Potential Name Conflict");
        request.text =
            QStringLiteral(
                "The name '%1' is very similar to an existing name: '%2'.\n\n"
                "This could lead to unexpected folder grouping (e.g., under '%3' instead of a "
                "more specific '%4' or vice-versa).\n\n"
                "Do you want to change the name you are adding, or proceed anyway?")
                .arg(pair.new_term, pair.existing_name, clean_folder_name(shorter),
                     clean_folder_name(longer));
        request.custom_buttons = {{QStringLiteral("Change Name"), QMessageBox::RejectRole},
                                  {QStringLiteral("Proceed Anyway"), QMessageBox::AcceptRole}};
        // This index counts within custom_buttons from 0, so 1 is "Proceed Anyway". The test of
        // the answer below relies on the same order.
        request.default_custom_button = 1;
        // Callers may come here directly with busy_ at 0, so the question raises the count itself.
        // As a counter it also nests correctly inside the Add button's handler.
        ++busy_;
        const PromptAnswer answer = prompts().show_message(parent, request);
        --busy_;
        // Any answer but "Proceed Anyway" gives up the addition.
        if (answer.custom_button != 1) {
            Q_EMIT log_signal(
                QStringLiteral(
                    "ℹ️ User chose to change '%1' due to similarity with an alias of '%2'.")
                    .arg(pair.new_term, pair.existing_name));
            return false;
        }
        Q_EMIT log_signal(
            QStringLiteral("⚠️ User proceeded with adding '%1' despite similarity "
                           "with an alias of '%2'.")
                .arg(pair.new_term, pair.existing_name));
    }

    // The entry is built before the last check because that check needs the aliases as they will
    // be stored, not as they were passed in. The store is asked again for its names, since a
    // question may have been shown since the first look.
    const KnownNameEntry entry = make_known_name_entry(name, is_group, aliases);
    if (const auto alias =
            find_group_alias_conflict(store_.entries(), name, is_group, entry.aliases)) {
        prompts().warning(
            parent, QStringLiteral("Alias Conflict"),
            QStringLiteral("Alias '%1' (for group '%2') conflicts with an existing primary name.")
                .arg(*alias, name));
        return false;
    }

    store_.add(entry);  // the list refills itself from the store
    // The aliases are listed only for a group with more than one; for other entries the line names
    // just the entry.
    const QString suffix =
        entry.is_group && entry.aliases.size() > 1
            ? QStringLiteral(" (as group with aliases: %1)").arg(entry.aliases.join(", "))
            : QString();
    Q_EMIT log_signal(
        QStringLiteral("✅ Added '%1' to known names list%2.").arg(entry.name, suffix));
    new_char_input_->clear();
    // Under the Add button's handler busy_ is still above 0, so the re-read is left to that
    // handler, after its save. Only a direct call can do it here.
    if (busy_ == 0 && refresh_wanted_) {
        refresh_from_disk();
    }
    return true;
}

void KnownNamesPanel::delete_selected_character() {
    // Rows that a search hides are not deleted, even when they were selected before.
    QStringList names;
    // The names are copied out as text before the question. No item pointer is needed afterwards,
    // which matters because a refill of the list deletes the items. Rows with the same text count
    // once, both in the question and in the removal.
    for (const QListWidgetItem* item : character_list_->selectedItems()) {
        if (!item->isHidden() && !names.contains(item->text())) {
            names.append(item->text());
        }
    }
    QWidget* parent = dialog_parent();
    if (names.isEmpty()) {
        prompts().warning(parent, QStringLiteral("Selection Error"),
                          QStringLiteral("Please select one or more names to delete."));
        return;
    }
    ++busy_;
    const QMessageBox::StandardButton answer = prompts().question(
        parent, QStringLiteral("Confirm Deletion"),
        QStringLiteral("Are you sure you want to delete %1 selected entry/entries (and their "
                       "aliases)?")
            .arg(names.size()),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    --busy_;
    if (answer == QMessageBox::Yes) {
        // The count comes from the store, not from the selection, and the file is written only if
        // something was really removed.
        const int removed = store_.remove_names(names);
        if (removed > 0) {
            Q_EMIT log_signal(QStringLiteral("🗑️ Removed %1 name(s).").arg(removed));
            save_known_names();
        } else {
            Q_EMIT log_signal(
                QStringLiteral("ℹ️ No names were removed (they might not have been in the "
                               "list)."));
        }
    }
    // This runs after No as well, since closing the question may itself have asked for the
    // re-read.
    if (refresh_wanted_) {
        refresh_from_disk();
    }
}

void KnownNamesPanel::_open_known_txt_file() {
    const QString path = store_.path();
    const QString file_name = QFileInfo(path).fileName();
    QWidget* parent = dialog_parent();
    // A missing file is reported before anything is started. It is no error here, as the list may
    // simply not have been saved yet, so the box explains when the file will appear.
    if (!QFileInfo::exists(path)) {
        prompts().warning(parent, QStringLiteral("File Not Found"),
                          QStringLiteral("The file 'Known.txt' was not found at:\n%1\n\nIt will "
                                         "be created automatically when you add a known name or "
                                         "close the application.")
                              .arg(path));
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ 'Known.txt' not found at %1. It will be created later.")
                .arg(path));
        return;
    }
    // The desktop's opener is started and left to run: the window never waits for the editor.
    if (prompts().open_url(QUrl::fromLocalFile(path))) {
        Q_EMIT log_signal(QStringLiteral("ℹ️ Attempted to open '%1' with the default editor.")
                              .arg(file_name));
        return;
    }
    // The first check passed, so a missing file at this point has vanished in between. Looking
    // again separates that case from a desktop that could not start an application.
    if (!QFileInfo::exists(path)) {
        prompts().critical(
            parent, QStringLiteral("Error"),
            QStringLiteral("Could not find '%1' at %2 to open it.").arg(file_name, path));
        Q_EMIT log_signal(QStringLiteral("❌ Error: '%1' not found at %2 when trying to open.")
                              .arg(file_name, path));
        return;
    }
    // The opener's answer is used only as yes or no, so the message carries a fixed reason.
    const QString error = QStringLiteral("no application could be started to open it");
    prompts().critical(parent, QStringLiteral("Error Opening File"),
                       QStringLiteral("Could not open '%1':\n%2").arg(file_name, error));
    Q_EMIT log_signal(QStringLiteral("❌ Error opening '%1': %2").arg(file_name, error));
}

void KnownNamesPanel::_show_add_to_filter_dialog() {
    QWidget* parent = dialog_parent();
    // An empty list is answered with a hint instead of a dialog without rows.
    if (store_.isEmpty()) {
        prompts().information(parent, QStringLiteral("No Known Names"),
                              QStringLiteral("Your 'Known.txt' list is empty. Add some names "
                                             "first."));
        return;
    }
    // The pick dialog is given the store's entries, and raising busy_ keeps a window activation
    // from re-reading them while it is open.
    ++busy_;
    const std::optional<QList<KnownNameEntry>> chosen =
        prompts().choose_known_names_for_filter(parent, store_.entries());
    --busy_;
    // No answer and an answer with nothing ticked are treated alike: no signal goes out. The
    // chosen entries are held separately from the store, so the re-read below does not alter them.
    if (chosen && !chosen->isEmpty()) {
        Q_EMIT names_chosen_for_filter(*chosen);
    }
    if (refresh_wanted_) {
        refresh_from_disk();
    }
}

// Works on its arguments alone and uses no panel state. With "Yor, (Boa, Hancock)~" in the field,
// choosing the group of Hancock and Boa plus "Luffy" adds only "Luffy".
KnownNamesPanel::FilterTextUpdate KnownNamesPanel::filter_text_with(
    const QString& current, const QList<KnownNameEntry>& entries) {
    // Items are compared by what they select, not by their text split at every comma: a group
    // already in the field as "(Boa, Hancock)~" is not appended a second time.
    const QStringList present = split_character_filter_items(current.trimmed());
    QSet<QString> keys;
    for (const QString& item : present) {
        keys.insert(filter_key_of_text(item));
    }
    FilterTextUpdate update;
    for (const KnownNameEntry& entry : entries) {
        const QString text = filter_field_text(entry);
        // The entry is first written as filter text and then parsed like the items already
        // present, so both sides get their keys in the same way.
        const QString key = filter_key_of_text(text);
        if (!keys.contains(key)) {
            // Recording the new key also stops two chosen entries that select the same thing from
            // both being appended.
            keys.insert(key);
            update.added.append(text);
        }
    }
    // The text is put together from the split items, so its separators may change even when
    // nothing is added; added tells whether there was anything new.
    update.text = (present + update.added).join(QStringLiteral(", "));
    return update;
}
