// Download throughput against a real HTTPS server on loopback, measured in the same run as the
// standard tools doing the same work:
//   - _download_single_file on one stream (read, MD5 digest, write, rename) against
//     `curl -s URL | tee FILE | md5sum`, and against plain `curl -o FILE`;
//   - the multi-part download in 8 parts (digest included) against `aria2c -x8 -s8 -k1M`;
//   - many small files: PostProcessorWorker::process on one post of (by default) 500 files of
//     200 KiB with 8 file threads, against `curl -Z --parallel-max 8` fetching the same list.
//     The rest each file thread takes after a saved file (50 ms, to stay polite to the file
//     servers) is set to 0 for this case: it would otherwise measure the rest, not the transfer.
// Each measurement runs several rounds, interleaved; the best round of each counts (the machine
// is shared, so the best round is the one least disturbed). Prints one "ratio name: x" line per
// comparison (above 1 means faster than the tool) and the peak RSS of this process.
//
// Started by bench/download_bench.sh, which brings up the server; see there.

#include "engine/post/post_processor.h"
#include "engine/transfer/multipart_downloader.h"
#include "net/http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

namespace {

// The worker's log as a session would receive it: through an event sink on this thread.
class WorkerLog {
  public:
    WorkerLog()
        : sink_(make_worker_event_sink(&receiver_, [this](const WorkerEvent& event) {
              if (event.kind() == WorkerEventKind::Progress) {
                  lines_ << event.as_progress().message;
              }
          })) {}
    ~WorkerLog() { sink_->close(); }
    WorkerEmitter emitter() const { return WorkerEmitter(sink_); }
    // Every line sent so far, delivered.
    QStringList lines() {
        while (sink_->pending() != 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return lines_;
    }

  private:
    QObject receiver_;
    QStringList lines_;
    WorkerEventSinkPtr sink_;
};

struct Settings {
    QString url;
    QString ca_file;
    QString out_dir;
    QString expected_md5;
    qint64 size = 0;
    int rounds = 3;
    int parts = 8;
    QString only;  // "single", "multipart" or "small": run just that one (for profiling)
    // The small-files case: files served at https://{small_host}/data/small/{name}, their
    // names and digests in `md5sum` form in small_md5, and a curl config listing them.
    QString small_host;
    QString small_md5;
    QString small_curl_config;
    qint64 small_size = 0;
    int small_threads = 8;
};

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "bench_download: %s\n", qPrintable(message));
    std::exit(1);
}

Settings parse(const QStringList& args) {
    Settings s;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& key = args[i];
        const QString& value = args[i + 1];
        if (key == "--url") {
            s.url = value;
        } else if (key == "--ca") {
            s.ca_file = value;
        } else if (key == "--out") {
            s.out_dir = value;
        } else if (key == "--md5") {
            s.expected_md5 = value;
        } else if (key == "--size") {
            s.size = value.toLongLong();
        } else if (key == "--rounds") {
            s.rounds = value.toInt();
        } else if (key == "--only") {
            s.only = value;
        } else if (key == "--parts") {
            s.parts = value.toInt();
        } else if (key == "--small-host") {
            s.small_host = value;
        } else if (key == "--small-md5") {
            s.small_md5 = value;
        } else if (key == "--small-curl-config") {
            s.small_curl_config = value;
        } else if (key == "--small-size") {
            s.small_size = value.toLongLong();
        } else if (key == "--small-threads") {
            s.small_threads = value.toInt();
        } else {
            fail("unknown option " + key);
        }
    }
    if (s.url.isEmpty() || s.ca_file.isEmpty() || s.out_dir.isEmpty() || s.size <= 0) {
        fail(
            "usage: bench_download --url URL --ca CA_PEM --out DIR --size BYTES [--md5 HEX] "
            "[--rounds N] [--parts N] [--only single|multipart|small] [--small-host HOST:PORT "
            "--small-md5 MD5SUM_FILE --small-curl-config FILE --small-size BYTES "
            "[--small-threads N]]");
    }
    return s;
}

double seconds_of(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Runs a shell command line and returns its wall time; fails the benchmark when it fails.
double run_tool(const QString& command) {
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("bash"),
                  {QStringLiteral("-c"), QStringLiteral("set -o pipefail; ") + command});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        fail("tool failed: " + command + "\n" +
             QString::fromLocal8Bit(process.readAllStandardOutput()));
    }
    return seconds_of(timer);
}

