// The window's run control: start through the plan and one session request, pause, cancel, the
// end of a download, the retry of files whose stream ended early, and closing. The download
// itself is its session's; the controller only drives it and shows what it reports.
#include "app/download_controller.h"

#include "app/window_start_questions.h"
#include "engine/transfer/file_downloader_digest.h"
#include "ui/download_status_panel.h"
#include "ui/known_names_panel.h"
#include "ui/log_panel.h"

#include <QWidget>

#include <exception>
#include <mutex>

namespace {

// The HTTP client's name for a body that ended before the length the server announced.
const QString kEarlyEndErrorName = QStringLiteral("IncompleteBody");
// The retry question names at most this many files.
constexpr int kRetryFilesNamed = 10;

}  // namespace

DownloadController::DownloadController(QWidget* window, LogPanel& log_panel,
                                       KnownNamesPanel& known_names_panel, PromptsGetter prompts)
    : QObject(window),
      window_(window),
      log_panel_(log_panel),
      known_names_panel_(known_names_panel),
      prompts_(std::move(prompts)),
      notifier_(make_desktop_notifier(this)) {}

DownloadController::~DownloadController() {
    // Every session ends (its threads joined) while everything it could report to still
    // exists; a closed session reports nothing more.
    for (DownloadSession* session :
         findChildren<DownloadSession*>(QString(), Qt::FindDirectChildrenOnly)) {
        delete session;
    }
    for (RetrySession* session :
         findChildren<RetrySession*>(QString(), Qt::FindDirectChildrenOnly)) {
        delete session;
    }
}

// ---- Where the run stands ----

bool DownloadController::is_download_active() const {
    // From the start of the listing to the end of the last post: Pause, Reset, closing and the
    // live character filter all treat a pool that is still listing as running.
    return download_session_ != nullptr && download_session_->is_running();
}

bool DownloadController::is_paused() const {
    return (download_session_ != nullptr && download_session_->is_paused()) ||
           (retry_session_ != nullptr && retry_session_->is_paused());
}

void DownloadController::_show_idle() {
    Q_EMIT run_state_changed(RunState::Idle);
}

void DownloadController::_show_busy() {
    Q_EMIT run_state_changed(is_paused() ? RunState::Paused : RunState::Running);
}

void DownloadController::note_logged_line(const QString& line) {
    if (recording_start_log_) {
        start_log_lines_ << line;
    }
}

// ---- Start ----

void DownloadController::start(DownloadStartInputs inputs) {
    // Start's dialogs run their own event loops; a second click that arrives meanwhile (a
    // queued click, a key press) must not begin a second start.
    if (starting_) {
        return;
    }
    starting_ = true;
    // The last download's outcome is no word on this one, whatever Start asks or refuses.
    if (!is_download_active()) {
        log_panel_.status_panel()->clear();
    }
    start_log_lines_.clear();
    recording_start_log_ = true;
    struct StartingGuard {
        DownloadController* controller;
        ~StartingGuard() {
            controller->starting_ = false;
            controller->recording_start_log_ = false;
        }
    } guard{this};

    inputs.download_active = is_download_active();
    inputs.saved_files = saved_files_.for_folder(inputs.output_dir.trimmed());

    WindowStartQuestions questions(window_, prompts_, known_names_panel_,
                                   [this](const QString& line) { Q_EMIT log_signal(line); });
    const DownloadStartResult result = plan_download_start(inputs, questions);
    if (result.capped_thread_count) {
        Q_EMIT thread_count_capped(*result.capped_thread_count);
    }
    if (result.refusal) {
        const StartRefusal& refusal = *result.refusal;
        if (refusal.message) {
            prompts().show_message(window_, WindowStartQuestions::prompt_for(*refusal.message));
        }
        if (!refusal.log_line.isEmpty()) {
            Q_EMIT log_signal(refusal.log_line);
        }
        if (refusal.restore_idle) {
            _show_idle();
        }
        if (refusal.focus_thread_count) {
            Q_EMIT thread_count_focus_requested();
        }
        return;
    }
    const DownloadPlan& plan = *result.plan;
    recording_start_log_ = false;

    // A download that is still ending (cancelled before) no longer reaches the window.
    _supersede_ending_sessions();
    character_filter_holder_ = plan.options.run.dynamic_character_filter_holder;

    // The views start empty; the lines the checks logged are shown again below the banner.
    log_panel_.begin_run(plan.view_banner, plan.external_links_header);
    log_panel_.set_links_grouped_by_title(plan.uses_post_pool() && plan.post_workers > 1);
    for (const QString& line : start_log_lines_) {
        log_panel_.handle_main_log(line);
    }
    start_log_lines_.clear();
    retryable_files_.clear();
    retry_source_options_.reset();
    retry_source_end_.reset();

    const DownloadLaunchMessages messages = download_launch_messages(plan);
    for (const QString& line : messages.before_start) {
        Q_EMIT log_signal(line);
    }
    _show_busy();

    if (_launch(plan) && !messages.after_start.isEmpty()) {
        Q_EMIT log_signal(messages.after_start);
    }
}

