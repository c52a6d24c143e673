// Log views: the main log, the missed-character log, the external-links pane and queue, link
// search and export, the file progress line and the log view switch.
//
// NOT COMPLETE: this file holds only what the signal routing and the option controls need as a
// target while the log views are being written; the full behaviour replaces it. Until then:
// the main log appends lines (rich-text marker and NUL handled, no scroll rule), the external
// pane is shown and hidden, and every other handler below does nothing.
#include "app/downloader_app.h"

#include <QButtonGroup>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>

void DownloaderApp::handle_main_log(const QString& message) {
    if (main_log_output == nullptr) {
        return;
    }
    QString text = message;
    const bool rich = text.startsWith(HTML_PREFIX);
    if (rich) {
        text.remove(0, HTML_PREFIX.size());
    }
    text.replace(QChar(u'\0'), QStringLiteral("[NULL]"));
    if (rich) {
        QTextCursor cursor = main_log_output->textCursor();
        cursor.movePosition(QTextCursor::End);
        main_log_output->setTextCursor(cursor);
        main_log_output->insertHtml(text);
    } else {
        main_log_output->append(text);
    }
}

void DownloaderApp::update_external_links_setting(bool checked) {
    const FilterModeKind mode = _selected_filter_mode_kind();
    if (mode == FilterModeKind::OnlyLinks || mode == FilterModeKind::OnlyArchives) {
        if (external_log_output != nullptr) {
            external_log_output->setVisible(false);
        }
        _give_log_area_to_stack();
        return;
    }
    show_external_links = checked;
    if (external_log_output == nullptr) {
        return;
    }
    external_log_output->setVisible(checked);
    if (checked) {
        const int half = height() / 2;
        if (log_splitter != nullptr) {
            log_splitter->setSizes({half, half});
        }
    } else {
        _give_log_area_to_stack();
    }
}

// ---- Not yet written (see the note at the top) ----

std::optional<QString> DownloaderApp::_extract_key_term_from_title(const QString&) const {
    return std::nullopt;
}
void DownloaderApp::_refresh_missed_character_log() {}
void DownloaderApp::handle_missed_character_post(const QString&, const QString&) {}
void DownloaderApp::handle_external_link_signal(const QString&, const QString&, const QString&,
                                                const QString&) {}
void DownloaderApp::_try_process_next_external_link() {}
void DownloaderApp::_display_and_schedule_next(const ExternalLinkRecord&) {}
void DownloaderApp::_append_to_external_log(const QString&, const QString&) {}
void DownloaderApp::_filter_links_log() {}
void DownloaderApp::_export_links_to_file() {}
void DownloaderApp::update_file_progress_display(const QString&, const QVariant&) {}
void DownloaderApp::toggle_active_log_view() {}
