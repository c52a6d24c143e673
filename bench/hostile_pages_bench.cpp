// Memory of tolvex-cli on hostile API pages, against the fake site of the tests:
//
//   attachments  one post with 1,000,000 attachments (a page of about 45 MB, under the body
//                cap): the peak resident memory of tolvex-cli when its first file request
//                reaches the server.
//   manga        manga mode on a creator of 60 pages of 50 posts, each post with 400 kB of
//                text and one small file: the peak when the first file request arrives (every
//                page has been collected and sorted by then).
//
// Each line printed: "{case}: peak {MiB} MiB before the first file request ({seconds} s)".
// The program is killed once measured. Both should stay below 256 MiB.
//
//   build/bench/bench_hostile_pages attachments [count]
//   build/bench/bench_hostile_pages manga [pages] [tolvex-cli options, e.g. --show-links]

#include "tests/support/fake_site_server.h"
#include "tests/support/hostile_pages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>

using test_support::FakeSiteServer;
using test_support::huge_post_page;
using test_support::peak_rss_kib;
using test_support::RecordedRequest;
using test_support::Reply;

namespace {

// Page `index` (0-based) of the manga creator: 50 posts, each with `text_bytes` of content.
QByteArray manga_page(int index, int text_bytes) {
    const QByteArray text = "<p>" + QByteArray(text_bytes - 7, 'x') + "</p>";
    QByteArray page = "[";
    for (int i = 0; i < 50; ++i) {
        const int id = 100000 - (index * 50 + i);  // newest first, as the site lists
        if (i > 0) {
            page += ',';
        }
        page +=
            QStringLiteral(R"({"id":"%1","title":"Chapter %1","published":"2024-01-01T00:00:00",)"
                           R"("file":{"name":"c%1.jpg","path":"/m/c%1.jpg"},"content":")")
                .arg(id)
                .toLatin1();
        page += text;
        page += "\"}";
    }
    page += "]";
    return page;
}

int measure(const QString& name, FakeSiteServer& server, const QStringList& extra_args) {
    std::atomic<bool> file_requested{false};
    server.set_handler("/data/", [&file_requested](const RecordedRequest&) {
        file_requested = true;
        return Reply::json("{}", 404);
    });
    QTemporaryDir dir;
    QProcess cli;
    cli.setProgram(QStringLiteral(TOLVEX_CLI_PATH));
    cli.setArguments(QStringList{server.url_for("tolvex.net", "/patreon/user/42"), "--dir",
                                 dir.filePath("out"), "--ca-file", FakeSiteServer::ca_file(),
                                 "--quiet"}
                     << extra_args);
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    cli.start();
    if (!cli.waitForStarted(10000)) {
        std::fprintf(stderr, "tolvex-cli did not start\n");
        return 1;
    }
    const qint64 pid = cli.processId();
    // The first file request: any path under /data/.
    qint64 peak = -1;
    bool reached = false;
    while (timer.elapsed() < 600000 && cli.state() == QProcess::Running) {
        peak = std::max(peak, peak_rss_kib(pid));
        if (file_requested.load()) {
            reached = true;
            break;
        }
        cli.waitForFinished(20);
    }
    peak = std::max(peak, peak_rss_kib(pid));
    const double seconds = timer.elapsed() / 1000.0;
    cli.kill();
    cli.waitForFinished(10000);
    if (!reached) {
        std::printf("%s: no file request within the time (peak %.1f MiB so far, %.1f s)\n",
                    qPrintable(name), peak / 1024.0, seconds);
        return 1;
    }
    std::printf("%s: peak %.1f MiB before the first file request (%.1f s)\n", qPrintable(name),
                peak / 1024.0, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString which = args.size() > 1 ? args[1] : QStringLiteral("attachments");
    const int count = args.size() > 2 ? args[2].toInt() : 0;
    FakeSiteServer server;
    if (which == QLatin1String("attachments")) {
        const int attachments = count > 0 ? count : 1000000;
        const QByteArray page = huge_post_page(attachments);
        std::printf("page of %d attachments: %.1f MB\n", attachments, page.size() / 1e6);
        server.set_handler("/api/v1/patreon/user/42", [page](const RecordedRequest& r) {
            return Reply::json(r.query_value("o") == "0" ? page : QByteArray("[]"));
        });
        return measure(QStringLiteral("attachments"), server, {"--threads", "1"});
    }
    const int pages = count > 0 ? count : 60;
    constexpr int kText = 400 * 1000;
    std::printf("manga: %d pages of 50 posts with %d bytes of text each\n", pages, kText);
    server.set_handler("/api/v1/patreon/user/42", [pages](const RecordedRequest& r) {
        const int offset = r.query_value("o").toInt();
        return Reply::json(offset / 50 < pages ? manga_page(offset / 50, kText) : "[]");
    });
    // Further arguments go to tolvex-cli: "--show-links" or "--scan-content" make the run read
    // every post's text.
    const QStringList extra = args.mid(3);
    return measure(
        extra.isEmpty() ? QStringLiteral("manga") : QStringLiteral("manga %1").arg(extra.join(' ')),
        server, QStringList{"--manga"} << extra);
}
