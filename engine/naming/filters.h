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

// The members of a group's inner text ("a, b"): split at every comma, trimmed, empty ones
// dropped.
QStringList group_members(const QString& content);

// Parses the character filter field: comma-separated items, where "(a, b)" is a group filed
// into one folder "a b" but offered to the known names as separate names, and "(a, b)~" is a
// group kept as one entry everywhere. Pure; never fails; empty text gives an empty list.
FilterList _parse_character_filters(const QString& raw_text);

// The terms that select an entry: its aliases, plus a group's name when it is not one of them.
QStringList match_terms(const FilterEntry& entry);

// The known names themselves are kept by KnownNamesStore (engine/naming/known_names.h); these are
// the Known.txt format and its sort order.

// Sorts by name without regard to case; names equal but for case keep their order.
void sort_known_names(QList<KnownNameEntry>& entries);
