// The character filter field's parser and the live filter holder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "engine/naming/filters.h"
#include "engine/naming/known_names.h"
#include "engine/naming/names.h"
#include "tests/engine/naming/filter_test_support.h"

namespace {

using namespace filter_test;

// The entry the parser gives for a bare name: its only alias is the name itself, and the flag is
// set to false, which describe prints as "single".
FilterEntry single(const QString& name) {
    FilterEntry e;
    e.name = name;
    e.aliases = QStringList{name};
    e.components_are_distinct_for_known_txt = false;
    return e;
}

// A group typed without a tilde. The flag is set to true, so it prints as "distinct"; the name is
// passed in separately so that each case spells out the joined form it expects.
FilterEntry plain_group(const QString& name, const QStringList& aliases) {
    FilterEntry e;
    e.name = name;
    e.is_group = true;
    e.aliases = aliases;
    e.components_are_distinct_for_known_txt = true;
    return e;
}

// A group typed with a tilde. The flag stays at its default, neither true nor false, and this is
// all that separates it from plain_group.
FilterEntry tilde_group(const QString& name, const QStringList& aliases) {
    FilterEntry e;
    e.name = name;
    e.is_group = true;
    e.aliases = aliases;
    return e;
}

// Commas split items only outside parentheses, and a group's name is its members joined with
// spaces. In "(a(b), c)" the first closing parenthesis ends the group, leaving one member "a(b",
// and "c)" becomes a name of its own.
TEST(ParseCharacterFilters, ItemsGroupsAndMalformedText) {
    struct Case {
        const char* label;
        QString text;
        FilterList expected;
    };
    // Text that does not fit a group form is kept as a single name, parentheses included. The
    // tilde counts only directly after the closing parenthesis, so "(a, b) ~" is a name.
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
    EXPECT_EQ(match_terms(plain_group("Boa Hancock", {"Boa", "Hancock"})),
              (QStringList{"Boa", "Hancock", "Boa Hancock"}));
    // A group whose name is already among its aliases yields that term once, not twice.
    EXPECT_EQ(match_terms(known_group("Boa", {"Boa"})), QStringList{"Boa"});
}

TEST(DynamicFilterHolder, StoresAndReturnsCopies) {
    EXPECT_TRUE(DynamicFilterHolder().get_filters().isEmpty());

    FilterList source = {single("Tifa"), plain_group("Boa Hancock", {"Boa", "Hancock"})};
    DynamicFilterHolder holder(source);
    EXPECT_EQ(holder.get_filters(), source);

    // Changing the caller's list after storing, or a reader's copy, leaves the holder alone.
    source[0].aliases.append("changed");
    // Qt lists share their data until one side writes, so editing the nested aliases has to detach
    // both the outer list and the inner one.
    FilterList copy = holder.get_filters();
    copy[1].aliases.clear();
    copy.append(single("extra"));
    EXPECT_EQ(holder.get_filters(),
              (FilterList{single("Tifa"), plain_group("Boa Hancock", {"Boa", "Hancock"})}));

    holder.set_filters(FilterList{single("Aerith")});
    EXPECT_EQ(holder.get_filters(), FilterList{single("Aerith")});
    // No value means no filters: the stored list is emptied, not left as it was.
    holder.set_filters(std::nullopt);
    EXPECT_TRUE(holder.get_filters().isEmpty());
}

// Readers on worker threads take copies while the GUI thread replaces the filters: every copy
// is one whole generation, and a reader editing its copy never disturbs the others.
TEST(DynamicFilterHolderConcurrency, ReadersSeeWholeGenerationsWhileOneWrites) {
    // gen0 has one entry, as 0 % 5 + 1 requires, so snapshots taken before the first write pass
    // the readers' check too.
    DynamicFilterHolder holder(FilterList{single("gen0")});
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};

    auto reader = [&]() {
        while (!done.load()) {
            FilterList snapshot = holder.get_filters();
            // An empty snapshot parses as generation 0, which expects one entry, so it is counted
            // as torn.
            const QString name = snapshot.isEmpty() ? QString() : snapshot.first().name;
            const int generation = name.mid(3).toInt();
            // The size follows from the number in the name: gen7 must have 7 % 5 + 1 = 3 entries.
            // A mix of two generations shows up as a wrong size or a foreign name.
            const int expected_size = generation % 5 + 1;
            if (snapshot.size() != expected_size) {
                ++torn;
            }
            for (FilterEntry& entry : snapshot) {
                // This check has to precede the append below. An edit leaking from another reader
                // would show here as a second alias.
                if (entry.name != name || entry.aliases != QStringList{name}) {
                    ++torn;
                }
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
    // Sizes run 2, 3, 4, 5, 1 and repeat, so neighbouring generations differ in length as well as
    // in name.
    for (int generation = 1; generation <= 2000; ++generation) {
        const QString name = QStringLiteral("gen%1").arg(generation);
        FilterList list;
        for (int i = 0; i < generation % 5 + 1; ++i) {
            list.append(single(name));
        }
        holder.set_filters(list);
    }
    // Set before joining, since the readers loop until they see it.
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // The last generation written is the one that stays: 2000 % 5 + 1 = 1 entry.
    EXPECT_EQ(holder.get_filters().size(), 2000 % 5 + 1);
}

}  // namespace
