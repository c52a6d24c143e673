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
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include <unistd.h>

using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::PostJson;
using test_support::RecordedRequest;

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
    // Returns the file's path on the server.
    QString serve(PostJson& post, bool main_file, const QString& name, const QByteArray& bytes,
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
        return "/data" + path;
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

namespace {

// tolvex-cli writing into a small tmpfs of its own, where writes fail with "No space left on
// device" as on a real full disk. The mount lives in a mount namespace (unshare) whose processes
// all die with the run, so no mount outlives it, whatever becomes of the test; before the
// namespace goes, its shell lists every file of the disk with its MD5 into a file outside.
// The test fills the disk at the moment it chooses: "fill N" on the shell's input fills it up
// to N free bytes (another program taking the space while the download runs); "end" lets the
// run finish. A test that goes away first closes the input without "end", and the run is
// ended at once.
class SmallDiskRun {
  public:
    SmallDiskRun(const QString& work_dir, qint64 size)
        : mount_point_(work_dir + "/disk"), list_path_(work_dir + "/disk-files.txt"), size_(size) {
        QDir().mkpath(mount_point_);
    }
    ~SmallDiskRun() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();  // unshare's child, and with it the namespace, goes too
            process_.waitForFinished(10000);
        }
    }
    SmallDiskRun(const SmallDiskRun&) = delete;
    SmallDiskRun& operator=(const SmallDiskRun&) = delete;

    const QString& folder() const { return mount_point_; }
    // What the run wrote so far (tolvex-cli's lines and the shell's), for failure messages.
    std::string output() const { return out_.toStdString(); }

    // Mounts the disk and starts tolvex-cli on it. False with the reason when this machine
    // does not allow the mount (or the namespace).
    bool start(const QStringList& cli_arguments, QString* refused) {
        static const QString script = QStringLiteral(
            "dir=$1; size=$2; list=$3; shift 3\n"
            "mount -t tmpfs -o size=\"$size\" tmpfs \"$dir\" || exit 97\n"
            "echo '[small disk mounted]'\n"
            "\"$@\" </dev/null &\n"
            "cli=$!\n"
            "ended=\n"
            "while read -r word free; do\n"
            "  if [ \"$word\" = end ]; then ended=1; break; fi\n"
            "  if [ \"$word\" = fill ]; then\n"
            "    dd if=/dev/zero of=\"$dir/.filler\" bs=65536 2>/dev/null\n"
            "    truncate -s \"-$free\" \"$dir/.filler\"\n"
            "    blocks=$(stat -f -c '%a*%S' \"$dir\")\n"
            "    echo \"[small disk filled: $(($blocks)) bytes free]\"\n"
            "  fi\n"
            "done\n"
            // The test went away without saying "end": this shell, the first process of the
            // namespace, ends, and the kernel ends every other process of it.
            "[ -n \"$ended\" ] || exit 98\n"
            "wait \"$cli\"; status=$?\n"
            "rm -f \"$dir/.filler\"\n"
            "(cd \"$dir\" && find . -type f -exec md5sum {} +) > \"$list\"\n"
            "exit $status\n");
        QStringList arguments;
        // Root needs no user namespace (and may be refused one); anyone else needs one.
        if (::geteuid() != 0) {
            arguments << QStringLiteral("--map-root-user");
        }
        arguments << QStringLiteral("--mount") << QStringLiteral("--pid")
                  << QStringLiteral("--fork") << QStringLiteral("--kill-child")
                  << QStringLiteral("sh") << QStringLiteral("-c") << script << QStringLiteral("sh")
                  << mount_point_ << QString::number(size_) << list_path_
                  << QStringLiteral(TOLVEX_CLI_PATH);
        arguments << cli_arguments;
        process_.setProgram(QStringLiteral("unshare"));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
        if (!process_.waitForStarted(10000)) {
            *refused = QStringLiteral("unshare cannot be started: ") + process_.errorString();
            return false;
        }
        if (!wait_for_output(QStringLiteral("[small disk mounted]"))) {
            process_.waitForFinished(10000);
            *refused = out_.trimmed();
            return false;
        }
        return true;
    }

    // Waits until the run's output holds the text (false when the run ends or a minute passes
    // first).
    bool wait_for_output(const QString& text) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            out_ += QString::fromUtf8(process_.readAll());
            if (out_.contains(text)) {
                return true;
            }
            const qint64 left = 60000 - timer.elapsed();
            if (left <= 0 || process_.state() == QProcess::NotRunning) {
                return false;
            }
            process_.waitForReadyRead(static_cast<int>(left));
        }
    }

    // Waits until a file of the disk (its path in the disk) holds at least `size` bytes. The
    // test sees the disk through the namespace's own view of the file system.
    bool wait_for_file_size(const QString& path, qint64 size) {
        const QString seen =
            QStringLiteral("/proc/%1/root%2/%3").arg(process_.processId()).arg(mount_point_, path);
        QElapsedTimer timer;
        timer.start();
        while (QFileInfo(seen).size() < size) {
            if (timer.elapsed() > 60000 || process_.state() == QProcess::NotRunning) {
                return false;
            }
            QThread::msleep(5);
        }
        return true;
    }

    // Fills the disk up to `free_bytes` free bytes (on the page boundary below).
    bool fill(qint64 free_bytes) {
        process_.write(QStringLiteral("fill %1\n").arg(free_bytes).toUtf8());
        return wait_for_output(QStringLiteral("[small disk filled: "));
    }

    // Lets the run end, and returns it.
    CliRun finish() {
        process_.write("end\n");
        process_.closeWriteChannel();
        EXPECT_TRUE(process_.waitForFinished(120000)) << "tolvex-cli did not finish";
        out_ += QString::fromUtf8(process_.readAll());
        CliRun run;
        run.crashed = process_.exitStatus() != QProcess::NormalExit;
        run.exit_code = process_.exitCode();
        run.out = out_;
        return run;
    }

    // Every file the disk held at the end, by its path in the disk, with its MD5.
    std::map<QString, QByteArray> files() const {
        std::map<QString, QByteArray> found;
        QFile list(list_path_);
        if (!list.open(QIODevice::ReadOnly)) {
            return found;
        }
        for (const QByteArray& line : list.readAll().split('\n')) {
            const int gap = line.indexOf("  ./");
            if (gap > 0) {
                found[QString::fromUtf8(line.mid(gap + 4))] = line.left(gap);
            }
        }
        return found;
    }

  private:
    const QString mount_point_;
    const QString list_path_;
    const qint64 size_;
    QProcess process_;
    QString out_;
};

}  // namespace

