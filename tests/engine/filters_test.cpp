// The character filter field's parser, the live filter holder, and reading and writing
// Known.txt.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "engine/filters.h"
#include "engine/known_names.h"
#include "engine/names.h"

namespace {

// Expected shape of a lone name: it is its own only alias, so matching can work from the aliases
// alone. The distinct flag is set to false rather than left out, because it is an optional and
// false is not the same as absent.
FilterEntry single(const QString& name) {
    FilterEntry e;
    e.name = name;
    e.aliases = QStringList{name};
    e.components_are_distinct_for_known_txt = false;
    return e;
}

// Expected shape of "(a, b)": the flag is true, which sets it apart from the tilde form. The
// caller passes the name separately, so a wrongly joined name shows up as a mismatch.
FilterEntry plain_group(const QString& name, const QStringList& aliases) {
    FilterEntry e;
    e.name = name;
    e.is_group = true;
    e.aliases = aliases;
    e.components_are_distinct_for_known_txt = true;
    return e;
}

// Expected shape of "(a, b)~": the flag is left as a new entry has it, and describe() prints a
// flag without a value as "absent".
FilterEntry tilde_group(const QString& name, const QStringList& aliases) {
    FilterEntry e;
    e.name = name;
    e.is_group = true;
    e.aliases = aliases;
    return e;
}

// Known.txt counterpart of single(): the distinct flag is not set here, since the file's lines
// carry no such choice.
KnownNameEntry known_single(const QString& name) {
    KnownNameEntry e;
    e.name = name;
    e.aliases = QStringList{name};
    return e;
}

// Aliases must be given in the order the reader returns them, which is sorted and not the order of
// the line in the file.
KnownNameEntry known_group(const QString& name, const QStringList& aliases) {
    KnownNameEntry e;
    e.name = name;
    e.is_group = true;
    e.aliases = aliases;
    return e;
}

// Renders a list for failure messages, keeping the three states of the optional flag apart. A
// plain group of Boa and Hancock becomes "{Boa Hancock group [Boa|Hancock] distinct} ", a lone
// Tifa "{Tifa [Tifa] single} ".
std::string describe(const FilterList& list) {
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

TEST(ParseCharacterFilters, ItemsGroupsAndMalformedText) {
    struct Case {
        const char* label;
        QString text;
        FilterList expected;
    };
    // A group's name is its members joined by single spaces, after blank members are dropped. The
    // first closing parenthesis ends a group, so "(a(b), c)" gives the group "a(b" and then the
    // lone name "c)". A tilde counts only directly after that parenthesis; with other text
    // following it, the whole item is kept as a lone name, parentheses included.
    const std::vector<Case> cases = {
        {"two names in order", "Tifa, Aerith", {single("Tifa"), single("Aerith")}},
        {"empty items dropped", ", , Tifa ,,", {single("Tifa")}},
        {"empty text", "", {}},
        {"duplicates kept", "Tifa, Tifa", {single("Tifa"), single("Tifa")}},
        {"plain group",
         "(Vivi, Ulti, Uta)",
         {plain_group("Vivi Ulti Uta", {"Vivi", "Ulti", "Uta"})}},
        {"tilde group", "(Yuffie, Sonon)~", {tilde_group("Yuffie Sonon", {"Yuffie", "Sonon"})}},
        {"spaces inside a group",
         "  ( Boa ,  Hancock ,, ) , yor",
         {plain_group("Boa Hancock", {"Boa", "Hancock"}), single("yor")}},
        {"duplicate members kept", "(a, a, b)", {plain_group("a a b", {"a", "a", "b"})}},
        {"empty plain group", "()", {}},
        {"empty tilde group", "(, )~", {}},
        {"blank group then a name", "( ), x", {single("x")}},
        {"text after the closing parenthesis", "(a, b) c", {single("(a, b) c")}},
        {"unclosed parenthesis swallows later commas",
         "x, (a, b, c",
         {single("x"), single("(a, b, c")}},
        {"space before the tilde", "(a, b) ~", {single("(a, b) ~")}},
        {"tilde without group", "Tifa~", {single("Tifa~")}},
        {"nested opening parenthesis", "(a(b), c)", {plain_group("a(b", {"a(b"}), single("c)")}},
        {"both group forms", "(x)~, (y)", {tilde_group("x", {"x"}), plain_group("y", {"y"})}},
        {"stray closing parenthesis", "a), b", {single("a)"), single("b")}},
    };
    for (const Case& c : cases) {
        const FilterList parsed = _parse_character_filters(c.text);
        EXPECT_EQ(parsed, c.expected) << c.label << ": " << describe(parsed);
    }
}

TEST(MatchTerms, AliasesPlusAGroupsOwnName) {
    EXPECT_EQ(match_terms(single("Tifa")), QStringList{"Tifa"});
    // A group's joined name comes after its aliases as one more term. It is left out when an alias
    // already equals it, as in the one-member group below, so no term appears twice.
    EXPECT_EQ(match_terms(plain_group("Boa Hancock", {"Boa", "Hancock"})),
              (QStringList{"Boa", "Hancock", "Boa Hancock"}));
    EXPECT_EQ(match_terms(known_group("Boa", {"Boa"})), QStringList{"Boa"});
}

TEST(SortKnownNames, CaseInsensitiveAndStable) {
    // Both pairs that differ only in case must keep their input order: "tifa" came before "Tifa"
    // and stays there, although a comparison by character code would put the capital first.
    QList<KnownNameEntry> entries = {known_single("tifa"), known_single("Aerith"),
                                     known_single("Tifa"), known_single("aerith"),
                                     known_single("Barret")};
    sort_known_names(entries);
    QStringList names;
    for (const KnownNameEntry& e : entries) {
        names << e.name;
    }
    EXPECT_EQ(names, (QStringList{"Aerith", "aerith", "Barret", "tifa", "Tifa"}));
}

// Gives each test its own scratch folder, removed with the fixture. Known.txt does not exist in it
// until a test writes it, which the missing-file test relies on.
class KnownNamesFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path() const { return dir_.filePath("Known.txt"); }

    // Opens without text translation, so line endings, byte order marks and invalid bytes reach
    // the file exactly as given. The file is closed when the helper returns, before the reader
    // opens it.
    void write_bytes(const QByteArray& bytes) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // The marker text keeps an absent file apart from an empty one; both would otherwise compare
    // equal to an empty array.
    QByteArray read_bytes() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir_;
};

// Ends the log of a load that yields no entries, whether the file was missing, blank or
// unreadable.
const QString EMPTY_LINE = QStringLiteral(
    "ℹ️ 'Known.txt' is empty or was not found. No default entries will be added.");

TEST_F(KnownNamesFile, ReadsNamesAndGroupsSortedWithWarningsForEmptyGroups) {
    write_bytes(
        "  Tifa  \n"
        "(Boa, Hancock, Snake Princess)\n"
        "\n"
        "(Boa)\n"
        "()\n"
        "  ( , )  \n"
        "aerith\n"
        "Zack: fan/art?\n"
        "(b, A, a, b)\n");
    const KnownNamesReadResult r = read_known_names_file(path());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.file_found);
    EXPECT_TRUE(r.error.isEmpty());
    // Names come from the members in file order, while aliases are sorted and lose exact
    // duplicates. "(b, A, a, b)" is therefore named "b A a b" but has the aliases A, a, b; A and a
    // both stay because they differ in case. It sorts before "Boa" because a space comes before
    // "o".
    const QList<KnownNameEntry> expected = {
        known_single("aerith"),
        known_group("b A a b", {"A", "a", "b"}),
        known_group("Boa", {"Boa"}),
        known_group("Boa Hancock Snake Princess", {"Boa", "Hancock", "Snake Princess"}),
        known_single("Tifa"),
        known_single("Zack: fan/art?"),  // single names are not cleaned
    };
    EXPECT_EQ(r.entries, expected) << describe(r.entries);
    EXPECT_EQ(r.log_lines, (QStringList{"⚠️ Empty group found in Known.txt on line 5: '()'",
                                        "⚠️ Empty group found in Known.txt on line 6: '( , )'",
                                        "ℹ️ Loaded 6 known entries from " + path()}));
}

