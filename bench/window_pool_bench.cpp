// The main window while it downloads a large creator on the post pool: a creator of 2,000
// posts with 3 small files each, 200 post workers, from the fake HTTPS site. The real window
// (offscreen) is started with its Start button, its dialogs answered with their accepting
// button; meanwhile a 5 ms single-shot timer measures how late the event loop runs it. Prints
// the lateness (median, 99th percentile, worst) for the whole download and for the file phase
// alone, the wall time, and checks that every file arrived and the window ended idle with the
// finish summary. The lateness of the idle window is measured first, in the same run.
//
// The fake site runs in a child process (this program started again with --serve), so the
// window's process does only the download.
//
//   build/bench/bench_window_pool [posts=2000] [files_per_post=3] [workers=200] [file_kib=2]

#include "app/main_window.h"
#include "bench/bench_creator.h"
#include "engine/base/thread_pool.h"
#include "net/http_client.h"
#include "tests/support/fake_site_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::count_files;

constexpr int kTimerMs = 5;

struct Settings {
    int posts = 2000;
    int files_per_post = 3;
    int workers = 200;
    int file_kib = 2;
};

Settings parse(const QStringList& args) {
    Settings s;
    const QStringList numbers = args.mid(1).filter(QRegularExpression("^[0-9]+$"));
    if (numbers.size() > 0) {
        s.posts = numbers[0].toInt();
    }
    if (numbers.size() > 1) {
        s.files_per_post = numbers[1].toInt();
    }
    if (numbers.size() > 2) {
        s.workers = numbers[2].toInt();
    }
    if (numbers.size() > 3) {
        s.file_kib = numbers[3].toInt();
    }
    return s;
}

// The child: the fake site with the posts and their files, until its standard input closes.
int serve(const Settings& s) {
    test_support::FakeSiteServer server;
    QJsonArray posts;
    for (int id = 1; id <= s.posts; ++id) {
        test_support::PostJson post(QString::number(id));
        post.title(QStringLiteral("Post %1").arg(id));
        for (int f = 0; f < s.files_per_post; ++f) {
            const QString path = QStringLiteral("/w/%1/p%1_%2.bin").arg(id).arg(f);
            // Content of its own for every file (the generated files of the fake site are
            // windows into one pattern, and a few thousand of them share some windows, which
            // the download rightly skips as duplicates).
            QByteArray content = path.toUtf8();
            while (content.size() < s.file_kib * 1024) {
                content += content;
            }
            content.truncate(s.file_kib * 1024);
            server.add_file(QStringLiteral("/data") + path, content);
            const QString name = QStringLiteral("p%1_%2.bin").arg(id).arg(f);
            if (f == 0) {
                post.file(name, path);
            } else {
                post.attachment(name, path);
            }
        }
        posts << post.json();
    }
    server.set_posts("patreon", "42", posts);
    std::printf("PORT %d\nCA %s\n", server.port(),
                qPrintable(test_support::FakeSiteServer::ca_file()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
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
// later than 5 ms after its start it ran, and when (for the phases).
class LatenessProbe {
  public:
    LatenessProbe() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double waited_ms = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            samples_.push_back({since_.elapsed(), std::max(0.0, waited_ms - kTimerMs)});
            arm();
        });
    }
    void start() {
        samples_.clear();
        since_.start();
        arm();
    }
    void stop() { timer_.stop(); }
    // The samples taken from `from_ms` on (since start()).
    Lateness from(qint64 from_ms) const {
        Lateness l;
        for (const auto& [at, late] : samples_) {
            if (at >= from_ms) {
                l.samples_ms.push_back(late);
            }
        }
        return l;
    }

    // The latest firings, worst first, with when they came (ms since start()).
    std::vector<std::pair<qint64, double>> worst_firings(std::size_t count) const {
        std::vector<std::pair<qint64, double>> sorted = samples_;
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
        sorted.resize(std::min(count, sorted.size()));
        return sorted;
    }

  private:
    void arm() {
        clock_.start();
        timer_.start(kTimerMs);
    }
    QTimer timer_;
    QElapsedTimer clock_;
    QElapsedTimer since_;
    std::vector<std::pair<qint64, double>> samples_;
};

// Every question answered with its accepting button, as a user who proceeds would.
class ProceedPrompts : public WindowPrompts {
  public:
    PromptAnswer show_message(QWidget*, const PromptRequest& request) override {
        PromptAnswer answer;
        if (!request.custom_buttons.isEmpty()) {
            answer.custom_button = 0;
        } else if (request.standard_buttons.testFlag(QMessageBox::Yes)) {
            answer.standard_button = QMessageBox::Yes;
        } else {
            answer.standard_button = QMessageBox::Ok;
        }
        return answer;
    }
};