bool DownloadController::_launch(const DownloadPlan& plan) {
    // The same request the command line builds for a plan. No event queue: the session drains
    // its own workers' events and forwards them as signals, so a cancelled download's late
    // events never reach the next download's views.
    const QString error = _launch_session(session_request_for(plan));
    if (error.isEmpty()) {
        return true;
    }
    if (plan.uses_post_pool()) {
        Q_EMIT log_signal(QStringLiteral("❌ CRITICAL ERROR preparing download: %1").arg(error));
        prompts().critical(window_, QStringLiteral("Start Error"),
                           QStringLiteral("Failed to start process:\n%1").arg(error));
    } else {
        Q_EMIT log_signal(QStringLiteral("❌ CRITICAL ERROR starting single-thread: %1").arg(error));
        prompts().critical(window_, QStringLiteral("Thread Start Error"),
                           QStringLiteral("Failed to start download process: %1").arg(error));
    }
    _report_failed_launch(error);
    return false;
}

QString DownloadController::_launch_session(DownloadSessionRequest request) {
    QString error;
    DownloadSession* session = nullptr;
    try {
        if (adjust_session_request_for_tests) {
            adjust_session_request_for_tests(request);
        }
        session = new DownloadSession(std::move(request), this);
        _connect_session_routes(session);
        if (prepare_session_for_tests) {
            prepare_session_for_tests(*session);
        }
        if (session->start(&error)) {
            download_session_ = session;
            _follow_progress(session);
            return QString();
        }
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
    }
    delete session;
    return error.isEmpty() ? QStringLiteral("unknown error") : error;
}

void DownloadController::_follow_progress(DownloadSession* session) {
    progress_meter_ = std::make_shared<SessionProgressMeter>(0);
    progress_clock_.start();
    std::shared_ptr<SessionProgressMeter> meter = progress_meter_;
    connect(session, &DownloadSession::overall_progress_signal, this,
            [meter](int total, int processed) { meter->on_posts(total, processed); });
    connect(session, &DownloadSession::file_progress_signal, this,
            [meter](const QString& file_name, const QVariant& progress) {
                meter->on_file_progress(file_name, progress);
            });
    QPointer<DownloadSession> followed(session);
    const QElapsedTimer* clock = &progress_clock_;
    log_panel_.status_panel()->begin([meter, followed, clock] {
        return followed != nullptr ? meter->sample(*followed, clock->elapsed())
                                   : DownloadProgressFigures{};
    });
}

