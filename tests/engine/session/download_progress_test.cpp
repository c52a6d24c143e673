// The progress figures of a running download: the speed over the last few seconds, the time left
// once the total is known, the pause, and the one line both front ends show.

#include "engine/session/download_progress.h"
#include "engine/base/file_report.h"
#include "engine/base/worker_events.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

DownloadProgressFigures figures_of(int done, int total, qint64 bytes, double speed,
                                   std::optional<qint64> left, bool paused = false,
                                   qint64 limit_rate = 0) {
    DownloadProgressFigures f;
    f.posts_done = done;
    f.posts_total = total;
    f.saved = 12;
    f.skipped = 1;
    f.failed = 2;
    f.bytes = bytes;
    f.bytes_per_second = speed;
    f.seconds_left = left;
    f.paused = paused;
    f.limit_rate = limit_rate;
    return f;
}

}  // namespace

TEST(DownloadProgressText, OneLineOfTheFigures) {
    struct Case {
        const char* name;
        DownloadProgressFigures figures;
        QString line;
    };
    const Case cases[] = {
        {"total known", figures_of(3, 10, 4404019, 1153433.6, 42),
         "Posts 3/10 · Files: 12 saved, 1 skipped, 2 failed · 4.2 MB · 1.1 MB/s · 42 s left"},
        {"total unknown: no time left", figures_of(3, 0, 900, 10, std::nullopt),
         "Posts 3/? · Files: 12 saved, 1 skipped, 2 failed · 900 B · 10 B/s"},
        {"paused: no speed, no time left", figures_of(3, 10, 2048, 500, 42, true),
         "Paused · Posts 3/10 · Files: 12 saved, 1 skipped, 2 failed · 2 KB"},
        {"long waits in minutes and hours", figures_of(1, 9, 3LL << 30, 0, 7505),
         "Posts 1/9 · Files: 12 saved, 1 skipped, 2 failed · 3.00 GB · 0 B/s · 2 h 05 min left"},
        {"minutes", figures_of(1, 9, 0, 0, 185),
         "Posts 1/9 · Files: 12 saved, 1 skipped, 2 failed · 0 B · 0 B/s · 3 min 05 s left"},
        {"speed limit", figures_of(3, 10, 4404019, 2097152, 42, false, 2097152),
         "Posts 3/10 · Files: 12 saved, 1 skipped, 2 failed · 4.2 MB · 2.0 MB/s · 42 s left · "
         "limited to 2.0 MB/s"},
        {"speed limit while paused: still shown", figures_of(3, 10, 2048, 0, 42, true, 512 * 1024),
         "Paused · Posts 3/10 · Files: 12 saved, 1 skipped, 2 failed · 2 KB · limited to 512 KB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progress_line_text(c.figures), c.line);
    }
}

// The line made to fit a width: the least useful parts go first (a retry wait, the bytes, the
// word "Files:", the skipped count, the speed), and the posts and the time left stay whole; only
// a width too small even for those cuts the line at its end.
TEST(DownloadProgressText, FittingDropsTheLeastUsefulPartsFirst) {
    const DownloadProgressFigures f = figures_of(64, 120, 4404019, 1153433.6, 185);
    const QString wait = "'a.jpg' waiting 5 s before attempt 2 of 4";
    struct Case {
        int columns;
        QString line;
    };
    const Case cases[] = {
        {200,
         "Posts 64/120 · Files: 12 saved, 1 skipped, 2 failed · 4.2 MB · 1.1 MB/s · 3 min 05 s "
         "left · 'a.jpg' waiting 5 s before attempt 2 of 4"},
        {90,
         "Posts 64/120 · Files: 12 saved, 1 skipped, 2 failed · 4.2 MB · 1.1 MB/s · 3 min 05 s "
         "left"},
        {81, "Posts 64/120 · Files: 12 saved, 1 skipped, 2 failed · 1.1 MB/s · 3 min 05 s left"},
        {80, "Posts 64/120 · 12 saved, 1 skipped, 2 failed · 1.1 MB/s · 3 min 05 s left"},
        {70, "Posts 64/120 · 12 saved, 2 failed · 1.1 MB/s · 3 min 05 s left"},
        {60, "Posts 64/120 · 12 saved, 2 failed · 3 min 05 s left"},
        {20, "Posts 64/120 · 12 …"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const QString line = progress_line_fitting(
            f, [&c](const QString& text) { return text.size() < c.columns; }, wait);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(line.size(), c.columns);
    }
}

// The speed is that of the last five seconds, not of the whole download: a fast start followed
// by a slow stretch shows the slow rate.
TEST(DownloadProgressMeterTest, SpeedOverTheLastSecondsOnly) {
    DownloadProgressMeter meter(0);
    EXPECT_EQ(meter.figures().bytes_per_second, 0);
    qint64 bytes = 0;
    // Ten seconds at 1 MB/s, sampled four times a second.
    for (qint64 t = 0; t <= 10000; t += 250) {
        meter.sample_bytes(t, bytes);
        bytes += 262144;
    }
    EXPECT_NEAR(meter.figures().bytes_per_second, 1048576, 1);
    // Then eight seconds at 10 KB/s.
    bytes -= 262144;
    for (qint64 t = 10250; t <= 18000; t += 250) {
        bytes += 2560;
        meter.sample_bytes(t, bytes);
    }
    EXPECT_NEAR(meter.figures().bytes_per_second, 10240, 1);
    EXPECT_EQ(meter.figures().bytes, bytes);
}

// Where no bytes came (sizes unknown), the time left comes once the total is known and a post
// has ended; it is the time per post so far times the posts still to do, the time spent paused
// left out; while paused there is none.
TEST(DownloadProgressMeterTest, TimeLeftFromThePostsDoneLeavingPausesOut) {
    DownloadProgressMeter meter(1000);
    meter.sample_bytes(3000, 0);
    meter.set_posts(0, 2);  // total not known yet
    EXPECT_FALSE(meter.figures().seconds_left);
    meter.set_posts(10, 0);  // known, none done
    EXPECT_FALSE(meter.figures().seconds_left);
    meter.set_posts(10, 2);  // 2 posts in 2 s: 8 more take 8 s
    ASSERT_TRUE(meter.figures().seconds_left);
    EXPECT_EQ(*meter.figures().seconds_left, 8);

    meter.set_paused(true);
    meter.sample_bytes(63000, 0);  // a minute paused
    EXPECT_TRUE(meter.figures().paused);
    EXPECT_FALSE(meter.figures().seconds_left);
    EXPECT_EQ(meter.figures().bytes_per_second, 0);
    meter.set_paused(false);
    meter.sample_bytes(65000, 0);
    meter.set_posts(10, 4);  // 4 posts in 4 running seconds: 6 more take 6 s
    ASSERT_TRUE(meter.figures().seconds_left);
    EXPECT_EQ(*meter.figures().seconds_left, 6);
    meter.set_posts(10, 10);
    EXPECT_EQ(*meter.figures().seconds_left, 0);
}

namespace {

constexpr qint64 MiB = 1024 * 1024;

}  // namespace

// The last post of a download holds one large file. Nine small posts went by at 1 MiB/s, then
// the file of 60 MiB comes at the same rate: the time left is that of its bytes still to come,
// and it goes down as they arrive, also between the file's reports of its progress (counted by
// posts it would be the time of one small post, growing while the file downloads).
TEST(DownloadProgressMeterTest, TimeLeftFollowsTheBytesOfTheLastLargeFile) {
    DownloadProgressMeter meter(0);
    meter.set_posts(10, 0);
    qint64 bytes = 0;
    qint64 t = 0;
    for (int post = 1; post <= 9; ++post) {  // a second per post, sampled four times a second
        for (int quarter = 0; quarter < 4; ++quarter) {
            t += 250;
            bytes += MiB / 4;
            meter.sample_bytes(t, bytes);
        }
        meter.set_posts(10, post);
    }
    const qint64 file_size = 60 * MiB;
    qint64 file_bytes = 0;
    std::optional<qint64> previous;
    while (file_bytes < file_size - 2 * MiB) {
        for (int quarter = 0; quarter < 4; ++quarter) {
            t += 250;
            bytes += MiB / 4;
            file_bytes += MiB / 4;
            meter.sample_bytes(t, bytes);
        }
        if (file_bytes == MiB || file_bytes % (3 * MiB) == 0) {
            // The file tells its progress after its first second, then now and then, not at
            // each sample: the bytes since are its own all the same.
            meter.set_file("big.mp4", file_bytes, file_size);
        }
        const std::optional<qint64> left = meter.figures().seconds_left;
        const double truth = static_cast<double>(file_size - file_bytes) / MiB;
        SCOPED_TRACE(testing::Message() << "at " << t << " ms, " << truth << " s to go");
        ASSERT_TRUE(left);
        EXPECT_NEAR(static_cast<double>(*left), truth, 1.0 + 0.05 * truth);
        if (previous) {
            EXPECT_LE(*left, *previous);
        }
        previous = left;
    }
    // The file is done and its post ends: nothing is left.
    meter.set_file("big.mp4", file_size, file_size);
    meter.set_posts(10, 10);
    EXPECT_EQ(meter.figures().seconds_left, 0);
}

// Bytes that arrive in lumps (a megabyte once a second, nothing in between) make a rate that
// swings between four times the mean and nothing from one sample to the next; the time left
// stays close to the truth instead of swinging with it. 100 posts of 1 MiB each, one a second.
TEST(DownloadProgressMeterTest, TimeLeftIsSteadyWhenBytesComeInLumps) {
    DownloadProgressMeter meter(0);
    meter.set_posts(100, 0);
    qint64 bytes = 0;
    for (qint64 t = 250; t <= 90000; t += 250) {
        if (t % 1000 == 0) {
            bytes += MiB;
            meter.set_posts(100, static_cast<int>(t / 1000));
        }
        meter.sample_bytes(t, bytes);
        if (t < 10000) {
            continue;  // the rate settles
        }
        const double truth = 100.0 - static_cast<double>(t) / 1000.0;
        const std::optional<qint64> left = meter.figures().seconds_left;
        ASSERT_TRUE(left) << t;
        EXPECT_NEAR(static_cast<double>(*left), truth, 1.0 + 0.1 * truth) << "at " << t << " ms";
    }
}

// No time is shown where nothing meaningful is known: the total is not known; no post has ended
// and what is in flight is not all that is left; the rate has not settled yet; a transfer that
// has stalled since it started.
TEST(DownloadProgressMeterTest, NoTimeLeftWhereNothingMeaningfulIsKnown) {
    struct Case {
        const char* name;
        int total;
        int done;
        qint64 run_ms;      // bytes come at 1 MiB/s for this long (sampled every 250 ms) ...
        bool stalled;       // ... or none come at all
        qint64 file_total;  // a file in flight of this size (0: none), receiving all bytes
        std::optional<qint64> left;
    };
    const Case cases[] = {
        {"total not known", 0, 3, 10000, false, 50 * MiB, std::nullopt},
        {"none done, many posts, a file in flight", 20, 0, 10000, false, 50 * MiB, std::nullopt},
        {"none done, nothing in flight", 1, 0, 10000, false, 0, std::nullopt},
        {"the only post's file, rate not settled", 1, 0, 1000, false, 50 * MiB, std::nullopt},
        {"the only post's file", 1, 0, 10000, false, 50 * MiB, 40},
        {"the only post's file, stalled", 1, 0, 10000, true, 50 * MiB, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadProgressMeter meter(0);
        meter.set_posts(c.total, c.done);
        qint64 bytes = 0;
        for (qint64 t = 0; t <= c.run_ms; t += 250) {
            meter.sample_bytes(t, bytes);
            if (c.file_total > 0) {
                meter.set_file("f.bin", bytes, c.file_total);
            }
            bytes += c.stalled ? 0 : MiB / 4;
        }
        EXPECT_EQ(meter.figures().seconds_left, c.left);
    }
}

// What the session reports of its files reaches the meter in each form: a single stream's
// bytes, the ranges of a multi-part file summed, a range without an end (size unknown), a
// file given up; a post's end (no name) leaves the other files in flight.
TEST(SessionProgressMeterTest, FileProgressInEachFormCountsTheBytesInFlight) {
    auto chunk = [](int id, qint64 downloaded, qint64 total) {
        ChunkStatus status;
        status.id = id;
        status.downloaded = downloaded;
        status.total = total;
        status.active = true;
        return status;
    };
    struct Case {
        const char* name;
        QVariant progress;
        std::optional<qint64> left;  // at 1 MiB/s, with 10 MiB received
    };
    const Case cases[] = {
        {"single stream", file_progress_bytes(10 * MiB, 40 * MiB), 30},
        {"ranges", file_progress_chunks({chunk(0, 6 * MiB, 20 * MiB), chunk(1, 4 * MiB, 30 * MiB)}),
         40},
        {"a range without an end", file_progress_chunks({chunk(0, 10 * MiB, 0)}), std::nullopt},
        {"given up", file_progress_absent(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionProgressMeter session_meter(0);
        DownloadProgressMeter& meter = session_meter.meter();
        session_meter.on_posts(1, 0);
        session_meter.on_file_progress("v.mp4", file_progress_bytes(0, 99 * MiB));
        for (qint64 t = 0; t <= 10000; t += 250) {
            meter.sample_bytes(t, t * MiB / 1000);
        }
        session_meter.on_file_progress("v.mp4", c.progress);
        session_meter.on_file_progress(QString(), file_progress_absent());
        EXPECT_EQ(meter.figures().seconds_left, c.left);
    }
}

TEST(LiveFileCountsTest, CountsEachOutcomeApart) {
    LiveFileCounts counts;
    counts.count(FileOutcome::Saved);
    counts.count(FileOutcome::Saved);
    counts.count(FileOutcome::Skipped, 5);
    counts.count(FileOutcome::Failed);
    counts.count(FileOutcome::Failed, 0);
    EXPECT_EQ(counts.saved.load(), 2);
    EXPECT_EQ(counts.skipped.load(), 5);
    EXPECT_EQ(counts.failed.load(), 1);
}

// The closing line about failed files groups equal reasons, most frequent first, and says how
// many more failed beyond those it kept.
TEST(FailedFilesLine, GroupsTheReasons) {
    FileFailures failures;
    EXPECT_EQ(failed_files_line(failures), QString());
    auto failure = [](const char* reason) {
        FileReport report;
        report.outcome = FileOutcome::Failed;
        report.reason = QString::fromUtf8(reason);
        return report;
    };
    failures.add(failure("HTTP 403"));
    failures.add(failure("not enough disk space"));
    failures.add(failure("HTTP 403"));
    failures.add(failure("HTTP 404"));
    EXPECT_EQ(failed_files_line(failures),
              "❌ 4 file(s) failed: 2 × HTTP 403, 1 × HTTP 404, 1 × not enough disk space.");

    FileFailures many;
    for (int i = 0; i < FileFailures::kMaxKept + 3; ++i) {
        many.add(failure("HTTP 500"));
    }
    EXPECT_EQ(many.count, FileFailures::kMaxKept + 3);
    EXPECT_EQ(many.kept.size(), FileFailures::kMaxKept);
    EXPECT_EQ(failed_files_line(many), QStringLiteral("❌ %1 file(s) failed: %2 × HTTP 500, 3 more.")
                                           .arg(FileFailures::kMaxKept + 3)
                                           .arg(FileFailures::kMaxKept));
}

// The failures go together by kind first: at equal counts the kinds come in their order (an
// error answer, the network, a full disk, a refused write, ...), whatever their words, and one
// reason under two kinds is two groups.
TEST(FailedFilesLine, GroupsByKindThenReason) {
    auto failure = [](FailureKind kind, const char* reason) {
        FileReport report;
        report.outcome = FileOutcome::Failed;
        report.kind = kind;
        report.reason = QString::fromUtf8(reason);
        return report;
    };
    FileFailures failures;
    failures.add(
        failure(FailureKind::WriteRefused, "the file could not be written: Permission denied"));
    failures.add(
        failure(FailureKind::DiskFull, "the file could not be written: No space left on device"));
    failures.add(failure(FailureKind::DiskFull, "not enough disk space"));
    failures.add(failure(FailureKind::Network, "request failed"));
    failures.add(failure(FailureKind::HttpStatus, "HTTP 404"));
    failures.add(failure(FailureKind::Unexpected, "the stream ended early"));
    failures.add(failure(FailureKind::ShortBody, "the stream ended early"));
    failures.add(failure(FailureKind::ShortBody, "the stream ended early"));
    EXPECT_EQ(failed_files_line(failures),
              "❌ 8 file(s) failed: 2 × the stream ended early, 1 × HTTP 404, 1 × request failed, "
              "1 × not enough disk space, 1 × the file could not be written: No space left on "
              "device, 1 × the file could not be written: Permission denied, 1 × the stream "
              "ended early.");
}
