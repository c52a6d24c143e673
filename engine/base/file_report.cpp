#include "engine/base/file_report.h"

#include <QHash>

#include <algorithm>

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

void FileFailures::add(const FileReport& report) {
    ++count;
    if (kept.size() < kMaxKept) {
        kept << report;
    }
}

QList<QPair<QString, int>> FileFailures::by_reason() const {
    QHash<QString, int> counts;
    for (const FileReport& report : kept) {
        const QString reason =
            report.reason.isEmpty() ? QStringLiteral("unknown reason") : report.reason;
        ++counts[reason];
    }
    QList<QPair<QString, int>> result;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        result << qMakePair(it.key(), it.value());
    }
    std::sort(result.begin(), result.end(),
              [](const QPair<QString, int>& a, const QPair<QString, int>& b) {
                  return a.second != b.second ? a.second > b.second : a.first < b.first;
              });
    return result;
}

QString failed_files_line(const FileFailures& failures) {
    if (failures.count <= 0) {
        return QString();
    }
    QStringList parts;
    for (const QPair<QString, int>& reason : failures.by_reason()) {
        parts << QStringLiteral("%1 × %2").arg(reason.second).arg(reason.first);
    }
    const int untold = failures.count - static_cast<int>(failures.kept.size());
    if (untold > 0) {
        parts << QStringLiteral("%1 more").arg(untold);
    }
    return QStringLiteral("❌ %1 file(s) failed: %2.").arg(failures.count).arg(parts.join(", "));
}

void FileTally::add(const QList<FileReport>& reports) {
    for (const FileReport& report : reports) {
        if (report.outcome == FileOutcome::Failed) {
            failures.add(report);
        }
        if (keep_every_file) {
            files << report;
        }
    }
}

void FileTally::add_failed(int count, const FileReport& report) {
    for (int i = 0; i < count; ++i) {
        failures.add(report);
        if (keep_every_file) {
            files << report;
        }
    }
}

void LiveFileCounts::count(FileOutcome outcome, int files) {
    if (files <= 0) {
        return;
    }
    switch (outcome) {
        case FileOutcome::Saved:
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
