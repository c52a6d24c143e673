// Start: the form's values as a start reads them; the controller takes them from there.
#include "app/downloader_app.h"

#include "engine/known_names.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTextEdit>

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
    in.known_names = known_names_store().snapshot();
    return in;
}

void DownloaderApp::start_download() {
    // The controller adds whether a download is active and the saved-files memory.
    controller_->start(_read_start_inputs());
}
