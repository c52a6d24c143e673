// What the window keeps between runs in its settings store (the known names: ui/known_names.cpp).
#include "app/downloader_app.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QStandardPaths>

void DownloaderApp::_load_settings() {
    manga_filename_style =
        settings->value(MANGA_FILENAME_STYLE_KEY, option_text(MangaFilenameStyle::PostTitle))
            .toString();
    skip_words_scope =
        settings->value(SKIP_WORDS_SCOPE_KEY, option_text(SkipWordsScope::Posts)).toString();
    char_filter_scope =
        settings->value(CHAR_FILTER_SCOPE_KEY, option_text(CharFilterScope::Files)).toString();
    scan_content_images_setting = settings->value(SCAN_CONTENT_IMAGES_KEY, false).toBool();
    // Multi-part download and cookies start off at every launch; their stored keys are only
    // written, and the cookie text is never stored at all.
    allow_multipart_download_setting = false;
    use_cookie_setting = false;
    cookie_text_setting.clear();
}

void DownloaderApp::_save_settings_on_close() {
    settings->setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style);
    settings->setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope);
    settings->setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope);
    settings->setValue(ALLOW_MULTIPART_DOWNLOAD_KEY, allow_multipart_download_setting);
    settings->setValue(SCAN_CONTENT_IMAGES_KEY, scan_content_images_checkbox != nullptr &&
                                                    scan_content_images_checkbox->isChecked());
    settings->setValue(USE_COOKIE_KEY,
                       use_cookie_checkbox != nullptr && use_cookie_checkbox->isChecked());
    settings->sync();
}
