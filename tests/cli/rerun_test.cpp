// Running tolvex-cli again on a creator into the same folder: what the folder's archive lets the
// second run skip, what it fetches again, where an "only new posts" listing stops, and what an
// interrupted or killed run leaves for the next one to continue.

#include "tests/cli/cli_process.h"
#include "tests/support/fake_site_server.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

using cli_test_support::CliResult;
using cli_test_support::read_file;
using cli_test_support::run_cli;
using cli_test_support::write_file;
using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::PostJson;
using test_support::RecordedRequest;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const QString kArchiveFile = QStringLiteral(".tolvex/archive.sqlite");

QString md5_of_file(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        return QString();
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The user's files below a folder (the archive's own hidden folder left out) with their bytes.
std::map<QString, QByteArray> tree_of(const QString& folder) {
    std::map<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!relative.startsWith(QLatin1String(".tolvex/"))) {
            tree[relative] = read_file(path);
        }
    }
    return tree;
}

// The path in the tree of the file with this name (in whatever folder the post went to).
QString path_of(const std::map<QString, QByteArray>& tree, const QString& file_name) {
    for (const auto& entry : tree) {
        if (entry.first == file_name || entry.first.endsWith('/' + file_name)) {
            return entry.first;
        }
    }
    return QString();
}

QStringList names_of(const std::map<QString, QByteArray>& tree) {
    QStringList names;
    for (const auto& entry : tree) {
        names << entry.first;
    }
    return names;
}

QByteArray bytes_for(int salt, int size = 2000) {
    return cli_test_support::pattern_bytes(salt, size, 0x2545f491u);
}

// Waits (polling the disk) until a part file below the folder has at least `size` bytes;
// returns its path, or an empty text on time-out.
QString wait_for_part_file(const QString& folder, qint64 size, std::chrono::seconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QDirIterator it(folder, {"*.part"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileInfo().size() >= size) {
                return path;
            }
        }
        QThread::msleep(20);
    }
    return QString();
}

class RerunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        known_ = dir_.filePath("Known.txt");
        write_file(known_, "");
        out_ = dir_.filePath("out");
    }

    QString creator_url() const { return server_.url_for("tolvex.net", "/patreon/user/42"); }

    QStringList args(const QString& folder) const {
        return {creator_url(), "--dir", folder, "--ca-file", FakeSiteServer::ca_file(),
                "--known",     known_};
    }

    // A post with `files` files of its own bytes, "{id}_{n}.jpg" at "/{id}/{n}.jpg".
    QJsonObject post(int id, int files) {
        PostJson p(QString::number(id));
        p.title(QStringLiteral("Post %1").arg(id));
        for (int n = 0; n < files; ++n) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(id).arg(n);
            const QString path = QStringLiteral("/%1/%2.jpg").arg(id).arg(n);
            server_.add_file("/data" + path, bytes_for(id * 10 + n));
            if (n == 0) {
                p.file(name, path);
            } else {
                p.attachment(name, path);
            }
        }
        return p;
    }

    // Posts newest first: ids from `newest` down to `oldest`, `files` files each.
    QJsonArray posts(int newest, int oldest, int files) {
        QJsonArray list;
        for (int id = newest; id >= oldest; --id) {
            list.append(post(id, files));
        }
        return list;
    }

    int file_requests() const {
        int count = 0;
        for (const RecordedRequest& request : server_.requests()) {
            count += request.path.startsWith(QLatin1String("/data/")) ? 1 : 0;
        }
        return count;
    }
    QStringList listing_offsets() const {
        QStringList offsets;
        for (const RecordedRequest& request :
             server_.requests_for(FakeSiteServer::posts_path("patreon", "42"))) {
            offsets << request.query_value("o");
        }
        return offsets;
    }

    FakeSiteServer server_;
    QTemporaryDir dir_;
    QString known_;
    QString out_;
};

