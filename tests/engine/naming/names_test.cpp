// Name cleaning, HTML stripping, title folders, character matching and file kinds.
#include <gtest/gtest.h>

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <vector>

#include "engine/base/option_values.h"
#include "engine/naming/names.h"

namespace {

// Takes text as UTF-8 bytes, so that the tables can write letters outside ASCII as byte escapes
// and don't hang on how the compiler reads this source file. No length is passed, so the text ends
// at the first zero byte.
QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The count is of pieces, not of UTF-16 units: repeat(CJK_EXT_B, 150) holds 150 characters but has
// a size() of 300. The length rows below rest on that difference.
QString repeat(const QString& piece, int times) {
    return piece.repeated(times);
}

// A CJK ideograph outside the Basic Multilingual Plane: one character, two UTF-16 units.
const QString CJK_EXT_B = u("\xF0\xA0\x80\x80");  // U+20000

// Walks the UTF-16 units and reports a half of a surrogate pair that stands without its partner,
// which is what a cut by units instead of characters leaves behind. Empty text has nothing broken.
bool has_broken_surrogate(const QString& text) {
    for (int i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate()) {
            // The bound is tested first, so text[i + 1] is never read past the end. A high half as
            // the very last unit counts as broken.
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) {
                return true;
            }
            // Steps over the low half of a good pair. Without this the next round would meet that
            // half by itself and report it as broken.
            ++i;
        } else if (text[i].isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// One row of a table for a function that takes a text and gives a text. The label says what the
// row is about and goes into the failure message; it plays no part in the comparison.
struct TextCase {
    const char* label;
    QString input;
    QString expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// TextCase. Without it a parameterized test would print its parameter as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.label;
}

// The dots at the start of a name belong to the base. In "..a.b" the leading run is the first two
// dots, so the split falls at the dot before "b" and gives "..a" and ".b"; "..a" has no dot after
// that run and so no extension. A dot at the end is an extension of its own, "." and not empty. In
// each row base and extension joined give the name back.
TEST(SplitExtension, LastDotOutsideTheLeadingRunOfDots) {
    struct Case {
        QString name, base, extension;
    };
    const std::vector<Case> cases = {
        {"photo.jpg", "photo", ".jpg"},
        {"a.tar.gz", "a.tar", ".gz"},
        {"name.", "name", "."},
        {".profile", ".profile", ""},
        {"...", "...", ""},
        {"..a.b", "..a", ".b"},
        {"..a", "..a", ""},
        {"plain", "plain", ""},
        {"", "", ""},
        {".a.", ".a", "."},
    };
    for (const Case& c : cases) {
        const NameParts parts = split_extension(c.name);
        EXPECT_EQ(parts.base, c.base) << c.name.toStdString();
        EXPECT_EQ(parts.extension, c.extension) << c.name.toStdString();
    }
}

// The fixture holds nothing; it exists so that the folder table is tied to this suite and the file
// table to the other, although both use TextCase as their parameter.
class CleanFolderNameTest : public ::testing::TestWithParam<TextCase> {};

// Besides the exact result, each row is held to two rules that don't depend on what the table
// expects: no pair of surrogates is cut in half, and the length stays within the limit.
TEST_P(CleanFolderNameTest, Cleans) {
    const TextCase& c = GetParam();
    const QString cleaned = clean_folder_name(c.input);
    EXPECT_EQ(cleaned, c.expected) << c.label;
    EXPECT_FALSE(has_broken_surrogate(cleaned)) << c.label;
    // The length is compared through character_count because size() counts UTF-16 units: the row
    // of 150 letters outside the BMP has 300 of those and is still short enough.
    EXPECT_LE(character_count(cleaned), MAX_FILENAME_COMPONENT_LENGTH) << c.label;
}

// Several rows fix the order of the steps. Characters are deleted before the cut: 149 letters, an
// emoji and "bbb" give 149 letters and one "b", not 149 letters alone. Spaces are trimmed after
// the cut: with a space as the 150th character, 149 letters remain. Spaces are collapsed after
// deleting: "Fate / Zero" loses its slash, and the two spaces left become one. When nothing is
// left at the end, the name becomes "untitled_folder".
INSTANTIATE_TEST_SUITE_P(
    Table, CleanFolderNameTest,
    ::testing::Values(
        TextCase{"slash between words", "Fate / Zero", "Fate Zero"},
        TextCase{"forbidden characters", u("a:b?c\"d*e<f>g|h\\i"), "abcdefghi"},
        TextCase{"emoji go", u("Cosplay \xF0\x9F\x8E\x89 set"), "Cosplay set"},
        TextCase{"emoji with variation selector", u("I \xE2\x9D\xA4\xEF\xB8\x8F you"), "I you"},
        TextCase{"tab and line break", "tab\tand\nnewline", "tab and newline"},
        TextCase{"trim and collapse", "   spaced    out   ", "spaced out"},
        TextCase{"kept punctuation", "name-with_under.score (1)", "name-with_under.score (1)"},
        TextCase{"other scripts",
                 u("\xC3\x9Cn\xC3\xAF \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 "
                   "\xD0\xA0\xD1\x83\xD1\x81\xD1\x8C \xE6\x97\xA5\xE6\x9C\xAC "
                   "\xED\x95\x9C\xEA\xB5\xAD \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"),
                 u("\xC3\x9Cn\xC3\xAF \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 "
                   "\xD0\xA0\xD1\x83\xD1\x81\xD1\x8C \xE6\x97\xA5\xE6\x9C\xAC "
                   "\xED\x95\x9C\xEA\xB5\xAD \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A")},
        // Vowel signs are combining marks: they belong to the word and stay.
        TextCase{"devanagari vowel signs",
                 u("\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D"
                   "\xE0\xA4\xA4\xE0\xA5\x87"),
                 u("\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87")},
        TextCase{"thai vowel marks",
                 u("\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94"
                   "\xE0\xB8\xB5"),
                 u("\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5")},
        TextCase{"dots only", "...", "untitled_folder"},
        TextCase{"all deleted", u("/:*? \xF0\x9F\x98\x80"), "untitled_folder"},
        TextCase{"empty", "", "untitled_folder"}, TextCase{"trailing dot", "name.", "name"},
        TextCase{"trailing dots and spaces", "name. . .", "name"},
        TextCase{"200 letters", repeat("a", 200), repeat("a", 150)},
        TextCase{"150th character a space", repeat("a", 149) + " " + repeat("b", 50),
                 repeat("a", 149)},
        TextCase{"cut after deleting emoji", repeat("a", 149) + u("\xF0\x9F\x98\x80") + "bbb",
                 repeat("a", 149) + "b"},
        TextCase{"letters outside the BMP counted as one", repeat(CJK_EXT_B, 200),
                 repeat(CJK_EXT_B, 150)},
        TextCase{"cut lands after a surrogate pair", repeat("a", 149) + CJK_EXT_B + "bbb",
                 repeat("a", 149) + CJK_EXT_B}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
        // Test names may hold only letters, digits and underscores and must differ within the
        // suite, so the labels with their spaces can't serve. The number is the row's position: a
        // row put in the middle renames those after it.
        return "Case" + std::to_string(info.index);
    });

// Kept apart from the folder fixture because the rules differ: a file name may end in a dot and
// falls back to "untitled_file".
class CleanFilenameTest : public ::testing::TestWithParam<TextCase> {};

// The same two general rules apply as for folders, no split pair and no excess length, here with
// the extension counted in.
TEST_P(CleanFilenameTest, Cleans) {
    const TextCase& c = GetParam();
    const QString cleaned = clean_filename(c.input);
    EXPECT_EQ(cleaned, c.expected) << c.label;
    EXPECT_FALSE(has_broken_surrogate(cleaned)) << c.label;
    EXPECT_LE(character_count(cleaned), MAX_FILENAME_COMPONENT_LENGTH) << c.label;
}

// The base is shortened to make room for the extension: 200 letters and ".jpg" become 146 + 4 =
// 150 characters. An extension that fills the limit by itself leaves no room for a base, so then
// the whole name is cut from the end: "ab." with 149 letters becomes "ab." with 147, again 150.
// The check for "." and ".." has to come after the deleting, since "/../" turns into ".." only
// once its slashes are gone. Longer runs of dots name no folder and stay.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanFilenameTest,
    ::testing::Values(
        TextCase{"forbidden character before extension", "bad:name?.jpg", "badname.jpg"},
        TextCase{"emoji and space run", u("photo \xF0\x9F\x98\x80 1.PNG"), "photo 1.PNG"},
        TextCase{"long base keeps extension", repeat("a", 200) + ".jpg", repeat("a", 146) + ".jpg"},
        TextCase{"exactly 150", repeat("a", 146) + ".jpg", repeat("a", 146) + ".jpg"},
        TextCase{"long base outside the BMP", repeat(CJK_EXT_B, 200) + ".jpg",
                 repeat(CJK_EXT_B, 146) + ".jpg"},
        TextCase{"leading dot only", ".hidden", ".hidden"},
        TextCase{"trailing dot kept", "name.", "name."},
        TextCase{"trailing space before extension kept", "name .jpg", "name .jpg"},
        TextCase{"extension of 151 characters", "a." + repeat("x", 150), "a." + repeat("x", 148)},
        TextCase{"extension of exactly 150 characters", "ab." + repeat("x", 149),
                 "ab." + repeat("x", 147)},
        TextCase{"empty", "", "untitled_file"}, TextCase{"all deleted", "///", "untitled_file"},
        TextCase{"three dots stay", "...", "..."},
        // "." and ".." would name the folder itself or its parent.
        TextCase{"parent", "..", "untitled_file"},
        TextCase{"parent behind slashes", "/../", "untitled_file"},
        TextCase{"self", ".", "untitled_file"},
        TextCase{"path traversal flattened", "../../etc/passwd", "....etcpasswd"}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
        return "Case" + std::to_string(info.index);
    });

// A value that is missing becomes empty text, which the cleaning functions then turn into their
// fallback names. A whole number held as a double loses its fraction, so 7.0 gives "7" and not
// "7.0".
TEST(TextForm, NonTextValuesBecomeText) {
    EXPECT_EQ(text_form(QVariant(42)), "42");
    EXPECT_EQ(text_form(QVariant(QStringLiteral("x/y"))), "x/y");
    EXPECT_EQ(text_form(QVariant()), "");
    EXPECT_EQ(clean_folder_name(text_form(QVariant())), "untitled_folder");
    EXPECT_EQ(clean_filename(text_form(QVariant(7.0))), "7");
}

// The rows follow the HTML rules for character references. Zero, a surrogate or a number beyond
// U+10FFFF gives U+FFFD, while numbers from 128 to 159 are read as windows-1252: 150 is the en
// dash, U+2013. A decimal number ends at the first character that is no digit, so "&#65abc" is "A"
// followed by "abc". Old names work without their semicolon by longest prefix: "&notit;" is read
// as "&not" and leaves "it;". What can't be read stays as written.
TEST(DecodeHtmlEntities, NumericAndNamedReferences) {
    const std::vector<TextCase> cases = {
        {"ampersand", "Tom &amp; Jerry", "Tom & Jerry"},
        {"decimal and hex", "&#65;&#x42;&#X43;", "ABC"},
        {"outside the BMP", "&#128512;", u("\xF0\x9F\x98\x80")},
        {"hex without semicolon", "&#x1F600", u("\xF0\x9F\x98\x80")},
        {"digits end the number", "&#65abc", "Aabc"},
        {"zero", "&#0;", u("\xEF\xBF\xBD")},
        {"beyond the last code point", "&#x110000;", u("\xEF\xBF\xBD")},
        {"huge number", "&#99999999999999999999;", u("\xEF\xBF\xBD")},
        {"surrogate", "&#xD800;", u("\xEF\xBF\xBD")},
        {"C1 read as windows-1252", "&#150;&#x80;", u("\xE2\x80\x93\xE2\x82\xAC")},
        {"control character dropped", "&#1;x&#xFFFF;", "x"},
        {"carriage return kept", "a&#13;b", "a\rb"},
        {"two code points", "&NotEqualTilde;", u("\xE2\x89\x82\xCC\xB8")},
        {"rare named reference", "&bigtriangledown;&zwnj;", u("\xE2\x96\xBD\xE2\x80\x8C")},
        {"legacy name without semicolon", "&copy2024 &AMP", u("\xC2\xA9") + "2024 &"},
        {"longest legacy prefix", "&notit; &ampx", u("\xC2\xAC") + "it; &x"},
        {"adjacent legacy names", "&lt&gt", "<>"},
        {"unknown name", "&bogus; & alone", "&bogus; & alone"},
        {"no digits", "&#; &#x;", "&#; &#x;"},
        {"decoded once only", "&amp;lt;", "&lt;"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.label;
    }
}

// Entities are decoded before tags are removed, so "&lt;i&gt;" first becomes "<i>" and then goes
// like a real tag. A tag runs from "<" to the nearest ">" on the same line, whatever stands
// between: "x < y and y > z" loses "< y and y >" and keeps the two spaces around it. Only the ends
// of the whole text are trimmed.
TEST(StripHtmlTags, EntitiesFirstThenTagsOnOneLine) {
    const std::vector<TextCase> cases = {
        {"empty", "", ""},
        {"entity", "Tom &amp; Jerry", "Tom & Jerry"},
        {"bold tags", "<b>bold</b> word", "bold word"},
        {"escaped tag removed too", "&lt;i&gt;x&lt;/i&gt;", "x"},
        {"attributes", "<a href=\"https://x.test/?a=1&amp;b=2\">link</a>", "link"},
        {"trimmed", "  <p> hi </p>  ", "hi"},
        {"tag across a line break stays", "a <span\nclass=x> b", "a <span\nclass=x> b"},
        {"shortest stretch", "x < y and y > z", "x  z"},
        {"unclosed on the line", "a < b\nc > d <i>e</i>", "a < b\nc > d e"},
        {"paragraphs", "<p>one</p>\n<p>two</p>", "one\ntwo"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(strip_html_tags(c.input), c.expected) << c.label;
    }
    // QString() is null, not just empty. The comparison treats the two alike, so this asks only
    // for a result without characters.
    EXPECT_EQ(strip_html_tags(QString()), "");
}

TEST(StripHtmlTags, LongLineOfOpeningBracketsStaysLinear) {
    // Without a ">" nothing closes; this must not take quadratic time (it would run for
    // minutes at this size).
    const QString text = QString(400000, QLatin1Char('<')) + "x";
    // Brackets that never close are text and come back unchanged. The test has no timer, so a slow
    // scan shows as a long run and not as a failure.
    EXPECT_EQ(strip_html_tags(text), text);
}

// The first word that isn't unwanted is given in lower case. If no word is left, the whole title
// is cleaned instead and keeps its case: "HD: 4K!" gives "HD 4K". The two fallbacks differ: an
// empty title is "Uncategorized", while a title that cleaning empties gets the cleaner's own
// "untitled_folder".
TEST(ExtractFolderNameFromTitle, FirstWantedWordElseWholeTitle) {
    // Written in lower case, yet the rows expect "HD" and "Preview" in a title to be skipped as
    // well.
    const QSet<QString> unwanted = {"hd", "preview", "4k"};
    struct Case {
        const char* label;
        QString title;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"skips unwanted words", "HD Preview Tifa Lockhart", "tifa"},
        {"only unwanted words", "HD preview", "HD preview"},
        {"only unwanted words, cleaned", "HD: 4K!", "HD 4K"},
        {"only punctuation", "!!! ???", "untitled_folder"},
        {"empty", "", "Uncategorized"},
        {"hyphens cut back", "--Spider-Man-- returns", "spider-man"},
        {"cyrillic lower-cased",
         u("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
           "\xD0\xBC\xD0\xB8\xD1\x80"),
         u("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")},
        {"emoji before the name", u("\xF0\x9F\x98\x80 Aerith"), "aerith"},
        {"underscore is a word character", "[HD] big_set_01", "big_set_01"},
        {"long word cut to 150", repeat("w", 160) + " x", repeat("w", 150)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_folder_name_from_title(c.title, unwanted), c.expected) << c.label;
    }
}

// The name is not added to the aliases. An entry made with an empty list therefore has nothing a
// title could match, which the "Cloud" entry relies on.
KnownNameEntry known(const QString& name, const QStringList& aliases, bool group = false) {
    KnownNameEntry e;
    e.name = name;
    e.is_group = group;
    e.aliases = aliases;
    return e;
}

// The aliases decide whether an entry matches, and its cleaned name is what comes back. "Tifa
// Lockhart" hits two entries, "Tifa" by its own alias and "Ti/fa" by "lockhart"; both clean to
// "Tifa", which is listed once.
TEST(MatchFoldersFromTitle, WholeWordAliasesGiveSortedCleanedNames) {
    // Not const, because the loop below reverses it in place.
    QList<KnownNameEntry> names = {
        known("Tifa", {"Tifa"}),
        known("Aerith Gainsborough", {"Aerith", "Gainsborough"}, true),
        known("Cloud", {}),             // no aliases: never matches
        known("Ti/fa", {"lockhart"}),   // cleans to the same folder as the first entry
        known("Preview", {"preview"}),  // an unwanted keyword
        known("", {"anything"}),        // no name: never matches
        known(u("\xD0\xA2\xD0\xB8\xD1\x84\xD0\xB0"), {u("\xD0\xA2\xD0\xB8\xD1\x84\xD0\xB0")}),
    };
    const QSet<QString> unwanted = {"preview"};
    struct Case {
        const char* label;
        QString title;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"two entries, sorted", "tifa AND aerith preview", {"Aerith Gainsborough", "Tifa"}},
        {"same folder once", "Tifa Lockhart", {"Tifa"}},
        {"alias at the start of a longer word", "Tifaaa and Gainsboroughs", {}},
        {"entry without aliases", "Cloud Strife", {}},
        {"unwanted keyword", "preview", {}},
        {"punctuation is a boundary", "(tifa)!", {"Tifa"}},
        {"underscore is not a boundary", "tifa_01", {}},
        {"cyrillic, case ignored",
         u("\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE "
           "\xD0\xA2\xD0\x98\xD0\xA4\xD0\x90"),
         {u("\xD0\xA2\xD0\xB8\xD1\x84\xD0\xB0")}},
        {"empty title", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_folders_from_title(c.title, names, unwanted), c.expected) << c.label;
        // Runs the case again with the entries the other way round, since the result must not
        // depend on their order. The list isn't turned back, so the next case starts with the
        // reversed order, but each case still sees both.
        std::reverse(names.begin(), names.end());
        EXPECT_EQ(match_folders_from_title(c.title, names, unwanted), c.expected)
            << c.label << " (entries reversed)";
    }
    // Without entries there is nothing to match, so the result is empty and not a folder made from
    // the title.
    EXPECT_TRUE(match_folders_from_title("Tifa", {}, unwanted).isEmpty());
}

TEST(MatchFoldersFromTitle, SortsByCodePointNotUtf16Unit) {
    // U+FF21 (fullwidth A) comes before U+20000 by code point, after it by UTF-16 unit.
    const QString fullwidth = u("\xEF\xBC\xA1");
    // U+20000 is stored as D840 DC00, and D840 is below FF21, so a plain QString comparison would
    // put it first. The entries are listed in that wrong order too, so a result left unsorted
    // fails as well.
    const QList<KnownNameEntry> names = {known(CJK_EXT_B, {"b"}), known(fullwidth, {"a"})};
    EXPECT_EQ(match_folders_from_title("a b", names, {}), (QStringList{fullwidth, CJK_EXT_B}));
}

TEST(WordBoundaries, CombiningMarksBelongToTheWord) {
    // "नमस्ते": the first three letters are no whole word, the vowel sign and virama follow.
    const QString namaste =
        u("\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87");
    // left(3) counts UTF-16 units, which here are the three letters U+0928, U+092E and U+0938. The
    // cut falls just before the virama, U+094D.
    EXPECT_FALSE(contains_whole_word(namaste, namaste.left(3)));
    EXPECT_TRUE(contains_whole_word("x " + namaste + "!", namaste));
    // Scripts without spaces form one long word.
    EXPECT_FALSE(
        contains_whole_word(u("\xE3\x83\x86\xE3\x82\xA3\xE3\x83\x95\xE3\x82\xA1\xE3\x81\xAE"),
                            u("\xE3\x83\x86\xE3\x82\xA3\xE3\x83\x95\xE3\x82\xA1")));
    // Emoji are no word characters, so they bound a word as punctuation does, even when they touch
    // its letters.
    EXPECT_TRUE(contains_whole_word(u("\xF0\x9F\x98\x80tifa\xF0\x9F\x98\x80"), "tifa"));
}

TEST(IsTitleMatchForCharacter, CaseIgnoredWholeWords) {
    struct Case {
        QString title, name;
        bool expected;
    };
    // A boundary lies where a word character meets a non-word character or an end of the text. In
    // ". x" the dot has no word character on either side, so it isn't found; in "a.b" it has one
    // on both. The ". x" row also shows that the name is taken literally: as a pattern, "." would
    // match the "x".
    const std::vector<Case> cases = {
        {"Tifa Lockhart set", "tifa", true},
        {"Supertifa", "tifa", false},
        {"Tifa's dress", "TIFA", true},
        {"tifa_2", "tifa", false},
        {"  tifa  ", "   Tifa   ", true},
        {u("\xC3\x89LODIE photos"), u("\xC3\xA9lodie"), true},
        {"Tifa Lockhart", "tifa lockhart", true},
        // A name ending in a non-word character needs a word character right after it.
        {"C++ guide", "C++", false},
        {"C++guide", "C++", true},
        {"", "tifa", false},
        {"tifa", "", false},
        {"tifa", "   ", false},
        {"a.b", ".", true},
        {". x", ".", false},
        {"T.ifa", "t.ifa", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_title_match_for_character(c.title, c.name), c.expected)
            << c.title.toStdString() << " / " << c.name.toStdString();
    }
}

// File names often join words, so no boundaries are asked for: "supertifa_01.jpg" matches here,
// while the title "Supertifa" doesn't above. The name is trimmed first, and a blank one must be
// turned down expressly, because an empty string is contained in any text.
TEST(IsFilenameMatchForCharacter, PlainSubstringCaseIgnored) {
    struct Case {
        QString filename, name;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"supertifa_01.jpg", "tifa", true}, {"IMG_TIFA.JPG", " Tifa ", true},
        {"abc.jpg", "xyz", false},          {"abc.jpg", "", false},
        {"abc.jpg", "  ", false},           {"", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_filename_match_for_character(c.filename, c.name), c.expected)
            << c.filename.toStdString() << " / " << c.name.toStdString();
    }
}

