#pragma once

// One run of tolvex-cli: the command line turned into a download, the lines the window would
// show around it, and the printing of everything the engine reports.

#include "cli/cli_links.h"
#include "cli/cli_options.h"
#include "cli/cli_progress.h"
#include "engine/session/download_session.h"
#include "engine/session/download_thread.h"
#include "engine/session/retry_session.h"
#include "engine/start/download_plan.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Exit statuses.
constexpr int CLI_EXIT_FINISHED = 0;
constexpr int CLI_EXIT_START_FAILED = 1;
constexpr int CLI_EXIT_USAGE = 2;
// The run finished, but files failed or the post listing ended on an error.
constexpr int CLI_EXIT_INCOMPLETE = 3;
constexpr int CLI_EXIT_CANCELLED = 130;

// Writes one message (one or more lines) to standard output at once.
void print_out(const QString& message);
// Writes one message to standard error.
void print_err(const QString& message);
// From now on, every message of print_out and print_err, and every log line (also those that
// --quiet keeps off standard output), goes to this file as well. False, with the reason, when
// the file cannot be made.
bool open_cli_log_file(const QString& path, QString* error);

// The download the command line asked for: the start's plan (the same as the window's), the
// lines the start logged, and what happens at the end.
struct CliDownloadPlan {
    DownloadPlan plan;
    QStringList start_lines;     // the known-names file's lines and the start's own, in order
    bool retry_failed = false;   // retry the failed files at the end without asking
    int retry_threads = 1;       // wanted retry threads (the retry caps them)
    bool quiet = false;          // --quiet: only warnings, errors, links and the summary
    bool progress_line = false;  // the progress line on standard error (a terminal, not quiet)
    std::optional<QString> summary_json;  // where the JSON summary goes at the end
};

struct CliPlanResult {
    std::optional<CliDownloadPlan> plan;
    QString error;  // what stops the start
    int exit_code = CLI_EXIT_USAGE;
};

// Reads the known names and runs the download plan with the command line's answers to its
// questions. `app_dir` is where Known.txt and cookies.txt live by default.
CliPlanResult plan_cli_download(const CliOptions& options, const QString& app_dir);

// Runs the download (and, with --retry-failed, the retry of its failed files) on the engine's
// sessions, prints what they report and ends the event loop with the run's exit status.
class CliRunner : public QObject {
    Q_OBJECT
  public:
    explicit CliRunner(CliDownloadPlan plan, QObject* parent = nullptr);
    ~CliRunner() override;

    // Starts the download; the event loop's exit code is the run's exit status.
    void start();
    // Ctrl-C: cancels the download (or the retry) at its next pause point.
    void cancel();

  private:
    // Prints one message of the run (all of it, or with --quiet its warnings and errors).
    void _log(const QString& message) const;
    void _on_external_link(const QString& post_title, const QString& link_text,
                           const QString& link_url, const QString& platform);
    // Prints the lines as one message (nothing when there are none).
    void _print_lines(const QStringList& lines);
    void _on_finished(int downloaded, int skipped, bool cancelled, const QStringList& kept);
    void _start_retry(const QList<RetryJob>& jobs);
    void _on_retry_finished(int succeeded, int failed);
    // The closing lines and the exit status of a run that was not cancelled.
    void _finish_run(int failed_files);
    // Writes the JSON summary when one was asked for, then ends the event loop with `code`.
    void _exit(int code);

    CliDownloadPlan plan_;
    std::unique_ptr<DownloadSession> session_;
    std::unique_ptr<RetrySession> retry_;
    std::unique_ptr<CliProgressLine> progress_;
    std::optional<std::pair<int, int>> retry_result_;  // (succeeded, failed) of the retry
    CliLinkGroups links_;  // the outside links, grouped under their post titles
    bool listing_failed_ = false;
    QString listing_failure_;  // why, when it failed (DownloadSessionEnd::listing_failure_text)
    int failed_for_good_ = 0;  // failed files of the download that are not retried
    bool cancel_requested_ = false;
};
