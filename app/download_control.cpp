// The window's three states (idle, running, paused) and every way out of running: pause and
// resume, cancel with its soft reset, the end of a download, and the full reset. The download
// itself is its session's; these methods only drive it and show what it reports.
#include "app/downloader_app.h"

#include "engine/file_downloader_digest.h"
#include "engine/known_names.h"
#include "ui/known_names_panel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTextEdit>

namespace {

bool ticked(const QCheckBox* box) {
    return box != nullptr && box->isChecked();
}

void set_text(QLineEdit* field, const QString& text) {
    if (field != nullptr) {
        field->setText(text);
    }
}

void set_ticked(QCheckBox* box, bool on) {
    if (box != nullptr) {
        box->setChecked(on);
    }
}

const QString kCancelButtonText = QStringLiteral("❌ Cancel && Reset UI");
// The HTTP client's name for a body that ended before the length the server announced.
const QString kEarlyEndErrorName = QStringLiteral("IncompleteBody");
// The retry question names at most this many files.
constexpr int kRetryFilesNamed = 10;

}  // namespace

// ---- Window states ----

QList<QWidget*> DownloaderApp::_get_configurable_widgets_on_pause() const {
    QList<QWidget*> widgets = {dir_input,
                               dir_button,
                               character_input,
                               char_filter_scope_toggle_button,
                               skip_words_input,
                               skip_scope_toggle_button,
                               remove_from_filename_input,
                               radio_all,
                               radio_images,
                               radio_videos,
                               radio_only_archives,
                               radio_only_links,
                               skip_zip_checkbox,
                               skip_rar_checkbox,
                               download_thumbnails_checkbox,
                               compress_images_checkbox,
                               use_subfolders_checkbox,
                               use_subfolder_per_post_checkbox,
                               manga_mode_checkbox,
                               manga_rename_toggle_button,
                               cookie_browse_button,
                               multipart_toggle_button,
                               cookie_text_input,
                               scan_content_images_checkbox,
                               use_cookie_checkbox,
                               external_links_checkbox};
    widgets.removeAll(nullptr);
    return widgets;
}

void DownloaderApp::set_ui_enabled(bool enabled) {
    const bool paused = is_paused();
    // 1. The toggle list, in order; the controls of the pause list stay usable while paused.
    struct Toggle {
        QWidget* widget;
        bool usable_while_paused;
    };
    const Toggle toggles[] = {
        {link_input, false},
        {dir_input, true},
        {dir_button, true},
        {page_range_label, false},
        {start_page_input, false},
        {to_label, false},
        {end_page_input, false},
        {character_input, true},
        {char_filter_scope_toggle_button, true},
        {character_filter_widget, true},
        {filters_and_custom_folder_container_widget, true},
        {custom_folder_label, false},
        {custom_folder_input, false},
        {skip_words_input, true},
        {skip_scope_toggle_button, true},
        {remove_from_filename_input, true},
        {radio_all, true},
        {radio_images, true},
        {radio_videos, true},
        {radio_only_archives, true},
        {radio_only_links, true},
        {skip_zip_checkbox, true},
        {skip_rar_checkbox, true},
        {download_thumbnails_checkbox, true},
        {compress_images_checkbox, true},
        {use_subfolders_checkbox, true},
        {use_subfolder_per_post_checkbox, true},
        {scan_content_images_checkbox, true},
        {use_multithreading_checkbox, false},
        {thread_count_input, false},
        {thread_count_label, false},
        {external_links_checkbox, true},
        {manga_mode_checkbox, true},
        {manga_rename_toggle_button, true},
        {use_cookie_checkbox, true},
        {cookie_text_input, true},
        {cookie_browse_button, true},
        {multipart_toggle_button, true},
        {radio_only_audio, false},
        {known_names_panel_->character_search_input(), false},
        {known_names_panel_->new_char_input(), false},
        {known_names_panel_->add_char_button(), false},
        {known_names_panel_->add_to_filter_button(), false},
        {known_names_panel_->delete_char_button(), false},
        {log_panel_->reset_button(), false},
    };
    for (const Toggle& t : toggles) {
        if (t.widget == nullptr) {
            continue;
        }
        t.widget->setEnabled((paused && t.usable_while_paused) ? true : enabled);
    }
    // The thumbnail lock keeps the content scan ticked and locked in every state.
    if (scan_content_images_checkbox != nullptr && ticked(download_thumbnails_checkbox)) {
        scan_content_images_checkbox->setEnabled(false);
    }

    // 2. External links make no sense in the three special modes.
    const FilterModeKind mode = _selected_filter_mode_kind();
    const bool special_mode = mode != FilterModeKind::Ordinary;
    if (external_links_checkbox != nullptr) {
        external_links_checkbox->setEnabled(enabled && !special_mode);
        if (paused && !special_mode) {
            external_links_checkbox->setEnabled(true);
        }
    }

    // 3. Cookies (their field rules read the Start button's state before it changes).
    if (use_cookie_checkbox != nullptr) {
        use_cookie_checkbox->setEnabled(enabled || paused);
        _update_cookie_input_visibility(use_cookie_checkbox->isChecked());
    }

    // 4-5.
    log_panel_->log_verbosity_toggle_button()->setEnabled(true);
    const bool multithreading = ticked(use_multithreading_checkbox);
    if (thread_count_input != nullptr) {
        thread_count_input->setEnabled(enabled && multithreading);
    }
    if (thread_count_label != nullptr) {
        thread_count_label->setEnabled(enabled && multithreading);
    }
    if (use_subfolder_per_post_checkbox != nullptr) {
        use_subfolder_per_post_checkbox->setEnabled(enabled || paused);
    }

    // 6. The three action buttons.
    if (download_btn != nullptr) {
        download_btn->setEnabled(enabled);
    }
    if (cancel_btn != nullptr) {
        cancel_btn->setEnabled(!enabled);
    }
    if (pause_btn != nullptr) {
        pause_btn->setEnabled(!enabled);
        if (enabled) {
            pause_btn->setText(QStringLiteral("⏸️ Pause Download"));
            pause_btn->setToolTip(QStringLiteral("Click to pause the ongoing download process."));
        } else if (paused) {
            pause_btn->setText(QStringLiteral("▶️ Resume Download"));
            pause_btn->setToolTip(QStringLiteral("Click to resume the download."));
        } else {
            pause_btn->setText(QStringLiteral("⏸️ Pause Download"));
            pause_btn->setToolTip(QStringLiteral("Click to pause the download."));
        }
    }
    // 8. Idle or paused: the option rules again (not the log effects of the file-type choice,
    // so the log a download has just written stays).
    if (enabled || paused) {
        _handle_multithreading_toggle(multithreading);
        update_ui_for_manga_mode(ticked(manga_mode_checkbox));
        update_custom_folder_visibility(link_input != nullptr ? link_input->text() : QString());
        update_page_range_enabled_state();
        if (radio_group != nullptr && radio_group->checkedButton() != nullptr) {
            _apply_filter_mode_widget_states(mode);
            _apply_filter_mode_dependent_rules(mode);
        }
        update_ui_for_subfolders(ticked(use_subfolders_checkbox));
    }
}