// Two posts listing one server file: on the first run the second is skipped as saved earlier
// in this run, on the next run both as saved by an earlier run.
TEST_F(RerunTest, FileListedTwiceIsSkippedAsSavedInThisRun) {
    server_.add_file("/data/same/dup.jpg", bytes_for(7));
    server_.set_posts(
        "patreon", "42",
        QJsonArray{PostJson("2").title("Two").file("dup.jpg", "/same/dup.jpg").json(),
                   PostJson("1").title("One").file("dup2.jpg", "/same/dup.jpg").json()});
    const QStringList run_args = args(out_) << "--threads"
                                            << "1"
                                            << "--no-subfolders";
    struct Case {
        const char* name;
        int in_this_run;
        int earlier_run;
    };
    for (const Case& c : {Case{"first run", 1, 0}, Case{"second run", 0, 2}}) {
        SCOPED_TRACE(c.name);
        const CliResult run = run_cli(run_args);
        EXPECT_EQ(run.exit_code, 0) << run.out.toStdString();
        EXPECT_EQ(run.out.count("   -> Skip (already saved in this run): "), c.in_this_run)
            << run.out.toStdString();
        EXPECT_EQ(run.out.count("   -> Skip (saved by an earlier run): "), c.earlier_run);
    }
    EXPECT_EQ(server_.request_count("/data/same/dup.jpg"), 1);
}

// A creator run twice into one folder: the second run asks for no file, creates no copy,
// counts every file skipped and leaves the tree byte for byte as it was; both on the post
// pool and one post after another, and for a folder named relative to the working folder.
TEST_F(RerunTest, SecondRunFetchesNothingAndCopiesNothing) {
    struct Case {
        const char* name;
        QStringList extra;
        bool relative = false;  // "--dir name", run from the folder above it
    };
    const std::vector<Case> cases = {
        {"post pool", {"--threads", "4"}},
        {"one post after another", {"--no-multithreading"}},
        {"flat folder", {"--threads", "3", "--no-subfolders"}},
        {"relative folder", {"--threads", "2"}, true},
    };
    const QString working_folder = QDir::currentPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name).replace(' ', '_');
        const QString folder = dir_.filePath(name);
        // The program inherits the test's working folder.
        ASSERT_TRUE(QDir::setCurrent(c.relative ? dir_.path() : working_folder));
        const QStringList run_args = args(c.relative ? name : folder) << c.extra;
        server_.set_posts("patreon", "42", posts(6, 1, 3));

        const CliResult first = run_cli(run_args);
        ASSERT_EQ(first.exit_code, 0) << first.out.toStdString();
        ASSERT_TRUE(first.out.contains("Downloaded Files=18, Skipped Files=0"))
            << first.out.toStdString();
        const std::map<QString, QByteArray> before = tree_of(folder);
        ASSERT_EQ(before.size(), 18u);
        EXPECT_TRUE(QFileInfo(QDir(folder).filePath(kArchiveFile)).isFile());

        server_.clear_requests();
        const CliResult second = run_cli(run_args);
        EXPECT_EQ(second.exit_code, 0) << second.out.toStdString();
        EXPECT_EQ(file_requests(), 0);
        EXPECT_TRUE(second.out.contains("Downloaded Files=0, Skipped Files=18"))
            << second.out.toStdString();
        EXPECT_EQ(second.out.count("-> Skip (saved by an earlier run): "), 18);
        const QString saved_path = path_of(before, "6_0.jpg");
        ASSERT_FALSE(saved_path.isEmpty());
        EXPECT_EQ(c.extra.contains("--no-subfolders"), saved_path == "6_0.jpg");
        EXPECT_TRUE(second.out.contains("   -> Skip (saved by an earlier run): '6_0.jpg' → '" +
                                        saved_path + "'"))
            << second.out.toStdString();
        EXPECT_TRUE(tree_of(folder) == before)
            << names_of(tree_of(folder)).join(", ").toStdString();
    }
    ASSERT_TRUE(QDir::setCurrent(working_folder));
}

