/*
 * Runs the download archive against real folders and a real SQLite file. The usual path is to
 * record through one handle, drop it, open the same folder again and look the records up, so that
 * what is checked has been through the disk. Between the two steps a test may move the folder,
 * change the working folder or kill the writing process; other tests feed in awkward texts,
 * unusable databases and many threads. The helpers in the unnamed namespace build the files and
 * records, and each test works below its own temporary directory.
 */
#include "engine/archive/download_archive.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Missing parent folders are made first, since opening a QFile does not create them. WriteOnly
// truncates, so a second write to the same path replaces the content and the size. ASSERT_TRUE
// leaves only this helper, which is why it must return void.
void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that cannot be opened gives the same empty array as an empty file, so a caller comparing
// two reads has to check separately that the file exists.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Site, service, user and post are fixed, and the lookups in the tests repeat these values.
// saved_at is not set here, yet a record read back is expected to carry a positive one.
ArchivedFile sample_file(const QString& server_path, const QString& saved_path, qint64 size,
                         const QString& md5) {
    ArchivedFile file;
    file.site = QStringLiteral("tolvex");
    file.server_path = server_path;
    file.service = QStringLiteral("patreon");
    file.user_id = QStringLiteral("42");
    file.post_id = QStringLiteral("7");
    file.saved_path = saved_path;
    file.size = size;
    file.md5 = md5;
    return file;
}

}  // namespace

// What one run records, the next run finds: after the program ends, and after the whole folder
// was moved elsewhere (saved paths are relative to it). A file that is gone or changed size no
// longer counts as present, for its server path or its content.
TEST(DownloadArchive, RecordsSurviveReopeningAndMovingTheFolder) {
    QTemporaryDir parent;
    const QString first = parent.filePath("first");
    write_file(first + "/Aerith/x.jpg", QByteArray(1234, 'x'));
    {
        // The inner scope drops this handle before the folder is renamed, so the checks further
        // down read what reached the disk and not something still held in memory.
        QString warning;
        DownloadArchivePtr archive = DownloadArchive::open(first, &warning);
        ASSERT_TRUE(archive) << warning.toStdString();
        EXPECT_TRUE(warning.isEmpty());
        EXPECT_EQ(archive->relative_path(first + "/Aerith/x.jpg"), "Aerith/x.jpg");
        // A path outside the download folder has no relative form; the answer is an empty string.
        EXPECT_EQ(archive->relative_path(parent.filePath("elsewhere/x.jpg")), QString());
        // The size matches the 1234 bytes written above, which is_present() depends on. The digest
        // goes in with capitals, is read back in lower case, and is found by either spelling.
        ASSERT_TRUE(archive->record_file(
            sample_file("/ab/cd/abcd.jpg", "Aerith/x.jpg", 1234, "0123ABCDEF")));
        ASSERT_TRUE(archive->record_post("tolvex", "patreon", "42", "7", true));
        // 40 << 20 is 41943040 bytes. The inner quotes belong to the validator and must come back
        // with it.
        ASSERT_TRUE(archive->record_partial({"https://n1.tolvex.localhost/data/big.mp4",
                                             "Aerith/big.mp4.part", 40 << 20, "\"v1\""}));
    }
    const QString moved = parent.filePath("moved");
    // The database lies below the download folder, so this one rename carries the records along
    // with the files.
    ASSERT_TRUE(QDir().rename(first, moved));
    QString warning;
    DownloadArchivePtr archive = DownloadArchive::open(moved, &warning);
    ASSERT_TRUE(archive) << warning.toStdString();

    const std::optional<ArchivedFile> found = archive->find_file("tolvex", "/ab/cd/abcd.jpg");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->saved_path, "Aerith/x.jpg");
    EXPECT_EQ(found->md5, "0123abcdef");
    EXPECT_GT(found->saved_at, 0);
    EXPECT_EQ(archive->absolute_path(*found), QDir(moved).filePath("Aerith/x.jpg"));
    EXPECT_TRUE(archive->is_present(*found));
    // Site and server path form the key together: the same path under another site is a different
    // file.
    EXPECT_FALSE(archive->find_file("drumel", "/ab/cd/abcd.jpg"));
    EXPECT_TRUE(archive->find_by_digest("0123ABCDEF"));
    EXPECT_EQ(archive->post_complete("tolvex", "patreon", "42", "7"), std::optional<bool>(true));
    // This tests the optional itself, not the value in it: post 8 has no record at all, which is a
    // different answer from a record saying false.
    EXPECT_FALSE(archive->post_complete("tolvex", "patreon", "42", "8"));
    const std::optional<PartialTransfer> partial =
        archive->find_partial("https://n1.tolvex.localhost/data/big.mp4", "Aerith/big.mp4.part");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->announced_size, 40 << 20);
    EXPECT_EQ(partial->validator, "\"v1\"");
    EXPECT_TRUE(archive->remove_partial(partial->address, partial->part_path));
    EXPECT_FALSE(archive->find_partial(partial->address, partial->part_path));

    // Same name, but 99 bytes in place of 1234. The record in found is the old one, so
    // is_present() has to look at the disk at the time of the call.
    write_file(moved + "/Aerith/x.jpg", QByteArray(99, 'y'));
    EXPECT_FALSE(archive->is_present(*found));
    EXPECT_FALSE(archive->find_by_digest("0123abcdef"));
    ASSERT_TRUE(QFile::remove(moved + "/Aerith/x.jpg"));
    EXPECT_FALSE(archive->is_present(*found));
}

