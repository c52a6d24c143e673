// The memory tolvex-cli takes on a hostile page: one post with a million attachments (a page of
// about 49 MB, under the body cap) must not take the program past 256 MiB before its first file
// request. The peak is read from the kernel's high-water mark the moment that request arrives.

#include "tests/cli/cli_process.h"
#include "tests/support/fake_site_server.h"
#include "tests/support/hostile_pages.h"

#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>

using test_support::FakeSiteServer;
using test_support::huge_post_page;
using test_support::peak_rss_kib;
using test_support::RecordedRequest;
using test_support::Reply;

TEST(CliMemoryTest, APostWithAMillionAttachmentsStaysUnder256MiBBeforeItsFirstFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own bookkeeping takes more memory than the bound";
#endif
    FakeSiteServer server;
    const QByteArray page = huge_post_page(1000000);
    server.set_handler("/api/v1/patreon/user/42", [page](const RecordedRequest& r) {
        return Reply::json(r.query_value("o") == "0" ? page : QByteArray("[]"));
    });
    std::atomic<qint64> pid{0};
    std::atomic<qint64> peak_at_first_file{-1};
    server.set_handler("/data/", [&](const RecordedRequest&) {
        qint64 expected = -1;
        peak_at_first_file.compare_exchange_strong(expected, peak_rss_kib(pid.load()));
        return Reply::json("{}", 404);
    });

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess cli;
    cli.setProgram(QStringLiteral(TOLVEX_CLI_PATH));
    cli.setArguments({server.url_for("tolvex.net", "/patreon/user/42"), "--dir",
                      dir.filePath("out"), "--ca-file", FakeSiteServer::ca_file(), "--quiet",
                      "--threads", "1"});
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.setStandardErrorFile(QProcess::nullDevice());
    cli.start();
    ASSERT_TRUE(cli.waitForStarted(10000));
    pid = cli.processId();
    // Until the first file request has been seen, or the program has ended without one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (peak_at_first_file.load() < 0 && cli.state() == QProcess::Running &&
           std::chrono::steady_clock::now() < deadline) {
        cli.waitForFinished(50);
    }
    const bool requested = peak_at_first_file.load() >= 0;
    cli.kill();
    cli.waitForFinished(10000);

    ASSERT_TRUE(requested) << "no file request came";
    const qint64 peak = peak_at_first_file.load();
    ASSERT_GT(peak, 0) << "the peak could not be read";
    EXPECT_LT(peak, 256 * 1024) << "peak " << peak / 1024 << " MiB";
}
