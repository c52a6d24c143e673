// The rules a new known name must pass, and the store that keeps Known.txt: a file that could
// not be read is never written over, and edits made outside while the list is open survive.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>

#include "engine/naming/known_names.h"

namespace {

KnownNameEntry single(const QString& name) {
    return make_known_name_entry(name, false, {name});
}

KnownNameEntry group(const QString& name, const QStringList& aliases) {
    return make_known_name_entry(name, true, aliases);
}

// The names of the store's entries, in its order.
QStringList names_of(const KnownNamesStore& store) {
    QStringList names;
    for (const KnownNameEntry& entry : store.entries()) {
        names << entry.name;
    }
    return names;
}

QList<KnownNameEntry> sample_list() {
    QList<KnownNameEntry> known = {single("Tifa"), group("Boa Hancock", {"Boa", "Hancock"}),
                                   single("Aerith")};
    sort_known_names(known);
    return known;
}

}  // namespace

TEST(KnownNameRules, NamesThatWouldNotComeBackFromTheFileAreRefused) {
    struct Case {
        const char* label;
        QString name;
        bool is_group;
        QStringList aliases;
        bool refused;
    };
    const QList<Case> cases = {
        {"plain name", "Tifa", false, {"Tifa"}, false},
        {"name with a comma stays one line", "Tifa, Aerith", false, {"Tifa, Aerith"}, false},
        {"parentheses inside are fine", "Tifa (FF7)", false, {"Tifa (FF7)"}, false},
        {"a name in parentheses reads back as a group", "(x)", false, {"(x)"}, true},
        {"empty parentheses", "()", false, {"()"}, true},
        {"line feed", "Ti\nfa", false, {"Ti\nfa"}, true},
        {"carriage return", "Tifa\r", false, {"Tifa\r"}, true},
        {"space at an end", " Tifa", false, {" Tifa"}, true},
        // Read back as the first line, it would be taken for a byte-order mark.
        {"zero-width no-break space first",
         QChar(0xFEFF) + QString("Tifa"),
         false,
         {QChar(0xFEFF) + QString("Tifa")},
         true},
        {"group", "Boa Hancock", true, {"Boa", "Hancock"}, false},
        {"group member with a line break", "Boa Hancock", true, {"Boa", "Han\ncock"}, true},
        {"group member with a comma", "a b", true, {"a, b"}, true},
        {"group without members", "x", true, {}, true},
        {"group with an empty member", "x", true, {"x", ""}, true},
    };
    for (const Case& c : cases) {
        const std::optional<QString> problem =
            known_name_storage_problem(c.name, c.is_group, c.aliases);
        EXPECT_EQ(problem.has_value(), c.refused) << c.label;
        if (problem) {
            EXPECT_TRUE(problem->startsWith("'" + c.name + "' cannot be kept in Known.txt: "))
                << c.label;
        }
    }
}

TEST(KnownNameRules, DuplicateNamesAndAliases) {
    const QList<KnownNameEntry> known = sample_list();
    const auto dup = [&](const QString& name, bool is_group) {
        return find_known_name_duplicate(known, name, is_group);
    };
    ASSERT_TRUE(dup("tifa", false));
    EXPECT_EQ(dup("tifa", false)->kind, KnownNameClash::DuplicateName);
    EXPECT_EQ(dup("tifa", false)->entry_name, "Tifa");
    ASSERT_TRUE(dup("hancock", false));
    EXPECT_EQ(dup("hancock", false)->kind, KnownNameClash::DuplicateAlias);
    EXPECT_EQ(dup("hancock", false)->entry_name, "Boa Hancock");
    // A new group is checked against known names only, never against their aliases.
    EXPECT_FALSE(dup("Hancock", true));
    ASSERT_TRUE(dup("BOA HANCOCK", true));
    EXPECT_EQ(dup("BOA HANCOCK", true)->kind, KnownNameClash::DuplicateName);
    EXPECT_FALSE(dup("Yuffie", false));
}