// A download folder named relative to the working folder ("--dir out"): files are recorded
// relative to the folder itself and found again from there, also after the working folder
// changed.
TEST(DownloadArchive, AFolderNamedRelativeToTheWorkingFolderRecordsPathsInsideIt) {
    QTemporaryDir parent;
    // The working folder belongs to the whole process, so the old one is kept and put back before
    // the archive is opened again.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(parent.path()));
    write_file("out/Aerith/x.jpg", QByteArray(1234, 'x'));
    {
        QString warning;
        DownloadArchivePtr archive = DownloadArchive::open("out", &warning);
        ASSERT_TRUE(archive) << warning.toStdString();
        // The root is held as an absolute path from the opening on; that is what lets relative and
        // absolute spellings of one file give the same recorded path.
        EXPECT_EQ(archive->download_root(), parent.filePath("out"));
        EXPECT_EQ(archive->relative_path("out/Aerith/x.jpg"), "Aerith/x.jpg");
        EXPECT_EQ(archive->relative_path(parent.filePath("out/Aerith/x.jpg")), "Aerith/x.jpg");
        // Resolved against the working folder this lands beside "out", not in it.
        EXPECT_EQ(archive->relative_path("elsewhere/x.jpg"), QString());
        ASSERT_TRUE(archive->record_file(sample_file(
            "/ab/cd/abcd.jpg", archive->relative_path("out/Aerith/x.jpg"), 1234, "0123abcdef")));
    }
    ASSERT_TRUE(QDir::setCurrent(before));
    QString warning;
    DownloadArchivePtr archive = DownloadArchive::open(parent.filePath("out"), &warning);
    ASSERT_TRUE(archive) << warning.toStdString();
    const std::optional<ArchivedFile> found = archive->find_file("tolvex", "/ab/cd/abcd.jpg");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->saved_path, "Aerith/x.jpg");
    EXPECT_TRUE(archive->is_present(*found));
}

// Names and paths come from whoever uploaded a post: they are stored and found as they are.
TEST(DownloadArchive, ServerTextsAreStoredVerbatim) {
    QTemporaryDir root;
    QString warning;
    DownloadArchivePtr archive = DownloadArchive::open(root.path(), &warning);
    ASSERT_TRUE(archive);
    // Quotes, an SQL statement, non-ASCII names and URL escapes: text pasted into a statement, or
    // decoded on its way in, would fail to come back equal.
    const QStringList texts = {"/a'b\"c.jpg", "/x'); DROP TABLE files; --.png",
                               "/文字/ファイル 😀.gif", "/percent%20and?query=1"};
    for (const QString& text : texts) {
        // mid(1) drops the leading slash to make a relative saved path. No such file is written,
        // so recording and finding must work without one on disk.
        ArchivedFile file = sample_file(text, text.mid(1), 1, "aa");
        file.post_id = text;
        ASSERT_TRUE(archive->record_file(file)) << text.toStdString();
    }
    EXPECT_EQ(archive->file_count(), texts.size());
    for (const QString& text : texts) {
        const std::optional<ArchivedFile> found = archive->find_file("tolvex", text);
        ASSERT_TRUE(found) << text.toStdString();
        EXPECT_EQ(found->saved_path, text.mid(1));
        EXPECT_EQ(found->post_id, text);
    }
}

