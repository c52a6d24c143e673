// The window's three states (idle, running, paused) and every way out of running: pause and
// resume, cancel with its soft reset, the end of a download, and the full reset. The download
// itself is its session's; these methods only drive it and show what it reports.
#include "app/downloader_app.h"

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

// A control that was not built reads as unticked, so callers can ask without a null check of their
// own.
bool ticked(const QCheckBox* box) {
    return box != nullptr && box->isChecked();
}

// A missing field is skipped, which lets the resets run through their lists even when part of the
// form does not exist.
void set_text(QLineEdit* field, const QString& text) {
    if (field != nullptr) {
        field->setText(text);
    }
}

// Qt emits toggled only when the state really changes, so a box that already has the wanted value
// runs no handler. The rule methods that the resets call afterwards run either way.
void set_ticked(QCheckBox* box, bool on) {
    if (box != nullptr) {
        box->setChecked(on);
    }
}

// The doubled ampersand shows as one; a single one would be taken by Qt as the mark of a keyboard
// shortcut.
const QString kCancelButtonText = QStringLiteral("❌ Cancel && Reset UI");

}  // namespace

// ---- Window states ----

QList<QWidget*> DownloaderApp::_get_configurable_widgets_on_pause() const {
    // Each control here also has usable_while_paused set to true in the table of set_run_state.
    // The two lists are kept by hand, so a control added to one belongs in the other as well.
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
    // Controls that were not built are dropped, so callers may use every returned pointer without
    // a check.
    widgets.removeAll(nullptr);
    return widgets;
}

// Idle, Running and Paused recompute the whole form. A table first sets each control by state
// alone, then the later steps narrow that by mode and ticked options, so they must stay below the
// loop. Starting returns without even recording itself, and Stopping touches only the Cancel
// button.
void DownloaderApp::set_run_state(RunState state) {
    switch (state) {
        case RunState::Starting:
            // The form stays as it is while Start runs its checks.
            return;
        case RunState::Stopping:
            // The download has ended; its end is being shown.
            run_state_ = state;
            // With the button off, cancel_download_button_action answers a further request with a
            // log line only. The button comes back when the controller reports Running for a
            // retry, and stays off when it reports Idle.
            if (cancel_btn != nullptr) {
                cancel_btn->setEnabled(false);
            }
            return;
        case RunState::Idle:
        case RunState::Running:
        case RunState::Paused:
            break;
    }
    run_state_ = state;
    // Running is the case where both flags are false, which turns off everything in the table.
    const bool enabled = state == RunState::Idle;
    const bool paused = state == RunState::Paused;
    // 1. The toggle list, in order; the controls of the pause list stay usable while paused.
    struct Toggle {
        QWidget* widget;
        bool usable_while_paused;
    };
    // The table also holds two container widgets that the pause list leaves out. Qt disables the
    // children of a disabled widget, so a container has to stay enabled while paused for anything
    // inside it to be usable.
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
        // While paused, enabled is false: dir_input (true in the table) comes out enabled and
        // link_input (false) disabled. When idle both are enabled, when running neither is.
        t.widget->setEnabled((paused && t.usable_while_paused) ? true : enabled);
    }
    // The thumbnail lock keeps the content scan ticked and locked in every state.
    if (scan_content_images_checkbox != nullptr && ticked(download_thumbnails_checkbox)) {
        // This has to follow the loop, which has just enabled the box for Idle and Paused without
        // looking at the thumbnail option.
        scan_content_images_checkbox->setEnabled(false);
    }

    // 2. External links make no sense in the three special modes.
    const FilterModeKind mode = _selected_filter_mode_kind();
    const bool special_mode = mode != FilterModeKind::Ordinary;
    if (external_links_checkbox != nullptr) {
        // The loop has enabled this box for Idle and Paused whatever the mode, so it is decided
        // again here: on in those two states with an ordinary mode, off otherwise.
        external_links_checkbox->setEnabled(enabled && !special_mode);
        if (paused && !special_mode) {
            external_links_checkbox->setEnabled(true);
        }
    }

    // 3. Cookies (their field rules read the Start button's state before it changes).
    if (use_cookie_checkbox != nullptr) {
        use_cookie_checkbox->setEnabled(enabled || paused);
        // The loop sets the cookie field and browse button by state alone; this applies the rules
        // that depend on whether the box is ticked. Moving it below the action buttons would
        // change what it reads.
        _update_cookie_input_visibility(use_cookie_checkbox->isChecked());
    }

    // 4-5.
    log_panel_->log_verbosity_toggle_button()->setEnabled(true);
    const bool multithreading = ticked(use_multithreading_checkbox);
    if (thread_count_input != nullptr) {
        // The thread count needs both an idle window and multithreading ticked; the loop looked at
        // the state only.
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
        // Start is the opposite of Cancel and Pause: it works only in Idle, they work in Running
        // and Paused.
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
    // The controller ignores this when neither a download nor a retry is running. Otherwise it
    // reports the new state through run_state_changed, so nothing on the form is changed here.
    controller_->toggle_pause();
}

// ---- Cancel ----

void DownloaderApp::cancel_download_button_action() {
    // The button's own state serves as the test for something to cancel, so a request that arrives
    // after the window has gone back to Idle never reaches the controller.
    if (cancel_btn == nullptr || !cancel_btn->isEnabled()) {
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ No active download to cancel or already cancelling."));
        return;
    }
    // The controller stops the sessions and asks for the soft reset (keeping the address and
    // the folder) in between.
    controller_->cancel();
}

