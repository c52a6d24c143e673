// The main window under a flood of worker events.
//
// Builds the real window on the offscreen platform, has a worker thread send 100,000 progress
// events (with a file progress event every 25 lines and an outside link event every 50) into a
// session's event sink as fast as it can (delivered on the GUI thread in paced passes to the
// window's log panel, the one route of a download's events), and meanwhile lets a 5 ms
// single-shot timer measure how late the event loop runs it. Prints the lateness (median, 99th
// percentile, worst), the time until every line is shown and until every link is shown, and checks
// that the log holds every line in order.
//
// Meanwhile the progress bar and status line under the log follow a download's figures (new ones
// at every redraw, at most 4 a second), as they do while a download runs; --no-status leaves
// them idle.
//
// The same flood is then run against a reference: a window whose main log appends each line
// the moment it arrives (no slices), measured in the same run.
//
//   bench_log_flood [--lines N] [--no-reference] [--no-status]
#include "app/main_window.h"
#include "engine/base/worker_events.h"
#include "ui/download_status_panel.h"
#include "ui/log_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kTimerMs = 5;
constexpr int kFileProgressEvery = 25;
constexpr int kLinkEvery = 50;

QString flood_line(int i) {
    return QStringLiteral("   -> [PostWorker_%1] Saved 'file_%2.jpg' (post %3, %4 of 100000)")
        .arg(i % 8)
        .arg(i)
        .arg(100000 + i / 12)
        .arg(i);
}

struct Lateness {
    std::vector<double> samples_ms;

    double percentile(double p) const {
        if (samples_ms.empty()) {
            return 0;
        }
        std::vector<double> sorted = samples_ms;
        std::sort(sorted.begin(), sorted.end());
        const auto rank = static_cast<std::size_t>(std::ceil(p * sorted.size()));
        return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
    }
    double worst() const {
        return samples_ms.empty() ? 0 : *std::max_element(samples_ms.begin(), samples_ms.end());
    }
};

// A 5 ms single-shot timer, started again each time it fires; each firing records how much
// later than 5 ms after its start it ran.
class LatenessProbe {
  public:
    LatenessProbe() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double waited_ms = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            result_.samples_ms.push_back(std::max(0.0, waited_ms - kTimerMs));
            arm();
        });
    }
    void start() {
        result_.samples_ms.clear();
        arm();
    }
    Lateness stop() {
        timer_.stop();
        return result_;
    }

  private:
    void arm() {
        clock_.start();
        timer_.start(kTimerMs);
    }
    QTimer timer_;
    QElapsedTimer clock_;
    Lateness result_;
};

struct RunResult {
    Lateness lateness;
    double lines_shown_s = 0;
    double links_shown_s = 0;
    int lines_in_log = 0;
    bool in_order = false;
    int links_in_pane = 0;
};