// ---- Pause ----

void DownloaderApp::_handle_pause_resume_action() {
    // A running retry holds at its pause points as a download does.
    const bool retry_running = retry_session != nullptr && retry_session->is_running();
    if (!_is_download_active() && !retry_running) {
        return;
    }
    if (!is_paused()) {
        if (download_session != nullptr) {
            download_session->pause();
        }
        if (retry_running) {
            retry_session->pause();
        }
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ Download paused by user. Some settings can now be changed for "
                           "subsequent operations."));
    } else {
        if (download_session != nullptr) {
            download_session->resume();
        }
        if (retry_running) {
            retry_session->resume();
        }
        Q_EMIT log_signal(QStringLiteral("ℹ️ Download resumed by user."));
    }
    set_ui_enabled(false);
}

// ---- Cancel ----

void DownloaderApp::_supersede_ending_sessions() {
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

void DownloaderApp::cancel_download_button_action() {
    if (cancel_btn == nullptr || !cancel_btn->isEnabled()) {
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ No active download to cancel or already cancelling."));
        return;
    }
    Q_EMIT log_signal(
        QStringLiteral("⚠️ Requesting cancellation of download process (soft reset)..."));
    const QString url = link_input != nullptr ? link_input->text() : QString();
    const QString folder = dir_input != nullptr ? dir_input->text() : QString();

    bool stopping = false;
    if (download_session != nullptr) {
        DownloadSession* session = download_session;
        session->cancel();
        if (!session->uses_post_pool()) {
            Q_EMIT log_signal(QStringLiteral("   Signaled single download thread to interrupt."));
        } else {
            Q_EMIT log_signal(
                QStringLiteral("   Initiating non-blocking shutdown and cancellation of worker "
                               "pool tasks..."));
        }
        // Its progress no longer reaches the window; its log and its end (with the true counts)
        // still do, until a newer download begins.
        disconnect(session, &DownloadSession::overall_progress_signal, this, nullptr);
        disconnect(session, &DownloadSession::file_progress_signal, this, nullptr);
        disconnect(session, &DownloadSession::external_link_signal, this, nullptr);
        disconnect(session, &DownloadSession::missed_character_post_signal, this, nullptr);
        disconnect(session, &DownloadSession::retryable_file_failed_signal, this, nullptr);
        stopping = session->is_running();
        ending_sessions_.append(session);
        download_session = nullptr;
    }
    if (retry_session != nullptr) {
        RetrySession* session = retry_session;
        session->cancel();
        disconnect(session, &RetrySession::task_ended, this, nullptr);
        disconnect(session, &RetrySession::file_progress_signal, this, nullptr);
        stopping = stopping || session->is_running();
        ending_retry_sessions_.append(session);
        retry_session = nullptr;
    }

    log_panel_->forget_pending_links();

    _perform_soft_ui_reset(url, folder);

    // Until the last running task has ended, the download is still stopping.
    log_panel_->set_progress_text(
        stopping ? QStringLiteral("Progress: Cancelling... waiting for running tasks to stop.")
                 : QStringLiteral("Progress: Cancelled. Ready for new task."));
    log_panel_->clear_file_progress();
    if (cancel_btn != nullptr) {
        cancel_btn->setText(kCancelButtonText);
    }
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ UI reset. Ready for new operation. Background tasks are "
                       "being terminated."));
    if (!retryable_failed_files_info.isEmpty()) {
        Q_EMIT log_signal(
            QStringLiteral("   Discarding %1 pending retryable file(s) due to cancellation.")
                .arg(retryable_failed_files_info.size()));
        retryable_failed_files_info.clear();
    }
}

