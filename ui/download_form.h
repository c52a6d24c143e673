#pragma once

// The left panel of the main window: what to download and how (address, page range, folder,
// character filter and custom folder, skip and remove words, file filter, options, advanced
// settings) and the three action buttons. It owns these widgets and the rules that interlock
// them, reads them as the typed inputs of a start, shows the run state it is told, and keeps
// its own settings keys. Three controls of the form stand in the log panel's mode row (the
// manga filename style, its prefix and the multi-part toggle): the window places them there.
// Below the buttons the window adds the known-names panel (add_bottom_widget).

#include "engine/base/option_values.h"
#include "engine/naming/known_names.h"
#include "engine/start/download_plan.h"
#include "ui/cycle_button.h"
#include "ui/log_panel.h"
#include "ui/prompts.h"
#include "ui/run_state.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QCompleter;
class QStringListModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSettings;
class QVBoxLayout;

// Settings keys of the form. The version suffix lets a later format use a new key instead of
// misreading an old value.
inline const QString MANGA_FILENAME_STYLE_KEY = QStringLiteral("mangaFilenameStyleV1");
inline const QString SKIP_WORDS_SCOPE_KEY = QStringLiteral("skipWordsScopeV1");
inline const QString CHAR_FILTER_SCOPE_KEY = QStringLiteral("charFilterScopeV1");
inline const QString SCAN_CONTENT_IMAGES_KEY = QStringLiteral("scanContentForImagesV1");
inline const QString ALLOW_MULTIPART_DOWNLOAD_KEY = QStringLiteral("allowMultipartDownloadV1");
inline const QString USE_COOKIE_KEY = QStringLiteral("useCookieV1");
// The folder of the last download that started: the folder field reads it at the next launch.
inline const QString LAST_DOWNLOAD_FOLDER_KEY = QStringLiteral("lastDownloadFolderV1");
// The addresses of the last downloads, the most recent first (at most RECENT_ADDRESSES_KEPT).
inline const QString RECENT_ADDRESSES_KEY = QStringLiteral("recentAddressesV1");
inline constexpr int RECENT_ADDRESSES_KEPT = 20;
// The two re-run ticks: skip files saved by earlier runs into the folder (its archive; default
// on) and stop the listing at the first post an earlier run saved whole (default off).
inline const QString SKIP_SAVED_BY_EARLIER_RUNS_KEY =
    QStringLiteral("skipFilesSavedByEarlierRunsV1");
inline const QString ONLY_NEW_POSTS_KEY = QStringLiteral("onlyNewPostsV1");

// The image library that large images are re-encoded with (named in a tooltip).
inline const QString IMAGE_LIBRARY_NAME = QStringLiteral("libwebp");

class DownloadForm : public QWidget {
    Q_OBJECT

  public:
    using PromptsGetter = std::function<WindowPrompts&()>;

    // `settings` is the window's store (the form reads its keys now and writes a cycled value
    // at once); `app_base_dir` is where the cookie chooser starts when there is no documents
    // folder; `prompts` answers the folder and file choosers.
    DownloadForm(QSettings& settings, QString app_base_dir, PromptsGetter prompts,
                 QWidget* parent = nullptr);
    ~DownloadForm() override;

    // ---- Surface ----
    // The form's values as a start reads them (what the form does not hold stays empty: the
    // application folder, the known names, the external-links view, the run's memory).
    DownloadStartInputs values() const;
    // Shows a run state (see ui/run_state.h).
    void set_run_state(RunState state);
    // Cancel's reset: options back to their defaults, the address and the folder kept.
    void reset_soft(const QString& preserve_url, const QString& preserve_dir);
    // The full reset's: every field and option back to its default, the cookies off.
    void reset_to_defaults();
    // The full reset's stored options: the scopes and the style back to their defaults,
    // stored at once.
    void reset_stored_options();
    // Reads the form's keys (done by the constructor) and writes them (on close).
    void load_settings();
    void save_settings();
    // A download into the folder field's folder has started: it is stored at once (a window
    // that does not close cleanly keeps it too), for the field of the next launch.
    void remember_download_folder();
    // The same for the address: it goes first in the recent addresses, which the address
    // field offers as it is typed in.
    void remember_address();
    QStringList recent_addresses() const;
    QCompleter* address_completer() const { return address_completer_; }
    // Settles the form once the window is built: every interlocked rule in its start-up order.
    void synchronise();

