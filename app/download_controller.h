#pragma once

// The window's adapter over the engine, as the command line's runner (cli/cli_run.h) is for
// tolvex-cli: it turns the form's values into a plan, runs the plan's download session, holds
// it at its pause points, cancels it, shows what it reports in the log panel, offers and runs
// the retry of the files whose stream ended early, and keeps what this run of the program has
// saved. It owns every session it starts; the form only learns the run state it should show.

#include "engine/archive/folder_memory.h"
#include "engine/run/worker_options.h"
#include "engine/session/download_progress.h"
#include "engine/session/download_session.h"
#include "engine/session/retry_session.h"
#include "engine/start/download_plan.h"
#include "ui/desktop_notifier.h"
#include "ui/prompts.h"
#include "ui/run_state.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class KnownNamesPanel;
class LogPanel;
class QWidget;

class DownloadController : public QObject {
    Q_OBJECT

  public:
    using PromptsGetter = std::function<WindowPrompts&()>;

    // `window` parents the dialogs; the log panel shows what the sessions report; the
    // known-names panel takes the names a start adds.
    DownloadController(QWidget* window, LogPanel& log_panel, KnownNamesPanel& known_names_panel,
                       PromptsGetter prompts);
    // Every session ends (its threads joined) before the controller goes.
    ~DownloadController() override;

    // ---- Where the run stands ----
    // Whether a download is under way: the current download session has started and not yet
    // ended, from its listing to its last post (a retry does not count).
    bool is_download_active() const;
    // Whether the current download (or retry) is held at its pause points: its session's own
    // pause flag, the only one there is.
    bool is_paused() const;
    // The session of the current download, absent between downloads. Each download gets a
    // session of its own, with fresh flags; a cancelled one is kept apart until it has ended.
    DownloadSession* download_session() const { return download_session_; }
    // The retry session after a download, absent otherwise.
    RetrySession* retry_session() const { return retry_session_; }
    // The live character filter of the current download; a new one for each download.
    const DynamicFilterHolderPtr& character_filter_holder() const {
        return character_filter_holder_;
    }
    // What this run of the program has saved, per download folder: the names and content
    // digests of the files saved into each folder, shared with every download into that folder
    // (a second folder gets its own files), until a full reset forgets them.
    SavedFilesByFolder& saved_files() { return saved_files_; }

    // ---- Run control ----
    // Start: the form's values (the controller adds whether a download is active and the saved
    // files memory) go through plan_download_start, its questions as dialogs; an accepted plan
    // becomes a download session of its own. A start while another one runs its checks is
    // ignored.
    void start(DownloadStartInputs inputs);
    // Pause or resume the current download and the retry that runs.
    void toggle_pause();
    // Cancel whatever runs; the form's soft reset happens in between (soft_reset_requested).
    void cancel();
    // The run half of a full reset: ending sessions no longer reach the window, the saved-files
    // memory and the pending retry are forgotten.
    void forget_run_memory();
    // A change of the character filter field: the running download uses it from its next post.
    void set_live_character_filter(const QString& text);

    // ---- Closing ----
    // Cancels the current download and waits for it (bounded), with its log lines.
    void stop_current_for_exit();
    // Stops whatever else still runs (cancelled downloads still ending, a retry), with a
    // bounded wait; nothing it does afterwards reaches the window.
    void stop_remaining_for_exit();

    // Lines that a start logs during its checks are shown again once it has emptied the log:
    // every line the window logs passes here.
    void note_logged_line(const QString& line);
    // Where the retry reads its thread count (the form's field as it reads then).
    void set_thread_count_query(std::function<QString()> query) {
        thread_count_query_ = std::move(query);
    }

    // The retry question's text: the count, the first ten file names, then "and N more".
    static QString retry_question_text(const QList<RetryJob>& jobs);
    // The status line at the end of a download: "Finished: 3 downloaded, 1 skipped.", or, when
    // files failed or the listing ended on an error, "Finished with errors: 3 downloaded,
    // 1 skipped, 2 failed." (and what the listing's failure means for the download at
    // `address`); after a cancel
    // "Cancelled by user: ...".
    static QString end_status_text(const DownloadSessionEnd& end, const QString& address);

