// tolvex-cli stopped where no program expects it: killed at random moments of a download, and
// writing to a disk that fills up. Whatever happens, a file under its final name is complete,
// and a later run completes what is missing.

#include "tests/cli/cli_process.h"
#include "tests/support/fake_site_server.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::PostJson;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QByteArray md5_of(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray md5_of_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

// Every file below the folder, by its path relative to it.
QStringList files_below(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found << QDir(folder).relativeFilePath(it.next());
    }
    found.sort();
    return found;
}

// The download archive of a folder lives in its hidden ".tolvex" folder.
bool in_archive_folder(const QString& relative) {
    return relative.startsWith(QLatin1String(".tolvex/"));
}

QByteArray bytes_for(int salt, int size) {
    return cli_test_support::pattern_bytes(salt, size, 0x2545f491u);
}

struct CliRun {
    bool killed = false;
    bool crashed = false;
    int exit_code = -1;
    qint64 elapsed_ms = 0;
    QString out;
};

// Runs tolvex-cli; with a kill delay, sends SIGKILL after that many milliseconds unless the
// run has ended by then.
CliRun run_cli(const QStringList& arguments, std::optional<int> kill_after_ms = std::nullopt) {
    QProcess process;
    process.setProgram(QStringLiteral(TOLVEX_CLI_PATH));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start();
    EXPECT_TRUE(process.waitForStarted(10000));
    CliRun run;
    if (kill_after_ms && !process.waitForFinished(*kill_after_ms)) {
        process.kill();
        run.killed = true;
    }
    // (A run that ended before its moment has finished already: waiting again would fail.)
    if (process.state() != QProcess::NotRunning) {
        EXPECT_TRUE(process.waitForFinished(120000)) << "tolvex-cli did not finish";
    }
    run.elapsed_ms = timer.elapsed();
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exit_code = process.exitCode();
    run.out = QString::fromUtf8(process.readAll());
    return run;
}

class CliInterruptedRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        known_ = dir_.filePath("Known.txt");
        QFile known(known_);
        ASSERT_TRUE(known.open(QIODevice::WriteOnly));
        known.write("Alice\n");
    }

    QString creator_url() const { return server_.url_for("tolvex.net", "/patreon/user/42"); }

    QStringList args_into(const QString& folder) const {
        return {creator_url(), "--dir", folder,      "--ca-file", FakeSiteServer::ca_file(),
                "--known",     known_,  "--threads", "3"};
    }

    // A file the site serves; its name is unique in the creator, so the name tells its bytes.
    void serve(PostJson& post, bool main_file, const QString& name, const QByteArray& bytes,
               qint64 bytes_per_second = 0) {
        const QString path = QStringLiteral("/%1/%2").arg(++salt_).arg(name);
        server_.add_file("/data" + path, bytes);
        if (bytes_per_second > 0) {
            server_.add_fault("/data" + path, Fault::throttle(bytes_per_second));
        }
        md5_by_name_[name] = md5_of(bytes);
        if (main_file) {
            post.file(name, path);
        } else {
            post.attachment(name, path);
        }
    }

    // The name the site gave a file on disk. A run into a folder that holds a file of that
    // name already saves its copy under a numeric suffix ("cover_1.jpg"): the folder's own
    // files are not looked at before a download.
    QString served_name(const QString& name) const {
        if (md5_by_name_.count(name) > 0) {
            return name;
        }
        static const QRegularExpression suffixed(QStringLiteral("^(.*)_[0-9]+(\\.[^.]*)$"));
        const QRegularExpressionMatch match = suffixed.match(name);
        return match.hasMatch() ? match.captured(1) + match.captured(2) : name;
    }

    // Checks the folder as a killed run may leave it: every file under a final name is one
    // the site serves, whole (its MD5 is the server's); the rest are part files or the archive.
    void expect_only_whole_files_and_parts(const QString& folder, const QString& when) {
        for (const QString& relative : files_below(folder)) {
            if (in_archive_folder(relative) || relative.endsWith(QLatin1String(".part"))) {
                continue;
            }
            const auto known = md5_by_name_.find(served_name(QFileInfo(relative).fileName()));
            ASSERT_NE(known, md5_by_name_.end())
                << when.toStdString() << ": a file no post has: " << relative.toStdString();
            EXPECT_EQ(md5_of_file(QDir(folder).filePath(relative)), known->second)
                << when.toStdString() << ": " << relative.toStdString() << " is not whole ("
                << QFileInfo(QDir(folder).filePath(relative)).size() << " bytes)";
        }
    }

    FakeSiteServer server_;
    QTemporaryDir dir_;
    QString known_;
    std::map<QString, QByteArray> md5_by_name_;
    int salt_ = 0;
};

}  // namespace

