// The multi-part download against the fake site: byte ranges, the part file, progress records,
// range retries, refused ranges and cancellation; and its use by the file downloader.

#include "engine/transfer/multipart_downloader.h"
#include "tests/engine/download_test_support.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <thread>
#include <vector>

using namespace download_test;
using test_support::FakeSiteServer;
using test_support::Fault;

namespace {

class Multipart : public DownloadFixture {
  protected:
    // Runs download_file_in_parts for a generated file of `size` at `path`.
    MultipartResult fetch(const QString& path, qint64 size, int parts, bool with_emitter = true) {
        const QString save = root() + "/" + QFileInfo(path).fileName();
        MultipartSettings settings;
        settings.num_parts = parts;
        settings.emitter = with_emitter ? events_.emitter() : WorkerEmitter();
        settings.cancellation_event = cancel_.get();
        settings.skip_event = skip_.get();
        settings.pause_event = pause_.get();
        settings.log = [this](const QString& line) { events_.emitter().progress(line); };
        MultipartRequest request;
        request.file_url = file_url(path);
        request.save_path = save;
        request.total_size = size;
        request.headers = file_headers();
        request.api_original_filename = QFileInfo(path).fileName();
        return download_file_in_parts(settings, request);
    }
    QString part_path(const QString& path) const {
        return root() + "/" + QFileInfo(path).fileName() + ".part";
    }
    QStringList ranges_requested(const QString& path) const {
        QStringList ranges;
        for (const auto& request : server_.requests_for(path)) {
            ranges << request.range();
        }
        ranges.sort();
        return ranges;
    }
    // True once the latest progress of the file shows `ranges` ranges, each with at least
    // `bytes` received: every range is inside its transfer.
    bool every_range_has(int ranges, qint64 bytes) {
        const QList<WorkerEvent> progress = events_of(WorkerEventKind::FileProgress);
        if (progress.isEmpty() || file_progress_form(progress.last().as_file_progress().progress) !=
                                      FileProgressForm::chunks) {
            return false;
        }
        const ChunkStatusList chunks =
            progress.last().as_file_progress().progress.value<ChunkStatusList>();
        return chunks.size() == ranges &&
               std::all_of(chunks.cbegin(), chunks.cend(),
                           [bytes](const ChunkStatus& chunk) { return chunk.downloaded >= bytes; });
    }
};

}  // namespace

TEST(MultipartRanges, RangesSplitTheFileEvenlyWithTheRemainderLast) {
    const QList<ByteRange> hundred = compute_byte_ranges(104857600, 15);
    ASSERT_EQ(hundred.size(), 15);
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(hundred[i].start, i * 6990506LL);
        EXPECT_EQ(hundred[i].size(), 6990506);
    }
    EXPECT_EQ(hundred[14].size(), 6990516);
    EXPECT_EQ(hundred[14].end, 104857599);

    EXPECT_EQ(compute_byte_ranges(10485761, 2),
              (QList<ByteRange>{{0, 5242879}, {5242880, 10485760}}));
    // Smaller than the part count: the empty ranges are dropped, one range is left.
    EXPECT_EQ(compute_byte_ranges(3, 5), (QList<ByteRange>{{0, 2}}));
    EXPECT_EQ(compute_byte_ranges(0, 4), (QList<ByteRange>{{0, -1}}));
}