    // The run control's requests of the form.
    void set_thread_count(int count);
    void focus_thread_count();
    // The cookie file chosen with the chooser, or dropped on the cookie field.
    void set_cookie_file(const QString& path);
    // A retry runs: the Cancel button names it.
    void show_retry_running(bool running);
    // Appends the names picked with "Add to Filter" to the character filter field, each unless
    // the field already selects it.
    void add_names_to_character_filter(const QList<KnownNameEntry>& entries);
    // The character filter field's tooltip: the syntax of names and groups.
    void show_character_filter_syntax_tooltip();
    // The controls the window places in the log panel's mode row, in their order.
    QList<QWidget*> mode_row_widgets() const;
    // Adds a widget below the action buttons (the known-names panel), after a 10 px space.
    void add_bottom_widget(QWidget* widget, int stretch);

    // ---- Option values ----
    QString manga_filename_style() const;
    QString skip_words_scope() const;
    QString char_filter_scope() const;
    void set_manga_filename_style(const QString& style);
    void set_skip_words_scope(const QString& scope);
    void set_char_filter_scope(const QString& scope);
    bool multipart_allowed() const { return allow_multipart_download_; }
    bool scan_content_images_setting() const { return scan_content_images_setting_; }
    const std::optional<QString>& selected_cookie_file() const { return selected_cookie_filepath_; }
    const QString& scan_content_tooltip() const { return original_scan_content_tooltip_; }
    FileFilterMode filter_mode() const;

    // ---- The tables of the cycle buttons and their tooltips ----
    static QList<CycleButton::Entry> skip_scope_rows();
    static CycleButton::Entry skip_scope_unknown_row();
    static QList<CycleButton::Entry> char_scope_rows();
    static CycleButton::Entry char_scope_unknown_row();
    static QList<CycleButton::Entry> manga_style_rows();
    static CycleButton::Entry manga_style_unknown_row();
    static QString skip_scope_tooltip(const QString& scope);
    static QString char_scope_tooltip(const QString& scope);
    static QString manga_style_tooltip(const QString& style);
    static QString multipart_button_text(bool on);
    static QString multipart_tooltip(bool on);