QString DownloadController::end_status_text(const DownloadSessionEnd& end, const QString& address) {
    if (end.cancelled) {
        return QStringLiteral("Cancelled by user: %1 downloaded, %2 skipped.")
            .arg(end.downloaded)
            .arg(end.skipped);
    }
    if (end.failed() == 0 && !end.listing_failed) {
        if (end.nothing_new) {
            return QStringLiteral("Finished: nothing new since the last run.");
        }
        // Nothing saved: why each file was skipped (a re-run with nothing new).
        const QString breakdown = end.downloaded == 0 ? end.skipped_breakdown() : QString();
        return QStringLiteral("Finished: %1 downloaded, %2 skipped%3.")
            .arg(end.downloaded)
            .arg(end.skipped)
            .arg(breakdown.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(breakdown));
    }
    QString text = QStringLiteral("Finished with errors: %1 downloaded, %2 skipped, %3 failed.")
                       .arg(end.downloaded)
                       .arg(end.skipped_not_failed())
                       .arg(end.failed());
    const QString listing = end.listing_failure_text(address);
    if (!listing.isEmpty()) {
        text += QStringLiteral(" %1%2.").arg(listing.at(0).toUpper(), listing.mid(1));
    }
    return text;
}

void DownloadController::_report_failed_launch(const QString& error) {
    // Nothing ran: the download is reported as not started, never as finished.
    Q_EMIT log_signal(QStringLiteral("❌ Download could not be started: %1").arg(error));
    log_panel_.set_progress_text(QStringLiteral("Start failed. Ready for new task."));
    log_panel_.clear_file_progress();
    log_panel_.status_panel()->clear();
    _show_idle();
}

void DownloadController::_connect_session_routes(DownloadSession* session) {
    // The session delivers every signal on the GUI thread. Its own lines go out through the
    // controller's log signal; the workers' events go to the log panel and the retry list.
    LogPanel* panel = &log_panel_;
    connect(session, &DownloadSession::log_signal, this, &DownloadController::log_signal);
    connect(session, &DownloadSession::progress_signal, this,
            [panel](const QString& message) { panel->handle_main_log(message); });
    connect(
        session, &DownloadSession::overall_progress_signal, this,
        [panel](int total, int processed) { panel->update_progress_display(total, processed); });
    connect(session, &DownloadSession::external_link_signal, this,
            [panel](const QString& post_title, const QString& link_text, const QString& link_url,
                    const QString& platform) {
                panel->handle_external_link_signal(post_title, link_text, link_url, platform);
            });
    connect(session, &DownloadSession::file_progress_signal, this,
            [panel](const QString& file_name, const QVariant& progress) {
                panel->update_file_progress_display(file_name, progress);
            });
    connect(session, &DownloadSession::missed_character_post_signal, this,
            [panel](const QString& post_title, const QString& reason) {
                panel->handle_missed_character_post(post_title, reason);
            });
    connect(session, &DownloadSession::retryable_file_failed_signal, this,
            &DownloadController::_handle_retryable_file_failure);
    // Queued, like every end of a download: the handler never runs inside the code that
    // reported the end.
    connect(session, &DownloadSession::finished_signal, this,
            &DownloadController::download_finished, Qt::QueuedConnection);
}

void DownloadController::set_live_character_filter(const QString& text) {
    // Between downloads the field is parsed anew when the next download starts.
    if (!is_download_active()) {
        return;
    }
    character_filter_holder_->set_filters(_parse_character_filters(text.trimmed()));
}

// ---- Pause ----

void DownloadController::toggle_pause() {
    // A running retry holds at its pause points as a download does.
    const bool retry_running = retry_session_ != nullptr && retry_session_->is_running();
    if (!is_download_active() && !retry_running) {
        return;
    }
    if (!is_paused()) {
        if (download_session_ != nullptr) {
            download_session_->pause();
        }
        if (retry_running) {
            retry_session_->pause();
        }
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ Download paused by user. Some settings can now be changed for "
                           "subsequent operations."));
    } else {
        if (download_session_ != nullptr) {
            download_session_->resume();
        }
        if (retry_running) {
            retry_session_->resume();
        }
        Q_EMIT log_signal(QStringLiteral("ℹ️ Download resumed by user."));
    }
    _show_busy();
}

// ---- Cancel ----

