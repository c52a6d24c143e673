/*
 * Turns the text of the filter field into entries and keeps the live list that the window and the
 * workers share. The text is first split into items at the commas outside groups, then each item
 * becomes a group or a single name, and match_terms() gives the texts to look for. The holder
 * guards its list with a mutex and hands out copies without shared storage, so a worker keeps the
 * list it read while the window sets another.
 */
#include "engine/naming/filters.h"

#include <algorithm>

#include "engine/naming/names.h"

namespace {

// Items of the filter text: commas end an item only outside parentheses, so an unclosed "("
// keeps every later comma inside its item.
}  // namespace

// Members of a group's inner text: split at every comma, trimmed, empty ones dropped.
QStringList group_members(const QString& content) {
    // Order and duplicates are kept: "b, , a, b" gives b, a, b. A result without members is how
    // callers recognise an empty group.
    QStringList members;
    for (const QString& part : content.split(QLatin1Char(','))) {
        const QString member = part.trimmed();
        if (!member.isEmpty()) {
            members.append(member);
        }
    }
    return members;
}

// One pass with a single flag, so groups do not nest: a second "(" is plain text and the first ")"
// closes the group. "((a), b)" therefore gives the items "((a)" and "b)".
QStringList split_character_filter_items(const QString& raw_text) {
    QStringList items;
    QString buffer;
    bool inside_group = false;
    const auto keep_buffer = [&]() {
        const QString item = buffer.trimmed();
        if (!item.isEmpty()) {
            items.append(item);
        }
        buffer.clear();
    };
    for (const QChar c : raw_text) {
        if (c == QLatin1Char('(') && !inside_group) {
            inside_group = true;
            buffer += c;
        } else if (c == QLatin1Char(')') && inside_group) {
            inside_group = false;
            buffer += c;
        } else if (c == QLatin1Char(',') && !inside_group) {
            keep_buffer();
        } else {
            buffer += c;
        }
    }
    // The last item has no comma behind it and would be lost without this call.
    keep_buffer();
    return items;
}

namespace {

// A copy that shares no storage with the original. Qt's implicitly shared containers would
// otherwise let the holder and every worker's copy point at the same alias lists, and a worker
// that edits its copy would then detach from memory the GUI thread is releasing.
QString detached(const QString& text) {
    // Building from the character pointer and size forces a real copy; a null text stays null
    // instead of becoming an empty one.
    return text.isNull() ? QString() : QString(text.constData(), text.size());
}

}  // namespace

FilterList detached_copy(const FilterList& entries) {
    FilterList copy;
    copy.reserve(entries.size());
    for (const FilterEntry& entry : entries) {
        // Entries are rebuilt field by field, so a field added to FilterEntry must be copied here
        // as well, or the holder and its readers lose it.
        FilterEntry e;
        e.name = detached(entry.name);
        e.is_group = entry.is_group;
        e.aliases.reserve(entry.aliases.size());
        for (const QString& alias : entry.aliases) {
            e.aliases.append(detached(alias));
        }
        e.components_are_distinct_for_known_txt = entry.components_are_distinct_for_known_txt;
        copy.append(e);
    }
    return copy;
}

DynamicFilterHolder::DynamicFilterHolder(const std::optional<FilterList>& initial)
    : filters_(initial ? detached_copy(*initial) : FilterList()) {}

FilterList DynamicFilterHolder::get_filters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is complete before the lock is released, so set_filters() cannot replace the list
    // halfway through it.
    return detached_copy(filters_);
}

void DynamicFilterHolder::set_filters(const std::optional<FilterList>& filters) {
    // Copied before the lock is taken, so readers wait for a swap and not for the copying.
    FilterList copy = filters ? detached_copy(*filters) : FilterList();
    std::lock_guard<std::mutex> lock(mutex_);
    // After the swap `copy` holds the old list. It was declared before the lock, so it is
    // destroyed after the unlock and the freeing holds up no reader.
    filters_.swap(copy);
}

FilterList _parse_character_filters(const QString& raw_text) {
    FilterList entries;
    for (const QString& raw_item : split_character_filter_items(raw_text)) {
        const QString item = raw_item.trimmed();
        const bool opens = item.startsWith(QLatin1Char('('));
        // The smallest tilde group is "()~", three characters. For "(a, b)~" the size is 7, and
        // mid(1, 4) leaves "a, b"; the entry is named "a b" and its flag stays absent.
        if (opens && item.size() >= 3 && item.endsWith(QLatin1String(")~"))) {
            const QStringList members = group_members(item.mid(1, item.size() - 3).trimmed());
            if (!members.isEmpty()) {
                FilterEntry entry;
                entry.name = members.join(QLatin1Char(' '));
                entry.is_group = true;
                entry.aliases = members;
                entries.append(entry);
            }
        } else if (opens && item.size() >= 2 && item.endsWith(QLatin1Char(')'))) {
            const QStringList members = group_members(item.mid(1, item.size() - 2).trimmed());
            // "()" or "(,)" gives no entry at all, rather than a group that has an empty name.
            if (!members.isEmpty()) {
                FilterEntry entry;
                entry.name = members.join(QLatin1Char(' '));
                entry.is_group = true;
                entry.aliases = members;
                entry.components_are_distinct_for_known_txt = true;
                entries.append(entry);
            }
        } else {
            // Whatever is not a complete group is taken literally, an unclosed "(a, b" with its
            // bracket and comma included.
            FilterEntry entry;
            entry.name = item;
            entry.aliases = QStringList{item};
            entry.components_are_distinct_for_known_txt = false;
            entries.append(entry);
        }
    }
    return entries;
}

// "(a, b)" yields a, b and "a b". The group "(a)" is named like its member, so the term is not
// listed twice.
QStringList match_terms(const FilterEntry& entry) {
    QStringList terms = entry.aliases;
    if (entry.is_group && !entry.aliases.contains(entry.name)) {
        terms.append(entry.name);
    }
    return terms;
}

void sort_known_names(QList<KnownNameEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const KnownNameEntry& a, const KnownNameEntry& b) {
                         return case_insensitive_less(a.name, b.name);
                     });
}
