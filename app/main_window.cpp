// The main window: its construction in its documented order, the typed connections of its
// parts, the two resets that span them, and what happens when it closes.
#include "app/main_window.h"

#include "engine/base/thread_pool.h"
#include "engine/naming/known_names.h"
#include "engine/start/app_directory.h"
#include "guides/help_guide_dialog.h"
#include "ui/accessibility.h"
#include "ui/cycle_button.h"
#include "ui/download_status_panel.h"
#include "ui/download_tray.h"
#include "ui/drop_targets.h"
#include "ui/known_names_panel.h"
#include "ui/theme.h"
#include "ui/widget_fit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>

#include <exception>
#include <functional>
#include <iostream>

namespace {

void print_line(const QString& line) {
    std::cout << line.toStdString() << std::endl;
}

QString enabled_text(bool on) {
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : MainWindow(MainWindowOptions{}, parent) {}

MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QWidget(parent),
      prompts_(options.prompts ? std::move(options.prompts) : std::make_shared<WindowPrompts>()) {
    // The download threads yield the processor to the window's thread.
    set_background_thread_niceness(DOWNLOAD_THREADS_NICENESS);
    // 1. Settings store and the place of Known.txt.
    settings_ = std::make_unique<QSettings>(CONFIG_ORGANIZATION_NAME, CONFIG_APP_NAME_MAIN);
    if (options.app_dir.isEmpty()) {
        app_base_dir_ = resolve_application_directory(QCoreApplication::applicationDirPath(),
                                                      &app_dir_is_executable_dir_);
    } else {
        app_base_dir_ = QDir(options.app_dir).absolutePath();
        app_dir_is_executable_dir_ = false;
    }
    known_names_file_ = QDir(app_base_dir_).filePath(KNOWN_NAMES_FILE_NAME);
    known_names_store_ = new KnownNamesStore(known_names_file_, this);

    // 2-3. Where the known names live.
    print_line(
        QStringLiteral("ℹ️ Known.txt will be loaded/saved at: %1").arg(known_names_file_));
    if (options.app_dir.isEmpty()) {
        print_line(application_folder_line(app_base_dir_, QCoreApplication::applicationDirPath(),
                                           app_dir_is_executable_dir_));
    }

    // 4. Title and theme, before the widgets measure their texts.
    setWindowTitle(APP_WINDOW_TITLE);
    ColorSchemeWatcher* watcher = options.color_scheme_watcher != nullptr
                                      ? options.color_scheme_watcher
                                      : new ColorSchemeWatcher(QDBusConnection::sessionBus());
    watcher->setParent(this);
    theme_ = new ThemeController(*settings_, watcher, this);
    setStyleSheet(theme_style_sheet(theme_->scheme()));

    // 5. The parts (the form reads its stored options as it is built), their connections, and
    // the form's start-up synchronisation with the known names read in.
    _build();
    _apply_theme();
    tray_ = new DownloadTray(this, options.tray_available);
    // Links, folders and cookie files can be dropped on the window.
    setAcceptDrops(true);
    for (QWidget* field :
         {static_cast<QWidget*>(form_->link_input()), static_cast<QWidget*>(form_->dir_input()),
          static_cast<QWidget*>(form_->cookie_text_input())}) {
        field->installEventFilter(this);
    }
    _connect_parts();
    _add_shortcuts();
    // Names for assistive technology, and Tab along the layout.
    accessibility::name_controls(this);
    accessibility::set_tab_order_by_layout(this);
    form_->synchronise();
    if (!known_names_panel_->load_known_names().file_found) {
        // Without the file the filter field's tooltip explains the syntax.
        form_->show_character_filter_syntax_tooltip();
    }

    // 6. From here on every line reaches the log (and a start's record of its checks).
    connect(this, &MainWindow::log_signal, log_panel_, &LogPanel::handle_main_log);
    connect(this, &MainWindow::log_signal, controller_, &DownloadController::note_logged_line);

    // 7-9. The first lines of the visible log.
    _log_start_up_lines();
}

MainWindow::~MainWindow() {
    // Every session ends (its threads joined) while everything it could report to still
    // exists: the controller, which owns them, goes first.
    delete controller_;
    controller_ = nullptr;
}

void MainWindow::_build() {
    auto* top_layout = new QHBoxLayout(this);
    top_layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    top_layout->addWidget(splitter_);

    // Left: the form, and below its buttons the known names, taking the height left over.
    form_ = new DownloadForm(
        *settings_, app_base_dir_, [this]() -> WindowPrompts& { return prompts(); }, splitter_);
    known_names_panel_ = new KnownNamesPanel(
        *known_names_store_, [this]() -> WindowPrompts& { return prompts(); }, form_);
    form_->add_bottom_widget(known_names_panel_, 1);
    known_names_panel_->watch_activation_of(this);

    // Right: the logs, with the form's manga and multi-part controls in its mode row.
    log_panel_ = new LogPanel([this]() -> WindowPrompts& { return prompts(); }, splitter_);
    for (QWidget* widget : form_->mode_row_widgets()) {
        log_panel_->add_header_widget(widget, LogPanel::HeaderRow::ModeControls);
    }
    // The theme's choice, beside the log switch.
    theme_button_ = new CycleButton(
        {{theme_choice_text(ThemeChoice::System), QStringLiteral("🌓 System"),
          QStringLiteral("Theme: follows the desktop's light or dark preference. Click for "
                         "Dark.")},
         {theme_choice_text(ThemeChoice::Dark), QStringLiteral("🌙 Dark"),
          QStringLiteral("Theme: Dark. Click for Light.")},
         {theme_choice_text(ThemeChoice::Light), QStringLiteral("☀️ Light"),
          QStringLiteral("Theme: Light. Click to follow the desktop (System).")}},
        {}, log_panel_);
    theme_button_->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    fit_button_width(theme_button_, theme_button_->texts());
    _show_theme_choice();
    log_panel_->add_header_widget(theme_button_, LogPanel::HeaderRow::Buttons);

    // The run control, once both panels exist: the form's rules ask it whether a download is
    // active.
    controller_ = new DownloadController(this, *log_panel_, *known_names_panel_,
                                         [this]() -> WindowPrompts& { return prompts(); });
    log_panel_->set_run_active_query([this]() { return controller_->is_download_active(); });

    // The split is 35 : 65; the stretch factors keep it while the window is resized.
    splitter_->addWidget(form_);
    splitter_->addWidget(log_panel_);
    splitter_->setStretchFactor(0, 35);
    splitter_->setStretchFactor(1, 65);
    const int left_width = static_cast<int>(width() * 0.35);
    splitter_->setSizes({left_width, width() - left_width});
    connect(splitter_, &QSplitter::splitterMoved, this, [this](int, int) {
        const QList<int> sizes = splitter_->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        if (total > 0) {
            left_panel_share_ = static_cast<double>(sizes.value(0)) / total;
        }
    });
}

void MainWindow::_connect_parts() {
    // Every part's lines go out through the window's log signal.
    connect(form_, &DownloadForm::log_signal, this, &MainWindow::log_signal);
    connect(known_names_panel_, &KnownNamesPanel::log_signal, this, &MainWindow::log_signal);
    connect(log_panel_, &LogPanel::log_signal, this, &MainWindow::log_signal);
    connect(controller_, &DownloadController::log_signal, this, &MainWindow::log_signal);

    // The form's requests.
    connect(form_, &DownloadForm::start_requested, this, &MainWindow::_start_download);
    connect(form_, &DownloadForm::pause_resume_requested, controller_,
            &DownloadController::toggle_pause);
    connect(form_, &DownloadForm::cancel_requested, this, &MainWindow::_cancel_download);
    // The live character filter reaches a running (or paused) download.
    connect(form_, &DownloadForm::filter_edited, controller_,
            &DownloadController::set_live_character_filter);
    connect(form_, &DownloadForm::filter_view_changed, log_panel_, &LogPanel::set_filter_view);
    connect(form_, &DownloadForm::file_filter_changed, this,
            [this](LogPanel::FilterView view, const QString& label, bool external_links) {
                // While a download runs (the radio buttons are usable while it is paused) its
                // log stays: the new mode applies to later downloads.
                log_panel_->apply_filter_view_log_effects(view, label, external_links,
                                                          controller_->is_download_active());
            });
    connect(form_, &DownloadForm::external_links_toggled, log_panel_,
            &LogPanel::update_external_links_setting);

    // The panels' requests.
    connect(known_names_panel_, &KnownNamesPanel::names_chosen_for_filter, form_,
            &DownloadForm::add_names_to_character_filter);
    connect(known_names_panel_, &KnownNamesPanel::help_requested, this,
            &MainWindow::_show_feature_guide);
    connect(log_panel_, &LogPanel::reset_requested, this, &MainWindow::reset_application_state);
    connect(theme_button_, &QPushButton::clicked, this, [this] {
        theme_->set_choice(theme_choice_from_text(theme_button_->next(theme_button_->value())));
        _show_theme_choice();
    });
    connect(theme_, &ThemeController::scheme_changed, this, &MainWindow::_apply_theme);
    connect(log_panel_->status_panel(), &DownloadStatusPanel::line_shown, tray_,
            &DownloadTray::set_progress);
    connect(tray_, &DownloadTray::pause_resume_requested, this, [this] {
        if (form_->pause_btn()->isEnabled()) {
            form_->pause_btn()->click();
        }
    });

    // What the run control asks of the form.
    connect(controller_, &DownloadController::run_state_changed, this,
            &MainWindow::_show_run_state);
    connect(controller_, &DownloadController::thread_count_capped, form_,
            &DownloadForm::set_thread_count);
    connect(controller_, &DownloadController::thread_count_focus_requested, form_,
            &DownloadForm::focus_thread_count);
    connect(controller_, &DownloadController::retry_running_changed, form_,
            &DownloadForm::show_retry_running);
    connect(controller_, &DownloadController::soft_reset_requested, this, &MainWindow::_soft_reset);
    controller_->set_thread_count_query([this] { return form_->thread_count_input()->text(); });
}

void MainWindow::_log_start_up_lines() {
    Q_EMIT log_signal(QStringLiteral("ℹ️ Local API server functionality has been removed."));
    Q_EMIT log_signal(QStringLiteral("ℹ️ 'Skip Current File' button has been removed."));
    form_->show_character_filter_syntax_tooltip();
    Q_EMIT log_signal(QStringLiteral("ℹ️ Manga filename style loaded: '%1'")
                          .arg(form_->manga_filename_style()));
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Skip words scope loaded: '%1'").arg(form_->skip_words_scope()));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Character filter scope loaded: '%1'")
                          .arg(form_->char_filter_scope()));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Multi-part download defaults to: %1 on launch")
                          .arg(enabled_text(form_->multipart_allowed())));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Cookie text defaults to: Empty on launch"));
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ 'Use Cookie' setting defaults to: Disabled on launch"));
    Q_EMIT log_signal(QStringLiteral("ℹ️ Scan post content for images defaults to: %1")
                          .arg(enabled_text(form_->scan_content_images_setting())));

    // The log's own text cursor moved along with the first line as it was written; left at
    // that line's end, the window's first showing would scroll the log sideways to it and hide
    // the start of every line. It waits at the start of the last line instead.
    log_panel_->main_log_output()->moveCursor(QTextCursor::End);
    log_panel_->main_log_output()->moveCursor(QTextCursor::StartOfBlock);
}

