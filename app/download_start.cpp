// Start: the form's values go to the download plan, whose questions become the window's
// dialogs; an accepted plan becomes one download session of its own.
#include "app/downloader_app.h"

#include "app/window_start_questions.h"
#include "engine/known_names.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTextEdit>

#include <exception>

namespace {

bool ticked(const QCheckBox* box) {
    return box != nullptr && box->isChecked();
}

QString text_of(const QLineEdit* field) {
    return field != nullptr ? field->text() : QString();
}

}  // namespace

DownloadStartInputs DownloaderApp::_read_start_inputs() const {
    DownloadStartInputs in;
    in.address = text_of(link_input);
    in.output_dir = text_of(dir_input);
    in.use_subfolders = ticked(use_subfolders_checkbox);
    in.use_post_subfolders = ticked(use_subfolder_per_post_checkbox);
    in.compress_images = ticked(compress_images_checkbox);
    in.download_thumbnails = ticked(download_thumbnails_checkbox);
    in.use_multithreading = ticked(use_multithreading_checkbox);
    in.thread_count_text = text_of(thread_count_input);
    in.skip_words_text = text_of(skip_words_input);
    in.remove_from_filename_text = text_of(remove_from_filename_input);
    in.allow_multipart_download = allow_multipart_download_setting;
    in.scan_content_for_images = ticked(scan_content_images_checkbox);
    in.use_cookie = ticked(use_cookie_checkbox);
    in.cookie_text = text_of(cookie_text_input);
    in.cookie_file = selected_cookie_filepath;
    if (in.use_cookie && !in.cookie_file &&
        browsed_cookie_files_.contains(in.cookie_text.trimmed())) {
        // The field still shows a file chosen earlier (the file was forgotten when the box was
        // unticked): it is read as that file, never sent as cookie text.
        in.cookie_file = in.cookie_text.trimmed();
    }
    in.app_base_dir = app_base_dir();
    in.skip_words_scope = SkipWordsScopeChoice::from_text(skip_words_scope);
    in.char_filter_scope = CharFilterScopeChoice::from_text(char_filter_scope);
    in.links_only = radio_only_links != nullptr && radio_only_links->isChecked();
    in.filter_mode = get_filter_mode();
    in.skip_zip = ticked(skip_zip_checkbox);
    in.skip_rar = ticked(skip_rar_checkbox);
    in.manga_mode = ticked(manga_mode_checkbox);
    in.manga_filename_style = MangaFilenameStyleChoice::from_text(manga_filename_style);
    in.manga_date_prefix = text_of(manga_date_prefix_input);
    in.start_page_text = text_of(start_page_input);
    in.end_page_text = text_of(end_page_input);
    in.character_filter_text = text_of(character_input);
    in.custom_folder_shown =
        custom_folder_widget != nullptr && custom_folder_widget->isVisibleTo(this);
    in.custom_folder_text = text_of(custom_folder_input);
    in.show_external_links = log_panel_->show_external_links;
    in.download_active = _is_download_active();
    in.known_names = known_names_store().snapshot();
    in.downloaded_files = saved_files.downloaded_files;
    in.downloaded_files_lock = saved_files.downloaded_files_lock;
    in.downloaded_file_hashes = saved_files.downloaded_file_hashes;
    in.downloaded_file_hashes_lock = saved_files.downloaded_file_hashes_lock;
    return in;
}