void run_until(const std::function<bool()>& done) {
    while (!done()) {
        // Waits for events as the application's own loop does, instead of spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void print_lateness(const char* name, const Lateness& l) {
    std::printf("%-30s p50 %7.1f ms   p99 %7.1f ms   worst %7.1f ms   (%zu firings)\n", name,
                l.percentile(0.50), l.percentile(0.99), l.worst(), l.samples_ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const Settings s = parse(app.arguments());
    if (app.arguments().contains(QStringLiteral("--serve"))) {
        return serve(s);
    }

    QProcess site;
    site.setProgram(QCoreApplication::applicationFilePath());
    site.setArguments(app.arguments().mid(1) << QStringLiteral("--serve"));
    site.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    site.start();
    int port = 0;
    QString ca;
    while (port == 0 || ca.isEmpty()) {
        if (!site.waitForReadyRead(120000)) {
            std::fprintf(stderr, "bench_window_pool: the fake site did not start\n");
            return 1;
        }
        while (site.canReadLine()) {
            const QString line = QString::fromUtf8(site.readLine()).trimmed();
            if (line.startsWith("PORT ")) {
                port = line.mid(5).toInt();
            }
            if (line.startsWith("CA ")) {
                ca = line.mid(3);
            }
        }
    }
    net::add_trusted_ca_file(ca);

    // Settings, Known.txt and the downloads in a temporary folder.
    QTemporaryDir temp;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, temp.filePath("settings"));
    const QString app_dir = temp.filePath(QStringLiteral("app"));
    const QString downloads = temp.filePath(QStringLiteral("downloads"));
    QDir().mkpath(app_dir);
    QDir().mkpath(downloads);

    std::printf(
        "%d posts x %d files of %d KiB, %d post workers, %u cores; lateness of a %d ms "
        "timer\n\n",
        s.posts, s.files_per_post, s.file_kib, s.workers, std::thread::hardware_concurrency(),
        kTimerMs);

    MainWindowOptions options;
    options.app_dir = app_dir;
    options.prompts = std::make_shared<ProceedPrompts>();
    MainWindow window(options);
    // TOLVEX_BENCH_NICENESS=N compares another niceness of the download threads (0: none).
    if (qEnvironmentVariableIsSet("TOLVEX_BENCH_NICENESS")) {
        set_background_thread_niceness(qEnvironmentVariableIntValue("TOLVEX_BENCH_NICENESS"));
    }
    window.resize(1400, 900);
    window.show();
    run_until([&window] { return window.log_panel()._pending_main_log_line_count() == 0; });

    LatenessProbe idle_probe;
    idle_probe.start();
    QElapsedTimer idle_clock;
    idle_clock.start();
    run_until([&idle_clock] { return idle_clock.elapsed() >= 1000; });
    idle_probe.stop();
    print_lateness("idle window", idle_probe.from(0));

    window.form().link_input()->setText(
        QStringLiteral("https://tolvex.net.localhost:%1/patreon/user/42").arg(port));
    window.form().dir_input()->setText(downloads);
    window.form().use_subfolders_checkbox()->setChecked(false);
    window.form().use_multithreading_checkbox()->setChecked(true);
    window.form().thread_count_input()->setText(QString::number(s.workers));

    qint64 files_from_ms = -1;
    QElapsedTimer clock;
    QObject::connect(&window, &MainWindow::log_signal, &window, [&](const QString& line) {
        if (files_from_ms < 0 && line.startsWith(QStringLiteral("   Preparing to submit"))) {
            files_from_ms = clock.elapsed();
        }
    });
    LatenessProbe probe;
    clock.start();
    probe.start();
    window.form().download_btn()->click();
    run_until([&window] {
        return window.form().download_btn()->isEnabled() &&
               window.controller().download_session() == nullptr;
    });
    const double wall_s = clock.elapsed() / 1000.0;
    probe.stop();
    run_until([&window] { return window.log_panel()._pending_main_log_line_count() == 0; });

    const int expected = s.posts * s.files_per_post;
    const int on_disk = count_files(downloads);
    const QString progress = window.log_panel().progress_label()->text();
    std::printf(
        "download: %.2f s wall (listing at the API's 0.6 s between pages, then files "
        "from %.2f s); progress line: \"%s\"\n",
        wall_s, files_from_ms / 1000.0, qPrintable(progress));
    print_lateness("whole download", probe.from(0));
    if (files_from_ms >= 0) {
        print_lateness("file phase", probe.from(files_from_ms));
    }
    std::printf("latest firings (at s: late ms):");
    for (const auto& [at, late] : probe.worst_firings(5)) {
        std::printf("  %.2f: %.0f", at / 1000.0, late);
    }
    std::printf("\n");
    const bool ok = on_disk == expected &&
                    progress == QStringLiteral("Finished: %1 downloaded, 0 skipped.").arg(expected);
    std::printf("files on disk: %d of %d; %s\n", on_disk, expected,
                ok ? "window idle with the finish summary" : "FAILED");
    const double p99 = probe.from(0).percentile(0.99);
    std::printf("p99 lateness %.1f ms %s 50 ms\n", p99, p99 <= 50 ? "<=" : ">");
    if (!ok) {
        // What went wrong is in the log: its failure and skip lines go beside the figures.
        for (const QString& line :
             window.log_panel().main_log_output()->toPlainText().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("❌")) || line.contains(QStringLiteral("-> Skip")) ||
                line.contains(QStringLiteral("Fail"))) {
                std::fprintf(stderr, "%s\n", qPrintable(line));
            }
        }
    }
    window.close();
    site.closeWriteChannel();
    site.waitForFinished(10000);
    return ok ? 0 : 1;
}