    // ---- The widgets, for the window's tests ----
    QLineEdit* link_input() const { return link_input_; }
    QLabel* page_range_label() const { return page_range_label_; }
    QLineEdit* start_page_input() const { return start_page_input_; }
    QLabel* to_label() const { return to_label_; }
    QLineEdit* end_page_input() const { return end_page_input_; }
    QLineEdit* dir_input() const { return dir_input_; }
    QPushButton* dir_button() const { return dir_button_; }
    QWidget* character_filter_widget() const { return character_filter_widget_; }
    QLineEdit* character_input() const { return character_input_; }
    QPushButton* char_filter_scope_toggle_button() const;
    QWidget* custom_folder_widget() const { return custom_folder_widget_; }
    QLineEdit* custom_folder_input() const { return custom_folder_input_; }
    QLineEdit* skip_words_input() const { return skip_words_input_; }
    QPushButton* skip_scope_toggle_button() const;
    QLineEdit* remove_from_filename_input() const { return remove_from_filename_input_; }
    QRadioButton* radio_all() const { return radio_all_; }
    QRadioButton* radio_images() const { return radio_images_; }
    QRadioButton* radio_videos() const { return radio_videos_; }
    QRadioButton* radio_only_archives() const { return radio_only_archives_; }
    QRadioButton* radio_only_audio() const { return radio_only_audio_; }
    QRadioButton* radio_only_links() const { return radio_only_links_; }
    QButtonGroup* radio_group() const { return radio_group_; }
    QCheckBox* skip_zip_checkbox() const { return skip_zip_checkbox_; }
    QCheckBox* skip_rar_checkbox() const { return skip_rar_checkbox_; }
    QCheckBox* download_thumbnails_checkbox() const { return download_thumbnails_checkbox_; }
    QCheckBox* scan_content_images_checkbox() const { return scan_content_images_checkbox_; }
    QCheckBox* compress_images_checkbox() const { return compress_images_checkbox_; }
    QCheckBox* use_subfolders_checkbox() const { return use_subfolders_checkbox_; }
    QCheckBox* use_subfolder_per_post_checkbox() const { return use_subfolder_per_post_checkbox_; }
    QCheckBox* use_cookie_checkbox() const { return use_cookie_checkbox_; }
    QLineEdit* cookie_text_input() const { return cookie_text_input_; }
    QPushButton* cookie_browse_button() const { return cookie_browse_button_; }
    QCheckBox* use_multithreading_checkbox() const { return use_multithreading_checkbox_; }
    QLabel* thread_count_label() const { return thread_count_label_; }
    QLineEdit* thread_count_input() const { return thread_count_input_; }
    QCheckBox* external_links_checkbox() const { return external_links_checkbox_; }
    QCheckBox* manga_mode_checkbox() const { return manga_mode_checkbox_; }
    QCheckBox* skip_saved_by_earlier_runs_checkbox() const {
        return skip_saved_by_earlier_runs_checkbox_;
    }
    QCheckBox* only_new_posts_checkbox() const { return only_new_posts_checkbox_; }
    QPushButton* download_btn() const { return download_btn_; }
    QPushButton* pause_btn() const { return pause_btn_; }
    QPushButton* cancel_btn() const { return cancel_btn_; }
    QPushButton* manga_rename_toggle_button() const;
    QLineEdit* manga_date_prefix_input() const { return manga_date_prefix_input_; }
    QPushButton* multipart_toggle_button() const { return multipart_toggle_button_; }

  Q_SIGNALS:
    void log_signal(const QString& message);
    // The three action buttons.
    void start_requested();
    void pause_resume_requested();
    void cancel_requested();
    // The character filter field changed (a running download takes it from its next post).
    void filter_edited(const QString& text);
    // The file filter changed: the log panel's view, then the effects of the change on the
    // views (the button's label, whether external links are shown).
    void filter_view_changed(LogPanel::FilterView view);
    void file_filter_changed(LogPanel::FilterView view, const QString& label,
                             bool external_links_shown);
    // "Show External Links in Log" was ticked or unticked.
    void external_links_toggled(bool shown);

  public Q_SLOTS:
    void browse_directory();
    // Manga filename style: the next one (an unknown stored style is reset with a warning).
    void _toggle_manga_filename_style();

  private:
    enum class AddressKind { Empty, SinglePost, Creator };
    enum class FilterModeKind { Ordinary, OnlyArchives, OnlyAudio, OnlyLinks };

    void _build();
    void _connect_widgets();
    AddressKind _address_kind(const QString& text) const;
    FilterModeKind _selected_filter_mode_kind() const;
    static FilterModeKind _filter_mode_kind_of(const QAbstractButton* button);
    static LogPanel::FilterView _log_filter_view(FilterModeKind kind);
    void _set_option_widgets_to_defaults();

    // The interlocked options (ui/download_form_rules.cpp). Every handler derives widget
    // states from the current states of other widgets, so calling one twice for one change
    // does no harm.
    void _handle_filter_mode_change(QAbstractButton* button, bool checked);
    // The three parts of a change of the file-type choice: (A) the widget states of the mode,
    // (B) its effects on the log views, (C) the rules that depend on it.
    void _apply_filter_mode_widget_states(FilterModeKind kind);
    void _apply_filter_mode_log_effects(FilterModeKind kind, const QAbstractButton* button);
    void _apply_filter_mode_dependent_rules(FilterModeKind kind);
    void _apply_character_filter_rule(FilterModeKind kind);
    void update_custom_folder_visibility(const std::optional<QString>& link_text = std::nullopt);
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
    void _cycle_skip_scope();
    void _cycle_char_filter_scope();
    void update_ui_for_manga_mode(bool checked);

