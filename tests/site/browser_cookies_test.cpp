// Cookies read from the browser's own store: profiles.ini, the profile roots of plain, Flatpak
// and Snap installs in a fake home, and Firefox-schema databases the tests make, one of them
// with its newest cookie still in the -wal while another connection holds it open.
#include "site/browser_cookies.h"
#include "site/site_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

namespace {

constexpr qint64 kNow = 1800000000;  // the tests' own "now", in seconds

struct MozCookie {
    const char* host;
    const char* name;
    const char* value;
    qint64 expiry_seconds;
    const char* origin = "";
    qint64 last_accessed = 1;
};

void exec(sqlite3* db, const QString& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
}

void insert(sqlite3* db, const MozCookie& c, bool expiry_in_ms) {
    const qint64 expiry = expiry_in_ms ? c.expiry_seconds * 1000 : c.expiry_seconds;
    exec(db, QStringLiteral("INSERT INTO moz_cookies (originAttributes, name, value, host, path, "
                            "expiry, lastAccessed, creationTime, isSecure, isHttpOnly) VALUES "
                            "('%1', '%2', '%3', '%4', '/', %5, %6, 1, 1, 1)")
                 .arg(QString::fromUtf8(c.origin), QString::fromUtf8(c.name),
                      QString::fromUtf8(c.value), QString::fromUtf8(c.host))
                 .arg(expiry)
                 .arg(c.last_accessed));
}

// A Firefox-schema cookie database; the connection stays open for the caller (closed by it).
sqlite3* make_database(const QString& path, int schema_version, bool wal) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    if (wal) {
        exec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(db, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    }
    exec(db, QStringLiteral("PRAGMA user_version=%1").arg(schema_version));
    exec(db, QStringLiteral(
                 "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL "
                 "DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, "
                 "lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, isHttpOnly "
                 "INTEGER)"));
    return db;
}

void write_text(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A profile folder with a cookie database holding one site cookie named after the profile.
void make_profile(const QString& folder, const char* marker) {
    sqlite3* db = make_database(QDir(folder).filePath("cookies.sqlite"), 12, false);
    insert(db, {".tolvex.net", "session", marker, kNow + 3600}, false);
    sqlite3_close(db);
}

TEST(FirefoxProfilesIniTest, InstallDefaultsLegacyDefaultsAndPaths) {
    const QByteArray text =
        "[Install4F96D1932A9F858E]\nDefault=Profiles/abc.default-release\nLocked=1\n\n"
        "[Profile1]\nName=default\nIsRelative=1\nPath=Profiles/xyz.default\nDefault=1\n\n"
        "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/abc.default-release\n\n"
        "[Profile2]\r\nName=Work\r\nIsRelative=0\r\nPath=/data/work-profile\r\n"
        "[Profile3]\nName=no path\n"
        // Said not to be relative, yet relative (a hand-edited file): under the root all the same.
        "[Profile4]\nName=edited\nIsRelative=0\nPath=Profiles/edited\n"
        "[General]\nStartWithLastProfile=1\nVersion=2\n"
        "garbage line\n=\n[broken\n";
    const FirefoxProfilesIni ini = parse_firefox_profiles_ini(text, "/home/u/.mozilla/firefox");
    ASSERT_EQ(ini.profiles.size(), 4u);
    EXPECT_EQ(ini.profiles[0].name, "default");
    EXPECT_EQ(ini.profiles[0].path, "/home/u/.mozilla/firefox/Profiles/xyz.default");
    EXPECT_TRUE(ini.profiles[0].legacy_default);
    EXPECT_EQ(ini.profiles[1].path, "/home/u/.mozilla/firefox/Profiles/abc.default-release");
    EXPECT_FALSE(ini.profiles[1].legacy_default);
    EXPECT_EQ(ini.profiles[2].name, "Work");
    EXPECT_EQ(ini.profiles[2].path, "/data/work-profile");
    EXPECT_EQ(ini.profiles[3].path, "/home/u/.mozilla/firefox/Profiles/edited");
    EXPECT_EQ(ini.install_defaults,
              QStringList{"/home/u/.mozilla/firefox/Profiles/abc.default-release"});
}

TEST(BrowserCookieSourceTest, BrowserAndProfile) {
    EXPECT_EQ(parse_browser_cookie_source("firefox")->profile, QString());
    EXPECT_EQ(parse_browser_cookie_source(" Firefox:Work Stuff ")->profile, "Work Stuff");
    EXPECT_EQ(parse_browser_cookie_source("FIREFOX:a:b")->profile, "a:b");
    for (const char* bad : {"", "netscape", "firefox:", ":x"}) {
        QString reason;
        EXPECT_FALSE(parse_browser_cookie_source(bad, &reason)) << bad;
        EXPECT_FALSE(reason.isEmpty()) << bad;
    }
}

// Where each kind of install keeps its profiles, and which profile is read.
TEST(FirefoxProfileDiscoveryTest, FindsTheDefaultProfileInEachKindOfInstall) {
    struct Case {
        const char* name;
        const char* root;  // below the fake home
        QByteArray ini;
        const char* wanted;    // the profile named by the user ("": the default)
        const char* expected;  // the marker of the profile read ("": an error)
    };
    const QByteArray several =
        "[Profile0]\nName=old\nIsRelative=1\nPath=p.old\nDefault=1\n"
        "[Profile1]\nName=default-release\nIsRelative=1\nPath=p.release\n"
        "[Install1]\nDefault=p.release\n";
    const Case cases[] = {
        {"install default wins over Default=1", ".mozilla/firefox", several, "", "release"},
        {"named by Name", ".mozilla/firefox", several, "old", "old"},
        {"named by folder", ".mozilla/firefox", several, "p.old", "old"},
        {"unknown name", ".mozilla/firefox", several, "nope", ""},
        {"only Default=1", ".mozilla/firefox",
         "[Profile0]\nName=a\nPath=p.old\nDefault=1\n[Profile1]\nName=b\nPath=p.release\n", "",
         "old"},
        {"several, none marked", ".mozilla/firefox",
         "[Profile0]\nName=a\nPath=p.old\n[Profile1]\nName=b\nPath=p.release\n", "", ""},
        {"XDG config root", ".config/mozilla/firefox", several, "", "release"},
        {"Flatpak", ".var/app/org.mozilla.firefox/.mozilla/firefox", several, "", "release"},
        {"Snap", "snap/firefox/common/.mozilla/firefox", several, "", "release"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString root = QDir(home.path()).filePath(c.root);
        write_text(QDir(root).filePath("profiles.ini"), c.ini);
        make_profile(QDir(root).filePath("p.old"), "old");
        make_profile(QDir(root).filePath("p.release"), "release");
        BrowserHome fake;
        fake.home = home.path();
        BrowserCookieSource source{"firefox", QString::fromUtf8(c.wanted)};
        const BrowserCookieResult result =
            read_browser_cookies(source, site_config::site_cookie_domains(), fake, kNow);
        if (*c.expected == '\0') {
            EXPECT_FALSE(result.ok());
            EXPECT_FALSE(result.error.isEmpty());
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error.toStdString();
        EXPECT_EQ(result.cookies.value("session"), QString::fromUtf8(c.expected));
    }
    // No Firefox at all: one clear message naming where it looked.
    QTemporaryDir empty;
    BrowserHome nobody;
    nobody.home = empty.path();
    const BrowserCookieResult none =
        read_browser_cookies({"firefox", QString()}, site_config::site_cookie_domains(), nobody);
    EXPECT_TRUE(none.error.startsWith("Firefox was not found")) << none.error.toStdString();
}

TEST(FirefoxCookieDatabaseTest, SitesHostsOnlyUnexpiredInEitherExpiryUnit) {
    for (const int schema : {12, 16}) {
        SCOPED_TRACE(schema);
        QTemporaryDir dir;
        const QString path = dir.filePath("cookies.sqlite");
        sqlite3* db = make_database(path, schema, false);
        const bool ms = schema >= 16;
        insert(db, {".tolvex.net", "session", "s1", kNow + 60}, ms);
        insert(db, {"www.drumel.org", "other_site", "o1", kNow + 60}, ms);
        insert(db, {"tolvex.net.evil.example", "lookalike", "x", kNow + 60}, ms);
        insert(db, {".example.com", "elsewhere", "x", kNow + 60}, ms);
        insert(db, {".tolvex.net", "stale", "x", kNow - 60}, ms);
        // The same name in a container and in the plain context: the plain one wins.
        insert(db, {".tolvex.net", "pref", "plain", kNow + 60, "", 1}, ms);
        insert(db, {".tolvex.net", "pref", "container", kNow + 60, "^userContextId=2", 9}, ms);
        sqlite3_close(db);
        const BrowserCookieResult result =
            read_firefox_cookie_database(path, site_config::site_cookie_domains(), kNow);
        ASSERT_TRUE(result.ok()) << result.error.toStdString();
        EXPECT_EQ(result.cookies,
                  (net::CookieMap{{"session", "s1"}, {"other_site", "o1"}, {"pref", "plain"}}));
    }
}

TEST(FirefoxCookieDatabaseTest, ReadsTheNewestCookieStillInTheWalWhileTheBrowserHoldsIt) {
    QTemporaryDir dir;
    const QString path = dir.filePath("cookies.sqlite");
    sqlite3* browser = make_database(path, 16, true);
    insert(browser, {".tolvex.net", "old", "1", kNow + 60}, true);
    exec(browser, "PRAGMA wal_checkpoint(TRUNCATE)");
    insert(browser, {".tolvex.net", "logged_in", "fresh", kNow + 60}, true);
    // The newest cookie is only in the -wal, and the "browser" still has the database open.
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
    const QByteArray main_before = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const BrowserCookieResult result =
        read_firefox_cookie_database(path, site_config::site_cookie_domains(), kNow);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.cookies.value("logged_in"), "fresh");
    EXPECT_EQ(result.cookies.value("old"), "1");
    // Reading wrote nothing into the live database: the cookie is still only in the -wal.
    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), main_before);
    // The browser goes on writing as before.
    insert(browser, {".tolvex.net", "later", "2", kNow + 60}, true);
    sqlite3_close(browser);
}

TEST(FirefoxCookieDatabaseTest, ADatabaseTheBrowserLocksIsReadFromAPrivateCopy) {
    // A browser that holds the database in exclusive locking mode keeps every other reader
    // out; its newest cookie is in the -wal, which the private copy takes along.
    QTemporaryDir dir;
    const QString path = dir.filePath("cookies.sqlite");
    sqlite3* setup = make_database(path, 16, false);
    insert(setup, {".tolvex.net", "old", "1", kNow + 60}, true);
    sqlite3_close(setup);
    sqlite3* browser = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &browser), SQLITE_OK);
    exec(browser, "PRAGMA locking_mode=EXCLUSIVE");
    exec(browser, "PRAGMA journal_mode=WAL");
    insert(browser, {".tolvex.net", "logged_in", "fresh", kNow + 60}, true);
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
    const BrowserCookieResult result =
        read_firefox_cookie_database(path, site_config::site_cookie_domains(), kNow);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.cookies.value("logged_in"), "fresh");
    EXPECT_EQ(result.cookies.value("old"), "1");
    sqlite3_close(browser);
}

TEST(FirefoxCookieDatabaseTest, NotACookieDatabaseIsReported) {
    QTemporaryDir dir;
    const QString path = dir.filePath("cookies.sqlite");
    write_text(path, "this is not a database at all, only text");
    const BrowserCookieResult result =
        read_firefox_cookie_database(path, site_config::site_cookie_domains(), kNow);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.cookies.isEmpty());
    const BrowserCookieResult missing = read_firefox_cookie_database(
        dir.filePath("none.sqlite"), site_config::site_cookie_domains(), kNow);
    EXPECT_TRUE(missing.error.startsWith("no cookie database at")) << missing.error.toStdString();
}

}  // namespace