TEST_F(KnownNamesFile, GroupNameIsCleanedFromTheMembers) {
    // Cleaning applies to the folder name only: "Ti/fa" and "Lock:hart" give "Tifa Lockhart",
    // while the aliases keep their punctuation for matching. When cleaning leaves nothing, as with
    // "?" and "!", the name falls back to "untitled_folder".
    write_bytes("(Ti/fa, Lock:hart)\n(?, !)\n");
    const KnownNamesReadResult r = read_known_names_file(path());
    EXPECT_EQ(r.entries,
              (QList<KnownNameEntry>{known_group("Tifa Lockhart", {"Lock:hart", "Ti/fa"}),
                                     known_group("untitled_folder", {"!", "?"})}))
        << describe(r.entries);
}

TEST_F(KnownNamesFile, NamesEqualButForCaseKeepFileOrder) {
    // Two different orders of the same three spellings: a sort that broke ties by a fixed rule
    // could match one of them at most. It also shows that spellings differing in case are not
    // merged.
    for (const QByteArray& content :
         {QByteArray("tifa\nTifa\nTIFA\n"), QByteArray("TIFA\ntifa\nTifa\n")}) {
        write_bytes(content);
        const KnownNamesReadResult r = read_known_names_file(path());
        QByteArray order;
        for (const KnownNameEntry& e : r.entries) {
            order += e.name.toUtf8() + "\n";
        }
        EXPECT_EQ(order, content);
    }
}

