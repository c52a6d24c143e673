// The right panel: the main log with its pacing, the missed-character log, the external-links
// pane and its display queue, link search and export, the two progress lines and the log view
// switch.
//
// The main log takes every line of the window and of the engine. A download can send tens of
// thousands of lines within a second; appending each one as it comes would keep the event loop
// busy for as long as that takes. So the first lines of a turn of the event loop are shown at
// once, and the rest wait in order and are shown in slices, each slice one edit of the
// document with the widget's painting held back, at most a few milliseconds per turn.
#include "ui/log_panel.h"

#include "engine/base/worker_events.h"
#include "engine/post/content_scan.h"
#include "ui/download_status_panel.h"
#include "ui/prompts.h"
#include "ui/widget_fit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <iostream>

namespace {

const QString kTitleSeparator = QString(45, QLatin1Char('-'));
const QString kMissedTermSeparator = QString(40, QLatin1Char('-'));
const QString kExportSeparator = QString(60, QLatin1Char('-'));
const QString kBannerBar = QString(40, QLatin1Char('='));

// Only Links mode shows links this far apart; the external pane during a download waits a
// random time in the given range for each link so that a burst stays readable.
constexpr int kOnlyLinksDelayMs = 80;
constexpr int kPaneDelayMinMs = 4000;
constexpr int kPaneDelayMaxMs = 8000;
// How close to the bottom a log must be scrolled to follow new lines.
constexpr int kMainLogFollowPx = 30;
constexpr int kExternalLogFollowPx = 50;
// A slice is written as edits of this many lines; the time budget is checked between them.
constexpr int kLinesPerEdit = 128;

constexpr double kBytesPerMb = 1048576.0;

void print_console(const QString& first, const QString& second) {
    std::cout << first.toStdString() << '\n' << second.toStdString() << std::endl;
}

bool near_bottom(const QScrollBar* bar, int within_px) {
    return bar->value() >= bar->maximum() - within_px;
}

// Title case: every run of letters begins with an upper-case letter followed only by
// lower-case ones; digits, "_" and "-" separate runs.
bool is_title_case(const QString& word) {
    bool previous_is_letter = false;
    bool any_letter = false;
    for (const QChar ch : word) {
        if (ch.isUpper()) {
            if (previous_is_letter) {
                return false;
            }
            previous_is_letter = true;
            any_letter = true;
        } else if (ch.isLower()) {
            if (!previous_is_letter) {
                return false;
            }
            previous_is_letter = true;
            any_letter = true;
        } else {
            previous_is_letter = false;
        }
    }
    return any_letter;
}

bool is_all_capitals(const QString& word) {
    bool any_letter = false;
    for (const QChar ch : word) {
        if (ch.isLower()) {
            return false;
        }
        any_letter = any_letter || ch.isUpper();
    }
    return any_letter;
}

// The longest word; on a tie the one that stands last.
std::optional<QString> longest_last(const QStringList& words) {
    std::optional<QString> best;
    for (const QString& word : words) {
        if (!best || word.size() >= best->size()) {
            best = word;
        }
    }
    return best;
}

// First character in upper case, the others in lower case.
QString capitalized(const QString& term) {
    if (term.isEmpty()) {
        return term;
    }
    return term.left(1).toUpper() + term.mid(1).toLower();
}

QString title_header_html(const QString& post_title) {
    return QStringLiteral("<b style=\"color: #87CEEB;\">%1</b><br>")
        .arg(post_title.toHtmlEscaped());
}

QString title_separator_html() {
    return QStringLiteral("<br>") + kTitleSeparator + QStringLiteral("<br>");
}

QString mb(double bytes, int decimals) {
    return QString::number(bytes / kBytesPerMb, 'f', decimals);
}

// A number from a chunk record's map form; a missing value counts 0.
double map_number(const QVariantMap& map, const char* key) {
    return map.value(QString::fromLatin1(key)).toDouble();
}

QString chunk_list_text(const QString& filename, double done, double total, int active_parts,
                        double speed_bps) {
    const double speed_mbs = speed_bps / 8.0 / kBytesPerMb;
    return QStringLiteral("DL '%1...': %2/%3 MB (%4 parts @ %5 MB/s)")
        .arg(filename.left(20), mb(done, 1), mb(total, 1), QString::number(active_parts),
             QString::number(speed_mbs, 'f', 2));
}

QString pair_text(const QString& filename, qint64 received, qint64 total) {
    const QString name =
        filename.size() <= 25 ? filename : filename.left(22).trimmed() + QStringLiteral("...");
    QString text = QStringLiteral("Downloading '%1' (%2MB").arg(name, mb(received, 1));
    if (total > 0) {
        text += QStringLiteral(" / %1MB)").arg(mb(total, 1));
    } else {
        text += QLatin1Char(')');
    }
    return text;
}

bool is_number(const QVariant& value) {
    switch (value.userType()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Long:
        case QMetaType::ULong:
            return true;
        default:
            return false;
    }
}

const char* const kLogStyle =
    "QTextEdit { background-color: #3C3F41; border: 1px solid #5A5A5A; padding: 5px; "
    "color: #F0F0F0; border-radius: 4px; font-family: Consolas, Courier New, monospace; "
    "font-size: 9.5pt; }";

// Long lines wrap at the view's width: a log never asks for more width than it has.
QTextEdit* make_log_view(QWidget* parent, const QString& tooltip) {
    auto* view = new QTextEdit(parent);
    view->setReadOnly(true);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    view->setToolTip(tooltip);
    return view;
}

const QString kProgressLogTitle = QStringLiteral("📜 Progress Log:");
const QString kExternalLinksHeader = QStringLiteral("🔗 External Links Found:");

QString mode_banner(const QString& mode_name) {
    const QString bar(20, QLatin1Char('='));
    return bar + QStringLiteral(" Mode changed to: ") + mode_name + QLatin1Char(' ') + bar;
}

}  // namespace

