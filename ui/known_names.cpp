// The known-names panel's place in the window: the window's known-name methods hand their work
// to the panel, which keeps the list in the window's KnownNamesStore. The panel's "?" button
// opens the feature guide.
#include "app/downloader_app.h"

#include "engine/known_names.h"
#include "guides/help_guide_dialog.h"
#include "ui/known_names_panel.h"

#include <QLineEdit>

void DownloaderApp::load_known_names_from_util() {
    if (known_names_panel == nullptr) {
        return;
    }
    const KnownNamesReadResult result = known_names_panel->load_known_names();
    if (!result.file_found && character_input != nullptr) {
        // Without the file the filter field's tooltip explains the syntax.
        character_input->setToolTip(
            QStringLiteral("Names, comma-separated. Group aliases: (alias1, alias2, alias3) "
                           "becomes folder name 'alias1 alias2 alias3' (after cleaning).\n"
                           "All names in the group are used as aliases for matching.\n"
                           "E.g., yor, (Boa, Hancock, Snake Princess)"));
    }
}

bool DownloaderApp::save_known_names() {
    return known_names_panel == nullptr || known_names_panel->save_known_names();
}

void DownloaderApp::filter_character_list(const QString& search_text) {
    if (known_names_panel != nullptr) {
        known_names_panel->filter_character_list(search_text);
    }
}

void DownloaderApp::_handle_ui_add_new_character() {
    if (known_names_panel != nullptr) {
        known_names_panel->_handle_ui_add_new_character();
    }
}

bool DownloaderApp::add_new_character(const QString& name, bool is_group,
                                      const QStringList& aliases,
                                      bool suppress_similarity_question) {
    return known_names_panel != nullptr &&
           known_names_panel->add_new_character(name, is_group, aliases,
                                                suppress_similarity_question);
}

void DownloaderApp::delete_selected_character() {
    if (known_names_panel != nullptr) {
        known_names_panel->delete_selected_character();
    }
}

void DownloaderApp::_open_known_txt_file() {
    if (known_names_panel != nullptr) {
        known_names_panel->_open_known_txt_file();
    }
}

void DownloaderApp::_show_add_to_filter_dialog() {
    if (known_names_panel != nullptr) {
        known_names_panel->_show_add_to_filter_dialog();
    }
}

void DownloaderApp::_add_names_to_character_filter_input(const QList<KnownNameEntry>& entries) {
    if (known_names_panel != nullptr) {
        known_names_panel->_add_names_to_character_filter_input(entries);
    }
}

void DownloaderApp::_show_feature_guide() {
    // A new guide for every press, starting on its first page; its links open through the
    // prompts object like every other address the window opens.
    HelpGuideDialog dialog(HelpGuideDialog::feature_guide_pages(), this,
                           [this](const QUrl& url) { return prompts().open_url(url); });
    prompts().exec_dialog(dialog);
}
