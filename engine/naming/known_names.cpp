/*
 * Reads and writes Known.txt, checks names before they go into it, and keeps the list in memory in
 * step with the file. The free functions turn bytes into sorted entries and back, and report what
 * a line could not hold. KnownNamesStore works on snapshots of the file: load() takes one, add()
 * and remove_names() change the list and note the change as pending, and save() writes the list.
 * If the file differs from the last snapshot, save() and refresh_from_disk() parse it and replay
 * the pending changes on top. A file that cannot be read is not written over.
 */
#include "engine/naming/known_names.h"

#include "engine/naming/names.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

const QString EMPTY_LIST_LINE = QStringLiteral(
    "ℹ️ 'Known.txt' is empty or was not found. No default entries will be added.");

// Takes its argument by value, so the caller's list keeps its order. The sort is stable: texts
// equal but for case stay as they came.
QStringList sorted_case_insensitive(QStringList texts) {
    std::stable_sort(texts.begin(), texts.end(), case_insensitive_less);
    return texts;
}

// Splits decoded text into lines at "\n", "\r\n" or a lone "\r".
QStringList text_lines(const QString& text) {
    // Empty lines are kept so that the caller's line numbers match an editor's: "a\r\n\r\nb" gives
    // "a", an empty line and "b".
    QStringList lines;
    const int n = text.size();
    int start = 0;
    for (int i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) {
            continue;
        }
        lines.append(text.mid(start, i - start));
        // Steps over the "\n" of a pair, which would otherwise count as one more empty line.
        if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) {
            ++i;
        }
        start = i + 1;
    }
    // Text that ends in a line break has nothing left here, so the final break adds no empty line.
    if (start < n) {
        lines.append(text.mid(start));
    }
    return lines;
}

// Strict UTF-8 decoding: valid UTF-8 survives a round trip unchanged, anything else is
// replaced on decoding and shows up as the first differing byte.
bool decode_utf8_strict(const QByteArray& data, QString& text, QString& error) {
    text = QString::fromUtf8(data.constData(), data.size());  // a NUL byte is a character too
    const QByteArray again = text.toUtf8();
    if (again == data) {
        return true;
    }
    int offset = 0;
    // Finds the place to report. For "a" followed by byte 0xFF, the bad byte comes back as the
    // three bytes of U+FFFD, so the two differ at offset 1.
    while (offset < data.size() && offset < again.size() && data[offset] == again[offset]) {
        ++offset;
    }
    error = offset < data.size()
                ? QStringLiteral("not valid UTF-8 text (byte 0x%1 at offset %2)")
                      .arg(static_cast<uchar>(data[offset]), 2, 16, QLatin1Char('0'))
                      .arg(offset)
                : QStringLiteral("not valid UTF-8 text (cut off at the end)");
    return false;
}

// Expects a line in parentheses with at least one member. "(Bob, alice, Bob)" gives the aliases
// alice and Bob, while the name is made from the inner text as written, before duplicates are
// dropped and members sorted.
KnownNameEntry known_entry_from_line(const QString& line) {
    KnownNameEntry entry;
    const QString content = line.mid(1, line.size() - 2).trimmed();
    // Exact duplicates go; the members are then ordered without regard to case.
    QStringList distinct;
    for (const QString& member : group_members(content)) {
        // Compared with case, so "Bob" and "bob" both remain.
        if (!distinct.contains(member)) {
            distinct.append(member);
        }
    }
    // Works on a copy of the text because replace() edits in place.
    entry.name = clean_folder_name(QString(content).replace(QLatin1Char(','), QLatin1Char(' ')));
    entry.is_group = true;
    entry.aliases = sorted_case_insensitive(distinct);
    return entry;
}

}  // namespace