const QSet<QString> LogPanel::STOP_WORDS = {
    QStringLiteral("a"),    QStringLiteral("an"),   QStringLiteral("the"),   QStringLiteral("is"),
    QStringLiteral("was"),  QStringLiteral("were"), QStringLiteral("of"),    QStringLiteral("for"),
    QStringLiteral("with"), QStringLiteral("in"),   QStringLiteral("on"),    QStringLiteral("at"),
    QStringLiteral("by"),   QStringLiteral("to"),   QStringLiteral("and"),   QStringLiteral("or"),
    QStringLiteral("but"),  QStringLiteral("i"),    QStringLiteral("you"),   QStringLiteral("he"),
    QStringLiteral("she"),  QStringLiteral("it"),   QStringLiteral("we"),    QStringLiteral("they"),
    QStringLiteral("my"),   QStringLiteral("your"), QStringLiteral("his"),   QStringLiteral("her"),
    QStringLiteral("its"),  QStringLiteral("our"),  QStringLiteral("their"), QStringLiteral("com"),
    QStringLiteral("net"),  QStringLiteral("org"),  QStringLiteral("www"),
};

LogPanel::LogPanel(std::function<WindowPrompts&()> prompts, QWidget* parent)
    : QWidget(parent), prompts_(std::move(prompts)) {
    build();
}

void LogPanel::build() {
    auto* right = new QVBoxLayout(this);
    right->setContentsMargins(10, 10, 10, 10);

    // Two header rows: the title and the buttons that are always there, then the controls of
    // the chosen mode (link search; the window adds its manga controls). The second row keeps
    // its height when it is empty, so that the logs never move when a mode shows its controls.
    header_ = new QHBoxLayout();
    progress_log_label_ = new ElidedLabel(kProgressLogTitle, this);
    header_->addWidget(progress_log_label_, 1);
    mode_row_widget_ = new QWidget(this);
    mode_row_ = new QHBoxLayout(mode_row_widget_);
    mode_row_->setContentsMargins(0, 0, 0, 0);
    mode_row_->addStretch(1);
    link_search_input_ = new QLineEdit(this);
    link_search_input_->setPlaceholderText(QStringLiteral("Search Links..."));
    link_search_input_->setToolTip(
        QStringLiteral("When in 'Only Links' mode, type here to filter the displayed links by "
                       "text, URL, or platform."));
    link_search_input_->setVisible(false);
    link_search_input_->setFixedWidth(150);
    mode_row_->addWidget(link_search_input_);
    link_search_button_ = new QPushButton(QStringLiteral("🔍"), this);
    link_search_button_->setToolTip(QStringLiteral("Filter displayed links"));
    link_search_button_->setAccessibleName(QStringLiteral("Filter links"));
    link_search_button_->setVisible(false);
    link_search_button_->setFixedWidth(30);
    link_search_button_->setStyleSheet(QStringLiteral("padding: 4px 4px;"));
    mode_row_->addWidget(link_search_button_);
    log_verbosity_toggle_button_ = new QPushButton(EYE_ICON, this);
    log_verbosity_toggle_button_->setToolTip(
        QStringLiteral("Current View: Progress Log. Click to switch to Missed Character Log."));
    log_verbosity_toggle_button_->setAccessibleName(QStringLiteral("Switch log view"));
    log_verbosity_toggle_button_->setFixedWidth(45);
    log_verbosity_toggle_button_->setStyleSheet(
        QStringLiteral("font-size: 11pt; padding: 2px 2px 3px 2px;"));
    header_->addWidget(log_verbosity_toggle_button_);
    reset_button_ = new QPushButton(QStringLiteral("🔄 Reset"), this);
    reset_button_->setToolTip(
        QStringLiteral("Reset all inputs and logs to default state (only when idle)."));
    reset_button_->setFixedWidth(80);
    reset_button_->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    header_->addWidget(reset_button_);
    right->addLayout(header_);
    right->addWidget(mode_row_widget_);

    log_splitter_ = new QSplitter(Qt::Vertical, this);
    log_view_stack_ = new QStackedWidget(log_splitter_);
    main_log_output_ = make_log_view(
        log_view_stack_, QStringLiteral("Displays progress messages, errors, and summaries. In "
                                        "'Only Links' mode, shows extracted links."));
    main_log_output_->setStyleSheet(QString::fromUtf8(kLogStyle));
    missed_character_log_output_ = make_log_view(
        log_view_stack_,
        QStringLiteral("Displays information about posts/files skipped due to character "
                       "filters."));
    missed_character_log_output_->setStyleSheet(main_log_output_->styleSheet());
    main_log_output_->setAccessibleName(QStringLiteral("Progress log"));
    missed_character_log_output_->setAccessibleName(QStringLiteral("Missed character log"));
    log_view_stack_->addWidget(main_log_output_);
    log_view_stack_->addWidget(missed_character_log_output_);
    log_view_stack_->setCurrentIndex(0);
    external_log_output_ = make_log_view(
        log_splitter_, QStringLiteral("If 'Show External Links in Log' is checked, this panel "
                                      "displays external links found in post descriptions."));
    external_log_output_->setStyleSheet(QString::fromUtf8(kLogStyle));
    external_log_output_->setVisible(false);
    for (QTextEdit* view : {main_log_output_, missed_character_log_output_, external_log_output_}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
            QMenu* menu = log_context_menu(view);
            menu->exec(view->viewport()->mapToGlobal(at));
            delete menu;
        });
    }
    external_log_output_->setAccessibleName(QStringLiteral("External links"));
    log_splitter_->addWidget(log_view_stack_);
    log_splitter_->addWidget(external_log_output_);
    _give_log_area_to_stack();
    right->addWidget(log_splitter_, 1);

    auto* export_row = new QHBoxLayout();
    export_row->addStretch(1);
    export_links_button_ = new QPushButton(QStringLiteral("Export Links"), this);
    export_links_button_->setToolTip(QStringLiteral("Export all extracted links to a .txt file."));
    export_links_button_->setFixedWidth(100);
    export_links_button_->setStyleSheet(QStringLiteral("padding: 4px 8px; margin-top: 5px;"));
    export_links_button_->setEnabled(false);
    export_links_button_->setVisible(false);
    export_row->addWidget(export_links_button_);
    right->addLayout(export_row);

    status_panel_ = new DownloadStatusPanel(prompts_, this);
    connect(status_panel_, &DownloadStatusPanel::log_signal, this, &LogPanel::log_signal);
    right->addWidget(status_panel_);

    progress_label_ = new QLabel(QStringLiteral("Progress: Idle"), this);
    progress_label_->setToolTip(
        QStringLiteral("Shows the overall progress of the download or link extraction process "
                       "(e.g., posts processed)."));
    progress_label_->setStyleSheet(QStringLiteral("padding-top: 5px; font-style: italic;"));
    // Long progress texts wrap rather than widen the panel.
    progress_label_->setWordWrap(true);
    right->addWidget(progress_label_);
    file_progress_label_ = new QLabel(QString(), this);
    file_progress_label_->setToolTip(
        QStringLiteral("Shows the progress of individual file downloads, including speed and "
                       "size."));
    file_progress_label_->setWordWrap(true);
    file_progress_label_->setStyleSheet(
        QStringLiteral("padding-top: 2px; font-style: italic; color: #A0A0A0;"));
    right->addWidget(file_progress_label_);

    fit_line_edit_width(link_search_input_, {link_search_input_->placeholderText()});
    fit_button_width(link_search_button_, {link_search_button_->text()});
    fit_button_width(log_verbosity_toggle_button_, {EYE_ICON, CLOSED_EYE_ICON});
    fit_button_width(reset_button_, {reset_button_->text()});
    fit_button_width(export_links_button_, {export_links_button_->text()});

    connect(log_verbosity_toggle_button_, &QPushButton::clicked, this,
            &LogPanel::toggle_active_log_view);
    connect(link_search_button_, &QPushButton::clicked, this, &LogPanel::_filter_links_log);
    connect(link_search_input_, &QLineEdit::returnPressed, this, &LogPanel::_filter_links_log);
    connect(link_search_input_, &QLineEdit::textChanged, this, &LogPanel::_filter_links_log);
    connect(export_links_button_, &QPushButton::clicked, this, &LogPanel::_export_links_to_file);
    connect(reset_button_, &QPushButton::clicked, this, &LogPanel::reset_requested);
    _ensure_log_view_hooks();
}

