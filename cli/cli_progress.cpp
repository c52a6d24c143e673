/*
 * Keeps one status line up to date on a file descriptor while a download session runs. Progress
 * signals only update the meter and the table of waiting files; the text is built and written in
 * the redraws, which follow() starts and the timer repeats. The flag shown_ records whether text
 * is on the line, so erase() writes nothing when the line is already clear. finish() stops the
 * timer and detaches from the session before erasing, so nothing draws the line again.
 */
#include "cli/cli_progress.h"

#include "engine/session/download_session.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Back to the start of the line, and the line emptied.
const QByteArray ERASE_LINE = QByteArrayLiteral("\r\x1b[2K");

CliProgressLine* g_active_line = nullptr;

}  // namespace

void set_active_progress_line(CliProgressLine* line) {
    g_active_line = line;
}

CliProgressLine* active_progress_line() {
    return g_active_line;
}

CliProgressLine::CliProgressLine(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    timer_.setInterval(CLI_PROGRESS_REDRAW_MS);
    connect(&timer_, &QTimer::timeout, this, &CliProgressLine::_redraw);
}

CliProgressLine::~CliProgressLine() {
    finish();
}

void CliProgressLine::follow(DownloadSession* session) {
    session_ = session;
    clock_.start();
    meter_ = SessionProgressMeter(0);
    connect(session, &DownloadSession::overall_progress_signal, this,
            [this](int total, int done) { meter_.on_posts(total, done); });
    connect(session, &DownloadSession::file_progress_signal, this,
            &CliProgressLine::_on_file_progress);
    // A session destroyed early makes later redraws return at once and keeps finish() from
    // disconnecting a dead object.
    connect(session, &QObject::destroyed, this, [this] { session_ = nullptr; });
    _redraw();
    timer_.start();
}

void CliProgressLine::finish() {
    timer_.stop();
    if (session_ != nullptr) {
        disconnect(session_, nullptr, this, nullptr);
        session_ = nullptr;
    }
    erase();
}

void CliProgressLine::erase() {
    if (shown_) {
        _write(ERASE_LINE);
        shown_ = false;
    }
}

void CliProgressLine::_on_file_progress(const QString& file_name, const QVariant& progress) {
    meter_.on_file_progress(file_name, progress);
    if (file_progress_form(progress) == FileProgressForm::retry_wait) {
        const RetryWait wait = progress.value<RetryWait>();
        // The end is a time on clock_: a 5 s wait reported at 12000 ms ends at 17000.
        waiting_[file_name] = Wait{wait, clock_.elapsed() + wait.seconds * qint64(1000)};
    } else if (!file_name.isEmpty()) {
        waiting_.remove(file_name);  // the file goes on (or has ended)
    }
}

void CliProgressLine::_redraw() {
    if (session_ == nullptr) {
        return;
    }
    const DownloadProgressFigures figures = meter_.sample(*session_, clock_.elapsed());
    // A file waiting before its next attempt says so, with the seconds still to wait.
    QString waiting;
    const qint64 now = clock_.elapsed();
    // Expired waits are dropped on the way to the first live one in file name order, the only one
    // shown.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->ends_ms <= now) {
            it = waiting_.erase(it);
            continue;
        }
        // Seconds are rounded up: 2300 ms left gives 3299 / 1000 = 3, and a live wait never shows
        // 0.
        waiting = QStringLiteral("'%1' waiting %2 s before attempt %3 of %4")
                      .arg(it.key())
                      .arg((it->ends_ms - now + 999) / 1000)
                      .arg(it->wait.attempt)
                      .arg(it->wait.attempts);
        break;
    }
    // A line longer than the terminal would wrap, and the next redraw could not go back over it:
    // it keeps one column free, and drops its least useful parts first.
    const int columns = _columns();
    const QString text = progress_line_fitting(
        figures, [columns](const QString& line) { return columns <= 1 || line.size() < columns; },
        waiting);
    _write(ERASE_LINE + text.toUtf8());
    shown_ = true;
}

// Continues after partial writes and interrupted calls; on another error the rest of the line is
// dropped without a report.
void CliProgressLine::_write(const QByteArray& bytes) const {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += n;
    }
}

// Asked at each redraw, so a resized terminal is followed; 80 stands in when no width is
// available.
int CliProgressLine::_columns() const {
    struct winsize size = {};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}
