#include "site/browser_cookies.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <sqlite3.h>

#include <cstdlib>
#include <memory>

namespace {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

QString env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? QString::fromLocal8Bit(value) : QString();
}

// A path that says it is not relative but is (a hand-edited file) is taken under the root too:
// a relative path would otherwise be read against the program's working folder.
QString absolute_in(const QString& root, const QString& path, bool relative) {
    return relative || !QDir::isAbsolutePath(path) ? QDir::cleanPath(QDir(root).filePath(path))
                                                   : QDir::cleanPath(path);
}

// A read-only connection to the live file ("mode=ro": the -wal is read; "immutable" would skip
// it), copied into memory with SQLite's online backup.
SqliteHandle open_through_backup(const QString& database, QString* error) {
    QByteArray uri = QUrl::fromLocalFile(database).toEncoded();
    uri += "?mode=ro";
    sqlite3* live = nullptr;
    int rc =
        sqlite3_open_v2(uri.constData(), &live, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    SqliteHandle live_handle(live);
    if (rc != SQLITE_OK) {
        *error = QString::fromUtf8(live != nullptr ? sqlite3_errmsg(live) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(live, 500);
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(memory);
        *error = QStringLiteral("no memory for a copy of the cookie database");
        return nullptr;
    }
    SqliteHandle copy(memory);
    sqlite3_backup* backup = sqlite3_backup_init(memory, "main", live, "main");
    if (backup == nullptr) {
        *error = QString::fromUtf8(sqlite3_errmsg(memory));
        return nullptr;
    }
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        *error = QString::fromUtf8(sqlite3_errstr(rc));
        return nullptr;
    }
    return copy;
}

// A private copy of the database and its -wal, opened from the copy (which then reads the -wal
// into it) in a folder only this user can enter, removed when the copy is read.
SqliteHandle open_private_copy(const QString& database, QTemporaryDir& folder, QString* error) {
    if (!folder.isValid()) {
        *error = QStringLiteral("no temporary folder for a copy of the cookie database");
        return nullptr;
    }
    QFile::setPermissions(folder.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString copy = QDir(folder.path()).filePath(QStringLiteral("cookies.sqlite"));
    if (!QFile::copy(database, copy)) {
        *error = QStringLiteral("the cookie database could not be read");
        return nullptr;
    }
    if (QFileInfo::exists(database + QStringLiteral("-wal"))) {
        QFile::copy(database + QStringLiteral("-wal"), copy + QStringLiteral("-wal"));
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(QFile::encodeName(copy).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    SqliteHandle handle(db);
    if (rc != SQLITE_OK) {
        *error = QString::fromUtf8(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return nullptr;
    }
    return handle;
}

int user_version(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
}

QString column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column))
                           : QString();
}

// Reads the cookies of the sites from an open Firefox database; false (with *error) when it
// is not one.
bool take_firefox_cookies(sqlite3* db, const QStringList& domains, qint64 now_seconds,
                          net::CookieMap* cookies, QString* error) {
    const bool expiry_in_ms = user_version(db) >= 16;
    // Containers' cookies first, then those of no container, each oldest first: where one name
    // appears more than once, the plain browsing context's latest one wins.
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT host, name, value, expiry FROM moz_cookies "
        "ORDER BY (originAttributes = '') ASC, lastAccessed ASC";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        *error = QStringLiteral("not a Firefox cookie database (%1)")
                     .arg(QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_finalize(statement);
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        QString host = column_text(statement, 0);
        while (host.startsWith(QLatin1Char('.'))) {
            host.remove(0, 1);
        }
        if (!net::cookie_host_allowed(host, domains)) {
            continue;
        }
        const QString name = column_text(statement, 1);
        if (name.isEmpty()) {
            continue;
        }
        qint64 expiry = sqlite3_column_int64(statement, 3);
        if (expiry_in_ms) {
            expiry /= 1000;
        }
        if (expiry > 0 && expiry < now_seconds) {
            continue;  // expired; the browser drops it at its next clean-up
        }
        cookies->insert(name, column_text(statement, 2));
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// The profile folder to read: the one named, else the installation's default.
struct ProfileChoice {
    QString folder;
    QString name;
    QString error;
};

ProfileChoice choose_firefox_profile(const QString& wanted, const BrowserHome& home) {
    const QStringList roots = firefox_profile_roots(home.home, home.xdg_config_home);
    QStringList looked;
    QStringList seen_names;
    for (const QString& root : roots) {
        QFile ini(QDir(root).filePath(QStringLiteral("profiles.ini")));
        if (!ini.open(QIODevice::ReadOnly)) {
            continue;
        }
        looked << root;
        const FirefoxProfilesIni parsed = parse_firefox_profiles_ini(ini.read(1024 * 1024), root);
        const auto name_of = [&](const QString& folder) {
            for (const FirefoxProfileEntry& entry : parsed.profiles) {
                if (entry.path == folder && !entry.name.isEmpty()) {
                    return entry.name;
                }
            }
            return QFileInfo(folder).fileName();
        };
        if (!wanted.isEmpty()) {
            for (const FirefoxProfileEntry& entry : parsed.profiles) {
                seen_names << entry.name;
                if (entry.name.compare(wanted, Qt::CaseInsensitive) == 0 ||
                    QFileInfo(entry.path).fileName() == wanted ||
                    QDir::cleanPath(entry.path) == QDir::cleanPath(wanted)) {
                    return {entry.path, name_of(entry.path), QString()};
                }
            }
            continue;
        }
        QStringList candidates = parsed.install_defaults;
        for (const FirefoxProfileEntry& entry : parsed.profiles) {
            if (entry.legacy_default) {
                candidates << entry.path;
            }
        }
        if (parsed.profiles.size() == 1) {
            candidates << parsed.profiles.front().path;
        }
        for (const QString& folder : candidates) {
            if (QFileInfo::exists(QDir(folder).filePath(QStringLiteral("cookies.sqlite")))) {
                return {folder, name_of(folder), QString()};
            }
        }
    }
    if (!wanted.isEmpty() && QFileInfo(wanted).isDir()) {
        return {QDir::cleanPath(wanted), QFileInfo(wanted).fileName(), QString()};
    }
    if (looked.isEmpty()) {
        return {QString(), QString(),
                QStringLiteral("Firefox was not found (no profiles.ini in %1)")
                    .arg(roots.join(QStringLiteral(", ")))};
    }
    if (!wanted.isEmpty()) {
        return {QString(), QString(),
                QStringLiteral("Firefox has no profile '%1' (profiles: %2)")
                    .arg(wanted, seen_names.join(QStringLiteral(", ")))};
    }
    return {QString(), QString(),
            QStringLiteral("Firefox has no default profile with cookies in %1; name one with "
                           "firefox:PROFILE")
                .arg(looked.join(QStringLiteral(", ")))};
}

}  // namespace

std::optional<BrowserCookieSource> parse_browser_cookie_source(const QString& text,
                                                               QString* reason) {
    const QString trimmed = text.trimmed();
    const int colon = trimmed.indexOf(QLatin1Char(':'));
    BrowserCookieSource source;
    source.browser = (colon >= 0 ? trimmed.left(colon) : trimmed).trimmed().toLower();
    source.profile = colon >= 0 ? trimmed.mid(colon + 1).trimmed() : QString();
    if (!supported_cookie_browsers().contains(source.browser)) {
        if (reason != nullptr) {
            *reason = QStringLiteral("the browser must be one of: %1")
                          .arg(supported_cookie_browsers().join(QStringLiteral(", ")));
        }
        return std::nullopt;
    }
    if (colon >= 0 && source.profile.isEmpty()) {
        if (reason != nullptr) {
            *reason = QStringLiteral("the profile after ':' is empty");
        }
        return std::nullopt;
    }
    return source;
}

QStringList supported_cookie_browsers() {
    return {QStringLiteral("firefox")};
}

FirefoxProfilesIni parse_firefox_profiles_ini(const QByteArray& text, const QString& root) {
    FirefoxProfilesIni result;
    enum class Section { Other, Profile, Install };
    Section section = Section::Other;
    FirefoxProfileEntry entry;
    QString path;
    bool relative = true;
    bool in_profile = false;
    const auto finish_profile = [&] {
        if (in_profile && !path.isEmpty()) {
            entry.path = absolute_in(root, path, relative);
            result.profiles.push_back(entry);
        }
        entry = FirefoxProfileEntry();
        path.clear();
        relative = true;
        in_profile = false;
    };
    for (QByteArray raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            finish_profile();
            const QString name = line.mid(1, line.size() - 2).trimmed();
            if (name.startsWith(QLatin1String("Profile"), Qt::CaseInsensitive)) {
                section = Section::Profile;
                in_profile = true;
            } else if (name.startsWith(QLatin1String("Install"), Qt::CaseInsensitive)) {
                section = Section::Install;
            } else {
                section = Section::Other;
            }
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (section == Section::Profile) {
            if (key == QLatin1String("Name")) {
                entry.name = value;
            } else if (key == QLatin1String("Path")) {
                path = value;
            } else if (key == QLatin1String("IsRelative")) {
                relative = value != QLatin1String("0");
            } else if (key == QLatin1String("Default")) {
                entry.legacy_default = value == QLatin1String("1");
            }
        } else if (section == Section::Install && key == QLatin1String("Default") &&
                   !value.isEmpty()) {
            // Installs name their default by a path relative to the root (or an absolute one).
            result.install_defaults << absolute_in(root, value, !QDir::isAbsolutePath(value));
        }
    }
    finish_profile();
    return result;
}

QStringList firefox_profile_roots(const QString& home, const QString& xdg_config_home) {
    const QDir h(home);
    const QString config =
        xdg_config_home.isEmpty() ? h.filePath(QStringLiteral(".config")) : xdg_config_home;
    return {
        QDir(config).filePath(QStringLiteral("mozilla/firefox")),
        h.filePath(QStringLiteral(".mozilla/firefox")),
        h.filePath(QStringLiteral(".var/app/org.mozilla.firefox/.mozilla/firefox")),
        h.filePath(QStringLiteral(".var/app/org.mozilla.firefox/config/mozilla/firefox")),
        h.filePath(QStringLiteral("snap/firefox/common/.mozilla/firefox")),
    };
}

BrowserHome BrowserHome::from_environment() {
    BrowserHome home;
    home.home = env_text("HOME");
    if (home.home.isEmpty()) {
        home.home = QDir::homePath();
    }
    home.xdg_config_home = env_text("XDG_CONFIG_HOME");
    return home;
}

QString BrowserCookieResult::summary_line() const {
    return QStringLiteral("🍪 Read %1 cookie(s) for the sites from %2 (profile '%3').")
        .arg(cookies.size())
        .arg(browser, profile);
}

BrowserCookieResult read_firefox_cookie_database(const QString& database,
                                                 const QStringList& cookie_domains,
                                                 qint64 now_seconds) {
    BrowserCookieResult result;
    result.browser = QStringLiteral("Firefox");
    result.database = database;
    if (now_seconds <= 0) {
        now_seconds = QDateTime::currentSecsSinceEpoch();
    }
    if (!QFileInfo(database).isFile()) {
        result.error = QStringLiteral("no cookie database at %1").arg(database);
        return result;
    }
    QString error;
    SqliteHandle db = open_through_backup(database, &error);
    net::CookieMap cookies;
    if (db && take_firefox_cookies(db.get(), cookie_domains, now_seconds, &cookies, &error)) {
        result.cookies = cookies;
        return result;
    }
    // The live file could not be read in place (locked by the browser, or no -shm beside it in
    // a folder this user cannot write): read a private copy instead.
    QTemporaryDir folder;
    QString copy_error;
    cookies.clear();
    db = open_private_copy(database, folder, &copy_error);
    if (db && take_firefox_cookies(db.get(), cookie_domains, now_seconds, &cookies, &copy_error)) {
        result.cookies = cookies;
        return result;
    }
    result.error = QStringLiteral("the cookie database %1 could not be read: %2")
                       .arg(database, copy_error.isEmpty() ? error : copy_error);
    return result;
}

BrowserCookieResult read_browser_cookies(const BrowserCookieSource& source,
                                         const QStringList& cookie_domains, const BrowserHome& home,
                                         qint64 now_seconds) {
    BrowserCookieResult result;
    result.browser = QStringLiteral("Firefox");
    if (source.browser != QLatin1String("firefox")) {
        result.error =
            QStringLiteral("reading cookies from %1 is not supported").arg(source.browser);
        return result;
    }
    const ProfileChoice profile = choose_firefox_profile(source.profile, home);
    if (!profile.error.isEmpty()) {
        result.error = profile.error;
        return result;
    }
    result = read_firefox_cookie_database(
        QDir(profile.folder).filePath(QStringLiteral("cookies.sqlite")), cookie_domains,
        now_seconds);
    result.profile = profile.name;
    return result;
}