void LogPanel::add_header_widget(QWidget* widget, HeaderRow row) {
    if (row == HeaderRow::Buttons) {
        // Before the log switch and Reset, which stay the last two.
        header_->insertWidget(header_->indexOf(log_verbosity_toggle_button_), widget);
    } else {
        mode_row_->addWidget(widget);
    }
    // In the tab order they follow the link search and each other, before the log switch.
    QWidget* previous = header_widgets_.isEmpty() ? link_search_button_ : header_widgets_.last();
    setTabOrder(previous, widget);
    header_widgets_.append(widget);
    // The mode row is as high as its highest control and as wide as the wider of the two
    // groups that can show in it (the link search, or the window's controls), shown or not.
    const auto row_extent = [this](const QList<QWidget*>& controls) {
        int width = 0;
        int height = 0;
        for (QWidget* control : controls) {
            const QSize minimum = control->minimumSize().expandedTo(control->minimumSizeHint());
            width += minimum.width() + mode_row_->spacing();
            height = std::max(height, control->sizeHint().height());
        }
        return QSize(width, height);
    };
    QList<QWidget*> added;
    for (QWidget* control : header_widgets_) {
        if (mode_row_->indexOf(control) >= 0) {
            added.append(control);
        }
    }
    const QSize search = row_extent({link_search_input_, link_search_button_});
    const QSize controls = row_extent(added);
    mode_row_widget_->setFixedHeight(std::max(search.height(), controls.height()));
    mode_row_widget_->setMinimumWidth(std::max(search.width(), controls.width()));
}

void LogPanel::_give_log_area_to_stack() {
    const int total = qMax(log_splitter_->height(), window()->height());
    log_splitter_->setSizes({total, 0});
}

// ---- Runs ----

void LogPanel::begin_run(const QString& banner, bool external_links_header) {
    // The previous download's links are not shown any more.
    forget_pending_links();
    extracted_links_cache.clear();
    shown_links_.clear();
    main_log_output_->clear();  // also drops lines still waiting to be shown
    if (!banner.isEmpty()) {
        main_log_output_->append(banner);
    }
    external_log_output_->clear();
    if (external_links_header) {
        external_log_output_->append(kExternalLinksHeader);
    }
    clear_file_progress();
    set_progress_text(QStringLiteral("Progress: Initializing..."));
}

void LogPanel::end_run() {
    _try_process_next_external_link();
}

void LogPanel::forget_pending_links() {
    external_link_queue.clear();
    _is_processing_external_link_queue = false;
    _current_link_post_title.reset();
}

void LogPanel::clear() {
    for (QTextEdit* view : {main_log_output_, external_log_output_, missed_character_log_output_}) {
        view->clear();
    }
    show_log_view(false);
    if (show_external_links && !links_only()) {
        external_log_output_->append(kExternalLinksHeader);
    }
    forget_pending_links();
    extracted_links_cache.clear();
    shown_links_.clear();
    set_progress_text(QStringLiteral("Progress: Idle"));
    clear_file_progress();
    status_panel_->clear();
    already_logged_bold_key_terms.clear();
    missed_key_terms_buffer.clear();
}

// ---- File filter ----

void LogPanel::set_filter_view(FilterView view) {
    filter_view_ = view;
    const bool links = view == FilterView::OnlyLinks;
    link_search_input_->setVisible(links);
    if (!links) {
        link_search_input_->clear();
    }
    link_search_button_->setVisible(links);
    export_links_button_->setVisible(links);
    export_links_button_->setEnabled(links && !extracted_links_cache.isEmpty());
}

