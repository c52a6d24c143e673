#pragma once

// Under the log: a progress bar and one status line with where the download stands (posts done
// of the total, with a busy bar until the total is known; files saved, skipped and failed;
// bytes; speed; time left), redrawn from a sampler at most 4 times a second; at the end, the
// summary of the download and an "📂 Open Folder" button that opens its folder with the
// desktop's opener (never waiting for it).
//
// The panel knows nothing of sessions: the window gives it a function that returns the figures
// of now, and the end's figures and summary.

#include "engine/session/download_progress.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class WindowPrompts;

class DownloadStatusPanel : public QWidget {
    Q_OBJECT

  public:
    // Shortest time between two redraws: at most 4 a second.
    static constexpr int REDRAW_INTERVAL_MS = 250;

    using Sampler = std::function<DownloadProgressFigures()>;

    DownloadStatusPanel(std::function<WindowPrompts&()> prompts, QWidget* parent);

    // A download begins: the bar turns busy and the figures come from `sample`, now and then
    // every REDRAW_INTERVAL_MS.
    void begin(Sampler sample);
    // Redraws from the sampler now (the timer's work).
    void refresh();
    // The download ended: no more redraws; the bar shows the end, the line the summary and the
    // bytes received; with a folder, the Open Folder button opens it.
    void finish(const DownloadProgressFigures& figures, const QString& summary,
                const QString& folder);
    // After the end: the summary changes (the retry of the failed files ended), the bytes and
    // the bar stay.
    void replace_summary(const QString& summary);
    // Back to empty (Reset, a download that could not be launched, a new Start).
    void clear();

    QProgressBar* progress_bar() const { return progress_bar_; }
    QLabel* status_label() const { return status_label_; }
    QPushButton* open_folder_button() const { return open_folder_button_; }
    // How often the line was redrawn (for tests of the pace).
    int redraw_count() const { return redraw_count_; }

  Q_SIGNALS:
    // Lines the panel logs itself (a folder the opener refused).
    void log_signal(const QString& message);
    // The status line shows a new text (at the pace of the redraws; empty when cleared).
    void line_shown(const QString& line);

  private:
    void _show(const DownloadProgressFigures& figures);
    void _open_folder();

    std::function<WindowPrompts&()> prompts_;
    Sampler sample_;
    QTimer* timer_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* open_folder_button_ = nullptr;
    QString folder_;
    qint64 end_bytes_ = 0;  // the bytes the end showed
    int redraw_count_ = 0;
};