void DownloadController::_supersede_ending_sessions() {
    // Their end belongs to a download the window has moved on from: it is no longer shown.
    for (const QPointer<DownloadSession>& session : ending_sessions_) {
        if (session != nullptr) {
            disconnect(session, nullptr, this, nullptr);
            connect(session, &DownloadSession::finished_signal, session, &QObject::deleteLater);
        }
    }
    for (const QPointer<RetrySession>& session : ending_retry_sessions_) {
        if (session != nullptr) {
            disconnect(session, nullptr, this, nullptr);
            connect(session, &RetrySession::finished_signal, session, &QObject::deleteLater);
        }
    }
    // They stay in the lists (closing the window still waits for them) until they are gone.
    ending_sessions_.removeAll(nullptr);
    ending_retry_sessions_.removeAll(nullptr);
}

void DownloadController::cancel() {
    Q_EMIT log_signal(
        QStringLiteral("⚠️ Requesting cancellation of download process (soft reset)..."));
    bool stopping = false;
    if (download_session_ != nullptr) {
        DownloadSession* session = download_session_;
        session->cancel();
        if (!session->uses_post_pool()) {
            Q_EMIT log_signal(QStringLiteral("   Signaled single download thread to interrupt."));
        } else {
            Q_EMIT log_signal(
                QStringLiteral("   Initiating non-blocking shutdown and cancellation of worker "
                               "pool tasks..."));
        }
        // Its progress, links, missed characters and retry jobs no longer reach the window;
        // its log and its end (with the true counts) still do, until a newer download begins.
        disconnect(session, &DownloadSession::overall_progress_signal, this, nullptr);
        disconnect(session, &DownloadSession::file_progress_signal, this, nullptr);
        disconnect(session, &DownloadSession::external_link_signal, this, nullptr);
        disconnect(session, &DownloadSession::missed_character_post_signal, this, nullptr);
        disconnect(session, &DownloadSession::retryable_file_failed_signal, this, nullptr);
        stopping = session->is_running();
        ending_sessions_.append(session);
        download_session_ = nullptr;
    }
    if (retry_session_ != nullptr) {
        RetrySession* session = retry_session_;
        session->cancel();
        disconnect(session, &RetrySession::task_ended, this, nullptr);
        disconnect(session, &RetrySession::file_progress_signal, this, nullptr);
        stopping = stopping || session->is_running();
        ending_retry_sessions_.append(session);
        retry_session_ = nullptr;
    }

    log_panel_.forget_pending_links();

    Q_EMIT soft_reset_requested();

    // Until the last running task has ended, the download is still stopping.
    log_panel_.set_progress_text(
        stopping ? QStringLiteral("Progress: Cancelling... waiting for running tasks to stop.")
                 : QStringLiteral("Progress: Cancelled. Ready for new task."));
    log_panel_.clear_file_progress();
    Q_EMIT retry_running_changed(false);
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ UI reset. Ready for new operation. Background tasks are "
                       "being terminated."));
    if (!retryable_files_.isEmpty()) {
        Q_EMIT log_signal(
            QStringLiteral("   Discarding %1 pending retryable file(s) due to cancellation.")
                .arg(retryable_files_.size()));
        retryable_files_.clear();
    }
}

// ---- End of a download ----

QString DownloadController::retry_question_text(const QList<RetryJob>& jobs) {
    QStringList lines;
    lines << QStringLiteral("%1 file(s) failed with potentially recoverable errors (e.g., %2).")
                 .arg(jobs.size())
                 .arg(kEarlyEndErrorName)
          << QString();
    for (int i = 0; i < jobs.size() && i < kRetryFilesNamed; ++i) {
        const RetryJob& job = jobs[i];
        const QString name = !job.forced_filename_override.isEmpty() ? job.forced_filename_override
                                                                     : job.file_info.api_name();
        lines << QStringLiteral("  • %1").arg(name);
    }
    if (jobs.size() > kRetryFilesNamed) {
        lines << QStringLiteral("  ... and %1 more").arg(jobs.size() - kRetryFilesNamed);
    }
    lines << QString()
          << QStringLiteral("Would you like to attempt to download these failed files again?");
    return lines.join(QLatin1Char('\n'));
}

