// Where engine events, the window's own signals and widget signals meet their handlers. Every
// handler runs on the GUI thread: a download session delivers its workers' events as signals
// on the GUI thread.
#include "app/downloader_app.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

void DownloaderApp::_connect_signals() {
    // The window's own signals.
    connect(this, &DownloaderApp::log_signal, log_panel_, &LogPanel::handle_main_log);
    connect(this, &DownloaderApp::overall_progress_signal, log_panel_,
            &LogPanel::update_progress_display);
    // Queued, like every end of a download: the handler never runs inside the code that
    // reported the end.
    connect(this, &DownloaderApp::finished_signal, this, &DownloaderApp::download_finished,
            Qt::QueuedConnection);

    // Widgets.
    if (character_input != nullptr) {
        connect(character_input, &QLineEdit::textChanged, this,
                &DownloaderApp::_on_character_input_changed_live);
    }
    if (use_cookie_checkbox != nullptr) {
        connect(use_cookie_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::_update_cookie_input_visibility);
    }
    if (cookie_browse_button != nullptr) {
        connect(cookie_browse_button, &QPushButton::clicked, this,
                &DownloaderApp::_browse_cookie_file);
    }
    if (cookie_text_input != nullptr) {
        connect(cookie_text_input, &QLineEdit::textChanged, this,
                &DownloaderApp::_handle_cookie_text_manual_change);
    }
    if (download_thumbnails_checkbox != nullptr) {
        connect(download_thumbnails_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::_handle_thumbnail_mode_change);
    }
    if (external_links_checkbox != nullptr) {
        connect(external_links_checkbox, &QCheckBox::toggled, log_panel_,
                &LogPanel::update_external_links_setting);
    }
    if (thread_count_input != nullptr) {
        connect(thread_count_input, &QLineEdit::textChanged, this,
                &DownloaderApp::update_multithreading_label);
    }
    if (use_subfolder_per_post_checkbox != nullptr) {
        connect(use_subfolder_per_post_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::update_ui_for_subfolders);
    }
    if (use_multithreading_checkbox != nullptr) {
        connect(use_multithreading_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::_handle_multithreading_toggle);
    }
    if (radio_group != nullptr) {
        connect(radio_group, QOverload<QAbstractButton*, bool>::of(&QButtonGroup::buttonToggled),
                this, &DownloaderApp::_handle_filter_mode_change);
    }
    if (manga_mode_checkbox != nullptr) {
        connect(manga_mode_checkbox, &QCheckBox::toggled, this,
                &DownloaderApp::update_ui_for_manga_mode);
    }
    if (manga_rename_toggle_button != nullptr) {
        connect(manga_rename_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_toggle_manga_filename_style);
    }
    if (skip_scope_toggle_button != nullptr) {
        connect(skip_scope_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_cycle_skip_scope);
    }
    if (char_filter_scope_toggle_button != nullptr) {
        connect(char_filter_scope_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_cycle_char_filter_scope);
    }
    if (multipart_toggle_button != nullptr) {
        connect(multipart_toggle_button, &QPushButton::clicked, this,
                &DownloaderApp::_toggle_multipart_mode);
    }
    if (download_btn != nullptr) {
        connect(download_btn, &QPushButton::clicked, this, &DownloaderApp::start_download);
    }
    if (pause_btn != nullptr) {
        connect(pause_btn, &QPushButton::clicked, this,
                &DownloaderApp::_handle_pause_resume_action);
    }
    if (cancel_btn != nullptr) {
        connect(cancel_btn, &QPushButton::clicked, this,
                &DownloaderApp::cancel_download_button_action);
    }
    // The panels wire their own controls; the log panel's Reset is the window's full reset.
    connect(log_panel_, &LogPanel::reset_requested, this, &DownloaderApp::reset_application_state);
}

bool DownloaderApp::_is_download_active() const {
    // From the start of the listing to the end of the last post: Pause, Reset, closing and the
    // live character filter all treat a pool that is still listing as running.
    return download_session != nullptr && download_session->is_running();
}

bool DownloaderApp::is_paused() const {
    return (download_session != nullptr && download_session->is_paused()) ||
           (retry_session != nullptr && retry_session->is_paused());
}

void DownloaderApp::_connect_session_routes(DownloadSession* session) {
    // The session delivers every signal on the GUI thread. Its own lines go out through the
    // window's log signal, as the pool's always did; the workers' events go to their handlers.
    connect(session, &DownloadSession::log_signal, this, &DownloaderApp::log_signal);
    connect(session, &DownloadSession::progress_signal, log_panel_, &LogPanel::handle_main_log);
    connect(session, &DownloadSession::overall_progress_signal, log_panel_,
            &LogPanel::update_progress_display);
    connect(session, &DownloadSession::external_link_signal, log_panel_,
            &LogPanel::handle_external_link_signal);
    connect(session, &DownloadSession::file_progress_signal, log_panel_,
            &LogPanel::update_file_progress_display);
    connect(session, &DownloadSession::missed_character_post_signal, log_panel_,
            &LogPanel::handle_missed_character_post);
    connect(session, &DownloadSession::retryable_file_failed_signal, this,
            &DownloaderApp::_handle_retryable_file_failure);
    connect(session, &DownloadSession::finished_signal, this, &DownloaderApp::download_finished,
            Qt::QueuedConnection);
}

void DownloaderApp::_on_character_input_changed_live(const QString& text) {
    // Between downloads the field is parsed anew when the next download starts.
    if (!_is_download_active()) {
        return;
    }
    // The text of the signal is the field's text of this change; the handler never runs the
    // event loop itself.
    dynamic_character_filter_holder->set_filters(_parse_character_filters(text.trimmed()));
}
