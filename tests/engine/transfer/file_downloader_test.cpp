// The file downloader against the fake site: names on disk, filters, attempts and their error
// classes, the digest test, compression, free names and the write.

#include "engine/transfer/file_downloader.h"
#include "engine/naming/file_naming.h"
#include "engine/transfer/disk_io.h"
#include "engine/transfer/image_support.h"
#include "tests/engine/download_test_support.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>

#ifdef TOLVEX_HAVE_WEBP
#include <webp/decode.h>
#endif

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace download_test;
using test_support::FakeSiteServer;
using test_support::Fault;

namespace {

class FileDownloader : public DownloadFixture {};

}  // namespace

TEST_F(FileDownloader, SavesTheFileWithItsCleanNameAndReportsIt) {
    const QByteArray bytes = sample_bytes(300000);
    server_.add_file("/data/aa/bb/pic.jpg", bytes);
    const FileResult result = download(entry("/data/aa/bb/pic.jpg", "pic one?.jpg"));

    EXPECT_EQ(result.downloaded, 1);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_EQ(result.name, "pic one.jpg");
    EXPECT_FALSE(result.kept_original);
    EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_SUCCESS);
    EXPECT_FALSE(result.retry_job.has_value());
    EXPECT_EQ(read_file(folder() + "/pic one.jpg"), bytes);
    EXPECT_EQ(files_below(root()), QStringList{"Creator/pic one.jpg"});
    EXPECT_TRUE(hashes_->contains(md5_hex(bytes)));
    EXPECT_TRUE(names_->contains("pic one.jpg"));

    const QStringList log = lines();
    EXPECT_TRUE(
        log.contains("⬇️ Downloading (Single Stream): 'pic one?.jpg' (Size: 0.29 MB if "
                     "known) [Base Name: 'pic one.jpg']"))
        << joined_log().toStdString();
    EXPECT_TRUE(log.contains("✅ Saved: 'pic one.jpg' (from 'pic one?.jpg', 0.29 MB) in 'Creator'"));
    // The status goes on before the request and off when the attempt ends; the last progress
    // event carries the size against the announced total.
    const QList<WorkerEvent> status = events_of(WorkerEventKind::FileDownloadStatus);
    ASSERT_EQ(status.size(), 2);
    EXPECT_TRUE(status[0].as_file_download_status().active);
    EXPECT_FALSE(status[1].as_file_download_status().active);
    const QList<WorkerEvent> progress = events_of(WorkerEventKind::FileProgress);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().as_file_progress().file_name, "pic one?.jpg");
    EXPECT_EQ(progress.last().as_file_progress().progress.value<ByteProgress>(),
              (ByteProgress{300000, 300000}));

    // The request carried the post's headers.
    const auto requests = server_.requests_for("/data/aa/bb/pic.jpg");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Referer"), "https://tolvex.net/");
    EXPECT_EQ(requests[0].header("User-Agent"), "Mozilla/5.0");
}

TEST_F(FileDownloader, CookiesGoOnlyToTheSitesOwnHosts) {
    server_.add_file("/data/c.jpg", sample_bytes(1000));
    auto with_cookies = [](WorkerOptionsDraft& o) {
        o.settings.use_cookie = true;
        o.settings.cookie_text = "session=abc123";
    };
    FileEntry site_file = entry("/data/c.jpg", "c.jpg");
    ASSERT_EQ(download(site_file, with_cookies).downloaded, 1);
    FileEntry other_file = site_file;
    other_file.url = server_.url_for("other.localhost", "/data/c.jpg");
    other_file.name = other_file._original_name_for_log = "c2.jpg";
    ASSERT_EQ(download(other_file, with_cookies).downloaded, 0);  // same content: duplicate

    const auto requests = server_.requests_for("/data/c.jpg");
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].cookie(), "session=abc123");
    EXPECT_FALSE(requests[1].has_header("Cookie"));
}

// ---------------------------------------------------------------------------------------------
// Naming
// ---------------------------------------------------------------------------------------------

TEST_F(FileDownloader, PostTitleStyleNumbersTheFilesOfOnePost) {
    const QStringList api_names = {"a.jpg", "b.png", "c.jpg"};
    QStringList saved;
    for (int i = 0; i < api_names.size(); ++i) {
        const QString path = "/data/p/" + api_names[i];
        server_.add_file(path, sample_bytes(1000, i));
        PostProcessorWorker worker(options([](WorkerOptionsDraft& o) {
            o.settings.manga_mode_active = true;
            o.settings.manga_filename_style = MangaFilenameStyle::PostTitle;
        }));
        const FileResult result = worker._download_single_file(
            entry(path, api_names[i]), folder(), file_headers(), "7", skip_, "  Title  ", i, 3);
        saved << result.name;
    }
    EXPECT_EQ(saved, (QStringList{"Title.jpg", "Title_1.png", "Title_2.jpg"}));
    EXPECT_EQ(files_below(folder()), (QStringList{"Title.jpg", "Title_1.png", "Title_2.jpg"}));

    // One file: no number; a blank title falls back to the clean API name with a warning.
    server_.add_file("/data/p/solo.gif", sample_bytes(500, 9));
    server_.add_file("/data/p/x:y.gif", sample_bytes(500, 10));
    PostProcessorWorker worker(
        options([](WorkerOptionsDraft& o) { o.settings.manga_mode_active = true; }));
    EXPECT_EQ(worker
                  ._download_single_file(entry("/data/p/solo.gif", "solo.gif"), folder("One"),
                                         file_headers(), "8", skip_, "Only One", 0, 1)
                  .name,
              "Only One.gif");
    EXPECT_EQ(worker
                  ._download_single_file(entry("/data/p/x:y.gif", "x:y.gif"), folder("One"),
                                         file_headers(), "9", skip_, "   ", 0, 1)
                  .name,
              "xy.gif");
    EXPECT_TRUE(
        lines().contains("⚠️ Manga mode (Post Title Style): Post title missing for post 9. "
                         "Using cleaned original filename 'xy.gif'."));
}

TEST_F(FileDownloader, GlobalNumberingRunsAcrossPosts) {
    auto counter = std::make_shared<CounterCell>(1);
    struct File {
        QString title;
        QString name;
    };
    const File files[] = {
        {"First", "x.jpg"}, {"First", "y.jpg"}, {"Second", "z.jpg"}, {"", "w.png"}};
    QStringList saved;
    int salt = 0;
    for (const File& f : files) {
        server_.add_file("/data/g/" + f.name, sample_bytes(700, ++salt));
        PostProcessorWorker worker(options([](WorkerOptionsDraft& o) {
            o.settings.manga_mode_active = true;
            o.settings.manga_filename_style = MangaFilenameStyle::PostTitleGlobalNumbering;
        }));
        saved << worker
                     ._download_single_file(entry("/data/g/" + f.name, f.name), folder(),
                                            file_headers(), "1", skip_, f.title, 0, 2, nullptr,
                                            std::nullopt, counter)
                     .name;
    }
    EXPECT_EQ(saved,
              (QStringList{"First_001.jpg", "First_002.jpg", "Second_003.jpg", "post_004.png"}));
    EXPECT_EQ(counter->peek(), 5);

    // Without a counter: the clean API name and a warning that names the absent counter.
    PostProcessorWorker worker(options([](WorkerOptionsDraft& o) {
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyle::PostTitleGlobalNumbering;
    }));
    server_.add_file("/data/g/v.jpg", sample_bytes(300, 77));
    EXPECT_EQ(worker
                  ._download_single_file(entry("/data/g/v.jpg", "v.jpg"), folder(), file_headers(),
                                         "1", skip_, "T")
                  .name,
              "v.jpg");
    EXPECT_EQ(
        count_lines_containing("⚠️ Manga Title+GlobalNum Mode: Counter ref not provided or "
                               "malformed for 'v.jpg'. Using original. Ref: "),
        1);
}

TEST_F(FileDownloader, DateBasedStyleNumbersWithAndWithoutPrefix) {
    struct Case {
        qint64 counter;
        QString prefix;
        QString expected;
        QString warning;  // a line the call must log, if any
    };
    const Case cases[] = {
        {7, "", "007.jpg", ""},
        {1234, "", "1234.jpg", ""},
        {7, "Vol", "Vol 007.jpg", ""},
        {1234, "  Vol  ", "Vol 1234.jpg", ""},
        {12, "?!*", "012.jpg",
         "⚠️ Manga Date Mode: Provided prefix '?!*' was empty after cleaning. Using number "
         "only."},
    };
    int salt = 100;
    for (const Case& c : cases) {
        auto counter = std::make_shared<CounterCell>(c.counter);
        const QString path = QStringLiteral("/data/d/%1.jpg").arg(++salt);
        server_.add_file(path, sample_bytes(400, salt));
        PostProcessorWorker worker(options([&](WorkerOptionsDraft& o) {
            o.settings.manga_mode_active = true;
            o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
            o.settings.manga_date_prefix = c.prefix;
        }));
        const FileResult result = worker._download_single_file(
            entry(path, "orig name.jpg"), folder(), file_headers(), "5", skip_, "T", 0, 1, counter);
        EXPECT_EQ(result.name, c.expected) << c.prefix.toStdString();
        EXPECT_EQ(counter->peek(), c.counter + 1);
        if (!c.warning.isEmpty()) {
            EXPECT_TRUE(lines().contains(c.warning)) << joined_log().toStdString();
        }
    }
    // Without a counter cell: two warnings and the clean API name.
    server_.add_file("/data/d/none.jpg", sample_bytes(400, 999));
    PostProcessorWorker worker(options([](WorkerOptionsDraft& o) {
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
    }));
    EXPECT_EQ(worker
                  ._download_single_file(entry("/data/d/none.jpg", "none.jpg"), folder(),
                                         file_headers(), "5", skip_)
                  .name,
              "none.jpg");
    EXPECT_TRUE(
        lines().contains("⚠️ Manga Date Mode: Counter ref not provided or malformed for "
                         "'none.jpg'. Using original. Ref: absent"));
    EXPECT_TRUE(
        lines().contains("⚠️ Manga mode (Date Based Style Fallback): Using cleaned original "
                         "filename 'none.jpg' for post 5."));
}

