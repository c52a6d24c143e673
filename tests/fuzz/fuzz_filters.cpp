// The character filter text and Known.txt: the filter field parsed into entries, the entries
// that may be kept written to Known.txt and read back, and any Known.txt read, written and
// read again.

#include "fuzz_support.h"

#include "engine/naming/filters.h"
#include "engine/naming/known_names.h"

#include <QSet>

namespace {

// Comparing as sets leaves the order and repeats of aliases out of the comparison.
QSet<QString> set_of(const QStringList& texts) {
    return QSet<QString>(texts.begin(), texts.end());
}

// Takes the filter text through two stages, first the split into items, then the parsed entries,
// and holds each result against the text it came from. Entries that Known.txt can store then go
// through a write and a read on their own, so a failure points at one entry and not at a whole
// list.
void check_filter_text(const QString& text) {
    const QStringList items = split_character_filter_items(text);
    for (const QString& item : items) {
        FUZZ_CHECK(!item.isEmpty() && item == item.trimmed(), "an untrimmed or empty item");
        FUZZ_CHECK(text.contains(item), "an item that is not a piece of the text");
    }
    const FilterList entries = _parse_character_filters(text);
    // An item may yield no entry, but one item must not turn into several.
    FUZZ_CHECK(entries.size() <= items.size(), "more entries than items");
    for (const FilterEntry& entry : entries) {
        FUZZ_CHECK(!entry.name.isEmpty(), "an entry without a name");
        FUZZ_CHECK(!entry.aliases.isEmpty(), "an entry without aliases");
        for (const QString& alias : entry.aliases) {
            FUZZ_CHECK(!alias.isEmpty() && alias == alias.trimmed(), "an untrimmed alias");
            FUZZ_CHECK(text.contains(alias), "an alias that is not a piece of the text");
            // An alias has to be among the terms the entry matches with, otherwise the user would
            // type a name that has no effect.
            FUZZ_CHECK(match_terms(entry).contains(alias), "an alias that selects nothing");
        }
        // A single name carries exactly one alias, the name itself, while a group's name may
        // differ from its members.
        if (!entry.is_group) {
            FUZZ_CHECK(entry.aliases == QStringList{entry.name}, "a single name's aliases");
        } else {
            for (const QString& alias : entry.aliases) {
                FUZZ_CHECK(!alias.contains(QLatin1Char(',')), "a group member with a comma");
            }
        }

        // An entry Known.txt can keep comes back from it as it was kept.
        if (known_name_storage_problem(entry.name, entry.is_group, entry.aliases)) {
            continue;
        }
        const KnownNameEntry kept =
            make_known_name_entry(entry.name, entry.is_group, entry.aliases);
        // The file is written with this one entry only, so whatever is read back can come from
        // nowhere else.
        const QByteArray data = known_names_file_data({kept});
        const KnownNamesReadResult back = parse_known_names_data(data, QStringLiteral("Known.txt"));
        FUZZ_CHECK(back.ok, "a written entry could not be read");
        FUZZ_CHECK(back.entries.size() == 1, "a written entry read back as several or none");
        // The size check has to come first, since first() needs a list that is not empty.
        const KnownNameEntry& read = back.entries.first();
        FUZZ_CHECK(read.is_group == kept.is_group, "a group read back as a name or back");
        FUZZ_CHECK(set_of(read.aliases) == set_of(kept.aliases), "other aliases read back");
        // A group's name is not compared, because writing makes it anew from the members; a single
        // name has to survive unchanged.
        if (!kept.is_group) {
            FUZZ_CHECK(read.name == kept.name, "a name read back otherwise");
        }
        // The byte comparison is stricter than the set comparison above: a change in the order of
        // the aliases that alters the written line shows up here.
        FUZZ_CHECK(known_names_file_data(back.entries) == data, "an entry written otherwise");
    }
}

// Reads the bytes as a Known.txt, then writes and reads twice more. The first write may change the
// entries, so only the second round is held to exact equality.
void check_known_file(const QByteArray& data) {
    const KnownNamesReadResult first = parse_known_names_data(data, QStringLiteral("Known.txt"));
    // A refused file must give a reason and no entries. A file read well but without entries goes
    // on, so an empty list has to survive the writing and reading too.
    if (!first.ok) {
        FUZZ_CHECK(!first.error.isEmpty(), "a refused file without a reason");
        FUZZ_CHECK(first.entries.isEmpty(), "entries from a file that could not be read");
        return;
    }
    for (const KnownNameEntry& entry : first.entries) {
        FUZZ_CHECK(!entry.name.isEmpty() && !entry.aliases.isEmpty(), "an empty entry");
        FUZZ_CHECK(
            !entry.name.contains(QLatin1Char('\n')) && !entry.name.contains(QLatin1Char('\r')),
            "a name with a line break");
    }
    // Written, the list takes its stored shape (a group's folder name made from its members in
    // the stored order); in that shape it is read back the same, and written the same again.
    const QByteArray written = known_names_file_data(first.entries);
    const KnownNamesReadResult second =
        parse_known_names_data(written, QStringLiteral("Known.txt"));
    FUZZ_CHECK(second.ok, "a written list could not be read");
    // Only the count is compared with the first read, as names may have changed in the write.
    FUZZ_CHECK(second.entries.size() == first.entries.size(), "entries lost in a write");
    const QByteArray rewritten = known_names_file_data(second.entries);
    const KnownNamesReadResult third =
        parse_known_names_data(rewritten, QStringLiteral("Known.txt"));
    FUZZ_CHECK(third.ok && third.entries == second.entries,
               "a list in its stored shape reads back otherwise");
    FUZZ_CHECK(known_names_file_data(third.entries) == rewritten,
               "a list in its stored shape is written otherwise");
}

}  // namespace

// The same input serves both checks, once as text for the filter field and once as raw bytes for
// the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_filter_text(fuzz::text_of(data, size));
    check_known_file(fuzz::bytes_of(data, size));
    return 0;
}
