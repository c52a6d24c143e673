// tolvex-cli as a user runs it: a real process against the fake site, its output, its exit
// status and the files it leaves.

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
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using cli_test_support::CliResult;
using cli_test_support::read_file;
using cli_test_support::run_cli;
using cli_test_support::write_file;
using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::PostJson;

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Runs the command line with a pseudo-terminal as its standard output and error (as a person
// at a terminal runs it) and returns everything it wrote there, to its end.
struct TerminalResult {
    int exit_code = -1;
    QByteArray output;
    qint64 elapsed_ms = 0;
};

TerminalResult run_cli_on_terminal(const QStringList& arguments) {
    std::vector<std::string> args = {TOLVEX_CLI_PATH};
    for (const QString& argument : arguments) {
        args.push_back(argument.toStdString());
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    struct winsize size = {};
    size.ws_row = 50;
    size.ws_col = 200;
    TerminalResult result;
    QElapsedTimer timer;
    timer.start();
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    EXPECT_GT(child, 0) << "forkpty failed";
    if (child < 0) {
        return result;
    }
    // Read until the terminal closes (the program has ended); the output is never long.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<int>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        break;  // EIO once the program's side is closed
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    result.elapsed_ms = timer.elapsed();
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Waits for the condition, looking every 10 ms; false when it still fails after `timeout`.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

QStringList files_below(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(folder).relativeFilePath(it.next());
        // The folder's own archive (its hidden record of what was saved) is no download.
        if (!relative.startsWith(QLatin1String(".tolvex/"))) {
            found << relative;
        }
    }
    found.sort();
    return found;
}

QByteArray bytes_for(int salt, int size = 3000) {
    return cli_test_support::pattern_bytes(salt, size, 0x9e3779b9u);
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        known_ = dir_.filePath("Known.txt");
        write_file(known_, "Alice\n(Bob, Bobby)\n");
        out_ = dir_.filePath("out");
    }

    QString creator_url() const { return server_.url_for("tolvex.net", "/patreon/user/42"); }
    QString post_url(const QString& id) const { return creator_url() + "/post/" + id; }

    // The arguments every download run shares: the address, the folder, the test CA and the
    // test's own Known.txt.
    QStringList base_args(const QString& url) const {
        return {url, "--dir", out_, "--ca-file", FakeSiteServer::ca_file(), "--known", known_};
    }

    // A post whose files (name, path) the site serves with distinct bytes.
    QJsonObject post(const QString& id, const QString& title,
                     const std::vector<std::pair<QString, QString>>& files,
                     const QString& content = QString()) {
        PostJson p(id);
        p.title(title);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const QByteArray bytes = bytes_for(++salt_);
            served_[files[i].second] = bytes;
            server_.add_file("/data" + files[i].second, bytes);
            if (i == 0) {
                p.file(files[i].first, files[i].second);
            } else {
                p.attachment(files[i].first, files[i].second);
            }
        }
        if (!content.isEmpty()) {
            p.content(content);
        }
        return p;
    }

    FakeSiteServer server_;
    QTemporaryDir dir_;
    QString known_;
    QString out_;
    std::map<QString, QByteArray> served_;
    int salt_ = 0;
};

}  // namespace

TEST(CliUsage, UsageErrorsExitWithStatus2AndSayWhatIsWrong) {
    const QString url = "https://tolvex.net/patreon/user/42";
    struct Case {
        QStringList args;
        QString message;
    };
    const std::vector<Case> cases = {
        {{}, "the address (URL) of a creator or a post is required"},
        {{url, "--dir", "/tmp/x", "--bogus"}, "unknown option '--bogus'"},
        {{url, "--dir"}, "option --dir needs a value"},
        {{url}, "--dir is required"},
        {{url, "--dir", "/tmp/x", "--char-scope", "everything"},
         "invalid value 'everything' for --char-scope (choose one of: files, title, both, "
         "comments)"},
        {{url, "--dir", "/tmp/x", "--mode=pictures"}, "invalid value 'pictures' for --mode"},
        {{url, "--dir", "/tmp/x", "--threads", "many"}, "invalid value 'many' for --threads"},
        {{url, "--dir", "/tmp/x", "--pages", "5-2"},
         "Invalid page range: Start page cannot be greater than end page."},
        {{url, "--dir", "/tmp/x", "--pages", "0-3"},
         "Invalid page range: Start page must be positive."},
        {{url, "--dir", "/tmp/x", "--manga-style", "fancy"},
         "invalid value 'fancy' for --manga-style"},
        {{url, "--dir", "/tmp/x", "--cookie-text", "a=b", "--use-cookie"},
         "give only one of --cookie-text, --cookie-file, --use-cookie and --cookies-from-browser"},
        {{url, "--dir", "/tmp/x", "--thumbnails=yes"}, "option --thumbnails takes no value"},
        {{url, "--dir", "/tmp/x", "extra"}, "only one address may be given (also got 'extra')"},
        {{url, "--dir", "/tmp/x", "--custom-folder", "Mine"},
         "--custom-folder applies to a single-post address only"},
        {{"https://example.com/patreon/user/42", "--dir", "/tmp/x"},
         "Invalid or unsupported URL format"},
        {{"https://tolvex.net.localhost/patreon/user/42/post/", "--dir", "/tmp/x"},
         "This post address has no post id: https://tolvex.net.localhost/patreon/user/42/post/"},
        {{url, "--dir", "/tmp/x", "--known", "/nonexistent/Known.txt"},
         "known names file not found: /nonexistent/Known.txt"},
        {{url, "--dir", "/tmp/x", "--ca-file", "/nonexistent/ca.pem"}, "CA file not readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliResult result = run_cli(c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_TRUE(result.err.contains("tolvex-cli: error: " + c.message))
            << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("Run 'tolvex-cli --help' for the options."));
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    }
}