TEST_F(FileDownloader, OriginalNameStyleWithPrefixKeepsTheFlag) {
    struct Case {
        QString prefix;
        QString expected;
        bool warns;
    };
    const Case cases[] = {
        {"Ch 3", "Ch 3 page.jpg", false}, {"", "page.jpg", false}, {"<>|", "page.jpg", true}};
    int salt = 200;
    for (const Case& c : cases) {
        const QString path = QStringLiteral("/data/o/%1.jpg").arg(++salt);
        server_.add_file(path, sample_bytes(300, salt));
        const FileResult result = download(
            entry(path, "page.jpg"),
            [&](WorkerOptionsDraft& o) {
                o.settings.manga_mode_active = true;
                o.settings.manga_filename_style = MangaFilenameStyle::OriginalName;
                o.settings.manga_date_prefix = c.prefix;
            },
            folder(QString::number(salt)));
        EXPECT_EQ(result.name, c.expected);
        EXPECT_TRUE(result.kept_original);
        EXPECT_EQ(
            lines().contains(QStringLiteral("⚠️ Manga Original Name Mode: Provided prefix "
                                            "'%1' was empty after cleaning. Using original "
                                            "name only.")
                                 .arg(c.prefix)),
            c.warns);
    }
    // An unknown style falls back to the clean API name.
    server_.add_file("/data/o/u.jpg", sample_bytes(300, 1));
    const FileResult result = download(entry("/data/o/u.jpg", "u.jpg"), [](WorkerOptionsDraft& o) {
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyleChoice::from_text("weird");
    });
    EXPECT_EQ(result.name, "u.jpg");
    EXPECT_FALSE(result.kept_original);
    EXPECT_TRUE(
        lines().contains("⚠️ Manga mode: Unknown filename style 'weird'. Defaulting to "
                         "original filename for 'u.jpg'."));
}

TEST_F(FileDownloader, WordRemovalRewritesSeparatorsAndKeepsNamesThatWouldVanish) {
    struct Case {
        QString api_name;
        QStringList words;
        QString expected;
    };
    const Case cases[] = {
        {"my_video-HD.mp4", {"hd"}, "my video.mp4"},
        {"hd.mp4", {"hd"}, "hd.mp4"},
        {"mp4_HD.mp4", {"hd"}, "mp4_HD.mp4"},
        {"my_file-name.jpg", {"zzz"}, "my file name.jpg"},
        {"Best [HD] Cut.v2.mkv", {"hd", "", "cut"}, "Best v2.mkv"},
        {"a.b.c", {"x"}, "a b.c"},
        {"1+1=2.txt", {"1"}, "2.txt"},  // clean_filename first ("112"), then every "1" goes
    };
    int salt = 300;
    for (const Case& c : cases) {
        const QString path = QStringLiteral("/data/w/%1").arg(++salt);
        server_.add_file(path, sample_bytes(200, salt));
        const FileResult result = download(
            entry(path, c.api_name),
            [&](WorkerOptionsDraft& o) { o.settings.remove_from_filename_words_list = c.words; },
            folder(QString::number(salt)));
        EXPECT_EQ(result.name, c.expected) << c.api_name.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------
// Skip words and file-kind filters
// ---------------------------------------------------------------------------------------------

TEST_F(FileDownloader, SkipWordsAndFiltersSkipBeforeAnyRequest) {
    struct Case {
        QString api_name;
        std::function<void(WorkerOptionsDraft&)> adjust;
        QString line;
    };
    const Case cases[] = {
        {"Preview_01.jpg",
         [](WorkerOptionsDraft& o) {
             o.settings.skip_words_list = QStringList{"wip", "preview"};
             o.settings.skip_words_scope = SkipWordsScope::Both;
         },
         "   -> Skip File (Keyword in Original Name 'preview'): 'Preview_01.jpg'. Scope: both"},
        {"a.mp4", [](WorkerOptionsDraft& o) { o.settings.filter_mode = FileFilterMode::Image; },
         "   -> Filter Skip: 'a.mp4' (Not Image)."},
        {"a.jpg", [](WorkerOptionsDraft& o) { o.settings.filter_mode = FileFilterMode::Video; },
         "   -> Filter Skip: 'a.jpg' (Not Video)."},
        {"a.jpg", [](WorkerOptionsDraft& o) { o.settings.filter_mode = FileFilterMode::Audio; },
         "   -> Filter Skip: 'a.jpg' (Not Audio)."},
        {"a.jpg", [](WorkerOptionsDraft& o) { o.settings.filter_mode = FileFilterMode::Archive; },
         "   -> Filter Skip (Archive Mode): 'a.jpg' (Not an Archive)."},
        {"pack.ZIP", [](WorkerOptionsDraft& o) { o.settings.skip_zip = true; },
         "   -> Pref Skip: 'pack.ZIP' (ZIP)."},
        {"pack.rar", [](WorkerOptionsDraft& o) { o.settings.skip_rar = true; },
         "   -> Pref Skip: 'pack.rar' (RAR)."},
    };
    for (const Case& c : cases) {
        const FileResult result = download(entry("/data/never", c.api_name), c.adjust);
        EXPECT_EQ(result.downloaded, 0);
        EXPECT_EQ(result.skipped, 1);
        EXPECT_EQ(result.name, c.api_name);
        EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_SKIPPED);
        EXPECT_TRUE(lines().contains(c.line)) << c.line.toStdString() << "\n"
                                              << joined_log().toStdString();
    }
    EXPECT_EQ(server_.request_count("/data/never"), 0);
    EXPECT_FALSE(QDir(folder()).exists());

    // Skip words of the posts scope, the thumbnails mode and archives mode let files through.
    server_.add_file("/data/ok.zip", sample_bytes(100));
    server_.add_file("/data/ok.mp4", sample_bytes(100, 2));
    EXPECT_EQ(download(entry("/data/ok.zip", "preview.zip"),
                       [](WorkerOptionsDraft& o) {
                           o.settings.skip_words_list = QStringList{"preview"};
                           o.settings.skip_words_scope = SkipWordsScope::Posts;
                           o.settings.filter_mode = FileFilterMode::Archive;
                       })
                  .downloaded,
              1);
    EXPECT_EQ(download(entry("/data/ok.mp4", "ok.mp4"),
                       [](WorkerOptionsDraft& o) {
                           o.settings.filter_mode = FileFilterMode::Image;
                           o.settings.download_thumbnails = true;
                       })
                  .downloaded,
              1);
}

TEST_F(FileDownloader, DateCounterIsUsedEvenWhenTheFilterSkipsTheFile) {
    auto counter = std::make_shared<CounterCell>(3);
    PostProcessorWorker worker(options([](WorkerOptionsDraft& o) {
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
        o.settings.filter_mode = FileFilterMode::Image;
    }));
    const FileResult result = worker._download_single_file(
        entry("/data/x.mp4", "x.mp4"), folder(), file_headers(), "1", skip_, "", 0, 1, counter);
    EXPECT_EQ(result.name, "x.mp4");
    EXPECT_EQ(counter->peek(), 4);
}

TEST_F(FileDownloader, FlagsSetBeforeTheStartSkipWithAnEmptyName) {
    server_.add_file("/data/f.jpg", sample_bytes(100));
    for (const EventFlagPtr& flag : {cancel_, skip_}) {
        flag->set();
        const FileResult result = download(entry("/data/f.jpg", "f.jpg"));
        EXPECT_EQ(result.skipped, 1);
        EXPECT_EQ(result.name, "");
        flag->clear();
    }
    EXPECT_EQ(server_.request_count("/data/f.jpg"), 0);
}

TEST_F(FileDownloader, UncreatableFolderSkipsWithTheCriticalLine) {
    QFile blocker(root() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString target = root() + "/blocker/sub";
    const FileResult result = download(entry("/data/never", "n.jpg"), {}, target);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.name, "n.jpg");
    EXPECT_EQ(count_lines_containing(
                  QStringLiteral("   ❌ Critical error creating directory '%1': ").arg(target)),
              1);
    EXPECT_TRUE(joined_log().contains(". Skipping file 'n.jpg'."));
}

// ---------------------------------------------------------------------------------------------
// Attempts and failures
// ---------------------------------------------------------------------------------------------

TEST_F(FileDownloader, NotFoundFailsAtOnceWithOneNonRetryableLine) {
    const FileResult result = download(entry("/data/missing.jpg", "missing.jpg"));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.name, "missing.jpg");
    EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_SKIPPED);
    EXPECT_FALSE(result.retry_job.has_value());
    EXPECT_EQ(server_.request_count("/data/missing.jpg"), 1);
    EXPECT_EQ(count_lines_containing("   ❌ Download Error (Non-Retryable): missing.jpg. Error: 404 "
                                     "Client Error: Not Found for url: "),
              1);
    EXPECT_EQ(count_lines_containing("Retrying download"), 0);
    EXPECT_TRUE(lines().contains("❌ Download failed for 'missing.jpg' after 1 attempt."));
    EXPECT_TRUE(files_below(root()).isEmpty());
}