TEST_F(Multipart, DownloadsExactRangesIntoThePartFileWithItsDigest) {
    const qint64 size = 10485761;
    server_.add_generated_file("/data/m/video.mp4", size);
    MultipartResult result = fetch("/data/m/video.mp4", size, 2);
    ASSERT_TRUE(result.success) << joined_log().toStdString();
    EXPECT_EQ(result.bytes, size);
    ASSERT_TRUE(result.digest.has_value());
    EXPECT_EQ(*result.digest, FakeSiteServer::generated_md5("/data/m/video.mp4", size));
    ASSERT_TRUE(result.file);
    EXPECT_TRUE(result.file->isOpen());
    EXPECT_EQ(result.file->pos(), 0);
    EXPECT_EQ(result.file->fileName(), part_path("/data/m/video.mp4"));
    EXPECT_EQ(result.file->readAll(),
              FakeSiteServer::generated_bytes("/data/m/video.mp4", 0, size));
    result.file->close();

    EXPECT_EQ(ranges_requested("/data/m/video.mp4"),
              (QStringList{"bytes=0-5242879", "bytes=5242880-10485760"}));
    const QStringList log = lines();
    EXPECT_EQ(
        log.first(),
        "⬇️ Initializing Multi-part Download (2 parts) for: 'video.mp4' (Size: 10.00 MB)");
    EXPECT_TRUE(log.contains("   🚀 [Chunk 1/2] Starting download: bytes 0-5242879"));
    EXPECT_TRUE(log.contains("   🚀 [Chunk 2/2] Starting download: bytes 5242880-10485760"));
    EXPECT_TRUE(
        log.contains("   ✅ Multi-part download successful for 'video.mp4'. Total bytes: 10485761"));

    // The last progress event lists both parts, in part order, complete.
    const QList<WorkerEvent> progress = events_of(WorkerEventKind::FileProgress);
    ASSERT_FALSE(progress.isEmpty());
    const ChunkStatusList final_statuses =
        progress.last().as_file_progress().progress.value<ChunkStatusList>();
    ASSERT_EQ(final_statuses.size(), 2);
    EXPECT_EQ(final_statuses[0].id, 0);
    EXPECT_EQ(final_statuses[0].downloaded, 5242880);
    EXPECT_EQ(final_statuses[0].total, 5242880);
    EXPECT_TRUE(final_statuses[0].active);
    EXPECT_EQ(final_statuses[1].id, 1);
    EXPECT_EQ(final_statuses[1].downloaded, 5242881);
    EXPECT_EQ(final_statuses[1].total, 5242881);
}

TEST_F(Multipart, ProgressComesAboutFourTimesASecondWithEveryPart) {
    const qint64 size = 12 * kMiB;
    server_.add_generated_file("/data/m/slow.bin", size);
    // Four ranges of 3 MiB at 2 MiB/s each: about 1.5 s.
    server_.add_fault("/data/m/slow.bin", Fault::throttle(2 * kMiB));
    QElapsedTimer timer;
    timer.start();
    MultipartResult result = fetch("/data/m/slow.bin", size, 4);
    const qint64 elapsed_ms = timer.elapsed();
    ASSERT_TRUE(result.success);
    const QList<WorkerEvent> progress = events_of(WorkerEventKind::FileProgress);
    // Throttled to one event per 0.25 s, plus the final one.
    EXPECT_GE(progress.size(), 3);
    EXPECT_LE(progress.size(), elapsed_ms / 250 + 1);
    for (const WorkerEvent& event : progress) {
        EXPECT_EQ(event.as_file_progress().file_name, "slow.bin");
        const ChunkStatusList statuses = event.as_file_progress().progress.value<ChunkStatusList>();
        ASSERT_EQ(statuses.size(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(statuses[i].id, i);
            EXPECT_EQ(statuses[i].total, 3 * kMiB);
        }
    }
    // Speeds were measured while the ranges ran (bits per second of a 2 MiB/s range). One
    // sample may run high when a stalled reader catches up with bytes already waiting in the
    // socket, so the typical sample is judged: the median of the distinct samples of every range.
    std::vector<double> speeds;
    std::vector<double> last_of_range(4, 0.0);
    for (const WorkerEvent& event : progress) {
        const ChunkStatusList statuses = event.as_file_progress().progress.value<ChunkStatusList>();
        for (int i = 0; i < statuses.size() && i < 4; ++i) {
            const double speed = statuses[i].speed_bps;
            if (speed > 0 && speed != last_of_range[static_cast<std::size_t>(i)]) {
                speeds.push_back(speed);
            }
            last_of_range[static_cast<std::size_t>(i)] = speed;
        }
    }
    ASSERT_FALSE(speeds.empty());
    std::sort(speeds.begin(), speeds.end());
    EXPECT_LT(speeds[speeds.size() / 2], 2 * kMiB * 8 * 1.6);
}

TEST_F(Multipart, RefusedRangeFailsTheFileAndRemovesThePartFile) {
    const qint64 size = 11 * kMiB;
    server_.add_generated_file("/data/m/refused.bin", size);
    server_.add_fault("/data/m/refused.bin",
                      Fault::range_refused().when(test_support::range_starts_at(0)));
    const MultipartResult result = fetch("/data/m/refused.bin", size, 3);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.digest.has_value());
    EXPECT_FALSE(result.file);
    EXPECT_FALSE(QFileInfo::exists(part_path("/data/m/refused.bin")));
    EXPECT_EQ(count_lines_containing("   ❌ [Chunk 1/3] Non-retryable error: 416 Client Error"), 1);
    EXPECT_EQ(count_lines_containing("[Chunk 1/3] Retrying"), 0);
    EXPECT_EQ(count_lines_containing("   ❌ Multi-part download failed for 'refused.bin'. Success: "
                                     "False, Bytes: "),
              1);
    EXPECT_EQ(server_.requests_for("/data/m/refused.bin").size(), 3);
}

