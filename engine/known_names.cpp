/*
 * Checks candidate names and keeps the list of known names in step with a file that may also be
 * edited outside the program. Every add or effective removal changes entries_ at once and is
 * recorded in pending_. Both save and refresh_from_disk compare the file with last_seen_; when it
 * differs and can be read, they take its contents and replay pending_ on top, so neither side's
 * edits are lost. Call load first, since it sets the state later comparisons rely on. The free
 * functions hold no state, and the store's add does not call them.
 */
#include "engine/known_names.h"

#include "engine/names.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

bool has_line_break(const QString& text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// U+FEFF (the zero-width no-break space) counts at the start: as the file's first bytes it is
// taken for a byte-order mark and dropped on reading.
bool has_space_at_an_end(const QString& text) {
    return !text.isEmpty() &&
           (text.front().isSpace() || text.front() == QChar(0xFEFF) || text.back().isSpace());
}

bool same_ignoring_case(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Two terms are similar when they differ, case ignored, and one contains the other.
bool similar(const QString& a, const QString& b) {
    const QString la = a.toLower();
    const QString lb = b.toLower();
    return la != lb && (la.contains(lb) || lb.contains(la));
}

}  // namespace

// Returns the first reason found, or nothing when the entry can be stored. Aliases are looked at
// only for a group; those of a single name are ignored.
std::optional<QString> known_name_storage_problem(const QString& name, bool is_group,
                                                  const QStringList& aliases) {
    const auto problem = [&](const QString& reason) {
        return std::optional<QString>(
            QStringLiteral("'%1' cannot be kept in Known.txt: %2").arg(name, reason));
    };
    QStringList texts{name};
    if (is_group) {
        texts += aliases;
    }
    // Line breaks get their own pass before the space check because isSpace is true for them too:
    // "Ann" followed by a line feed is reported as a line break, not as a trailing space.
    for (const QString& text : texts) {
        if (has_line_break(text)) {
            return problem(QStringLiteral("a name may not contain a line break."));
        }
    }
    for (const QString& text : texts) {
        if (has_space_at_an_end(text)) {
            return problem(QStringLiteral("a name may not begin or end with a space."));
        }
    }
    if (!is_group) {
        if (name.startsWith(QLatin1Char('(')) && name.endsWith(QLatin1Char(')'))) {
            return problem(QStringLiteral(
                "a name in parentheses would be read back as a group. To add a group, write "
                "(name1, name2)~ for one entry, or (name1, name2) for separate names."));
        }
        return std::nullopt;
    }
    if (aliases.isEmpty()) {
        return problem(QStringLiteral("a group needs at least one name."));
    }
    for (const QString& alias : aliases) {
        if (alias.isEmpty()) {
            return problem(QStringLiteral("a group member may not be empty."));
        }
        // Commas separate the members on a group's line, so a member "a, b" would come back as
        // two.
        if (alias.contains(QLatin1Char(','))) {
            return problem(
                QStringLiteral("a group member may not contain a comma ('%1').").arg(alias));
        }
    }
    return std::nullopt;
}

// A group is compared with entry names only, a single name with aliases as well. With a known
// group "Ann Bea" of Ann and Bea, the single name "ann" is a DuplicateAlias of "Ann Bea", while a
// new group called "ann" clashes with nothing. The first clash in list order is returned.
std::optional<KnownNameDuplicate> find_known_name_duplicate(const QList<KnownNameEntry>& known,
                                                            const QString& name, bool is_group) {
    for (const KnownNameEntry& entry : known) {
        if (same_ignoring_case(entry.name, name)) {
            return KnownNameDuplicate{KnownNameClash::DuplicateName, entry.name};
        }
        if (!is_group) {
            for (const QString& alias : entry.aliases) {
                if (same_ignoring_case(alias, name)) {
                    return KnownNameDuplicate{KnownNameClash::DuplicateAlias, entry.name};
                }
            }
        }
    }
    return std::nullopt;
}

// Each known entry adds at most two pairs: one for the name and one for the first alias that
// resembles any of its aliases. "Ann" pairs with a known "Anna", but not with "ann", which is
// equal but for case.
QList<KnownNameSimilarity> find_similar_known_names(const QList<KnownNameEntry>& known,
                                                    const QString& name,
                                                    const QStringList& aliases) {
    QList<KnownNameSimilarity> pairs;
    for (const KnownNameEntry& entry : known) {
        for (const QString& existing : entry.aliases) {
            if (similar(name, existing)) {
                pairs.append({name, entry.name});
                break;
            }
        }
        bool found = false;
        for (const QString& alias : aliases) {
            for (const QString& existing : entry.aliases) {
                if (similar(alias, existing)) {
                    pairs.append({alias, entry.name});
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
    }
    return pairs;
}

// Finds the first member of a new group that is already the name of another entry. An entry with
// the group's own name is passed over, so a group may contain its own name.
std::optional<QString> find_group_alias_conflict(const QList<KnownNameEntry>& known,
                                                 const QString& name, bool is_group,
                                                 const QStringList& aliases) {
    if (!is_group) {
        return std::nullopt;
    }
    for (const QString& alias : aliases) {
        for (const KnownNameEntry& entry : known) {
            if (!same_ignoring_case(entry.name, name) && same_ignoring_case(alias, entry.name)) {
                return alias;
            }
        }
    }
    return std::nullopt;
}

KnownNameEntry make_known_name_entry(const QString& name, bool is_group,
                                     const QStringList& aliases) {
    KnownNameEntry entry;
    entry.name = name;
    entry.is_group = is_group;
    // Only exact repeats are dropped: Bea, ann, Ann, ann keeps Bea, ann and Ann. The stable sort
    // then leaves spellings that compare equal in the order given.
    for (const QString& alias : aliases) {
        if (!entry.aliases.contains(alias)) {
            entry.aliases.append(alias);
        }
    }
    std::stable_sort(entry.aliases.begin(), entry.aliases.end(), case_insensitive_less);
    return entry;
}

KnownNamesStore::KnownNamesStore(QString path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {}

KnownNamesStore::DiskState KnownNamesStore::look_at_file() const {
    DiskState state;
    if (!QFileInfo::exists(path_)) {
        return state;
    }
    state.exists = true;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        state.readable = false;
        state.error = file.errorString();
        return state;
    }
    state.data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        state.readable = false;
        state.error = file.errorString();
        // Bytes read before the error are dropped, so part of a file is never kept as its
        // contents.
        state.data.clear();
    }
    return state;
}

KnownNamesReadResult KnownNamesStore::parse(const DiskState& state) const {
    if (!state.exists) {
        return parse_known_names_data(std::nullopt, path_);
    }
    if (!state.readable) {
        return known_names_read_failure(path_, state.error);
    }
    return parse_known_names_data(state.data, path_);
}

// Applies the changes in the order they were made, which decides the outcome: adding a name and
// then removing it leaves it out, the reverse keeps it. Removal needs the exact spelling, while
// the check before an addition ignores case. pending_ itself is untouched, so the same changes can
// be replayed again on later contents.
void KnownNamesStore::replay_changes(QList<KnownNameEntry>& entries) const {
    for (const Change& change : pending_) {
        if (change.is_addition) {
            // An entry the file meanwhile holds already (perhaps typed in the editor) is not
            // added a second time.
            if (!find_known_name_duplicate(entries, change.entry.name, change.entry.is_group)) {
                entries.append(change.entry);
            }
        } else {
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const KnownNameEntry& entry) {
                                             return change.removed_names.contains(entry.name);
                                         }),
                          entries.end());
        }
    }
    sort_known_names(entries);
}