    // Where the end of a download is told when the window is not the active one (the desktop's
    // notification service by default).
    void set_notifier(std::unique_ptr<DesktopNotifier> notifier) {
        notifier_ = std::move(notifier);
    }

    // Test seams: adjust a download's session request before its session is made, the session
    // before it starts, and a session made by a test taken as the current download.
    std::function<void(DownloadSessionRequest&)> adjust_session_request_for_tests;
    std::function<void(DownloadSession&)> prepare_session_for_tests;
    void set_session_for_tests(DownloadSession* session) { download_session_ = session; }

  Q_SIGNALS:
    void log_signal(const QString& message);
    // What the form should show; Starting is never sent (the form stays as it is meanwhile).
    void run_state_changed(RunState state);
    // The plan capped the thread count: the form's field reads this number now.
    void thread_count_capped(int count);
    // The start was refused for its thread count: the field takes the focus.
    void thread_count_focus_requested();
    // A retry runs (true) or no longer does: the Cancel button names what it cancels.
    void retry_running_changed(bool running);
    // A cancel resets the form softly (keeping the address and the folder) at this point.
    void soft_reset_requested();

  public Q_SLOTS:
    void download_finished(int total_downloaded, int total_skipped, bool cancelled_by_user,
                           const QStringList& kept_original_names);

  private:
    // How long closing waits for a download's backend thread, and for a pool or a retry.
    static constexpr int CLOSE_THREAD_WAIT_MS = 3000;
    static constexpr int CLOSE_POOL_WAIT_MS = 10000;

    WindowPrompts& prompts() const { return prompts_(); }
    // Tells the form what to show: Idle, or Running / Paused as the sessions stand.
    void _show_idle();
    void _show_busy();
    // Creates, wires and starts the session of a download; the error, or empty once it runs.
    QString _launch_session(DownloadSessionRequest request);
    bool _launch(const DownloadPlan& plan);
    // A launch that failed: reported as a failure, and the form back to idle.
    void _report_failed_launch(const QString& error);
    // The status line under the log follows the session's figures until its end.
    void _follow_progress(DownloadSession* session);
    // The routes of one download session to the log panel and the controller; all of them
    // have the controller as their context, so cutting a session off cuts every route.
    void _connect_session_routes(DownloadSession* session);
    // Cuts the routes of sessions that a new download or a reset has left behind: their late
    // end no longer reaches the window.
    void _supersede_ending_sessions();
    void _handle_retryable_file_failure(const QList<RetryJob>& retry_jobs);
    void _start_failed_files_retry_session();
    void _handle_retry_task_ended(int processed, int total, int succeeded, int failed);
    void _retry_session_finished(int succeeded, int failed);

    QWidget* window_;
    LogPanel& log_panel_;
    KnownNamesPanel& known_names_panel_;
    PromptsGetter prompts_;
    std::function<QString()> thread_count_query_;

    QPointer<DownloadSession> download_session_;
    QPointer<RetrySession> retry_session_;
    // Sessions that were cancelled (or whose download was followed by a newer one) and are
    // still ending; closing the window stops them too.
    QList<QPointer<DownloadSession>> ending_sessions_;
    QList<QPointer<RetrySession>> ending_retry_sessions_;
    DynamicFilterHolderPtr character_filter_holder_ = std::make_shared<DynamicFilterHolder>();
    SavedFilesByFolder saved_files_;
    QList<RetryJob> retryable_files_;
    // The option set of the download whose failed files are offered for a retry (its folder,
    // names and cookies).
    std::optional<DownloadThreadOptions> retry_source_options_;
    // The end of the last download whose failed files may be retried: the status after the
    // retry counts from it.
    std::optional<DownloadSessionEnd> retry_source_end_;
    // True while start runs its checks: a second click is ignored.
    bool starting_ = false;
    // Lines logged while a start runs its checks; shown again after the start empties the log.
    bool recording_start_log_ = false;
    QStringList start_log_lines_;
    // True once closing has waited for the current download.
    bool waited_for_current_on_exit_ = false;
    // The progress figures of the current download, for the status line under the log.
    std::shared_ptr<SessionProgressMeter> progress_meter_;
    QElapsedTimer progress_clock_;
    std::unique_ptr<DesktopNotifier> notifier_;
};