TEST_F(Multipart, ReadTimeOutMidRangeIsAskedAgainFromTheRangesNextByte) {
    DownloadTimings timings = fast_timings();
    // Long enough that the range that is not held back never goes this long without a byte,
    // even on a loaded machine; well short of the stall.
    timings.chunk_read_timeout = std::chrono::milliseconds(1500);
    set_download_timings_for_tests(timings);
    const qint64 size = 12 * kMiB;
    server_.add_generated_file("/data/m/stall.bin", size);
    // The second range stops for 4 s after 1 MiB, once.
    server_.add_fault(
        "/data/m/stall.bin",
        Fault::stall(kMiB, 4000).when(test_support::range_starts_at(6 * kMiB)).first(1));
    MultipartResult result = fetch("/data/m/stall.bin", size, 2);
    ASSERT_TRUE(result.success) << joined_log().toStdString();
    EXPECT_EQ(result.bytes, size);
    EXPECT_EQ(*result.digest, FakeSiteServer::generated_md5("/data/m/stall.bin", size));
    EXPECT_EQ(result.file->readAll(),
              FakeSiteServer::generated_bytes("/data/m/stall.bin", 0, size));
    EXPECT_EQ(count_lines_containing("   ❌ [Chunk 2/2] Retryable error: Read timed out"), 1);
    EXPECT_TRUE(lines().contains("   [Chunk 2/2] Retrying download (Attempt 1/1)..."));
    // The 1 MiB that arrived before the stall stays; the retry asks for the rest of the range.
    EXPECT_EQ(ranges_requested("/data/m/stall.bin"),
              (QStringList{"bytes=0-6291455", "bytes=6291456-12582911", "bytes=7340032-12582911"}));
    EXPECT_TRUE(lines().contains("   🚀 [Chunk 2/2] Starting download: bytes 7340032-12582911"));
    EXPECT_LE(server_.body_bytes_sent("/data/m/stall.bin"), size);
}

TEST_F(Multipart, RangeFailingTwiceFailsTheFile) {
    const qint64 size = 12 * kMiB;
    server_.add_generated_file("/data/m/cut.bin", size);
    // Every request of the second range, its continuation too, is cut.
    server_.add_fault("/data/m/cut.bin", Fault::cut_short(1000).when([](const auto& request) {
        return request.range() != QLatin1String("bytes=0-6291455");
    }));
    const MultipartResult result = fetch("/data/m/cut.bin", size, 2);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(
        count_lines_containing("   ❌ [Chunk 2/2] Retryable error: Response ended prematurely"), 2);
    EXPECT_TRUE(lines().contains("   ❌ [Chunk 2/2] Failed after 1 retries."));
    EXPECT_FALSE(QFileInfo::exists(part_path("/data/m/cut.bin")));
}

TEST_F(Multipart, ACutRangeContinuesFromItsLastByteAndTheFileIsWhole) {
    const qint64 size = 12 * kMiB;
    const QString path = "/data/m/resumed.bin";
    server_.add_generated_file(path, size);
    server_.add_fault(
        path, Fault::cut_short(kMiB + 1234).when(test_support::range_starts_at(0)).first(1));
    MultipartResult result = fetch(path, size, 2);
    ASSERT_TRUE(result.success) << joined_log().toStdString();
    EXPECT_EQ(result.bytes, size);
    EXPECT_EQ(*result.digest, FakeSiteServer::generated_md5(path, size));
    EXPECT_EQ(result.file->readAll(), FakeSiteServer::generated_bytes(path, 0, size));
    const QStringList asked = ranges_requested(path);
    ASSERT_EQ(asked.size(), 3);
    EXPECT_TRUE(asked.contains(QStringLiteral("bytes=%1-6291455").arg(kMiB + 1234)))
        << asked.join(", ").toStdString();
    EXPECT_EQ(server_.body_bytes_sent(path), size);
}