// The fields and boxes both resets return to their defaults; the cookie controls differ.
void DownloaderApp::_set_option_widgets_to_defaults() {
    for (QLineEdit* field :
         {link_input, dir_input, custom_folder_input, character_input, skip_words_input,
          start_page_input, end_page_input, known_names_panel_->new_char_input(),
          remove_from_filename_input, known_names_panel_->character_search_input(),
          manga_date_prefix_input}) {
        set_text(field, QString());
    }
    set_text(thread_count_input, QStringLiteral("4"));
    if (radio_all != nullptr) {
        radio_all->setChecked(true);
    }
    set_ticked(skip_zip_checkbox, true);
    set_ticked(skip_rar_checkbox, true);
    set_ticked(download_thumbnails_checkbox, false);
    set_ticked(compress_images_checkbox, false);
    set_ticked(use_subfolders_checkbox, true);
    set_ticked(use_subfolder_per_post_checkbox, false);
    set_ticked(use_multithreading_checkbox, true);
    set_ticked(scan_content_images_checkbox, false);
    set_ticked(external_links_checkbox, false);
    set_ticked(manga_mode_checkbox, false);
}

void DownloaderApp::_perform_soft_ui_reset(const std::optional<QString>& preserve_url,
                                           const std::optional<QString>& preserve_dir) {
    Q_EMIT log_signal(QStringLiteral("🔄 Performing soft UI reset..."));
    _set_option_widgets_to_defaults();
    set_ticked(use_cookie_checkbox, use_cookie_setting);
    if (!ticked(use_cookie_checkbox)) {
        selected_cookie_filepath.reset();
    }
    set_text(cookie_text_input, use_cookie_setting ? cookie_text_setting : QString());
    allow_multipart_download_setting = false;
    _update_multipart_toggle_button_text();
    skip_words_scope = option_text(SkipWordsScope::Posts);
    char_filter_scope = option_text(CharFilterScope::Files);
    manga_filename_style = option_text(MangaFilenameStyle::PostTitle);
    _update_skip_scope_button_text();
    _update_char_filter_scope_button_text();
    _update_manga_filename_style_button_text();

    if (preserve_url) {
        set_text(link_input, *preserve_url);
    }
    if (preserve_dir) {
        set_text(dir_input, *preserve_dir);
    }

    log_panel_->forget_pending_links();

    if (radio_group != nullptr && radio_group->checkedButton() != nullptr) {
        _handle_filter_mode_change(radio_group->checkedButton(), true);
    }
    _handle_multithreading_toggle(ticked(use_multithreading_checkbox));
    known_names_panel_->filter_character_list(known_names_panel_->character_search_input()->text());
    set_ui_enabled(true);
    update_custom_folder_visibility(link_input != nullptr ? link_input->text() : QString());
    update_page_range_enabled_state();
    _update_cookie_input_visibility(ticked(use_cookie_checkbox));
    Q_EMIT log_signal(
        QStringLiteral("✅ Soft UI reset complete. Preserved URL and Directory (if provided)."));
}

// ---- End of a download ----