// Every way a file can fail ends as a failed file with a reason that names no file (so equal
// reasons count together), and is still counted among the files not saved; a saved file's
// report carries its path, size and digest; a file skipped on purpose is not failed.
// Each failure carries its kind, decided where the failure happens: the end report groups by it
// and the JSON summary tells it.
TEST_F(FileDownloader, EveryFailureIsReportedFailedWithItsReason) {
    QFile blocker(root() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A folder this process cannot write: a read-only one, or, for a process that permissions
    // do not bind (root), the kernel's own /sys, where no file can ever be created.
    QString read_only = root() + "/read-only";
    ASSERT_TRUE(QDir().mkpath(read_only));
    ASSERT_TRUE(QFile::setPermissions(read_only, QFile::ReadOwner | QFile::ExeOwner));
    if (::geteuid() == 0) {
        read_only = QStringLiteral("/sys");
    }
    struct Case {
        const char* name;
        std::function<void(const QString& path)> arrange;
        QString target;  // empty: the default folder
        FileOutcome outcome;
        QString reason;  // the exact reason, or its beginning when it ends with "*"
        FailureKind kind = FailureKind::Unexpected;  // for a failed file
        qint64 size = 2000;
    };
    // A server that stops sending for longer than the read time-out.
    auto short_read_timeout = [] {
        DownloadTimings timings = fast_timings();
        timings.file_read_timeout = std::chrono::milliseconds(300);
        set_download_timings_for_tests(timings);
    };
    const Case cases[] = {
        {"not found",
         [&](const QString& path) { server_.add_fault(path, Fault::status_code(404)); },
         {},
         FileOutcome::Failed,
         "HTTP 404",
         FailureKind::HttpStatus},
        {"forbidden",
         [&](const QString& path) { server_.add_fault(path, Fault::status_code(403)); },
         {},
         FileOutcome::Failed,
         "HTTP 403",
         FailureKind::HttpStatus},
        {"folder cannot be made",
         {},
         root() + "/blocker/sub",
         FileOutcome::Failed,
         "the folder could not be created: *",
         FailureKind::WriteRefused},
        // (/sys tells of no free space: the probe says there is plenty, so the write is tried.)
        {"read-only folder",
         [&](const QString&) {
             set_free_space_probe_for_tests([](const QString&) { return qint64(1) << 40; });
         },
         read_only, FileOutcome::Failed, "the file could not be written: *",
         FailureKind::WriteRefused},
        // Larger than what stays in memory: refused as the body is spooled to a part file.
        {"read-only folder, spooled body",
         [&](const QString&) {
             set_free_space_probe_for_tests([](const QString&) { return qint64(1) << 40; });
         },
         read_only, FileOutcome::Failed, "the file could not be written: *",
         FailureKind::WriteRefused, FILE_DOWNLOAD_MEMORY_LIMIT + 1000},
        {"disk full",
         [&](const QString&) {
             set_free_space_probe_for_tests([](const QString&) { return qint64(1024); });
         },
         {},
         FileOutcome::Failed,
         "not enough disk space",
         FailureKind::DiskFull},
        {"early end on every attempt",
         [&](const QString& path) {
             Fault cut = Fault::cut_short(500);
             cut.no_validator = true;
             server_.add_fault(path, cut);
         },
         {},
         FileOutcome::Failed,
         "the stream ended early",
         FailureKind::ShortBody},
        {"a part of the file for the whole",
         [&](const QString& path) { server_.add_fault(path, Fault::partial_answer(0, 999)); },
         {},
         FileOutcome::Failed,
         "the stream ended early",
         FailureKind::ShortBody},
        {"connection reset on every attempt",
         [&](const QString& path) { server_.add_fault(path, Fault::connection_reset()); },
         {},
         FileOutcome::Failed,
         "*",
         FailureKind::Network},
        {"silent server",
         [&](const QString& path) {
             short_read_timeout();
             server_.add_fault(path, Fault::stall(100, 2000));
         },
         {},
         FileOutcome::Failed,
         "timed out",
         FailureKind::Timeout},
        {"saved", {}, {}, FileOutcome::Saved, QString()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("f%1.bin").arg(index++);
        const QString path = "/data/fail/" + name;
        const QByteArray bytes = sample_bytes(c.size, index);
        server_.add_file(path, bytes);
        if (c.arrange) {
            c.arrange(path);
        }
        const FileResult result = download(entry(path, name), {}, c.target);
        set_free_space_probe_for_tests({});
        set_download_timings_for_tests(fast_timings());
        EXPECT_EQ(result.report.outcome, c.outcome) << joined_log().toStdString();
        EXPECT_EQ(result.report.post_id, "101");
        EXPECT_EQ(result.report.server_path, path);
        EXPECT_EQ(result.report.api_name, name);
        if (c.outcome == FileOutcome::Saved) {
            EXPECT_EQ(result.downloaded, 1);
            EXPECT_EQ(result.report.saved_path, folder() + "/" + name);
            EXPECT_EQ(result.report.bytes, bytes.size());
            EXPECT_EQ(result.report.md5, md5_hex(bytes));
            EXPECT_TRUE(result.report.reason.isEmpty());
            continue;
        }
        EXPECT_TRUE(result.failed());
        EXPECT_EQ(result.downloaded, 0);
        EXPECT_EQ(result.skipped, 1);  // the summary line's count still holds it
        EXPECT_TRUE(result.report.saved_path.isEmpty());
        EXPECT_EQ(failure_kind_text(result.report.kind), failure_kind_text(c.kind))
            << result.report.reason.toStdString();
        if (c.reason == "*") {
            EXPECT_FALSE(result.report.reason.isEmpty());
        } else if (c.reason.endsWith('*')) {
            EXPECT_TRUE(result.report.reason.startsWith(c.reason.chopped(1)))
                << result.report.reason.toStdString();
            EXPECT_FALSE(result.report.reason.contains(name)) << result.report.reason.toStdString();
            EXPECT_GT(result.report.reason.size(), c.reason.size());  // the cause follows
        } else {
            EXPECT_EQ(result.report.reason, c.reason);
        }
    }
    EXPECT_FALSE(QFileInfo::exists("/sys/f3.bin"));

    // Skipped on purpose: a filter, and a flag set before the start.
    server_.add_file("/data/fail/clip.mp4", sample_bytes(100, 99));
    const FileResult filtered =
        download(entry("/data/fail/clip.mp4", "clip.mp4"),
                 [](WorkerOptionsDraft& o) { o.settings.filter_mode = FileFilterMode::Image; });
    EXPECT_EQ(filtered.skipped, 1);
    EXPECT_EQ(filtered.report.outcome, FileOutcome::Skipped);
    EXPECT_FALSE(filtered.failed());
    skip_->set();
    const FileResult interrupted = download(entry("/data/fail/clip.mp4", "clip.mp4"));
    skip_->clear();
    EXPECT_EQ(interrupted.report.outcome, FileOutcome::Skipped);
}

TEST_F(FileDownloader, BodyCutShortOnEveryAttemptBecomesARetryJob) {
    server_.add_file("/data/cut.mp4", sample_bytes(200000));
    // Without a validator a cut body cannot be continued: every attempt starts again and is cut.
    Fault cut = Fault::cut_short(50000);
    cut.no_validator = true;
    server_.add_fault("/data/cut.mp4", cut);
    QElapsedTimer timer;
    timer.start();
    PostProcessorWorker worker(options([](WorkerOptionsDraft& o) {
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyle::PostTitle;
    }));
    const RequestHeaders headers = file_headers();
    const FileEntry file = entry("/data/cut.mp4", "cut.mp4");
    const FileResult result =
        worker._download_single_file(file, folder(), headers, "55", skip_, "My Title", 1, 2);
    // Back-offs of 5, 10 and 20 s at 1/100: at least 0.35 s in all.
    EXPECT_GE(timer.elapsed(), 350);
    EXPECT_EQ(server_.request_count("/data/cut.mp4"), 4);
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.name, "My Title_1.mp4");
    EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER);
    ASSERT_TRUE(result.retry_job.has_value());
    const RetryJob& job = *result.retry_job;
    EXPECT_EQ(job.file_info, file);
    EXPECT_EQ(job.target_folder_path, folder());
    EXPECT_EQ(job.headers, headers);
    EXPECT_EQ(job.original_post_id_for_log, "55");
    EXPECT_EQ(job.post_title, "My Title");
    EXPECT_EQ(job.file_index_in_post, 1);
    EXPECT_EQ(job.num_files_in_this_post, 2);
    EXPECT_EQ(job.forced_filename_override, "My Title_1.mp4");
    EXPECT_TRUE(job.manga_mode_active_for_file);
    EXPECT_EQ(job.manga_filename_style_for_file, MangaFilenameStyle::PostTitle);

    EXPECT_EQ(count_lines_containing("   ❌ Download Error (Retryable): cut.mp4. Error: Response "
                                     "ended prematurely"),
              4);
    for (int attempt = 2; attempt <= 4; ++attempt) {
        EXPECT_TRUE(lines().contains(
            QStringLiteral("   Retrying download for 'cut.mp4' (Overall Attempt %1/4)...")
                .arg(attempt)));
    }
    EXPECT_EQ(count_lines_containing("   Marking 'cut.mp4' for potential retry later due to"), 1);
    // Nothing half-written stays behind.
    EXPECT_TRUE(files_below(root()).isEmpty()) << files_below(root()).join(", ").toStdString();

    // The retry session's call: forced name, no skip flag and no counters.
    server_.clear_faults();
    PostProcessorWorker retry(
        options([](WorkerOptionsDraft& o) { o.settings.manga_mode_active = true; }));
    const FileResult again = retry._download_single_file(
        job.file_info, job.target_folder_path, job.headers, job.original_post_id_for_log, nullptr,
        job.post_title, job.file_index_in_post, job.num_files_in_this_post, nullptr,
        job.forced_filename_override);
    EXPECT_EQ(again.downloaded, 1);
    EXPECT_EQ(again.name, "My Title_1.mp4");
    EXPECT_TRUE(lines().contains("   Retrying with forced filename: 'My Title_1.mp4'"));
    EXPECT_EQ(read_file(folder() + "/My Title_1.mp4"), sample_bytes(200000));
}

