#pragma once

// Entries of the character filter and the known names, built by hand, and a readable form of a
// list for failure messages.

#include "engine/naming/filters.h"

#include <string>

namespace filter_test {

inline KnownNameEntry known_single(const QString& name) {
    KnownNameEntry e;
    e.name = name;
    e.aliases = QStringList{name};
    return e;
}

inline KnownNameEntry known_group(const QString& name, const QStringList& aliases) {
    KnownNameEntry e;
    e.name = name;
    e.is_group = true;
    e.aliases = aliases;
    return e;
}

inline std::string describe(const FilterList& list) {
    std::string out;
    for (const FilterEntry& e : list) {
        out += "{" + e.name.toStdString() + (e.is_group ? " group" : "") + " [" +
               e.aliases.join('|').toStdString() + "] " +
               (e.components_are_distinct_for_known_txt
                    ? (*e.components_are_distinct_for_known_txt ? "distinct" : "single")
                    : "absent") +
               "} ";
    }
    return out;
}

}  // namespace filter_test
