#include "cli/cli_progress.h"

#include "engine/download_session.h"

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

void CliProgressLine::_redraw() {
    if (session_ == nullptr) {
        return;
    }
    QString text = progress_line_text(meter_.sample(*session_, clock_.elapsed()));
    // A line longer than the terminal would wrap, and the next redraw could not go back over it.
    const int columns = _columns();
    if (columns > 1 && text.size() >= columns) {
        text = text.left(columns - 2) + QChar(0x2026);
    }
    _write(ERASE_LINE + text.toUtf8());
    shown_ = true;
}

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

int CliProgressLine::_columns() const {
    struct winsize size = {};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}