// What the second run fetches: a deleted file comes back under its own name, a file changed
// on disk is fetched again (and, its name being taken by other content, saved beside it), and
// --no-archive fetches everything again without making copies of what is in place.
TEST_F(RerunTest, MissingOrChangedFilesAreFetchedAgain) {
    struct Case {
        const char* name;
        std::function<void(const QString& file)> change;  // applied to the saved 2_1.jpg
        QStringList extra;
        int expected_requests;
        QStringList fetched;  // server paths asked for
        // Files the second run added: their name, and the name the first run saved the same
        // content under.
        std::map<QString, QString> added;
        const char* summary;
    };
    // The changes name files by their file name; `added` names are file names too, in the
    // folder of the file they stand beside.
    const std::vector<Case> cases = {
        {"deleted file",
         [](const QString& file) { QFile::remove(file); },
         {},
         1,
         {"/data/2/1.jpg"},
         {{"2_1.jpg", "2_1.jpg"}},
         "Downloaded Files=1, Skipped Files=5"},
        {"file of another size",
         [](const QString& file) { write_file(file, "edited"); },
         {},
         1,
         {"/data/2/1.jpg"},
         {{"2_1_1.jpg", "2_1.jpg"}},
         "Downloaded Files=1, Skipped Files=5"},
        {"archive off",
         [](const QString&) {},
         {"--no-archive"},
         6,
         {},
         {},
         "Downloaded Files=0, Skipped Files=6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir_.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        server_.set_posts("patreon", "42", posts(3, 1, 2));
        ASSERT_EQ(run_cli(args(folder) << "--threads"
                                       << "2")
                      .exit_code,
                  0);
        const std::map<QString, QByteArray> saved = tree_of(folder);
        ASSERT_EQ(saved.size(), 6u);
        const QString changed = path_of(saved, "2_1.jpg");
        ASSERT_FALSE(changed.isEmpty());
        c.change(QDir(folder).filePath(changed));
        std::map<QString, QByteArray> expected = tree_of(folder);
        const QString subfolder = QFileInfo(changed).path();
        for (const auto& [name, first_name] : c.added) {
            expected[QDir::cleanPath(subfolder + '/' + name)] =
                saved.at(path_of(saved, first_name));
        }

        server_.clear_requests();
        const CliResult rerun = run_cli(args(folder) << "--threads"
                                                     << "2" << c.extra);
        EXPECT_EQ(rerun.exit_code, 0) << rerun.out.toStdString();
        EXPECT_EQ(file_requests(), c.expected_requests);
        for (const QString& path : c.fetched) {
            EXPECT_EQ(server_.request_count(path), 1) << path.toStdString();
        }
        EXPECT_TRUE(rerun.out.contains(c.summary)) << rerun.out.toStdString();
        // The fetched files hold the server's bytes under the names above; nothing else moved.
        const std::map<QString, QByteArray> after = tree_of(folder);
        EXPECT_TRUE(after == expected) << names_of(after).join(", ").toStdString();
    }
}

// Three new posts on the server: only their files are fetched. With --only-new the listing
// stops at the first old post (the first page is the only one asked for) and says so; a new
// post without files does not stop it; manga mode lists every page and skips file by file.
TEST_F(RerunTest, NewPostsAreTheOnlyOnesFetched) {
    struct Case {
        const char* name;
        QStringList extra;
        QStringList offsets;
        bool stop_line;
    };
    const std::vector<Case> cases = {
        {"every page", {}, {"0", "50", "100"}, false},
        {"only new", {"--only-new"}, {"0"}, true},
        {"only new in manga mode", {"--only-new", "--manga"}, {"0", "50", "100"}, false},
    };
    int next_id = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir_.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        // 60 posts (two pages), then three new ones and a new post without files on top.
        const int oldest = next_id;
        next_id += 100;
        QJsonArray old_posts = posts(oldest + 59, oldest, 1);
        server_.set_posts("patreon", "42", old_posts);
        ASSERT_EQ(run_cli(args(folder) << "--threads"
                                       << "4" << c.extra)
                      .exit_code,
                  0);

        QJsonArray now;
        now.append(PostJson(QString::number(oldest + 64)).title("Words only").json());
        for (int id = oldest + 63; id >= oldest + 61; --id) {
            now.append(post(id, 2));
        }
        for (const QJsonValue& value : old_posts) {
            now.append(value);
        }
        server_.set_posts("patreon", "42", now);
        server_.clear_requests();
        const CliResult rerun = run_cli(args(folder) << "--threads"
                                                     << "4" << c.extra);
        EXPECT_EQ(rerun.exit_code, 0) << rerun.out.toStdString();
        EXPECT_EQ(file_requests(), 6);
        for (int id = oldest + 61; id <= oldest + 63; ++id) {
            for (int n = 0; n < 2; ++n) {
                EXPECT_EQ(server_.request_count(QStringLiteral("/data/%1/%2.jpg").arg(id).arg(n)),
                          1);
            }
        }
        EXPECT_EQ(listing_offsets(), c.offsets);
        const QString stop = QStringLiteral(
                                 "Only new posts: the listing stops at post %1 ('Post %1'), "
                                 "every file of which was saved by an earlier run; 4 newer "
                                 "post(s) before it.")
                                 .arg(oldest + 59);
        EXPECT_EQ(rerun.out.contains(stop), c.stop_line) << rerun.out.toStdString();
        EXPECT_TRUE(rerun.out.contains(c.stop_line ? "Downloaded Files=6, Skipped Files=0"
                                                   : "Downloaded Files=6, Skipped Files=60"))
            << rerun.out.toStdString();
        EXPECT_EQ(tree_of(folder).size(), 66u);
    }
}

