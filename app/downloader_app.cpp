// The window's construction in its documented order, and what happens when it closes.
#include "app/downloader_app.h"

#include "engine/known_names.h"
#include "engine/thread_pool.h"
#include "guides/help_guide_dialog.h"
#include "ui/known_names_panel.h"
#include "ui/theme.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QSettings>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <iostream>

namespace {

void print_line(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}

QString enabled_text(bool on) {
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

}  // namespace

DownloaderApp::DownloaderApp(QWidget* parent) : DownloaderApp(DownloaderAppOptions{}, parent) {}

DownloaderApp::DownloaderApp(DownloaderAppOptions options, QWidget* parent)
    : QWidget(parent),
      prompts_(options.prompts ? std::move(options.prompts) : std::make_shared<WindowPrompts>()) {
    // The download threads yield the processor to the window's thread.
    set_background_thread_niceness(DOWNLOAD_THREADS_NICENESS);
    // 1. Settings store and the place of Known.txt.
    settings = std::make_unique<QSettings>(CONFIG_ORGANIZATION_NAME, CONFIG_APP_NAME_MAIN);
    if (options.app_dir.isEmpty()) {
        app_base_dir_ = resolve_application_directory(QCoreApplication::applicationDirPath(),
                                                      &app_dir_is_executable_dir_);
    } else {
        app_base_dir_ = QDir(options.app_dir).absolutePath();
        app_dir_is_executable_dir_ = false;
    }
    config_file = QDir(app_base_dir_).filePath(KNOWN_NAMES_FILE_NAME);
    known_names_store_ = new KnownNamesStore(config_file, this);

    // 2. State; the four restored options are read here.
    _original_scan_content_tooltip = QStringLiteral(
        "If checked, the downloader will scan the HTML content of posts for image URLs (from "
        "<img> tags or direct links).\n"
        "now This includes resolving relative paths from <img> tags to full URLs.\n"
        "Relative paths in <img> tags (e.g., /data/image.jpg) will be resolved to full URLs.\n"
        "Useful for cases where images are in the post description but not in the API's "
        "file/attachment list.");
    _load_settings();

    // 3. Where the known names live.
    print_line(QStringLiteral("ℹ️ Known.txt will be loaded/saved at: %1").arg(config_file));
    if (options.app_dir.isEmpty()) {
        print_line(app_dir_is_executable_dir_
                       ? QStringLiteral("ℹ️ Application folder: the program's own folder (%1).")
                             .arg(app_base_dir_)
                       : QStringLiteral("ℹ️ Application folder: the per-user data folder (%1), "
                                        "as the program's own folder is not writable.")
                             .arg(app_base_dir_));
    }

    // 4. Title and theme.
    setWindowTitle(APP_WINDOW_TITLE);
    setStyleSheet(get_dark_theme());

    // 5-6. Widgets, then signals.
    init_ui();
    _connect_signals();

    // 7-9. The first lines of the visible log.
    Q_EMIT log_signal(QStringLiteral("ℹ️ Local API server functionality has been removed."));
    Q_EMIT log_signal(QStringLiteral("ℹ️ 'Skip Current File' button has been removed."));
    if (character_input != nullptr) {
        character_input->setToolTip(
            QStringLiteral("Names, comma-separated. Group aliases: (alias1, alias2, alias3) "
                           "becomes folder name 'alias1 alias2 alias3' (after cleaning).\n"
                           "All names in the group are used as aliases for matching.\n"
                           "E.g., yor, (Boa, Hancock, Snake Princess)"));
    }
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Manga filename style loaded: '%1'").arg(manga_filename_style));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Skip words scope loaded: '%1'").arg(skip_words_scope));
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Character filter scope loaded: '%1'").arg(char_filter_scope));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Multi-part download defaults to: %1 on launch")
                          .arg(enabled_text(allow_multipart_download_setting)));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Cookie text defaults to: Empty on launch"));
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ 'Use Cookie' setting defaults to: Disabled on launch"));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Scan post content for images defaults to: %1")
                          .arg(enabled_text(scan_content_images_setting)));

    // The log's own text cursor moved along with the first line as it was written; left at
    // that line's end, the window's first showing would scroll the log sideways to it and hide
    // the start of every line. It waits at the start of the last line instead.
    log_panel_->main_log_output()->moveCursor(QTextCursor::End);
    log_panel_->main_log_output()->moveCursor(QTextCursor::StartOfBlock);
}

DownloaderApp::~DownloaderApp() {
    // Every session ends (its threads joined) while everything it could report to still
    // exists: the controller, which owns them, goes first.
    delete controller_;
    controller_ = nullptr;
}

void DownloaderApp::load_known_names_from_util() {
    const KnownNamesReadResult result = known_names_panel_->load_known_names();
    if (!result.file_found && character_input != nullptr) {
        // Without the file the filter field's tooltip explains the syntax.
        character_input->setToolTip(
            QStringLiteral("Names, comma-separated. Group aliases: (alias1, alias2, alias3) "
                           "becomes folder name 'alias1 alias2 alias3' (after cleaning).\n"
                           "All names in the group are used as aliases for matching.\n"
                           "E.g., yor, (Boa, Hancock, Snake Princess)"));
    }
}

void DownloaderApp::_add_names_to_character_filter_input(const QList<KnownNameEntry>& entries) {
    const KnownNamesPanel::FilterTextUpdate update =
        KnownNamesPanel::filter_text_with(character_input->text(), entries);
    if (!update.added.isEmpty()) {
        character_input->setText(update.text);
    }
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Added to filter: %1").arg(update.added.join(QStringLiteral(", "))));
}

void DownloaderApp::_show_feature_guide() {
    // A new guide for every press, starting on its first page; its links open through the
    // prompts object like every other address the window opens.
    HelpGuideDialog dialog(HelpGuideDialog::feature_guide_pages(),
                           GuideLinks{PROJECT_PAGE_URL, GALLERY_PAGE_URL, COMMUNITY_PAGE_URL}, this,
                           [this](const QUrl& url) { return prompts().open_url(url); });
    prompts().exec_dialog(dialog);
}

QString DownloaderApp::get_dark_theme() {
    return dark_theme_style_sheet();
}

void DownloaderApp::set_prompts(std::shared_ptr<WindowPrompts> prompts) {
    prompts_ = prompts ? std::move(prompts) : std::make_shared<WindowPrompts>();
}

void DownloaderApp::closeEvent(QCloseEvent* event) {
    // Saved before the question, so a window the user keeps open has saved as well.
    known_names_panel_->save_known_names();
    _save_settings_on_close();

    if (controller_->is_download_active()) {
        const QMessageBox::StandardButton answer = prompts().question(
            this, QStringLiteral("Confirm Exit"),
            QStringLiteral("Download in progress. Are you sure you want to exit and cancel?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            Q_EMIT log_signal(QStringLiteral("ℹ️ Application exit cancelled."));
            event->ignore();
            return;
        }
        controller_->stop_current_for_exit();
    }

    Q_EMIT log_signal(QStringLiteral("ℹ️ Application closing."));
    // Whatever else still runs (cancelled downloads that are ending, a retry) stops as well,
    // with a bounded wait; nothing it does afterwards reaches the window.
    controller_->stop_remaining_for_exit();
    Q_EMIT log_signal(QStringLiteral("👋 Exiting application."));
    event->accept();
}
