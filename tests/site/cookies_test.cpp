/*
 * Checks how cookie text and Netscape cookie files become a name-to-value map, and which of the
 * two sources is used when several are given. File tests write real files into a temporary
 * directory, run the loader with a LogCollector as logger, and compare the returned map together
 * with the log lines. Missing or unusable input is expected as nullopt, not as an empty map.
 * PrepareCookiesTest builds on the file fixture and adds a chosen file and a default file whose
 * contents differ, so the map shows which one was read.
 */
#include "site/cookies.h"
#include "tests/site/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

using net::CookieMap;

// One input and its result; nullopt stands for text that yields no usable pair.
struct CookieTextCase {
    const char* text;
    std::optional<CookieMap> expected;
};

// GoogleTest prints the parameter with this operator when a case fails; without it the message
// would show the struct as raw bytes.
std::ostream& operator<<(std::ostream& out, const CookieTextCase& c) {
    return out << '"' << c.text << '"';
}

class ParseCookieStringTest : public ::testing::TestWithParam<CookieTextCase> {};

TEST_P(ParseCookieStringTest, ParsesPairs) {
    EXPECT_EQ(parse_cookie_string(QString::fromUtf8(GetParam().text)), GetParam().expected);
}

// The cases fix the splitting rules: a pair is cut at its first "=", so "token=a=b==" gives
// "a=b=="; a repeated name keeps the last value, so "a=1; a=2" gives 2; an empty value is kept,
// while a part without "=" or without a name is dropped.
INSTANTIATE_TEST_SUITE_P(
    CookieTexts, ParseCookieStringTest,
    ::testing::Values(CookieTextCase{"session=abc; theme=dark",
                                     CookieMap{{"session", "abc"}, {"theme", "dark"}}},
                      CookieTextCase{"  session  =  abc  ;theme= dark ",
                                     CookieMap{{"session", "abc"}, {"theme", "dark"}}},
                      CookieTextCase{"token=a=b==", CookieMap{{"token", "a=b=="}}},
                      CookieTextCase{"novalue; =orphan; kept=1", CookieMap{{"kept", "1"}}},
                      CookieTextCase{"a=1; a=2", CookieMap{{"a", "2"}}},
                      CookieTextCase{"empty=", CookieMap{{"empty", ""}}},
                      CookieTextCase{";;;", std::nullopt}, CookieTextCase{"=", std::nullopt},
                      CookieTextCase{"just text", std::nullopt}, CookieTextCase{"", std::nullopt}));

// Collects log lines; nothing the cookie code logs may ever contain a cookie value.
struct LogCollector {
    // Kept in call order, so a test can compare the whole log with one list.
    QStringList lines;
    // The returned function holds a pointer to this collector, so the collector must stay alive
    // and in place while the logger is in use.
    CookieLogger logger() {
        return [this](const QString& line) { lines << line; };
    }
};

