// The post pool at full size: a creator of 2,000 posts with 3 small files each, downloaded by
// a pool of 200 post workers from the fake HTTPS site, next to `aria2c -i LIST -j 16` fetching
// the same 6,000 files in the same run. Prints the wall time of each phase, the peak number of
// threads and the peak RSS of the downloading process, checks that every post was processed
// exactly once and every file arrived, and prints "ratio pool_vs_aria2c: x" (above 1: the pool
// was faster).
//
// The fake site runs in a child process (this program started again with --serve), so the
// threads and memory measured are the download's alone.
//
//   build/bench/bench_post_pool [posts=2000] [files_per_post=3] [workers=200] [file_kib=2]

#include "bench/bench_creator.h"
#include "engine/download_session.h"
#include "engine/file_downloader.h"
#include "net/http_client.h"
#include "site/api_client.h"
#include "tests/support/fake_site_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using bench::count_files;
using Settings = bench::CreatorShape;

QString file_path(int post, int file) {
    return bench::creator_file_path(QStringLiteral("b"), post, file);
}

// The child: the fake site with the posts and their files, until its standard input closes.
int serve(const Settings& s) {
    test_support::FakeSiteServer server;
    bench::serve_creator(server, s, QStringLiteral("b"));
    std::printf("PORT %d\nCA %s\n", server.port(),
                qPrintable(test_support::FakeSiteServer::ca_file()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int current_threads() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:")) {
            return line.mid(8).trimmed().toInt();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Settings s = bench::creator_shape(app.arguments(), {2000, 3, 200, 2});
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
            std::fprintf(stderr, "bench_post_pool: the fake site did not start\n");
            return 1;
        }
        while (site.canReadLine()) {
            const QString line = QString::fromUtf8(site.readLine()).trimmed();
            if (line.startsWith("PORT "))
                port = line.mid(5).toInt();
            if (line.startsWith("CA "))
                ca = line.mid(3);
        }
    }
    net::add_trusted_ca_file(ca);
    QTemporaryDir work;
    const int expected_files = s.posts * s.files_per_post;
    std::printf("%d posts x %d files of %d KiB, %d post workers, %u cores\n", s.posts,
                s.files_per_post, s.file_kib, s.workers, std::thread::hardware_concurrency());

    // --- the post pool ---
    DownloadSessionRequest request;
    request.shape = DownloadRunShape::PostPool;
    request.post_workers = s.workers;
    request.options.api_url_input =
        QStringLiteral("https://tolvex.net.localhost:%1/patreon/user/42").arg(port);
    request.options.output_dir = work.filePath("pool");
    request.options.use_subfolders = false;
    request.options.service = "patreon";
    request.options.user_id = "42";
    DownloadSession session(request);
    std::mutex counts_mutex;
    std::map<QString, int> processed_per_post;
    session.set_post_processor_for_tests([&](WorkerOptions options) {
        const QString id = post_id_text(options.post_data);
        PostProcessorWorker worker(std::move(options));
        const WorkerResult result = worker.process();
        std::lock_guard<std::mutex> lock(counts_mutex);
        ++processed_per_post[id];
        return result;
    });
    std::atomic<bool> sampling{true};
    std::atomic<int> peak_threads{current_threads()};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak_threads = std::max(peak_threads.load(), current_threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    QElapsedTimer clock;
    qint64 listed_at = -1;
    qint64 first_task_at = -1;
    bool finished = false;
    DownloadSessionEnd end;
    QObject::connect(&session, &DownloadSession::log_signal, &app, [&](const QString& line) {
        if (listed_at < 0 && line.startsWith("   Preparing to submit")) {
            listed_at = clock.elapsed();
        }
    });
    QObject::connect(&session, &DownloadSession::overall_progress_signal, &app,
                     [&](int, int processed) {
                         if (first_task_at < 0 && processed > 0)
                             first_task_at = clock.elapsed();
                     });
    QObject::connect(&session, &DownloadSession::finished_signal, &app, [&] {
        finished = true;
        end = *session.end_result();
        QCoreApplication::quit();
    });
    clock.start();
    if (!session.start()) {
        std::fprintf(stderr, "bench_post_pool: the session did not start\n");
        return 1;
    }
    QCoreApplication::exec();
    const double pool_total = clock.elapsed() / 1000.0;
    sampling = false;
    sampler.join();
    const double files_phase = (clock.elapsed() - listed_at) / 1000.0;
    const double pool_rss = peak_rss_mib();

    int posts_once = 0;
    int posts_more = 0;
    for (const auto& [id, n] : processed_per_post) {
        (n == 1 ? posts_once : posts_more) += 1;
    }
    const int pool_files = count_files(work.filePath("pool"));
    std::printf(
        "pool: %s; %d files saved (%d on disk), %d skipped; posts processed once: %d of "
        "%d, more than once: %d; posts counted by the session: %d\n",
        finished && !end.cancelled ? "completed" : "DID NOT COMPLETE", end.downloaded, pool_files,
        end.skipped, posts_once, s.posts, posts_more, end.posts_processed);
    std::printf(
        "pool wall time: %.2f s (listing %.2f s at the API's 0.6 s between pages, then "
        "files %.2f s including the three 2.5 s waits between submission batches)\n",
        pool_total, listed_at / 1000.0, files_phase);
    std::printf("pool peak threads: %d, peak RSS: %.1f MiB\n", peak_threads.load(), pool_rss);

    // --- aria2c on the same files ---
    QFile list(work.filePath("aria2.list"));
    if (!list.open(QIODevice::WriteOnly))
        return 1;
    for (int id = 1; id <= s.posts; ++id) {
        for (int f = 0; f < s.files_per_post; ++f) {
            list.write(QStringLiteral("https://localhost:%1%2\n")
                           .arg(port)
                           .arg(file_path(id, f))
                           .toUtf8());
        }
    }
    list.close();
    QDir().mkpath(work.filePath("aria2"));
    QElapsedTimer aria_clock;
    aria_clock.start();
    const int aria_status = QProcess::execute(
        QStringLiteral("aria2c"),
        {QStringLiteral("-q"), QStringLiteral("-i"), list.fileName(), QStringLiteral("-j"),
         QStringLiteral("16"), QStringLiteral("--ca-certificate=") + ca, QStringLiteral("-d"),
         work.filePath("aria2"), QStringLiteral("--auto-file-renaming=false")});
    const double aria_time = aria_clock.elapsed() / 1000.0;
    const int aria_files = count_files(work.filePath("aria2"));
    std::printf("aria2c -i LIST -j 16: %.2f s, exit status %d, %d files\n", aria_time, aria_status,
                aria_files);

    std::printf(
        "Our file time includes the 0.05 s rest after each saved file (%.0f ms of rest "
        "per worker here), which aria2c does not take, and one worker per post with its "
        "own connection.\n",
        50.0 * expected_files / s.workers);
    std::printf("ratio pool_vs_aria2c: %.2f\n", aria_time / files_phase);
    std::printf("ratio pool_total_vs_aria2c: %.2f\n", aria_time / pool_total);
    site.closeWriteChannel();
    site.waitForFinished(30000);
    const bool ok = finished && !end.cancelled && end.downloaded == expected_files &&
                    pool_files == expected_files && posts_once == s.posts && posts_more == 0 &&
                    end.posts_processed == s.posts && aria_files == expected_files;
    std::printf("%s\n", ok ? "all checks passed" : "CHECKS FAILED");
    return ok ? 0 : 1;
}