// A database the program cannot use is reported once and left exactly as it was: the user's
// file is never deleted or written over.
TEST(DownloadArchive, UnusableDatabasesAreReportedAndLeftUntouched) {
    struct Case {
        const char* what;
        std::function<void(const QString& root)> prepare;
    };
    const std::vector<Case> cases = {
        {"not a database",
         [](const QString& root) {
             // 45 bytes repeated 50 times make 2250, more than SQLite's 100-byte header. An empty
             // file would not serve here, because SQLite takes that for a new database.
             write_file(DownloadArchive::database_path(root),
                        QByteArray("this is not a database, but somebody's notes\n").repeated(50));
         }},
        {"a newer layout",
         [](const QString& root) {
             // sqlite3_open creates a missing file but not a missing folder.
             QDir().mkpath(root + "/" + DOWNLOAD_ARCHIVE_DIR_NAME);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(DownloadArchive::database_path(root).toUtf8(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); PRAGMA user_version=99;", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         }},
        {"its folder is a file",
         [](const QString& root) {
             write_file(root + "/" + DOWNLOAD_ARCHIVE_DIR_NAME, "in the way");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        c.prepare(root.path());
        const QString db_path = DownloadArchive::database_path(root.path());
        // In the last case the database path leads through a plain file, so nothing exists there
        // and the blocking file itself is compared.
        const QString in_the_way = QFileInfo(db_path).exists() ? db_path : root.filePath(".tolvex");
        const QByteArray before = read_file(in_the_way);
        QString warning;
        EXPECT_FALSE(DownloadArchive::open(root.path(), &warning));
        EXPECT_TRUE(warning.contains("cannot be used")) << warning.toStdString();
        EXPECT_TRUE(warning.contains("not skipped this time")) << warning.toStdString();
        EXPECT_EQ(read_file(in_the_way), before);
        EXPECT_TRUE(QFileInfo::exists(in_the_way));
    }
}

// Every post worker records its files through the one archive of the download.
TEST(DownloadArchiveConcurrency, ManyThreadsRecordAtOnce) {
    QTemporaryDir root;
    QString warning;
    DownloadArchivePtr archive = DownloadArchive::open(root.path(), &warning);
    ASSERT_TRUE(archive);
    constexpr int kThreads = 8;
    constexpr int kFilesEach = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is taken by reference, which
        // holds because every thread is joined before those locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFilesEach; ++i) {
                const QString path = QStringLiteral("/%1/%2.jpg").arg(t).arg(i);
                if (!archive->record_file(sample_file(path, path.mid(1), i, "ff")) ||
                    !archive->find_file("tolvex", path)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The thread number is part of each path, so 8 * 150 = 1200 different records must exist; a
    // lost write would lower the count.
    EXPECT_EQ(archive->file_count(), kThreads * kFilesEach);
}

// A program killed while it records leaves a database that the next run opens whole, with
// every record that was committed before the kill.
TEST(DownloadArchive, KilledWriterLeavesAConsistentDatabase) {
    QTemporaryDir root;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens the archive itself, after the fork, because an SQLite connection must not be
    // carried across one. It leaves only by _exit or by the kill, so its copy of root never runs a
    // destructor that would delete the parent's folder.
    if (child == 0) {
        close(ready[0]);
        QString warning;
        DownloadArchivePtr archive = DownloadArchive::open(root.path(), &warning);
        for (int i = 0;; ++i) {
            const QString path = QStringLiteral("/k/%1.jpg").arg(i);
            if (!archive || !archive->record_file(sample_file(path, path.mid(1), i, "ee"))) {
                _exit(1);
            }
            // Sent once record 200 is stored. The loop then goes on writing, so the kill arrives
            // while the child is still at work.
            if (i == 200) {
                const char byte = 1;
                (void)!write(ready[1], &byte, 1);
            }
        }
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // 200 records are committed
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    // Shows the child was still writing: a failed record would have ended it with exit status 1,
    // not by a signal.
    ASSERT_TRUE(WIFSIGNALED(status));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DownloadArchive::database_path(root.path()).toUtf8(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    // The text belongs to the statement, so it is compared before sqlite3_finalize.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    QString warning;
    DownloadArchivePtr archive = DownloadArchive::open(root.path(), &warning);
    ASSERT_TRUE(archive) << warning.toStdString();
    // Paths count from 0 through 200, so at least 201 records were stored before the signal.
    EXPECT_GT(archive->file_count(), 200);
    EXPECT_TRUE(archive->find_file("tolvex", "/k/200.jpg"));
    EXPECT_TRUE(archive->record_file(sample_file("/after.jpg", "after.jpg", 1, "dd")));
}
