/*
 * Counts how files ended and words the closing line about failures. FileTally sorts finished
 * reports into failures, already saved files and, on request, a full list; FileFailures groups the
 * failures for failed_files_line. LiveFileCounts is separate and uses atomics, since it is updated
 * while downloads run.
 */
#include "engine/base/file_report.h"

#include <QHash>

#include <algorithm>
#include <cerrno>

QString file_outcome_text(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Saved:
            return QStringLiteral("saved");
        case FileOutcome::Skipped:
            return QStringLiteral("skipped");
        case FileOutcome::Failed:
            return QStringLiteral("failed");
    }
    return QStringLiteral("skipped");
}

QString failure_kind_text(FailureKind kind) {
    switch (kind) {
        case FailureKind::HttpStatus:
            return QStringLiteral("http_status");
        case FailureKind::Network:
            return QStringLiteral("network");
        case FailureKind::DiskFull:
            return QStringLiteral("disk_full");
        case FailureKind::WriteRefused:
            return QStringLiteral("write_refused");
        case FailureKind::ShortBody:
            return QStringLiteral("short_body");
        case FailureKind::Timeout:
            return QStringLiteral("timeout");
        case FailureKind::Unexpected:
            return QStringLiteral("unexpected");
    }
    return QStringLiteral("unexpected");
}

FailureKind disk_failure_kind(int error_number) {
    return error_number == ENOSPC || error_number == EDQUOT ? FailureKind::DiskFull
                                                            : FailureKind::WriteRefused;
}

void FileFailures::add(const FileReport& report) {
    // The count rises even when the report is no longer kept, so the total stays exact past the
    // cap.
    ++count;
    if (kept.size() < kMaxKept) {
        kept << report;
    }
}

QList<QPair<QString, int>> FileFailures::by_reason() const {
    struct Group {
        FailureKind kind;
        QString reason;
        int count;
    };
    QHash<QPair<int, QString>, int> index;  // (kind, reason) -> place in groups
    QList<Group> groups;
    for (const FileReport& report : kept) {
        const QString reason =
            report.reason.isEmpty() ? QStringLiteral("unknown reason") : report.reason;
        // The kind is part of the key, so equal reasons of different kinds stay separate entries.
        const QPair<int, QString> key(static_cast<int>(report.kind), reason);
        const auto found = index.constFind(key);
        if (found == index.cend()) {
            // A position is stored rather than a pointer, because the list may move its elements
            // as it grows.
            index.insert(key, groups.size());
            groups << Group{report.kind, reason, 1};
        } else {
            ++groups[*found].count;
        }
    }
    // No two groups share both kind and reason, so this order leaves no ties and the result does
    // not depend on the order of the reports.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.count != b.count) {
            return a.count > b.count;
        }
        if (a.kind != b.kind) {
            return a.kind < b.kind;
        }
        return a.reason < b.reason;
    });
    QList<QPair<QString, int>> result;
    for (const Group& group : groups) {
        result << qMakePair(group.reason, group.count);
    }
    return result;
}

QString failed_files_line(const FileFailures& failures) {
    if (failures.count <= 0) {
        return QString();
    }
    QStringList parts;
    for (const QPair<QString, int>& reason : failures.by_reason()) {
        // The reason is filled in last, so a "%1" inside it is not taken for a placeholder.
        parts << QStringLiteral("%1 × %2").arg(reason.second).arg(reason.first);
    }
    // Failures beyond the cap have no reason to show. With 10002 failures, all HTTP 404, the parts
    // read "10000 × HTTP 404" and "2 more".
    const int untold = failures.count - static_cast<int>(failures.kept.size());
    if (untold > 0) {
        parts << QStringLiteral("%1 more").arg(untold);
    }
    return QStringLiteral("❌ %1 file(s) failed: %2.").arg(failures.count).arg(parts.join(", "));
}

void FileTally::add(const QList<FileReport>& reports) {
    for (const FileReport& report : reports) {
        // A saved file changes no count here; it appears only in the full list, when that is kept.
        if (report.outcome == FileOutcome::Failed) {
            failures.add(report);
        } else if (report.outcome == FileOutcome::Skipped && report.already_saved) {
            ++already_saved;
        }
        if (keep_every_file) {
            files << report;
        }
    }
}

void FileTally::add_failed(int count, const FileReport& report) {
    // The same report is added once per file, so by_reason() shows the whole post under one
    // reason. A count of zero or less adds nothing.
    for (int i = 0; i < count; ++i) {
        failures.add(report);
        if (keep_every_file) {
            files << report;
        }
    }
}

void LiveFileCounts::count(FileOutcome outcome, int files) {
    // Ignoring zero and negative numbers means the counters never go down.
    if (files <= 0) {
        return;
    }
    switch (outcome) {
        case FileOutcome::Saved:
            // Relaxed order is enough for a plain tally: the addition is still atomic, but it does
            // not order other memory, so a reader must not infer from it that other data is ready.
            saved.fetch_add(files, std::memory_order_relaxed);
            return;
        case FileOutcome::Skipped:
            skipped.fetch_add(files, std::memory_order_relaxed);
            return;
        case FileOutcome::Failed:
            failed.fetch_add(files, std::memory_order_relaxed);
            return;
    }
}