TEST_F(KnownNamesFile, LineEndingsAndByteOrderMark) {
    // CR LF, a lone CR and a lone LF each end a line, and the last line needs no ending. The byte
    // order mark must go first, or the opening parenthesis would not be the first character and
    // the group would be read as a lone name.
    write_bytes("\xEF\xBB\xBF(a, b)\r\nc\rd\n\xF0\x9F\x98\x80 e");
    const KnownNamesReadResult r = read_known_names_file(path());
    EXPECT_EQ(r.entries, (QList<KnownNameEntry>{
                             known_group("a b", {"a", "b"}), known_single("c"), known_single("d"),
                             known_single(QString::fromUtf8("\xF0\x9F\x98\x80 e"))}))
        << describe(r.entries);
}

// A NUL byte is a character of the text (not its end), and a zero-width no-break space before
// a name goes like white space, so what is written is what is read back.
TEST_F(KnownNamesFile, NulBytesAndLeadingZeroWidthSpacesReadBackAsWritten) {
    // The explicit length of 25 bytes is needed because a plain C string would stop at the NUL
    // after "Ti". The third line holds nothing but a zero-width no-break space and so yields no
    // entry.
    write_bytes(QByteArray("Ti\0fa\n \xEF\xBB\xBF\xEF\xBB\xBF Aerith\n\xEF\xBB\xBF\n", 25));
    const KnownNamesReadResult r = read_known_names_file(path());
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.entries, (QList<KnownNameEntry>{known_single("Aerith"),
                                                known_single(QString("Ti") + QChar(0) + "fa")}))
        << describe(r.entries);
    ASSERT_TRUE(write_known_names_file(path(), r.entries).ok);
    EXPECT_EQ(read_known_names_file(path()).entries, r.entries);
}

TEST_F(KnownNamesFile, MissingAndEmptyFiles) {
    // A missing file is a normal first start, not an error: ok stays true and only file_found
    // tells the difference.
    const KnownNamesReadResult missing = read_known_names_file(path());
    EXPECT_TRUE(missing.ok);
    EXPECT_FALSE(missing.file_found);
    EXPECT_TRUE(missing.entries.isEmpty());
    EXPECT_EQ(missing.log_lines, (QStringList{"ℹ️ Config file '" + path() +
                                                  "' not found. It will be created on save.",
                                              EMPTY_LINE}));

    write_bytes("\n  \n");
    const KnownNamesReadResult empty = read_known_names_file(path());
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.file_found);
    EXPECT_EQ(empty.log_lines,
              (QStringList{"ℹ️ Loaded 0 known entries from " + path(), EMPTY_LINE}));
}

TEST_F(KnownNamesFile, UnreadableFilesReportAnError) {
    // "Tifa" and its newline fill offsets 0 to 4, so the first bad byte is at offset 5. One bad
    // byte rejects the whole file, and the valid name before it is not returned either.
    write_bytes("Tifa\n\xFF\xFE\n");
    const KnownNamesReadResult bad = read_known_names_file(path());
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.entries.isEmpty());
    EXPECT_EQ(bad.error, "not valid UTF-8 text (byte 0xff at offset 5)");
    EXPECT_EQ(bad.log_lines,
              (QStringList{"❌ Error loading config '" + path() + "': " + bad.error, EMPTY_LINE}));

    // A folder in place of the file counts as found but cannot be read. The error's wording is
    // left open here, so only the start of the log line is compared.
    const QString folder = dir_.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    const KnownNamesReadResult dir = read_known_names_file(folder);
    EXPECT_FALSE(dir.ok);
    EXPECT_TRUE(dir.file_found);
    EXPECT_FALSE(dir.error.isEmpty());
    ASSERT_EQ(dir.log_lines.size(), 2);
    EXPECT_TRUE(dir.log_lines[0].startsWith("❌ Error loading config '" + folder + "': "));
}

