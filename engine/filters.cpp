/*
 * Turns filter text and the contents of Known.txt into lists of name entries, hands filter lists
 * between threads, and writes the known names back. Filter text is first cut into items at its
 * outer commas, and each item then becomes a plain entry or a group. Known.txt is read whole,
 * checked as UTF-8, split into lines and parsed into entries sorted by name; saving runs the other
 * way, one line per entry. Reading and writing print nothing themselves: their results carry the
 * log lines and the error for the caller. The state shared between threads is the list in
 * DynamicFilterHolder, guarded by its mutex and deep-copied on the way in and out.
 */
#include "engine/filters.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

#include "engine/names.h"

namespace {

// Logged whenever a read ends without entries: the file is missing, it could not be read or
// decoded, or it holds no usable line.
const QString EMPTY_LIST_LINE = QStringLiteral(
    "ℹ️ 'Known.txt' is empty or was not found. No default entries will be added.");

// Members of a group's inner text: split at every comma, trimmed, empty ones dropped.
QStringList group_members(const QString& content) {
    QStringList members;
    for (const QString& part : content.split(QLatin1Char(','))) {
        const QString member = part.trimmed();
        if (!member.isEmpty()) {
            members.append(member);
        }
    }
    return members;
}

// Items of the filter text: commas end an item only outside parentheses, so an unclosed "("
// keeps every later comma inside its item.
}  // namespace

// "(a, b)~, c" gives "(a, b)~" and "c": the closing parenthesis does not end the item, so a "~"
// behind it stays attached for _parse_character_filters to see.
QStringList split_character_filter_items(const QString& raw_text) {
    QStringList items;
    QString buffer;
    bool inside_group = false;
    // Blank items are dropped here, so doubled or trailing commas produce nothing.
    const auto keep_buffer = [&]() {
        const QString item = buffer.trimmed();
        if (!item.isEmpty()) {
            items.append(item);
        }
        buffer.clear();
    };
    for (const QChar c : raw_text) {
        // Groups do not nest: a second "(" is plain text and the first ")" closes the group, so
        // "(a (b), c)" splits into "(a (b)" and "c)".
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
    // The last item has no comma behind it, so it must be flushed here; an unclosed group ends up
    // here as well.
    keep_buffer();
    return items;
}

namespace {

// Sorts its own copy. The sort is stable, so texts that differ only in case keep the order they
// came in.
QStringList sorted_case_insensitive(QStringList texts) {
    std::stable_sort(texts.begin(), texts.end(), case_insensitive_less);
    return texts;
}

// Splits decoded text into lines at "\n", "\r\n" or a lone "\r".
QStringList text_lines(const QString& text) {
    // Blank lines in the middle are kept as empty texts, because the parser counts lines for its
    // warnings. A line break at the very end adds no further line.
    QStringList lines;
    const int n = text.size();
    int start = 0;
    for (int i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) {
            continue;
        }
        lines.append(text.mid(start, i - start));
        // Steps over the "\n" of a "\r\n" pair; otherwise each such pair would yield an extra
        // empty line and shift the line numbers.
        if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) {
            ++i;
        }
        start = i + 1;
    }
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
    // For the bytes "ab" followed by 0xFF, decoding puts U+FFFD in place of the last byte, which
    // encodes again as EF BF BD. The first difference is at offset 2, so the error names byte 0xff
    // at offset 2.
    int offset = 0;
    while (offset < data.size() && offset < again.size() && data[offset] == again[offset]) {
        ++offset;
    }
    // The second message applies when all of `data` matches and the re-encoded text merely goes on
    // longer. The cast to uchar keeps bytes from 0x80 up from being printed as negative numbers
    // where char is signed.
    error = offset < data.size()
                ? QStringLiteral("not valid UTF-8 text (byte 0x%1 at offset %2)")
                      .arg(static_cast<uchar>(data[offset]), 2, 16, QLatin1Char('0'))
                      .arg(offset)
                : QStringLiteral("not valid UTF-8 text (cut off at the end)");
    return false;
}