// Posts whose .zip the run skips (the default) are still old posts: --only-new stops at the
// first post an earlier run processed in full, though its skipped archive was never recorded;
// a recorded file deleted since makes its post new again.
TEST_F(RerunTest, OnlyNewStopsAtAPostWhoseSkippedFilesWereNeverSaved) {
    auto with_zip = [this](int id) {
        QJsonObject p = post(id, 1);
        const QString path = QStringLiteral("/%1/pack.zip").arg(id);
        server_.add_file("/data" + path, bytes_for(id * 10 + 9));
        QJsonArray attachments = p.value("attachments").toArray();
        attachments.append(
            QJsonObject{{"name", QStringLiteral("%1_pack.zip").arg(id)}, {"path", path}});
        p.insert("attachments", attachments);
        return p;
    };
    QJsonArray old_posts;
    for (int id = 59; id >= 1; --id) {
        old_posts.append(with_zip(id));
    }
    server_.set_posts("patreon", "42", old_posts);
    ASSERT_EQ(run_cli(args(out_) << "--threads"
                                 << "4")
                  .exit_code,
              0);
    ASSERT_EQ(tree_of(out_).size(), 59u);

    QJsonArray now;
    now.append(with_zip(61));
    now.append(with_zip(60));
    for (const QJsonValue& value : old_posts) {
        now.append(value);
    }
    server_.set_posts("patreon", "42", now);
    server_.clear_requests();
    CliResult rerun = run_cli(args(out_) << "--threads"
                                         << "4"
                                         << "--only-new");
    EXPECT_EQ(rerun.exit_code, 0) << rerun.out.toStdString();
    EXPECT_EQ(file_requests(), 2);
    EXPECT_EQ(listing_offsets(), QStringList{"0"});
    EXPECT_TRUE(rerun.out.contains("the listing stops at post 59 ('Post 59')"))
        << rerun.out.toStdString();
    EXPECT_EQ(server_.request_count("/data/61/pack.zip"), 0);

    // The newest post's image deleted: that post is new again, the next one stops the listing.
    const std::map<QString, QByteArray> tree = tree_of(out_);
    QString deleted;
    for (const auto& [path, bytes] : tree) {
        if (path.endsWith("61_0.jpg")) {
            deleted = path;
        }
    }
    ASSERT_FALSE(deleted.isEmpty());
    ASSERT_TRUE(QFile::remove(QDir(out_).filePath(deleted)));
    server_.clear_requests();
    rerun = run_cli(args(out_) << "--threads"
                               << "4"
                               << "--only-new");
    EXPECT_EQ(rerun.exit_code, 0) << rerun.out.toStdString();
    EXPECT_EQ(file_requests(), 1);
    EXPECT_EQ(server_.request_count("/data/61/0.jpg"), 1);
    EXPECT_TRUE(rerun.out.contains("the listing stops at post 60 ('Post 60')"))
        << rerun.out.toStdString();
    EXPECT_TRUE(tree_of(out_) == tree);
}