void LogPanel::apply_filter_view_log_effects(FilterView view, const QString& mode_name,
                                             bool external_links_ticked, bool keep_logs) {
    const bool archives = view == FilterView::OnlyArchives;
    switch (view) {
        case FilterView::Ordinary:
            progress_log_label_->setText(kProgressLogTitle);
            update_external_links_setting(external_links_ticked);
            Q_EMIT log_signal(mode_banner(mode_name));
            break;
        case FilterView::OnlyArchives:
        case FilterView::OnlyAudio:
            progress_log_label_->setText(archives
                                             ? QStringLiteral("📜 Progress Log (Archives Only):")
                                             : QStringLiteral("📜 Progress Log (Audio Only):"));
            external_log_output_->setVisible(false);
            _give_log_area_to_stack();
            if (!keep_logs) {
                main_log_output_->clear();
            }
            Q_EMIT log_signal(mode_banner(archives ? QStringLiteral("Only Archives")
                                                   : QStringLiteral("Only Audio")));
            break;
        case FilterView::OnlyLinks:
            progress_log_label_->setText(QStringLiteral("📜 Extracted Links Log:"));
            external_log_output_->setVisible(false);
            _give_log_area_to_stack();
            main_log_output_->setMinimumHeight(0);
            external_log_output_->setMinimumHeight(0);
            if (!keep_logs) {
                main_log_output_->clear();
                external_log_output_->clear();
                // The main log becomes the links view, drawn from the link cache.
                _filter_links_log();
            }
            _try_process_next_external_link();
            break;
    }
}

// ---- Main log ----

void LogPanel::_ensure_log_view_hooks() {
    if (main_log_slice_timer_ != nullptr) {
        return;
    }
    main_log_slice_timer_ = new QTimer(this);
    main_log_slice_timer_->setSingleShot(true);
    main_log_slice_timer_->setInterval(0);
    connect(main_log_slice_timer_, &QTimer::timeout, this, &LogPanel::_show_pending_main_log_lines);
    if (main_log_output_ != nullptr) {
        // The logs are read-only: an undo history of every line would only cost memory.
        main_log_output_->document()->setUndoRedoEnabled(false);
        // Clearing the log (a new download, a mode change, a search) also drops the lines
        // logged before it that are still waiting to be shown.
        connect(main_log_output_, &QTextEdit::textChanged, this, [this]() {
            if (!main_log_writing_ && main_log_output_->document()->isEmpty()) {
                main_log_pending_.clear();
                main_log_output_->setUpdatesEnabled(true);
            }
        });
        // The log follows its newest line unless the reader has scrolled up to earlier ones.
        // The shown window lays its document out a little later than the write that grew it,
        // so the range grows after the write: where the reader left the bar decides, and a
        // later growth of the range still takes a following log to its end.
        QScrollBar* bar = main_log_output_->verticalScrollBar();
        connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
            main_log_following_ = value >= bar->maximum() - kMainLogFollowPx;
        });
        connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
            if (main_log_following_) {
                bar->setValue(maximum);
            }
        });
    }
    for (QTextEdit* view : {missed_character_log_output_, external_log_output_}) {
        if (view != nullptr) {
            view->document()->setUndoRedoEnabled(false);
        }
    }
}

void LogPanel::_start_main_log_slice_timer() {
    if (!main_log_slice_timer_->isActive()) {
        main_log_slice_timer_->start();
    }
}

template <typename Iterator>
void LogPanel::_write_main_log_lines(Iterator first, Iterator last) {
    QTextDocument* document = main_log_output_->document();
    main_log_writing_ = true;
    // One edit: the document is laid out once for all lines instead of once per line.
    QTextCursor edit(document);
    edit.beginEditBlock();
    for (auto it = first; it != last; ++it) {
        if (it->rich) {
            // Rich text continues the last paragraph instead of starting a new one.
            QTextCursor end(document);
            end.movePosition(QTextCursor::End);
            end.insertHtml(it->text);
        } else {
            main_log_output_->append(it->text);
        }
    }
    edit.endEditBlock();
    main_log_writing_ = false;
}

void LogPanel::handle_main_log(const QString& message) {
    if (main_log_output_ == nullptr) {
        return;
    }
    _ensure_log_view_hooks();
    PendingLogLine line;
    line.text = message;
    line.rich = line.text.startsWith(HTML_PREFIX);
    if (line.rich) {
        line.text.remove(0, HTML_PREFIX.size());
    }
    line.text.replace(QChar(u'\0'), QStringLiteral("[NULL]"));

    // Lines written at once are counted per turn of the event loop. Code that logs without
    // ever returning to the loop starts a new count after a while, unless the writing itself
    // is what keeps the thread busy (a burst).
    if (!main_log_turn_clock_.isValid()) {
        main_log_turn_clock_.start();
        main_log_lines_this_turn_ = 0;
        main_log_immediate_ns_ = 0;
    } else if (main_log_pending_.empty() &&
               main_log_turn_clock_.elapsed() > MAIN_LOG_BURST_WINDOW_MS &&
               main_log_immediate_ns_ * 2 < main_log_turn_clock_.nsecsElapsed()) {
        main_log_turn_clock_.start();
        main_log_lines_this_turn_ = 0;
        main_log_immediate_ns_ = 0;
    }
    // The count starts again at the next turn of the event loop.
    _start_main_log_slice_timer();
    // Once lines wait, every later one waits behind them, so the order holds.
    if (!main_log_pending_.empty() || main_log_lines_this_turn_ >= MAIN_LOG_LINES_SHOWN_AT_ONCE) {
        main_log_pending_.push_back(std::move(line));
        return;
    }
    ++main_log_lines_this_turn_;

    QScrollBar* bar = main_log_output_->verticalScrollBar();
    QElapsedTimer write_clock;
    write_clock.start();
    try {
        _write_main_log_lines(&line, &line + 1);
    } catch (const std::exception& error) {
        main_log_writing_ = false;
        print_console(QStringLiteral("GUI Main Log Error: %1").arg(QString::fromUtf8(error.what())),
                      QStringLiteral("Original Message: %1").arg(message));
        return;
    }
    // A reader scrolled up to earlier lines is not pulled down.
    if (main_log_following_) {
        bar->setValue(bar->maximum());
    }
    main_log_immediate_ns_ += write_clock.nsecsElapsed();
}