// SIGKILL at 20 random moments of a creator's download (restarting each time into the same
// folder): small files saved from memory, throttled files of 1 and 2 MiB, and one of 6 MiB
// that is streamed into its part file on the way. After
// each kill every file under a final name is whole; one more run then completes the tree just
// as an uninterrupted run does.
TEST_F(CliInterruptedRunTest, KilledAtRandomMomentsLeavesOnlyWholeFilesAndPartsAndResumes) {
    QJsonArray posts;
    for (int id = 1; id <= 8; ++id) {
        PostJson post(QString::number(id));
        post.title(id % 2 ? QStringLiteral("Alice set %1").arg(id)
                          : QStringLiteral("Night study %1").arg(id));
        serve(post, true, QStringLiteral("cover%1.jpg").arg(id), bytes_for(id, 4000 + 977 * id));
        serve(post, false, QStringLiteral("page%1.png").arg(id),
              bytes_for(100 + id, static_cast<int>((id % 2 + 1) * kMiB)), 4 * kMiB);
        if (id == 4) {
            serve(post, false, QStringLiteral("video%1.mp4").arg(id),
                  bytes_for(200 + id, static_cast<int>(6 * kMiB)), 4 * kMiB);
        }
        posts << post.json();
    }
    server_.set_posts("patreon", "42", posts);

    // An uninterrupted run: the tree to reach, and how long a run takes.
    const QString reference = dir_.filePath("reference");
    const CliRun whole = run_cli(args_into(reference));
    ASSERT_EQ(whole.exit_code, 0) << whole.out.toStdString();
    QStringList reference_files;
    for (const QString& relative : files_below(reference)) {
        if (!in_archive_folder(relative)) {
            reference_files << relative;
        }
    }
    ASSERT_EQ(reference_files.size(), static_cast<int>(md5_by_name_.size()))
        << reference_files.join(", ").toStdString();
    expect_only_whole_files_and_parts(reference, "the uninterrupted run");

    const QString out = dir_.filePath("out");
    std::mt19937 random(20261217u);
    std::uniform_int_distribution<int> moment(0, static_cast<int>(whole.elapsed_ms));
    int killed = 0;
    // These rounds keep no archive, so that every run fetches the whole creator again and a
    // moment drawn from the uninterrupted run's time falls inside the run.
    for (int round = 1; round <= 20; ++round) {
        const int after_ms = moment(random);
        const CliRun run = run_cli(args_into(out) << "--no-archive", after_ms);
        const QString when = QStringLiteral("kill %1 after %2 ms").arg(round).arg(after_ms);
        if (!run.killed) {
            // The run ended before its moment came: it must have ended well.
            EXPECT_EQ(run.exit_code, 0) << when.toStdString() << run.out.toStdString();
        }
        killed += run.killed ? 1 : 0;
        expect_only_whole_files_and_parts(out, when);
        if (HasFatalFailure()) {
            return;
        }
    }
    // Most moments fall inside a run.
    EXPECT_GE(killed, 10);
    std::printf("uninterrupted run: %lld ms; %d of 20 runs killed\n",
                static_cast<long long>(whole.elapsed_ms), killed);

    // With the folder's archive: the first run records what is in place, and is killed at
    // moments within the previous run's time; the archive stays usable throughout.
    qint64 previous_ms = whole.elapsed_ms;
    for (int round = 1; round <= 8; ++round) {
        const int after_ms = std::uniform_int_distribution<int>(
            0, static_cast<int>(std::max<qint64>(previous_ms, 50)))(random);
        const CliRun run = run_cli(args_into(out), after_ms);
        const QString when = QStringLiteral("archive kill %1 after %2 ms").arg(round).arg(after_ms);
        if (!run.killed) {
            EXPECT_EQ(run.exit_code, 0) << when.toStdString() << run.out.toStdString();
            EXPECT_FALSE(run.out.contains("cannot be used")) << run.out.toStdString();
        }
        previous_ms = run.elapsed_ms;
        expect_only_whole_files_and_parts(out, when);
        if (HasFatalFailure()) {
            return;
        }
    }

    const CliRun last = run_cli(args_into(out));
    EXPECT_EQ(last.exit_code, 0) << last.out.toStdString();
    EXPECT_FALSE(last.out.contains("cannot be used")) << last.out.toStdString();
    expect_only_whole_files_and_parts(out, "the last run");
    // The run after that finds every file recorded and in place.
    const CliRun after = run_cli(args_into(out));
    EXPECT_EQ(after.exit_code, 0) << after.out.toStdString();
    EXPECT_TRUE(after.out.contains("Downloaded Files=0")) << after.out.toStdString();
    EXPECT_FALSE(after.out.contains("✅ Saved:")) << after.out.toStdString();
    QStringList final_files;
    for (const QString& relative : files_below(out)) {
        if (!in_archive_folder(relative) && !relative.endsWith(QLatin1String(".part"))) {
            final_files << relative;
        }
    }
    // Every file of the uninterrupted run is there (copies saved again by a later run carry
    // a suffix; they were checked whole above).
    for (const QString& relative : reference_files) {
        EXPECT_TRUE(final_files.contains(relative)) << relative.toStdString() << " is missing";
    }
}