TEST(CliUsage, HelpPrintsTheUsage) {
    const CliResult result = run_cli({"--help"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.startsWith("Usage: tolvex-cli URL --dir DIR [options]"));
    for (const char* option : {"--filter",          "--char-scope",    "--skip-words",
                               "--skip-scope",      "--remove-words",  "--mode",
                               "--no-skip-zip",     "--no-skip-rar",   "--no-subfolders",
                               "--post-subfolders", "--custom-folder", "--thumbnails",
                               "--scan-content",    "--compress",      "--threads",
                               "--multipart",       "--manga",         "--manga-style",
                               "--manga-prefix",    "--pages",         "--cookie-text",
                               "--cookie-file",     "--use-cookie",    "--known",
                               "--show-links",      "--ca-file",       "--no-multithreading",
                               "--retry-failed",    "--quiet",         "--version",
                               "--summary-json",    "--no-archive",    "--only-new",
                               "--proxy",           "--api-proxy",     "--limit-rate"}) {
        EXPECT_TRUE(result.out.contains(QString(option) + " ")) << option;
    }
    // Thumbnails are the window's "Download Thumbnails Only", not a file-kind filter.
    EXPECT_TRUE(result.out.contains("--thumbnails              'Download Thumbnails Only'"));
    // The options stand in groups, each under its heading.
    for (const char* group :
         {"Where:", "What to fetch:", "Folders and names:", "Manga mode:", "Threads and transfers:",
          "Re-runs:", "Cookies and certificates:", "Network:", "Output:"}) {
        EXPECT_TRUE(result.out.contains(QString("\n") + group + "\n")) << group;
    }
}

TEST(CliUsage, VersionPrintsTheProgramVersion) {
    const CliResult result = run_cli({"--version"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, QStringLiteral("tolvex-cli " TOLVEX_VERSION "\n"));
    EXPECT_TRUE(result.err.isEmpty());
}

// Two pages of posts: known-name folders, title-word folders, skip words, ZIP skipping, a
// numeric suffix and a missing file, with the window's summary lines around the run.
TEST_F(CliTest, CreatorRunLandsInTheFolderTreeWithTheSummary) {
    QJsonArray posts;
    posts << post(
        "1", "Alice at home",
        {{"a.jpg", "/1/a.jpg"}, {"pack.zip", "/1/pack.zip"}, {"clip.mp4", "/1/clip.mp4"}});
    posts << post("2", "Night sketches", {{"s.png", "/2/s.png"}});
    posts << PostJson("3").title("Night sketches 2").file("gone.png", "/3/gone.png").json();
    posts << post("4", "WIP: do not look", {{"w.jpg", "/4/w.jpg"}});
    posts << post("5", "Bobby and Alice", {{"a.jpg", "/5/a.jpg"}});
    for (int id = 6; id <= 50; ++id) {
        posts << PostJson(QString::number(id)).title("Text only").json();
    }
    posts << post("51", "Old Alice", {{"old.rar", "/51/old.rar"}});
    server_.set_posts("patreon", "42", posts);

    // One post worker: posts in listing order, so the suffixed name goes to the later post.
    const CliResult result = run_cli(base_args(creator_url()) << "--skip-words"
                                                              << " WIP , ,Spoiler"
                                                              << "--threads"
                                                              << "1");
    // The missing file failed: the run says so and exits with 3.
    EXPECT_EQ(result.exit_code, 3) << result.err.toStdString();
    EXPECT_EQ(files_below(out_),
              (QStringList{"Alice/a.jpg", "Alice/a_1.jpg", "Alice/clip.mp4", "night/s.png"}));
    EXPECT_EQ(read_file(out_ + "/Alice/a_1.jpg"), served_["/5/a.jpg"]);

    const QStringList lines = result.out_lines();
    for (const char* line :
         {"ℹ️ Loaded 2 known entries from ", "   Mode: Creator Feed", "   Page Range: All",
          "   Post Processing: Single-threaded (1 worker)",
          "     ↳ File Downloads per Worker: Up to 1 concurrent file(s)",
          "   Folder Naming: Automatic (based on title/known names)",
          "   Skip Archives: .zip, .rar", "   Skip Words (posts/files): wip, spoiler",
          "   Skip Words Scope: Posts", "   Threading: Multi-threaded (posts)",
          "   Number of Post Worker Threads: 1",
          "   Initializing multi-threaded download with 1 post workers...",
          "✅ Post fetcher thread started. 1 post worker threads initializing...",
          "   -> Skip Post (Keyword in Title 'wip'): 'WIP: do not look...'. Scope: posts",
          "   -> Pref Skip: 'pack.zip' (ZIP).", "   -> Pref Skip: 'old.rar' (RAR).",
          "🏁 All submitted post tasks have completed or failed."}) {
        EXPECT_TRUE(result.out.contains(QString::fromUtf8(line))) << line;
    }
    // zip, the missing file, the skipped post's file, rar; then the failed file on its own
    const QStringList ending = lines.mid(lines.size() - 7, 6);
    EXPECT_EQ(ending, (QStringList{QString(40, '='), "🏁 Download Finished!",
                                   "   Summary: Downloaded Files=4, Skipped Files=4",
                                   QString(40, '='), "❌ 1 file(s) failed: 1 × HTTP 404.",
                                   "⚠️ Finished with problems: 1 file(s) failed."}))
        << result.out.toStdString();
}

TEST_F(CliTest, CommentsScopeWithTheCommentsRequest) {
    server_.set_posts("patreon", "42",
                      QJsonArray{post("77", "Untitled sketch", {{"x.jpg", "/77/x.jpg"}}),
                                 post("78", "Another", {{"y.jpg", "/78/y.jpg"}})});
    server_.set_comments("patreon", "42", "77",
                         QJsonArray{QJsonObject{{"content", "<p>Is this <i>Carol</i>?</p>"}}});
    server_.set_comments("patreon", "42", "78", QJsonArray{QJsonObject{{"content", "nice"}}});
    const CliResult result = run_cli(base_args(creator_url()) << "--filter"
                                                              << "Carol"
                                                              << "--char-scope"
                                                              << "comments");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(files_below(out_), QStringList{"Carol/x.jpg"});
    EXPECT_EQ(server_.request_count(FakeSiteServer::comments_path("patreon", "42", "78")), 1);
    EXPECT_TRUE(result.out.contains("     ↳ Char Filter Scope: Comments"));
    EXPECT_TRUE(result.out.contains("   Summary: Downloaded Files=1, Skipped Files=1"));
}

TEST_F(CliTest, LinksOnlyPrintsLinksUnderTheirPostTitles) {
    server_.set_posts(
        "patreon", "42",
        QJsonArray{post("1", "First", {{"a.jpg", "/1/a.jpg"}},
                        "<a href=\"https://drive.google.com/x\">Drive folder</a>"
                        "<a href=\"https://mega.nz/y\">A very long link text that goes on and "
                        "on</a>"),
                   post("2", "Second", {},
                        "<a href=\"https://www.patreon.com/z\">own</a>"
                        "<a href=\"https://dropbox.com/s\"></a>")});
    const CliResult result = run_cli({creator_url(), "--mode", "links", "--ca-file",
                                      FakeSiteServer::ca_file(), "--known", known_});
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out_));
    EXPECT_EQ(server_.request_count("/data/1/a.jpg"), 0);
    const QString separator(45, '-');
    EXPECT_TRUE(
        result.out.contains("\n\n" + separator +
                            "\nFirst\nDrive folder - https://drive.google.com/x - google drive\n"
                            "A very long link text that goes on... - https://mega.nz/y - mega\n"))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("\n\n" + separator +
                                    "\nSecond\n[Link] - https://dropbox.com/s - dropbox\n"));
    EXPECT_FALSE(result.out.contains("patreon.com/z"));
    EXPECT_TRUE(result.out.contains("🔗 Extracting Links..."));
    EXPECT_TRUE(result.out.contains("   Summary: Downloaded Files=0, Skipped Files=0"));
}

TEST_F(CliTest, ThumbnailsOnlyWithAndWithoutTheContentScan) {
    server_.add_file("/data/inline/i.png", bytes_for(999));
    const QJsonObject p =
        post("5", "Gallery", {{"cover.jpg", "/5/cover.jpg"}, {"pack.7z", "/5/pack.7z"}},
             "<img src=\"/data/inline/i.png\">");
    server_.set_posts("patreon", "42", QJsonArray{p});

    CliResult result = run_cli(base_args(post_url("5")) << "--thumbnails"
                                                        << "--no-subfolders");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(files_below(out_), QStringList{"cover.jpg"});
    EXPECT_TRUE(result.out.contains("   Mode: Single Post"));

    QDir(out_).removeRecursively();
    result = run_cli(base_args(post_url("5")) << "--thumbnails"
                                              << "--scan-content"
                                              << "--no-subfolders");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(files_below(out_), QStringList{"i.png"});
    EXPECT_TRUE(result.out.contains("      Adding image from content: i.png"));
}