void LogPanel::_show_pending_main_log_lines() {
    main_log_turn_clock_.invalidate();
    if (main_log_output_ == nullptr) {
        return;
    }
    if (main_log_pending_.empty()) {
        main_log_output_->setUpdatesEnabled(true);
        return;
    }
    QScrollBar* bar = main_log_output_->verticalScrollBar();
    const bool follow = main_log_following_;
    QElapsedTimer clock;
    clock.start();
    // Painting the log after every slice would cost as much as the slice; a few frames a
    // second are enough to watch a flood go by.
    if (!main_log_repaint_clock_.isValid()) {
        main_log_repaint_clock_.start();
    }
    main_log_output_->setUpdatesEnabled(false);
    try {
        const qint64 budget_ns = qint64{MAIN_LOG_SLICE_BUDGET_MS} * 1000000;
        while (!main_log_pending_.empty() && clock.nsecsElapsed() < budget_ns) {
            // An edit holds as many lines as the rest of the budget has room for, at what the
            // last edit cost a line: a slice of costly lines stays near its budget too.
            std::size_t lines = kLinesPerEdit;
            if (main_log_ns_per_line_ > 0) {
                const double room = static_cast<double>(budget_ns - clock.nsecsElapsed());
                lines = static_cast<std::size_t>(
                    std::clamp(room / main_log_ns_per_line_, 1.0, double{kLinesPerEdit}));
            }
            const auto count = std::min(lines, main_log_pending_.size());
            const auto end = main_log_pending_.cbegin() + static_cast<std::ptrdiff_t>(count);
            const qint64 edit_start = clock.nsecsElapsed();
            _write_main_log_lines(main_log_pending_.cbegin(), end);
            main_log_pending_.erase(main_log_pending_.cbegin(), end);
            main_log_ns_per_line_ =
                static_cast<double>(clock.nsecsElapsed() - edit_start) / static_cast<double>(count);
        }
    } catch (const std::exception& error) {
        main_log_writing_ = false;
        print_console(
            QStringLiteral("GUI Main Log Error: %1").arg(QString::fromUtf8(error.what())),
            QStringLiteral("Original Message: %1")
                .arg(main_log_pending_.empty() ? QString() : main_log_pending_.front().text));
        if (!main_log_pending_.empty()) {
            main_log_pending_.pop_front();
        }
    }
    if (follow) {
        bar->setValue(bar->maximum());
    }
    if (main_log_pending_.empty() ||
        main_log_repaint_clock_.elapsed() >= MAIN_LOG_REPAINT_INTERVAL_MS) {
        main_log_output_->setUpdatesEnabled(true);
        main_log_repaint_clock_.start();
    }
    if (!main_log_pending_.empty()) {
        _start_main_log_slice_timer();
    }
}

// ---- Missed-character log ----

