// The retry of files whose stream ended early: collected during a download, offered at its
// end, and fetched once more by a retry session of their own. The accounting is the session's;
// the window shows its progress and returns to idle when it has ended.
#include "app/downloader_app.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const QString kCancelButtonText = QStringLiteral("❌ Cancel && Reset UI");
const QString kCancelRetryButtonText = QStringLiteral("❌ Cancel Retry");

}  // namespace

void DownloaderApp::_handle_retryable_file_failure(const QList<RetryJob>& retry_jobs) {
    if (!retry_jobs.isEmpty()) {
        retryable_failed_files_info.append(retry_jobs);
    }
}

void DownloaderApp::_start_failed_files_retry_session() {
    const QList<RetryJob> jobs = retryable_failed_files_info;
    retryable_failed_files_info.clear();
    if (jobs.isEmpty() || !retry_source_options_) {
        set_ui_enabled(true);
        return;
    }
    set_ui_enabled(false);
    if (cancel_btn != nullptr) {
        cancel_btn->setText(kCancelRetryButtonText);
    }
    log_panel_->set_progress_text(QStringLiteral("Retrying 0 / %1 files...").arg(jobs.size()));

    // The thread count field as it reads now; the session keeps it between 1 and the number
    // of files (at most 10). Text that is no number gives one thread.
    bool ok = false;
    const int wanted =
        thread_count_input != nullptr ? thread_count_input->text().trimmed().toInt(&ok) : 1;
    RetrySessionRequest request;
    request.jobs = jobs;
    // The folder, names and cookies of the download that produced the jobs, not what the
    // form shows by now.
    request.options = *retry_source_options_;
    request.thread_count = ok ? wanted : 1;

    auto* session = new RetrySession(std::move(request), this);
    connect(session, &RetrySession::log_signal, this, &DownloaderApp::log_signal);
    connect(session, &RetrySession::progress_signal, log_panel_, &LogPanel::handle_main_log);
    connect(session, &RetrySession::file_progress_signal, log_panel_,
            &LogPanel::update_file_progress_display);
    connect(session, &RetrySession::task_ended, this, &DownloaderApp::_handle_retry_future_result);
    connect(session, &RetrySession::finished_signal, this, &DownloaderApp::_retry_session_finished,
            Qt::QueuedConnection);
    QString error;
    if (!session->start(&error)) {
        delete session;
        Q_EMIT log_signal(QStringLiteral("❌ Retry session could not be started: %1").arg(error));
        if (cancel_btn != nullptr) {
            cancel_btn->setText(kCancelButtonText);
        }
        log_panel_->set_progress_text(QStringLiteral("Retry failed to start. Ready for new task."));
        set_ui_enabled(true);
        return;
    }
    retry_session = session;
}

void DownloaderApp::_handle_retry_future_result(int processed, int total, int succeeded,
                                                int failed) {
    log_panel_->set_progress_text(
        QStringLiteral("Retrying %1 / %2 files... (Succeeded: %3, Failed: %4)")
            .arg(processed)
            .arg(total)
            .arg(succeeded)
            .arg(failed));
}

void DownloaderApp::_retry_session_finished(int succeeded, int failed) {
    // The session has logged its summary and joined its pool before it reported the end.
    auto* session = qobject_cast<RetrySession*>(sender());
    if (session == nullptr) {
        session = retry_session;
    }
    if (session != nullptr) {
        disconnect(session, nullptr, this, nullptr);
        ending_retry_sessions_.removeAll(session);
        if (session == retry_session) {
            retry_session = nullptr;
        }
        session->deleteLater();
    }
    set_ui_enabled(true);
    if (cancel_btn != nullptr) {
        cancel_btn->setText(kCancelButtonText);
    }
    log_panel_->set_progress_text(
        QStringLiteral("Retry Finished. Succeeded: %1, Failed: %2. Ready for new task.")
            .arg(succeeded)
            .arg(failed));
    log_panel_->clear_file_progress();
}