KnownNamesReadResult KnownNamesStore::load() {
    const DiskState state = look_at_file();
    KnownNamesReadResult result = parse(state);
    // After a failed read the list is empty, and last_seen_parsed_ stays false so that save reads
    // the file again instead of writing this empty list over it. Changes not yet saved are
    // discarded either way.
    entries_ = result.ok ? result.entries : QList<KnownNameEntry>();
    pending_.clear();
    last_seen_ = state;
    last_seen_parsed_ = result.ok;
    Q_EMIT changed();
    return result;
}

QStringList KnownNamesStore::names() const {
    QStringList out;
    out.reserve(entries_.size());
    for (const KnownNameEntry& entry : entries_) {
        out.append(entry.name);
    }
    return out;
}

void KnownNamesStore::add(const KnownNameEntry& entry) {
    entries_.append(entry);
    sort_known_names(entries_);
    pending_.append(Change{true, entry, {}});
    Q_EMIT changed();
}

int KnownNamesStore::remove_names(const QStringList& names) {
    const int before = entries_.size();
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(),
                       [&](const KnownNameEntry& entry) { return names.contains(entry.name); }),
        entries_.end());
    const int removed = before - entries_.size();
    if (removed > 0) {
        // The whole request is recorded, including names that matched nothing here, so a replay
        // also removes those if the file has gained them meanwhile.
        pending_.append(Change{false, {}, names});
        Q_EMIT changed();
    }
    return removed;
}