TEST_F(Multipart, CancelDuringTheTransferStopsEveryRange) {
    const qint64 size = 40 * kMiB;
    server_.add_generated_file("/data/m/cancel.bin", size);
    server_.add_fault("/data/m/cancel.bin", Fault::throttle(4 * kMiB));
    // Cancelled once every range has taken in its first MiB (of 10), however slowly the
    // ranges got going.
    // The transfer on a thread of its own; this thread receives its progress and cancels it.
    std::optional<MultipartResult> fetched;
    std::thread fetcher([&] { fetched = fetch("/data/m/cancel.bin", size, 4); });
    EXPECT_TRUE(wait_until([this] { return every_range_has(4, kMiB); }));
    cancel_->set();
    fetcher.join();
    const MultipartResult& result = *fetched;
    EXPECT_FALSE(result.success);
    // Range results that come in after the cancel are not collected.
    EXPECT_EQ(result.bytes, 0);
    EXPECT_FALSE(result.digest.has_value());
    EXPECT_FALSE(result.file);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(count_lines_containing(
                      QStringLiteral("   [Chunk %1/4] Cancelled during data iteration.").arg(n)),
                  1)
            << n;
    }
    EXPECT_TRUE(
        lines().contains("   Multi-part download for 'cancel.bin' cancelled by main event."));
    EXPECT_FALSE(QFileInfo::exists(part_path("/data/m/cancel.bin")));
}

TEST_F(Multipart, EmptyFileIsOneRangeWithoutRangeField) {
    server_.add_file("/data/m/empty.bin", QByteArray());
    MultipartResult result = fetch("/data/m/empty.bin", 0, 4);
    ASSERT_TRUE(result.success) << joined_log().toStdString();
    EXPECT_EQ(result.bytes, 0);
    EXPECT_EQ(*result.digest, "d41d8cd98f00b204e9800998ecf8427e");
    const auto requests = server_.requests_for("/data/m/empty.bin");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_FALSE(requests[0].has_header("Range"));
    EXPECT_TRUE(lines().contains("   🚀 [Chunk 1/1] Starting download: bytes 0-EOF"));
    EXPECT_TRUE(lines().contains("   [Chunk 1/1] Confirmed 0-byte file."));
}

TEST_F(Multipart, ServerIgnoringRangesNeverWritesPastARange) {
    const qint64 size = 12 * kMiB;
    server_.add_generated_file("/data/m/whole.bin", size);
    server_.add_fault("/data/m/whole.bin", Fault::range_ignored());
    const MultipartResult result = fetch("/data/m/whole.bin", size, 3);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(
        count_lines_containing("Non-retryable error: Server ignored the byte range (status 200)"),
        3);
    EXPECT_FALSE(QFileInfo::exists(part_path("/data/m/whole.bin")));
}

// ---------------------------------------------------------------------------------------------
// Through the file downloader
// ---------------------------------------------------------------------------------------------

TEST_F(Multipart, FileDownloaderUsesPartsForLargeRangedFiles) {
    const qint64 size = 11 * kMiB + 7;
    server_.add_generated_file("/data/m/large.mkv", size);
    const FileResult result =
        download(entry("/data/m/large.mkv", "large.mkv"),
                 [](WorkerOptionsDraft& o) { o.settings.num_file_threads = 20; });
    ASSERT_EQ(result.downloaded, 1) << joined_log().toStdString();
    EXPECT_EQ(read_file(folder() + "/large.mkv"),
              FakeSiteServer::generated_bytes("/data/m/large.mkv", 0, size));
    EXPECT_TRUE(hashes_->contains(FakeSiteServer::generated_md5("/data/m/large.mkv", size)));
    // One plain request to learn the size, then 15 ranges (the part count is capped at 15).
    EXPECT_EQ(server_.request_count("/data/m/large.mkv"), 16);
    EXPECT_TRUE(lines().contains(QStringLiteral(
        "⬇️ Initializing Multi-part Download (15 parts) for: 'large.mkv' (Size: 11.00 MB)")));
    EXPECT_TRUE(lines().contains(
        QStringLiteral("   Renamed .part file to final: %1/large.mkv").arg(folder())));
    EXPECT_EQ(files_below(root()), QStringList{"Creator/large.mkv"});

    // Small files, servers without ranges and one file thread stay single-stream.
    struct Case {
        QString path;
        qint64 size;
        int threads;
        bool ranges;
    };
    const Case single[] = {{"/data/m/small.mkv", 10485760, 4, true},
                           {"/data/m/noranges.mkv", 11 * kMiB, 4, false},
                           {"/data/m/onethread.mkv", 11 * kMiB + 1, 1, true}};
    for (const Case& c : single) {
        server_.add_generated_file(c.path, c.size);
        if (!c.ranges) {
            server_.add_fault(c.path, Fault::no_range_support());
        }
        const FileResult r =
            download(entry(c.path, QFileInfo(c.path).fileName()),
                     [&](WorkerOptionsDraft& o) { o.settings.num_file_threads = c.threads; });
        EXPECT_EQ(r.downloaded, 1);
        EXPECT_EQ(server_.request_count(c.path), 1) << c.path.toStdString();
    }
}

