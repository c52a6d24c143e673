// Downloads over a line with latency: the fake HTTPS site holds every new connection 40 ms
// before its TLS handshake and every answer 20 ms before its status line (the round trips of a
// line some tens of milliseconds away, simulated on loopback). A creator of 200 posts with 5
// files of 100 KiB each is downloaded by a post pool of 16 workers, once with every thread
// keeping its own connections (as before the download shared its connections) and once with
// the download's shared connections, and `aria2c -i LIST -j 16` fetches the same 1,000 files
// through the same server in the same run.
//
// Printed for each: the wall time, the time from the first file request to the end (the
// listing's 0.6 s rests between pages are politeness the API asks for, so they stay out of the
// comparison), the TLS handshakes the server saw (and how many resumed a session), and
// "ratio latency_files_vs_aria2c: x" (aria2c's time over ours; above 1: faster than aria2c).
// The 0.05 s rest a file thread takes after each saved file is set to 0 here, so the
// comparison measures the transfers; the output says so.
//
//   build/bench/bench_latency [posts=200] [files_per_post=5] [workers=16] [file_kib=100]

#include "bench/bench_creator.h"
#include "engine/session/download_session.h"
#include "engine/transfer/multipart_downloader.h"
#include "net/download_network.h"
#include "net/http_client.h"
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

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using bench::count_files;
using Settings = bench::CreatorShape;

QString file_path(int post, int file) {
    return bench::creator_file_path(QStringLiteral("l"), post, file);
}

struct Run {
    bool completed = false;
    int saved = 0;
    int on_disk = 0;
    double total_s = 0;
    double files_s = 0;  // first file request to the end
    int handshakes = 0;
    int resumed = 0;
};

Run run_pool(test_support::FakeSiteServer& server, const Settings& s, bool share,
             const QString& out) {
    DownloadSessionRequest request;
    request.shape = DownloadRunShape::PostPool;
    request.post_workers = s.workers;
    auto settings = std::make_shared<DownloadSettings>();
    settings->api_url_input =
        QStringLiteral("https://tolvex.net.localhost:%1/patreon/user/42").arg(server.port());
    settings->output_dir = out;
    settings->use_subfolders = false;
    settings->service = "patreon";
    settings->user_id = "42";
    request.options.settings = std::move(settings);
    net::DownloadNetwork::Options network;
    network.share_connections = share;
    request.options.run.network = std::make_shared<net::DownloadNetwork>(network);

    server.clear_requests();
    const int handshakes_before = server.handshake_count();
    const int resumed_before = server.resumed_handshake_count();
    DownloadSession session(request);
    Run run;
    QElapsedTimer clock;
    QObject::connect(&session, &DownloadSession::finished_signal, qApp, [&] {
        run.completed = !session.end_result()->cancelled;
        run.saved = session.end_result()->downloaded;
        QCoreApplication::quit();
    });
    const auto started = std::chrono::steady_clock::now();
    clock.start();
    if (!session.start()) {
        return run;
    }
    QCoreApplication::exec();
    const auto ended = std::chrono::steady_clock::now();
    run.total_s = clock.elapsed() / 1000.0;
    auto first_file = ended;
    for (const auto& seen : server.requests()) {
        if (seen.path.startsWith(QLatin1String("/data/")) && seen.time < first_file) {
            first_file = seen.time;
        }
    }
    // The request was logged once its header block had arrived, one moment after it was sent.
    run.files_s = std::chrono::duration<double>(ended - std::max(first_file, started)).count();
    run.handshakes = server.handshake_count() - handshakes_before;
    run.resumed = server.resumed_handshake_count() - resumed_before;
    run.on_disk = count_files(out);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Settings s = bench::creator_shape(app.arguments(), {200, 5, 16, 100});
    const int expected = s.posts * s.files_per_post;

    test_support::FakeSiteServer server;
    bench::serve_creator(server, s, QStringLiteral("l"));
    server.set_latency(std::chrono::milliseconds(40), std::chrono::milliseconds(20));

    DownloadTimings timings;
    timings.file_saved_rest = std::chrono::milliseconds(0);
    set_download_timings_for_tests(timings);
    std::printf(
        "%d posts x %d files of %d KiB, post pool of %d, %u cores; the server waits 40 ms "
        "before each new connection's TLS handshake and 20 ms before each answer.\n"
        "The 0.05 s rest after each saved file is set to 0 for this benchmark only.\n",
        s.posts, s.files_per_post, s.file_kib, s.workers, std::thread::hardware_concurrency());

    QTemporaryDir work;
    const Run own = run_pool(server, s, false, work.filePath("per_thread"));
    const Run shared = run_pool(server, s, true, work.filePath("shared"));

    // aria2c on the same files through the same server.
    QFile list(work.filePath("aria2.list"));
    if (!list.open(QIODevice::WriteOnly)) {
        return 1;
    }
    for (int id = 1; id <= s.posts; ++id) {
        for (int f = 0; f < s.files_per_post; ++f) {
            list.write(QStringLiteral("https://localhost:%1%2\n")
                           .arg(server.port())
                           .arg(file_path(id, f))
                           .toUtf8());
        }
    }
    list.close();
    QDir().mkpath(work.filePath("aria2"));
    const int aria_handshakes_before = server.handshake_count();
    const int aria_resumed_before = server.resumed_handshake_count();
    QElapsedTimer aria_clock;
    aria_clock.start();
    const int aria_status = QProcess::execute(
        QStringLiteral("aria2c"),
        {QStringLiteral("-q"), QStringLiteral("-i"), list.fileName(), QStringLiteral("-j"),
         QStringLiteral("16"), QStringLiteral("--ca-certificate=") + server.ca_file(),
         QStringLiteral("-d"), work.filePath("aria2"),
         QStringLiteral("--auto-file-renaming=false")});
    const double aria_s = aria_clock.elapsed() / 1000.0;
    const int aria_files = count_files(work.filePath("aria2"));
    const int aria_handshakes = server.handshake_count() - aria_handshakes_before;
    const int aria_resumed = server.resumed_handshake_count() - aria_resumed_before;

    const auto report = [&](const char* what, const Run& run) {
        std::printf(
            "%s: %s, %d files saved (%d on disk); wall %.2f s, first file request to end "
            "%.2f s; TLS handshakes %d (%d resumed)\n",
            what, run.completed ? "completed" : "DID NOT COMPLETE", run.saved, run.on_disk,
            run.total_s, run.files_s, run.handshakes, run.resumed);
    };
    report("per-thread connections", own);
    report("shared connections", shared);
    std::printf(
        "aria2c -i LIST -j 16: %.2f s, exit status %d, %d files; TLS handshakes %d (%d "
        "resumed)\n",
        aria_s, aria_status, aria_files, aria_handshakes, aria_resumed);
    std::printf("ratio latency_files_vs_aria2c (per-thread connections): %.2f\n",
                aria_s / own.files_s);
    std::printf("ratio latency_files_vs_aria2c: %.2f\n", aria_s / shared.files_s);
    const bool ok = own.completed && shared.completed && own.saved == expected &&
                    shared.saved == expected && own.on_disk == expected &&
                    shared.on_disk == expected && aria_files == expected && aria_status == 0;
    std::printf("%s\n", ok ? "all checks passed" : "CHECKS FAILED");
    return ok ? 0 : 1;
}
