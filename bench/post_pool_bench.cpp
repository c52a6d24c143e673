// The post pool at full size: a creator of 2,000 posts with 3 small files each, downloaded by
// a pool of 200 post workers from the fake HTTPS site, next to `aria2c -i LIST -j 16` fetching
// the same 6,000 files in the same run. Prints the wall time of each phase, the peak number of
// threads and the peak RSS of the downloading process, checks that every post was processed
// exactly once and every file arrived, and prints "ratio pool_vs_aria2c: x" (above 1: the pool
// was faster). Then the same creator three times into one folder with its archive: the first
// run prints archive_cost_ms_per_file (the time spent in the archive, summed over the workers,
// per saved file), the re-run and the only-new re-run their file and listing requests and wall
// times (a re-run asks for no file; only new posts asks for one listing page).
//
// The fake site runs in a child process (this program started again with --serve), so the
// threads and memory measured are the download's alone.
//
//   build/bench/bench_post_pool [posts=2000] [files_per_post=3] [workers=200] [file_kib=2]

#include "bench/bench_creator.h"
#include "engine/session/download_session.h"
#include "engine/transfer/file_downloader.h"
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

#include <algorithm>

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
    // "COUNT" asks how many file and listing requests arrived since the last count.
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "COUNT") {
            int files = 0;
            int listing = 0;
            for (const test_support::RecordedRequest& r : server.requests()) {
                files += r.path.startsWith(QLatin1String("/data/")) ? 1 : 0;
                listing += r.path == test_support::FakeSiteServer::posts_path("patreon", "42");
            }
            server.clear_requests();
            std::printf("COUNTED %d %d\n", files, listing);
            std::fflush(stdout);
        }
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

// One download of the creator into a folder with the folder's archive, as a re-run would make
// it: its wall time, its counts, and the time the archive took.
struct ArchivedRun {
    double wall_s = 0;
    DownloadSessionEnd end;
    bool finished = false;
    qint64 archive_busy_ns = 0;
    int file_requests = -1;
    int listing_requests = -1;
};

ArchivedRun run_with_archive(QCoreApplication& app, int port, const Settings& s,
                             const QString& folder, bool only_new) {
    DownloadSessionRequest request;
    request.shape = DownloadRunShape::PostPool;
    request.post_workers = s.workers;
    auto settings = std::make_shared<DownloadSettings>();
    settings->api_url_input =
        QStringLiteral("https://tolvex.net.localhost:%1/patreon/user/42").arg(port);
    settings->output_dir = folder;
    settings->use_subfolders = false;
    settings->service = "patreon";
    settings->user_id = "42";
    settings->use_archive = true;
    settings->only_new_posts = only_new;
    request.options.settings = std::move(settings);
    QDir().mkpath(folder);
    DownloadSession session(request);
    ArchivedRun run;
    QObject::connect(&session, &DownloadSession::finished_signal, &app, [&] {
        run.finished = true;
        run.end = *session.end_result();
        QCoreApplication::quit();
    });
    QElapsedTimer clock;
    clock.start();
    if (!session.start()) {
        return run;
    }
    QCoreApplication::exec();
    run.wall_s = clock.elapsed() / 1000.0;
    if (session.options().run.archive) {
        run.archive_busy_ns = session.options().run.archive->busy_time_ns();
    }
    return run;
}

// The requests the site saw since the last count.
void count_requests(QProcess& site, ArchivedRun* run) {
    site.write("COUNT\n");
    while (site.waitForReadyRead(30000) || site.canReadLine()) {
        while (site.canReadLine()) {
            const QString line = QString::fromUtf8(site.readLine()).trimmed();
            if (line.startsWith("COUNTED ")) {
                const QStringList parts = line.split(' ');
                run->file_requests = parts.value(1).toInt();
                run->listing_requests = parts.value(2).toInt();
                return;
            }
        }
    }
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
    auto settings = std::make_shared<DownloadSettings>();
    settings->api_url_input =
        QStringLiteral("https://tolvex.net.localhost:%1/patreon/user/42").arg(port);
    settings->output_dir = work.filePath("pool");
    settings->use_subfolders = false;
    settings->service = "patreon";
    settings->user_id = "42";
    request.options.settings = std::move(settings);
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

    // --- the same creator with the folder's archive: a first run, a re-run, an only-new re-run
    ArchivedRun counted;
    count_requests(site, &counted);  // the requests so far are not the runs' below
    const QString archived = work.filePath("archived");
    ArchivedRun first = run_with_archive(app, port, s, archived, false);
    count_requests(site, &first);
    ArchivedRun again = run_with_archive(app, port, s, archived, false);
    count_requests(site, &again);
    ArchivedRun only_new = run_with_archive(app, port, s, archived, true);
    count_requests(site, &only_new);
    const int archived_files = count_files(archived);
    std::printf(
        "archive, first run: %.2f s wall (%.2f s without the archive above), %d saved, %d file "
        "requests, %d listing requests\n",
        first.wall_s, pool_total, first.end.downloaded, first.file_requests,
        first.listing_requests);
    std::printf(
        "archive_cost_ms_per_file: %.4f (archive busy %.1f ms over %d files, summed over "
        "the %d workers)\n",
        first.archive_busy_ns / 1e6 / std::max(1, first.end.downloaded),
        first.archive_busy_ns / 1e6, first.end.downloaded, s.workers);
    std::printf(
        "re-run into the same folder: %.2f s wall, %d file requests, %d listing requests, %d "
        "saved, %d skipped\n",
        again.wall_s, again.file_requests, again.listing_requests, again.end.downloaded,
        again.end.skipped);
    std::printf(
        "re-run with only new posts: %.2f s wall, %d file requests, %d listing requests, %d "
        "saved, %d skipped\n",
        only_new.wall_s, only_new.file_requests, only_new.listing_requests, only_new.end.downloaded,
        only_new.end.skipped);
    const bool archive_ok = first.finished && again.finished && only_new.finished &&
                            first.end.downloaded == expected_files &&
                            archived_files == expected_files && again.file_requests == 0 &&
                            again.end.skipped == expected_files && only_new.file_requests == 0 &&
                            only_new.listing_requests == 1;
    site.closeWriteChannel();
    site.waitForFinished(30000);
    const bool ok = archive_ok && finished && !end.cancelled && end.downloaded == expected_files &&
                    pool_files == expected_files && posts_once == s.posts && posts_more == 0 &&
                    end.posts_processed == s.posts && aria_files == expected_files;
    std::printf("%s\n", ok ? "all checks passed" : "CHECKS FAILED");
    return ok ? 0 : 1;
}
