// Log views: the main log, the missed-character log, the external-links pane and its display
// queue, link search and export, the file progress line and the log view switch.
//
// The main log takes every line of the window and of the engine. A download can send tens of
// thousands of lines within a second; appending each one as it comes would keep the event loop
// busy for as long as that takes. So the first lines of a turn of the event loop are shown at
// once, and the rest wait in order and are shown in slices, each slice one edit of the
// document with the widget's painting held back, at most a few milliseconds per turn.
#include "app/downloader_app.h"
#include "engine/content_scan.h"
#include "engine/worker_events.h"

#include <QButtonGroup>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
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

}  // namespace

// ---- Main log ----

void DownloaderApp::_ensure_log_view_hooks() {
    if (main_log_slice_timer_ != nullptr) {
        return;
    }
    main_log_slice_timer_ = new QTimer(this);
    main_log_slice_timer_->setSingleShot(true);
    main_log_slice_timer_->setInterval(0);
    connect(main_log_slice_timer_, &QTimer::timeout, this,
            &DownloaderApp::_show_pending_main_log_lines);
    if (main_log_output != nullptr) {
        // The logs are read-only: an undo history of every line would only cost memory.
        main_log_output->document()->setUndoRedoEnabled(false);
        // Clearing the log (a new download, a mode change, a search) also drops the lines
        // logged before it that are still waiting to be shown.
        connect(main_log_output, &QTextEdit::textChanged, this, [this]() {
            if (!main_log_writing_ && main_log_output->document()->isEmpty()) {
                main_log_pending_.clear();
                main_log_output->setUpdatesEnabled(true);
            }
        });
        // The log follows its newest line unless the reader has scrolled up to earlier ones.
        // The shown window lays its document out a little later than the write that grew it,
        // so the range grows after the write: where the reader left the bar decides, and a
        // later growth of the range still takes a following log to its end.
        QScrollBar* bar = main_log_output->verticalScrollBar();
        connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
            main_log_following_ = value >= bar->maximum() - kMainLogFollowPx;
        });
        connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
            if (main_log_following_) {
                bar->setValue(maximum);
            }
        });
    }
    for (QTextEdit* view : {missed_character_log_output, external_log_output}) {
        if (view != nullptr) {
            view->document()->setUndoRedoEnabled(false);
        }
    }
}

void DownloaderApp::_start_main_log_slice_timer() {
    if (!main_log_slice_timer_->isActive()) {
        main_log_slice_timer_->start();
    }
}

template <typename Iterator>
void DownloaderApp::_write_main_log_lines(Iterator first, Iterator last) {
    QTextDocument* document = main_log_output->document();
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
            main_log_output->append(it->text);
        }
    }
    edit.endEditBlock();
    main_log_writing_ = false;
}

