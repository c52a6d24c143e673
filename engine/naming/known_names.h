#pragma once

// The known names: the persistent list in Known.txt that names download folders. One store
// holds it for the window; the rules a new name must pass are pure functions over a list, so
// the panel, the download start and the tests share them.

#include "engine/naming/filters.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

// Known.txt: one entry per line, read whole and written atomically.

// Result of reading Known.txt. `log_lines` are the main-log lines in order (ending with the
// empty-list line when no entry was read); `error` is set only when the file existed but could
// not be read, for the caller's warning dialog.
struct KnownNamesReadResult {
    bool ok = true;
    bool file_found = false;
    QList<KnownNameEntry> entries;
    QStringList log_lines;
    QString error;
};

// Reads Known.txt (UTF-8, one entry per line: a name, or "(a, b, c)" for a group, whose folder
// name is made from its members). The entries come back sorted by name, case ignored.
KnownNamesReadResult read_known_names_file(const QString& path);
// The same for bytes already read (absent: the file does not exist).
KnownNamesReadResult parse_known_names_data(const std::optional<QByteArray>& data,
                                            const QString& path);
// The result of a file that exists but could not be read.
KnownNamesReadResult known_names_read_failure(const QString& path, const QString& error);

// The line that stores one entry in Known.txt (without the line feed).
QString known_names_file_line(const KnownNameEntry& entry);

// The whole file for these entries, one line each, in list order.
QByteArray known_names_file_data(const QList<KnownNameEntry>& entries);

struct KnownNamesWriteResult {
    bool ok = false;
    QByteArray data;  // what was written, when ok
    QStringList log_lines;
    QString error;
};

// Writes the entries to Known.txt in list order, atomically: the old file stays whole until
// the new one is complete.
KnownNamesWriteResult write_known_names_file(const QString& path,
                                             const QList<KnownNameEntry>& entries);

// ---- Rules for a new name ----

// Why a name cannot be kept in Known.txt as given, or nothing when it can. A name must come
// back unchanged when the file is read again: no line break, no space at either end, a single
// name not shaped like a group "(...)", a group member without a comma.
std::optional<QString> known_name_storage_problem(const QString& name, bool is_group,
                                                  const QStringList& aliases);

enum class KnownNameClash { DuplicateName, DuplicateAlias };

struct KnownNameDuplicate {
    KnownNameClash kind = KnownNameClash::DuplicateName;
    QString entry_name;  // the known entry it clashes with
};

// The first known entry (in list order) whose name equals the new name, case ignored; or,
// for a new single name, whose aliases hold it.
std::optional<KnownNameDuplicate> find_known_name_duplicate(const QList<KnownNameEntry>& known,
                                                            const QString& name, bool is_group);

// One pair of terms that differ (case ignored) while one contains the other.
struct KnownNameSimilarity {
    QString new_term;
    QString existing_name;  // the name of the known entry whose alias is similar
};

// Every similar pair, per known entry at most one for the name and one for the aliases, in
// list order; the first is the one the user is asked about.
QList<KnownNameSimilarity> find_similar_known_names(const QList<KnownNameEntry>& known,
                                                    const QString& name,
                                                    const QStringList& aliases);

// For a group: the first alias that equals (case ignored) the name of another known entry.
std::optional<QString> find_group_alias_conflict(const QList<KnownNameEntry>& known,
                                                 const QString& name, bool is_group,
                                                 const QStringList& aliases);

// The entry as it is kept: the distinct aliases (exact comparison) sorted, case ignored.
KnownNameEntry make_known_name_entry(const QString& name, bool is_group,
                                     const QStringList& aliases);

// ---- The store ----

struct KnownNamesSaveResult {
    enum class Status {
        Saved,      // written
        Unchanged,  // nothing to write: no change since the last read or write
        Refused,    // the file on disk cannot be read; it is left as it is
        Failed,     // writing failed; the file on disk is as it was
    };
    Status status = Status::Unchanged;
    QStringList log_lines;
    // For Refused and Failed: why, shown after "Could not save list to {path}:".
    QString error;
    bool ok() const { return status == Status::Saved || status == Status::Unchanged; }
};

struct KnownNamesRefreshResult {
    bool reloaded = false;
    QStringList log_lines;
};

// The window's known names, kept sorted by name with case ignored. Only the GUI thread uses
// it; a download works on a copy taken when it starts (snapshot()).
//
// The store remembers what Known.txt held at its last read or write. Before it writes, it looks
// again: when the file was changed outside the program meanwhile, it reads it anew and applies
// only its own additions and deletions on top, so edits made in a text editor are not lost. A
// file that cannot be read (not UTF-8, no permission) is never written over.
class KnownNamesStore : public QObject {
    Q_OBJECT

  public:
    explicit KnownNamesStore(QString path, QObject* parent = nullptr);

    const QString& path() const { return path_; }

    // Reads Known.txt, replacing the list; unsaved changes are dropped. On a failed read the
    // list is empty and the file is not written until it can be read again.
    KnownNamesReadResult load();
    // Whether the file could not be read at the last look.
    bool load_failed() const { return !last_seen_parsed_; }

    const QList<KnownNameEntry>& entries() const { return entries_; }
    bool isEmpty() const { return entries_.isEmpty(); }
    // A copy for a download, sharing no storage with the list.
    FilterList snapshot() const { return detached_copy(entries_); }

    // Appends the entry as given and sorts the list. The rules above are the caller's.
    void add(const KnownNameEntry& entry);
    // Removes every entry whose name is one of the names (exact comparison); returns how many.
    int remove_names(const QStringList& names);

    bool has_unsaved_changes() const { return !pending_.isEmpty(); }
    // Writes the list atomically when it has unsaved changes, after taking in outside edits.
    KnownNamesSaveResult save();
    // Takes in outside edits when the file changed since the last read or write; unsaved
    // changes stay on top. Writes nothing.
    KnownNamesRefreshResult refresh_from_disk();

  Q_SIGNALS:
    // The list's contents changed (read, added, removed, or taken in from the file).
    void changed();

  private:
    // What the file held at one look.
    struct DiskState {
        bool exists = false;
        bool readable = true;  // opened and read to the end
        QByteArray data;
        QString error;
        bool operator==(const DiskState& other) const {
            return exists == other.exists && readable == other.readable && data == other.data;
        }
    };
    // One change made here since the last write, replayed over outside edits.
    struct Change {
        bool is_addition = true;
        KnownNameEntry entry;
        QStringList removed_names;
    };

    DiskState look_at_file() const;
    KnownNamesReadResult parse(const DiskState& state) const;
    void replay_changes(QList<KnownNameEntry>& entries) const;

    QString path_;
    QList<KnownNameEntry> entries_;
    QList<Change> pending_;
    DiskState last_seen_;
    bool last_seen_parsed_ = true;
};