void run_event_loop_until(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

RunResult run_flood(const QString& app_dir, int lines, bool reference, bool with_status) {
    MainWindowOptions options;
    options.app_dir = app_dir;
    MainWindow window(options);
    window.resize(1400, 900);
    window.show();
    window.form().external_links_checkbox()->setChecked(true);
    run_event_loop_until(
        [&window] { return window.log_panel()._pending_main_log_line_count() == 0; });

    // The route of a download session's events: its sink, delivering on the GUI thread in paced
    // passes, each event handled by the log panel as the controller routes it.
    LogPanel& panel = window.log_panel();
    int reference_lines = 0;
    const auto show_line = [&](const QString& line) {
        if (!reference) {
            panel.handle_main_log(line);
            return;
        }
        // Each line goes into the log the moment it arrives, with the same scroll rule.
        QScrollBar* bar = panel.main_log_output()->verticalScrollBar();
        panel.main_log_output()->append(line);
        if (bar->value() >= bar->maximum() - 30) {
            bar->setValue(bar->maximum());
        }
        ++reference_lines;
    };
    const WorkerEventSinkPtr events =
        make_worker_event_sink(&window, [&](const WorkerEvent& event) {
            switch (event.kind()) {
                case WorkerEventKind::Progress:
                    show_line(event.as_progress().message);
                    break;
                case WorkerEventKind::FileProgress:
                    panel.update_file_progress_display(event.as_file_progress().file_name,
                                                       event.as_file_progress().progress);
                    break;
                case WorkerEventKind::ExternalLink: {
                    const ExternalLinkEvent& link = event.as_external_link();
                    panel.handle_external_link_signal(link.post_title, link.link_text,
                                                      link.link_url, link.platform);
                    break;
                }
                default:
                    break;
            }
        });
    window.log_panel().main_log_output()->clear();
    window.log_panel().external_log_output()->clear();
    const int links = (lines + kLinkEvery - 1) / kLinkEvery;

    if (with_status) {
        // Figures that change at every redraw: the bar, the line and its text all move.
        auto redraws = std::make_shared<int>(0);
        window.log_panel().status_panel()->begin([redraws, lines] {
            const int n = ++*redraws;
            DownloadProgressFigures f;
            f.posts_total = lines / 12;
            f.posts_done = std::min(f.posts_total, n * 40);
            f.saved = n * 37;
            f.skipped = n / 3;
            f.failed = n / 50;
            f.bytes = static_cast<qint64>(n) * 3456789;
            f.bytes_per_second = 1234567.0 + n;
            f.seconds_left = 1000 - n;
            return f;
        });
    }

    LatenessProbe probe;
    QElapsedTimer clock;
    clock.start();
    probe.start();
    std::thread worker([&events, lines] {
        const WorkerEmitter emitter(events);
        for (int i = 0; i < lines; ++i) {
            emitter.progress(flood_line(i));
            if (i % kFileProgressEvery == 0) {
                emitter.file_progress(QStringLiteral("file_%1.jpg").arg(i),
                                      file_progress_bytes(i * 1024LL, 4 << 20));
            }
            if (i % kLinkEvery == 0) {
                emitter.emit_event(WorkerEvent::external_link(
                    QStringLiteral("Post %1").arg(i / 12), QStringLiteral("Part %1").arg(i),
                    QStringLiteral("https://files.example/%1").arg(i), QStringLiteral("Mega")));
            }
        }
    });

    RunResult result;
    const auto lines_shown = [&] {
        if (events->pending() != 0) {
            return false;
        }
        if (reference) {
            return reference_lines == lines;
        }
        return window.log_panel()._pending_main_log_line_count() == 0 &&
               window.log_panel().main_log_output()->document()->blockCount() >= lines;
    };
    run_event_loop_until(lines_shown);
    result.lines_shown_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    run_event_loop_until([&window] {
        return window.log_panel().external_link_queue.isEmpty() &&
               !window.log_panel()._is_processing_external_link_queue;
    });
    result.links_shown_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    result.lateness = probe.stop();
    worker.join();
    events->close();

    QTextDocument* log = window.log_panel().main_log_output()->document();
    result.lines_in_log = log->blockCount();
    result.in_order = result.lines_in_log == lines;
    int i = 0;
    for (QTextBlock block = log->begin(); block.isValid() && result.in_order;
         block = block.next(), ++i) {
        result.in_order = block.text() == flood_line(i);
    }
    // Each link is its line and an empty line.
    result.links_in_pane = (window.log_panel().external_log_output()->document()->blockCount()) / 2;
    (void)links;
    return result;
}

Lateness idle_lateness(int milliseconds) {
    LatenessProbe probe;
    QElapsedTimer clock;
    clock.start();
    probe.start();
    run_event_loop_until([&clock, milliseconds] { return clock.elapsed() >= milliseconds; });
    return probe.stop();
}

void print_run(const char* name, const RunResult& r, int lines) {
    std::printf("%-34s p50 %7.1f ms   p99 %7.1f ms   worst %7.1f ms   (%zu firings)\n", name,
                r.lateness.percentile(0.50), r.lateness.percentile(0.99), r.lateness.worst(),
                r.lateness.samples_ms.size());
    std::printf("%-34s every line shown after %.2f s, every link after %.2f s\n", "",
                r.lines_shown_s, r.links_shown_s);
    std::printf("%-34s log holds %d of %d lines%s; pane holds %d links\n", "", r.lines_in_log,
                lines, r.in_order ? ", in order" : ", NOT IN ORDER", r.links_in_pane);
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 100000;
    bool with_reference = true;
    bool with_status = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            lines = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-reference") == 0) {
            with_reference = false;
        } else if (std::strcmp(argv[i], "--no-status") == 0) {
            with_status = false;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Settings and Known.txt in a temporary folder: the benchmark leaves the user's alone.
    QTemporaryDir temp;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, temp.filePath("settings"));
    const QString app_dir = temp.filePath(QStringLiteral("app"));
    QDir().mkpath(app_dir);

    const int file_events = (lines + kFileProgressEvery - 1) / kFileProgressEvery;
    const int link_events = (lines + kLinkEvery - 1) / kLinkEvery;
    std::printf(
        "flood: %d progress, %d file_progress, %d external_link events; "
        "lateness of a %d ms timer\n\n",
        lines, file_events, link_events, kTimerMs);

    const Lateness idle = idle_lateness(1000);
    std::printf("%-34s p50 %7.1f ms   p99 %7.1f ms   worst %7.1f ms   (%zu firings)\n",
                "idle window (no events)", idle.percentile(0.50), idle.percentile(0.99),
                idle.worst(), idle.samples_ms.size());

    const RunResult window = run_flood(app_dir, lines, false, with_status);
    print_run("window (lines shown in slices)", window, lines);
    bool ok = window.in_order && window.links_in_pane == link_events;

    if (with_reference) {
        const RunResult reference = run_flood(app_dir, lines, true, false);
        print_run("reference (each line at once)", reference, lines);
        if (window.lateness.worst() > 0) {
            std::printf("\nworst lateness: reference / window = %.1f\n",
                        reference.lateness.worst() / window.lateness.worst());
        }
    }
    if (!ok) {
        std::printf("\nFAILED: the log or the pane is missing entries\n");
    }
    return ok ? 0 : 1;
}