// The most memory this process has held at once.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One download through the worker: fresh de-duplication sets, so every round saves the file.
double run_worker(const Settings& s, int file_threads, const QString& sub) {
    const QString folder = s.out_dir + "/" + sub;
    QDir(folder).removeRecursively();
    auto settings = std::make_shared<DownloadSettings>();
    settings->output_dir = s.out_dir;
    settings->filter_mode = FileFilterMode::All;
    settings->num_file_threads = file_threads;
    settings->allow_multipart_download = file_threads > 1;
    settings->skip_zip = settings->skip_rar = settings->use_subfolders = false;
    settings->unwanted_keywords.clear();
    DownloadRunState run;
    run.cancellation_event = std::make_shared<EventFlag>();
    WorkerOptions o;
    o.settings = std::move(settings);
    o.run = share_run_state(std::move(run));
    o.post_data = QJsonObject{{"id", "1"}, {"title", "bench"}};
    WorkerLog worker_log;
    o.emitter = worker_log.emitter();
    PostProcessorWorker worker(o);
    FileEntry file;
    file.url = s.url;
    file.name = file._original_name_for_log = QStringLiteral("bench.bin");
    const RequestHeaders headers = {{"User-Agent", "Mozilla/5.0"}, {"Accept", "*/*"}};

    QElapsedTimer timer;
    timer.start();
    const FileResult result =
        worker._download_single_file(file, folder, headers, QStringLiteral("1"), nullptr);
    const double seconds = seconds_of(timer);

    // The log (the worker's only output), and the outcome.
    const QStringList log = worker_log.lines();
    if (result.downloaded != 1) {
        fail("download failed:\n" + log.join('\n'));
    }
    const QString saved = folder + "/" + result.name;
    if (QFileInfo(saved).size() != s.size) {
        fail("saved file has the wrong size");
    }
    if (!s.expected_md5.isEmpty() &&
        !worker.options().run->saved_files.downloaded_file_hashes->contains(s.expected_md5)) {
        fail("the digest of the download is not the file's digest");
    }
    QFile::remove(saved);
    return seconds;
}

struct SmallFile {
    QString name;
    QString md5;
};

// The small files as `md5sum` listed them: "{digest}  {name}" per line.
QList<SmallFile> read_small_files(const QString& path) {
    QFile list(path);
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        fail("cannot read " + path);
    }
    QList<SmallFile> files;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        const int gap = line.indexOf(' ');
        if (gap > 0) {
            files.append({line.mid(gap).trimmed().section('/', -1), line.left(gap)});
        }
    }
    if (files.isEmpty()) {
        fail("no files listed in " + path);
    }
    return files;
}

