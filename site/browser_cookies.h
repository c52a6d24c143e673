#pragma once

// Session cookies read straight from a browser's own cookie store, for the sites' hosts only.
//
// Firefox: the profile roots of a normal install ($XDG_CONFIG_HOME/mozilla/firefox, then
// ~/.mozilla/firefox), of the Flatpak (~/.var/app/org.mozilla.firefox/...) and of the Snap
// (~/snap/firefox/common/.mozilla/firefox); the profile the installation marks as its default
// in profiles.ini ([Install...] Default=), else the one with Default=1, else the only one; or
// the profile the user names (by its Name or its folder). cookies.sqlite is read while the
// browser may be running: through SQLite's online backup from a read-only connection, which
// sees what is still in the -wal file; when the live file cannot be read that way (locked, or
// no -shm beside it in a read-only folder), from a private copy of the database with its -wal in
// a temporary folder only this user can read, removed at once. The live database is never
// opened for writing. Expiry is in seconds before schema version 16 and in milliseconds from it.
//
// Only cookies whose host is one of the sites' hosts (or under one) are kept; values are never
// logged, only how many came from which browser and profile.

#include "net/http_client.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// What --cookies-from-browser names: "firefox" or "firefox:PROFILE".
struct BrowserCookieSource {
    QString browser;  // lower-case: "firefox"
    QString profile;  // empty: the browser's default profile
};

// Reads "BROWSER[:PROFILE]"; nothing, with the reason, for an unknown browser or an empty text.
std::optional<BrowserCookieSource> parse_browser_cookie_source(const QString& text,
                                                               QString* reason = nullptr);
// The browsers that can be named.
QStringList supported_cookie_browsers();

// One profile of profiles.ini.
struct FirefoxProfileEntry {
    QString name;
    QString path;                 // absolute (a relative Path is taken from the root)
    bool legacy_default = false;  // Default=1
};

struct FirefoxProfilesIni {
    std::vector<FirefoxProfileEntry> profiles;
    // The Default= paths of the [Install...] sections (absolute), in the file's order.
    QStringList install_defaults;
};

// Reads the text of a profiles.ini found in `root`. Lines that are not "[section]" or "key=value"
// are ignored; a profile without a Path is dropped.
FirefoxProfilesIni parse_firefox_profiles_ini(const QByteArray& text, const QString& root);

// The Firefox profile roots to look in, in order, for a home folder and XDG_CONFIG_HOME (empty:
// ~/.config).
QStringList firefox_profile_roots(const QString& home, const QString& xdg_config_home);

// Where the user's files are: the home folder and XDG_CONFIG_HOME (the environment's by default;
// the tests give a fake home).
struct BrowserHome {
    QString home;
    QString xdg_config_home;
    static BrowserHome from_environment();
};

struct BrowserCookieResult {
    net::CookieMap cookies;  // empty when `error` is set
    QString browser;         // "Firefox"
    QString profile;         // the profile's name (its folder name when it has none)
    QString database;        // the cookie database read
    QString error;           // why nothing could be read (the browser or profile not found, ...)

    bool ok() const { return error.isEmpty(); }
    // "🍪 Read 3 cookies for the sites from Firefox (profile 'default-release')."
    QString summary_line() const;
};

// Reads the cookies of the sites' hosts (`cookie_domains`, as for requests) from the browser's
// profile. `now_seconds` decides what has expired (0: the current time).
BrowserCookieResult read_browser_cookies(const BrowserCookieSource& source,
                                         const QStringList& cookie_domains,
                                         const BrowserHome& home = BrowserHome::from_environment(),
                                         qint64 now_seconds = 0);

// Reads a Firefox cookies.sqlite directly (the part above after the profile is found).
BrowserCookieResult read_firefox_cookie_database(const QString& database,
                                                 const QStringList& cookie_domains,
                                                 qint64 now_seconds = 0);