std::optional<QString> LogPanel::_extract_key_term_from_title(const QString& title) const {
    if (title.isEmpty()) {
        return std::nullopt;
    }
    static const QRegularExpression brackets(QStringLiteral("\\[[^\\]\\n]*\\]"));
    static const QRegularExpression parentheses(QStringLiteral("\\([^)\\n]*\\)"));
    // Word boundaries count every Unicode letter and digit as a word character.
    static const QRegularExpression word_pattern(QStringLiteral("\\b[A-Za-z][A-Za-z0-9_-]*\\b"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
    QString cleaned = title;
    cleaned.remove(brackets);
    cleaned.remove(parentheses);
    cleaned = cleaned.trimmed();

    QStringList words;
    QRegularExpressionMatchIterator it = word_pattern.globalMatch(cleaned);
    while (it.hasNext()) {
        words << it.next().captured(0);
    }

    QStringList title_case;
    QStringList long_words;
    for (const QString& word : words) {
        const bool stop_word = STOP_WORDS.contains(word.toLower());
        if (!stop_word && is_title_case(word) && word.size() > 2 &&
            !(word.size() > 3 && is_all_capitals(word))) {
            title_case << word;
        }
        if (!stop_word && word.size() > 3) {
            long_words << word;
        }
    }
    if (!title_case.isEmpty()) {
        return longest_last(title_case);
    }
    return longest_last(long_words);
}

void LogPanel::handle_missed_character_post(const QString& post_title, const QString& /*reason*/) {
    const std::optional<QString> term = _extract_key_term_from_title(post_title);
    if (!term) {
        return;
    }
    const QString key = term->toLower();
    if (already_logged_bold_key_terms.contains(key)) {
        return;
    }
    already_logged_bold_key_terms.insert(key);
    missed_key_terms_buffer.append(*term);
    _refresh_missed_character_log();
}

void LogPanel::_refresh_missed_character_log() {
    if (missed_character_log_output_ == nullptr) {
        return;
    }
    _ensure_log_view_hooks();
    QStringList terms = missed_key_terms_buffer;
    std::stable_sort(terms.begin(), terms.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    missed_character_log_output_->clear();
    // Each paragraph gets its alignment set: a new paragraph would otherwise take over the
    // alignment of the one before it, and markup appended into it loses its own.
    const auto append = [this](const QString& text, Qt::Alignment alignment) {
        missed_character_log_output_->append(text);
        QTextCursor line(missed_character_log_output_->document());
        line.movePosition(QTextCursor::End);
        QTextBlockFormat format;
        format.setAlignment(alignment);
        line.mergeBlockFormat(format);
    };
    for (const QString& term : terms) {
        append(kMissedTermSeparator, Qt::AlignLeft);
        append(QStringLiteral("<p align=\"center\"><b><font style=\"font-size: 12.4pt; color: "
                              "#87CEEB;\">%1</font></b></p>")
                   .arg(capitalized(term)),
               Qt::AlignHCenter);
        append(kMissedTermSeparator, Qt::AlignLeft);
        append(QString(), Qt::AlignLeft);
    }
    missed_character_log_output_->verticalScrollBar()->setValue(0);
}

// ---- External links: queue and display ----

QString LogPanel::_format_link_line(const ExternalLinkRecord& record) {
    return format_link_line(record.link_text, record.link_url, record.platform);
}

void LogPanel::handle_external_link_signal(const QString& post_title, const QString& link_text,
                                           const QString& link_url, const QString& platform) {
    const ExternalLinkRecord record{post_title, link_text, link_url, platform};
    if (!links_grouped_by_title_) {
        external_link_queue.append(record);
        if (links_only()) {
            extracted_links_cache.append(record);
        }
    } else {
        // A link of the group on display (or waiting for its display time) goes first, so the
        // group stays whole; a link of a waiting group joins it; a new title waits at the end.
        const std::optional<QString> on_display = scheduled_external_link_
                                                      ? scheduled_external_link_->post_title
                                                      : _current_link_post_title;
        const bool waits =
            std::any_of(external_link_queue.cbegin(), external_link_queue.cend(),
                        [&](const ExternalLinkRecord& r) { return r.post_title == post_title; });
        if (!waits && on_display && *on_display == post_title) {
            external_link_queue.prepend(record);
        } else {
            insert_into_title_group(external_link_queue, record);
        }
        if (links_only()) {
            insert_into_title_group(extracted_links_cache, record);
        }
    }
    _try_process_next_external_link();
}

void LogPanel::insert_into_title_group(QList<ExternalLinkRecord>& records,
                                       const ExternalLinkRecord& record) {
    for (int i = records.size() - 1; i >= 0; --i) {
        if (records[i].post_title == record.post_title) {
            records.insert(i + 1, record);
            return;
        }
    }
    records.append(record);
}

int LogPanel::_external_link_delay_ms(bool only_links, bool download_active) {
    if (only_links) {
        return kOnlyLinksDelayMs;
    }
    if (download_active) {
        // Drawn anew for each record.
        return QRandomGenerator::global()->bounded(kPaneDelayMinMs, kPaneDelayMaxMs + 1);
    }
    return 0;
}

void LogPanel::_try_process_next_external_link() {
    if (_is_processing_external_link_queue || external_link_queue.isEmpty()) {
        return;
    }
    // A record still waiting while the busy mark is clear was taken before a new download or
    // a reset emptied the queue: it belongs to the earlier run and is not shown.
    if (external_link_timer_ != nullptr && external_link_timer_->isActive()) {
        external_link_timer_->stop();
        scheduled_external_link_.reset();
    }
    const bool only_links = links_only();
    if (!only_links && !show_external_links) {
        // No view can show them: they stay queued until one can.
        return;
    }
    _is_processing_external_link_queue = true;
    scheduled_external_link_ = external_link_queue.takeFirst();
    const int delay_ms =
        _external_link_delay_ms(only_links, !only_links && run_active_ && run_active_());
    if (external_link_timer_ == nullptr) {
        external_link_timer_ = new QTimer(this);
        external_link_timer_->setSingleShot(true);
        connect(external_link_timer_, &QTimer::timeout, this, &LogPanel::_on_external_link_timer);
    }
    external_link_timer_->start(delay_ms);
}

void LogPanel::_on_external_link_timer() {
    std::optional<ExternalLinkRecord> record = std::move(scheduled_external_link_);
    scheduled_external_link_.reset();
    if (!record) {
        return;
    }
    if (!_is_processing_external_link_queue) {
        // The queue was emptied while this record waited (see above).
        _try_process_next_external_link();
        return;
    }
    _display_and_schedule_next(*record);
}

void LogPanel::_display_and_schedule_next(const ExternalLinkRecord& record) {
    const QString line = _format_link_line(record);
    const bool only_links = links_only();
    if (only_links && links_grouped_by_title_) {
        const bool title_shown = std::any_of(
            shown_links_.cbegin(), shown_links_.cend(),
            [&](const ExternalLinkRecord& r) { return r.post_title == record.post_title; });
        insert_into_title_group(shown_links_, record);
        if (!title_shown) {
            Q_EMIT log_signal(HTML_PREFIX + title_separator_html());
            Q_EMIT log_signal(HTML_PREFIX + title_header_html(record.post_title));
            _current_link_post_title = record.post_title;
            Q_EMIT log_signal(line);
        } else if (_current_link_post_title == record.post_title) {
            Q_EMIT log_signal(line);
        } else {
            // A late link of a group shown above other groups: the view is drawn again so
            // that it joins its group.
            _draw_links_view(shown_links_, true);
            _current_link_post_title = shown_links_.last().post_title;
        }
    } else if (only_links) {
        if (!_current_link_post_title || *_current_link_post_title != record.post_title) {
            Q_EMIT log_signal(HTML_PREFIX + title_separator_html());
            Q_EMIT log_signal(HTML_PREFIX + title_header_html(record.post_title));
            _current_link_post_title = record.post_title;
        }
        Q_EMIT log_signal(line);
    } else if (show_external_links) {
        _append_to_external_log(line);
    }
    _is_processing_external_link_queue = false;
    _try_process_next_external_link();
}

void LogPanel::_append_to_external_log(const QString& line, const QString& /*separator*/) {
    if (external_log_output_ == nullptr || !external_log_output_->isVisible()) {
        return;
    }
    try {
        QScrollBar* bar = external_log_output_->verticalScrollBar();
        const bool follow = near_bottom(bar, kExternalLogFollowPx);
        external_log_output_->append(line);
        external_log_output_->append(QString());
        if (follow) {
            bar->setValue(bar->maximum());
        }
    } catch (const std::exception& error) {
        const QString error_text = QString::fromUtf8(error.what());
        const QString original = QStringLiteral("Original Message: %1").arg(line);
        Q_EMIT log_signal(
            QStringLiteral("GUI External Log Append Error: %1\n%2").arg(error_text, original));
        print_console(QStringLiteral("GUI External Log Error (Append): %1").arg(error_text),
                      original);
    }
}

// ---- External links pane ----

void LogPanel::update_external_links_setting(bool checked) {
    if (filter_view_ == FilterView::OnlyLinks || filter_view_ == FilterView::OnlyArchives) {
        if (external_log_output_ != nullptr) {
            external_log_output_->setVisible(false);
        }
        _give_log_area_to_stack();
        return;
    }
    show_external_links = checked;
    const auto banner = [this](const QString& title) {
        Q_EMIT log_signal(QString());
        Q_EMIT log_signal(kBannerBar);
        Q_EMIT log_signal(title);
        Q_EMIT log_signal(kBannerBar);
    };
    if (checked) {
        if (external_log_output_ != nullptr) {
            external_log_output_->setVisible(true);
        }
        if (log_splitter_ != nullptr) {
            const int half = height() / 2;
            log_splitter_->setSizes({half, half});
        }
        for (QTextEdit* view : {main_log_output_, external_log_output_}) {
            if (view != nullptr) {
                view->setMinimumHeight(50);
            }
        }
        banner(QStringLiteral("🔗 External Links Log Enabled"));
        if (external_log_output_ != nullptr) {
            external_log_output_->clear();
            external_log_output_->append(kExternalLinksHeader);
        }
        _try_process_next_external_link();
    } else {
        if (external_log_output_ != nullptr) {
            external_log_output_->setVisible(false);
        }
        _give_log_area_to_stack();
        for (QTextEdit* view : {main_log_output_, external_log_output_}) {
            if (view != nullptr) {
                view->setMinimumHeight(0);
            }
        }
        if (external_log_output_ != nullptr) {
            external_log_output_->clear();
        }
        banner(QStringLiteral("🔗 External Links Log Disabled"));
    }
}

// ---- Link search and export ----

void LogPanel::_filter_links_log() {
    if (!links_only() || main_log_output_ == nullptr) {
        return;
    }
    _draw_links_view(extracted_links_cache, false);
}

void LogPanel::_draw_links_view(const QList<ExternalLinkRecord>& records, bool live) {
    _ensure_log_view_hooks();
    const QString term = !live && link_search_input_ != nullptr
                             ? link_search_input_->text().trimmed().toLower()
                             : QString();
    main_log_output_->clear();

    std::deque<PendingLogLine> lines;
    std::optional<QString> last_title;
    for (const ExternalLinkRecord& record : records) {
        const bool match = term.isEmpty() || record.link_text.toLower().contains(term) ||
                           record.link_url.toLower().contains(term) ||
                           record.platform.toLower().contains(term);
        if (!match) {
            continue;
        }
        if (!last_title || *last_title != record.post_title) {
            lines.push_back({title_separator_html(), true});
            lines.push_back({title_header_html(record.post_title), true});
            last_title = record.post_title;
        }
        lines.push_back({_format_link_line(record), false});
    }
    _write_main_log_lines(lines.cbegin(), lines.cend());
    if (live) {
        QScrollBar* bar = main_log_output_->verticalScrollBar();
        bar->setValue(bar->maximum());
        return;
    }
    if (!main_log_output_->toPlainText().trimmed().isEmpty()) {
        main_log_output_->append(QString());
    }
    main_log_output_->verticalScrollBar()->setValue(0);
}

QString LogPanel::_links_export_text(const QList<ExternalLinkRecord>& records) {
    QString text;
    std::optional<QString> group_title;
    for (const ExternalLinkRecord& record : records) {
        if (!group_title || *group_title != record.post_title) {
            if (group_title) {
                text += QStringLiteral("\n") + kExportSeparator + QStringLiteral("\n\n");
            }
            text += QStringLiteral("Post Title: %1\n\n").arg(record.post_title);
            group_title = record.post_title;
        }
        text += QStringLiteral("  %1 - %2 - %3\n")
                    .arg(record.link_text, record.link_url, record.platform);
    }
    return text;
}

QMenu* LogPanel::log_context_menu(QTextEdit* view) {
    QMenu* menu = view->createStandardContextMenu();
    menu->addSeparator();
    QAction* save = menu->addAction(QStringLiteral("Save Log…"));
    save->setToolTip(QStringLiteral("Saves the whole text of this log to a file."));
    connect(save, &QAction::triggered, this, [this, view] { save_log(view); });
    return menu;
}

void LogPanel::save_log(QTextEdit* view) {
    const QString path = prompts().choose_save_file(
        window(), QStringLiteral("Save Log"), QStringLiteral("tolvex_log.txt"),
        QStringLiteral("Text Files (*.txt);;All Files (*)"));
    if (path.isEmpty()) {
        return;
    }
    if (view == main_log_output_) {
        while (!main_log_pending_.empty()) {
            _show_pending_main_log_lines();
        }
    }
    // Written beside the target and renamed over it, so a failed write leaves no half file.
    QSaveFile file(path);
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else {
        const QByteArray bytes = (view->toPlainText() + QLatin1Char('\n')).toUtf8();
        if (file.write(bytes) != bytes.size()) {
            error = file.errorString();
            file.cancelWriting();
        } else if (!file.commit()) {
            error = file.errorString();
        }
    }
    if (!error.isEmpty()) {
        Q_EMIT log_signal(QStringLiteral("❌ Could not save the log to %1: %2").arg(path, error));
        prompts().critical(window(), QStringLiteral("Save Log"),
                           QStringLiteral("Could not save the log to %1:\n%2").arg(path, error));
        return;
    }
    Q_EMIT log_signal(QStringLiteral("✅ Log saved to: %1").arg(path));
}

void LogPanel::_export_links_to_file() {
    const QString title = QStringLiteral("Export Links");
    if (!links_only()) {
        prompts().information(
            window(), title, QStringLiteral("Link export is only available in 'Only Links' mode."));
        return;
    }
    if (extracted_links_cache.isEmpty()) {
        prompts().information(window(), title, QStringLiteral("No links have been extracted yet."));
        return;
    }
    const QString path = prompts().choose_save_file(
        window(), QStringLiteral("Save Links"), QStringLiteral("extracted_links.txt"),
        QStringLiteral("Text Files (*.txt);;All Files (*)"));
    if (path.isEmpty()) {
        return;
    }
    // Written beside the target and renamed over it, so a failed write leaves no half file.
    QSaveFile file(path);
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else {
        const QByteArray bytes = _links_export_text(extracted_links_cache).toUtf8();
        if (file.write(bytes) != bytes.size()) {
            error = file.errorString();
            file.cancelWriting();
        } else if (!file.commit()) {
            error = file.errorString();
        }
    }
    if (!error.isEmpty()) {
        Q_EMIT log_signal(QStringLiteral("❌ Error exporting links: %1").arg(error));
        prompts().critical(window(), QStringLiteral("Export Error"),
                           QStringLiteral("Could not export links: %1").arg(error));
        return;
    }
    Q_EMIT log_signal(QStringLiteral("✅ Links successfully exported to: %1").arg(path));
    prompts().information(window(), QStringLiteral("Export Successful"),
                          QStringLiteral("Links exported to:\n%1").arg(path));
}

// ---- Progress lines ----

void LogPanel::update_progress_display(int total_posts, int processed_posts) {
    if (total_posts > 0) {
        const double percent = static_cast<double>(processed_posts) / total_posts * 100.0;
        progress_label_->setText(QStringLiteral("Progress: %1 / %2 posts (%3%)")
                                     .arg(processed_posts)
                                     .arg(total_posts)
                                     .arg(QString::number(percent, 'f', 1)));
    } else if (processed_posts > 0) {
        progress_label_->setText(
            QStringLiteral("Progress: Processing post %1...").arg(processed_posts));
    } else {
        progress_label_->setText(QStringLiteral("Progress: Starting..."));
    }
    if (total_posts > 0 || processed_posts > 0) {
        file_progress_label_->clear();
    }
}

void LogPanel::set_progress_text(const QString& text) {
    progress_label_->setText(text);
}

void LogPanel::clear_file_progress() {
    file_progress_label_->clear();
}

// ---- File progress line ----

std::optional<QString> LogPanel::_file_progress_text(const QString& filename,
                                                     const QVariant& progress) {
    switch (file_progress_form(progress)) {
        case FileProgressForm::absent:
            return QString();
        case FileProgressForm::bytes: {
            const ByteProgress pair = progress.value<ByteProgress>();
            if (pair.downloaded == 0 && pair.total == 0 && filename.isEmpty()) {
                return QString();
            }
            return pair_text(filename, pair.downloaded, pair.total);
        }
        case FileProgressForm::chunks: {
            const ChunkStatusList chunks = progress.value<ChunkStatusList>();
            if (chunks.isEmpty()) {
                return QStringLiteral("File: %1 - Initializing parts...").arg(filename);
            }
            double done = 0;
            double total = 0;
            double speed = 0;
            int active = 0;
            for (const ChunkStatus& chunk : chunks) {
                done += static_cast<double>(chunk.downloaded);
                total += static_cast<double>(chunk.total);
                if (chunk.active) {
                    ++active;
                    speed += chunk.speed_bps;
                }
            }
            return chunk_list_text(filename, done, total, active, speed);
        }
        case FileProgressForm::retry_wait: {
            const RetryWait wait = progress.value<RetryWait>();
            return QStringLiteral("File: %1 - waiting %2 s before attempt %3 of %4")
                .arg(filename)
                .arg(wait.seconds)
                .arg(wait.attempt)
                .arg(wait.attempts);
        }
        case FileProgressForm::other:
            break;
    }
    // Plain lists: two numbers are a (received, total) pair; maps are chunk records.
    if (progress.userType() != QMetaType::QVariantList) {
        return std::nullopt;
    }
    const QVariantList list = progress.toList();
    if (list.isEmpty()) {
        return QStringLiteral("File: %1 - Initializing parts...").arg(filename);
    }
    if (list.size() == 2 && is_number(list[0]) && is_number(list[1])) {
        const qint64 received = list[0].toLongLong();
        const qint64 total = list[1].toLongLong();
        if (received == 0 && total == 0 && filename.isEmpty()) {
            return QString();
        }
        return pair_text(filename, received, total);
    }
    double done = 0;
    double total = 0;
    double speed = 0;
    int active = 0;
    for (const QVariant& item : list) {
        if (item.userType() != QMetaType::QVariantMap) {
            return std::nullopt;
        }
        const QVariantMap chunk = item.toMap();
        done += map_number(chunk, "downloaded");
        total += map_number(chunk, "total");
        if (chunk.value(QStringLiteral("active")).toBool()) {
            ++active;
            speed += map_number(chunk, "speed_bps");
        }
    }
    return chunk_list_text(filename, done, total, active, speed);
}

void LogPanel::update_file_progress_display(const QString& filename, const QVariant& progress) {
    if (file_progress_label_ == nullptr) {
        return;
    }
    const std::optional<QString> text = _file_progress_text(filename, progress);
    if (!text) {
        return;
    }
    // A file's last figures (all its bytes) come when it is complete: the line is cleared
    // then, so it never shows a file that is no longer being fetched. (A file that failed
    // clears it with an absent value.)
    bool ended = false;
    if (!filename.isEmpty() && file_progress_form(progress) == FileProgressForm::bytes) {
        const ByteProgress pair = progress.value<ByteProgress>();
        ended = pair.total > 0 && pair.downloaded >= pair.total;
    }
    if (text->isEmpty() || ended) {
        file_progress_label_->clear();
    } else {
        file_progress_label_->setText(*text);
    }
}

// ---- Log view switch ----

void LogPanel::toggle_active_log_view() {
    show_log_view(current_log_view == QStringLiteral("progress"));
}

void LogPanel::show_log_view(bool missed) {
    current_log_view = missed ? QStringLiteral("missed_character") : QStringLiteral("progress");
    log_view_stack_->setCurrentIndex(missed ? 1 : 0);
    log_verbosity_toggle_button_->setText(missed ? CLOSED_EYE_ICON : EYE_ICON);
    log_verbosity_toggle_button_->setToolTip(
        missed ? QStringLiteral("Current View: Missed Character Log. Click to switch to "
                                "Progress Log.")
               : QStringLiteral("Current View: Progress Log. Click to switch to Missed "
                                "Character Log."));
    progress_log_label_->setText(missed ? QStringLiteral("🚫 Missed Character Log:")
                                        : kProgressLogTitle);
}