class CookieFileTest : public ::testing::Test {
  protected:
    // Opening with WriteOnly empties an existing file, so a second call replaces the content. The
    // QFile closes when the method returns, which flushes the data before a loader opens the path.
    // A subdirectory in the name must exist already.
    QString write_file(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Deletes the folder and its files when the fixture is destroyed, so tests do not see each
    // other's files.
    QTemporaryDir dir_;
    LogCollector log_;
};

// "#" lines are comments, except those of HttpOnly cookies ("#HttpOnly_" and the domain), which
// export tools write for the session cookie.
TEST_F(CookieFileTest, ReadsNameAndValueOfSevenFieldLinesOnly) {
    // Accepted lines have seven tab-separated fields with a name and a value. The line marked
    // "five_fields" has six, the "extra" line has eight, and the last two lines are parted by a
    // lone carriage return, so "de" replaces "en".
    const QString path =
        write_file("cookies.txt",
                   "# Netscape HTTP Cookie File\n"
                   "\n"
                   "#HttpOnly_.tolvex.net\tTRUE\t/\tTRUE\t0\thidden\tSECRET-HIDDEN\n"
                   "  #HttpOnly_drumel.org\tFALSE\t/\tTRUE\t0\tsid\tSECRET-2  \n"
                   "#HttpOnly_.tolvex.net\tTRUE\t/\tTRUE\t0\tfive_fields\n"
                   "# .tolvex.net\tTRUE\t/\tFALSE\t0\tcommented\tout\n"
                   "#.tolvex.net\tTRUE\t/\tFALSE\t0\tcommented_too\tout\n"
                   "# #HttpOnly_.tolvex.net\tTRUE\t/\tTRUE\t0\tquoted\tout\n"
                   "#HttpOnly .tolvex.net\tTRUE\t/\tTRUE\t0\tno_underscore\tout\n"
                   ".tolvex.net\tTRUE\t/\tFALSE\t1999999999\tsession\tSECRET-1\r\n"
                   "   \t  \n"
                   ".tolvex.net\tTRUE\t/\tFALSE\t0\tsix_fields_only\n"
                   ".tolvex.net\tTRUE\t/\tFALSE\t0\tempty_value\t\n"
                   ".tolvex.net\tTRUE\t/\tFALSE\t0\tname\tvalue\textra\n"
                   ".tolvex.net\tTRUE\t/\tFALSE\t0\t\tno-name\n"
                   "drumel.org\tFALSE\t/\tFALSE\t0\tlang\ten\r"
                   "drumel.org\tFALSE\t/\tFALSE\t0\tlang\tde");
    const std::optional<CookieMap> cookies = load_cookies_from_netscape_file(path, log_.logger());
    EXPECT_EQ(cookies, (CookieMap{{"hidden", "SECRET-HIDDEN"},
                                  {"sid", "SECRET-2"},
                                  {"session", "SECRET-1"},
                                  {"lang", "de"}}));
    // The count is of distinct names, not of accepted lines: five lines are taken, but "lang"
    // occurs twice, which leaves 4.
    EXPECT_EQ(log_.lines, QStringList{"   🍪 Loaded 4 cookies from 'cookies.txt'."});
}

TEST_F(CookieFileTest, FailuresAreLoggedAndGiveNothing) {
    struct Case {
        const char* name;
        QByteArray content;  // empty: the file is not created
        const char* log_line;
    };
    // A file with no cookies is logged as a load of 0, yet the result is nullopt as for an error.
    // In "cut.txt" the last byte, 0xC3, opens a two-byte UTF-8 sequence that the end of the file
    // breaks off.
    const Case cases[] = {
        {"missing.txt", QByteArray(),
         "   🍪 Cookie file 'missing.txt' not found at expected location."},
        {"only_comments.txt", "# nothing here\n\n",
         "   🍪 Loaded 0 cookies from 'only_comments.txt'."},
        {"latin1.txt", ".tolvex.net\tTRUE\t/\tFALSE\t0\tname\tcaf\xe9\n",
         "   🍪 Error parsing cookie file 'latin1.txt': the file is not valid UTF-8 text"},
        {"cut.txt", ".tolvex.net\tTRUE\t/\tFALSE\t0\tname\tcaf\xc3",
         "   🍪 Error parsing cookie file 'cut.txt': the file is not valid UTF-8 text"},
    };
    for (const Case& c : cases) {
        // A new collector for each case, so the comparison below also proves that exactly one line
        // was logged.
        LogCollector log;
        const QString path =
            c.content.isEmpty() ? dir_.filePath(c.name) : write_file(c.name, c.content);
        EXPECT_EQ(load_cookies_from_netscape_file(path, log.logger()), std::nullopt) << c.name;
        EXPECT_EQ(log.lines, QStringList{QString::fromUtf8(c.log_line)}) << c.name;
    }
}

TEST_F(CookieFileTest, DirectoryInPlaceOfFileIsAReadError) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir("cookies.txt"));
    const auto cookies =
        load_cookies_from_netscape_file(dir_.filePath("cookies.txt"), log_.logger());
    EXPECT_EQ(cookies, std::nullopt);
    // The size is asserted first because the next line indexes the list. Only the start of the
    // message is compared; the reason after it is left open.
    ASSERT_EQ(log_.lines.size(), 1);
    EXPECT_TRUE(log_.lines[0].startsWith("   🍪 Error parsing cookie file 'cookies.txt': "))
        << log_.lines[0].toStdString();
}

TEST_F(CookieFileTest, UnicodeValuesAndOverlongLines) {
    // The value alone is 200000 bytes. The line is expected to be skipped without an error and
    // without losing the line that follows it.
    const QByteArray long_line = ".x\tTRUE\t/\tFALSE\t0\tlong\t" + QByteArray(200000, 'v') + "\n";
    const QString path = write_file(
        "u.txt", long_line + ".tolvex.net\tTRUE\t/\tFALSE\t0\tname\tv\xc3\xa4lue\xe2\x9c\x93\n");
    EXPECT_EQ(load_cookies_from_netscape_file(path, log_.logger()),
              (CookieMap{{"name", QString::fromUtf8("v\xc3\xa4lue\xe2\x9c\x93")}}));
}

// Lines that end in a lone carriage return are lines too, also in a file larger than one read.
TEST_F(CookieFileTest, LoneCarriageReturnsEndLinesAnywhereInALargeFile) {
    // The 2000 short lines are 32 to 35 bytes each, 68890 bytes together, so they alone pass 64
    // KiB before the overlong line begins.
    QByteArray content;
    for (int i = 0; i < 2000; ++i) {
        content += ".tolvex.net\tTRUE\t/\tFALSE\t0\tn" + QByteArray::number(i) + "\tv\r";
    }
    content += ".x\tTRUE\t/\tFALSE\t0\tlong\t" + QByteArray(100000, 'v') + "\r";
    content += ".tolvex.net\tTRUE\t/\tFALSE\t0\tlast\tafter-long\r";
    // Guards the test's own premise: the content must stay larger than two blocks of 64 KiB if
    // someone shortens the lines above.
    ASSERT_GT(content.size(), 64 * 1024 * 2);
    const auto cookies =
        load_cookies_from_netscape_file(write_file("mac.txt", content), log_.logger());
    ASSERT_TRUE(cookies.has_value());
    // The 2000 numbered cookies and "last" make 2001; "long" is left out.
    EXPECT_EQ(cookies->size(), 2001);
    EXPECT_EQ(cookies->value("n0"), "v");
    EXPECT_EQ(cookies->value("n1999"), "v");
    EXPECT_FALSE(cookies->contains("long"));
    EXPECT_EQ(cookies->value("last"), "after-long");
    EXPECT_EQ(log_.lines, QStringList{"   🍪 Loaded 2001 cookies from 'mac.txt'."});
}

