#pragma once

// One run of tolvex-cli: the command line turned into a download, the lines the window would
// show around it, and the printing of everything the engine reports.

#include "cli/cli_options.h"
#include "engine/download_thread.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Exit statuses.
constexpr int CLI_EXIT_FINISHED = 0;
constexpr int CLI_EXIT_START_FAILED = 1;
constexpr int CLI_EXIT_USAGE = 2;
constexpr int CLI_EXIT_CANCELLED = 130;

// Writes one message (one or more lines) to standard output at once.
void print_out(const QString& message);
// Writes one message to standard error.
void print_err(const QString& message);

// The settings of the download as the window's start would derive them from its widgets.
struct CliDownloadPlan {
    DownloadThreadOptions thread_options;
    bool single_post = false;
    int file_threads = 1;
    bool numbering_style_enforced = false;  // a manga numbering style forced one file at a time
    QString filter_button_text;             // the window's name of the file-type choice
    QStringList start_lines;                // lines logged before the summary block
    QStringList summary_lines;              // the summary block, separators included
};

struct CliPlanResult {
    std::optional<CliDownloadPlan> plan;
    QString error;  // what stops the start
    int exit_code = CLI_EXIT_USAGE;
};

// Checks what needs the outside world (address shape, folders, the known-names file), then
// builds the download. `app_dir` is where Known.txt and cookies.txt live by default.
CliPlanResult plan_cli_download(const CliOptions& options, const QString& app_dir);

// The four-line block that ends every run.
QString finish_summary(int downloaded, int skipped, bool cancelled);

// Prints what the download thread reports and ends the event loop when it has finished.
class CliRunner : public QObject {
    Q_OBJECT
  public:
    explicit CliRunner(CliDownloadPlan plan, QObject* parent = nullptr);
    ~CliRunner() override;

    // Starts the download; the event loop's exit code is the run's exit status.
    void start();
    // Ctrl-C: sets the cancellation flag and asks the thread to stop.
    void cancel();

  private:
    void _on_external_link(const QString& post_title, const QString& link_text,
                           const QString& link_url, const QString& platform);
    void _on_finished(int downloaded, int skipped, bool cancelled, const QStringList& kept);
    void _remove_new_part_files();

    CliDownloadPlan plan_;
    std::unique_ptr<DownloadThread> thread_;
    std::optional<QString> current_link_title_;
    QSet<QString> part_files_before_;
    int retryable_files_ = 0;
    bool cancel_requested_ = false;
};