void DownloadController::download_finished(int total_downloaded, int total_skipped,
                                           bool cancelled_by_user,
                                           const QStringList& kept_original_names) {
    // The end of the current download, or of one cancelled earlier that was still ending
    // while the window stayed idle; a download superseded by a newer one never gets here.
    auto* session = qobject_cast<DownloadSession*>(sender());
    if (session == nullptr) {
        session = download_session_;
    }
    std::optional<DownloadThreadOptions> finished_options;
    // What the session reported, with the failed files apart (a session a test put in place
    // may have none: then the signal's counts).
    DownloadSessionEnd end;
    end.downloaded = total_downloaded;
    end.skipped = total_skipped;
    end.cancelled = cancelled_by_user;
    qint64 bytes = 0;
    if (session != nullptr) {
        if (session->end_result()) {
            end = *session->end_result();
            end.cancelled = cancelled_by_user;
        }
        bytes = session->bytes_received();
        finished_options = session->options();
        disconnect(session, nullptr, this, nullptr);
        ending_sessions_.removeAll(session);
        if (session == download_session_) {
            download_session_ = nullptr;
        }
        session->deleteLater();
    }

    for (const QString& message :
         download_end_messages(total_downloaded, total_skipped, cancelled_by_user,
                               static_cast<int>(retryable_files_.size()))) {
        Q_EMIT log_signal(message);
    }
    // The summary line counts the failed files among the skipped: one more line tells them.
    const QString failed_line = failed_files_line(end.failures);
    if (!failed_line.isEmpty()) {
        Q_EMIT log_signal(failed_line);
    }
    const QString nothing_new = end.nothing_new_text();
    if (!nothing_new.isEmpty()) {
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ %1%2.").arg(nothing_new.at(0).toUpper(), nothing_new.mid(1)));
    }
    const QString address =
        finished_options ? finished_options->settings->api_url_input : QString();
    const QString listing = end.listing_failure_text(address);
    if (!listing.isEmpty() && !cancelled_by_user) {
        Q_EMIT log_signal(
            QStringLiteral("⚠️ %1%2.").arg(listing.at(0).toUpper(), listing.mid(1)));
    }
    if (cancelled_by_user) {
        retryable_files_.clear();
    }
    if (!kept_original_names.isEmpty()) {
        Q_EMIT log_signal(
            HTML_PREFIX +
            QStringLiteral("<p>ℹ️ The following files from multi-file manga posts "
                           "(after the first file) kept their <b>original "
                           "names</b>:</p>"));
        QString list = QStringLiteral("<ul>");
        for (const QString& name : kept_original_names) {
            list += QStringLiteral("<li><b>%1</b></li>").arg(name.toHtmlEscaped());
        }
        list += QStringLiteral("</ul>");
        Q_EMIT log_signal(HTML_PREFIX + list);
        Q_EMIT log_signal(log_separator_line());
    }
    const QString status = end_status_text(end, address);
    log_panel_.set_progress_text(status);
    log_panel_.clear_file_progress();
    // The figures under the log end on the end report's counts (those of the summary).
    const DownloadProgressFigures figures =
        progress_meter_ ? progress_meter_->finish(end, bytes, progress_clock_.elapsed())
                        : SessionProgressMeter().finish(end, bytes, 0);
    progress_meter_.reset();
    log_panel_.status_panel()->finish(
        figures, status, finished_options ? finished_options->settings->output_dir : QString());
    // A user who has turned to another window learns of the end from the desktop.
    if (!cancelled_by_user && notifier_ && !window_->isActiveWindow()) {
        notifier_->notify(QStringLiteral("Tolvex Downloader"),
                          QStringLiteral("Download finished: %1 downloaded, %2 skipped, %3 failed")
                              .arg(end.downloaded)
                              .arg(end.skipped_not_failed())
                              .arg(end.failed()));
    }
    if (!cancelled_by_user) {
        log_panel_.end_run();
    }
    Q_EMIT run_state_changed(RunState::Stopping);

    if (!cancelled_by_user && !retryable_files_.isEmpty()) {
        const QMessageBox::StandardButton answer =
            prompts().question(window_, QStringLiteral("Retry Failed Downloads?"),
                               retry_question_text(retryable_files_),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::Yes && finished_options) {
            retry_source_options_ = finished_options;
            retry_source_end_ = end;
            _start_failed_files_retry_session();
            return;
        }
        Q_EMIT log_signal(QStringLiteral("ℹ️ User chose not to retry failed files."));
        retryable_files_.clear();
    }
    _show_idle();
}