// The source choice: text, then chosen file, then cookies.txt in the application directory.
class PrepareCookiesTest : public CookieFileTest {
  protected:
    // Both files set the same cookie name, "from", with different values, so the value tells which
    // file was read. The values contain "SECRET", which the log check in ChoosesTheSourceInOrder
    // searches for.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkdir("app"));
        ASSERT_TRUE(QDir(dir_.path()).mkdir("empty_app"));
        chosen_ = write_file("chosen.txt", ".tolvex.net\tTRUE\t/\tFALSE\t0\tfrom\tCHOSEN-SECRET\n");
        write_file("app/cookies.txt", ".tolvex.net\tTRUE\t/\tFALSE\t0\tfrom\tDEFAULT-SECRET\n");
        app_dir_ = dir_.filePath("app");
        empty_app_dir_ = dir_.filePath("empty_app");
    }

    QString chosen_;
    QString app_dir_;
    // An existing directory without a cookies.txt, for the case where the default file is absent.
    QString empty_app_dir_;
};

TEST_F(PrepareCookiesTest, ChoosesTheSourceInOrder) {
    struct Case {
        const char* what;
        bool flag;
        QString text;
        std::optional<QString> file;
        std::optional<QString> app_dir;
        std::optional<CookieMap> expected;
        QStringList log;
    };
    // Each case differs in what is left for a later source to supply. Text that is not empty
    // settles the choice even when it holds no pair, and an empty file name, as in "no default
    // file", counts as no file chosen.
    const Case cases[] = {
        {"flag off", false, "a=TEXT-SECRET", chosen_, app_dir_, std::nullopt, {}},
        {"text wins",
         true,
         "a=TEXT-SECRET",
         chosen_,
         app_dir_,
         CookieMap{{"a", "TEXT-SECRET"}},
         {"   🍪 Using cookies from UI text input."}},
        {"text without pairs consults no file",
         true,
         "junk",
         chosen_,
         app_dir_,
         std::nullopt,
         {"   🍪 Using cookies from UI text input."}},
        {"chosen file",
         true,
         "",
         chosen_,
         app_dir_,
         CookieMap{{"from", "CHOSEN-SECRET"}},
         {"   🍪 Attempting to load cookies from selected file: 'chosen.txt'...",
          "   🍪 Loaded 1 cookies from 'chosen.txt'."}},
        {"default file",
         true,
         "",
         std::nullopt,
         app_dir_,
         CookieMap{{"from", "DEFAULT-SECRET"}},
         {"   🍪 No UI text or specific file selected. Attempting to load default "
          "'cookies.txt' from app directory...",
          "   🍪 Loaded 1 cookies from 'cookies.txt'."}},
        {"no default file",
         true,
         "",
         QString(),
         empty_app_dir_,
         std::nullopt,
         {"   🍪 No UI text or specific file selected. Attempting to load default "
          "'cookies.txt' from app directory...",
          "   🍪 Cookie file 'cookies.txt' not found at expected location."}},
        {"no source at all",
         true,
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"   🍪 Cookie usage enabled, but no text input, specific file, or app base "
          "directory provided for cookies.txt."}},
    };
    for (const Case& c : cases) {
        LogCollector log;
        EXPECT_EQ(prepare_cookies_for_request(c.flag, c.text, c.file, c.app_dir, log.logger()),
                  c.expected)
            << c.what;
        EXPECT_EQ(log.lines, c.log) << c.what;
        // File names may appear in the log, cookie values may not; the values used in the table
        // all contain "SECRET".
        for (const QString& line : log.lines) {
            EXPECT_FALSE(line.contains("SECRET")) << c.what << ": " << line.toStdString();
        }
    }
}

TEST_F(PrepareCookiesTest, ReadsTheFileAnewOnEveryCall) {
    const auto first = prepare_cookies_for_request(true, "", chosen_, app_dir_, log_.logger());
    // Same path, new content: a result remembered from the first call would still say
    // CHOSEN-SECRET.
    write_file("chosen.txt", ".tolvex.net\tTRUE\t/\tFALSE\t0\tfrom\tCHANGED\n");
    const auto second = prepare_cookies_for_request(true, "", chosen_, app_dir_, log_.logger());
    EXPECT_EQ(first, (CookieMap{{"from", "CHOSEN-SECRET"}}));
    EXPECT_EQ(second, (CookieMap{{"from", "CHANGED"}}));
}

}  // namespace
