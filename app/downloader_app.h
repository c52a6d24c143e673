#pragma once

// The main window. It places two panels of their own, LogPanel (the right panel, ui/log_panel.h)
// and KnownNamesPanel (ui/known_names_panel.h), and the run control, DownloadController
// (app/download_controller.h), which owns the download and retry sessions; it holds the rest:
// the form's widgets and rules. Its methods are defined in the .cpp file of their subsystem:
//   app/downloader_app.cpp   constructor, close handler, known names, feature guide, theme
//   app/settings.cpp         settings store
//   app/signal_routing.cpp   window signals, permanent and per-download routes
//   app/download_start.cpp   the form's values as a start reads them
//   app/download_control.cpp the form in each run state, the soft and the full reset
//   ui/layout.cpp            the form's widgets, splitter, start-up synchronisation, centring
//   ui/option_controls.cpp   the interlocked download options
//   ui/toggles.cpp           the scope and filename-style cycle buttons, manga mode

#include "app/app_config.h"
#include "app/download_controller.h"
#include "engine/app_directory.h"
#include "engine/download_limits.h"
#include "engine/download_plan.h"
#include "engine/download_session.h"
#include "engine/filters.h"
#include "engine/option_values.h"
#include "engine/retry_session.h"
#include "engine/worker_events.h"
#include "engine/worker_options.h"
#include "net/event_flag.h"
#include "ui/log_panel.h"
#include "ui/prompts.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class KnownNamesPanel;
class KnownNamesStore;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QResizeEvent;
class QSettings;
class QSplitter;
class QStackedWidget;
class QTextEdit;
class QThread;
class QTimer;

// ---- Tuning constants (the thread limits are in engine/download_limits.h) ----

// The results of the add-names dialog offered at download start, CONFIRM_ADD_ALL_ACCEPTED,
// CONFIRM_ADD_ALL_SKIP_ADDING and CONFIRM_ADD_ALL_CANCEL_DOWNLOAD, come with the dialog
// (ui/confirm_add_all_dialog.h, through ui/prompts.h). HTML_PREFIX and ExternalLinkRecord come
// with the log panel (ui/log_panel.h).

// How the window was put together: the folder for Known.txt and cookies.txt (empty: the
// executable's folder when writable, else the per-user data folder), and the object that asks
// the user questions (absent: real message boxes).
struct DownloaderAppOptions {
    QString app_dir;
    std::shared_ptr<WindowPrompts> prompts;
};

class DownloaderApp : public QWidget {
    Q_OBJECT

  public:
    explicit DownloaderApp(QWidget* parent = nullptr);
    explicit DownloaderApp(DownloaderAppOptions options, QWidget* parent = nullptr);
    ~DownloaderApp() override;

    // Who answers modal questions (real dialogs unless a test installs its own).
    WindowPrompts& prompts() const { return *prompts_; }
    void set_prompts(std::shared_ptr<WindowPrompts> prompts);

    // The application directory: Known.txt and the default cookies.txt live here.
    const QString& app_base_dir() const { return app_base_dir_; }

    // The right panel: the logs and the progress lines.
    LogPanel& log_panel() const { return *log_panel_; }

    // ---- Window services (ui/layout.cpp; the theme: ui/theme.h) ----
    static QString get_dark_theme();
    void init_ui();
    void _center_on_screen();

    // ---- Settings (app/settings.cpp) ----
    void _load_settings();
    void _save_settings_on_close();

    // ---- Known names (app/downloader_app.cpp; the panel does the work) ----
    // The known names. A download takes its copy with known_names_store().snapshot().
    KnownNamesStore& known_names_store() const { return *known_names_store_; }
    // The known-names panel: the list, its search, adding, deleting, opening Known.txt.
    KnownNamesPanel& known_names_panel() const { return *known_names_panel_; }
    // Reads Known.txt and fills the list.
    void load_known_names_from_util();
    // Appends the names picked with "Add to Filter" to the character filter field, each unless
    // the field already selects it.
    void _add_names_to_character_filter_input(const QList<KnownNameEntry>& entries);
    // The feature guide behind the "?" button, run through prompts().
    void _show_feature_guide();

