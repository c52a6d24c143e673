#pragma once

// The record a download folder keeps of what was saved into it, so that a later run into the
// same folder skips what is already there before asking the server. It is an SQLite database
// in a hidden folder at the root of the download folder (DOWNLOAD_ARCHIVE_DIR_NAME), so it
// moves with the folder and two folders never mix; saved paths are kept relative to that root.
//
// One connection serves every thread of a download: each call takes the archive's lock, and
// every write is one statement in its own transaction (the journal keeps the database whole
// when the program is killed at any moment). An archive that cannot be opened, read or locked
// is reported once by open() and the download goes on without it; the database file is then
// left exactly as it was.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

inline const QString DOWNLOAD_ARCHIVE_DIR_NAME = QStringLiteral(".tolvex");
inline const QString DOWNLOAD_ARCHIVE_FILE_NAME = QStringLiteral("archive.sqlite");

// One saved file: which server file it was, which post it came from, where it was saved.
struct ArchivedFile {
    QString site;         // the site family ("tolvex", "drumel")
    QString server_path;  // the address path without the host (the sites serve it from several)
    QString service;
    QString user_id;
    QString post_id;
    QString saved_path;  // relative to the download folder, with '/' separators
    qint64 size = 0;
    QString md5;          // lower-case hex
    qint64 saved_at = 0;  // seconds since the epoch
};

// A single-stream transfer that may be continued by a later run: the address it fetched, the
// part file it wrote (relative to the download folder), the size the server announced and the
// server's validator (ETag or Last-Modified) to send back with If-Range.
struct PartialTransfer {
    QString address;
    QString part_path;
    qint64 announced_size = -1;
    QString validator;
};

class DownloadArchive {
  public:
    // Opens (creating when missing) the archive of `download_root`. Returns null and sets
    // *warning when it cannot be used: a file that is no database, a database that is locked
    // or cannot be read, a folder where SQLite cannot lock or write.
    static std::shared_ptr<DownloadArchive> open(const QString& download_root, QString* warning);

    ~DownloadArchive();
    DownloadArchive(const DownloadArchive&) = delete;
    DownloadArchive& operator=(const DownloadArchive&) = delete;

    // The folder the archive belongs to, and the path of its database file.
    const QString& download_root() const { return root_; }
    static QString database_path(const QString& download_root);

    // The record of a server file, if it was saved into this folder.
    std::optional<ArchivedFile> find_file(const QString& site, const QString& server_path);
    // A saved file with this content (MD5, lower-case hex), the most recent first.
    std::optional<ArchivedFile> find_by_digest(const QString& md5);
    // Whether a recorded file is still on disk under its saved path with its recorded size.
    bool is_present(const ArchivedFile& file) const;
    // The absolute path of a recorded file.
    QString absolute_path(const ArchivedFile& file) const;
    // The saved path of an absolute path below the download folder ('/' separators), or an
    // empty text for a path outside it.
    QString relative_path(const QString& absolute_path) const;

    // Records a saved file, replacing an earlier record of the same server file. Call it only
    // once the file is in place under its final name. False when the write failed.
    bool record_file(const ArchivedFile& file);
    // Whether this archive object recorded the server file itself: it was saved by the download
    // that opened the archive rather than by an earlier run.
    bool recorded_by_this_run(const QString& site, const QString& server_path);
    // Records that a post was processed, and whether every file of it ended saved or skipped.
    bool record_post(const QString& site, const QString& service, const QString& user_id,
                     const QString& post_id, bool complete);
    // Whether a post was recorded, and whether it was complete.
    std::optional<bool> post_complete(const QString& site, const QString& service,
                                      const QString& user_id, const QString& post_id);

    // Transfers that a later run may continue.
    bool record_partial(const PartialTransfer& partial);
    std::optional<PartialTransfer> find_partial(const QString& address, const QString& part_path);
    bool remove_partial(const QString& address, const QString& part_path);

    // How many files are recorded (for log lines and tests).
    qint64 file_count();
    // Every recorded file (the content set of a run starts from those still present).
    std::vector<ArchivedFile> all_files();

    // The time the calls above worked (the lookups and records with the lock held, the looks at
    // the disk), summed over every thread that made them, in nanoseconds; waiting for the lock
    // is not counted. What the archive costs a download (for the benchmarks).
    qint64 busy_time_ns() const { return busy_ns_.load(); }

  private:
    DownloadArchive(QString root, sqlite3* db);
    bool present_on_disk(const ArchivedFile& file) const;
    // The statement of this text, prepared once per archive (call with the lock held).
    sqlite3_stmt* kept_statement(const QByteArray& sql);

    QString root_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::set<std::pair<QString, QString>> recorded_here_;  // (site, server path); guarded by mutex_
    std::map<QByteArray, sqlite3_stmt*> statements_;       // guarded by mutex_
    mutable std::atomic<qint64> busy_ns_{0};
};

using DownloadArchivePtr = std::shared_ptr<DownloadArchive>;