// The archive belongs to the folder: the same creator into a second folder is fetched and saved
// there in full, and the first folder moved elsewhere still skips everything.
TEST_F(RerunTest, AnotherFolderGetsEverythingAndAMovedFolderStillSkips) {
    server_.set_posts("patreon", "42", posts(4, 1, 2));
    ASSERT_EQ(run_cli(args(out_) << "--threads"
                                 << "2")
                  .exit_code,
              0);
    const std::map<QString, QByteArray> first = tree_of(out_);
    ASSERT_EQ(first.size(), 8u);

    server_.clear_requests();
    const QString second_folder = dir_.filePath("second");
    const CliResult second = run_cli(args(second_folder) << "--threads"
                                                         << "2");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(file_requests(), 8);
    EXPECT_TRUE(second.out.contains("Downloaded Files=8, Skipped Files=0"))
        << second.out.toStdString();
    EXPECT_TRUE(tree_of(second_folder) == first);

    const QString moved = dir_.filePath("elsewhere/moved");
    QDir().mkpath(dir_.filePath("elsewhere"));
    ASSERT_TRUE(QDir().rename(out_, moved));
    server_.clear_requests();
    const CliResult again = run_cli(args(moved) << "--threads"
                                                << "2");
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(file_requests(), 0);
    EXPECT_TRUE(again.out.contains("Downloaded Files=0, Skipped Files=8"))
        << again.out.toStdString();
    EXPECT_TRUE(tree_of(moved) == first);
}

// A folder filled before it had an archive (or a run killed between saving a file and
// recording it): the re-run fetches once, saves no copy beside the file of the same content,
// and records it, so the run after makes no request.
TEST_F(RerunTest, FilesAlreadyInPlaceAreRecordedNotCopied) {
    server_.set_posts("patreon", "42", posts(2, 1, 2));
    ASSERT_EQ(run_cli(args(out_) << "--no-archive").exit_code, 0);
    ASSERT_FALSE(QFileInfo::exists(QDir(out_).filePath(kArchiveFile)));
    const std::map<QString, QByteArray> before = tree_of(out_);
    ASSERT_EQ(before.size(), 4u);

    server_.clear_requests();
    const CliResult adopt = run_cli(args(out_));
    EXPECT_EQ(adopt.exit_code, 0);
    EXPECT_EQ(file_requests(), 4);
    EXPECT_TRUE(adopt.out.contains("Downloaded Files=0, Skipped Files=4"))
        << adopt.out.toStdString();
    EXPECT_TRUE(adopt.out.contains(
        "   -> Skip Saving Duplicate (same file in place): '1_0.jpg' is '1_0.jpg' already."))
        << adopt.out.toStdString();
    EXPECT_TRUE(tree_of(out_) == before) << names_of(tree_of(out_)).join(", ").toStdString();

    server_.clear_requests();
    const CliResult last = run_cli(args(out_));
    EXPECT_EQ(file_requests(), 0);
    EXPECT_TRUE(last.out.contains("Downloaded Files=0, Skipped Files=4")) << last.out.toStdString();
}

// A run killed (SIGKILL) while a 40 MiB file arrives leaves its part file; the next run asks
// for the rest from the bytes on disk and the saved file is the server's. When the server's
// copy changed meanwhile (another validator), the answer is the whole new file, saved whole.
TEST_F(RerunTest, KilledRunIsContinuedFromThePartFile) {
    struct Case {
        const char* name;
        bool replace_on_server;
    };
    for (const Case& c : {Case{"same copy", false}, Case{"changed copy", true}}) {
        SCOPED_TRACE(c.name);
        const QString folder = dir_.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        const QString path = "/data/9/big.bin";
        server_.clear_faults();
        server_.add_generated_file(path, 40 * kMiB);
        server_.add_fault(path, Fault::throttle(4 * kMiB).first(1));
        server_.set_posts(
            "patreon", "42",
            QJsonArray{PostJson("9").title("Big").file("big.bin", "/9/big.bin").json()});
        QString part;
        server_.clear_requests();
        const CliResult killed =
            run_cli(args(folder) << "--threads"
                                 << "1",
                    [&](QProcess& p) {
                        part = wait_for_part_file(folder, 8 * kMiB, std::chrono::seconds(60));
                        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
                    });
        ASSERT_FALSE(part.isEmpty()) << killed.out.toStdString();
        EXPECT_EQ(QFileInfo(part).fileName(), "big.bin.part");
        const QString saved = part.left(part.size() - 5);
        EXPECT_TRUE(killed.crashed);
        const qint64 held = QFileInfo(part).size();
        ASSERT_GT(held, 0);
        ASSERT_LT(held, 40 * kMiB);
        const QString etag_before = server_.etag_of(path);

        QString expected_md5 = FakeSiteServer::generated_md5(path, 40 * kMiB);
        if (c.replace_on_server) {
            server_.add_generated_file(path, 40 * kMiB + 17);
            expected_md5 = FakeSiteServer::generated_md5(path, 40 * kMiB + 17);
        }
        server_.clear_requests();
        const CliResult next = run_cli(args(folder) << "--threads"
                                                    << "1");
        EXPECT_EQ(next.exit_code, 0) << next.out.toStdString();
        const QList<RecordedRequest> asked = server_.requests_for(path);
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].range(), QStringLiteral("bytes=%1-").arg(held));
        EXPECT_EQ(asked[0].header("If-Range"), etag_before);
        EXPECT_EQ(md5_of_file(saved), expected_md5);
        EXPECT_FALSE(QFileInfo::exists(part));
        EXPECT_TRUE(next.out.contains("left by an earlier run")) << next.out.toStdString();
        EXPECT_EQ(next.out.contains("is sent whole again"), c.replace_on_server)
            << next.out.toStdString();
        EXPECT_EQ(names_of(tree_of(folder)), QStringList{QDir(folder).relativeFilePath(saved)});
    }
}

