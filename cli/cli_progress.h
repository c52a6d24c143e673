#pragma once

// tolvex-cli's progress line: on a terminal, one line on standard error with where the download
// stands (engine/session/download_progress.h), redrawn in place at most 4 times a second and
// cleared at the end. The log lines on standard output clear it before they are written (the
// terminal may show both streams), and the next redraw brings it back under them.

#include "engine/base/worker_events.h"
#include "engine/session/download_progress.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class DownloadSession;

// Shortest time between two redraws: at most 4 a second.
inline constexpr int CLI_PROGRESS_REDRAW_MS = 250;

class CliProgressLine : public QObject {
    Q_OBJECT
  public:
    // `fd`: where the line goes (standard error).
    explicit CliProgressLine(int fd, QObject* parent = nullptr);
    ~CliProgressLine() override;

    // Follows the session until finish(): draws at once, then every CLI_PROGRESS_REDRAW_MS.
    void follow(DownloadSession* session);
    // Stops the redraws and clears the line (for good).
    void finish();

    // Clears the line if it is shown; the next redraw brings it back. For the writers of other
    // output to the same terminal.
    void erase();

  private:
    void _redraw();
    void _on_file_progress(const QString& file_name, const QVariant& progress);
    void _write(const QByteArray& bytes) const;
    int _columns() const;

    int fd_;
    DownloadSession* session_ = nullptr;
    SessionProgressMeter meter_;
    QElapsedTimer clock_;
    QTimer timer_;
    bool shown_ = false;
    // Files waiting out a back-off before their next attempt: the wait, and when it ends (on
    // the line's clock).
    struct Wait {
        RetryWait wait;
        qint64 ends_ms = 0;
    };
    QMap<QString, Wait> waiting_;
};

// The line of the running program, if any: print_out() erases it before writing.
void set_active_progress_line(CliProgressLine* line);
CliProgressLine* active_progress_line();