TEST(KnownNameRules, SimilarityPairsInListOrder) {
    const QList<KnownNameEntry> known = sample_list();  // Aerith, Boa Hancock, Tifa
    struct Case {
        QString name;
        QStringList aliases;
        QList<QPair<QString, QString>> pairs;
    };
    const QList<Case> cases = {
        {"Tif", {"Tif"}, {{"Tif", "Tifa"}}},
        {"Tifa Lockhart", {"Tifa Lockhart"}, {{"Tifa Lockhart", "Tifa"}}},
        {"Yuffie", {"Yuffie"}, {}},
        // Per entry, one pair for the name and one for the aliases.
        {"Bo Aeri", {"Bo", "Aeri"}, {{"Aeri", "Aerith"}, {"Bo", "Boa Hancock"}}},
        // Equal but for case is not "similar" (the duplicate check handles it).
        {"TIFA", {"TIFA"}, {}},
    };
    for (const Case& c : cases) {
        QList<QPair<QString, QString>> pairs;
        for (const KnownNameSimilarity& s : find_similar_known_names(known, c.name, c.aliases)) {
            pairs.append({s.new_term, s.existing_name});
        }
        // A single name is its own alias, so each entry may give the same pair twice.
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        EXPECT_EQ(pairs, c.pairs) << c.name.toStdString();
    }
}

TEST(KnownNameRules, GroupAliasMayNotBeAnotherEntrysName) {
    const QList<KnownNameEntry> known = sample_list();
    EXPECT_EQ(find_group_alias_conflict(known, "Tifa Cloud", true, {"Cloud", "tifa"}),
              std::optional<QString>("tifa"));
    EXPECT_FALSE(find_group_alias_conflict(known, "Tifa Cloud", true, {"Cloud", "Zack"}));
    EXPECT_FALSE(find_group_alias_conflict(known, "tifa", false, {"tifa"}));
    EXPECT_EQ(make_known_name_entry("Yuffie Sonon", true, {"Yuffie", "sonon", "Yuffie"}).aliases,
              (QStringList{"sonon", "Yuffie"}));
}

class KnownNamesStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path() const { return dir_.filePath("Known.txt"); }

    void write_outside(const QByteArray& bytes) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    QByteArray on_disk() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir_;
};

TEST_F(KnownNamesStoreTest, AFileThatFailedToLoadIsNeverWrittenOver) {
    const QByteArray latin1("Alice\nCaf\xe9\n");
    write_outside(latin1);
    KnownNamesStore store(path());
    const KnownNamesReadResult read = store.load();
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(store.load_failed());
    EXPECT_TRUE(store.isEmpty());

    // Without changes nothing is written; with changes the write is refused.
    EXPECT_EQ(store.save().status, KnownNamesSaveResult::Status::Unchanged);
    store.add(single("Tifa"));
    const KnownNamesSaveResult refused = store.save();
    EXPECT_EQ(refused.status, KnownNamesSaveResult::Status::Refused);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error.contains("not valid UTF-8")) << refused.error.toStdString();
    EXPECT_EQ(refused.log_lines,
              QStringList{"❌ Error saving config '" + path() + "': " + refused.error});
    EXPECT_EQ(on_disk(), latin1);
    EXPECT_TRUE(store.has_unsaved_changes());

    // Once the user repairs the file, the next save takes it in and adds the pending name.
    write_outside("Alice\nCafé\n");
    const KnownNamesSaveResult saved = store.save();
    EXPECT_EQ(saved.status, KnownNamesSaveResult::Status::Saved);
    EXPECT_EQ(on_disk(), QByteArray("Alice\nCafé\nTifa\n"));
    EXPECT_FALSE(store.load_failed());
    EXPECT_EQ(names_of(store), (QStringList{"Alice", "Café", "Tifa"}));
}