    QSettings& settings_;
    QString app_base_dir_;
    PromptsGetter prompts_;
    RunState run_state_ = RunState::Idle;

    // ---- Option state ----
    bool scan_content_images_setting_ = false;
    bool allow_multipart_download_ = false;
    bool skip_saved_by_earlier_runs_setting_ = true;
    bool only_new_posts_setting_ = false;
    bool use_cookie_setting_ = false;
    QString cookie_text_setting_;
    std::optional<QString> selected_cookie_filepath_;
    QString original_scan_content_tooltip_;
    // The values read from the store, shown once the cycle buttons exist.
    QString loaded_manga_filename_style_;
    QString loaded_skip_words_scope_;
    QString loaded_char_filter_scope_;
    // True while the form runs its start-up synchronisation.
    bool building_ui_ = false;
    // The paths chosen with the cookie file chooser: such a path in the cookie field is read
    // as a file, never sent as cookie text.
    QStringList browsed_cookie_files_;

    // ---- Widgets ----
    QVBoxLayout* layout_ = nullptr;
    QLineEdit* link_input_ = nullptr;
    QCompleter* address_completer_ = nullptr;
    QStringListModel* recent_addresses_model_ = nullptr;
    QLabel* page_range_label_ = nullptr;
    QLineEdit* start_page_input_ = nullptr;
    QLabel* to_label_ = nullptr;
    QLineEdit* end_page_input_ = nullptr;
    QLineEdit* dir_input_ = nullptr;
    QPushButton* dir_button_ = nullptr;
    QWidget* filters_and_custom_folder_container_widget_ = nullptr;
    QWidget* character_filter_widget_ = nullptr;
    QLabel* character_label_ = nullptr;
    QLineEdit* character_input_ = nullptr;
    CycleButton* char_filter_scope_toggle_button_ = nullptr;
    QWidget* custom_folder_widget_ = nullptr;
    QLabel* custom_folder_label_ = nullptr;
    QLineEdit* custom_folder_input_ = nullptr;
    QLineEdit* skip_words_input_ = nullptr;
    CycleButton* skip_scope_toggle_button_ = nullptr;
    QLabel* remove_from_filename_label_ = nullptr;
    QLineEdit* remove_from_filename_input_ = nullptr;
    QRadioButton* radio_all_ = nullptr;
    QRadioButton* radio_images_ = nullptr;
    QRadioButton* radio_videos_ = nullptr;
    QRadioButton* radio_only_archives_ = nullptr;
    QRadioButton* radio_only_audio_ = nullptr;
    QRadioButton* radio_only_links_ = nullptr;
    QButtonGroup* radio_group_ = nullptr;
    QCheckBox* skip_zip_checkbox_ = nullptr;
    QCheckBox* skip_rar_checkbox_ = nullptr;
    QCheckBox* download_thumbnails_checkbox_ = nullptr;
    QCheckBox* scan_content_images_checkbox_ = nullptr;
    QCheckBox* compress_images_checkbox_ = nullptr;
    QCheckBox* use_subfolders_checkbox_ = nullptr;
    QCheckBox* use_subfolder_per_post_checkbox_ = nullptr;
    QCheckBox* use_cookie_checkbox_ = nullptr;
    QLineEdit* cookie_text_input_ = nullptr;
    QPushButton* cookie_browse_button_ = nullptr;
    QCheckBox* use_multithreading_checkbox_ = nullptr;
    QLabel* thread_count_label_ = nullptr;
    QLineEdit* thread_count_input_ = nullptr;
    QCheckBox* external_links_checkbox_ = nullptr;
    QCheckBox* manga_mode_checkbox_ = nullptr;
    QCheckBox* skip_saved_by_earlier_runs_checkbox_ = nullptr;
    QCheckBox* only_new_posts_checkbox_ = nullptr;
    QPushButton* download_btn_ = nullptr;
    QPushButton* pause_btn_ = nullptr;
    QPushButton* cancel_btn_ = nullptr;
    CycleButton* manga_rename_toggle_button_ = nullptr;
    QLineEdit* manga_date_prefix_input_ = nullptr;
    QPushButton* multipart_toggle_button_ = nullptr;
};