TEST_F(CliTest, MangaDateNumberingContinuesFromFilesOnDisk) {
    write_file(out_ + "/007.jpg", "old");
    write_file(out_ + "/older/0011 x.png", "old");
    QJsonObject first = post("1", "Ch 1", {{"p10.jpg", "/1/p10.jpg"}, {"p9.jpg", "/1/p9.jpg"}});
    first.insert("published", "2020-01-01T00:00:00");
    QJsonObject second = post("2", "Ch 2", {{"q.jpg", "/2/q.jpg"}});
    second.insert("published", "2020-02-01T00:00:00");
    server_.set_posts("patreon", "42", QJsonArray{second, first});

    const CliResult result = run_cli(base_args(creator_url()) << "--manga"
                                                              << "--manga-style"
                                                              << "date_based"
                                                              << "--no-subfolders"
                                                              << "--threads"
                                                              << "8");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(out_ + "/012.jpg"), served_["/1/p9.jpg"]);
    EXPECT_EQ(read_file(out_ + "/013.jpg"), served_["/1/p10.jpg"]);
    EXPECT_EQ(read_file(out_ + "/014.jpg"), served_["/2/q.jpg"]);
    EXPECT_TRUE(result.out.contains("ℹ️ [Thread] Manga Date Mode: Initialized counter at 12."));
    EXPECT_TRUE(
        result.out.contains("   Threading: Single-threaded (posts) - Enforced by Manga "
                            "Date Mode"));
    EXPECT_TRUE(
        result.out.contains("     ↳ File Downloads per Worker: Up to 1 concurrent file(s)"));
}

// The start's lines about the character filters: a group one of whose aliases is a known name
// is said to be known; in manga mode a new name is used for this run only.
TEST_F(CliTest, FilterLinesNameKnownGroupsAndSessionOnlyNames) {
    server_.set_posts("patreon", "42",
                      QJsonArray{post("1", "Robert chapter", {{"r.jpg", "/1/r.jpg"}})});
    const CliResult result = run_cli(base_args(creator_url()) << "--filter"
                                                              << "(Bobby, Robert), Zed"
                                                              << "--char-scope"
                                                              << "title"
                                                              << "--manga");
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_EQ(files_below(out_), QStringList{"Bobby Robert/Robert chapter.jpg"});
    EXPECT_TRUE(
        result.out.contains("ℹ️ An alias from group 'Bobby Robert' is already known. Group "
                            "will not be prompted for Known.txt addition.\n"))
        << result.out.toStdString();
    EXPECT_TRUE(
        result.out.contains("ℹ️ Manga Mode: Using filter 'Zed' for this session without "
                            "adding to Known Names.\n"));
    EXPECT_FALSE(result.out.contains("Using filter 'Bobby Robert'"));
    EXPECT_FALSE(result.out.contains("An alias from group 'Zed'"));
}

namespace {

// Throttled, and without a validator: a part file of it cannot be continued by a later run.
Fault throttled_without_validator(qint64 bytes_per_second) {
    Fault fault = Fault::throttle(bytes_per_second);
    fault.no_validator = true;
    return fault;
}

}  // namespace

// Ctrl-C while a large file arrives that a later run could not continue: the run stops, leaves
// no partial file (and says that it removed it) and exits 130; the summary counts only the post
// that was begun as processed.
TEST_F(CliTest, InterruptCancelsTheRunAndLeavesNoPartialFiles) {
    server_.set_posts("patreon", "42",
                      QJsonArray{PostJson("1").title("Big").file("big.mp4", "/1/big.mp4").json(),
                                 post("2", "Later", {{"l.jpg", "/2/l.jpg"}})});
    server_.add_generated_file("/data/1/big.mp4", 12 * kMiB);
    server_.add_fault("/data/1/big.mp4", throttled_without_validator(2 * kMiB));
    const QString summary_path = dir_.filePath("summary.json");

    const CliResult result = run_cli(
        base_args(creator_url()) << "--threads"
                                 << "1"
                                 << "--summary-json" << summary_path,
        [&](QProcess& process) {
            ASSERT_TRUE(server_.wait_for_requests("/data/1/big.mp4", 1, std::chrono::seconds(20)));
            // Well into the body: 4 MiB and more have been sent.
            ASSERT_TRUE(
                wait_until([&] { return server_.body_bytes_sent("/data/1/big.mp4") >= 4 * kMiB; }));
            // And the file has its part file on disk (the first MiBs were held in memory).
            ASSERT_TRUE(
                wait_until([&] { return QFileInfo(out_ + "/big/big.mp4.part").size() >= kMiB; }));
            ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        });
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.exit_code, 130) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(files_below(out_).isEmpty()) << files_below(out_).join(", ").toStdString();
    EXPECT_EQ(server_.request_count("/data/2/l.jpg"), 0);
    EXPECT_TRUE(
        result.out.contains("⚠️ Requesting cancellation of download process (Ctrl-C)..."));
    EXPECT_TRUE(result.out.contains("🏁 Download Cancelled by user!"));
    EXPECT_FALSE(result.out.contains("All posts processed"));
    EXPECT_TRUE(result.out.contains(
        QStringLiteral("   Removed '%1' (").arg(QDir::cleanPath(out_ + "/big/big.mp4.part"))))
        << result.out.toStdString();
    const QJsonObject counts =
        QJsonDocument::fromJson(read_file(summary_path)).object()["counts"].toObject();
    EXPECT_EQ(counts["posts_processed"].toInt(), 1) << read_file(summary_path).toStdString();
    EXPECT_EQ(counts["posts_total"].toInt(), 2);
}

// Without --known the names come from Known.txt in the program's folder when it is writable.
TEST_F(CliTest, KnownNamesDefaultToTheProgramFolder) {
    const QString bin = dir_.filePath("bin");
    QDir().mkpath(bin);
    const QString program = bin + "/tolvex-cli";
    ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVEX_CLI_PATH), program));
    write_file(bin + "/Known.txt", "Zelda\n");
    server_.set_posts("patreon", "42",
                      QJsonArray{post("1", "Zelda fan art", {{"z.jpg", "/1/z.jpg"}})});

    const CliResult result = run_cli(
        {post_url("1"), "--dir", out_, "--ca-file", FakeSiteServer::ca_file()}, {}, program);
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("ℹ️ Loaded 1 known entries from " + bin + "/Known.txt"))
        << result.out.toStdString();
    EXPECT_EQ(files_below(out_), QStringList{"Zelda/z.jpg"});
}