// One post holding every small file, processed by a worker with `threads` file threads; every
// file must be saved with its own size and digest.
double run_small_files(const Settings& s, const QList<SmallFile>& files) {
    const QString folder = s.out_dir + "/small";
    QDir(folder).removeRecursively();
    QJsonArray attachments;
    for (const SmallFile& file : files) {
        attachments.append(QJsonObject{{"name", file.name}, {"path", "/small/" + file.name}});
    }
    auto settings = std::make_shared<DownloadSettings>();
    settings->output_dir = folder;
    settings->filter_mode = FileFilterMode::All;
    settings->service = "tolvex";
    settings->user_id = "1";
    settings->api_url_input = "https://" + s.small_host + "/tolvex/user/1/post/2";
    settings->num_file_threads = s.small_threads;
    settings->skip_zip = settings->skip_rar = settings->use_subfolders = false;
    settings->unwanted_keywords.clear();
    DownloadRunState run;
    run.cancellation_event = std::make_shared<EventFlag>();
    WorkerOptions o;
    o.settings = std::move(settings);
    o.run = share_run_state(std::move(run));
    o.post_data = QJsonObject{{"id", "2"}, {"title", "small files"}, {"attachments", attachments}};
    WorkerLog worker_log;
    o.emitter = worker_log.emitter();
    PostProcessorWorker worker(o);

    QElapsedTimer timer;
    timer.start();
    const WorkerResult result = worker.process();
    const double seconds = seconds_of(timer);

    const QStringList log = worker_log.lines();
    if (result.downloaded != files.size()) {
        fail(QStringLiteral("%1 of %2 small files saved:\n")
                 .arg(result.downloaded)
                 .arg(files.size()) +
             log.join('\n'));
    }
    const QSet<QString> digests = *worker.options().run->saved_files.downloaded_file_hashes;
    for (const SmallFile& file : files) {
        if (QFileInfo(folder + "/" + file.name).size() != s.small_size) {
            fail("small file " + file.name + " has the wrong size");
        }
        if (!digests.contains(file.md5)) {
            fail("the digest of small file " + file.name + " is not its own");
        }
    }
    QDir(folder).removeRecursively();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Settings s = parse(app.arguments());
    net::add_trusted_ca_file(s.ca_file);
    QDir().mkpath(s.out_dir);

    const QString url = "'" + s.url + "'";
    // Absolute: the small-files tool runs in a folder of its own.
    const QString ca = "'" + QFileInfo(s.ca_file).absoluteFilePath() + "'";
    const QString out = s.out_dir;
    const QString parts = QString::number(s.parts);
    std::map<QString, double> best;
    std::map<QString, qint64> bytes_of;  // what each measurement fetched
    std::printf("peak RSS before the first download: %.1f MiB\n", peak_rss_mib());
    auto note = [&best, &bytes_of, &s](const QString& name, double seconds, qint64 bytes = 0) {
        bytes_of[name] = bytes > 0 ? bytes : s.size;
        auto it = best.find(name);
        if (it == best.end() || seconds < it->second) {
            best[name] = seconds;
        }
        std::printf("  %-26s %7.3f s  %8.1f MB/s  (peak RSS so far %.1f MiB)\n", qPrintable(name),
                    seconds, static_cast<double>(bytes_of[name]) / 1e6 / seconds, peak_rss_mib());
        std::fflush(stdout);
    };

    const bool small = !s.small_host.isEmpty();
    QList<SmallFile> small_files;
    if (small) {
        small_files = read_small_files(s.small_md5);
        // The only setting changed from the program's own: no rest after each saved file.
        DownloadTimings timings = download_timings();
        std::printf(
            "small files: %d of %.0f KiB, %d file threads; the %lld ms rest after each "
            "saved file is set to 0 for this case\n",
            static_cast<int>(small_files.size()), static_cast<double>(s.small_size) / 1024.0,
            s.small_threads, static_cast<long long>(timings.file_saved_rest.count()));
        timings.file_saved_rest = std::chrono::milliseconds(0);
        set_download_timings_for_tests(timings);
    }
    const qint64 small_bytes = small_files.size() * s.small_size;
    const QString small_name = QStringLiteral("small_files_%1").arg(s.small_threads);
    const QString curl_small_name =
        QStringLiteral("curl -Z --parallel-max %1").arg(s.small_threads);
    auto run_curl_small = [&] {
        const QString folder = out + "/curl_small";
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        const double seconds = run_tool(
            QStringLiteral(
                "cd '%1' && curl -s --no-progress-meter -Z --parallel-max %2 --cacert %3 -K '%4'")
                .arg(folder)
                .arg(s.small_threads)
                .arg(ca, QFileInfo(s.small_curl_config).absoluteFilePath()));
        for (const SmallFile& file : small_files) {
            if (QFileInfo(folder + "/" + file.name).size() != s.small_size) {
                fail("curl did not fetch " + file.name);
            }
        }
        QDir(folder).removeRecursively();
        return seconds;
    };

    if (!s.only.isEmpty()) {
        for (int round = 1; round <= s.rounds; ++round) {
            if (s.only == "small") {
                note(small_name, run_small_files(s, small_files), small_bytes);
            } else {
                note(s.only, run_worker(s, s.only == "single" ? 1 : s.parts, s.only));
            }
        }
        return 0;
    }
    for (int round = 1; round <= s.rounds; ++round) {
        std::printf("round %d\n", round);
        note("curl|tee|md5sum",
             run_tool(QStringLiteral("curl -s --cacert %1 %2 | tee '%3/curl_md5.bin' | md5sum "
                                     ">/dev/null")
                          .arg(ca, url, out)));
        QFile::remove(out + "/curl_md5.bin");
        note("single_stream", run_worker(s, 1, "single"));
        note("curl -o",
             run_tool(QStringLiteral("curl -s --cacert %1 -o '%2/curl.bin' %3").arg(ca, out, url)));
        QFile::remove(out + "/curl.bin");
        note("aria2c -x8 -s8 -k1M",
             run_tool(QStringLiteral("aria2c -q -x%4 -s%4 -k1M --ca-certificate=%1 "
                                     "--allow-overwrite=true --auto-file-renaming=false "
                                     "-d '%2' -o aria2.bin %3")
                          .arg(ca, out, url, parts)));
        QFile::remove(out + "/aria2.bin");
        note("multipart_" + parts, run_worker(s, s.parts, "multi"));
    }
    if (!s.expected_md5.isEmpty()) {
        std::printf("digests checked against %s\n", qPrintable(s.expected_md5));
    }
    // The peak of the large downloads alone; the small files run after them.
    const double rss_mib = peak_rss_mib();
    if (small) {
        for (int round = 1; round <= s.rounds; ++round) {
            std::printf("small files, round %d\n", round);
            note(curl_small_name, run_curl_small(), small_bytes);
            note(small_name, run_small_files(s, small_files), small_bytes);
        }
        std::printf("small files: every file checked for its size and digest\n");
    }

    std::printf("best of %d rounds (%.0f MiB file):\n", s.rounds,
                static_cast<double>(s.size) / 1048576.0);
    for (const auto& [name, seconds] : best) {
        std::printf("  %-26s %7.3f s  %8.1f MB/s\n", qPrintable(name), seconds,
                    static_cast<double>(bytes_of[name]) / 1e6 / seconds);
    }
    std::printf("ratio single_vs_curl_md5: %.2f\n",
                best["curl|tee|md5sum"] / best["single_stream"]);
    std::printf("ratio single_vs_curl: %.2f\n", best["curl -o"] / best["single_stream"]);
    std::printf("ratio multipart_vs_aria2c: %.2f\n",
                best["aria2c -x8 -s8 -k1M"] / best["multipart_" + parts]);
    std::printf("peak_rss_mib: %.1f\n", rss_mib);
    if (small) {
        std::printf("ratio small_files_vs_curl: %.2f\n", best[curl_small_name] / best[small_name]);
        std::printf("peak_rss_mib with the small files: %.1f\n", peak_rss_mib());
    }
    return 0;
}