// Ctrl-C keeps a part file that a later run can continue, and says so; the next run continues
// it. (A part file without a validator goes, as CliTest shows.)
TEST_F(RerunTest, InterruptKeepsAResumablePartFileForTheNextRun) {
    const QString path = "/data/7/clip.mp4";
    server_.add_generated_file(path, 12 * kMiB);
    server_.add_fault(path, Fault::throttle(2 * kMiB).first(1));
    server_.set_posts(
        "patreon", "42",
        QJsonArray{PostJson("7").title("Clip").file("clip.mp4", "/7/clip.mp4").json()});
    QString part;
    const CliResult interrupted =
        run_cli(args(out_) << "--threads"
                           << "1",
                [&](QProcess& p) {
                    part = wait_for_part_file(out_, 5 * kMiB, std::chrono::seconds(60));
                    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
                });
    ASSERT_EQ(part, out_ + "/Clip/clip.mp4.part") << interrupted.out.toStdString();
    EXPECT_EQ(interrupted.exit_code, 130) << interrupted.out.toStdString();
    EXPECT_TRUE(
        interrupted.out.contains(QStringLiteral("   Kept '%1' (").arg(QDir::cleanPath(part))))
        << interrupted.out.toStdString();
    const qint64 held = QFileInfo(part).size();
    ASSERT_GT(held, 4 * kMiB);
    EXPECT_EQ(names_of(tree_of(out_)), QStringList{"Clip/clip.mp4.part"});

    server_.clear_requests();
    const CliResult next = run_cli(args(out_) << "--threads"
                                              << "1");
    EXPECT_EQ(next.exit_code, 0) << next.out.toStdString();
    const QList<RecordedRequest> asked = server_.requests_for(path);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].range(), QStringLiteral("bytes=%1-").arg(held));
    EXPECT_EQ(md5_of_file(out_ + "/Clip/clip.mp4"), FakeSiteServer::generated_md5(path, 12 * kMiB));
    EXPECT_EQ(names_of(tree_of(out_)), QStringList{"Clip/clip.mp4"});
}