// Expects a line that starts with "(" and ends with ")" and has at least one member. For "(B, a,
// B)" the aliases become "a", "B", while the name is built from the whole inner text, in file
// order and with the repeat still in it.
KnownNameEntry known_entry_from_line(const QString& line) {
    KnownNameEntry entry;
    const QString content = line.mid(1, line.size() - 2).trimmed();
    // Exact duplicates go; the members are then ordered without regard to case.
    QStringList distinct;
    for (const QString& member : group_members(content)) {
        if (!distinct.contains(member)) {
            distinct.append(member);
        }
    }
    entry.name = clean_folder_name(QString(content).replace(QLatin1Char(','), QLatin1Char(' ')));
    entry.is_group = true;
    entry.aliases = sorted_case_insensitive(distinct);
    return entry;
}

// A copy that shares no storage with the original. Qt's implicitly shared containers would
// otherwise let the holder and every worker's copy point at the same alias lists, and a worker
// that edits its copy would then detach from memory the GUI thread is releasing.
QString detached(const QString& text) {
    // Building from a pointer and a size forces a real copy of the characters, and the first case
    // keeps a null text null instead of merely empty.
    return text.isNull() ? QString() : QString(text.constData(), text.size());
}

}  // namespace

// Fields are copied one by one, so a field added to FilterEntry must be added here too, or it is
// silently lost each time filters pass through DynamicFilterHolder.
FilterList detached_copy(const FilterList& entries) {
    FilterList copy;
    copy.reserve(entries.size());
    for (const FilterEntry& entry : entries) {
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

// No list at all is treated like an empty one, here and in set_filters.
DynamicFilterHolder::DynamicFilterHolder(const std::optional<FilterList>& initial)
    : filters_(initial ? detached_copy(*initial) : FilterList()) {}

FilterList DynamicFilterHolder::get_filters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is complete before the lock is released, so the caller's list stays as it is when
    // set_filters runs later.
    return detached_copy(filters_);
}

void DynamicFilterHolder::set_filters(const std::optional<FilterList>& filters) {
    // The deep copy is made before the lock is taken, so readers wait only for the swap. The old
    // list ends up in `copy`, which is destroyed after the lock guard and so is freed outside the
    // lock.
    FilterList copy = filters ? detached_copy(*filters) : FilterList();
    std::lock_guard<std::mutex> lock(mutex_);
    filters_.swap(copy);
}

// "(a, b)" and "(a, b)~" both give a group named "a b" with the aliases "a" and "b"; they differ
// only in components_are_distinct_for_known_txt, which the form without "~" sets to true. Members
// are neither sorted nor freed of duplicates, unlike those of Known.txt.
FilterList _parse_character_filters(const QString& raw_text) {
    FilterList entries;
    for (const QString& raw_item : split_character_filter_items(raw_text)) {
        const QString item = raw_item.trimmed();
        const bool opens = item.startsWith(QLatin1Char('('));
        if (opens && item.size() >= 3 && item.endsWith(QLatin1String(")~"))) {
            const QStringList members = group_members(item.mid(1, item.size() - 3).trimmed());
            // A group without a usable member, such as "( , )~", yields no entry at all.
            if (!members.isEmpty()) {
                FilterEntry entry;
                entry.name = members.join(QLatin1Char(' '));
                entry.is_group = true;
                entry.aliases = members;
                entries.append(entry);
            }
        } else if (opens && item.size() >= 2 && item.endsWith(QLatin1Char(')'))) {
            const QStringList members = group_members(item.mid(1, item.size() - 2).trimmed());
            if (!members.isEmpty()) {
                FilterEntry entry;
                entry.name = members.join(QLatin1Char(' '));
                entry.is_group = true;
                entry.aliases = members;
                entry.components_are_distinct_for_known_txt = true;
                entries.append(entry);
            }
        } else {
            // Whatever is not a complete group is taken literally, parentheses included: "(a, b"
            // or "(a) b" becomes one plain name.
            FilterEntry entry;
            entry.name = item;
            entry.aliases = QStringList{item};
            entry.components_are_distinct_for_known_txt = false;
            entries.append(entry);
        }
    }
    return entries;
}

QStringList match_terms(const FilterEntry& entry) {
    QStringList terms = entry.aliases;
    // A group also matches by its joined name: "(a, b)" gives the terms "a", "b" and "a b". A
    // group of one member already has its name among the aliases, so it is not added twice.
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

KnownNamesReadResult read_known_names_file(const QString& path) {
    // A missing file is a normal start and not an error, so it is told apart from one that exists
    // but cannot be opened.
    if (!QFileInfo::exists(path)) {
        return parse_known_names_data(std::nullopt, path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return known_names_read_failure(path, file.errorString());
    }
    const QByteArray data = file.readAll();
    // readAll() returns what it got even when reading breaks off, so the error must be checked
    // before parsing; otherwise a partial list would pass for the whole one.
    if (file.error() != QFileDevice::NoError) {
        return known_names_read_failure(path, file.errorString());
    }
    return parse_known_names_data(data, path);
}

KnownNamesReadResult known_names_read_failure(const QString& path, const QString& error) {
    KnownNamesReadResult result;
    // Set although nothing was loaded, so the caller can tell an unreadable file from a missing
    // one. Undecodable contents end here too.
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
    if (!decode_utf8_strict(data, text, decode_error)) {
        return known_names_read_failure(path, decode_error);
    }

    int line_number = 0;
    for (const QString& raw_line : text_lines(text)) {
        // Counted before any line is skipped, so the number in a warning matches what an editor
        // shows.
        ++line_number;
        // A zero-width no-break space before a name is dropped like white space: on the first
        // line it cannot be told from a byte-order mark, so no name may start with one.
        QString line = raw_line.trimmed();
        while (line.startsWith(QChar(0xFEFF))) {
            line = line.mid(1).trimmed();
        }
        if (line.isEmpty()) {
            continue;
        }
        if (line.startsWith(QLatin1Char('(')) && line.endsWith(QLatin1Char(')')) &&
            line.size() >= 2) {
            if (group_members(line.mid(1, line.size() - 2)).isEmpty()) {
                result.log_lines.append(
                    QStringLiteral("⚠️ Empty group found in Known.txt on line %1: '%2'")
                        .arg(line_number)
                        .arg(line));
                continue;
            }
            result.entries.append(known_entry_from_line(line));
        } else {
            // A line without enclosing parentheses is one name as a whole, commas included: "a, b"
            // is a single entry here, though the filter text would make two of it.
            KnownNameEntry entry;
            entry.name = line;
            entry.aliases = QStringList{line};
            result.entries.append(entry);
        }
    }
    sort_known_names(result.entries);
    result.log_lines.append(QStringLiteral("ℹ️ Loaded %1 known entries from %2")
                                .arg(result.entries.size())
                                .arg(path));
    if (result.entries.isEmpty()) {
        result.log_lines.append(EMPTY_LIST_LINE);
    }
    return result;
}

QString known_names_file_line(const KnownNameEntry& entry) {
    if (entry.is_group) {
        // Only the members are written; the group's name is not stored and is built again from the
        // line on the next read.
        return QLatin1Char('(') + sorted_case_insensitive(entry.aliases).join(QLatin1String(", ")) +
               QLatin1Char(')');
    }
    return entry.name;
}

QByteArray known_names_file_data(const QList<KnownNameEntry>& entries) {
    QByteArray data;
    for (const KnownNameEntry& entry : entries) {
        data += known_names_file_line(entry).toUtf8();
        // Every entry ends its line, the last one too, and an empty list gives an empty file.
        data += '\n';
    }
    return data;
}

KnownNamesWriteResult write_known_names_file(const QString& path,
                                             const QList<KnownNameEntry>& entries) {
    KnownNamesWriteResult result;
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
        // The message is fetched first because cancelWriting() sets an error of its own on the
        // file.
        const QString error = file.errorString();
        file.cancelWriting();
        return fail(error);
    }
    // Buffered data may reach the disk only now, so a successful write() is not enough; when
    // commit() fails, the existing Known.txt stays as it was.
    if (!file.commit()) {
        return fail(file.errorString());
    }
    result.ok = true;
    // Exactly the bytes now in the file, handed back only after a successful commit.
    result.data = data;
    result.log_lines.append(
        QStringLiteral("💾 Saved %1 known entries to %2").arg(entries.size()).arg(path));
    return result;
}
