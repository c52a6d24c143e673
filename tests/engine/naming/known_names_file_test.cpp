// Known.txt: reading it (line endings, a byte-order mark, groups, text that is not UTF-8) and
// writing it atomically.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <csignal>

#include "engine/naming/known_names.h"
#include "engine/naming/names.h"
#include "tests/engine/naming/filter_test_support.h"

namespace {

using namespace filter_test;

// Names equal but for case keep their input order: "tifa" stays ahead of "Tifa", though a plain
// character comparison would put the capital first.
TEST(SortKnownNames, CaseInsensitiveAndStable) {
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

// Gives each test its own temporary folder, in which Known.txt does not exist until a test writes
// it. The folder and its contents go when the fixture is destroyed.
class KnownNamesFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path() const { return dir_.filePath("Known.txt"); }

    // Writes the bytes untranslated, so line endings and invalid UTF-8 reach the disk as given.
    // Opening for writing empties an earlier file, and the file is closed on return, before the
    // code under test reads it.
    void write_bytes(const QByteArray& bytes) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // The marker keeps a file that cannot be opened apart from an empty one, which gives an empty
    // array.
    QByteArray read_bytes() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir_;
};

// The reader's last log line whenever it ends up with no entries, whether the file is missing,
// blank or unreadable.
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
    // A group's name keeps the members in file order, repeats included, while its aliases lose
    // exact duplicates and are sorted. So "(b, A, a, b)" is named "b A a b" but has the aliases A,
    // a, b.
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

// Cleaning affects only the group's name; the aliases keep "Ti/fa" and "Lock:hart" as typed. When
// cleaning leaves nothing, as for "?" and "!", the name falls back to "untitled_folder".
TEST_F(KnownNamesFile, GroupNameIsCleanedFromTheMembers) {
    write_bytes("(Ti/fa, Lock:hart)\n(?, !)\n");
    const KnownNamesReadResult r = read_known_names_file(path());
    EXPECT_EQ(r.entries,
              (QList<KnownNameEntry>{known_group("Tifa Lockhart", {"Lock:hart", "Ti/fa"}),
                                     known_group("untitled_folder", {"!", "?"})}))
        << describe(r.entries);
}

// Two different orders are needed: a sort that broke ties by a fixed rule, such as capitals first,
// could match one of them but not both.
TEST_F(KnownNamesFile, NamesEqualButForCaseKeepFileOrder) {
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
    // If the byte-order mark stayed, the first line would not begin with a parenthesis and would
    // be read as a single name. A lone carriage return ends a line just as "\r\n" does, and the
    // last line needs no line break.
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
    // The length is given because the array would otherwise end at the NUL. The third line holds
    // only a zero-width space, so nothing remains of it and it adds no entry.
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
    // A missing file is not an error: ok is true, and only file_found tells it from a file that
    // was read.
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
    // "Tifa\n" fills offsets 0 to 4, so the first bad byte is at 5. One bad byte rejects the whole
    // file, including the valid name before it.
    write_bytes("Tifa\n\xFF\xFE\n");
    const KnownNamesReadResult bad = read_known_names_file(path());
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.entries.isEmpty());
    EXPECT_EQ(bad.error, "not valid UTF-8 text (byte 0xff at offset 5)");
    EXPECT_EQ(bad.log_lines,
              (QStringList{"❌ Error loading config '" + path() + "': " + bad.error, EMPTY_LINE}));

    // A folder exists but cannot be read as a file, so file_found is true while ok is false. Only
    // the start of the log line is compared, leaving the wording of the reason open.
    const QString folder = dir_.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    const KnownNamesReadResult dir = read_known_names_file(folder);
    EXPECT_FALSE(dir.ok);
    EXPECT_TRUE(dir.file_found);
    EXPECT_FALSE(dir.error.isEmpty());
    // Stops the test before the index below could run past the end of the list.
    ASSERT_EQ(dir.log_lines.size(), 2);
    EXPECT_TRUE(dir.log_lines[0].startsWith("❌ Error loading config '" + folder + "': "));
}