QString DownloaderApp::_retry_question_text(const QList<RetryJob>& jobs) {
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

void DownloaderApp::download_finished(int total_downloaded, int total_skipped,
                                      bool cancelled_by_user,
                                      const QStringList& kept_original_names) {
    // The end of the current download, or of one cancelled earlier that was still ending
    // while the window stayed idle; a download superseded by a newer one never gets here.
    auto* session = qobject_cast<DownloadSession*>(sender());
    if (session == nullptr) {
        session = download_session;
    }
    std::optional<DownloadThreadOptions> finished_options;
    if (session != nullptr) {
        finished_options = session->options();
        disconnect(session, nullptr, this, nullptr);
        ending_sessions_.removeAll(session);
        if (session == download_session) {
            download_session = nullptr;
        }
        session->deleteLater();
    }

    const QString status =
        cancelled_by_user ? QStringLiteral("Cancelled by user") : QStringLiteral("Finished");
    for (const QString& message :
         download_end_messages(total_downloaded, total_skipped, cancelled_by_user,
                               static_cast<int>(retryable_failed_files_info.size()))) {
        Q_EMIT log_signal(message);
    }
    if (cancelled_by_user) {
        retryable_failed_files_info.clear();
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
    log_panel_->set_progress_text(QStringLiteral("%1: %2 downloaded, %3 skipped.")
                                      .arg(status)
                                      .arg(total_downloaded)
                                      .arg(total_skipped));
    log_panel_->clear_file_progress();
    if (!cancelled_by_user) {
        log_panel_->end_run();
    }
    if (cancel_btn != nullptr) {
        cancel_btn->setEnabled(false);
    }

    if (!cancelled_by_user && !retryable_failed_files_info.isEmpty()) {
        const QMessageBox::StandardButton answer =
            prompts().question(this, QStringLiteral("Retry Failed Downloads?"),
                               _retry_question_text(retryable_failed_files_info),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::Yes && finished_options) {
            retry_source_options_ = finished_options;
            _start_failed_files_retry_session();
            return;
        }
        Q_EMIT log_signal(QStringLiteral("ℹ️ User chose not to retry failed files."));
        retryable_failed_files_info.clear();
    }
    set_ui_enabled(true);
}

// ---- Full reset ----

void DownloaderApp::reset_application_state() {
    if (_is_download_active()) {
        prompts().warning(
            this, QStringLiteral("Reset Error"),
            QStringLiteral("Cannot reset while a download is in progress. Please cancel first."));
        return;
    }
    Q_EMIT log_signal(QStringLiteral("🔄 Resetting application state to defaults..."));
    // A download that is still ending after a cancel no longer reaches the window.
    _supersede_ending_sessions();
    _reset_ui_to_defaults();

    log_panel_->clear();

    // The memory of what this run of the program saved (a cancelled download that is still
    // ending may add to it: hence the locks).
    int names = 0;
    {
        std::lock_guard<std::mutex> lock(*saved_files.downloaded_files_lock);
        names = saved_files.downloaded_files->size();
        saved_files.downloaded_files->clear();
    }
    if (names > 0) {
        Q_EMIT log_signal(
            QStringLiteral("   Cleared %1 downloaded filename(s) from session memory.").arg(names));
    }
    // A save of a cancelled download that is still ending no longer puts its digest back.
    const int digests = forget_saved_digests(saved_files.downloaded_file_hashes,
                                             saved_files.downloaded_file_hashes_lock);
    if (digests > 0) {
        Q_EMIT log_signal(
            QStringLiteral("   Cleared %1 downloaded file hash(es) from session memory.")
                .arg(digests));
    }

    retryable_failed_files_info.clear();
    retry_source_options_.reset();

    manga_filename_style = option_text(MangaFilenameStyle::PostTitle);
    skip_words_scope = option_text(SkipWordsScope::Posts);
    char_filter_scope = option_text(CharFilterScope::Files);
    settings->setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style);
    settings->setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope);
    settings->setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope);
    settings->sync();
    _update_manga_filename_style_button_text();
    _update_skip_scope_button_text();
    _update_char_filter_scope_button_text();
    update_ui_for_manga_mode(ticked(manga_mode_checkbox));
}

void DownloaderApp::_reset_ui_to_defaults() {
    _set_option_widgets_to_defaults();
    set_text(cookie_text_input, QString());
    set_ticked(use_cookie_checkbox, false);
    selected_cookie_filepath.reset();
    allow_multipart_download_setting = false;

    if (download_btn != nullptr) {
        download_btn->setEnabled(true);
    }
    log_panel_->reset_button()->setEnabled(true);
    if (cancel_btn != nullptr) {
        cancel_btn->setEnabled(false);
        cancel_btn->setText(kCancelButtonText);
    }
    if (pause_btn != nullptr) {
        pause_btn->setEnabled(false);
    }
    if (radio_all != nullptr) {
        _handle_filter_mode_change(radio_all, true);
    }
    _handle_multithreading_toggle(ticked(use_multithreading_checkbox));
    _update_cookie_input_visibility(false);
    _update_multipart_toggle_button_text();
    _handle_thumbnail_mode_change(false);
    known_names_panel_->filter_character_list(QString());
    update_ui_for_manga_mode(false);
}