KnownNamesSaveResult KnownNamesStore::save() {
    KnownNamesSaveResult result;
    if (pending_.isEmpty()) {
        return result;
    }
    const DiskState state = look_at_file();
    // An unchanged file is not enough: if it could not be read last time, equal states only mean
    // it is still unreadable, and writing would destroy contents this list never took in.
    if (!(state == last_seen_ && last_seen_parsed_)) {
        // Changed outside the program since the last read or write (or unreadable then).
        const KnownNamesReadResult outside = parse(state);
        last_seen_ = state;
        last_seen_parsed_ = outside.ok;
        if (!outside.ok) {
            result.status = KnownNamesSaveResult::Status::Refused;
            result.error = QStringLiteral(
                               "the file could not be read (%1), so it was left as it is to "
                               "keep its contents.")
                               .arg(outside.error);
            result.log_lines.append(
                QStringLiteral("❌ Error saving config '%1': %2").arg(path_, result.error));
            return result;
        }
        // The merge starts from the file, not from entries_, so names deleted outside stay
        // deleted. With Ann and Bea loaded, Cy added here and Bea removed outside, the result is
        // Ann and Cy.
        QList<KnownNameEntry> merged = outside.entries;
        replay_changes(merged);
        entries_ = merged;
        result.log_lines.append(
            QStringLiteral("ℹ️ '%1' was changed outside the program; this window's additions "
                           "and deletions were applied to its new contents.")
                .arg(QFileInfo(path_).fileName()));
        Q_EMIT changed();
    }
    const KnownNamesWriteResult written = write_known_names_file(path_, entries_);
    result.log_lines += written.log_lines;
    // On failure pending_ is kept, so a later save tries again.
    if (!written.ok) {
        result.status = KnownNamesSaveResult::Status::Failed;
        result.error = written.error;
        return result;
    }
    result.status = KnownNamesSaveResult::Status::Saved;
    // Remembers the bytes just written, so the next look at the file does not take this write for
    // an outside change.
    last_seen_ = DiskState{true, true, written.data, QString()};
    last_seen_parsed_ = true;
    pending_.clear();
    return result;
}

KnownNamesRefreshResult KnownNamesStore::refresh_from_disk() {
    KnownNamesRefreshResult result;
    const DiskState state = look_at_file();
    // An unreadable file is also remembered in last_seen_, so its warning is logged once and not
    // on every call while it stays the same.
    if (state == last_seen_) {
        return result;
    }
    const KnownNamesReadResult outside = parse(state);
    last_seen_ = state;
    last_seen_parsed_ = outside.ok;
    if (!outside.ok) {
        result.log_lines.append(
            QStringLiteral("⚠️ '%1' was changed outside the program and cannot be read: %2. "
                           "The list stays as it was, and the file is not written over.")
                .arg(path_, outside.error));
        return result;
    }
    QList<KnownNameEntry> merged = outside.entries;
    // The replayed changes stay in pending_, since they are still only in memory; the next save
    // writes them.
    replay_changes(merged);
    entries_ = merged;
    result.reloaded = true;
    result.log_lines.append(
        QStringLiteral("ℹ️ Reloaded %1 known entries from %2 (changed outside the program).")
            .arg(entries_.size())
            .arg(path_));
    Q_EMIT changed();
    return result;
}