// Without Known.txt in the program's folder the run goes on without known names, and says so
// truly: the command line reads the file but never writes it.
TEST_F(CliTest, MissingDefaultKnownNamesAreNeitherPromisedNorCreated) {
    const QString bin = dir_.filePath("bin");
    QDir().mkpath(bin);
    const QString program = bin + "/tolvex-cli";
    ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVEX_CLI_PATH), program));
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Zelda", {{"z.jpg", "/1/z.jpg"}})});

    const CliResult result = run_cli(
        {post_url("1"), "--dir", out_, "--ca-file", FakeSiteServer::ca_file()}, {}, program);
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out_lines().contains(
        "ℹ️ Config file '" + bin +
        "/Known.txt' not found. The download runs without known names (tolvex-cli reads this "
        "file but never writes it)."))
        << result.out.toStdString();
    EXPECT_FALSE(result.out.contains("created on save")) << result.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(bin + "/Known.txt"));
    // No known name gave the folder its name: it comes from the title.
    EXPECT_EQ(files_below(out_), QStringList{"zelda/z.jpg"});
}

// A known-names file the user named that cannot be read stops the run before any request:
// going on without it would name the folders differently.
TEST_F(CliTest, NamedKnownNamesFileThatCannotBeReadStopsTheRun) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Tifa", {{"t.jpg", "/1/t.jpg"}})});
    const QString latin1 = dir_.filePath("Known-latin1.txt");
    write_file(latin1, QByteArray("Tifa\nCaf\xe9\n"));
    const CliResult result = run_cli(
        {creator_url(), "--dir", out_, "--ca-file", FakeSiteServer::ca_file(), "--known", latin1});
    EXPECT_EQ(result.exit_code, 2) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(
        "tolvex-cli: error: known names file cannot be read: " + latin1 + ": not valid UTF-8 text"))
        << result.err.toStdString();
    EXPECT_TRUE(server_.requests().isEmpty());
    EXPECT_TRUE(files_below(out_).isEmpty());
}

// A download folder that cannot be made is named in the error: the file that stands where the
// folder or one of its parents would go.
TEST_F(CliTest, DirThatIsAFileIsNamedInTheError) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Alice", {{"a.jpg", "/1/a.jpg"}})});
    const QString file = dir_.filePath("notes.txt");
    write_file(file, "not a folder\n");
    for (const QString& dir : {file, file + "/below"}) {
        SCOPED_TRACE(dir.toStdString());
        const CliResult result = run_cli({creator_url(), "--dir", dir, "--ca-file",
                                          FakeSiteServer::ca_file(), "--known", known_});
        EXPECT_EQ(result.exit_code, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("tolvex-cli: '" + file + "' is a file, not a folder."))
            << result.err.toStdString();
        EXPECT_EQ(read_file(file), "not a folder\n");
        EXPECT_TRUE(server_.requests().isEmpty());
    }
}

// A creator on a pool of eight post workers saves the same files as one post at a time: the
// same names (suffixes included), the same contents and the same counts.
TEST_F(CliTest, PoolSavesTheSameFilesAsOnePostAtATime) {
    QJsonArray posts;
    for (int id = 1; id <= 30; ++id) {
        std::vector<std::pair<QString, QString>> files;
        const QString dir = QStringLiteral("/%1/").arg(id);
        // Every third post has a "cover.jpg" of its own: the names clash in one folder.
        files.emplace_back(id % 3 == 0 ? "cover.jpg" : QStringLiteral("p%1.jpg").arg(id),
                           dir + "cover.jpg");
        for (int f = 1; f < 1 + id % 3; ++f) {
            files.emplace_back(QStringLiteral("p%1_%2.png").arg(id).arg(f),
                               dir + QStringLiteral("%1.png").arg(f));
        }
        posts << post(QString::number(id), id % 2 ? "Alice sketch" : "Night study", files);
    }
    // The same bytes under the same name in two posts: saved once whatever the order.
    server_.add_file("/data/dup/d.png", bytes_for(4242));
    posts << PostJson("31").title("Alice dup").file("d.png", "/dup/d.png").json();
    posts << PostJson("32").title("Alice dup").file("d.png", "/dup/d.png").json();
    server_.set_posts("patreon", "42", posts);

    std::map<QString, CliResult> results;
    for (const QString threads : {"1", "8"}) {
        out_ = dir_.filePath("out" + threads);
        results[threads] = run_cli(base_args(creator_url()) << "--threads" << threads);
        EXPECT_EQ(results[threads].exit_code, 0) << results[threads].out.toStdString();
    }
    const QString one = dir_.filePath("out1");
    const QString pool = dir_.filePath("out8");
    EXPECT_EQ(files_below(pool), files_below(one));
    EXPECT_EQ(files_below(one).size(), 61);
    auto contents = [](const QString& folder) {
        QList<QByteArray> all;
        for (const QString& name : files_below(folder)) {
            all << read_file(folder + "/" + name);
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    EXPECT_EQ(contents(pool), contents(one));
    EXPECT_TRUE(results["8"].out.contains("   Number of Post Worker Threads: 8"));
    EXPECT_TRUE(results["8"].out.contains("   Post Processing: Multi-threaded (8 workers)"));
    for (const auto& [threads, result] : results) {
        EXPECT_TRUE(result.out.contains("   Summary: Downloaded Files=61, Skipped Files=1"))
            << threads.toStdString() << result.out.toStdString();
    }
}

// Ctrl-C removes only the part files the run itself had open: an attachment that is named
// "notes.part" and was saved complete stays, and so does another program's part file.
TEST_F(CliTest, InterruptLeavesFinishedPartNamedFilesAndOtherProgramsPartFiles) {
    server_.set_posts("patreon", "42",
                      QJsonArray{post("1", "Notes", {{"notes.part", "/1/notes.part"}}),
                                 PostJson("2").title("Big").file("big.mp4", "/2/big.mp4").json()});
    server_.add_generated_file("/data/2/big.mp4", 12 * kMiB);
    server_.add_fault("/data/2/big.mp4", throttled_without_validator(2 * kMiB));

    const CliResult result = run_cli(
        base_args(creator_url()) << "--threads"
                                 << "1"
                                 << "--no-subfolders",
        [&](QProcess& process) {
            ASSERT_TRUE(server_.wait_for_requests("/data/2/big.mp4", 1, std::chrono::seconds(20)));
            write_file(out_ + "/other.part", "someone else's download");
            // The big file is being spooled to its part file.
            ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(out_ + "/big.mp4.part"); }));
            ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        });
    EXPECT_EQ(result.exit_code, 130) << result.out.toStdString();
    EXPECT_EQ(files_below(out_), (QStringList{"notes.part", "other.part"}));
    EXPECT_EQ(read_file(out_ + "/notes.part"), served_["/1/notes.part"]);
    EXPECT_EQ(read_file(out_ + "/other.part"), "someone else's download");
    EXPECT_FALSE(result.out.contains("Removed partial file"));
}

