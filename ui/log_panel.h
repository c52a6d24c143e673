#pragma once

// The right panel of the main window: the progress log (or the missed-character log in its
// place), the optional external-links pane below it, the link search and export of Only Links
// mode, and the overall and per-file progress lines.
//
// The main log takes every line of the window and of the engine. A download can send tens of
// thousands of lines within a second, so the first lines of a turn of the event loop are shown
// at once and the rest wait in order and are shown in slices of a few milliseconds each.
//
// The panel knows nothing of downloads: the window tells it when a run begins and ends, which
// file filter is chosen, and whether the external-links pane is wanted.

#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

class DownloadStatusPanel;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTextEdit;
class QTimer;
class WindowPrompts;

// A log message that begins with this marker is rich text.
inline const QString HTML_PREFIX = QStringLiteral("<!HTML!>");

// One outside link found in a post: the payload of an "external_link" event.
struct ExternalLinkRecord {
    QString post_title;
    QString link_text;
    QString link_url;
    QString platform;
};

class LogPanel : public QWidget {
    Q_OBJECT

  public:
    // How the chosen file filter changes the logs: the ordinary kinds, Only Archives, Only
    // Audio, and Only Links (the main log becomes the list of links found).
    enum class FilterView { Ordinary, OnlyArchives, OnlyAudio, OnlyLinks };

    // `prompts` returns whoever answers the window's questions at the time of asking.
    LogPanel(std::function<WindowPrompts&()> prompts, QWidget* parent);

    // The two header rows: the buttons beside the title, and the controls of a mode.
    enum class HeaderRow { Buttons, ModeControls };
    // Places a widget of the window in a header row: in the buttons row before the log switch
    // and Reset, in the mode row after the link search.
    void add_header_widget(QWidget* widget, HeaderRow row);

    // ---- Main log ----
    // A line of the log: rich text when it begins with HTML_PREFIX.
    void handle_main_log(const QString& message);
    // Main-log lines received but not yet shown.
    int _pending_main_log_line_count() const { return static_cast<int>(main_log_pending_.size()); }
    // Shows the next slice of pending lines (the slice timer calls it; tests may too).
    void _show_pending_main_log_lines();

    // ---- Runs ----
    // A download begins: the links of the previous one are forgotten, the views start empty
    // (the banner first when there is one), the external pane gets its header when wanted.
    void begin_run(const QString& banner, bool external_links_header);
    // Tells whether a download is under way (the external pane then shows links slowly).
    void set_run_active_query(std::function<bool()> query) { run_active_ = std::move(query); }
    // A run ended normally: the links that waited are shown.
    void end_run();
    // The run's links that wait for display are dropped (a cancel or a reset).
    void forget_pending_links();
    // Several post workers: the links of posts processed at the same time arrive interleaved,
    // so each title's links are kept in one group (queue, display, search and export). Posts
    // one after another keep the arrival order: an equal title that comes back is a new post.
    void set_links_grouped_by_title(bool grouped) { links_grouped_by_title_ = grouped; }
    // Empties the three views and the link and missed-character memories, back to the
    // progress log (Reset).
    void clear();

    // ---- File filter ----
    void set_filter_view(FilterView view);
    bool links_only() const { return filter_view_ == FilterView::OnlyLinks; }
    // What a new file filter does to the logs; `keep_logs`: a download is under way and its
    // log stays. `mode_name` names the mode in the ordinary kinds' banner.
    void apply_filter_view_log_effects(FilterView view, const QString& mode_name,
                                       bool external_links_ticked, bool keep_logs);

    // ---- Missed-character log ----
    std::optional<QString> _extract_key_term_from_title(const QString& title) const;
    void handle_missed_character_post(const QString& post_title, const QString& reason);
    void _refresh_missed_character_log();

    // ---- External links ----
    void handle_external_link_signal(const QString& post_title, const QString& link_text,
                                     const QString& link_url, const QString& platform);
    void _try_process_next_external_link();
    void _display_and_schedule_next(const ExternalLinkRecord& record);
    void _append_to_external_log(const QString& line, const QString& separator = QString());
    void update_external_links_setting(bool checked);
    void _filter_links_log();
    // The Only Links view redrawn from these records, a heading per run of equal titles:
    // for a search (the search term applies, the view opens at its top) or, `live`, for the
    // links shown so far (all of them, the view stays at its end).
    void _draw_links_view(const QList<ExternalLinkRecord>& records, bool live);
    void _export_links_to_file();
    // "{display_text} - {link_url} - {platform}", the link text cut to 35 characters.
    static QString _format_link_line(const ExternalLinkRecord& record);
    // How long a link record waits before it is shown: 80 ms in Only Links mode, a random
    // 4 to 8 s in the external pane while a download runs, otherwise the next turn (0 ms).
    static int _external_link_delay_ms(bool only_links, bool download_active);
    // The export file's text: one group per run of equal post titles.
    static QString _links_export_text(const QList<ExternalLinkRecord>& records);

    // ---- Progress lines ----
    void update_progress_display(int total_posts, int processed_posts);
    void set_progress_text(const QString& text);
    void update_file_progress_display(const QString& filename, const QVariant& progress);
    void clear_file_progress();
    // The file progress line for a "file_progress" event: a text (empty: clear the line), or
    // nothing when the value has no known form and the line stays as it is.
    static std::optional<QString> _file_progress_text(const QString& filename,
                                                      const QVariant& progress);

    // ---- Log view switch ----
    void toggle_active_log_view();