void DownloaderApp::start_download() {
    // Start's dialogs run their own event loops; a second click that arrives meanwhile (a
    // queued click, a key press) must not begin a second start.
    if (starting_) {
        return;
    }
    starting_ = true;
    start_log_lines_.clear();
    recording_start_log_ = true;
    struct StartingGuard {
        DownloaderApp* window;
        ~StartingGuard() {
            window->starting_ = false;
            window->recording_start_log_ = false;
        }
    } guard{this};

    WindowStartQuestions questions(*this);
    const DownloadStartResult result = plan_download_start(_read_start_inputs(), questions);
    if (result.capped_thread_count && thread_count_input != nullptr) {
        thread_count_input->setText(QString::number(*result.capped_thread_count));
    }
    if (result.refusal) {
        const StartRefusal& refusal = *result.refusal;
        if (refusal.message) {
            prompts().show_message(this, WindowStartQuestions::prompt_for(*refusal.message));
        }
        if (!refusal.log_line.isEmpty()) {
            Q_EMIT log_signal(refusal.log_line);
        }
        if (refusal.restore_idle) {
            set_ui_enabled(true);
        }
        if (refusal.focus_thread_count && thread_count_input != nullptr) {
            thread_count_input->setFocus();
            thread_count_input->selectAll();
        }
        return;
    }
    const DownloadPlan& plan = *result.plan;
    recording_start_log_ = false;

    // A download that is still ending (cancelled before) no longer reaches the window.
    _supersede_ending_sessions();
    dynamic_character_filter_holder = plan.options.dynamic_character_filter_holder;

    // The views start empty; the lines the checks logged are shown again below the banner.
    log_panel_->begin_run(plan.view_banner, plan.external_links_header);
    for (const QString& line : start_log_lines_) {
        log_panel_->handle_main_log(line);
    }
    start_log_lines_.clear();
    retryable_failed_files_info.clear();
    retry_source_options_.reset();

    const DownloadLaunchMessages messages = download_launch_messages(plan);
    for (const QString& line : messages.before_start) {
        Q_EMIT log_signal(line);
    }
    set_ui_enabled(false);

    // The same request the command line builds for a plan.
    const bool started = plan.uses_post_pool() ? start_multi_threaded_download(plan)
                                               : start_single_threaded_download(plan);
    if (started && !messages.after_start.isEmpty()) {
        Q_EMIT log_signal(messages.after_start);
    }
}

QString DownloaderApp::_launch_session(DownloadSessionRequest request) {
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
            download_session = session;
            return QString();
        }
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
    }
    delete session;
    return error.isEmpty() ? QStringLiteral("unknown error") : error;
}

bool DownloaderApp::start_single_threaded_download(const DownloadPlan& plan) {
    const QString error = _launch_session(session_request_for(plan));
    if (error.isEmpty()) {
        return true;
    }
    Q_EMIT log_signal(QStringLiteral("❌ CRITICAL ERROR starting single-thread: %1").arg(error));
    prompts().critical(this, QStringLiteral("Thread Start Error"),
                       QStringLiteral("Failed to start download process: %1").arg(error));
    _report_failed_launch(error);
    return false;
}

bool DownloaderApp::start_multi_threaded_download(const DownloadPlan& plan) {
    // No event queue: the session drains its own workers' events and forwards them as
    // signals, so a cancelled download's late events never reach the next download's views.
    const QString error = _launch_session(session_request_for(plan));
    if (error.isEmpty()) {
        return true;
    }
    Q_EMIT log_signal(QStringLiteral("❌ CRITICAL ERROR preparing download: %1").arg(error));
    prompts().critical(this, QStringLiteral("Start Error"),
                       QStringLiteral("Failed to start process:\n%1").arg(error));
    _report_failed_launch(error);
    return false;
}

void DownloaderApp::_report_failed_launch(const QString& error) {
    // Nothing ran: the download is reported as not started, never as finished.
    Q_EMIT log_signal(QStringLiteral("❌ Download could not be started: %1").arg(error));
    log_panel_->set_progress_text(QStringLiteral("Start failed. Ready for new task."));
    log_panel_->clear_file_progress();
    set_ui_enabled(true);
}

NewNamesChoice DownloaderApp::_offer_new_known_names(const FilterList& candidates) {
    const ConfirmAddAllResult result = prompts().confirm_add_all(this, candidates);
    if (result.code == CONFIRM_ADD_ALL_CANCEL_DOWNLOAD) {
        return NewNamesChoice::cancel_start();
    }
    if (result.code == CONFIRM_ADD_ALL_ACCEPTED && !result.chosen.isEmpty()) {
        return NewNamesChoice::add(result.chosen);
    }
    return NewNamesChoice::skip();
}