// A request for the whole file takes a 200 or a 206 that spans the whole file; a 206 with part
// of it fails like a body that ended early (retried, then handed back for a later retry), and
// nothing is saved.
TEST_F(FileDownloader, PlainRequestTakesOnlyTheWholeFile) {
    auto without_content_range = [](Fault fault) {
        fault.content_range = [](qint64, qint64, qint64) { return QByteArray(); };
        return fault;
    };
    struct Case {
        const char* name;
        Fault fault;
        bool saved;
        QString error;
    };
    const Case cases[] = {
        {"the first 1000 bytes", Fault::partial_answer(0, 999), false,
         "Response is not the whole file (status 206, Content-Range 'bytes 0-999/5000')"},
        {"a later part", Fault::partial_answer(1000, 4999), false,
         "Response is not the whole file (status 206, Content-Range 'bytes 1000-4999/5000')"},
        {"all of it without Content-Range", without_content_range(Fault::partial_answer(0, 4999)),
         false, "Response is not the whole file (status 206, no Content-Range)"},
        {"all of it", Fault::partial_answer(0, 4999), true, QString()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("part%1.bin").arg(index++);
        const QString path = "/data/" + name;
        const QByteArray bytes = sample_bytes(5000, 20 + index);
        server_.add_file(path, bytes);
        server_.add_fault(path, c.fault);
        const FileResult result = download(entry(path, name));
        if (c.saved) {
            EXPECT_EQ(result.downloaded, 1);
            EXPECT_EQ(read_file(folder() + "/" + name), bytes);
            EXPECT_EQ(server_.request_count(path), 1);
            continue;
        }
        EXPECT_EQ(result.downloaded, 0);
        EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER);
        EXPECT_TRUE(result.retry_job.has_value());
        EXPECT_EQ(server_.request_count(path), 4);
        EXPECT_EQ(count_lines_containing(
                      QStringLiteral("   ❌ Download Error (Retryable): %1. Error: %2 for url: ")
                          .arg(name, c.error)),
                  4)
            << joined_log().toStdString();
        EXPECT_FALSE(QFileInfo::exists(folder() + "/" + name));
        EXPECT_FALSE(hashes_->contains(md5_hex(bytes.left(1000))));
        clear_lines();
    }
}

TEST_F(FileDownloader, ConnectionResetIsRetriedWithGrowingWaits) {
    server_.add_file("/data/r.jpg", sample_bytes(5000));
    server_.add_fault("/data/r.jpg", Fault::connection_reset().first(3));
    const FileResult result = download(entry("/data/r.jpg", "r.jpg"));
    EXPECT_EQ(result.downloaded, 1);
    const auto requests = server_.requests_for("/data/r.jpg");
    ASSERT_EQ(requests.size(), 4);
    // Waits of 50, 100 and 200 ms between the requests (5, 10, 20 s scaled).
    const int expected_ms[] = {50, 100, 200};
    for (int i = 0; i < 3; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                             requests[i + 1].time - requests[i].time)
                             .count();
        EXPECT_GE(gap, expected_ms[i]) << i;
    }
    EXPECT_EQ(count_lines_containing("   ❌ Download Error (Retryable): r.jpg. Error: "), 3);

    // Reset on every attempt: failed, but no retry job (not an early end of the stream).
    server_.add_file("/data/r2.jpg", sample_bytes(5000, 2));
    server_.add_fault("/data/r2.jpg", Fault::connection_reset());
    const FileResult failed = download(entry("/data/r2.jpg", "r2.jpg"));
    EXPECT_EQ(failed.status, FILE_DOWNLOAD_STATUS_SKIPPED);
    EXPECT_EQ(failed.name, "r2.jpg");
    EXPECT_FALSE(failed.retry_job.has_value());
    EXPECT_EQ(server_.request_count("/data/r2.jpg"), 4);
    // Its progress line told each wait (rounded up to whole seconds) and the attempt it comes
    // before, and was cleared once the file had failed for good.
    QList<RetryWait> waits;
    QVariant last;
    for (const WorkerEvent& event : events_of(WorkerEventKind::FileProgress)) {
        if (event.as_file_progress().file_name != "r2.jpg") {
            continue;
        }
        last = event.as_file_progress().progress;
        if (file_progress_form(last) == FileProgressForm::retry_wait) {
            waits << last.value<RetryWait>();
        }
    }
    EXPECT_EQ(waits, (QList<RetryWait>{{1, 2, 4}, {1, 3, 4}, {1, 4, 4}}));
    EXPECT_EQ(file_progress_form(last), FileProgressForm::absent);
}

TEST_F(FileDownloader, CancelDuringTheBackOffEndsTheAttempts) {
    server_.add_fault("/data/slow.jpg", Fault::connection_reset());
    set_download_timings_for_tests([] {
        DownloadTimings t = fast_timings();
        t.retry_wait_scale = 1.0;  // the real 5 s wait, cut short by the cancel
        return t;
    }());
    std::chrono::steady_clock::time_point cancelled_at;
    std::chrono::steady_clock::time_point returned_at;
    FileResult result;
    // The download on a thread of its own; this thread receives its events and cancels it once
    // the back-off has begun: the file's progress says it waits.
    std::thread downloader([&] {
        result = download(entry("/data/slow.jpg", "slow.jpg"));
        returned_at = std::chrono::steady_clock::now();
    });
    EXPECT_TRUE(wait_until([this] {
        for (const WorkerEvent& event : events_of(WorkerEventKind::FileProgress)) {
            if (file_progress_form(event.as_file_progress().progress) ==
                FileProgressForm::retry_wait) {
                return true;
            }
        }
        return false;
    }));
    cancelled_at = std::chrono::steady_clock::now();
    cancel_->set();
    downloader.join();
    // Counted from the cancel, not from the start: a slow first request on a loaded machine
    // must not eat into it. Waiting the back-off out would take nearly 5 s from the cancel.
    EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(2500));
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.name, "slow.jpg");
    EXPECT_TRUE(lines().contains("   ⚠️ Download process interrupted for slow.jpg."));
    EXPECT_EQ(server_.request_count("/data/slow.jpg"), 1);
}

// A cancel ends a file that trickles in (a byte now and then, so its read time-out never runs
// out) within about a second. Should the transfer go on regardless, the server is stopped after
// a few seconds so the test ends either way.
TEST_F(FileDownloader, CancelEndsATricklingTransferWithinASecond) {
    const QString path = "/data/drip.jpg";
    server_.add_file(path, sample_bytes(20000));
    server_.add_fault(path, Fault::throttle(2));
    std::atomic<bool> returned{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // Once the body has begun: the reader waits in it for the next byte.
        EXPECT_TRUE(server_.wait_for_body_bytes(path, 1, std::chrono::seconds(20)));
        cancelled_at = std::chrono::steady_clock::now();
        cancel_->set();
        const auto deadline = cancelled_at + std::chrono::seconds(5);
        while (!returned && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!returned) {
            server_.stop();
        }
    });
    const FileResult result = download(entry(path, "drip.jpg"));
    const auto returned_at = std::chrono::steady_clock::now();
    returned = true;
    canceller.join();
    EXPECT_LT(returned_at - cancelled_at, std::chrono::milliseconds(1500));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.name, "drip.jpg");
    EXPECT_TRUE(lines().contains("   ⚠️ Download process interrupted for drip.jpg."));
    EXPECT_EQ(count_lines_containing("Download Error"), 0) << joined_log().toStdString();
    EXPECT_TRUE(files_below(root()).isEmpty());
}

// A file that trickles in below the low-speed limit fails each attempt as a time-out once a
// read time-out of waiting has passed, and is retried as any time-out is.
TEST_F(FileDownloader, TricklingFileTimesOutAndIsRetried) {
    DownloadTimings timings = fast_timings();
    timings.file_read_timeout = std::chrono::milliseconds(600);
    set_download_timings_for_tests(timings);
    const QString path = "/data/slow.gif";
    server_.add_file(path, sample_bytes(400));
    server_.add_fault(path, Fault::throttle(20));
    const FileResult result = download(entry(path, "slow.gif"));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_SKIPPED);
    EXPECT_EQ(server_.request_count(path), 4);
    EXPECT_EQ(count_lines_containing(
                  "   ❌ Download Error (Retryable): slow.gif. Error: Transfer too slow ("),
              4)
        << joined_log().toStdString();
    EXPECT_TRUE(lines().contains("❌ Download failed for 'slow.gif' after 4 attempts."));
    EXPECT_TRUE(files_below(root()).isEmpty());
}