TEST_F(KnownNamesFile, WritesOneLinePerEntryWithMembersSortedCaseIgnored) {
    const QList<KnownNameEntry> entries = {known_single("Aerith"),
                                           known_group("Yuffie Sonon", {"yuffie", "Sonon"}),
                                           known_single("Zack: fan/art?")};
    // Longer than the new content, so any tail left by overwriting in place would show in the
    // comparison.
    write_bytes("an older and much longer list that must go entirely\n");
    const KnownNamesWriteResult w = write_known_names_file(path(), entries);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.log_lines, QStringList{"💾 Saved 3 known entries to " + path()});
    EXPECT_EQ(read_bytes(), QByteArray("Aerith\n(Sonon, yuffie)\nZack: fan/art?\n"));
    // Known.txt being the only file listed shows that no visible temporary file stays beside it.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"Known.txt"});
}

// The file holds a group's members but not its name, so the name is rebuilt on reading: "Yuffie
// Sonon" with the members Sonon, Yuffie comes back as "Sonon Yuffie".
TEST_F(KnownNamesFile, StoredMemberOrderDecidesTheFolderNameAfterReload) {
    const QList<KnownNameEntry> entries = {known_group("Yuffie Sonon", {"Sonon", "Yuffie"}),
                                           known_single("Tifa"), known_group("Boa", {"Boa"})};
    ASSERT_TRUE(write_known_names_file(path(), entries).ok);
    // The writer keeps the order of the list it is given; sorting by name happens on reading.
    EXPECT_EQ(read_bytes(), QByteArray("(Sonon, Yuffie)\nTifa\n(Boa)\n"));
    const KnownNamesReadResult r = read_known_names_file(path());
    EXPECT_EQ(r.entries, (QList<KnownNameEntry>{known_group("Boa", {"Boa"}),
                                                known_group("Sonon Yuffie", {"Sonon", "Yuffie"}),
                                                known_single("Tifa")}))
        << describe(r.entries);

    // A list already in its stored shape survives the round trip unchanged.
    ASSERT_TRUE(write_known_names_file(path(), r.entries).ok);
    EXPECT_EQ(read_known_names_file(path()).entries, r.entries);
}

TEST_F(KnownNamesFile, EmptyListAndEmptyGroupWrite) {
    // An empty list still produces a file, one of zero bytes.
    ASSERT_TRUE(write_known_names_file(path(), {}).ok);
    EXPECT_EQ(read_bytes(), QByteArray());
    // The name "x" does not reach the file. The line "()" is what the reader warns about as an
    // empty group.
    ASSERT_TRUE(write_known_names_file(path(), {known_group("x", {})}).ok);
    EXPECT_EQ(read_bytes(), QByteArray("()\n"));
    EXPECT_EQ(read_known_names_file(path()).log_lines.first(),
              "⚠️ Empty group found in Known.txt on line 1: '()'");
}

TEST_F(KnownNamesFile, FailedWriteReportsAndLeavesNoFile) {
    // The writer does not create missing folders, so this path fails.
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
    // These lines come to 83,890 bytes, well beyond the 16,384 allowed below, so the write is
    // bound to be cut off.
    for (int i = 0; i < 5000; ++i) {
        many.append(known_single(QStringLiteral("name number %1").arg(i)));
    }

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an ordinary error that the code can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered. A process without privileges could not raise the hard limit
    // again afterwards.
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const KnownNamesWriteResult w = write_known_names_file(path(), many);
    // The limit covers every file this process writes, so it is lifted before any result is
    // checked, and before the old signal handling returns.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.error.isEmpty());
    EXPECT_EQ(read_bytes(), QByteArray("Old\n"));
    // Hidden files are listed too, so a leftover temporary file with a leading dot would also be
    // noticed.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Known.txt"});

    // With room again the same list is written whole.
    ASSERT_TRUE(write_known_names_file(path(), many).ok);
    // The same list succeeding now shows that the limit, not the content, caused the failure
    // above.
    EXPECT_EQ(read_known_names_file(path()).entries.size(), many.size());
}

}  // namespace