KnownNamesReadResult read_known_names_file(const QString& path) {
    if (!QFileInfo::exists(path)) {
        // A missing file is no error: the parser gets no data and answers with an empty list and a
        // note.
        return parse_known_names_data(std::nullopt, path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return known_names_read_failure(path, file.errorString());
    }
    const QByteArray data = file.readAll();
    // readAll() itself cannot report a failure; without this check a reading that broke off would
    // pass for a shorter list.
    if (file.error() != QFileDevice::NoError) {
        return known_names_read_failure(path, file.errorString());
    }
    return parse_known_names_data(data, path);
}

// The one form in which failures to open, read or decode are told. `file_found` is true since
// these arise only with a file that is there, and no entries are returned.
KnownNamesReadResult known_names_read_failure(const QString& path, const QString& error) {
    KnownNamesReadResult result;
    result.file_found = true;
    result.ok = false;
    result.error = error;
    result.log_lines.append(QStringLiteral("❌ Error loading config '%1': %2").arg(path, error));
    result.log_lines.append(EMPTY_LIST_LINE);
    return result;
}

KnownNamesReadResult parse_known_names_data(const std::optional<QByteArray>& file_data,
                                            const QString& path) {
    KnownNamesReadResult result;
    // An absent value means there is no file; an empty byte array is a file without names, and
    // that one is parsed.
    if (!file_data) {
        result.log_lines.append(
            QStringLiteral("ℹ️ Config file '%1' not found. It will be created on save.")
                .arg(path));
        result.log_lines.append(EMPTY_LIST_LINE);
        return result;
    }
    result.file_found = true;
    QByteArray data = *file_data;
    // Editors on some systems put a byte-order mark first; it is not part of the first name.
    if (data.startsWith("\xEF\xBB\xBF")) {
        data.remove(0, 3);
    }
    QString text;
    QString decode_error;
    // One bad byte rejects the whole file. Otherwise names with replacement characters would enter
    // the list, and a later save would write them over the real ones.
    if (!decode_utf8_strict(data, text, decode_error)) {
        return known_names_read_failure(path, decode_error);
    }

    int line_number = 0;
    for (const QString& raw_line : text_lines(text)) {
        // Counted before blank lines are skipped, so the warning below names the line as an editor
        // shows it.
        ++line_number;
        // A zero-width no-break space before a name is dropped like white space: on the first
        // line it cannot be told from a byte-order mark, so no name may start with one.
        QString line = raw_line.trimmed();
        // Repeats because several of them may stand in a row, with white space between.
        while (line.startsWith(QChar(0xFEFF))) {
            line = line.mid(1).trimmed();
        }
        if (line.isEmpty()) {
            continue;
        }
        if (line.startsWith(QLatin1Char('(')) && line.endsWith(QLatin1Char(')')) &&
            line.size() >= 2) {
            // "()" or "( , )" has no member to match, so it is skipped with a warning while the
            // remaining lines still load.
            if (group_members(line.mid(1, line.size() - 2)).isEmpty()) {
                result.log_lines.append(
                    QStringLiteral("⚠️ Empty group found in Known.txt on line %1: '%2'")
                        .arg(line_number)
                        .arg(line));
                continue;
            }
            result.entries.append(known_entry_from_line(line));
        } else {
            // Lines that do not both open with "(" and close with ")" are single names. The filter
            // field's tilde form has no meaning here: "(a, b)~" would be read as one name.
            KnownNameEntry entry;
            entry.name = line;
            entry.aliases = QStringList{line};
            result.entries.append(entry);
        }
    }
    // The order of the lines is not kept; the next save writes them sorted.
    sort_known_names(result.entries);
    result.log_lines.append(QStringLiteral("ℹ️ Loaded %1 known entries from %2")
                                .arg(result.entries.size())
                                .arg(path));
    if (result.entries.isEmpty()) {
        result.log_lines.append(EMPTY_LIST_LINE);
    }
    return result;
}

// A group's own name is not written: the line holds the members alone, as in "(alice, Bob)", and
// reading makes a name from them again.
QString known_names_file_line(const KnownNameEntry& entry) {
    if (entry.is_group) {
        return QLatin1Char('(') + sorted_case_insensitive(entry.aliases).join(QLatin1String(", ")) +
               QLatin1Char(')');
    }
    return entry.name;
}

QByteArray known_names_file_data(const QList<KnownNameEntry>& entries) {
    QByteArray data;
    for (const KnownNameEntry& entry : entries) {
        data += known_names_file_line(entry).toUtf8();
        // The last line ends in a break as well, and an empty list gives an empty file.
        data += '\n';
    }
    return data;
}

KnownNamesWriteResult write_known_names_file(const QString& path,
                                             const QList<KnownNameEntry>& entries) {
    KnownNamesWriteResult result;
    // Returns a copy of `result` with the error filled in, so each failing step below can leave
    // with a single return.
    const auto fail = [&](const QString& error) {
        result.ok = false;
        result.error = error;
        result.log_lines.append(QStringLiteral("❌ Error saving config '%1': %2").arg(path, error));
        return result;
    };

    const QByteArray data = known_names_file_data(entries);
    // The new contents go to a temporary file beside Known.txt that replaces it only once
    // complete, so a crash or a full disk never leaves a cut-off list behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(file.errorString());
    }
    if (file.write(data) != data.size()) {
        // Fetched before the cancelling, which may change the error that the file object reports.
        const QString error = file.errorString();
        file.cancelWriting();
        return fail(error);
    }
    // Known.txt is replaced here and not earlier; a failed commit leaves the old file in place.
    if (!file.commit()) {
        return fail(file.errorString());
    }
    result.ok = true;
    // Handed back so the store can remember exactly the bytes it put on disk.
    result.data = data;
    result.log_lines.append(
        QStringLiteral("💾 Saved %1 known entries to %2").arg(entries.size()).arg(path));
    return result;
}