void DownloaderApp::handle_main_log(const QString& message) {
    if (main_log_output == nullptr) {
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

    QScrollBar* bar = main_log_output->verticalScrollBar();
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

void DownloaderApp::_show_pending_main_log_lines() {
    main_log_turn_clock_.invalidate();
    if (main_log_output == nullptr) {
        return;
    }
    if (main_log_pending_.empty()) {
        main_log_output->setUpdatesEnabled(true);
        return;
    }
    QScrollBar* bar = main_log_output->verticalScrollBar();
    const bool follow = main_log_following_;
    QElapsedTimer clock;
    clock.start();
    // Painting the log after every slice would cost as much as the slice; a few frames a
    // second are enough to watch a flood go by.
    if (!main_log_repaint_clock_.isValid()) {
        main_log_repaint_clock_.start();
    }
    main_log_output->setUpdatesEnabled(false);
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
        main_log_output->setUpdatesEnabled(true);
        main_log_repaint_clock_.start();
    }
    if (!main_log_pending_.empty()) {
        _start_main_log_slice_timer();
    }
}

// ---- Missed-character log ----

std::optional<QString> DownloaderApp::_extract_key_term_from_title(const QString& title) const {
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

void DownloaderApp::handle_missed_character_post(const QString& post_title,
                                                 const QString& /*reason*/) {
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

void DownloaderApp::_refresh_missed_character_log() {
    if (missed_character_log_output == nullptr) {
        return;
    }
    _ensure_log_view_hooks();
    QStringList terms = missed_key_terms_buffer;
    std::stable_sort(terms.begin(), terms.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    missed_character_log_output->clear();
    // Each paragraph gets its alignment set: a new paragraph would otherwise take over the
    // alignment of the one before it, and markup appended into it loses its own.
    const auto append = [this](const QString& text, Qt::Alignment alignment) {
        missed_character_log_output->append(text);
        QTextCursor line(missed_character_log_output->document());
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
    missed_character_log_output->verticalScrollBar()->setValue(0);
}

// ---- External links: queue and display ----

QString DownloaderApp::_format_link_line(const ExternalLinkRecord& record) {
    return format_link_line(record.link_text, record.link_url, record.platform);
}

void DownloaderApp::handle_external_link_signal(const QString& post_title, const QString& link_text,
                                                const QString& link_url, const QString& platform) {
    const ExternalLinkRecord record{post_title, link_text, link_url, platform};
    external_link_queue.append(record);
    if (radio_only_links != nullptr && radio_only_links->isChecked()) {
        extracted_links_cache.append(record);
    }
    _try_process_next_external_link();
}

int DownloaderApp::_external_link_delay_ms(bool only_links, bool download_active) {
    if (only_links) {
        return kOnlyLinksDelayMs;
    }
    if (download_active) {
        // Drawn anew for each record.
        return QRandomGenerator::global()->bounded(kPaneDelayMinMs, kPaneDelayMaxMs + 1);
    }
    return 0;
}

void DownloaderApp::_try_process_next_external_link() {
    if (_is_processing_external_link_queue || external_link_queue.isEmpty()) {
        return;
    }
    // A record still waiting while the busy mark is clear was taken before a new download or
    // a reset emptied the queue: it belongs to the earlier run and is not shown.
    if (external_link_timer_ != nullptr && external_link_timer_->isActive()) {
        external_link_timer_->stop();
        scheduled_external_link_.reset();
    }
    const bool only_links = radio_only_links != nullptr && radio_only_links->isChecked();
    if (!only_links && !show_external_links) {
        // No view can show them: they stay queued until one can.
        return;
    }
    _is_processing_external_link_queue = true;
    scheduled_external_link_ = external_link_queue.takeFirst();
    const int delay_ms = _external_link_delay_ms(only_links, !only_links && _is_download_active());
    if (external_link_timer_ == nullptr) {
        external_link_timer_ = new QTimer(this);
        external_link_timer_->setSingleShot(true);
        connect(external_link_timer_, &QTimer::timeout, this,
                &DownloaderApp::_on_external_link_timer);
    }
    external_link_timer_->start(delay_ms);
}

void DownloaderApp::_on_external_link_timer() {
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

void DownloaderApp::_display_and_schedule_next(const ExternalLinkRecord& record) {
    const QString line = _format_link_line(record);
    const bool only_links = radio_only_links != nullptr && radio_only_links->isChecked();
    if (only_links) {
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

void DownloaderApp::_append_to_external_log(const QString& line, const QString& /*separator*/) {
    if (external_log_output == nullptr || !external_log_output->isVisible()) {
        return;
    }
    try {
        QScrollBar* bar = external_log_output->verticalScrollBar();
        const bool follow = near_bottom(bar, kExternalLogFollowPx);
        external_log_output->append(line);
        external_log_output->append(QString());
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
    const auto banner = [this](const QString& title) {
        Q_EMIT log_signal(QString());
        Q_EMIT log_signal(kBannerBar);
        Q_EMIT log_signal(title);
        Q_EMIT log_signal(kBannerBar);
    };
    if (checked) {
        if (external_log_output != nullptr) {
            external_log_output->setVisible(true);
        }
        if (log_splitter != nullptr) {
            const int half = height() / 2;
            log_splitter->setSizes({half, half});
        }
        for (QTextEdit* view : {main_log_output, external_log_output}) {
            if (view != nullptr) {
                view->setMinimumHeight(50);
            }
        }
        banner(QStringLiteral("🔗 External Links Log Enabled"));
        if (external_log_output != nullptr) {
            external_log_output->clear();
            external_log_output->append(QStringLiteral("🔗 External Links Found:"));
        }
        _try_process_next_external_link();
    } else {
        if (external_log_output != nullptr) {
            external_log_output->setVisible(false);
        }
        _give_log_area_to_stack();
        for (QTextEdit* view : {main_log_output, external_log_output}) {
            if (view != nullptr) {
                view->setMinimumHeight(0);
            }
        }
        if (external_log_output != nullptr) {
            external_log_output->clear();
        }
        banner(QStringLiteral("🔗 External Links Log Disabled"));
    }
}

// ---- Link search and export ----

void DownloaderApp::_filter_links_log() {
    if (radio_only_links == nullptr || !radio_only_links->isChecked() ||
        main_log_output == nullptr) {
        return;
    }
    _ensure_log_view_hooks();
    const QString term =
        link_search_input != nullptr ? link_search_input->text().trimmed().toLower() : QString();
    main_log_output->clear();

    std::deque<PendingLogLine> lines;
    std::optional<QString> last_title;
    for (const ExternalLinkRecord& record : extracted_links_cache) {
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
    if (!main_log_output->toPlainText().trimmed().isEmpty()) {
        main_log_output->append(QString());
    }
    main_log_output->verticalScrollBar()->setValue(0);
}

QString DownloaderApp::_links_export_text(const QList<ExternalLinkRecord>& records) {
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

void DownloaderApp::_export_links_to_file() {
    const QString title = QStringLiteral("Export Links");
    if (radio_only_links == nullptr || !radio_only_links->isChecked()) {
        prompts().information(
            this, title, QStringLiteral("Link export is only available in 'Only Links' mode."));
        return;
    }
    if (extracted_links_cache.isEmpty()) {
        prompts().information(this, title, QStringLiteral("No links have been extracted yet."));
        return;
    }
    const QString path = prompts().choose_save_file(
        this, QStringLiteral("Save Links"), QStringLiteral("extracted_links.txt"),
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
        prompts().critical(this, QStringLiteral("Export Error"),
                           QStringLiteral("Could not export links: %1").arg(error));
        return;
    }
    Q_EMIT log_signal(QStringLiteral("✅ Links successfully exported to: %1").arg(path));
    prompts().information(this, QStringLiteral("Export Successful"),
                          QStringLiteral("Links exported to:\n%1").arg(path));
}

// ---- File progress line ----

std::optional<QString> DownloaderApp::_file_progress_text(const QString& filename,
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

void DownloaderApp::update_file_progress_display(const QString& filename,
                                                 const QVariant& progress) {
    if (file_progress_label == nullptr) {
        return;
    }
    const std::optional<QString> text = _file_progress_text(filename, progress);
    if (!text) {
        return;
    }
    if (text->isEmpty()) {
        file_progress_label->clear();
    } else {
        file_progress_label->setText(*text);
    }
}

// ---- Log view switch ----

void DownloaderApp::toggle_active_log_view() {
    const bool to_missed = current_log_view == QStringLiteral("progress");
    current_log_view = to_missed ? QStringLiteral("missed_character") : QStringLiteral("progress");
    if (log_view_stack != nullptr) {
        log_view_stack->setCurrentIndex(to_missed ? 1 : 0);
    }
    if (log_verbosity_toggle_button != nullptr) {
        log_verbosity_toggle_button->setText(to_missed ? CLOSED_EYE_ICON : EYE_ICON);
        log_verbosity_toggle_button->setToolTip(
            to_missed ? QStringLiteral("Current View: Missed Character Log. Click to switch to "
                                       "Progress Log.")
                      : QStringLiteral("Current View: Progress Log. Click to switch to Missed "
                                       "Character Log."));
    }
    if (progress_log_label != nullptr) {
        progress_log_label->setText(to_missed ? QStringLiteral("🚫 Missed Character Log:")
                                              : QStringLiteral("📜 Progress Log:"));
    }
}
