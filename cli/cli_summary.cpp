/*
 * Turns the end of a run into an indented JSON document and writes it to disk. Writing goes
 * through cli_summary_json, which first merges the retry's reports into a copy of the download's
 * end, then builds the file entries and the counts from that one merged copy, so the two agree.
 * The caller's summary is never changed.
 */
#include "cli/cli_summary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

#include <vector>

namespace {

// Keeps the key present with a JSON null, so a script can tell "no value" from a text without
// testing for an empty string.
QJsonValue text_or_null(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// The byte count is cast to double because JSON numbers are held that way here; whole numbers stay
// exact up to 2^53.
QJsonObject file_json(const FileReport& report) {
    QJsonObject file{
        {QStringLiteral("post_id"), report.post_id},
        {QStringLiteral("server_path"), report.server_path},
        {QStringLiteral("name"), report.api_name},
        {QStringLiteral("saved_path"), text_or_null(report.saved_path)},
        {QStringLiteral("outcome"), file_outcome_text(report.outcome)},
        {QStringLiteral("bytes"), static_cast<double>(report.bytes)},
        {QStringLiteral("md5"), text_or_null(report.md5)},
    };
    if (report.outcome == FileOutcome::Failed) {
        file.insert(QStringLiteral("reason"), report.reason);
        file.insert(QStringLiteral("kind"), failure_kind_text(report.kind));
    }
    return file;
}

// The download's end with the retry's outcomes in place: each retried file's failed entry (the
// same post and server path) takes the retry's report when the retry saved the file or failed
// it with a reason of its own; a task cancelled or skipped leaves the first failure standing.
DownloadSessionEnd with_retry_outcomes(DownloadSessionEnd end, const QList<FileReport>& retried) {
    // One flag per entry, because the outcome alone cannot tell a replaced entry: a file that
    // failed again is still Failed. With two failed entries for the same post and path, the second
    // report then goes to the second entry instead of overwriting the first.
    std::vector<bool> replaced(static_cast<size_t>(end.files.size()), false);
    for (const FileReport& report : retried) {
        if (report.outcome == FileOutcome::Skipped) {
            continue;
        }
        for (int i = 0; i < end.files.size(); ++i) {
            const FileReport& first = end.files[i];
            if (replaced[static_cast<size_t>(i)] || first.outcome != FileOutcome::Failed ||
                first.post_id != report.post_id || first.server_path != report.server_path) {
                continue;
            }
            replaced[static_cast<size_t>(i)] = true;
            end.files[i] = report;
            // The skipped total includes the failed files, so a rescued file leaves both. With
            // downloaded 1, skipped 2 and failures 1, one saved retry gives 2, 1 and 0. A file
            // that failed again changes its entry but no count.
            if (report.outcome == FileOutcome::Saved) {
                // No longer among the files not saved, nor among the failed ones.
                ++end.downloaded;
                --end.skipped;
                --end.failures.count;
            }
            // One report settles one entry at most.
            break;
        }
    }
    return end;
}

}  // namespace

QByteArray cli_summary_json(const CliSummary& summary) {
    const DownloadSessionEnd end = with_retry_outcomes(summary.end, summary.retry_files);
    QJsonArray files;
    for (const FileReport& report : end.files) {
        files.append(file_json(report));
    }
    QJsonObject root{
        {QStringLiteral("address"), summary.address},
        {QStringLiteral("folder"), summary.folder},
        {QStringLiteral("exit_status"), summary.exit_status},
        {QStringLiteral("cancelled"), end.cancelled},
        {QStringLiteral("listing_failed"), end.listing_failed},
        {QStringLiteral("bytes_received"), static_cast<double>(summary.bytes_received)},
        {QStringLiteral("counts"),
         QJsonObject{
             {QStringLiteral("downloaded"), end.downloaded},
             {QStringLiteral("skipped"), end.skipped_not_failed()},
             {QStringLiteral("failed"), end.failed()},
             {QStringLiteral("posts_processed"), end.posts_processed},
             {QStringLiteral("posts_total"), end.posts_total},
         }},
        {QStringLiteral("files"), files},
    };
    // Without a retry the key is left out altogether, so a retry with zero successes stays
    // distinct from none.
    if (summary.retry) {
        root.insert(QStringLiteral("retry"),
                    QJsonObject{{QStringLiteral("succeeded"), summary.retry->first},
                                {QStringLiteral("failed"), summary.retry->second}});
    }
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool write_cli_summary(const QString& path, const CliSummary& summary, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray json = cli_summary_json(summary);
    // A short write counts as a failure too. QSaveFile writes to a temporary file and puts it in
    // place only on commit, so returning before that leaves an existing file at the path as it
    // was.
    if (file.write(json) != json.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
