/*
 * Opens and serves the SQLite database that remembers saved files, processed posts and unfinished
 * transfers of one download folder. The factory creates the folder and tables, checks the layout
 * version and hands back an object owning the connection. Each query or record then takes the
 * mutex, starts a timer, borrows a cached prepared statement through a small wrapper, binds values
 * in placeholder order and copies rows out before the wrapper resets the statement. Disk checks
 * need no lock, because they use just the fixed root path and the record passed in.
 */
#include "engine/archive/download_archive.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <chrono>
#include <initializer_list>
#include <vector>

namespace {

// The database's layout version: a file written by a later layout is left alone.
constexpr int kSchemaVersion = 1;

// The primary keys decide what INSERT OR REPLACE overwrites: a second record with the same site
// and server path replaces the first row. The digest index is not unique, since several server
// files may have the same content. IF NOT EXISTS leaves an existing table as it is, so an edited
// column list here does not reach databases already created.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS files ("
    "  site TEXT NOT NULL, server_path TEXT NOT NULL, service TEXT NOT NULL,"
    "  user_id TEXT NOT NULL, post_id TEXT NOT NULL, saved_path TEXT NOT NULL,"
    "  size INTEGER NOT NULL, md5 TEXT NOT NULL, saved_at INTEGER NOT NULL,"
    "  PRIMARY KEY (site, server_path));"
    "CREATE INDEX IF NOT EXISTS files_by_md5 ON files (md5);"
    "CREATE TABLE IF NOT EXISTS posts ("
    "  site TEXT NOT NULL, service TEXT NOT NULL, user_id TEXT NOT NULL, post_id TEXT NOT NULL,"
    "  complete INTEGER NOT NULL, processed_at INTEGER NOT NULL,"
    "  PRIMARY KEY (site, service, user_id, post_id));"
    "CREATE TABLE IF NOT EXISTS partials ("
    "  address TEXT NOT NULL, part_path TEXT NOT NULL, announced_size INTEGER NOT NULL,"
    "  validator TEXT NOT NULL, started_at INTEGER NOT NULL,"
    "  PRIMARY KEY (address, part_path));";

QString sqlite_error(sqlite3* db) {
    // The connection pointer is null when SQLite could not even allocate it, so there is no object
    // to ask for a message.
    return db != nullptr ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

// One prepared statement, finalised when it goes. Values are always bound, never spliced into
// the text: names and paths come from the server.
class Statement {
  public:
    // A failed prepare leaves a null statement; run() and next_row() then return false, so callers
    // see it as a failed write or an absent row.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
    }
    // A statement the archive keeps prepared (null when it could not be prepared): it is
    // reset for its next use instead of finalised.
    explicit Statement(sqlite3_stmt* kept) : stmt_(kept), kept_(true) {}
    // A query that stopped at its first row is still active, and the reset ends its read. For a
    // kept statement this must happen with the archive's lock held, as the next caller gets the
    // same sqlite3_stmt.
    ~Statement() {
        if (kept_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    // A copy would finalise or reset the same sqlite3_stmt a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }

    // SQLITE_TRANSIENT makes SQLite copy the bytes, because the UTF-8 buffer dies when this call
    // returns. A null QString still binds as empty text and not as SQL NULL, which the NOT NULL
    // columns would refuse.
    Statement& bind(const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt_, ++index_, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(qint64 value) {
        sqlite3_bind_int64(stmt_, ++index_, value);
        return *this;
    }

    // Runs a statement that returns no rows.
    bool run() { return ok() && sqlite3_step(stmt_) == SQLITE_DONE; }
    // Steps to the next row; false at the end or on an error.
    bool next_row() { return ok() && sqlite3_step(stmt_) == SQLITE_ROW; }

    // The text is fetched before its byte count, since the fetch may convert the value and change
    // its length. The result is a copy: SQLite's own buffer is invalid after the next step or
    // reset. Columns count from 0, while bound parameters count from 1.
    QString text(int column) const {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return bytes != nullptr ? QString::fromUtf8(bytes, sqlite3_column_bytes(stmt_, column))
                                : QString();
    }
    qint64 number(int column) const { return sqlite3_column_int64(stmt_, column); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
    // The last parameter bound. It starts at 0 in each wrapper, so a reused kept statement is
    // again filled from parameter 1, and the order of the bind() calls must match the order of the
    // question marks.
    int index_ = 0;
};

// The SELECTs and the INSERT on files share this order. A new column also needs its index in
// file_from_row(), a tenth question mark and a bind() in record_file().
const char* const kFileColumns =
    "site, server_path, service, user_id, post_id, saved_path, size, md5, saved_at";

ArchivedFile file_from_row(const Statement& row) {
    ArchivedFile file;
    file.site = row.text(0);
    file.server_path = row.text(1);
    file.service = row.text(2);
    file.user_id = row.text(3);
    file.post_id = row.text(4);
    file.saved_path = row.text(5);
    file.size = row.number(6);
    file.md5 = row.text(7);
    file.saved_at = row.number(8);
    return file;
}

// Adds the time of one call's work (with the lock held, or at the disk) to the archive's busy
// time, whichever thread made it; waiting for the lock is not work.
class BusyTimer {
  public:
    // Uses the steady clock, so a change of the system time cannot distort the sum. Two threads
    // that each work 3 ms add 6 ms, even if they ran side by side.
    explicit BusyTimer(std::atomic<qint64>* total)
        : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~BusyTimer() {
        total_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start_)
                              .count());
    }
    BusyTimer(const BusyTimer&) = delete;
    BusyTimer& operator=(const BusyTimer&) = delete;

  private:
    std::atomic<qint64>* total_;
    std::chrono::steady_clock::time_point start_;
};

qint64 now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

QString DownloadArchive::database_path(const QString& download_root) {
    return QDir(download_root)
        .filePath(DOWNLOAD_ARCHIVE_DIR_NAME + QLatin1Char('/') + DOWNLOAD_ARCHIVE_FILE_NAME);
}

std::shared_ptr<DownloadArchive> DownloadArchive::open(const QString& download_root,
                                                       QString* warning) {
    const QString path = database_path(download_root);
    // Fills in the warning and yields null without touching the connection; once a connection
    // exists, the paths below go through fail(), which closes it first.
    auto refuse = [&](const QString& why) -> std::shared_ptr<DownloadArchive> {
        if (warning != nullptr) {
            *warning = QStringLiteral(
                           "The download archive '%1' cannot be used (%2); files "
                           "saved by earlier runs are not skipped this time.")
                           .arg(QDir::toNativeSeparators(path), why);
        }
        return nullptr;
    };
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return refuse(QStringLiteral("its folder cannot be created"));
    }
    sqlite3* db = nullptr;
    const QByteArray native = QFile::encodeName(path);
    // NOMUTEX switches off SQLite's own locking of the connection, so mutex_ is what keeps threads
    // apart: a new method that uses db_ must take it. No lock is needed in this function, as no
    // other thread has the connection yet.
    const int opened =
        sqlite3_open_v2(native.constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. SQLite may hand
        // out a connection even when opening fails, and that one must be closed too.
        const QString why = sqlite_error(db);
        sqlite3_close_v2(db);
        return refuse(why);
    }
    // Another run into the same folder may hold the write lock for a moment.
    sqlite3_busy_timeout(db, 5000);
    auto fail = [&](const QString& why) {
        sqlite3_close_v2(db);
        return refuse(why);
    };

    // Reading the layout version is the first read of the file: a file that is no database
    // fails here, before anything is written to it.
    int version = -1;
    {
        // The block finalises this statement before the journal mode changes, which SQLite refuses
        // while a read is still open.
        Statement read_version(db, "PRAGMA user_version");
        if (!read_version.next_row()) {
            // The statement is still alive when fail() closes the connection; sqlite3_close_v2
            // postpones the real release until it is finalised.
            return fail(sqlite_error(db));
        }
        version = static_cast<int>(read_version.number(0));
    }
    if (version > kSchemaVersion) {
        return fail(QStringLiteral("it was written by a newer version of the program"));
    }
    // The write-ahead log lets readers go on while a file is recorded; where the folder cannot
    // share memory for it, the ordinary journal keeps the database just as safe.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // With the write-ahead log, a commit then need not wait for the disk: a power cut may lose the
    // latest records but does not damage the database.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Each checkpoint waits for the disk; thousands of small records (one per file) would take
    // one every few hundred files at the default of 1000 pages. At 8000 the log stays below
    // some 32 MiB and is folded in when the download closes the archive.
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=8000", nullptr, nullptr, nullptr);
    char* error = nullptr;
    // IMMEDIATE takes the write lock at the start, so a folder that cannot be written or stays
    // locked past the busy timeout is found out here and not at the first record. Tables and
    // version number are committed together, so no file carries the number without the tables.
    const QByteArray setup = QByteArray("BEGIN IMMEDIATE;") + kSchema +
                             QByteArray("PRAGMA user_version=") +
                             QByteArray::number(kSchemaVersion) + QByteArray(";COMMIT;");
    if (sqlite3_exec(db, setup.constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QString why = error != nullptr ? QString::fromUtf8(error) : sqlite_error(db);
        sqlite3_free(error);
        // sqlite3_exec stops at the first failing statement, which can leave the transaction open.
        // If BEGIN itself failed, this does nothing useful and its error is ignored.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(why);
    }
    return std::shared_ptr<DownloadArchive>(
        new DownloadArchive(QDir(download_root).absolutePath(), db));
}

// The folder is held as an absolute path: a download folder given relative to the working folder
// ("--dir out") would otherwise record its files as "out/x.jpg" and look for them in "out/out".
DownloadArchive::DownloadArchive(QString root, sqlite3* db)
    : root_(QDir::cleanPath(QDir(root).absolutePath())), db_(db) {}

DownloadArchive::~DownloadArchive() {
    // Kept statements are released here and nowhere else, since the wrapper just resets them.
    for (const auto& [sql, statement] : statements_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db_);
}

// The SQL text is the key, so it must hold placeholders and no values, or the map would grow with
// each new value. One text means one shared cursor and one set of bindings: two wrappers over the
// same text must not be alive at once.
sqlite3_stmt* DownloadArchive::kept_statement(const QByteArray& sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) {
        return found->second;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.constData(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        return nullptr;  // not kept: the next call tries again
    }
    statements_.emplace(sql, statement);
    return statement;
}

std::optional<ArchivedFile> DownloadArchive::find_file(const QString& site,
                                                       const QString& server_path) {
    // The order of these locals matters here and in the calls below: they are destroyed in
    // reverse, so the statement is reset first, then the time is added, and the lock is released
    // last.
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement query(kept_statement(
        (QByteArray("SELECT ") + kFileColumns + " FROM files WHERE site = ? AND server_path = ?")
            .constData()));
    query.bind(site).bind(server_path);
    if (!query.next_row()) {
        return std::nullopt;
    }
    return file_from_row(query);
}

std::optional<ArchivedFile> DownloadArchive::find_by_digest(const QString& md5) {
    std::vector<ArchivedFile> candidates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const BusyTimer busy(&busy_ns_);
        Statement query(kept_statement((QByteArray("SELECT ") + kFileColumns +
                                        " FROM files WHERE md5 = ? ORDER BY saved_at DESC")
                                           .constData()));
        // Digests are stored in lower case and SQLite compares text by case, so "AB12" must become
        // "ab12" to match.
        query.bind(md5.toLower());
        while (query.next_row()) {
            candidates.push_back(file_from_row(query));
        }
    }
    // The disk is looked at outside the lock: other threads may record meanwhile.
    const BusyTimer looking(&busy_ns_);
    // Goes from the newest record to older ones: if the newest file was deleted but the second is
    // still there, the second is returned.
    for (const ArchivedFile& file : candidates) {
        if (present_on_disk(file)) {
            return file;
        }
    }
    return std::nullopt;
}

QString DownloadArchive::absolute_path(const ArchivedFile& file) const {
    return QDir(root_).filePath(file.saved_path);
}

bool DownloadArchive::is_present(const ArchivedFile& file) const {
    // Timed here and not in present_on_disk(), because find_by_digest() calls that inside its own
    // timer and the time would count twice.
    const BusyTimer busy(&busy_ns_);
    return present_on_disk(file);
}

bool DownloadArchive::present_on_disk(const ArchivedFile& file) const {
    const QFileInfo info(absolute_path(file));
    // Compares the size, not the content: a file recorded with 100 bytes and cut to 60 counts as
    // absent. An empty saved path resolves to the folder itself, which is no file.
    return info.isFile() && info.size() == file.size;
}

QString DownloadArchive::relative_path(const QString& absolute_path) const {
    const QString relative =
        QDir(root_).relativeFilePath(QDir::cleanPath(QFileInfo(absolute_path).absoluteFilePath()));
    // With root /dl, /dl/a/b.jpg gives a/b.jpg, while /other/x gives ../other/x and is refused.
    // The slash in "../" lets a name such as "..notes" pass. The result stays absolute when the
    // path is on another Windows drive.
    if (relative.isEmpty() || relative == QLatin1String("..") ||
        relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative)) {
        return QString();
    }
    return relative;
}

bool DownloadArchive::record_file(const ArchivedFile& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement insert(kept_statement((QByteArray("INSERT OR REPLACE INTO files (") + kFileColumns +
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                        .constData()));
    insert.bind(file.site)
        .bind(file.server_path)
        .bind(file.service)
        .bind(file.user_id)
        .bind(file.post_id)
        .bind(file.saved_path)
        .bind(file.size)
        .bind(file.md5.toLower())
        .bind(file.saved_at != 0 ? file.saved_at : now_seconds());
    if (!insert.run()) {
        return false;
    }
    // Reached after a successful write only. The set lives in memory and starts empty with each
    // opened archive, which is how recorded_by_this_run() tells this run's files from older rows.
    recorded_here_.emplace(file.site, file.server_path);
    return true;
}

bool DownloadArchive::recorded_by_this_run(const QString& site, const QString& server_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_here_.count(std::make_pair(site, server_path)) > 0;
}

// The latest record wins: a post stored as complete becomes incomplete again if it is later
// recorded with false.
bool DownloadArchive::record_post(const QString& site, const QString& service,
                                  const QString& user_id, const QString& post_id, bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement insert(
        kept_statement("INSERT OR REPLACE INTO posts (site, service, user_id, post_id, complete, "
                       "processed_at) VALUES (?, ?, ?, ?, ?, ?)"));
    insert.bind(site).bind(service).bind(user_id).bind(post_id).bind(qint64(complete ? 1 : 0));
    insert.bind(now_seconds());
    return insert.run();
}

// Has three outcomes: no value when no row could be read, otherwise true or false. Testing the
// optional itself is not enough, as it also holds a value for an incomplete post.
std::optional<bool> DownloadArchive::post_complete(const QString& site, const QString& service,
                                                   const QString& user_id, const QString& post_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement query(
        kept_statement("SELECT complete FROM posts WHERE site = ? AND service = ? AND user_id = ? "
                       "AND post_id = ?"));
    query.bind(site).bind(service).bind(user_id).bind(post_id);
    if (!query.next_row()) {
        return std::nullopt;
    }
    return query.number(0) != 0;
}

bool DownloadArchive::record_partial(const PartialTransfer& partial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement insert(
        kept_statement("INSERT OR REPLACE INTO partials (address, part_path, announced_size, "
                       "validator, started_at) VALUES (?, ?, ?, ?, ?)"));
    insert.bind(partial.address)
        .bind(partial.part_path)
        .bind(partial.announced_size)
        .bind(partial.validator)
        .bind(now_seconds());
    return insert.run();
}

// Both parts of the key must match: the same address recorded with a different part file is not
// found.
std::optional<PartialTransfer> DownloadArchive::find_partial(const QString& address,
                                                             const QString& part_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement query(
        kept_statement("SELECT address, part_path, announced_size, validator FROM partials "
                       "WHERE address = ? AND part_path = ?"));
    query.bind(address).bind(part_path);
    if (!query.next_row()) {
        return std::nullopt;
    }
    PartialTransfer partial;
    partial.address = query.text(0);
    partial.part_path = query.text(1);
    partial.announced_size = query.number(2);
    partial.validator = query.text(3);
    return partial;
}

bool DownloadArchive::remove_partial(const QString& address, const QString& part_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement remove(kept_statement("DELETE FROM partials WHERE address = ? AND part_path = ?"));
    remove.bind(address).bind(part_path);
    // Also true when no such row existed, because a DELETE that matches nothing still finishes
    // normally.
    return remove.run();
}

qint64 DownloadArchive::file_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement query(kept_statement("SELECT count(*) FROM files"));
    // A failed query gives 0 too, so 0 does not prove that the archive is empty.
    return query.next_row() ? query.number(0) : 0;
}

std::vector<ArchivedFile> DownloadArchive::all_files() {
    std::vector<ArchivedFile> files;
    std::lock_guard<std::mutex> lock(mutex_);
    const BusyTimer busy(&busy_ns_);
    Statement query(
        kept_statement((QByteArray("SELECT ") + kFileColumns + " FROM files").constData()));
    // The loop ends the same way at the last row and on an error, so after an error the list holds
    // the rows read so far. Rows come in no promised order, and files since deleted from disk are
    // included.
    while (query.next_row()) {
        files.push_back(file_from_row(query));
    }
    return files;
}