TEST_F(KnownNamesFile, WritesOneLinePerEntryWithMembersSortedCaseIgnored) {
    const QList<KnownNameEntry> entries = {known_single("Aerith"),
                                           known_group("Yuffie Sonon", {"yuffie", "Sonon"}),
                                           known_single("Zack: fan/art?")};
    // The old content is longer than the new, so any remainder after the rewrite would show in the
    // byte comparison.
    write_bytes("an older and much longer list that must go entirely\n");
    const KnownNamesWriteResult w = write_known_names_file(path(), entries);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.log_lines, QStringList{"💾 Saved 3 known entries to " + path()});
    EXPECT_EQ(read_bytes(), QByteArray("Aerith\n(Sonon, yuffie)\nZack: fan/art?\n"));
    // Nothing but Known.txt may remain in the folder after a successful write.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"Known.txt"});
}

TEST_F(KnownNamesFile, StoredMemberOrderDecidesTheFolderNameAfterReload) {
    const QList<KnownNameEntry> entries = {known_group("Yuffie Sonon", {"Sonon", "Yuffie"}),
                                           known_single("Tifa"), known_group("Boa", {"Boa"})};
    ASSERT_TRUE(write_known_names_file(path(), entries).ok);
    // Entries are written in list order, since sorting happens on reading. A one-member group
    // keeps its parentheses; without them it would come back as a lone name.
    EXPECT_EQ(read_bytes(), QByteArray("(Sonon, Yuffie)\nTifa\n(Boa)\n"));
    const KnownNamesReadResult r = read_known_names_file(path());
    // The file stores members but no group name, so the name is rebuilt from the stored order:
    // "Yuffie Sonon" returns as "Sonon Yuffie".
    EXPECT_EQ(r.entries, (QList<KnownNameEntry>{known_group("Boa", {"Boa"}),
                                                known_group("Sonon Yuffie", {"Sonon", "Yuffie"}),
                                                known_single("Tifa")}))
        << describe(r.entries);

    // A list already in its stored shape survives the round trip unchanged.
    ASSERT_TRUE(write_known_names_file(path(), r.entries).ok);
    EXPECT_EQ(read_known_names_file(path()).entries, r.entries);
}

TEST_F(KnownNamesFile, EmptyListAndEmptyGroupWrite) {
    // Saving an empty list still creates the file, with zero bytes. A group without members is
    // written as "()", which the next load reports and drops.
    ASSERT_TRUE(write_known_names_file(path(), {}).ok);
    EXPECT_EQ(read_bytes(), QByteArray());
    ASSERT_TRUE(write_known_names_file(path(), {known_group("x", {})}).ok);
    EXPECT_EQ(read_bytes(), QByteArray("()\n"));
    EXPECT_EQ(read_known_names_file(path()).log_lines.first(),
              "⚠️ Empty group found in Known.txt on line 1: '()'");
}

TEST_F(KnownNamesFile, FailedWriteReportsAndLeavesNoFile) {
    // The parent folder does not exist, and the writer is expected to fail rather than create it.
    const QString unreachable = dir_.filePath("no-such-folder/Known.txt");
    const KnownNamesWriteResult w = write_known_names_file(unreachable, {known_single("Tifa")});
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.error.isEmpty());
    EXPECT_EQ(w.log_lines, QStringList{"❌ Error saving config '" + unreachable + "': " + w.error});
    EXPECT_FALSE(QFile::exists(unreachable));
}