// ---- Run control ----

void MainWindow::_show_run_state(RunState state) {
    form_->set_run_state(state);
    _show_panels_run_state(state);
    QWidget* status = log_panel_->status_panel()->status_label();
    if (state == RunState::Paused && shown_run_state_ != RunState::Paused) {
        accessibility::announce(status, QStringLiteral("Download paused"));
    } else if (state == RunState::Running && shown_run_state_ == RunState::Paused) {
        accessibility::announce(status, QStringLiteral("Download resumed"));
    }
    shown_run_state_ = state;
    if (state == RunState::Idle || state == RunState::Running || state == RunState::Paused) {
        tray_->set_running(state != RunState::Idle, state == RunState::Paused);
    }
}

void MainWindow::_show_panels_run_state(RunState state) {
    if (state == RunState::Starting || state == RunState::Stopping) {
        return;
    }
    // Known names are edited, and the whole window reset, only between downloads.
    const bool idle = state == RunState::Idle;
    for (QWidget* widget : {static_cast<QWidget*>(known_names_panel_->character_search_input()),
                            static_cast<QWidget*>(known_names_panel_->new_char_input()),
                            static_cast<QWidget*>(known_names_panel_->add_char_button()),
                            static_cast<QWidget*>(known_names_panel_->add_to_filter_button()),
                            static_cast<QWidget*>(known_names_panel_->delete_char_button()),
                            static_cast<QWidget*>(log_panel_->reset_button())}) {
        widget->setEnabled(idle);
    }
    log_panel_->log_verbosity_toggle_button()->setEnabled(true);
}