    // ---- Parts, for the window's layout rules and for tests ----
    QLabel* progress_log_label() const { return progress_log_label_; }
    QLineEdit* link_search_input() const { return link_search_input_; }
    QPushButton* link_search_button() const { return link_search_button_; }
    QPushButton* log_verbosity_toggle_button() const { return log_verbosity_toggle_button_; }
    QPushButton* reset_button() const { return reset_button_; }
    QSplitter* log_splitter() const { return log_splitter_; }
    QStackedWidget* log_view_stack() const { return log_view_stack_; }
    QTextEdit* main_log_output() const { return main_log_output_; }
    QTextEdit* missed_character_log_output() const { return missed_character_log_output_; }
    QTextEdit* external_log_output() const { return external_log_output_; }
    QPushButton* export_links_button() const { return export_links_button_; }
    QLabel* progress_label() const { return progress_label_; }
    QLabel* file_progress_label() const { return file_progress_label_; }
    // The progress bar and status line under the log.
    DownloadStatusPanel* status_panel() const { return status_panel_; }

    // The menu of a log view: the view's own (copy, select all) and "Save Log…". The caller
    // owns it.
    QMenu* log_context_menu(QTextEdit* view);
    // Asks where to save the view's whole text (the lines still waiting to be shown included)
    // and writes it there; the log says where it went or why it could not.
    void save_log(QTextEdit* view);

    // ---- State (read by the window and by tests) ----
    bool show_external_links = false;
    QList<ExternalLinkRecord> external_link_queue;
    bool _is_processing_external_link_queue = false;
    std::optional<QString> _current_link_post_title;
    QList<ExternalLinkRecord> extracted_links_cache;
    bool links_grouped_by_title_ = false;
    // Grouped by title: the links the Only Links view has shown, in their groups.
    QList<ExternalLinkRecord> shown_links_;
    // Puts the record after the last one of its title, or at the end when none has it.
    static void insert_into_title_group(QList<ExternalLinkRecord>& records,
                                        const ExternalLinkRecord& record);
    QSet<QString> already_logged_bold_key_terms;
    QStringList missed_key_terms_buffer;
    QString current_log_view = QStringLiteral("progress");
    static const QSet<QString> STOP_WORDS;

    inline static const QString EYE_ICON = QStringLiteral("👁");
    inline static const QString CLOSED_EYE_ICON = QStringLiteral("🙈");

  Q_SIGNALS:
    // Lines the panel logs itself (banners, export results); the window logs them.
    void log_signal(const QString& message);
    // The Reset button was pressed.
    void reset_requested();

  private:
    struct PendingLogLine {
        QString text;
        bool rich = false;
    };
    // The first lines of a turn of the event loop are written the moment they arrive; later
    // ones wait for the slices. Code that logs without returning to the loop starts a new
    // count after MAIN_LOG_BURST_WINDOW_MS, unless writing took half of that time or more.
    static constexpr int MAIN_LOG_LINES_SHOWN_AT_ONCE = 100;
    static constexpr int MAIN_LOG_BURST_WINDOW_MS = 100;
    // Time one slice may take before the rest waits for the next turn.
    static constexpr int MAIN_LOG_SLICE_BUDGET_MS = 4;
    // While slices are being shown the log is repainted at most this often.
    static constexpr int MAIN_LOG_REPAINT_INTERVAL_MS = 50;

    void build();
    void _ensure_log_view_hooks();
    // Writes lines at the end of the main log as one edit of its document.
    template <typename Iterator>
    void _write_main_log_lines(Iterator first, Iterator last);
    void _start_main_log_slice_timer();
    void _on_external_link_timer();
    // Puts the whole log area into the log stack (the external pane takes no height).
    void _give_log_area_to_stack();
    void show_log_view(bool missed);
    WindowPrompts& prompts() const { return prompts_(); }

    std::function<WindowPrompts&()> prompts_;
    FilterView filter_view_ = FilterView::Ordinary;
    std::function<bool()> run_active_;

    QHBoxLayout* header_ = nullptr;
    QWidget* mode_row_widget_ = nullptr;
    QHBoxLayout* mode_row_ = nullptr;
    QList<QWidget*> header_widgets_;
    QLabel* progress_log_label_ = nullptr;
    QLineEdit* link_search_input_ = nullptr;
    QPushButton* link_search_button_ = nullptr;
    QPushButton* log_verbosity_toggle_button_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QSplitter* log_splitter_ = nullptr;
    QStackedWidget* log_view_stack_ = nullptr;
    QTextEdit* main_log_output_ = nullptr;
    QTextEdit* missed_character_log_output_ = nullptr;
    QTextEdit* external_log_output_ = nullptr;
    QPushButton* export_links_button_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QLabel* file_progress_label_ = nullptr;
    DownloadStatusPanel* status_panel_ = nullptr;

    std::deque<PendingLogLine> main_log_pending_;
    int main_log_lines_this_turn_ = 0;
    qint64 main_log_immediate_ns_ = 0;
    // What the last slice's edit cost a line (0: not known yet).
    double main_log_ns_per_line_ = 0;
    QElapsedTimer main_log_turn_clock_;
    QElapsedTimer main_log_repaint_clock_;
    bool main_log_writing_ = false;
    // Whether the main log keeps its newest line in view (the reader has not scrolled up).
    bool main_log_following_ = true;
    QTimer* main_log_slice_timer_ = nullptr;
    // The one link record waiting for its display time, and its timer.
    QTimer* external_link_timer_ = nullptr;
    std::optional<ExternalLinkRecord> scheduled_external_link_;
};
