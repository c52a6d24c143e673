// What the window keeps between runs: the settings store, the application directory, and the
// known-names list in Known.txt.
#include "app/downloader_app.h"

#include "engine/filters.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QStandardPaths>

void DownloaderApp::_load_settings() {
    manga_filename_style = settings->value(MANGA_FILENAME_STYLE_KEY, STYLE_POST_TITLE).toString();
    skip_words_scope = settings->value(SKIP_WORDS_SCOPE_KEY, SKIP_SCOPE_POSTS).toString();
    char_filter_scope = settings->value(CHAR_FILTER_SCOPE_KEY, CHAR_SCOPE_FILES).toString();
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

void DownloaderApp::load_known_names_from_util() {
    const KnownNamesReadResult result = read_known_names_file(config_file);
    KNOWN_NAMES.clear();
    if (result.ok) {
        KNOWN_NAMES.append(result.entries);
    }
    if (!result.ok) {
        prompts().warning(
            this, QStringLiteral("Config Load Error"),
            QStringLiteral("Could not load list from %1:\n%2").arg(config_file, result.error));
    }
    if (!result.file_found && character_input != nullptr) {
        // Without the file the filter field's tooltip explains the syntax.
        character_input->setToolTip(
            QStringLiteral("Names, comma-separated. Group aliases: (alias1, alias2, alias3) "
                           "becomes folder name 'alias1 alias2 alias3' (after cleaning).\n"
                           "All names in the group are used as aliases for matching.\n"
                           "E.g., yor, (Boa, Hancock, Snake Princess)"));
    }
    for (const QString& line : result.log_lines) {
        Q_EMIT log_signal(line);
    }
    if (character_list != nullptr) {
        character_list->clear();
        for (const KnownNameEntry& entry : KNOWN_NAMES) {
            character_list->addItem(entry.name);
        }
    }
}

void DownloaderApp::save_known_names() {
    const KnownNamesWriteResult result = write_known_names_file(config_file, KNOWN_NAMES);
    for (const QString& line : result.log_lines) {
        Q_EMIT log_signal(line);
    }
    if (!result.ok) {
        prompts().warning(
            this, QStringLiteral("Config Save Error"),
            QStringLiteral("Could not save list to %1:\n%2").arg(config_file, result.error));
    }
}