// ---- Retry ----

void DownloadController::_handle_retryable_file_failure(const QList<RetryJob>& retry_jobs) {
    if (!retry_jobs.isEmpty()) {
        retryable_files_.append(retry_jobs);
    }
}

void DownloadController::_start_failed_files_retry_session() {
    const QList<RetryJob> jobs = retryable_files_;
    retryable_files_.clear();
    if (jobs.isEmpty() || !retry_source_options_) {
        _show_idle();
        return;
    }
    _show_busy();
    Q_EMIT retry_running_changed(true);
    log_panel_.set_progress_text(QStringLiteral("Retrying 0 / %1 files...").arg(jobs.size()));

    // The thread count field as it reads now; the session keeps it between 1 and the number
    // of files (at most 10). Text that is no number gives one thread.
    bool ok = false;
    const int wanted = thread_count_query_ ? thread_count_query_().trimmed().toInt(&ok) : 1;
    RetrySessionRequest request;
    request.jobs = jobs;
    // The folder, names and cookies of the download that produced the jobs, not what the
    // form shows by now.
    request.options = *retry_source_options_;
    request.thread_count = ok ? wanted : 1;

    LogPanel* panel = &log_panel_;
    auto* session = new RetrySession(std::move(request), this);
    connect(session, &RetrySession::log_signal, this, &DownloadController::log_signal);
    connect(session, &RetrySession::progress_signal, this,
            [panel](const QString& message) { panel->handle_main_log(message); });
    connect(session, &RetrySession::file_progress_signal, this,
            [panel](const QString& file_name, const QVariant& progress) {
                panel->update_file_progress_display(file_name, progress);
            });
    connect(session, &RetrySession::task_ended, this,
            &DownloadController::_handle_retry_task_ended);
    connect(session, &RetrySession::finished_signal, this,
            &DownloadController::_retry_session_finished, Qt::QueuedConnection);
    QString error;
    if (!session->start(&error)) {
        delete session;
        Q_EMIT log_signal(QStringLiteral("❌ Retry session could not be started: %1").arg(error));
        Q_EMIT retry_running_changed(false);
        log_panel_.set_progress_text(QStringLiteral("Retry failed to start. Ready for new task."));
        _show_idle();
        return;
    }
    retry_session_ = session;
}

void DownloadController::_handle_retry_task_ended(int processed, int total, int succeeded,
                                                  int failed) {
    log_panel_.set_progress_text(
        QStringLiteral("Retrying %1 / %2 files... (Succeeded: %3, Failed: %4)")
            .arg(processed)
            .arg(total)
            .arg(succeeded)
            .arg(failed));
}

void DownloadController::_retry_session_finished(int succeeded, int failed) {
    // The session has logged its summary and joined its pool before it reported the end.
    auto* session = qobject_cast<RetrySession*>(sender());
    if (session == nullptr) {
        session = retry_session_;
    }
    if (session != nullptr) {
        disconnect(session, nullptr, this, nullptr);
        ending_retry_sessions_.removeAll(session);
        if (session == retry_session_) {
            retry_session_ = nullptr;
        }
        session->deleteLater();
    }
    _show_idle();
    Q_EMIT retry_running_changed(false);
    log_panel_.set_progress_text(
        QStringLiteral("Retry Finished. Succeeded: %1, Failed: %2. Ready for new task.")
            .arg(succeeded)
            .arg(failed));
    log_panel_.clear_file_progress();
    // The status tells the outcome after the retry: its saved files count as downloaded, and
    // only the files that failed again as failed.
    if (retry_source_end_) {
        DownloadSessionEnd after = *retry_source_end_;
        const int retried = succeeded + failed;
        const int failed_before = after.failures.count;
        after.downloaded += succeeded;
        after.skipped -= std::min(after.skipped, succeeded);
        after.failures.count = std::max(0, failed_before - retried) + failed;
        QString status = end_status_text(after, retry_source_options_
                                                    ? retry_source_options_->settings->api_url_input
                                                    : QString());
        if (status.endsWith(QLatin1Char('.'))) {
            status.chop(1);
        }
        log_panel_.status_panel()->replace_summary(
            status + QStringLiteral(" (%1 saved by the retry).").arg(succeeded));
    }
}