// The fields and boxes both resets return to their defaults; the cookie controls differ.
void DownloaderApp::_set_option_widgets_to_defaults() {
    // The address and folder are emptied too; a caller that wants to keep them must hold copies
    // and put them back afterwards, as the soft reset does.
    for (QLineEdit* field :
         {link_input, dir_input, custom_folder_input, character_input, skip_words_input,
          start_page_input, end_page_input, known_names_panel_->new_char_input(),
          remove_from_filename_input, known_names_panel_->character_search_input(),
          manga_date_prefix_input}) {
        set_text(field, QString());
    }
    set_text(thread_count_input, QStringLiteral("4"));
    if (radio_all != nullptr) {
        // Setting the button from code does not emit clicked, so both resets apply the filter mode
        // themselves afterwards.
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

// Values go back first, then the rules that read them, then the state. An empty optional leaves
// that field cleared.
void DownloaderApp::_perform_soft_ui_reset(const std::optional<QString>& preserve_url,
                                           const std::optional<QString>& preserve_dir) {
    Q_EMIT log_signal(QStringLiteral("🔄 Performing soft UI reset..."));
    _set_option_widgets_to_defaults();
    // Cookies return to the stored choice instead of going off. With use_cookie_setting true the
    // box is ticked, the saved text returns and the chosen file is kept; with false the text is
    // emptied and the file forgotten.
    set_ticked(use_cookie_checkbox, use_cookie_setting);
    if (!ticked(use_cookie_checkbox)) {
        selected_cookie_filepath.reset();
    }
    set_text(cookie_text_input, use_cookie_setting ? cookie_text_setting : QString());
    allow_multipart_download_setting = false;
    _update_multipart_toggle_button_text();
    // These change in memory only; unlike reset_application_state, this method does not write them
    // to the settings store.
    skip_words_scope = option_text(SkipWordsScope::Posts);
    char_filter_scope = option_text(CharFilterScope::Files);
    manga_filename_style = option_text(MangaFilenameStyle::PostTitle);
    _update_skip_scope_button_text();
    _update_char_filter_scope_button_text();
    _update_manga_filename_style_button_text();

    // This comes before set_run_state and the custom folder rule, which read the address from the
    // field.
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
    set_run_state(RunState::Idle);
    update_custom_folder_visibility(link_input != nullptr ? link_input->text() : QString());
    update_page_range_enabled_state();
    // set_run_state applied the cookie rules before it enabled Start. Running them again lets them
    // see the button as it is in Idle.
    _update_cookie_input_visibility(ticked(use_cookie_checkbox));
    Q_EMIT log_signal(
        QStringLiteral("✅ Soft UI reset complete. Preserved URL and Directory (if provided)."));
}

// ---- Full reset ----

void DownloaderApp::reset_application_state() {
    // Only the current download counts, including one that is still listing. A cancelled download
    // that is still ending does not block the reset; forget_run_memory cuts it off from the
    // window.
    if (controller_->is_download_active()) {
        prompts().warning(
            this, QStringLiteral("Reset Error"),
            QStringLiteral("Cannot reset while a download is in progress. Please cancel first."));
        return;
    }
    Q_EMIT log_signal(QStringLiteral("🔄 Resetting application state to defaults..."));
    _reset_ui_to_defaults();

    // The log is cleared before forget_run_memory, which logs how many names and hashes it
    // dropped, so those lines come after the clearing.
    log_panel_->clear();

    // Ending sessions are cut off; the saved-files memory and the pending retry go.
    controller_->forget_run_memory();

    manga_filename_style = option_text(MangaFilenameStyle::PostTitle);
    skip_words_scope = option_text(SkipWordsScope::Posts);
    char_filter_scope = option_text(CharFilterScope::Files);
    // The defaults are stored as well, so the earlier choices do not return from the settings
    // store. The sync below writes them out at once instead of leaving that to Qt's own timing.
    settings->setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style);
    settings->setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope);
    settings->setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope);
    settings->sync();
    _update_manga_filename_style_button_text();
    _update_skip_scope_button_text();
    _update_char_filter_scope_button_text();
    // _reset_ui_to_defaults already applied this rule, but while the old filename style was still
    // set; it runs again now that the default is in place.
    update_ui_for_manga_mode(ticked(manga_mode_checkbox));
}

// Unlike the soft reset, this turns cookies off whatever the stored setting says and leaves the
// address and folder empty. It sets the action buttons directly and does not go through
// set_run_state.
void DownloaderApp::_reset_ui_to_defaults() {
    _set_option_widgets_to_defaults();
    set_text(cookie_text_input, QString());
    set_ticked(use_cookie_checkbox, false);
    selected_cookie_filepath.reset();
    allow_multipart_download_setting = false;

    if (download_btn != nullptr) {
        // Start is enabled before the cookie rules run further down, because they read this
        // button's state.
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
    // Called directly because unticking a thumbnail box that was already off emits no toggled
    // signal.
    _handle_thumbnail_mode_change(false);
    known_names_panel_->filter_character_list(QString());
    update_ui_for_manga_mode(false);
}