// --retry-failed: files whose stream ended early on every attempt are tried once more at the
// end, with the run's options; one comes through, one fails again, and the run says so with
// exit status 3. The JSON summary tells each retried file's final outcome, and its counts agree.
// (The four attempts of the first pass wait 5, 10 and 20 s between them.)
TEST_F(CliTest, RetryFailedRetriesAtTheEndAndRemainingFailuresExitWith3) {
    server_.set_posts("patreon", "42",
                      QJsonArray{post("1", "Flaky", {{"flaky.jpg", "/1/flaky.jpg"}}),
                                 post("2", "Broken", {{"broken.jpg", "/2/broken.jpg"}}),
                                 post("3", "Fine", {{"fine.jpg", "/3/fine.jpg"}})});
    server_.add_fault("/data/1/flaky.jpg", Fault::cut_short(100).first(4));
    server_.add_fault("/data/2/broken.jpg", Fault::cut_short(100).first(4));
    server_.add_fault("/data/2/broken.jpg", Fault::status_code(404));
    const QString json_path = dir_.filePath("summary.json");

    const CliResult result = run_cli(base_args(creator_url()) << "--threads"
                                                              << "3"
                                                              << "--no-subfolders"
                                                              << "--retry-failed"
                                                              << "--cookie-text"
                                                              << "session=abc"
                                                              << "--summary-json" << json_path);
    EXPECT_EQ(result.exit_code, 3) << result.out.toStdString();
    EXPECT_EQ(files_below(out_), (QStringList{"fine.jpg", "flaky.jpg"}));
    EXPECT_EQ(read_file(out_ + "/flaky.jpg"), served_["/1/flaky.jpg"]);
    EXPECT_EQ(server_.request_count("/data/1/flaky.jpg"), 5);
    EXPECT_EQ(server_.requests_for("/data/1/flaky.jpg").last().cookie(), "session=abc");
    for (const char* line : {"   Summary: Downloaded Files=1, Skipped Files=2",
                             "🔄 Starting retry session for 2 file(s)...",
                             "   Retrying 2 / 2 files... (Succeeded: 1, Failed: 1)",
                             "🏁 Retry session finished.", "   Summary: 1 Succeeded, 1 Failed.",
                             "⚠️ Finished with problems: 1 file(s) failed."}) {
        EXPECT_TRUE(result.out.contains(QString::fromUtf8(line))) << line;
    }
    EXPECT_TRUE(result.out.endsWith("⚠️ Finished with problems: 1 file(s) failed.\n"));

    const QJsonObject summary = QJsonDocument::fromJson(read_file(json_path)).object();
    EXPECT_EQ(summary["exit_status"].toInt(), 3);
    EXPECT_EQ(summary["counts"].toObject(), (QJsonObject{{"downloaded", 2},
                                                         {"skipped", 0},
                                                         {"failed", 1},
                                                         {"posts_processed", 3},
                                                         {"posts_total", 3}}));
    EXPECT_EQ(summary["retry"].toObject(), (QJsonObject{{"succeeded", 1}, {"failed", 1}}));
    std::map<QString, QJsonObject> files;
    for (const QJsonValue& file : summary["files"].toArray()) {
        files[file.toObject()["name"].toString()] = file.toObject();
    }
    ASSERT_EQ(files.size(), 3u) << summary["files"].toArray().size();
    const QByteArray flaky = served_["/1/flaky.jpg"];
    EXPECT_EQ(files["flaky.jpg"],
              (QJsonObject{
                  {"post_id", "1"},
                  {"server_path", "/data/1/flaky.jpg"},
                  {"name", "flaky.jpg"},
                  {"saved_path", out_ + "/flaky.jpg"},
                  {"outcome", "saved"},
                  {"bytes", flaky.size()},
                  {"md5", QString::fromLatin1(
                              QCryptographicHash::hash(flaky, QCryptographicHash::Md5).toHex())}}));
    // Failed again, now with the retry's own reason.
    EXPECT_EQ(files["broken.jpg"]["outcome"].toString(), "failed");
    EXPECT_TRUE(files["broken.jpg"]["saved_path"].isNull());
    EXPECT_EQ(files["broken.jpg"]["reason"].toString(), "HTTP 404");
    EXPECT_EQ(files["broken.jpg"]["kind"].toString(), "http_status");
    EXPECT_EQ(files["fine.jpg"]["outcome"].toString(), "saved");
}

// Every file that failed, whatever the reason, makes the exit status 3 and is listed with its
// reason after the summary (which still counts it among the files not saved); a run where
// nothing failed exits with 0 and prints no such line.
TEST_F(CliTest, EveryFailedFileMakesTheExitStatus3) {
    // A read-only folder (the file downloader's tests cover the same for root, whom permissions
    // do not bind: there the case is left out).
    const QString read_only = dir_.filePath("read-only");
    ASSERT_TRUE(QDir().mkpath(read_only));
    ASSERT_TRUE(QFile::setPermissions(read_only, QFile::ReadOwner | QFile::ExeOwner));
    const bool permissions_bind = ::geteuid() != 0;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QStringList extra_args;
        int exit_code;
        QString failed_line;  // its beginning; empty: no such line
    };
    const Case cases[] = {
        {"nothing fails", {}, {}, 0, {}},
        {"not found",
         [&] { server_.add_fault("/data/2/b.jpg", test_support::Fault::status_code(404)); },
         {},
         3,
         "❌ 1 file(s) failed: 1 × HTTP 404."},
        {"forbidden twice",
         [&] {
             server_.add_fault("/data/1/a.jpg", test_support::Fault::status_code(403));
             server_.add_fault("/data/2/b.jpg", test_support::Fault::status_code(403));
         },
         {},
         3,
         "❌ 2 file(s) failed: 2 × HTTP 403."},
        {"the folder cannot be made",
         [&] { write_file(out_ + "/Alice", "a file where the folder should be"); },
         {},
         3,
         "❌ 2 file(s) failed: 2 × the folder could not be created: "},
        {"read-only folder",
         {},
         {"--dir", read_only, "--no-subfolders"},
         3,
         "❌ 2 file(s) failed: 2 × the file could not be written: "},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.extra_args.contains(read_only) && !permissions_bind) {
            std::printf("(left out as root: %s)\n", c.name);
            continue;
        }
        server_.clear_faults();
        out_ = dir_.filePath(QStringLiteral("out%1").arg(run++));
        server_.set_posts("patreon", "42",
                          QJsonArray{post("1", "Alice one", {{"a.jpg", "/1/a.jpg"}}),
                                     post("2", "Alice two", {{"b.jpg", "/2/b.jpg"}})});
        if (c.arrange) {
            c.arrange();
        }
        const CliResult result = run_cli(base_args(creator_url()) << "--threads"
                                                                  << "2" << c.extra_args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.out.toStdString();
        const QStringList lines = result.out_lines();
        const auto summary = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith("   Summary: Downloaded Files=");
        });
        ASSERT_NE(summary, lines.end()) << result.out.toStdString();
        if (c.failed_line.isEmpty()) {
            EXPECT_EQ(*summary, "   Summary: Downloaded Files=2, Skipped Files=0");
            EXPECT_FALSE(result.out.contains("file(s) failed")) << result.out.toStdString();
            continue;
        }
        const int failed = c.failed_line.mid(2, 1).toInt();
        EXPECT_EQ(*summary, QStringLiteral("   Summary: Downloaded Files=%1, Skipped Files=%2")
                                .arg(2 - failed)
                                .arg(failed));
        // Right after the summary block: the failed files and why, then the closing warning.
        const int at = static_cast<int>(summary - lines.begin());
        ASSERT_LT(at + 3, lines.size());
        EXPECT_TRUE(lines[at + 2].startsWith(c.failed_line)) << lines[at + 2].toStdString();
        EXPECT_EQ(lines[at + 3],
                  QStringLiteral("⚠️ Finished with problems: %1 file(s) failed.").arg(failed));
    }
    EXPECT_TRUE(QDir(read_only).isEmpty());
}