void MainWindow::_start_download() {
    // The form's values, and what the window holds: the folder, the known names, the view of
    // external links. The controller adds the run's own.
    DownloadStartInputs inputs = form_->values();
    inputs.app_base_dir = app_base_dir_;
    inputs.show_external_links = log_panel_->show_external_links;
    inputs.known_names = known_names_store_->snapshot();
    controller_->start(std::move(inputs));
    if (controller_->download_session() != nullptr) {
        form_->remember_download_folder();
        form_->remember_address();
    }
}

void MainWindow::_cancel_download() {
    if (!form_->cancel_btn()->isEnabled()) {
        Q_EMIT log_signal(
            QStringLiteral("ℹ️ No active download to cancel or already cancelling."));
        return;
    }
    // The controller stops the sessions and asks for the soft reset in between.
    controller_->cancel();
}

void MainWindow::_soft_reset() {
    // The known names' fields empty as the form's do; links still waiting to be shown go.
    known_names_panel_->new_char_input()->clear();
    known_names_panel_->character_search_input()->clear();
    log_panel_->forget_pending_links();
    form_->reset_soft(form_->link_input()->text(), form_->dir_input()->text());
    known_names_panel_->filter_character_list(known_names_panel_->character_search_input()->text());
    _show_panels_run_state(RunState::Idle);
}