// Runs tolvex-cli under a file-size limit (with SIGXFSZ ignored, so a write past the limit
// fails as on a full disk instead of ending the process).
CliRun run_cli_with_file_size_limit(qint64 limit, const QStringList& cli_arguments) {
    QStringList arguments = {
        QStringLiteral("-c"),
        QStringLiteral("trap '' XFSZ; exec prlimit --fsize=%1 -- \"$@\"").arg(limit),
        QStringLiteral("sh"), QStringLiteral(TOLVEX_CLI_PATH)};
    arguments << cli_arguments;
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    EXPECT_TRUE(process.waitForFinished(120000)) << "tolvex-cli did not finish";
    CliRun run;
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exit_code = process.exitCode();
    run.out = QString::fromUtf8(process.readAll());
    return run;
}

// A disk that takes no more than 1 MiB of a file. Each large file fails with the system's
// reason, whichever way it is written (held in memory and then saved, streamed into its part
// file, fetched in ranges); nothing of it stays under its final name or as a part file; the
// small file is saved; the closing lines count the failures and the exit status is 3.
TEST_F(CliInterruptedRunTest, WritesThatFailLikeAFullDiskFailTheFileAndExitWith3) {
    QJsonArray posts;
    const std::vector<std::pair<QString, qint64>> files = {{"small.jpg", 3000},
                                                           {"memory.bin", 3 * kMiB},
                                                           {"streamed.bin", 6 * kMiB},
                                                           {"ranges.bin", 12 * kMiB}};
    int id = 0;
    for (const auto& [name, size] : files) {
        PostJson post(QString::number(++id));
        post.title(QStringLiteral("Alice ") + name);
        serve(post, true, name, bytes_for(id, static_cast<int>(size)));
        posts << post.json();
    }
    server_.set_posts("patreon", "42", posts);
    const QString out = dir_.filePath("out");
    const auto saved_files = [&] {
        QStringList saved;
        for (const QString& relative : files_below(out)) {
            if (!in_archive_folder(relative)) {
                saved << relative;
            }
        }
        return saved;
    };

    // The creator, its posts on the pool: files in memory and streamed.
    const CliRun creator = run_cli_with_file_size_limit(kMiB, args_into(out));
    EXPECT_FALSE(creator.crashed);
    EXPECT_EQ(creator.exit_code, 3) << creator.out.toStdString();
    EXPECT_EQ(saved_files(), QStringList{"Alice/small.jpg"})
        << saved_files().join(", ").toStdString();
    expect_only_whole_files_and_parts(out, "after the creator's run");
    EXPECT_TRUE(creator.out.contains("❌ Save Fail for 'memory.bin': File too large"))
        << creator.out.toStdString();
    EXPECT_TRUE(creator.out.contains("streamed.bin.part' failed: File too large"));
    // A write the disk refuses is not tried again, and the log says so.
    EXPECT_TRUE(creator.out.contains("❌ Download failed for 'streamed.bin' after 1 attempt."))
        << creator.out.toStdString();
    EXPECT_FALSE(creator.out.contains("Retrying download")) << creator.out.toStdString();
    EXPECT_TRUE(creator.out.contains(
        "❌ 3 file(s) failed: 3 × the file could not be written: File too large."));

    // The large post alone: its file is fetched in four ranges into one part file.
    const CliRun ranges = run_cli_with_file_size_limit(
        kMiB, {creator_url() + "/post/4", "--dir", out, "--ca-file", FakeSiteServer::ca_file(),
               "--known", known_, "--threads", "4", "--multipart"});
    EXPECT_FALSE(ranges.crashed);
    EXPECT_EQ(ranges.exit_code, 3) << ranges.out.toStdString();
    EXPECT_TRUE(ranges.out.contains("Multi-part")) << ranges.out.toStdString();
    EXPECT_TRUE(ranges.out.contains("File too large")) << ranges.out.toStdString();
    EXPECT_TRUE(ranges.out.contains("❌ 1 file(s) failed")) << ranges.out.toStdString();
    // The part file could not be given its size: that is the reason, and no single stream
    // follows to fill the disk again.
    EXPECT_TRUE(ranges.out.contains("❌ Error creating/truncating temp file"))
        << ranges.out.toStdString();
    EXPECT_FALSE(ranges.out.contains("Retrying with single stream")) << ranges.out.toStdString();
    EXPECT_TRUE(ranges.out.contains("❌ Download failed for 'ranges.bin' after 1 attempt."))
        << ranges.out.toStdString();
    EXPECT_TRUE(ranges.out.contains(
        "❌ 1 file(s) failed: 1 × the file could not be written: File too large."))
        << ranges.out.toStdString();
    EXPECT_EQ(saved_files(), QStringList{"Alice/small.jpg"})
        << saved_files().join(", ").toStdString();
}