// On a terminal the progress line is drawn on standard error, redrawn in place at most 4 times
// a second with the run's figures, and cleared before the closing summary; with --quiet there is
// none, nor when standard error is no terminal.
TEST_F(CliTest, ProgressLineOnATerminalOnly) {
    // Slow files (about 0.75 s each, one post at a time): the run lasts long enough for redraws
    // that show the total, saved files, the speed and the time left.
    QJsonArray posts;
    for (int id = 1; id <= 3; ++id) {
        const QString path = QStringLiteral("/%1/a%1.jpg").arg(id);
        posts << post(QString::number(id), "Alice " + QString::number(id),
                      {{QStringLiteral("a%1.jpg").arg(id), path}});
        server_.add_fault("/data" + path, test_support::Fault::throttle(4000));
    }
    server_.set_posts("patreon", "42", posts);
    const QByteArray erase = "\r\x1b[2K";
    const QByteArray draw = erase + "Posts ";

    const TerminalResult shown = run_cli_on_terminal(base_args(creator_url()) << "--threads"
                                                                              << "1");
    EXPECT_EQ(shown.exit_code, 0) << shown.output.toStdString();
    EXPECT_EQ(files_below(out_).size(), 3);
    // Every drawn line is taken back by the next erase before anything else is written (no log
    // line ever runs on after it).
    QList<QByteArray> drawn;
    for (int at = shown.output.indexOf(draw); at >= 0; at = shown.output.indexOf(draw, at + 1)) {
        const int end = shown.output.indexOf('\r', at + erase.size());
        drawn << shown.output.mid(at + erase.size(), end < 0 ? -1 : end - at - erase.size());
        EXPECT_EQ(shown.output.mid(end, erase.size()), erase) << drawn.last().toStdString();
    }
    ASSERT_GE(drawn.size(), 3) << shown.output.toStdString();
    // The first redraw comes at once, the others from a 250 ms timer.
    EXPECT_LE(drawn.size(), shown.elapsed_ms / 250 + 2) << shown.elapsed_ms;
    auto some_draw = [&](const char* pattern) {
        const QRegularExpression re(QString::fromUtf8(pattern));
        return std::any_of(drawn.begin(), drawn.end(), [&](const QByteArray& line) {
            return re.match(QString::fromUtf8(line)).hasMatch();
        });
    };
    EXPECT_TRUE(
        some_draw("^Posts [0-3]/3 · Files: [1-3] saved, 0 skipped, 0 failed · "
                  "[0-9.]+ [KM]?B · [0-9.]+ [KM]?B/s · [0-9]+ s left$"))
        << drawn.join("\n").toStdString();
    // Cleared before the closing summary, and never drawn after it.
    const int finish = shown.output.indexOf("🏁 Download Finished!");
    ASSERT_GT(finish, 0);
    EXPECT_GT(shown.output.lastIndexOf(erase, finish), shown.output.lastIndexOf(draw, finish));
    EXPECT_EQ(shown.output.indexOf(draw, finish), -1);

    out_ = dir_.filePath("quiet");
    const TerminalResult quiet = run_cli_on_terminal(base_args(creator_url()) << "--quiet");
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_FALSE(quiet.output.contains("Posts ")) << quiet.output.toStdString();
    EXPECT_TRUE(quiet.output.contains("   Summary: Downloaded Files=3, Skipped Files=0"));

    out_ = dir_.filePath("piped");
    const CliResult piped = run_cli(base_args(creator_url()));
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(files_below(out_).size(), 3);
    EXPECT_FALSE(piped.err.contains("Posts ")) << piped.err.toStdString();
    EXPECT_FALSE(piped.err.contains("\x1b[")) << piped.err.toStdString();
    EXPECT_FALSE(piped.out.contains("\x1b["));
}

// A file waiting out the back-off before its next attempt: the progress line says which, how
// many seconds are left and which attempt comes, and says no more of it once the file is saved.
TEST_F(CliTest, ProgressLineTellsARetrysWait) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Alice one", {{"r.jpg", "/1/r.jpg"}})});
    // The first attempt's connection is reset: the second comes after the 5 s back-off.
    server_.add_fault("/data/1/r.jpg", test_support::Fault::connection_reset().first(1));
    const TerminalResult shown = run_cli_on_terminal(base_args(creator_url()));
    EXPECT_EQ(shown.exit_code, 0) << shown.output.toStdString();
    EXPECT_EQ(server_.request_count("/data/1/r.jpg"), 2);
    const QByteArray erase = "\r\x1b[2K";
    const QRegularExpression waiting(
        QStringLiteral("^Posts 0/1 · Files: 0 saved, .* · 'r\\.jpg' waiting [1-5] s before "
                       "attempt 2 of 4$"));
    int waits = 0;
    int after_saved_waits = 0;
    bool saved = false;
    for (int at = shown.output.indexOf(erase + "Posts "); at >= 0;
         at = shown.output.indexOf(erase + "Posts ", at + 1)) {
        const int end = shown.output.indexOf('\r', at + erase.size());
        const QString line = QString::fromUtf8(
            shown.output.mid(at + erase.size(), end < 0 ? -1 : end - at - erase.size()));
        saved = saved || line.contains("Files: 1 saved");
        if (line.contains("waiting")) {
            EXPECT_TRUE(waiting.match(line).hasMatch()) << line.toStdString();
            ++waits;
            after_saved_waits += saved ? 1 : 0;
        }
    }
    EXPECT_GE(waits, 4) << shown.output.toStdString();  // about 20 redraws in 5 s
    EXPECT_EQ(after_saved_waits, 0);
}

