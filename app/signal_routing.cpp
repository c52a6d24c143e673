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

// Joins the run control, the log panel and the form's widgets by signals, with the window in the
// middle. The log panel, the controller and the widgets must exist before this runs, because a
// widget that is still null in the second half is passed over and stays unconnected. Call it once
// per window: Qt does not merge repeated connections, so a second call would run a toggle button's
// handler twice per click. Connecting runs no handler, so the state the widgets start in has to be
// applied elsewhere.
void DownloaderApp::_connect_signals() {
    // The window's own signals.
    connect(this, &DownloaderApp::log_signal, log_panel_, &LogPanel::handle_main_log);
    connect(this, &DownloaderApp::overall_progress_signal, log_panel_,
            &LogPanel::update_progress_display);
    // The run control: its lines, and what the form shows of the run.
    connect(controller_, &DownloadController::log_signal, this, &DownloaderApp::log_signal);
    // A controller line goes out through the window's log_signal and comes back here, after the
    // log panel has received it. note_logged_line must therefore not log a line itself, or the two
    // signals would call each other without end.
    connect(this, &DownloaderApp::log_signal, controller_, &DownloadController::note_logged_line);
    connect(controller_, &DownloadController::run_state_changed, this,
            &DownloaderApp::set_run_state);
    // Writing a different number fires the field's textChanged, so update_multithreading_label
    // follows by itself.
    connect(controller_, &DownloadController::thread_count_capped, this,
            [this](int count) { thread_count_input->setText(QString::number(count)); });
    // Selecting the text lets the next typed digit replace the old value.
    connect(controller_, &DownloadController::thread_count_focus_requested, this, [this] {
        thread_count_input->setFocus();
        thread_count_input->selectAll();
    });
    // The doubled ampersand shows as one; a single one would mark a keyboard mnemonic. The retry
    // session code sets the same two captions, so change them together.
    connect(controller_, &DownloadController::retry_running_changed, this, [this](bool retry) {
        cancel_btn->setText(retry ? QStringLiteral("❌ Cancel Retry")
                                  : QStringLiteral("❌ Cancel && Reset UI"));
    });
    // Both texts are copied out before the reset starts, so it can clear the fields and still put
    // the values back.
    connect(controller_, &DownloadController::soft_reset_requested, this,
            [this] { _perform_soft_ui_reset(link_input->text(), dir_input->text()); });
    // The controller gets a function, not a value, so each call reads what the field holds at that
    // moment.
    controller_->set_thread_count_query([this] { return thread_count_input->text(); });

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
        // textChanged also fires when code sets the text, not only when the user types.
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
        // buttonToggled reports both sides of a change: in an exclusive group, moving from one
        // radio button to another calls the handler twice, with false for the old button and true
        // for the new one.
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
        // Changing the caption leaves this connection alone, so "Cancel Retry" and "Cancel & Reset
        // UI" clicks reach the same slot.
        connect(cancel_btn, &QPushButton::clicked, this,
                &DownloaderApp::cancel_download_button_action);
    }
    // The panels wire their own controls; the log panel's Reset is the window's full reset.
    connect(log_panel_, &LogPanel::reset_requested, this, &DownloaderApp::reset_application_state);
}

// Passes the text on untrimmed with each change: typing "ab" sends "a" and then "ab", and clearing
// the field sends an empty string.
void DownloaderApp::_on_character_input_changed_live(const QString& text) {
    // The text of the signal is the field's text of this change; the handler never runs the
    // event loop itself.
    controller_->set_live_character_filter(text);
}
