#pragma once

// The main window: two panels in a splitter, the download form (ui/download_form.h) with the
// known-names panel below it on the left and the log panel (ui/log_panel.h) on the right, and
// the run control (app/download_controller.h) between the form and the engine. The window
// only composes them: it wires their typed signals, keeps the settings store and the known
// names, and asks before it closes during a download.

#include "app/app_config.h"
#include "app/download_controller.h"
#include "ui/download_form.h"
#include "ui/log_panel.h"
#include "ui/prompts.h"
#include "ui/run_state.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class ColorSchemeWatcher;
class CycleButton;
class DownloadTray;
class KnownNamesPanel;
class ThemeController;
class KnownNamesStore;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QResizeEvent;
class QSettings;
class QShortcut;
class QSplitter;

// How the window was put together: the folder for Known.txt and cookies.txt (empty: the
// executable's folder when writable, else the per-user data folder), and the object that asks
// the user questions (absent: real message boxes).
struct MainWindowOptions {
    QString app_dir;
    std::shared_ptr<WindowPrompts> prompts;
    // What the desktop prefers, for the System theme (absent: the portal on the session bus,
    // else the Qt palette). The window takes it.
    ColorSchemeWatcher* color_scheme_watcher = nullptr;
    // Whether the desktop shows a tray (absent: QSystemTrayIcon's answer).
    std::function<bool()> tray_available;
};

class MainWindow : public QWidget {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(MainWindowOptions options, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Who answers modal questions (real dialogs unless a test installs its own).
    WindowPrompts& prompts() const { return *prompts_; }

    // ---- The parts ----
    DownloadForm& form() const { return *form_; }
    LogPanel& log_panel() const { return *log_panel_; }
    KnownNamesPanel& known_names_panel() const { return *known_names_panel_; }
    DownloadController& controller() const { return *controller_; }
    // The known names. A download takes its copy with known_names_store().snapshot().
    KnownNamesStore& known_names_store() const { return *known_names_store_; }
    QSplitter& splitter() const { return *splitter_; }
    // The colour theme: the choice (System, Dark, Light) and the scheme it gives now.
    ThemeController& theme() const { return *theme_; }
    // The button in the log panel's header that steps through the three choices.
    CycleButton* theme_button() const { return theme_button_; }
    // The tray icon while a download runs (where the desktop shows a tray).
    DownloadTray& tray() const { return *tray_; }
    // The application directory: Known.txt and the default cookies.txt live here.
    const QString& app_base_dir() const { return app_base_dir_; }
    // Known.txt in the application directory.
    const QString& known_names_file() const { return known_names_file_; }

    // Places the window in the middle of its screen.
    void center_on_screen();
    // The full reset behind the log panel's Reset button (refused while a download runs).
    void reset_application_state();

  Q_SIGNALS:
    // Every line of the main log goes through here.
    void log_signal(const QString& message);

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Links, folders and cookie files dropped on the window (ui/drop_targets.h).
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // The fields that take a drop of their own (the address, folder and cookie fields).
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Keeps the two panels at their share of the width (35 : 65 until the user drags).
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _build();
    void _connect_parts();
    void _log_start_up_lines();
    // The form, the known-names panel's editing and the log's Reset in a run state.
    void _show_run_state(RunState state);
    void _show_panels_run_state(RunState state);
    void _start_download();
    void _cancel_download();
    // Cancel's reset of the form, keeping its address and folder.
    void _soft_reset();
    // The feature guide behind the "?" button, run through prompts().
    void _show_feature_guide();
    // The keyboard's shortcuts for the main actions, shown in the tooltips of their controls.
    void _add_shortcuts();
    // Opens the folder of the folder field with the desktop's opener.
    void _open_download_folder();
    // Finds text in the log on show (asking for it when `ask` or when nothing was searched
    // yet), from the caret onwards and then from the top; in Only Links mode the link search
    // takes the keyboard instead.
    void _find_in_log(bool ask);
    // The theme's style sheets on the window and on the parts that keep their own.
    void _apply_theme();
    void _show_theme_choice();
    // Uses what was dropped at a place, or says why it cannot.
    void _take_drop(const QMimeData* data, int place);

    std::shared_ptr<WindowPrompts> prompts_;
    std::unique_ptr<QSettings> settings_;
    QString app_base_dir_;
    bool app_dir_is_executable_dir_ = true;
    QString known_names_file_;
    KnownNamesStore* known_names_store_ = nullptr;
    QSplitter* splitter_ = nullptr;
    DownloadForm* form_ = nullptr;
    KnownNamesPanel* known_names_panel_ = nullptr;
    LogPanel* log_panel_ = nullptr;
    DownloadController* controller_ = nullptr;
    ThemeController* theme_ = nullptr;
    CycleButton* theme_button_ = nullptr;
    DownloadTray* tray_ = nullptr;
    // The left panel's share of the splitter; a drag of the handle changes it.
    double left_panel_share_ = 0.35;
    // The last run state shown (a pause and a resume are announced).
    RunState shown_run_state_ = RunState::Idle;
    // The text "Find in Log" looked for last.
    QString last_find_text_;
};