// --summary-json writes what a script needs: the address, the folder, the counts (failed apart
// from skipped) and every file with its post, server path, saved path, outcome, size, MD5 and,
// for a failed file, the reason.
TEST_F(CliTest, SummaryJsonListsEveryFileWithItsOutcome) {
    QJsonArray posts{post("1", "Alice one", {{"a.jpg", "/1/a.jpg"}, {"pack.zip", "/1/p.zip"}})};
    posts << PostJson("2").title("Alice gone").file("gone.png", "/2/gone.png").json();
    server_.set_posts("patreon", "42", posts);
    const QString json_path = dir_.filePath("summary.json");

    const CliResult result = run_cli(base_args(creator_url()) << "--threads"
                                                              << "1"
                                                              << "--summary-json" << json_path);
    EXPECT_EQ(result.exit_code, 3) << result.out.toStdString();
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(read_file(json_path), &parse_error);
    ASSERT_TRUE(doc.isObject()) << parse_error.errorString().toStdString();
    const QJsonObject summary = doc.object();
    EXPECT_EQ(summary["address"].toString(), creator_url());
    EXPECT_EQ(summary["folder"].toString(), out_);
    EXPECT_EQ(summary["exit_status"].toInt(), 3);
    EXPECT_FALSE(summary["cancelled"].toBool());
    EXPECT_FALSE(summary["listing_failed"].toBool());
    EXPECT_GE(summary["bytes_received"].toDouble(), 3000);
    EXPECT_EQ(summary["counts"].toObject(), (QJsonObject{{"downloaded", 1},
                                                         {"skipped", 1},
                                                         {"failed", 1},
                                                         {"posts_processed", 2},
                                                         {"posts_total", 2}}));
    EXPECT_FALSE(summary.contains("retry"));

    std::map<QString, QJsonObject> files;
    for (const QJsonValue& file : summary["files"].toArray()) {
        files[file.toObject()["name"].toString()] = file.toObject();
    }
    ASSERT_EQ(files.size(), 3u) << doc.toJson().toStdString();
    const QByteArray saved_bytes = served_["/1/a.jpg"];
    EXPECT_EQ(
        files["a.jpg"],
        (QJsonObject{
            {"post_id", "1"},
            {"server_path", "/data/1/a.jpg"},
            {"name", "a.jpg"},
            {"saved_path", out_ + "/Alice/a.jpg"},
            {"outcome", "saved"},
            {"bytes", saved_bytes.size()},
            {"md5", QString::fromLatin1(
                        QCryptographicHash::hash(saved_bytes, QCryptographicHash::Md5).toHex())}}));
    EXPECT_EQ(files["pack.zip"]["outcome"].toString(), "skipped");
    EXPECT_TRUE(files["pack.zip"]["saved_path"].isNull());
    EXPECT_FALSE(files["pack.zip"].contains("reason"));
    EXPECT_FALSE(files["pack.zip"].contains("kind"));
    EXPECT_EQ(files["gone.png"], (QJsonObject{{"post_id", "2"},
                                              {"server_path", "/data/2/gone.png"},
                                              {"name", "gone.png"},
                                              {"saved_path", QJsonValue::Null},
                                              {"outcome", "failed"},
                                              {"bytes", 0},
                                              {"md5", QJsonValue::Null},
                                              {"reason", "HTTP 404"},
                                              {"kind", "http_status"}}));

    // A summary that cannot be written is an error the run reports (a clean run then exits
    // with 3), not a silent loss.
    server_.set_posts("patreon", "42",
                      QJsonArray{post("3", "Alice three", {{"c.jpg", "/3/c.jpg"}})});
    out_ = dir_.filePath("second");
    const QString unwritable = dir_.filePath("no such folder/summary.json");
    const CliResult lost = run_cli(base_args(creator_url()) << "--summary-json" << unwritable);
    EXPECT_EQ(lost.exit_code, 3) << lost.out.toStdString();
    EXPECT_TRUE(lost.err.contains("tolvex-cli: the summary could not be written to " + unwritable))
        << lost.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(unwritable));
}

// A chosen cookie source that gives no cookies stops the run before anything is asked of the
// site or made on disk: one message, exit status 2.
TEST_F(CliTest, CookieSourceWithoutCookiesExitsWith2) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Alice", {{"a.jpg", "/1/a.jpg"}})});
    write_file(dir_.filePath("notes.txt"), "not cookies at all\n");
    const QString missing = dir_.filePath("gone.txt");
    struct Case {
        const char* name;
        QStringList args;
        QString why;
    };
    const Case cases[] = {
        {"missing file",
         {"--cookie-file", missing},
         "Cookie file 'gone.txt' not found at expected location."},
        {"not a cookie file",
         {"--cookie-file", dir_.filePath("notes.txt")},
         "no cookie line in the Netscape format in it"},
        {"text without a cookie", {"--cookie-text", "nothing here"}, "no name=value pair in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = run_cli(base_args(creator_url()) << c.args);
        EXPECT_EQ(result.exit_code, 2) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("gives no cookies:\n" + c.why)) << result.err.toStdString();
        EXPECT_EQ(result.err.count("gives no cookies"), 1);
        EXPECT_FALSE(QFileInfo::exists(out_));
        EXPECT_TRUE(server_.requests().isEmpty());
    }
}

// A cookie file as browsers' export tools write it: the session cookie is HttpOnly, so its line
// starts "#HttpOnly_{domain}". It is sent with every request, the listing's and the files'.
TEST_F(CliTest, HttpOnlySessionCookieOfAnExportedFileReachesTheSite) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Alice", {{"a.jpg", "/1/a.jpg"}})});
    const QString cookies = dir_.filePath("exported.txt");
    write_file(cookies,
               "# Netscape HTTP Cookie File\n"
               "# This is a generated file! Do not edit.\n\n"
               "#HttpOnly_.tolvex.net\tTRUE\t/\tTRUE\t1999999999\tsession\tabc\n");
    const CliResult result =
        run_cli(base_args(creator_url()) << "--cookie-file" << cookies << "--no-subfolders");
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_EQ(read_file(out_ + "/a.jpg"), served_["/1/a.jpg"]);
    const QList<test_support::RecordedRequest> requests = server_.requests();
    ASSERT_FALSE(requests.isEmpty());
    for (const test_support::RecordedRequest& request : requests) {
        EXPECT_EQ(request.cookie(), "session=abc") << request.raw_target.toStdString();
    }
}

// A listing that ends on a server error: what was listed is downloaded, and the run exits
// with 3 and says why.
TEST_F(CliTest, ListingErrorExitsWith3) {
    QJsonArray posts;
    for (int id = 1; id <= 60; ++id) {
        posts << PostJson(QString::number(id)).title("Text only").json();
    }
    posts.replace(0, post("1", "First", {{"a.jpg", "/1/a.jpg"}}));
    server_.set_posts("patreon", "42", posts);
    // A failed page, and a page that is an HTML page instead of the list: the end names the
    // cause.
    const std::pair<Fault, QString> page_faults[] = {
        {Fault::status_code(503, "busy"), "the site answered HTTP 503"},
        {Fault::html_page(), "the site answered with a page that is not JSON"},
    };
    for (const auto& [fault, cause] : page_faults) {
        SCOPED_TRACE(cause.toStdString());
        server_.clear_faults();
        server_.add_fault(FakeSiteServer::posts_path("patreon", "42"),
                          Fault(fault).when(test_support::query_is("o", "50")));
        QDir(out_).removeRecursively();

        const CliResult result = run_cli(base_args(creator_url()) << "--no-subfolders");
        EXPECT_EQ(result.exit_code, 3) << result.out.toStdString();
        EXPECT_EQ(files_below(out_), QStringList{"a.jpg"});
        EXPECT_TRUE(
            result.out.contains("⚠️ Finished with problems: the post listing ended on an "
                                "error (" +
                                cause + "), so later posts may be missing."))
            << result.out.toStdString();
    }

    // A post address whose post no page lists: the one post is what is missing.
    server_.clear_faults();
    const CliResult missing = run_cli(base_args(post_url("999")));
    EXPECT_EQ(missing.exit_code, 3) << missing.out.toStdString();
    EXPECT_TRUE(
        missing.out.contains("⚠️ Finished with problems: the post listing ended on an "
                             "error before the post was found."))
        << missing.out.toStdString();
    EXPECT_FALSE(missing.out.contains("later posts may be missing"));
}