// A real full disk: a tmpfs of 100 MiB that another program fills up to 128 KiB while files
// are on their way (each file's length passed the free-space check before that). A file held
// in memory and then saved, and one fetched in four ranges into a pre-sized part file, meet
// the full disk ("No space left on device"); a file streamed into its part file stops before
// it, at the free-space look before its next piece. Each fails at its first attempt, nothing of
// it stays under its final name nor as a part file (its space goes back to the disk), the
// closing lines count it failed and the exit status is 3. The small files saved before are
// whole, and a file whose body comes after the failures fits in the space the part files gave
// back.
TEST_F(CliInterruptedRunTest, ARealFullDiskFailsTheFilesItCannotTakeAndExitsWith3) {
    constexpr qint64 kDiskSize = 100 * kMiB;
    constexpr qint64 kLeftFree = 128 * 1024;
    QJsonArray posts;
    int id = 0;
    const auto add_post = [&](const QString& name, qint64 size) {
        PostJson post(QString::number(++id));
        post.title(QStringLiteral("Alice ") + name);
        const QString path = serve(post, true, name, bytes_for(id, static_cast<int>(size)));
        posts << post.json();
        return path;
    };
    add_post("small.jpg", 3000);
    add_post("medium.png", 200 * 1024);
    // Held back part-way until the disk is full, and let go one after another (the space one
    // gives back must not reach the next): the first in memory, the second in its part file
    // already (past the 4 MiB kept in memory).
    server_.add_fault(add_post("memory.bin", 3 * kMiB), Fault::hold(kMiB, "memory"));
    server_.add_fault(add_post("streamed.bin", 8 * kMiB), Fault::hold(6 * kMiB, "streamed"));
    // Its answer has begun before the disk fills; its body comes once the others failed.
    server_.add_fault(add_post("late.jpg", 300 * 1024), Fault::hold(0, "late"));
    server_.set_posts("patreon", "42", posts);
    const auto final_files = [](const std::map<QString, QByteArray>& files) {
        QStringList names;
        for (const auto& [path, md5] : files) {
            if (!in_archive_folder(path)) {
                names << path;
            }
        }
        return names;
    };

    // The creator, its five posts at once.
    {
        SmallDiskRun disk(dir_.path() + "/creator", kDiskSize);
        QString refused;
        QStringList arguments = args_into(disk.folder());
        arguments[arguments.indexOf("--threads") + 1] = "5";
        if (!disk.start(arguments, &refused)) {
            GTEST_SKIP() << "this machine does not allow a tmpfs to be mounted in a mount "
                            "namespace (unshare): "
                         << refused.toStdString();
        }
        for (const char* name : {"small.jpg", "medium.png"}) {
            ASSERT_TRUE(disk.wait_for_output(QStringLiteral("✅ Saved: '%1'").arg(name)))
                << name << disk.output();
        }
        // Past the free-space check, each file announces its download.
        for (const char* name : {"memory.bin", "streamed.bin", "late.jpg"}) {
            ASSERT_TRUE(disk.wait_for_output(
                QStringLiteral("⬇️ Downloading (Single Stream): '%1'").arg(name)))
                << name << disk.output();
        }
        for (const char* gate : {"memory", "streamed", "late"}) {
            ASSERT_TRUE(server_.wait_for_held(gate, 1, std::chrono::seconds(60)))
                << gate << disk.output();
        }
        // Every byte sent before the hold is on the disk before the disk fills.
        ASSERT_TRUE(disk.wait_for_file_size("Alice/streamed.bin.part", 6 * kMiB)) << disk.output();
        ASSERT_TRUE(disk.fill(kLeftFree)) << disk.output();
        server_.release("memory");
        ASSERT_TRUE(disk.wait_for_output("❌ Save Fail for 'memory.bin': No space left on device"))
            << disk.output();
        server_.release("streamed");
        ASSERT_TRUE(disk.wait_for_output("❌ Download failed for 'streamed.bin' after 1 attempt."))
            << disk.output();
        server_.release("late");
        const CliRun run = disk.finish();
        const std::string out = run.out.toStdString();
        EXPECT_FALSE(run.crashed) << out;
        EXPECT_EQ(run.exit_code, 3) << out;
        // The stream looks at the free space before each piece it writes: it stops while the
        // last bytes of the disk are still free (the others meet the full disk).
        EXPECT_TRUE(
            run.out.contains("❌ Not enough disk space for 'streamed.bin': stopped after 7.00 MB"))
            << out;
        EXPECT_FALSE(run.out.contains("Retrying download")) << out;
        EXPECT_FALSE(run.out.contains("after 4 attempts")) << out;
        EXPECT_TRUE(
            run.out.contains("❌ 2 file(s) failed: 1 × not enough disk space, 1 × the file "
                             "could not be written: No space left on device."))
            << out;
        const std::map<QString, QByteArray> files = disk.files();
        EXPECT_EQ(final_files(files),
                  (QStringList{"Alice/late.jpg", "Alice/medium.png", "Alice/small.jpg"}))
            << final_files(files).join(", ").toStdString() << "\n"
            << out;
        for (const auto& [path, md5] : files) {
            if (!in_archive_folder(path)) {
                EXPECT_EQ(md5, md5_by_name_[QFileInfo(path).fileName()]) << path.toStdString();
            }
        }
    }

    // A post of one large file fetched in four ranges, each held after its first MiB.
    const QString ranges_path = add_post("ranges.bin", 16 * kMiB);
    const QString parts = QStringLiteral("parts");
    server_.add_fault(ranges_path, Fault::hold(kMiB, parts).when([](const RecordedRequest& r) {
        return r.has_header(QStringLiteral("Range"));
    }));
    server_.set_posts("patreon", "42", posts);
    {
        SmallDiskRun disk(dir_.path() + "/ranges", kDiskSize);
        QString refused;
        ASSERT_TRUE(disk.start(
            {creator_url() + "/post/" + QString::number(id), "--dir", disk.folder(), "--ca-file",
             FakeSiteServer::ca_file(), "--known", known_, "--threads", "4", "--multipart"},
            &refused))
            << refused.toStdString();
        ASSERT_TRUE(disk.wait_for_output("Initializing Multi-part Download (4 parts)"))
            << disk.output();
        ASSERT_TRUE(server_.wait_for_held(parts, 4, std::chrono::seconds(60))) << disk.output();
        ASSERT_TRUE(disk.fill(kLeftFree)) << disk.output();
        server_.release(parts);
        const CliRun run = disk.finish();
        const std::string out = run.out.toStdString();
        EXPECT_FALSE(run.crashed) << out;
        EXPECT_EQ(run.exit_code, 3) << out;
        EXPECT_TRUE(run.out.contains("ranges.bin.part' failed: No space left on device")) << out;
        // The disk refused the part file: no stream after the ranges, no other attempt.
        EXPECT_FALSE(run.out.contains("Retrying with single stream")) << out;
        EXPECT_TRUE(run.out.contains("❌ Download failed for 'ranges.bin' after 1 attempt.")) << out;
        EXPECT_TRUE(run.out.contains(
            "❌ 1 file(s) failed: 1 × the file could not be written: No space left on device."))
            << out;
        EXPECT_EQ(server_.requests_for(ranges_path).size(), 5);  // the first answer and 4 ranges
        EXPECT_TRUE(final_files(disk.files()).isEmpty())
            << final_files(disk.files()).join(", ").toStdString();
    }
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
