#pragma once

// Character filters and known names: the entry records shared by the filter field, the
// known-names list (Known.txt) and the workers.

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
               components_are_distinct_for_known_txt ==
                   other.components_are_distinct_for_known_txt;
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
