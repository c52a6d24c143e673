#pragma once

// What became of each file of a download, as the end report, the log's closing lines and
// tolvex-cli's JSON summary tell it. A file that failed (an error answer, no disk space, a folder
// that cannot be written, a stream that ended early on every attempt, an unexpected error) is
// counted failed with its reason, apart from the files skipped on purpose (filters, duplicates,
// a cancel), so that the end of a download that went wrong never reads like one that had
// nothing to do.

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

enum class FileOutcome { Saved, Skipped, Failed };

// "saved", "skipped", "failed" (the JSON summary's texts).
QString file_outcome_text(FileOutcome outcome);

// What kind of failure ended a file, decided where the failure happens (not read back from its
// reason). The closing line lists the failures kind by kind, in this order at equal counts.
enum class FailureKind {
    HttpStatus,    // the server answered with an error status
    Network,       // the connection failed or the request broke off
    DiskFull,      // too little disk space left, or the disk said it is full
    WriteRefused,  // the disk refused the file or its folder (permissions, a size limit, ...)
    ShortBody,     // the body ended before its announced size, or was not the whole file
    Timeout,       // the server did not answer or send in time
    Unexpected,    // anything else that went wrong in this program
};

// "http_status", "network", "disk_full", "write_refused", "short_body", "timeout",
// "unexpected" (the JSON summary's texts).
QString failure_kind_text(FailureKind kind);
// The kind of a failure to write to the disk, by its errno value: full (or over the quota), or
// refused for any other cause.
FailureKind disk_failure_kind(int error_number);

struct FileReport {
    QString post_id;
    QString server_path;  // the path of the file's address on the server
    QString api_name;     // the name the site gives the file
    QString saved_path;   // the saved file's full path; empty when nothing was saved
    FileOutcome outcome = FileOutcome::Skipped;
    qint64 bytes = 0;  // size of the saved file
    QString md5;       // hex digest of the downloaded content, when it was downloaded
    // Failed files: why, in a few words that do not name the file ("HTTP 404", "not enough disk
    // space", "the folder could not be created: Permission denied"), so that equal reasons can
    // be counted together.
    QString reason;
    FailureKind kind = FailureKind::Unexpected;  // failed files: the kind of their failure
    // Skipped files: a file with this content is in the folder already (saved by an earlier
    // run or earlier in this one), rather than left out by the settings.
    bool already_saved = false;
};

// The failed files of a download, kept beside its counts. At most kMaxKept reports are kept (a
// run of millions of failures must not hold them all); the count goes on.
struct FileFailures {
    static constexpr int kMaxKept = 10000;

    int count = 0;
    QList<FileReport> kept;

    void add(const FileReport& report);
    // The failures of one kind and equal reason counted together, most frequent first, then by
    // kind, then by reason: {"HTTP 404", 2}, ...
    QList<QPair<QString, int>> by_reason() const;
};

// The separate closing line about failed files, or an empty text when none failed, grouped as
// by_reason() groups them: "❌ 3 file(s) failed: 2 × HTTP 404, 1 × not enough disk space."
QString failed_files_line(const FileFailures& failures);

// The file reports of a whole download as its posts end: the failures always, every file's
// report only when asked (the command line's JSON summary).
struct FileTally {
    bool keep_every_file = false;
    FileFailures failures;
    QList<FileReport> files;  // with keep_every_file

    // Skipped files that were in the folder already (FileReport::already_saved).
    int already_saved = 0;

    void add(const QList<FileReport>& reports);
    // `count` files that failed together without reports of their own (a post whose processing
    // broke off): `report` stands for them.
    void add_failed(int count, const FileReport& report);
};

// The files of a running download counted as they end, for the progress display: each file as
// the downloader or the post's file loop decides it, and the files of a rejected post when the
// post ends. Thread-safe. The end report's counts are the exact ones (after a cancel these may
// hold a few files the cancel cut short).
struct LiveFileCounts {
    std::atomic<int> saved{0};
    std::atomic<int> skipped{0};  // skipped on purpose, the failed ones not among them
    std::atomic<int> failed{0};

    void count(FileOutcome outcome, int files = 1);
};
using LiveFileCountsPtr = std::shared_ptr<LiveFileCounts>;