// Manga mode keeps the posts' texts aside while it collects the pages: they come back for the
// outside-link scan and the content images, on the post pool and on the backend thread (the
// numbering styles).
TEST_F(CliInterruptedRunTest, MangaModeStillReadsEveryPostTextItKeptAside) {
    QJsonArray posts;
    for (int id = 3; id >= 1; --id) {
        PostJson post(QString::number(id));
        post.title(QStringLiteral("Alice chapter %1").arg(id));
        post.published(QStringLiteral("2024-01-0%1T00:00:00").arg(id));
        post.content(QStringLiteral("<p>%1</p><a href=\"https://mega.nz/chapter%2\">part %2</a>"
                                    "<img src=\"/data/inline/%2.png\">")
                         .arg(QString(20000, QLatin1Char('x')))
                         .arg(id));
        server_.add_file(QStringLiteral("/data/inline/%1.png").arg(id), bytes_for(50 + id, 2000));
        serve(post, true, QStringLiteral("page%1.jpg").arg(id), bytes_for(id, 3000));
        posts << post.json();
    }
    server_.set_posts("patreon", "42", posts);

    for (const QString& style : {QStringLiteral("post_title"), QStringLiteral("date_based")}) {
        SCOPED_TRACE(style.toStdString());
        server_.clear_requests();
        const CliRun run = run_cli(args_into(dir_.filePath("out-" + style))
                                   << "--manga"
                                   << "--manga-style" << style << "--show-links"
                                   << "--scan-content");
        EXPECT_EQ(run.exit_code, 0) << run.out.toStdString();
        for (int id = 1; id <= 3; ++id) {
            EXPECT_TRUE(run.out.contains(QStringLiteral("https://mega.nz/chapter%1").arg(id)))
                << id << run.out.toStdString();
            EXPECT_EQ(server_.request_count(QStringLiteral("/data/inline/%1.png").arg(id)), 1)
                << id;
        }
    }
}
