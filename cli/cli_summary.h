#pragma once

// tolvex-cli's JSON summary (--summary-json FILE), for scripts: what was asked, how it ended,
// and what became of every file.
//
//   {"address": ..., "folder": ..., "exit_status": 3, "cancelled": false,
//    "listing_failed": false, "bytes_received": 123,
//    "counts": {"downloaded": 1, "skipped": 1, "failed": 1, "posts_processed": 2,
//               "posts_total": 2},
//    "retry": {"succeeded": 0, "failed": 1},             (only when a retry ran)
//    "files": [{"post_id": "1", "server_path": "/data/..", "name": "a.jpg",
//               "saved_path": "/dl/a.jpg", "outcome": "saved", "bytes": 2048,
//               "md5": "..."},
//              {..., "saved_path": null, "outcome": "failed", "bytes": 0, "md5": null,
//               "reason": "HTTP 404", "kind": "http_status"}]}
//
// A failed file's "kind" is one of "http_status", "network", "disk_full", "write_refused",
// "short_body", "timeout" and "unexpected". "skipped" counts the files skipped on purpose; the
// failed ones are counted apart (the log's summary line counts both as skipped). The files are
// those of the download itself, in the order their posts ended. After a retry (--retry-failed),
// each retried file's entry and the counts tell its final outcome (saved, or failed with the
// retry's reason); "retry" counts the retried files.

#include "engine/base/file_report.h"
#include "engine/session/download_session.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

struct CliSummary {
    QString address;
    QString folder;
    DownloadSessionEnd end;
    qint64 bytes_received = 0;
    std::optional<std::pair<int, int>> retry;  // (succeeded, failed)
    // What the retry made of the files it tried (RetrySession::file_reports()).
    QList<FileReport> retry_files;
    int exit_status = 0;
};

QByteArray cli_summary_json(const CliSummary& summary);

// Writes the summary to `path` in one step (a complete file or none). False with the reason.
bool write_cli_summary(const QString& path, const CliSummary& summary, QString* error);