TEST_F(KnownNamesStoreTest, AFileThatCannotBeOpenedIsNeverWrittenOver) {
    // A folder where the file should be: it exists, but cannot be read as a file.
    ASSERT_TRUE(QDir().mkdir(path()));
    KnownNamesStore store(path());
    EXPECT_FALSE(store.load().ok);
    store.add(single("Tifa"));
    EXPECT_EQ(store.save().status, KnownNamesSaveResult::Status::Refused);
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

TEST_F(KnownNamesStoreTest, OutsideEditsSurviveAdditionsAndDeletions) {
    write_outside("Aerith\nTifa\n(Boa, Hancock)\n");
    KnownNamesStore store(path());
    ASSERT_TRUE(store.load().ok);

    // Added here; meanwhile an editor added Zack and removed Aerith.
    store.add(single("Barret"));
    write_outside("Tifa\n(Boa, Hancock)\nZack\n");
    const KnownNamesSaveResult first = store.save();
    EXPECT_EQ(first.status, KnownNamesSaveResult::Status::Saved);
    EXPECT_EQ(first.log_lines.size(), 2);
    EXPECT_EQ(first.log_lines.last(), "💾 Saved 4 known entries to " + path());
    EXPECT_EQ(on_disk(), QByteArray("Barret\n(Boa, Hancock)\nTifa\nZack\n"));
    EXPECT_EQ(names_of(store), (QStringList{"Barret", "Boa Hancock", "Tifa", "Zack"}));

    // Deleted here; meanwhile the editor added Yuffie.
    ASSERT_EQ(store.remove_names({"Tifa"}), 1);
    write_outside("Barret\n(Boa, Hancock)\nTifa\nZack\nYuffie\n");
    EXPECT_TRUE(store.save().ok());
    EXPECT_EQ(on_disk(), QByteArray("Barret\n(Boa, Hancock)\nYuffie\nZack\n"));

    // A name this list added that the editor typed as well is kept once.
    store.add(single("Cid"));
    write_outside("Barret\n(Boa, Hancock)\nCID\nYuffie\nZack\n");
    EXPECT_TRUE(store.save().ok());
    EXPECT_EQ(on_disk(), QByteArray("Barret\n(Boa, Hancock)\nCID\nYuffie\nZack\n"));
}

TEST_F(KnownNamesStoreTest, NothingIsWrittenWithoutUnsavedChanges) {
    KnownNamesStore store(path());
    ASSERT_TRUE(store.load().ok);
    EXPECT_EQ(store.save().status, KnownNamesSaveResult::Status::Unchanged);
    EXPECT_FALSE(QFile::exists(path()));  // a missing file stays missing

    store.add(single("Tifa"));
    EXPECT_EQ(store.save().status, KnownNamesSaveResult::Status::Saved);
    write_outside("Tifa\n  Zack  \n");  // the editor's own layout is kept as typed
    EXPECT_EQ(store.save().status, KnownNamesSaveResult::Status::Unchanged);
    EXPECT_EQ(on_disk(), QByteArray("Tifa\n  Zack  \n"));
}

TEST_F(KnownNamesStoreTest, RefreshTakesInOutsideEditsAndKeepsUnsavedChanges) {
    write_outside("Tifa\n");
    KnownNamesStore store(path());
    ASSERT_TRUE(store.load().ok);
    int changed = 0;
    QObject::connect(&store, &KnownNamesStore::changed, [&changed] { ++changed; });

    EXPECT_FALSE(store.refresh_from_disk().reloaded);  // nothing new
    EXPECT_EQ(changed, 0);

    store.add(single("Aerith"));  // not written yet
    write_outside("Tifa\nZack\n");
    const KnownNamesRefreshResult refreshed = store.refresh_from_disk();
    EXPECT_TRUE(refreshed.reloaded);
    EXPECT_EQ(refreshed.log_lines, QStringList{"ℹ️ Reloaded 3 known entries from " + path() +
                                               " (changed outside the program)."});
    EXPECT_EQ(names_of(store), (QStringList{"Aerith", "Tifa", "Zack"}));
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(on_disk(), QByteArray("Tifa\nZack\n"));  // refreshing writes nothing
    EXPECT_TRUE(store.has_unsaved_changes());
    EXPECT_TRUE(store.save().ok());
    EXPECT_EQ(on_disk(), QByteArray("Aerith\nTifa\nZack\n"));

    // An outside edit that breaks the file leaves the list as it was, once.
    write_outside("Tifa\n\xff\n");
    const KnownNamesRefreshResult broken = store.refresh_from_disk();
    EXPECT_FALSE(broken.reloaded);
    ASSERT_EQ(broken.log_lines.size(), 1);
    EXPECT_TRUE(broken.log_lines.first().startsWith("⚠️ '" + path() + "' was changed outside"));
    EXPECT_EQ(names_of(store), (QStringList{"Aerith", "Tifa", "Zack"}));
    EXPECT_TRUE(store.refresh_from_disk().log_lines.isEmpty());
    store.add(single("Cid"));
    EXPECT_EQ(store.save().status, KnownNamesSaveResult::Status::Refused);
    EXPECT_EQ(on_disk(), QByteArray("Tifa\n\xff\n"));
}

TEST_F(KnownNamesStoreTest, SnapshotIsACopyThatLaterChangesDoNotReach) {
    write_outside("Tifa\n(Boa, Hancock)\n");
    KnownNamesStore store(path());
    ASSERT_TRUE(store.load().ok);
    const FilterList copy = store.snapshot();
    store.add(single("Zack"));
    store.remove_names({"Tifa"});
    EXPECT_EQ(copy.size(), 2);
    EXPECT_EQ(copy.at(1).name, "Tifa");
}