namespace {

bool has_line_break(const QString& text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// U+FEFF (the zero-width no-break space) counts at the start: as the file's first bytes it is
// taken for a byte-order mark and dropped on reading.
bool has_space_at_an_end(const QString& text) {
    // The empty test comes first because front() and back() need at least one character.
    return !text.isEmpty() &&
           (text.front().isSpace() || text.front() == QChar(0xFEFF) || text.back().isSpace());
}

bool same_ignoring_case(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Two terms are similar when they differ, case ignored, and one contains the other.
bool similar(const QString& a, const QString& b) {
    // "Ann" and "Anna" are similar; "Ann" and "ann" are not, being the same name.
    const QString la = a.toLower();
    const QString lb = b.toLower();
    return la != lb && (la.contains(lb) || lb.contains(la));
}

}  // namespace

// Refuses what would not come back from the file as it went in, since the format has one entry per
// line, no escapes, and trims white space. The text returned is the message for the user; no value
// means no problem was found.
std::optional<QString> known_name_storage_problem(const QString& name, bool is_group,
                                                  const QStringList& aliases) {
    const auto problem = [&](const QString& reason) {
        return std::optional<QString>(
            QStringLiteral("'%1' cannot be kept in Known.txt: %2").arg(name, reason));
    };
    // For a single name the aliases are not looked at, as only the name is written.
    QStringList texts{name};
    if (is_group) {
        texts += aliases;
    }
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
        // "(Ann)" would be read back as a group with the member Ann.
        if (name.startsWith(QLatin1Char('(')) && name.endsWith(QLatin1Char(')'))) {
            return problem(QStringLiteral(
                "a name in parentheses would be read back as a group. To add a group, write "
                "(name1, name2)~ for one entry, or (name1, name2) for separate names."));
        }
        return std::nullopt;
    }
    // Would be written as "()", which the reader skips with a warning, so the entry would vanish.
    if (aliases.isEmpty()) {
        return problem(QStringLiteral("a group needs at least one name."));
    }
    for (const QString& alias : aliases) {
        if (alias.isEmpty()) {
            return problem(QStringLiteral("a group member may not be empty."));
        }
        // The comma separates members: "a,b" would be read back as the two members a and b.
        if (alias.contains(QLatin1Char(','))) {
            return problem(
                QStringLiteral("a group member may not contain a comma ('%1').").arg(alias));
        }
    }
    return std::nullopt;
}

// Goes entry by entry and returns the first clash, so an alias of an early entry is reported
// before an equal name further down. The name returned is that of the listed entry, in its own
// spelling.
std::optional<KnownNameDuplicate> find_known_name_duplicate(const QList<KnownNameEntry>& known,
                                                            const QString& name, bool is_group) {
    for (const KnownNameEntry& entry : known) {
        if (same_ignoring_case(entry.name, name)) {
            return KnownNameDuplicate{KnownNameClash::DuplicateName, entry.name};
        }
        // Only a single name is held against the aliases; a group may be named like a member of
        // another entry.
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

// Gives at most two pairs for a known entry: one for the new name and one for the first new alias
// that is similar, however many more would match.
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
            // Leaves the alias loop too, since the inner break ends only the walk over the entry's
            // own aliases.
            if (found) {
                break;
            }
        }
    }
    return pairs;
}

std::optional<QString> find_group_alias_conflict(const QList<KnownNameEntry>& known,
                                                 const QString& name, bool is_group,
                                                 const QStringList& aliases) {
    if (!is_group) {
        return std::nullopt;
    }
    for (const QString& alias : aliases) {
        for (const KnownNameEntry& entry : known) {
            // An entry that bears the group's own name does not count as a conflict. With "Ann"
            // known on its own, a new group of Ann and Bea is answered with "Ann".
            if (!same_ignoring_case(entry.name, name) && same_ignoring_case(alias, entry.name)) {
                return alias;
            }
        }
    }
    return std::nullopt;
}

// Drops exact duplicates and sorts as the reader does, so the members are in the order they have
// after a save and a load. The flag for distinct components stays absent.
KnownNameEntry make_known_name_entry(const QString& name, bool is_group,
                                     const QStringList& aliases) {
    KnownNameEntry entry;
    entry.name = name;
    entry.is_group = is_group;
    for (const QString& alias : aliases) {
        if (!entry.aliases.contains(alias)) {
            entry.aliases.append(alias);
        }
    }
    std::stable_sort(entry.aliases.begin(), entry.aliases.end(), case_insensitive_less);
    return entry;
}