void MainWindow::reset_application_state() {
    if (controller_->is_download_active()) {
        prompts().warning(
            this, QStringLiteral("Reset Error"),
            QStringLiteral("Cannot reset while a download is in progress. Please cancel first."));
        return;
    }
    Q_EMIT log_signal(QStringLiteral("🔄 Resetting application state to defaults..."));
    known_names_panel_->new_char_input()->clear();
    known_names_panel_->character_search_input()->clear();
    form_->reset_to_defaults();
    log_panel_->reset_button()->setEnabled(true);
    known_names_panel_->filter_character_list(QString());

    log_panel_->clear();
    // Ending sessions are cut off; the saved-files memory and the pending retry go.
    controller_->forget_run_memory();
    form_->reset_stored_options();
}

// ---- Window services ----

void MainWindow::_show_feature_guide() {
    // A new guide for every press, starting on its first page; its links open through the
    // prompts object like every other address the window opens.
    HelpGuideDialog dialog(HelpGuideDialog::feature_guide_pages(),
                           GuideLinks{PROJECT_PAGE_URL, GALLERY_PAGE_URL, COMMUNITY_PAGE_URL}, this,
                           [this](const QUrl& url) { return prompts().open_url(url); });
    prompts().exec_dialog(dialog);
}

// ---- Drops ----

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (drop_is_offered(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (drop_is_offered(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    event->acceptProposedAction();
    _take_drop(event->mimeData(), static_cast<int>(DropPlace::Window));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const bool drag = event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove;
    if (!drag && event->type() != QEvent::Drop) {
        return QWidget::eventFilter(watched, event);
    }
    // These fields would insert the dropped text where it lands; a drop means the whole
    // address, folder or file instead.
    auto* drop = static_cast<QDropEvent*>(event);
    if (!drop_is_offered(drop->mimeData())) {
        return QWidget::eventFilter(watched, event);
    }
    drop->acceptProposedAction();
    if (!drag) {
        const DropPlace place = watched == form_->dir_input()           ? DropPlace::FolderField
                                : watched == form_->cookie_text_input() ? DropPlace::CookieField
                                                                        : DropPlace::Window;
        _take_drop(drop->mimeData(), static_cast<int>(place));
    }
    return true;
}

void MainWindow::_take_drop(const QMimeData* data, int place) {
    const DropOutcome outcome = interpret_drop(data, static_cast<DropPlace>(place));
    const QString title = QStringLiteral("Cannot Use the Dropped Item");
    QLineEdit* field = nullptr;
    switch (outcome.kind) {
        case DropOutcome::Kind::Refused:
            prompts().warning(this, title, outcome.reason);
            return;
        case DropOutcome::Kind::Address:
            field = form_->link_input();
            break;
        case DropOutcome::Kind::Folder:
            field = form_->dir_input();
            break;
        case DropOutcome::Kind::CookieFile:
            field = form_->cookie_text_input();
            break;
    }
    if (!field->isEnabled() || !field->isVisible()) {
        prompts().warning(
            this, title,
            outcome.kind == DropOutcome::Kind::CookieFile
                ? QStringLiteral("Tick 'Use Cookie' first, then drop the cookie file on the "
                                 "cookie field.")
                : QStringLiteral("A download is running: the field takes a drop once it has "
                                 "ended."));
        return;
    }
    if (outcome.kind == DropOutcome::Kind::CookieFile) {
        form_->set_cookie_file(outcome.value);
    } else {
        field->setText(outcome.value);
    }
    if (!outcome.note.isEmpty()) {
        Q_EMIT log_signal(QStringLiteral("ℹ️ %1").arg(outcome.note));
    }
    field->setFocus(Qt::OtherFocusReason);
}

void MainWindow::_apply_theme() {
    const ColorScheme scheme = theme_->scheme();
    const QString sheet = theme_style_sheet(scheme);
    if (styleSheet() != sheet) {
        setStyleSheet(sheet);
    }
    // The logs keep sheets of their own.
    for (QTextEdit* view :
         {log_panel_->main_log_output(), log_panel_->missed_character_log_output(),
          log_panel_->external_log_output()}) {
        view->setStyleSheet(log_view_style_sheet(scheme));
    }
    log_panel_->file_progress_label()->setStyleSheet(secondary_line_style_sheet(scheme));
}

void MainWindow::_show_theme_choice() {
    theme_button_->set_value(theme_choice_text(theme_->choice()));
    theme_button_->setAccessibleName(
        QStringLiteral("Theme: %1").arg(theme_choice_text(theme_->choice())));
}

void MainWindow::_add_shortcuts() {
    struct Binding {
        QKeySequence keys;
        QList<QWidget*> shown_on;
        std::function<void()> action;
    };
    // A button's shortcut does what a click does, and only when the button could be clicked.
    auto press = [](QAbstractButton* button) {
        return [button] {
            if (button->isEnabled()) {
                button->click();
            }
        };
    };
    const Binding bindings[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Return),
         {form_->download_btn()},
         press(form_->download_btn())},
        {QKeySequence(Qt::CTRL | Qt::Key_P), {form_->pause_btn()}, press(form_->pause_btn())},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_X),
         {form_->cancel_btn()},
         press(form_->cancel_btn())},
        {QKeySequence(Qt::CTRL | Qt::Key_L),
         {form_->link_input()},
         [this] {
             form_->link_input()->setFocus(Qt::ShortcutFocusReason);
             form_->link_input()->selectAll();
         }},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
         {form_->dir_input(), log_panel_->status_panel()->open_folder_button()},
         [this] { _open_download_folder(); }},
        {QKeySequence(QKeySequence::Find),
         {log_panel_->main_log_output(), log_panel_->missed_character_log_output()},
         [this] { _find_in_log(true); }},
        {QKeySequence(QKeySequence::FindNext), {}, [this] { _find_in_log(false); }},
    };
    for (const Binding& binding : bindings) {
        auto* shortcut = new QShortcut(binding.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, binding.action);
        for (QWidget* widget : binding.shown_on) {
            accessibility::show_shortcut_in_tooltip(widget, binding.keys);
        }
    }
    // Enter in a keypad is the same key.
    auto* keypad_start = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    connect(keypad_start, &QShortcut::activated, this, press(form_->download_btn()));
}

