// The progress figures of a running download: the speed over the last few seconds, the time left
// once the total is known, the pause, and the one line both front ends show.

#include "engine/download_progress.h"
#include "engine/file_report.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

DownloadProgressFigures figures_of(int done, int total, qint64 bytes, double speed,
                                   std::optional<qint64> left, bool paused = false) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progress_line_text(c.figures), c.line);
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

// The time left comes once the total is known and a post has ended; it is the time per post so
// far times the posts still to do, the time spent paused left out; while paused there is none.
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