TEST_F(Multipart, FailedPartsFallBackToASingleStreamExceptOnTheLastAttempt) {
    const qint64 size = 11 * kMiB;
    server_.add_generated_file("/data/m/fallback.bin", size);
    // Every range request is refused; whole-file requests work.
    server_.add_fault("/data/m/fallback.bin", Fault::range_refused());
    const FileResult result =
        download(entry("/data/m/fallback.bin", "fallback.bin"),
                 [](WorkerOptionsDraft& o) { o.settings.num_file_threads = 2; });
    ASSERT_EQ(result.downloaded, 1) << joined_log().toStdString();
    EXPECT_TRUE(
        lines().contains("   Multi-part download attempt failed for 'fallback.bin'. "
                         "Retrying with single stream."));
    EXPECT_EQ(read_file(folder() + "/fallback.bin"),
              FakeSiteServer::generated_bytes("/data/m/fallback.bin", 0, size));
    // Probe, two refused ranges, the single stream.
    EXPECT_EQ(server_.request_count("/data/m/fallback.bin"), 4);
    EXPECT_EQ(files_below(root()), QStringList{"Creator/fallback.bin"});
}

TEST_F(Multipart, CancelledMultipartFileIsInterruptedWithNothingLeft) {
    const qint64 size = 40 * kMiB;
    server_.add_generated_file("/data/m/stop.bin", size);
    server_.add_fault("/data/m/stop.bin", Fault::throttle(4 * kMiB));
    // The download on a thread of its own; this thread receives its progress and cancels it.
    FileResult result;
    std::thread downloader([&] {
        result = download(entry("/data/m/stop.bin", "stop.bin"),
                          [](WorkerOptionsDraft& o) { o.settings.num_file_threads = 3; });
    });
    EXPECT_TRUE(wait_until([this] { return every_range_has(3, kMiB); }));
    cancel_->set();
    downloader.join();
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.name, "stop.bin");
    EXPECT_TRUE(lines().contains("   ⚠️ Download process interrupted for stop.bin."));
    EXPECT_TRUE(files_below(root()).isEmpty()) << files_below(root()).join(", ").toStdString();
}

// A 206 is taken only for the range that was asked for: bytes from another place of the file,
// a different total or no Content-Range at all fail the range, and the file then comes whole
// in one stream with its true content and digest.
TEST_F(Multipart, RangeAnsweredForOtherBytesFailsAndTheFileComesInOneStream) {
    const qint64 size = 12 * kMiB;
    struct Case {
        const char* name;
        Fault fault;
        QString error;
        int failed_ranges;  // of 4; the first range does start at byte 0
    };
    const Case cases[] = {
        {"bytes from the start", Fault::ranges_from_start(), "with Content-Range 'bytes 0-", 3},
        {"another total", Fault::content_range_as([](qint64 first, qint64 last, qint64 total) {
             return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                    QByteArray::number(total * 2);
         }),
         QStringLiteral("/%1' for url").arg(size * 2), 4},
        {"no Content-Range",
         Fault::content_range_as([](qint64, qint64, qint64) { return QByteArray(); }),
         "with Content-Range '' for url", 4},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("/data/m/shifted%1.bin").arg(index++);
        const QString name = QFileInfo(path).fileName();
        server_.add_generated_file(path, size);
        Fault fault = c.fault;
        server_.add_fault(path, fault.when([](const test_support::RecordedRequest& request) {
            return !request.range().isEmpty();
        }));
        const FileResult result = download(
            entry(path, name), [](WorkerOptionsDraft& o) { o.settings.num_file_threads = 4; });
        ASSERT_EQ(result.downloaded, 1) << joined_log().toStdString();
        EXPECT_EQ(count_lines_containing("Non-retryable error: Server answered the byte range"),
                  c.failed_ranges);
        EXPECT_EQ(count_lines_containing(c.error), c.failed_ranges) << joined_log().toStdString();
        EXPECT_TRUE(lines().contains(
            QStringLiteral("   Multi-part download attempt failed for '%1'. Retrying with "
                           "single stream.")
                .arg(name)));
        const QString digest = FakeSiteServer::generated_md5(path, size);
        EXPECT_EQ(md5_hex(read_file(folder() + "/" + name)), digest);
        EXPECT_TRUE(hashes_->contains(digest));
        clear_lines();
    }
}
