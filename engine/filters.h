#pragma once

// Character filters and known names: the entry records shared by the filter field, the
// known-names list (Known.txt) and the workers.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

// One item of the character filter field (or one known name). For a group, `name` is the
// folder name and `aliases` are its members; a single name has itself as its only alias.
struct FilterEntry {
    QString name;
    bool is_group = false;
    QStringList aliases;
    // true for a plain group "(a, b)", false for a single name, absent for a tilde group
    // "(a, b)~" (which counts as false).
    std::optional<bool> components_are_distinct_for_known_txt;

    bool operator==(const FilterEntry& other) const {
        return name == other.name && is_group == other.is_group && aliases == other.aliases &&
               components_are_distinct_for_known_txt == other.components_are_distinct_for_known_txt;
    }
};

// Known-name entries have the same shape (the optional flag stays absent).
using KnownNameEntry = FilterEntry;
using FilterList = QList<FilterEntry>;

// The live character filters of a running download: the window replaces them while the
// download is paused, workers read a copy at the start of each post.
class DynamicFilterHolder {
  public:
    explicit DynamicFilterHolder(const std::optional<FilterList>& initial = std::nullopt);

    FilterList get_filters() const;
    void set_filters(const std::optional<FilterList>& filters);

  private:
    mutable std::mutex mutex_;
    FilterList filters_;
};

// A copy that shares no storage with the original, for lists handed to other threads.
FilterList detached_copy(const FilterList& entries);

// The items of the filter text, trimmed, empty ones dropped: commas end an item only outside
// parentheses, so "(a, b)~, c" is two items and an unclosed "(" keeps every later comma.
QStringList split_character_filter_items(const QString& raw_text);

// Parses the character filter field: comma-separated items, where "(a, b)" is a group filed
// into one folder "a b" but offered to the known names as separate names, and "(a, b)~" is a
// group kept as one entry everywhere. Pure; never fails; empty text gives an empty list.
FilterList _parse_character_filters(const QString& raw_text);

// The terms that select an entry: its aliases, plus a group's name when it is not one of them.
QStringList match_terms(const FilterEntry& entry);

// The known names themselves are kept by KnownNamesStore (engine/known_names.h); these are the
// Known.txt format and its sort order.

// Sorts by name without regard to case; names equal but for case keep their order.
void sort_known_names(QList<KnownNameEntry>& entries);

// Result of reading Known.txt. `log_lines` are the main-log lines in order (ending with the
// empty-list line when no entry was read); `error` is set only when the file existed but could
// not be read, for the caller's warning dialog.
struct KnownNamesReadResult {
    bool ok = true;
    bool file_found = false;
    QList<KnownNameEntry> entries;
    QStringList log_lines;
    QString error;
};

// Reads Known.txt (UTF-8, one entry per line: a name, or "(a, b, c)" for a group, whose folder
// name is made from its members). The entries come back sorted by name, case ignored.
KnownNamesReadResult read_known_names_file(const QString& path);
// The same for bytes already read (absent: the file does not exist).
KnownNamesReadResult parse_known_names_data(const std::optional<QByteArray>& data,
                                            const QString& path);
// The result of a file that exists but could not be read.
KnownNamesReadResult known_names_read_failure(const QString& path, const QString& error);

// The line that stores one entry in Known.txt (without the line feed).
QString known_names_file_line(const KnownNameEntry& entry);

// The whole file for these entries, one line each, in list order.
QByteArray known_names_file_data(const QList<KnownNameEntry>& entries);

struct KnownNamesWriteResult {
    bool ok = false;
    QByteArray data;  // what was written, when ok
    QStringList log_lines;
    QString error;
};

// Writes the entries to Known.txt in list order, atomically: the old file stays whole until
// the new one is complete.
KnownNamesWriteResult write_known_names_file(const QString& path,
                                             const QList<KnownNameEntry>& entries);