    // The run control: sessions, retry, saved-files memory.
    DownloadController& controller() const { return *controller_; }

    // ---- Signal routing (app/signal_routing.cpp) ----
    void _connect_signals();

    // ---- Download start (app/download_start.cpp) ----
    // The values of the form as a start reads them.
    DownloadStartInputs _read_start_inputs() const;
    // ---- Pause, cancel, finish, reset (app/download_control.cpp) ----
    QList<QWidget*> _get_configurable_widgets_on_pause() const;
    void _perform_soft_ui_reset(const std::optional<QString>& preserve_url = std::nullopt,
                                const std::optional<QString>& preserve_dir = std::nullopt);
    void _reset_ui_to_defaults();
    void _set_option_widgets_to_defaults();
    // ---- Option controls (ui/option_controls.cpp) ----
    enum class AddressKind { Empty, SinglePost, Creator };
    enum class FilterModeKind { Ordinary, OnlyArchives, OnlyAudio, OnlyLinks };
    AddressKind _address_kind(const QString& text) const;
    FilterModeKind _selected_filter_mode_kind() const;
    static FilterModeKind _filter_mode_kind_of(const QAbstractButton* button);
    static LogPanel::FilterView _log_filter_view(FilterModeKind kind);
    FileFilterMode get_filter_mode() const;
    void update_custom_folder_visibility(const std::optional<QString>& link_text = std::nullopt);
    void _apply_character_filter_rule(FilterModeKind kind);
    // The three parts of a change of the file-type choice: (A) the widget states of the mode,
    // (B) its effects on the log views, (C) the rules that depend on it.
    void _apply_filter_mode_widget_states(FilterModeKind kind);
    void _apply_filter_mode_log_effects(FilterModeKind kind, const QAbstractButton* button);
    void _apply_filter_mode_dependent_rules(FilterModeKind kind);

    // ---- Toggles (ui/toggles.cpp) ----
    QString get_skip_words_scope() const { return skip_words_scope; }
    QString get_char_filter_scope() const { return char_filter_scope; }
    static QString skip_scope_button_text(const QString& scope);
    static QString skip_scope_tooltip(const QString& scope);
    static QString next_skip_scope(const QString& scope);
    static QString char_scope_button_text(const QString& scope);
    static QString char_scope_tooltip(const QString& scope);
    static QString next_char_scope(const QString& scope);
    static QString manga_style_button_text(const QString& style);
    static QString manga_style_tooltip(const QString& style);
    static QString next_manga_style(const QString& style);
    static QString multipart_button_text(bool on);
    static QString multipart_tooltip(bool on);

  public:
  Q_SIGNALS:
    void log_signal(const QString& message);
    void overall_progress_signal(int total_posts, int processed_posts);

  public Q_SLOTS:
    // Download start, pause, cancel, finish and reset.
    void start_download();
    // The form as the run state wants it (see ui/run_state.h).
    void set_run_state(RunState state);
    void _handle_pause_resume_action();
    void cancel_download_button_action();
    void reset_application_state();

    // Layout.
    void browse_directory();

    // Character filter field (its live re-parse reaches a paused download).
    void _on_character_input_changed_live(const QString& text);

    // Option controls.
    void _handle_filter_mode_change(QAbstractButton* button, bool checked);
    void update_ui_for_subfolders(bool checked = false);
    void update_page_range_enabled_state();
    void _update_cookie_input_visibility(bool checked);
    void _browse_cookie_file();
    void _handle_cookie_text_manual_change(const QString& text);
    void update_multithreading_label(const QString& text);
    void _handle_multithreading_toggle(bool checked);
    void _update_multithreading_for_date_mode();
    void _handle_thumbnail_mode_change(bool checked);
    void _update_multipart_toggle_button_text();
    void _toggle_multipart_mode();

    // Toggles.
    void _update_skip_scope_button_text();
    void _cycle_skip_scope();
    void _update_char_filter_scope_button_text();
    void _cycle_char_filter_scope();
    void _update_manga_filename_style_button_text();
    void _toggle_manga_filename_style();
    void update_ui_for_manga_mode(bool checked);

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Keeps the two panels at their share of the width (35 : 65 until the user drags).
    void resizeEvent(QResizeEvent* event) override;