TEST_F(FileDownloader, PauseDuringTheStreamHoldsItThenResumesOrCancels) {
    // The pause comes on once the reader is known to be inside the stream (the body has grown
    // past what is kept in memory and is being spooled to its part file) and while the rest is
    // still to come: the body is held back for a moment after 6 MiB. The pause then lasts until
    // the reader says it holds, however slowly this machine runs.
    constexpr int kSize = 8000000;
    for (const bool cancel : {false, true}) {
        const QString path = cancel ? "/data/p2.bin" : "/data/p1.bin";
        const QString name = cancel ? "p2.bin" : "p1.bin";
        server_.add_file(path, sample_bytes(kSize, cancel ? 2 : 1));
        server_.add_fault(path, Fault::stall(6 * kMiB + 1000, 400));
        // The download on a thread of its own; this thread receives its lines and controls it.
        FileResult result;
        std::thread downloader([&] { result = download(entry(path, name)); });
        const QString part = folder() + "/" + name + ".part";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!QFileInfo::exists(part) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pause_->set();
        // The reader comes to its pause point at its next piece and says so.
        const QString paused = QStringLiteral("   Chunk download for '%1' paused...").arg(name);
        EXPECT_TRUE(wait_until([&] { return lines().contains(paused); }));
        if (cancel) {
            cancel_->set();  // the pause stays on: the cancel ends it
        } else {
            pause_->clear();
        }
        downloader.join();
        pause_->clear();
        const QString context = QStringLiteral("   Chunk download for '%1'").arg(name);
        EXPECT_TRUE(lines().contains(context + " paused...")) << joined_log().toStdString();
        if (cancel) {
            EXPECT_EQ(result.downloaded, 0);
            EXPECT_EQ(result.name, name);
            EXPECT_TRUE(lines().contains(context + " cancelled while paused."));
            EXPECT_TRUE(lines().contains(
                QStringLiteral("   ⚠️ Download process interrupted for %1.").arg(name)));
            EXPECT_FALSE(QFileInfo::exists(folder() + "/" + name));
        } else {
            EXPECT_EQ(result.downloaded, 1);
            EXPECT_TRUE(lines().contains(context + " resumed."));
            EXPECT_EQ(read_file(folder() + "/" + name), sample_bytes(kSize, 1));
        }
    }
    EXPECT_EQ(files_below(root()), QStringList{"Creator/p1.bin"});
}