TEST(FileKinds, ByLowerCasedExtension) {
    struct Case {
        QString name;
        // The rows fill these by position. The kinds are not exclusive: "pack.Zip" is both an
        // archive and a zip.
        bool image, video, archive, audio, zip, rar;
    };
    // Only the last extension counts, so "a.tar.gz" is judged by ".gz" and "photo.jpg." by ".",
    // which is no known kind. The name ".zip" is a zip but not an archive; it has no extension in
    // the sense of split_extension. Code that asks is_zip must not take is_archive for granted.
    const std::vector<Case> cases = {
        {"a.JPG", true, false, false, false, false, false},
        {"a.jfif", true, false, false, false, false, false},
        {"clip.ts", false, true, false, false, false, false},
        {"movie.MKV", false, true, false, false, false, false},
        {"a.tar.gz", false, false, true, false, false, false},
        {"pack.Zip", false, false, true, false, true, false},
        {"pack.RAR", false, false, true, false, false, true},
        {".zip", false, false, false, false, true, false},
        {"song.Mp3", false, false, false, true, false, false},
        {"tune.midi", false, false, false, true, false, false},
        {"noext", false, false, false, false, false, false},
        {"photo.jpg.", false, false, false, false, false, false},
        {"", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string n = c.name.toStdString();
        EXPECT_EQ(is_image(c.name), c.image) << n;
        EXPECT_EQ(is_video(c.name), c.video) << n;
        EXPECT_EQ(is_archive(c.name), c.archive) << n;
        EXPECT_EQ(is_audio(c.name), c.audio) << n;
        EXPECT_EQ(is_zip(c.name), c.zip) << n;
        EXPECT_EQ(is_rar(c.name), c.rar) << n;
    }
    // The table tries only some of the extensions, so the sizes guard the rest: adding or dropping
    // one fails here until the number is changed with it.
    EXPECT_EQ(IMAGE_EXTENSIONS.size(), 16);
    EXPECT_EQ(VIDEO_EXTENSIONS.size(), 14);
    EXPECT_EQ(ARCHIVE_EXTENSIONS.size(), 6);
    EXPECT_EQ(AUDIO_EXTENSIONS.size(), 12);
}

}  // namespace