void MainWindow::_open_download_folder() {
    const QString folder = form_->dir_input()->text().trimmed();
    if (folder.isEmpty() || !QDir(folder).exists()) {
        Q_EMIT log_signal(
            folder.isEmpty()
                ? QStringLiteral("⚠️ No download folder to open: the folder field is empty.")
                : QStringLiteral("⚠️ The download folder '%1' does not exist yet.")
                      .arg(folder));
        return;
    }
    if (!prompts().open_url(QUrl::fromLocalFile(QDir(folder).absolutePath()))) {
        Q_EMIT log_signal(QStringLiteral("⚠️ Could not open the folder '%1'.").arg(folder));
    }
}

void MainWindow::_find_in_log(bool ask) {
    if (log_panel_->links_only()) {
        log_panel_->link_search_input()->setFocus(Qt::ShortcutFocusReason);
        log_panel_->link_search_input()->selectAll();
        return;
    }
    auto* view = qobject_cast<QTextEdit*>(log_panel_->log_view_stack()->currentWidget());
    if (view == nullptr) {
        return;
    }
    if (ask || last_find_text_.isEmpty()) {
        const std::optional<QString> text = prompts().ask_text(
            this, QStringLiteral("Find in Log"), QStringLiteral("Find:"), last_find_text_);
        if (!text || text->isEmpty()) {
            return;
        }
        last_find_text_ = *text;
    }
    if (!view->find(last_find_text_)) {
        // From the top once more.
        QTextCursor cursor = view->textCursor();
        cursor.movePosition(QTextCursor::Start);
        view->setTextCursor(cursor);
        if (!view->find(last_find_text_)) {
            prompts().information(this, QStringLiteral("Find in Log"),
                                  QStringLiteral("'%1' is not in the log.").arg(last_find_text_));
            return;
        }
    }
    view->setFocus(Qt::ShortcutFocusReason);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (splitter_ == nullptr) {
        return;
    }
    // The splitter would hand extra width out by its own rules; keep the proportion instead.
    const int total = splitter_->width() - splitter_->handleWidth();
    if (total > 0) {
        const int left_width = static_cast<int>(total * left_panel_share_);
        splitter_->setSizes({left_width, total - left_width});
    }
}

void MainWindow::center_on_screen() {
    try {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            const QList<QScreen*> screens = QGuiApplication::screens();
            if (screens.isEmpty()) {
                return;
            }
            screen = screens.first();
        }
        const QRect available = screen->availableGeometry();
        const QRect frame = frameGeometry();
        // Integer division rounds toward zero; floor keeps a frame larger than the screen
        // (negative difference) rounded down as well.
        auto floor_half = [](int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); };
        const int x = available.left() + floor_half(available.width() - frame.width());
        const int y = available.top() + floor_half(available.height() - frame.height());
        move(x, y);
    } catch (const std::exception& error) {
        Q_EMIT log_signal(QStringLiteral("⚠️ Error centering window: %1")
                              .arg(QString::fromUtf8(error.what())));
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Saved before the question, so a window the user keeps open has saved as well.
    known_names_panel_->save_known_names();
    form_->save_settings();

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