// Stores the path without touching the file; the names come with load().
KnownNamesStore::KnownNamesStore(QString path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {}

// A snapshot holds the file's bytes rather than its time stamp, so rewriting the file with the
// same contents does not look like a change.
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
        // What was read before the failure is dropped, so a partial file is neither parsed nor
        // compared.
        state.data.clear();
    }
    return state;
}

// Works from the snapshot and does not read the file again, so the entries always belong to the
// bytes that `last_seen_` remembers.
KnownNamesReadResult KnownNamesStore::parse(const DiskState& state) const {
    if (!state.exists) {
        return parse_known_names_data(std::nullopt, path_);
    }
    if (!state.readable) {
        return known_names_read_failure(path_, state.error);
    }
    return parse_known_names_data(state.data, path_);
}

// Applies the changes in the order they were made, which matters when a name was added and then
// removed. With Ann added and Bob removed, a file that now holds Bob and Cid becomes Ann and Cid.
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
                                             // Matches the exact name, case included, as
                                             // remove_names() does; a name the file no longer
                                             // holds is simply not found.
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
    // After a failed reading the list is empty, but the flag set below keeps save() from writing
    // that empty list over the file.
    entries_ = result.ok ? result.entries : QList<KnownNameEntry>();
    // Loading starts afresh: additions and deletions not yet saved are given up.
    pending_.clear();
    last_seen_ = state;
    last_seen_parsed_ = result.ok;
    // Sent after the members are set, so a slot that asks the store sees the new list.
    Q_EMIT changed();
    return result;
}

// Changes the list in memory only; save() writes it. Neither duplicates nor unstorable names are
// checked for here, so that has to happen before the call.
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
    // When nothing matched, no change is noted and save() finds nothing to write.
    if (removed > 0) {
        pending_.append(Change{false, {}, names});
        Q_EMIT changed();
    }
    return removed;
}

KnownNamesSaveResult KnownNamesStore::save() {
    KnownNamesSaveResult result;
    // Without pending changes the file is not even looked at; picking up outside edits is then
    // left to refresh_from_disk().
    if (pending_.isEmpty()) {
        return result;
    }
    const DiskState state = look_at_file();
    // If the file is as last seen and was readable, `entries_` is already its contents plus the
    // pending changes and can be written directly. The flag is needed as well: a broken file that
    // stays the same equals its snapshot, yet must not be overwritten.
    if (!(state == last_seen_ && last_seen_parsed_)) {
        // Changed outside the program since the last read or write (or unreadable then).
        const KnownNamesReadResult outside = parse(state);
        last_seen_ = state;
        last_seen_parsed_ = outside.ok;
        if (!outside.ok) {
            // `pending_` is kept, so a later save() tries again and succeeds once the file can be
            // read.
            result.status = KnownNamesSaveResult::Status::Refused;
            result.error = QStringLiteral(
                               "the file could not be read (%1), so it was left as it is to "
                               "keep its contents.")
                               .arg(outside.error);
            result.log_lines.append(
                QStringLiteral("❌ Error saving config '%1': %2").arg(path_, result.error));
            return result;
        }
        // Starts from the file's present contents, so names added outside survive the write and
        // names deleted outside do not return.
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
    // The pending changes and the old snapshot stay in place, so the next save() repeats the
    // attempt.
    if (!written.ok) {
        result.status = KnownNamesSaveResult::Status::Failed;
        result.error = written.error;
        return result;
    }
    result.status = KnownNamesSaveResult::Status::Saved;
    // Taken from the written bytes, so the next look at the file does not mistake the store's own
    // write for an outside change.
    last_seen_ = DiskState{true, true, written.data, QString()};
    last_seen_parsed_ = true;
    pending_.clear();
    return result;
}

KnownNamesRefreshResult KnownNamesStore::refresh_from_disk() {
    KnownNamesRefreshResult result;
    const DiskState state = look_at_file();
    if (state == last_seen_) {
        return result;
    }
    const KnownNamesReadResult outside = parse(state);
    // Remembered before the outcome is checked, so an unreadable file is reported once and not at
    // each refresh while it stays the same.
    last_seen_ = state;
    last_seen_parsed_ = outside.ok;
    if (!outside.ok) {
        result.log_lines.append(
            QStringLiteral("⚠️ '%1' was changed outside the program and cannot be read: %2. "
                           "The list stays as it was, and the file is not written over.")
                .arg(path_, outside.error));
        // Unlike load(), this keeps the current entries, and with them the changes not yet saved.
        return result;
    }
    QList<KnownNameEntry> merged = outside.entries;
    // The changes stay pending, as they are now in the list but not yet in the file; the next
    // save() writes them.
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