// A pause that comes while the stream is ending does not throw the finished body away: the
// file is saved once the pause is over. The body (no length announced) is held back at its end
// for a second, and the pause comes on in that second, once the server has sent every byte.
// It lasts until the reader holds in it and the server has closed the stream, and nothing is
// saved while it lasts.
TEST_F(FileDownloader, PauseAsTheStreamEndsKeepsTheFile) {
    const QString path = "/data/ending.bin";
    const QByteArray bytes = sample_bytes(static_cast<int>(FILE_DOWNLOAD_READ_SIZE), 7);
    server_.add_file(path, bytes);
    Fault ending = Fault::without_length();
    ending.stall_after = bytes.size();
    ending.stall_ms = 1000;
    server_.add_fault(path, ending);
    bool saved_while_paused = true;
    // The download on a thread of its own; this thread receives its lines and pauses it.
    FileResult result;
    std::thread downloader([&] { result = download(entry(path, "ending.bin")); });
    EXPECT_TRUE(server_.wait_for_body_bytes(path, bytes.size(), std::chrono::seconds(20)));
    EXPECT_EQ(server_.answers_ended(path), 0);  // still inside the held-back second
    pause_->set();
    EXPECT_TRUE(wait_until([this] { return count_lines_containing(" paused...") > 0; }));
    EXPECT_TRUE(server_.wait_for_answers_ended(path, 1, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    saved_while_paused = QFileInfo::exists(folder() + "/ending.bin");
    pause_->clear();
    downloader.join();
    EXPECT_FALSE(saved_while_paused);
    EXPECT_EQ(result.downloaded, 1) << joined_log().toStdString();
    EXPECT_EQ(read_file(folder() + "/ending.bin"), bytes);
    EXPECT_EQ(count_lines_containing(" paused..."), 1);
    EXPECT_EQ(count_lines_containing(" resumed."), 1);
    EXPECT_EQ(server_.request_count(path), 1);
}

// ---------------------------------------------------------------------------------------------
// Digest test, empty files, spooling
// ---------------------------------------------------------------------------------------------

TEST_F(FileDownloader, SameContentUnderAnotherNameIsNotSavedAgain) {
    // A small body (kept in memory) and a large one (spooled to a part file).
    for (const int size : {20000, static_cast<int>(6 * kMiB)}) {
        const QByteArray bytes = sample_bytes(size, size);
        const QString one = QStringLiteral("/data/%1/one.jpg").arg(size);
        const QString two = QStringLiteral("/data/%1/two.jpg").arg(size);
        server_.add_file(one, bytes);
        server_.add_file(two, bytes);
        ASSERT_EQ(download(entry(one, "one.jpg"), {}, folder(QString::number(size))).downloaded, 1);
        const FileResult second =
            download(entry(two, "two.jpg"), {}, folder(QStringLiteral("Elsewhere%1").arg(size)));
        EXPECT_EQ(second.downloaded, 0);
        EXPECT_EQ(second.skipped, 1);
        EXPECT_EQ(second.name, "two.jpg");
        EXPECT_EQ(second.status, FILE_DOWNLOAD_STATUS_SKIPPED);
        EXPECT_EQ(server_.request_count(two), 1);  // downloaded, then dropped
        EXPECT_TRUE(lines().contains(
            QStringLiteral("   -> Skip Saving Duplicate (Hash Match): 'two.jpg' (Hash: %1...).")
                .arg(md5_hex(bytes).left(8))));
        EXPECT_TRUE(names_->contains("two.jpg"));
        EXPECT_EQ(files_below(root()).filter(QString::number(size)),
                  QStringList{QStringLiteral("%1/one.jpg").arg(size)});
    }
}

TEST_F(FileDownloader, EmptyFilesAreSavedOnceThenDuplicates) {
    server_.add_file("/data/e1.txt", QByteArray());
    server_.add_file("/data/e2.txt", QByteArray());
    const FileResult first = download(entry("/data/e1.txt", "e1.txt"));
    EXPECT_EQ(first.downloaded, 1);
    EXPECT_TRUE(QFileInfo(folder() + "/e1.txt").exists());
    EXPECT_EQ(QFileInfo(folder() + "/e1.txt").size(), 0);
    const FileResult second = download(entry("/data/e2.txt", "e2.txt"));
    EXPECT_EQ(second.downloaded, 0);
    EXPECT_EQ(
        count_lines_containing("Skip Saving Duplicate (Hash Match): 'e2.txt' (Hash: d41d8cd9...)"),
        1);
}

TEST_F(FileDownloader, LargeSingleStreamIsSpooledAndLeavesNoPartFile) {
    const qint64 size = 24 * kMiB + 123;
    server_.add_generated_file("/data/big.mkv", size);
    const FileResult result =
        download(entry("/data/big.mkv", "big.mkv"),
                 [](WorkerOptionsDraft& o) { o.settings.allow_multipart_download = false; });
    ASSERT_EQ(result.downloaded, 1);
    EXPECT_EQ(QFileInfo(folder() + "/big.mkv").size(), size);
    EXPECT_TRUE(hashes_->contains(FakeSiteServer::generated_md5("/data/big.mkv", size)));
    EXPECT_EQ(files_below(root()), QStringList{"Creator/big.mkv"});
    // Progress of a stream lasting over a second: pairs of (bytes so far, total).
    for (const WorkerEvent& event : events_of(WorkerEventKind::FileProgress)) {
        EXPECT_EQ(event.as_file_progress().progress.value<ByteProgress>().total, size);
    }
}

TEST_F(FileDownloader, InterruptedSpooledDownloadLeavesNothingBehind) {
    server_.add_generated_file("/data/stop.mkv", 40 * kMiB);
    server_.add_fault("/data/stop.mkv", Fault::throttle(8 * kMiB));
    std::thread canceller([this] {
        // Skipped once the body is being spooled to its part file, not after a fixed time that
        // a slow start could outlast.
        const QString part = folder() + "/stop.mkv.part";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!QFileInfo::exists(part) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(QFileInfo::exists(part));
        skip_->set();
    });
    const FileResult result =
        download(entry("/data/stop.mkv", "stop.mkv"),
                 [](WorkerOptionsDraft& o) { o.settings.allow_multipart_download = false; });
    canceller.join();
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.name, "stop.mkv");
    EXPECT_TRUE(lines().contains("   ⚠️ Download process interrupted for stop.mkv."));
    EXPECT_TRUE(files_below(root()).isEmpty()) << files_below(root()).join(", ").toStdString();
}

// A download leaves DISK_SPACE_MARGIN free: a file whose length would eat into it is not
// started (also not in parts), a body without a length stops once it gets there, and no part
// file stays behind. The free space is that of a small disk of 80 MiB holding what the test
// folder holds.
TEST_F(FileDownloader, DownloadsStopBeforeTheDiskIsFull) {
    const QString test_root = root();
    set_free_space_probe_for_tests([test_root](const QString&) -> std::optional<qint64> {
        qint64 used = 0;
        QDirIterator it(test_root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            used += it.fileInfo().size();
        }
        return 80 * kMiB - used;
    });
    struct Case {
        const char* name;
        qint64 size;
        bool announced;
        int threads;
        bool saved;
        QString line;
    };
    const Case cases[] = {
        {"endless body", 400 * kMiB, false, 1, false, "stopped after "},
        {"announced, too large", 20 * kMiB, true, 1, false, "20.00 MB needed, 80.00 MB free"},
        {"announced, too large for parts", 20 * kMiB, true, 4, false,
         "20.00 MB needed, 80.00 MB free"},
        {"announced, fits", 12 * kMiB, true, 4, true, QString()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("disk%1.bin").arg(index++);
        const QString path = "/data/" + name;
        server_.add_generated_file(path, c.size);
        if (!c.announced) {
            server_.add_fault(path, Fault::without_length());
        }
        const FileResult result = download(entry(path, name), [&](WorkerOptionsDraft& o) {
            o.settings.num_file_threads = c.threads;
        });
        if (c.saved) {
            EXPECT_EQ(result.downloaded, 1) << joined_log().toStdString();
            EXPECT_EQ(QFileInfo(folder() + "/" + name).size(), c.size);
            QFile::remove(folder() + "/" + name);
            continue;
        }
        EXPECT_EQ(result.downloaded, 0);
        EXPECT_EQ(result.status, FILE_DOWNLOAD_STATUS_SKIPPED);
        EXPECT_EQ(count_lines_containing(
                      QStringLiteral("   ❌ Not enough disk space for '%1': ").arg(name)),
                  1)
            << joined_log().toStdString();
        EXPECT_EQ(count_lines_containing(c.line), 1);
        EXPECT_EQ(count_lines_containing("(64.00 MB are kept free)."), 1);
        EXPECT_TRUE(lines().contains(
            QStringLiteral("❌ Download failed for '%1' after 1 attempt.").arg(name)));
        EXPECT_EQ(server_.request_count(path), 1);  // not worth another attempt
        EXPECT_LT(server_.body_bytes_sent(path), 40 * kMiB);
        EXPECT_TRUE(files_below(root()).isEmpty()) << files_below(root()).join(", ").toStdString();
        clear_lines();
    }
}

// ---------------------------------------------------------------------------------------------
// Free names
// ---------------------------------------------------------------------------------------------

TEST_F(FileDownloader, ExistingNamesGetNumericSuffixes) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    QFile existing(folder() + "/a.jpg");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    for (int i = 1; i <= 2; ++i) {
        const QString path = QStringLiteral("/data/s%1/a.jpg").arg(i);
        server_.add_file(path, sample_bytes(1000, i));
        const FileResult result = download(entry(path, "a.jpg"));
        EXPECT_EQ(result.name, QStringLiteral("a_%1.jpg").arg(i));
        EXPECT_TRUE(lines().contains(
            QStringLiteral("     Applied numeric suffix in 'Creator': 'a_%1.jpg' (was 'a.jpg')")
                .arg(i)));
    }
    EXPECT_EQ(read_file(folder() + "/a.jpg"), QByteArray("old"));
    EXPECT_EQ(read_file(folder() + "/a_2.jpg"), sample_bytes(1000, 2));
}

// The date-based style never replaces a file that holds its number (one of an earlier run the
// counter scan did not see): it takes the counter's next numbers until one is free.
TEST_F(FileDownloader, DateStyleTakesTheNextFreeNumberInsteadOfReplacing) {
    struct Case {
        QString prefix;
        QStringList existing;
        QString saved;
    };
    const Case cases[] = {
        {"", {"001.jpg", "002.jpg"}, "003.jpg"},
        {"Vol", {"Vol 001.jpg"}, "Vol 002.jpg"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix.toStdString());
        const QString target = folder(QStringLiteral("Date%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(target));
        for (const QString& name : c.existing) {
            QFile file(target + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }
        const QString path = QStringLiteral("/data/date%1/x.jpg").arg(index);
        server_.add_file(path, sample_bytes(1000, 10 + index));
        PostProcessorWorker worker(options([&](WorkerOptionsDraft& o) {
            o.settings.manga_mode_active = true;
            o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
            o.settings.manga_date_prefix = c.prefix;
        }));
        const auto counter = std::make_shared<CounterCell>(1);
        const FileResult result = worker._download_single_file(
            entry(path, "x.jpg"), target, file_headers(), "1", skip_, "", 0, 1, counter);
        EXPECT_EQ(result.downloaded, 1);
        EXPECT_EQ(result.name, c.saved);
        EXPECT_EQ(read_file(target + "/" + c.saved), sample_bytes(1000, 10 + index));
        for (const QString& name : c.existing) {
            EXPECT_EQ(read_file(target + "/" + name), name.toUtf8());
        }
        EXPECT_EQ(counter->peek(), c.existing.size() + 2);
        QString was = c.existing.first();
        for (int i = 1; i <= c.existing.size(); ++i) {
            const QString next = i < c.existing.size() ? c.existing[i] : c.saved;
            EXPECT_TRUE(lines().contains(
                QStringLiteral("     Applied next free number in '%1': '%2' (was '%3')")
                    .arg(QFileInfo(target).fileName(), next, was)))
                << joined_log().toStdString();
            was = next;
        }
    }
}

TEST(FileDownloaderConcurrency, ConcurrentSavesOfOneNameNeverShareOrOverwrite) {
    FakeSiteServer server;
    QTemporaryDir root;
    set_download_timings_for_tests(fast_timings());
    RecordedEvents events;
    WorkerOptionsDraft o;
    o.worker.post_data = QJsonObject{{"id", "1"}, {"title", "T"}};
    o.settings.output_dir = root.path();
    o.worker.emitter = events.emitter();
    o.settings.filter_mode = FileFilterMode::All;
    o.run.cancellation_event = std::make_shared<EventFlag>();
    o.settings.num_file_threads = 1;
    PostProcessorWorker worker(o.build());

    constexpr int kThreads = 8;
    // Half of the bodies are small (kept in memory), half spooled to a part file.
    std::vector<QByteArray> bodies;
    for (int i = 0; i < kThreads; ++i) {
        bodies.push_back(sample_bytes(i % 2 == 0 ? 3000 + i : static_cast<int>(5 * kMiB) + i, i));
        server.add_file(QStringLiteral("/data/c%1/same.png").arg(i), bodies.back());
    }
    std::vector<FileResult> results(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            FileEntry e;
            e.url = server.url_for("tolvex.net", QStringLiteral("/data/c%1/same.png").arg(i));
            e.name = e._original_name_for_log = "same.png";
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            results[static_cast<size_t>(i)] =
                worker._download_single_file(e, root.path() + "/F", file_headers(), "1", nullptr);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    set_download_timings_for_tests(DownloadTimings{});

    QSet<QString> names;
    for (int i = 0; i < kThreads; ++i) {
        const FileResult& r = results[static_cast<size_t>(i)];
        ASSERT_EQ(r.downloaded, 1) << i;
        names.insert(r.name);
        EXPECT_EQ(read_file(root.path() + "/F/" + r.name), bodies[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(names.size(), kThreads);
    EXPECT_TRUE(names.contains("same.png"));
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_TRUE(names.contains(QStringLiteral("same_%1.png").arg(i))) << i;
    }
    EXPECT_EQ(files_below(root.path()).size(), kThreads);  // no part file left
}

// ---------------------------------------------------------------------------------------------
// Hostile and long names
// ---------------------------------------------------------------------------------------------

TEST_F(FileDownloader, HostileNamesStayInsideTheTargetFolder) {
    const QString long_latin = QString(300, QLatin1Char('x')) + ".jpg";
    const QString nul_name = QStringLiteral("a") + QChar(0) + QStringLiteral("b.jpg");
    struct Case {
        QString api_name;
        QString expected;  // empty: only checked to be safe
    };
    const Case cases[] = {
        {"../../x.jpg", "....x.jpg"},
        {"/etc/passwd", "etcpasswd"},
        {".", "untitled_file"},
        {"..", "untitled_file"},
        {"....", "untitled_file"},
        {nul_name, "ab.jpg"},
        {"..\\..\\win.jpg", "....win.jpg"},
        {long_latin, QString(146, QLatin1Char('x')) + ".jpg"},
    };
    int salt = 400;
    for (const Case& c : cases) {
        const QString path = QStringLiteral("/data/h/%1").arg(++salt);
        server_.add_file(path, sample_bytes(100, salt));
        const QString sub = QString::number(salt);
        const FileResult result = download(entry(path, c.api_name), {}, folder(sub));
        ASSERT_EQ(result.downloaded, 1) << c.api_name.toStdString();
        EXPECT_EQ(result.name, c.expected);
        EXPECT_EQ(files_below(root()).filter(QStringLiteral("%1/").arg(sub)),
                  QStringList{QStringLiteral("%1/%2").arg(sub, result.name)});
    }
    // A forced name from a retry job is held to the same rules.
    server_.add_file("/data/h/forced", sample_bytes(100, 999));
    PostProcessorWorker worker(options());
    const FileResult forced = worker._download_single_file(
        entry("/data/h/forced", "f.jpg"), folder("Forced"), file_headers(), "1", nullptr, "", 0, 1,
        nullptr, QStringLiteral("../escape.jpg"));
    EXPECT_EQ(forced.name, "..escape.jpg");
    EXPECT_EQ(files_below(root()).filter("escape"), QStringList{"Forced/..escape.jpg"});
    EXPECT_EQ(files_below(root()).size(), static_cast<int>(std::size(cases)) + 1);
}

TEST_F(FileDownloader, LongNonLatinNamesAreShortenedToTheFileSystemLimit) {
    // 150 characters of three bytes each: 450 bytes, too long for one name on disk.
    const QString title = QString(160, QChar(0x6F22));
    const QString folder_name = QString(200, QChar(0x0434));  // 400 bytes of Cyrillic
    server_.add_file("/data/l/1.jpg", sample_bytes(1000, 1));
    server_.add_file("/data/l/2.jpg", sample_bytes(1000, 2));
    auto style = [](WorkerOptionsDraft& o) {
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyle::PostTitle;
    };
    PostProcessorWorker worker(options(style));
    const QString target = folder(folder_name);
    const FileResult first = worker._download_single_file(entry("/data/l/1.jpg", "1.jpg"), target,
                                                          file_headers(), "1", skip_, title, 0, 1);
    ASSERT_EQ(first.downloaded, 1) << joined_log().toStdString();
    EXPECT_LE(first.name.toUtf8().size(), FILE_SYSTEM_NAME_MAX_BYTES - FILE_NAME_RESERVED_BYTES);
    EXPECT_TRUE(first.name.endsWith(".jpg"));
    EXPECT_TRUE(title.startsWith(first.name.chopped(4)));
    // The same title again needs a suffix, which still fits.
    const FileResult second = worker._download_single_file(entry("/data/l/2.jpg", "2.jpg"), target,
                                                           file_headers(), "1", skip_, title, 0, 1);
    ASSERT_EQ(second.downloaded, 1);
    EXPECT_EQ(second.name, first.name.chopped(4) + "_1.jpg");
    const QStringList saved = files_below(root());
    ASSERT_EQ(saved.size(), 2);
    for (const QString& relative : saved) {
        for (const QString& component : relative.split('/')) {
            EXPECT_LE(component.toUtf8().size(), FILE_SYSTEM_NAME_MAX_BYTES);
        }
    }
}

TEST(FileDownloaderNames, FittingCutsAtCharacterBoundariesAndKeepsTheExtension) {
    struct Case {
        QString name;
        int max_bytes;
        QString expected;
    };
    const QString e_acute = QStringLiteral("e\u0301");  // a letter and its combining mark
    const Case cases[] = {
        {"short.jpg", 20, "short.jpg"},
        {"abcdefghij.jpg", 10, "abcdef.jpg"},
        {QString(5, QChar(0x6F22)) + ".png", 11, QString(2, QChar(0x6F22)) + ".png"},
        {e_acute + e_acute + e_acute + ".txt", 9, e_acute + ".txt"},
        {QStringLiteral("😀😀😀.gif"), 12, QStringLiteral("😀😀.gif")},
        {"a." + QString(30, QLatin1Char('e')), 10, "a.eeeeeeee"},  // extension alone too long
    };
    for (const Case& c : cases) {
        const QString fitted = fit_name_to_byte_limit(c.name, c.max_bytes);
        EXPECT_EQ(fitted, c.expected) << c.name.toStdString();
        EXPECT_LE(fitted.toUtf8().size(), c.max_bytes);
    }
    EXPECT_EQ(fit_folder_path_to_filesystem("/tmp/" + QString(300, QLatin1Char('f')) + "/x"),
              "/tmp/" + QString(255, QLatin1Char('f')) + "/x");
}

// A name on disk always leaves room for a suffix and ".part": cut at whole characters, with a
// placeholder when nothing usable is left.
TEST(FileDownloaderNames, SafeNamesStayWithinTheLimitWhenTheBaseIsReplaced) {
    const int limit = FILE_SYSTEM_NAME_MAX_BYTES - FILE_NAME_RESERVED_BYTES;
    const QString long_extension = "." + QString(237, QLatin1Char('e'));
    struct Case {
        QString name;
        QString expected;
    };
    const Case cases[] = {
        // The emoji does not fit beside the extension: what is left is the extension alone.
        {QStringLiteral("😀") + long_extension, long_extension},
        // Marks outside the Basic Multilingual Plane (U+119DF, one cluster of 400 bytes): the
        // cut never splits a surrogate pair, so nothing of them fits and the placeholder stays.
        {QString::fromUtf8(QByteArray("\xF0\x91\xA7\x9F").repeated(100)), "untitled_file"},
        {"..", "untitled_file"},
        {"a/b.jpg", "ab.jpg"},
        {"", "untitled_file"},
    };
    for (const Case& c : cases) {
        const QString safe = safe_disk_file_name(c.name);
        EXPECT_EQ(safe, c.expected) << c.name.toStdString();
        EXPECT_LE(safe.toUtf8().size(), limit) << c.name.toStdString();
    }
    // A title of letters and marks the boundary finder does not know (found by fuzzing): the
    // cut once fell between the halves of a surrogate pair and came out 2 bytes over the limit.
    const QString unknown_marks = QString::fromUtf8(
        "\xF0\x91\xA7\x9F\x9F\xC1\xCE\xCE\xCE\xCE\xCE\xCE\xA9\x32\xCE\xCE\xCE\xCE\xCE\xCE"
        "\xCE\xA9\xE2\x80\xF0\xCE\xA9\xE2\x80\xF0\x91\xA7\x9F\x9F\xC1\xCE\xCE\xCE\xCE\xCE"
        "\xCE\xA9\xE2\x8A\x0F\x91\xA7\x9F\x9F\xC1\xC1\xC1\xC1\xC1\xC1\xA9\xE2\x80\xF0\x91"
        "\xA7\x9F\x61\x27\x9F\x31\xCE\xCE\xCE\xCE\xCE\xCE\xCE\xA9\xE2\x80\xF0\xCE\xA9\xE2"
        "\x80\xF0\x91\xBF\x9F\x9F\xC1\xCE\xCE\xCE\xCE\xCE\xCE\xA9\x32\xCE\xCE\xCE\xCE\xCE"
        "\xCE\xCE\xA9\xE2\x80\xF0\xCE\xA9\xE2\x80\xF0\x91\xA7\x9F\x9F\xC1\xCE\xCE\xCE\xCE"
        "\xCE\xCE\xA9\xE2\x80\xF0\x91\xA7\x9F\x9F\xC1\xC1\xC1\xC1\xC1\xC1\xA9\xE2\x80\xF0"
        "\x91\xA7\x9F\x9F\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\x91\xA7\x9F\x9F\xC1\xCE"
        "\xCE\xCE\xCE\xCE\xCE\xA9\xC1\xC2\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\x9F"
        "\x9F\xC1\xCE\xCE\xCE\xCE\xCE\xCE\xA9\xE2\x80\xF0\x91\xA7\x9F\x9F\xC1\xC1\xC1\xC1"
        "\xC1\xC1\xA9\xE2\x80\xF0\x91\xA7\x9F\x9F\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC2"
        "\xC1\xC1\xC1\xC1\xC1\x32\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1");
    const QString safe = safe_disk_file_name(unknown_marks);
    EXPECT_LE(safe.toUtf8().size(), limit);
    EXPECT_EQ(QString::fromUtf8(safe.toUtf8()), safe) << "a character cut in two";
}

// ---------------------------------------------------------------------------------------------
// Compression
// ---------------------------------------------------------------------------------------------

namespace {

// A smooth picture with a little noise: large as PNG, small as lossy WebP.
QByteArray photo_like_png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    quint32 state = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 28);
            line[3 * x] = static_cast<uchar>((x * 255 / width + noise) & 0xFF);
            line[3 * x + 1] = static_cast<uchar>((y * 255 / height + noise) & 0xFF);
            line[3 * x + 2] = static_cast<uchar>(((x + y) / 4 + noise) & 0xFF);
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Noise at a middling JPEG quality: the WebP of the decoded pixels is no smaller.
QByteArray blocky_jpeg(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    quint32 state = 777;
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            line[x] = static_cast<uchar>(state >> 24);
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 75);
    return jpeg;
}

quint32 crc32_of(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

QByteArray png_chunk(const QByteArray& type, const QByteArray& data) {
    auto be32 = [](quint32 value) {
        QByteArray out(4, '\0');
        for (int i = 0; i < 4; ++i) {
            out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
        }
        return out;
    };
    return be32(static_cast<quint32>(data.size())) + type + data + be32(crc32_of(type + data));
}

// A PNG file of `bytes` bytes whose header claims a picture of width x height: a valid header
// and a data chunk of noise that no decoder would get far with.
QByteArray png_claiming(int width, int height, int bytes) {
    QByteArray header;
    for (const quint32 value : {static_cast<quint32>(width), static_cast<quint32>(height)}) {
        for (int i = 0; i < 4; ++i) {
            header.append(static_cast<char>((value >> (24 - 8 * i)) & 0xFF));
        }
    }
    header.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header);
    const QByteArray end = png_chunk("IEND", QByteArray());
    png += png_chunk("IDAT", sample_bytes(bytes - png.size() - end.size() - 12, width));
    return png + end;
}

}  // namespace

// The re-encode reads the picture's size from its header first: a file that claims more
// pixels than WebP takes a side, or more than the pixel budget, is saved as it came without
// ever being decoded, with a line that says why.
TEST_F(FileDownloader, CompressionSkipsPicturesTooLargeToDecode) {
    if (!image_compression_available()) {
        GTEST_SKIP() << "built without the WebP library";
    }
    struct Case {
        int width;
        int height;
        QString reason;
    };
    const Case cases[] = {
        {16000, 16000,
         "the image is 16000x16000 pixels, more than the 67108864 re-encoded at most"},
        {30000, 30000, "the image is 30000x30000 pixels and WebP takes at most 16383 a side"},
        {20000, 10, "the image is 20000x10 pixels and WebP takes at most 16383 a side"},
    };
    for (const Case& c : cases) {
        const QString name = QStringLiteral("huge%1x%2.png").arg(c.width).arg(c.height);
        SCOPED_TRACE(name.toStdString());
        const QByteArray png = png_claiming(c.width, c.height, static_cast<int>(1.6 * kMiB));
        QBuffer header;
        header.setData(png);
        header.open(QIODevice::ReadOnly);
        ASSERT_EQ(QImageReader(&header).size(), QSize(c.width, c.height));  // a header that reads
        server_.add_file("/data/i/" + name, png);
        const FileResult result =
            download(entry("/data/i/" + name, name),
                     [](WorkerOptionsDraft& o) { o.settings.compress_images = true; });
        EXPECT_EQ(result.downloaded, 1);
        EXPECT_EQ(result.name, name);
        EXPECT_EQ(read_file(folder() + "/" + name), png);
        EXPECT_TRUE(lines().contains(
            QStringLiteral("   Compression skipped: %1. Saving original.").arg(c.reason)))
            << joined_log().toStdString();
        EXPECT_EQ(count_lines_containing("Compression failed"), 0);
    }
}

TEST_F(FileDownloader, CompressionKeepsSmallerWebpAndRejectsTheRest) {
    if (!image_compression_available()) {
        GTEST_SKIP() << "built without the WebP library";
    }
    auto compress = [](WorkerOptionsDraft& o) { o.settings.compress_images = true; };

    const QByteArray png = photo_like_png(1400, 1100);
    ASSERT_GT(png.size(), IMAGE_COMPRESSION_THRESHOLD);
    server_.add_file("/data/i/photo.png", png);
    const FileResult kept = download(entry("/data/i/photo.png", "photo.png"), compress);
    ASSERT_EQ(kept.downloaded, 1) << joined_log().toStdString();
    EXPECT_EQ(kept.name, "photo.webp");
    const QByteArray webp = read_file(folder() + "/photo.webp");
    EXPECT_TRUE(webp.startsWith("RIFF") && webp.mid(8, 4) == "WEBP");
    EXPECT_LT(webp.size(), 0.9 * png.size());
#ifdef TOLVEX_HAVE_WEBP
    int width = 0;
    int height = 0;
    ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(webp.constData()),
                            static_cast<size_t>(webp.size()), &width, &height));
    EXPECT_EQ(QSize(width, height), QSize(1400, 1100));
    // The colours survive the trip (red, green and blue each in their place).
    uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(webp.constData()),
                                   static_cast<size_t>(webp.size()), &width, &height);
    ASSERT_NE(rgba, nullptr);
    const QImage original = QImage::fromData(png);
    for (const QPoint at : {QPoint(1300, 100), QPoint(100, 1000), QPoint(700, 550)}) {
        const QRgb source = original.pixel(at);
        const uint8_t* pixel = rgba + 4 * (at.y() * width + at.x());
        EXPECT_NEAR(pixel[0], qRed(source), 40);
        EXPECT_NEAR(pixel[1], qGreen(source), 40);
        EXPECT_NEAR(pixel[2], qBlue(source), 40);
        EXPECT_EQ(pixel[3], 255);
    }
    WebPFree(rgba);
#endif
    EXPECT_TRUE(lines().contains("   Updated filename (compressed): photo.webp"));
    EXPECT_TRUE(lines().contains(QStringLiteral("   Compressing 'photo.png' (%1 MB)...")
                                     .arg(png.size() / 1048576.0, 0, 'f', 2)));
    EXPECT_TRUE(hashes_->contains(md5_hex(png)));  // the digest is of the downloaded bytes
    EXPECT_TRUE(names_->contains("photo.png"));    // and the styled name is remembered

    const QByteArray jpeg = blocky_jpeg(2000, 1500);
    ASSERT_GT(jpeg.size(), IMAGE_COMPRESSION_THRESHOLD);
    server_.add_file("/data/i/noise.jpg", jpeg);
    const FileResult rejected = download(entry("/data/i/noise.jpg", "noise.jpg"), compress);
    ASSERT_EQ(rejected.downloaded, 1);
    EXPECT_EQ(rejected.name, "noise.jpg");
    EXPECT_EQ(read_file(folder() + "/noise.jpg"), jpeg);
    EXPECT_TRUE(lines().contains("   Compression skipped: WebP not significantly smaller."));

    // Not an image after all: the original is saved.
    const QByteArray garbage = sample_bytes(static_cast<int>(2 * kMiB), 5);
    server_.add_file("/data/i/broken.png", garbage);
    const FileResult broken = download(entry("/data/i/broken.png", "broken.png"), compress);
    ASSERT_EQ(broken.downloaded, 1);
    EXPECT_EQ(broken.name, "broken.png");
    EXPECT_EQ(read_file(folder() + "/broken.png"), garbage);
    EXPECT_EQ(count_lines_containing("❌ Compression failed for 'broken.png': "), 1);
    EXPECT_EQ(count_lines_containing(". Saving original."), 1);

    // Exactly at the threshold: not offered to the encoder.
    QByteArray at_threshold = png.left(static_cast<int>(IMAGE_COMPRESSION_THRESHOLD));
    server_.add_file("/data/i/edge.png", at_threshold);
    const FileResult edge = download(entry("/data/i/edge.png", "edge.png"), compress);
    EXPECT_EQ(edge.name, "edge.png");
    EXPECT_EQ(count_lines_containing("Compressing 'edge.png'"), 0);
    EXPECT_EQ(files_below(root()), (QStringList{"Creator/broken.png", "Creator/edge.png",
                                                "Creator/noise.jpg", "Creator/photo.webp"}));
}

// A 40 MiB file whose first stream is cut at 90 %: the next attempt asks only for the rest of
// the same copy, and the saved file is whole. A server that ignores the Range field, one whose
// copy has changed since (its validator no longer matches) and one that answers with another
// piece all still give the right file.
TEST_F(FileDownloader, ACutSingleStreamContinuesFromTheBytesReceived) {
    const qint64 size = 40 * kMiB;
    const qint64 cut_at = size / 10 * 9;
    struct Case {
        const char* what;
        std::vector<Fault> faults;  // after the cut of the first request
        qint64 max_bytes_sent;
        int requests;
    };
    Fault stale_validator = Fault::cut_short(cut_at).first(1);
    stale_validator.with_header("ETag", "\"an-older-copy\"");
    Fault ignored = Fault::range_ignored();
    ignored.predicate = [](const auto& request) { return !request.range().isEmpty(); };
    Fault elsewhere = Fault::ranges_from_start().first(1);
    const Case cases[] = {
        {"continued", {Fault::cut_short(cut_at).first(1)}, size + size / 7, 2},
        {"range ignored", {Fault::cut_short(cut_at).first(1), ignored}, 2 * size, 2},
        {"validator changed", {stale_validator}, 2 * size, 2},
        // Refused; the third attempt starts from the first byte.
        {"another piece", {Fault::cut_short(cut_at).first(1), elsewhere}, 3 * size, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path =
            QStringLiteral("/data/resume/%1.bin").arg(QString(c.what).replace(' ', '_'));
        server_.add_generated_file(path, size);
        for (const Fault& fault : c.faults) {
            server_.add_fault(path, fault);
        }
        const QString name = path.section('/', -1);
        const FileResult result = download(entry(path, name), [](WorkerOptionsDraft& o) {
            o.settings.allow_multipart_download = false;
        });
        ASSERT_EQ(result.status, FILE_DOWNLOAD_STATUS_SUCCESS) << joined_log().toStdString();
        const QByteArray saved = read_file(folder() + "/" + name);
        ASSERT_EQ(saved.size(), size);
        EXPECT_EQ(QCryptographicHash::hash(saved, QCryptographicHash::Md5).toHex(),
                  FakeSiteServer::generated_md5(path, size).toLatin1());
        const auto seen = server_.requests_for(path);
        ASSERT_GE(seen.size(), 2);
        EXPECT_FALSE(seen.at(0).has_header("Range"));
        EXPECT_EQ(seen.at(1).range(), QStringLiteral("bytes=%1-").arg(cut_at));
        EXPECT_EQ(seen.at(1).header("If-Range"),
                  c.faults.front().headers.isEmpty() ? server_.etag_of(path) : "\"an-older-copy\"");
        EXPECT_LE(server_.body_bytes_sent(path), c.max_bytes_sent);
        EXPECT_EQ(count_lines_containing(
                      QStringLiteral("   Continuing '%1' from byte %2 (36.00 MB kept).")
                          .arg(name)
                          .arg(cut_at)),
                  1);
        EXPECT_EQ(seen.size(), c.requests);
        EXPECT_TRUE(files_below(root()).filter(".part").isEmpty());
        clear_lines();
    }
    // The figure the continuation is for: bytes sent against the size of the file.
    const double ratio = double(server_.body_bytes_sent("/data/resume/continued.bin")) / size;
    std::printf("bytes sent for the cut 40 MiB file: %.3f x the file\n", ratio);
    EXPECT_LE(ratio, 1.15);
}

// The failed line counts the attempts that were made: two broken connections are tried again,
// and the 404 that follows ends the attempts at the third.
TEST_F(FileDownloader, FailedLineCountsTheAttemptsThatWereMade) {
    const QString path = "/data/gone-later.jpg";  // no such file: a 404 once it is answered
    server_.add_fault(path, Fault::connection_reset().first(2));
    const FileResult result = download(entry(path, "gone-later.jpg"));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(server_.request_count(path), 3);
    EXPECT_EQ(count_lines_containing("Retrying download for 'gone-later.jpg'"), 2);
    EXPECT_TRUE(lines().contains("❌ Download failed for 'gone-later.jpg' after 3 attempts."))
        << joined_log().toStdString();
    EXPECT_EQ(count_lines_containing("❌ Download failed for"), 1);
}