// A listing that fails before any post is listed, with --quiet: the error that explains the
// empty run is printed, and the end names its cause without speaking of later posts. A proxy
// from the environment that cannot be reached is named with the variable it came from.
TEST_F(CliTest, QuietRunThatListsNothingPrintsTheErrorAndNamesTheCause) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "First", {{"a.jpg", "/1/a.jpg"}})});
    // A port on 127.0.0.1 that nobody listens on.
    const QString proxy = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
    }();
    struct Case {
        const char* name;
        QString url;
        QByteArray https_proxy;
        QString error;  // a line of the output begins with it
        QString cause;
    };
    const Case cases[] = {
        {"creator the site does not know",
         server_.url_for("tolvex.net", "/patreon/user/999"),
         {},
         "[Fetcher] ❌ Error fetching",
         "creator not found (HTTP 404)"},
        {"unreachable proxy", creator_url(), ("http://" + proxy).toUtf8(),
         "[Fetcher] ❌ Error fetching",
         "could not connect to the proxy " + proxy + " (from https_proxy)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.https_proxy.isEmpty()) {
            qunsetenv("https_proxy");
        } else {
            qputenv("https_proxy", c.https_proxy);
        }
        const CliResult result = run_cli(base_args(c.url) << "--quiet");
        qunsetenv("https_proxy");
        EXPECT_EQ(result.exit_code, 3) << result.out.toStdString();
        EXPECT_TRUE(files_below(out_).isEmpty());
        bool error_printed = false;
        for (const QString& line : result.out_lines()) {
            error_printed = error_printed || line.startsWith(c.error);
        }
        EXPECT_TRUE(error_printed) << result.out.toStdString();
        EXPECT_TRUE(
            result.out.contains("⚠️ Finished with problems: the post listing ended on an "
                                "error (" +
                                c.cause + ") before any post was listed."))
            << result.out.toStdString();
        EXPECT_FALSE(result.out.contains("later posts")) << result.out.toStdString();
    }
}

// --log-file keeps the whole log, also with --quiet: the file holds every line a loud run
// prints, in its order; a file that cannot be made is a usage error before anything is asked.
TEST_F(CliTest, LogFileKeepsTheWholeLogAlsoWithQuiet) {
    server_.set_posts("patreon", "42", QJsonArray{post("1", "Alice one", {{"a.jpg", "/1/a.jpg"}})});
    const QString log_path = dir_.filePath("run.log");
    write_file(log_path, "an earlier run's log\n");
    const CliResult quiet = run_cli(base_args(creator_url()) << "--quiet"
                                                             << "--log-file" << log_path);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.out.toStdString();
    EXPECT_FALSE(quiet.out.contains("Mode: Creator Feed")) << quiet.out.toStdString();
    const QString log = QString::fromUtf8(read_file(log_path));
    EXPECT_FALSE(log.contains("an earlier run's log"));
    int from = 0;
    for (const QString& line :
         {QStringLiteral("   Mode: Creator Feed"), QStringLiteral("✅ Saved: 'a.jpg'"),
          QStringLiteral("🏁 Download Finished!"),
          QStringLiteral("   Summary: Downloaded Files=1, Skipped Files=0")}) {
        const int at = log.indexOf(line, from);
        EXPECT_GE(at, 0) << line.toStdString() << "\n" << log.toStdString();
        from = std::max(from, at);
    }

    const QString unwritable = dir_.filePath("no such folder/run.log");
    const int listings_before = server_.request_count(FakeSiteServer::posts_path("patreon", "42"));
    const CliResult refused = run_cli(base_args(creator_url()) << "--log-file" << unwritable);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.err.contains("log file cannot be written: " + unwritable))
        << refused.err.toStdString();
    EXPECT_EQ(server_.request_count(FakeSiteServer::posts_path("patreon", "42")), listings_before);
}

// --no-multithreading is the window's unticked box: a creator's posts run one after another on
// the single download thread (no pool, no listing of every post first), whatever --threads says.
TEST_F(CliTest, NoMultithreadingRunsPostsOneAfterAnother) {
    server_.set_posts("patreon", "42",
                      QJsonArray{post("1", "Alice one", {{"a.jpg", "/1/a.jpg"}}),
                                 post("2", "Alice two", {{"b.jpg", "/2/b.jpg"}})});
    const CliResult result = run_cli(base_args(creator_url()) << "--no-multithreading"
                                                              << "--threads"
                                                              << "8");
    EXPECT_EQ(result.exit_code, 0) << result.out.toStdString();
    EXPECT_EQ(files_below(out_), (QStringList{"Alice/a.jpg", "Alice/b.jpg"}));
    EXPECT_TRUE(result.out.contains("   Threading: Single-threaded (posts)"));
    EXPECT_TRUE(result.out.contains("✅ Single download thread (for posts) started."));
    EXPECT_FALSE(result.out.contains("Post fetcher thread started"));
    EXPECT_TRUE(result.out.contains("   Summary: Downloaded Files=2, Skipped Files=0"));
}

// --quiet keeps what a script's log needs: warnings, errors and the closing summary; the
// start's summary block and every per-file line are left out.
TEST_F(CliTest, QuietKeepsOnlyWarningsErrorsAndTheSummary) {
    QJsonArray posts{post("1", "Alice one", {{"a.jpg", "/1/a.jpg"}})};
    posts << PostJson("2").title("Alice gone").file("gone.png", "/2/gone.png").json();
    server_.set_posts("patreon", "42", posts);

    const QStringList args = base_args(creator_url()) << "--threads"
                                                      << "1";
    const CliResult loud = run_cli(args);
    out_ = dir_.filePath("quiet");
    const CliResult quiet =
        run_cli(QStringList(args).replaceInStrings(dir_.filePath("out"), out_) << "--quiet");
    EXPECT_EQ(quiet.exit_code, loud.exit_code);
    EXPECT_EQ(files_below(out_), QStringList{"Alice/a.jpg"});
    EXPECT_TRUE(loud.out.contains("   Mode: Creator Feed"));
    EXPECT_FALSE(quiet.out.contains("Mode: Creator Feed"));
    EXPECT_FALSE(quiet.out.contains("a.jpg")) << quiet.out.toStdString();

    // Every line the quiet run printed is a warning or error of the loud run, or the closing
    // block; the closing block is there.
    const QString summary = "   Summary: Downloaded Files=1, Skipped Files=1";
    EXPECT_TRUE(quiet.out.contains(summary)) << quiet.out.toStdString();
    int warnings_and_errors = 0;
    for (const QString& line : quiet.out_lines()) {
        const QString text = line.trimmed();
        if (text.isEmpty() || line == QString(40, '=') || line == "🏁 Download Finished!" ||
            line == summary) {
            continue;
        }
        ++warnings_and_errors;
        EXPECT_TRUE(text.startsWith("⚠️") || text.startsWith("❌")) << line.toStdString();
        EXPECT_TRUE(loud.out_lines().contains(line)) << line.toStdString();
    }
    // The missing file's error is among them.
    EXPECT_GE(warnings_and_errors, 1) << quiet.out.toStdString();
}