  public:
    // ---- Paths and settings ----
    std::unique_ptr<QSettings> settings;
    QString config_file;

    // ---- Option state ----
    QString manga_filename_style = option_text(MangaFilenameStyle::PostTitle);
    QString skip_words_scope = option_text(SkipWordsScope::Posts);
    QString char_filter_scope = option_text(CharFilterScope::Files);
    bool scan_content_images_setting = false;
    bool allow_multipart_download_setting = false;
    bool use_cookie_setting = false;
    QString cookie_text_setting;
    std::optional<QString> selected_cookie_filepath;
    QString _original_scan_content_tooltip;

    // ---- Widgets (absent until init_ui builds them) ----
    QSplitter* main_splitter = nullptr;
    QWidget* left_panel_widget = nullptr;

    QLineEdit* link_input = nullptr;
    QLabel* page_range_label = nullptr;
    QLineEdit* start_page_input = nullptr;
    QLabel* to_label = nullptr;
    QLineEdit* end_page_input = nullptr;
    QLineEdit* dir_input = nullptr;
    QPushButton* dir_button = nullptr;
    QWidget* filters_and_custom_folder_container_widget = nullptr;
    QWidget* character_filter_widget = nullptr;
    QLabel* character_label = nullptr;
    QLineEdit* character_input = nullptr;
    QPushButton* char_filter_scope_toggle_button = nullptr;
    QWidget* custom_folder_widget = nullptr;
    QLabel* custom_folder_label = nullptr;
    QLineEdit* custom_folder_input = nullptr;
    QLineEdit* skip_words_input = nullptr;
    QPushButton* skip_scope_toggle_button = nullptr;
    QLabel* remove_from_filename_label = nullptr;
    QLineEdit* remove_from_filename_input = nullptr;
    QRadioButton* radio_all = nullptr;
    QRadioButton* radio_images = nullptr;
    QRadioButton* radio_videos = nullptr;
    QRadioButton* radio_only_archives = nullptr;
    QRadioButton* radio_only_audio = nullptr;
    QRadioButton* radio_only_links = nullptr;
    QButtonGroup* radio_group = nullptr;
    QCheckBox* skip_zip_checkbox = nullptr;
    QCheckBox* skip_rar_checkbox = nullptr;
    QCheckBox* download_thumbnails_checkbox = nullptr;
    QCheckBox* scan_content_images_checkbox = nullptr;
    QCheckBox* compress_images_checkbox = nullptr;
    QCheckBox* use_subfolders_checkbox = nullptr;
    QCheckBox* use_subfolder_per_post_checkbox = nullptr;
    QCheckBox* use_cookie_checkbox = nullptr;
    QLineEdit* cookie_text_input = nullptr;
    QPushButton* cookie_browse_button = nullptr;
    QCheckBox* use_multithreading_checkbox = nullptr;
    QLabel* thread_count_label = nullptr;
    QLineEdit* thread_count_input = nullptr;
    QCheckBox* external_links_checkbox = nullptr;
    QCheckBox* manga_mode_checkbox = nullptr;
    QPushButton* download_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

    QPushButton* manga_rename_toggle_button = nullptr;
    QLineEdit* manga_date_prefix_input = nullptr;
    QPushButton* multipart_toggle_button = nullptr;

  private:
    std::shared_ptr<WindowPrompts> prompts_;
    DownloadController* controller_ = nullptr;
    RunState run_state_ = RunState::Idle;
    LogPanel* log_panel_ = nullptr;
    KnownNamesPanel* known_names_panel_ = nullptr;
    KnownNamesStore* known_names_store_ = nullptr;
    QString app_base_dir_;
    bool app_dir_is_executable_dir_ = true;
    // The left panel's share of the splitter; a drag of the handle changes it.
    double left_panel_share_ = 0.35;
    // True while init_ui runs its start-up synchronisation.
    bool building_ui_ = false;
    // The paths chosen with the cookie file chooser: such a path in the cookie field is read
    // as a file, never sent as cookie text.
    QStringList browsed_cookie_files_;
};