// ---- Full reset ----

void DownloadController::forget_run_memory() {
    // A download that is still ending after a cancel no longer reaches the window.
    _supersede_ending_sessions();

    // The memory of what this run of the program saved, every folder's (a cancelled download
    // that is still ending may add to it: hence the locks; a save of it that is still ending no
    // longer puts its digest back). The folders' archives stay: they are the folders' records.
    const SavedFilesByFolder::Forgotten forgotten = saved_files_.forget_all();
    if (forgotten.names > 0) {
        Q_EMIT log_signal(
            QStringLiteral("   Cleared %1 downloaded filename(s) from session memory.")
                .arg(forgotten.names));
    }
    if (forgotten.digests > 0) {
        Q_EMIT log_signal(
            QStringLiteral("   Cleared %1 downloaded file hash(es) from session memory.")
                .arg(forgotten.digests));
    }
    retryable_files_.clear();
    retry_source_options_.reset();
    retry_source_end_.reset();
}

// ---- Closing ----

void DownloadController::stop_current_for_exit() {
    DownloadSession* session = download_session_;
    if (session == nullptr) {
        return;
    }
    Q_EMIT log_signal(
        QStringLiteral("⚠️ Cancelling active download due to application exit..."));
    if (!session->uses_post_pool()) {
        Q_EMIT log_signal(QStringLiteral("   Signaled single download thread to interrupt."));
        Q_EMIT log_signal(QStringLiteral("   Waiting for single download thread to finish..."));
        if (!session->wait_for_end(CLOSE_THREAD_WAIT_MS)) {
            Q_EMIT log_signal(
                QStringLiteral("   ⚠️ Single download thread did not terminate gracefully."));
        }
    } else {
        Q_EMIT log_signal(
            QStringLiteral("   Shutting down thread pool (waiting for completion)..."));
        if (!session->wait_for_end(CLOSE_POOL_WAIT_MS)) {
            Q_EMIT log_signal(
                QStringLiteral("   ⚠️ Some post tasks are still stopping; they end as the "
                               "program exits."));
        }
        Q_EMIT log_signal(QStringLiteral("   Thread pool shutdown complete."));
    }
    waited_for_current_on_exit_ = true;
    Q_EMIT log_signal(QStringLiteral("   Cancellation for exit complete."));
}

void DownloadController::stop_remaining_for_exit() {
    QList<QPointer<DownloadSession>> downloads = ending_sessions_;
    if (download_session_ != nullptr && !waited_for_current_on_exit_) {
        downloads << download_session_;
    }
    QList<QPointer<RetrySession>> retries = ending_retry_sessions_;
    if (retry_session_ != nullptr) {
        retries << retry_session_;
    }
    downloads.removeAll(nullptr);
    retries.removeAll(nullptr);
    if (!downloads.isEmpty() || !retries.isEmpty()) {
        Q_EMIT log_signal(QStringLiteral("   Final thread pool check: Shutting down..."));
        for (const QPointer<DownloadSession>& session : downloads) {
            session->wait_for_end(CLOSE_POOL_WAIT_MS);
        }
        for (const QPointer<RetrySession>& session : retries) {
            session->wait_for_end(CLOSE_POOL_WAIT_MS);
        }
    }
    waited_for_current_on_exit_ = false;
}