// A large file stopped early (well before the first 5 MiB, which the download once held in
// memory) keeps what arrived in its part file, by Ctrl-C as by a kill, and the next run
// continues from there.
TEST_F(RerunTest, FileStoppedInItsFirstMiBsKeepsWhatArrived) {
    const QString path = "/data/7/clip.mp4";
    server_.add_generated_file(path, 12 * kMiB);
    server_.set_posts(
        "patreon", "42",
        QJsonArray{PostJson("7").title("Clip").file("clip.mp4", "/7/clip.mp4").json()});
    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal == SIGINT ? "Ctrl-C" : "killed");
        const QString folder = dir_.filePath(signal == SIGINT ? "int" : "kill");
        server_.clear_faults();
        server_.add_fault(path, Fault::throttle(kMiB).first(1));
        server_.clear_requests();
        const qint64 sent_before = server_.body_bytes_sent(path);
        bool sent = false;
        const CliResult stopped =
            run_cli(args(folder) << "--threads"
                                 << "1",
                    [&](QProcess& p) {
                        QDeadlineTimer deadline(std::chrono::seconds(60));
                        while (!deadline.hasExpired() && !sent) {
                            sent = server_.body_bytes_sent(path) >= sent_before + 2 * kMiB;
                            QThread::msleep(10);
                        }
                        ::kill(static_cast<pid_t>(p.processId()), signal);
                    });
        ASSERT_TRUE(sent);
        const QString part = folder + "/Clip/clip.mp4.part";
        const qint64 held = QFileInfo(part).size();
        EXPECT_GT(held, 0) << names_of(tree_of(folder)).join(", ").toStdString()
                           << stopped.out.toStdString();
        EXPECT_LT(held, 5 * kMiB);

        server_.clear_requests();
        const CliResult next = run_cli(args(folder) << "--threads"
                                                    << "1");
        EXPECT_EQ(next.exit_code, 0) << next.out.toStdString();
        const QList<RecordedRequest> asked = server_.requests_for(path);
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].range(), QStringLiteral("bytes=%1-").arg(held));
        EXPECT_EQ(md5_of_file(folder + "/Clip/clip.mp4"),
                  FakeSiteServer::generated_md5(path, 12 * kMiB));
        EXPECT_EQ(names_of(tree_of(folder)), QStringList{"Clip/clip.mp4"});
    }
}

// A re-run that saves nothing says why: how many files were in the folder already and how many
// the settings left out; with --only-new, that there is nothing new since the last run (not
// that no posts were found).
TEST_F(RerunTest, NothingNewSaysWhyEachFileWasSkipped) {
    server_.set_posts("patreon", "42", posts(3, 1, 2));
    const CliResult first = run_cli(args(out_));
    ASSERT_EQ(first.exit_code, 0) << first.out.toStdString();
    EXPECT_FALSE(first.out.contains("Nothing new")) << first.out.toStdString();
    struct Case {
        const char* name;
        int newest_post;
        QStringList extra;
        QString line;
    };
    const Case cases[] = {
        {"plain re-run", 3, {}, "ℹ️ Nothing new: 6 file(s) already in the folder."},
        {"only new posts",
         3,
         {"--only-new"},
         "ℹ️ Nothing new since the last run: the newest post was saved whole by an earlier "
         "run."},
        {"a new post left out by skip words",
         4,
         {"--skip-words", "Post 4"},
         "ℹ️ Nothing new: 6 file(s) already in the folder, 2 left out by the settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_posts("patreon", "42", posts(c.newest_post, 1, 2));
        server_.clear_requests();
        const CliResult again = run_cli(args(out_) << c.extra);
        EXPECT_EQ(again.exit_code, 0) << again.out.toStdString();
        EXPECT_EQ(file_requests(), 0);
        EXPECT_TRUE(again.out.contains(c.line)) << again.out.toStdString();
        EXPECT_FALSE(again.out.contains("No posts found")) << again.out.toStdString();
    }
}

// An archive that cannot be used: one warning, the download completes without it, and the
// file is left exactly as it was.
TEST_F(RerunTest, UnusableArchiveIsReportedOnceAndLeftAlone) {
    struct Case {
        const char* name;
        QByteArray content;
    };
    const std::vector<Case> cases = {
        {"not a database", QByteArray("these are not the bytes of a database\n").repeated(40)},
        {"damaged database", QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\xff')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir_.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        write_file(QDir(folder).filePath(kArchiveFile), c.content);
        server_.set_posts("patreon", "42", posts(3, 1, 2));
        const CliResult result = run_cli(args(folder) << "--threads"
                                                      << "2");
        EXPECT_EQ(result.exit_code, 0) << result.out.toStdString();
        EXPECT_TRUE(result.out.contains("Downloaded Files=6, Skipped Files=0"))
            << result.out.toStdString();
        EXPECT_EQ(result.out.count("cannot be used"), 1) << result.out.toStdString();
        EXPECT_EQ(tree_of(folder).size(), 6u);
        EXPECT_EQ(read_file(QDir(folder).filePath(kArchiveFile)), c.content);
    }
}

}  // namespace