// A write that runs out of room part-way (here: a file-size limit, which behaves like a full
// disk) leaves the previous Known.txt whole and no temporary file behind.
TEST_F(KnownNamesFile, WriteCutOffMidwayKeepsTheOldFile) {
    write_bytes("Old\n");
    QList<KnownNameEntry> many;
    // The 5000 lines come to about 84 KB, far beyond the 16 KiB limit set below, so the write has
    // to break off.
    for (int i = 0; i < 5000; ++i) {
        many.append(known_single(QStringLiteral("name number %1").arg(i)));
    }

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error the writer can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const KnownNamesWriteResult w = write_known_names_file(path(), many);
    // Restored before any check, so a failing expectation cannot leave the limit in force for
    // later tests. The limit goes back before the signal handler, so the default action is never
    // active while the limit is low.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.error.isEmpty());
    EXPECT_EQ(read_bytes(), QByteArray("Old\n"));
    // Hidden files are listed too, so a leftover temporary file with a leading dot would be
    // noticed.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Known.txt"});

    // With room again the same list is written whole.
    ASSERT_TRUE(write_known_names_file(path(), many).ok);
    EXPECT_EQ(read_known_names_file(path()).entries.size(), many.size());
}

TEST(DynamicFilterHolder, StoresAndReturnsCopies) {
    EXPECT_TRUE(DynamicFilterHolder().get_filters().isEmpty());

    FilterList source = {single("Tifa"), plain_group("Boa Hancock", {"Boa", "Hancock"})};
    DynamicFilterHolder holder(source);
    EXPECT_EQ(holder.get_filters(), source);

    // Changing the caller's list after storing, or a reader's copy, leaves the holder alone.
    source[0].aliases.append("changed");
    FilterList copy = holder.get_filters();
    copy[1].aliases.clear();
    copy.append(single("extra"));
    EXPECT_EQ(holder.get_filters(),
              (FilterList{single("Tifa"), plain_group("Boa Hancock", {"Boa", "Hancock"})}));

    holder.set_filters(FilterList{single("Aerith")});
    EXPECT_EQ(holder.get_filters(), FilterList{single("Aerith")});
    // An absent list clears the holder just as an empty one would, and readers get an empty list.
    holder.set_filters(std::nullopt);
    EXPECT_TRUE(holder.get_filters().isEmpty());
}

// Readers on worker threads take copies while the GUI thread replaces the filters: every copy
// is one whole generation, and a reader editing its copy never disturbs the others.
TEST(DynamicFilterHolderConcurrency, ReadersSeeWholeGenerationsWhileOneWrites) {
    // Generation g consists of g % 5 + 1 entries, all named "gen" plus g, so a reader can check a
    // copy from its contents alone. Generation 0 has one entry, which fits the rule from the
    // start.
    DynamicFilterHolder holder(FilterList{single("gen0")});
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};

    auto reader = [&]() {
        while (!done.load()) {
            FilterList snapshot = holder.get_filters();
            const QString name = snapshot.isEmpty() ? QString() : snapshot.first().name;
            // Skips the three letters of "gen": "gen7" gives 7 and an expected size of 7 % 5 + 1 =
            // 3. An empty copy gives generation 0 with an expected size of 1, so it counts as torn
            // too.
            const int generation = name.mid(3).toInt();
            const int expected_size = generation % 5 + 1;
            if (snapshot.size() != expected_size) {
                ++torn;
            }
            for (FilterEntry& entry : snapshot) {
                if (entry.name != name || entry.aliases != QStringList{name}) {
                    ++torn;
                }
                // If copies shared their storage visibly, this extra alias would turn up in
                // another reader's copy and fail the alias check above.
                entry.aliases.append("local edit");
            }
            ++reads;
        }
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back(reader);
    }
    // On a loaded machine the writer could finish before any reader ran; start writing only
    // once the readers are under way.
    while (reads.load() < 3) {
        std::this_thread::yield();
    }
    // Sizes run 2, 3, 4, 5, 1 and repeat, so consecutive generations always differ in length as
    // well as in name.
    for (int generation = 1; generation <= 2000; ++generation) {
        const QString name = QStringLiteral("gen%1").arg(generation);
        FilterList list;
        for (int i = 0; i < generation % 5 + 1; ++i) {
            list.append(single(name));
        }
        holder.set_filters(list);
    }
    // Set only after the last write, so the readers stay active throughout the writing. They must
    // be joined before the counters are judged and before the holder they refer to goes away.
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // The last generation stays in place: 2000 % 5 + 1 = 1 entry.
    EXPECT_EQ(holder.get_filters().size(), 2000 % 5 + 1);
}

}  // namespace
