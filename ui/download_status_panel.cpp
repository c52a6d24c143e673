/*
 * Shows one download at a time as a bar and a line of text. From begin on, a timer pulls figures
 * from the stored sampler and _show paints them; finish and clear stop the timer and drop the
 * sampler, so a later refresh does nothing. finish also keeps the byte count that replace_summary
 * builds its line from, and the folder that the button opens.
 */
#include "ui/download_status_panel.h"

#include "ui/accessibility.h"
#include "ui/prompts.h"
#include "ui/widget_fit.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

DownloadStatusPanel::DownloadStatusPanel(std::function<WindowPrompts&()> prompts, QWidget* parent)
    : QWidget(parent), prompts_(std::move(prompts)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(2);

    progress_bar_ = new QProgressBar(this);
    // A range of 0 to 1 at value 0 gives an empty bar at rest; 0 to 0 would make Qt draw the
    // moving busy bar.
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
    progress_bar_->setTextVisible(false);
    progress_bar_->setAccessibleName(QStringLiteral("Download progress"));
    progress_bar_->setMaximumHeight(10);
    progress_bar_->setToolTip(
        QStringLiteral("Posts done of the total; it moves to and fro until the total is known."));
    layout->addWidget(progress_bar_);

    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    status_label_ = new ElidedLabel(QString(), this);
    status_label_->setToolTip(
        QStringLiteral("Posts done, files saved / skipped / failed, bytes received, the speed "
                       "over the last seconds and the time left."));
    // A long line ends in "…" rather than widening the window.
    status_label_->setMinimumWidth(1);
    // Ignored makes the layout disregard the width the text asks for; with stretch 1 the label
    // takes what the button leaves.
    status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(status_label_, 1);
    open_folder_button_ = new QPushButton(QStringLiteral("📂 Open Folder"), this);
    open_folder_button_->setToolTip(QStringLiteral("Opens the download folder."));
    open_folder_button_->setVisible(false);
    fit_button_width(open_folder_button_, {open_folder_button_->text()});
    row->addWidget(open_folder_button_);
    layout->addLayout(row);

    timer_ = new QTimer(this);
    timer_->setInterval(REDRAW_INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, &DownloadStatusPanel::refresh);
    connect(open_folder_button_, &QPushButton::clicked, this, &DownloadStatusPanel::_open_folder);
}

void DownloadStatusPanel::begin(Sampler sample) {
    sample_ = std::move(sample);
    folder_.clear();
    open_folder_button_->setVisible(false);
    progress_bar_->setRange(0, 0);  // busy until the total is known
    status_label_->setText(QStringLiteral("Starting..."));
    // The first figures are drawn at once, as the timer's first tick comes a whole interval later.
    // With an empty sampler "Starting..." stays.
    refresh();
    timer_->start();
}

void DownloadStatusPanel::refresh() {
    // Calling an empty std::function throws, and the sampler is empty before begin and after
    // finish or clear.
    if (!sample_) {
        return;
    }
    _show(sample_());
}

void DownloadStatusPanel::_show(const DownloadProgressFigures& figures) {
    if (figures.total_known()) {
        if (progress_bar_->maximum() != figures.posts_total) {
            progress_bar_->setRange(0, figures.posts_total);
        }
        // QProgressBar ignores a value outside its range, so 43 done of 40 is cut to 40 instead of
        // leaving the bar at its old place.
        progress_bar_->setValue(std::min(figures.posts_done, figures.posts_total));
    } else if (progress_bar_->maximum() != 0) {
        progress_bar_->setRange(0, 0);
    }
    const QString text = progress_line_text(figures);
    // Equal text is skipped, so listeners of line_shown hear only changes.
    if (status_label_->text() != text) {
        status_label_->setText(text);
        // The bar's value is the posts done; its description the whole line, for a screen
        // reader (at the pace of the redraws).
        progress_bar_->setAccessibleDescription(text);
        Q_EMIT line_shown(text);
    }
    ++redraw_count_;
}

void DownloadStatusPanel::finish(const DownloadProgressFigures& figures, const QString& summary,
                                 const QString& folder) {
    // The timer and sampler go first, so that no later tick paints over the summary.
    timer_->stop();
    sample_ = nullptr;
    // At least 1, because a total of 0 would turn the bar busy again. An unknown total fills the
    // bar (0 gives 1 of 1); a known one keeps its share, such as 30 of 40.
    const int total = std::max(1, figures.posts_total);
    progress_bar_->setRange(0, total);
    progress_bar_->setValue(figures.total_known() ? std::min(figures.posts_done, total) : total);
    end_bytes_ = figures.bytes;
    // Both values go in with one arg call, so a "%2" inside the summary stays as it is.
    const QString line = QStringLiteral("%1 · %2").arg(summary, format_byte_count(end_bytes_));
    status_label_->setText(line);
    progress_bar_->setAccessibleDescription(line);
    Q_EMIT line_shown(line);
    accessibility::announce(status_label_, summary);
    folder_ = folder;
    // The folder is looked up on disk once, here; a missing one keeps the button hidden.
    open_folder_button_->setVisible(!folder_.isEmpty() && QDir(folder_).exists());
}

void DownloadStatusPanel::replace_summary(const QString& summary) {
    const QString line = QStringLiteral("%1 · %2").arg(summary, format_byte_count(end_bytes_));
    status_label_->setText(line);
    progress_bar_->setAccessibleDescription(line);
}

void DownloadStatusPanel::clear() {
    timer_->stop();
    sample_ = nullptr;
    folder_.clear();
    progress_bar_->setRange(0, 1);
    progress_bar_->setValue(0);
    status_label_->clear();
    progress_bar_->setAccessibleDescription(QString());
    open_folder_button_->setVisible(false);
}

void DownloadStatusPanel::_open_folder() {
    if (folder_.isEmpty()) {
        return;
    }
    // The opener is started and left to run: the window never waits for it.
    if (!prompts_().open_url(QUrl::fromLocalFile(folder_))) {
        Q_EMIT log_signal(QStringLiteral("⚠️ Could not open the folder '%1'.").arg(folder_));
    }
}
