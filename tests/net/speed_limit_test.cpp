// The speed limit of a download: the rate texts users type, one budget shared by every
// transfer of the download (measured against the fake site), a change while it runs, and pacing
// that never counts as a stalled transfer.
#include "net/speed_limit.h"
#include "net/download_network.h"
#include "net/http_client.h"
#include "tests/support/fake_site_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using test_support::FakeSiteServer;

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

TEST(RateTextTest, ReadsRatesAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> bytes;
    };
    const Case cases[] = {
        {"2M", 2 * kMiB},
        {"2m", 2 * kMiB},
        {"500K", 500 * kKiB},
        {"1.5M", 3 * kMiB / 2},
        {"1.5 MB/s", 3 * kMiB / 2},
        {"64KiB", 64 * kKiB},
        {"1G", 1024 * kMiB},
        {"65536", 65536},
        {" 4k ", 4 * kKiB},
        {"0", 0},
        {"0K", 0},
        {"off", 0},
        {"None", 0},
        {"1023", std::nullopt},  // below 1 KiB/s
        {"0.5K", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {".", std::nullopt},
        {"-2M", std::nullopt},
        {"2 M B", std::nullopt},
        {"2T", std::nullopt},
        {"1.2.3M", std::nullopt},
        {"2M/h", std::nullopt},
        {"99999999999999999G", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QString reason;
        const std::optional<std::int64_t> got =
            net::parse_rate_text(QString::fromUtf8(c.text), &reason);
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(reason.isEmpty(), c.bytes.has_value());
    }
}

TEST(SpeedLimitTest, ANewRateReachesAWaitingTransferAtOnce) {
    net::SpeedLimit limit(1024);
    limit.spend(64 * kKiB);  // a minute of budget spent
    ASSERT_FALSE(limit.has_budget());
    std::future<bool> waited = std::async(
        std::launch::async, [&limit] { return limit.wait_for_budget(std::chrono::seconds(30)); });
    // The waiter holds until the rate changes; lifting the limit lets it go at once.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    limit.set_rate(0);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(limit.has_budget());
    EXPECT_FALSE(limit.active());
}

// Downloads every path at once on threads of its own through one network; returns the bytes
// each got (or -1 for a failure, with the message in *failure).
std::vector<qint64> download_all(const FakeSiteServer& server, const QStringList& paths,
                                 net::DownloadNetwork& network, int read_timeout_ms = 10000,
                                 qint64 low_speed_limit = 1024, QString* failure = nullptr) {
    std::vector<qint64> got(static_cast<size_t>(paths.size()), 0);
    std::vector<std::thread> threads;
    std::mutex failure_mutex;
    for (int i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            net::HttpRequest request;
            request.url = server.url_for(QStringLiteral("tolvex.net"), paths.at(i));
            request.read_timeout_ms = read_timeout_ms;
            request.low_speed_limit = low_speed_limit;
            request.network = &network;
            net::HttpResponse response = net::http_get(request);
            QByteArray piece;
            qint64 total = 0;
            for (;;) {
                piece.clear();
                const qint64 n = response.read(piece, 64 * kKiB);
                if (n == 0) {
                    break;
                }
                total += n;
            }
            if (!response.ok()) {
                total = -1;
                if (failure != nullptr) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    *failure = response.error().message;
                }
            }
            got[static_cast<size_t>(i)] = total;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return got;
}

TEST(SpeedLimitTest, EveryTransferOfADownloadSharesOneBudget) {
    // Four transfers at once under 1 MiB/s for the whole download: together they take about
    // 3 s for 3 MiB, not a quarter of it (as four per-transfer limits would allow).
    FakeSiteServer server;
    QStringList paths;
    for (int i = 0; i < 4; ++i) {
        paths << QStringLiteral("/data/part%1.bin").arg(i);
        server.add_generated_file(paths.last(), 768 * kKiB);
    }
    net::DownloadNetwork::Options options;
    options.limit_rate = kMiB;
    net::DownloadNetwork network(options);
    QElapsedTimer timer;
    timer.start();
    const std::vector<qint64> got = download_all(server, paths, network);
    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    for (const qint64 bytes : got) {
        EXPECT_EQ(bytes, 768 * kKiB);
    }
    const double rate = static_cast<double>(4 * 768 * kKiB) / seconds;
    // Never faster than the limit (and its short burst); slower only by what a loaded machine
    // takes on top of it.
    EXPECT_LE(rate, 1.10 * kMiB) << seconds << " s";
    EXPECT_GE(rate, 0.60 * kMiB) << seconds << " s";
}

TEST(SpeedLimitTest, PacingIsNeverAStall) {
    // 40 KiB/s for a file of 72 KiB: almost 2 s, where the transfer's own limits would end a
    // transfer with less than 100 KiB in any 400 ms of waiting for the network.
    FakeSiteServer server;
    server.add_generated_file(QStringLiteral("/data/slow.bin"), 72 * kKiB);
    net::DownloadNetwork::Options options;
    options.limit_rate = 40 * kKiB;
    net::DownloadNetwork network(options);
    QString failure;
    const std::vector<qint64> got = download_all(server, {QStringLiteral("/data/slow.bin")},
                                                 network, 400, 100 * kKiB, &failure);
    EXPECT_EQ(got.front(), 72 * kKiB) << failure.toStdString();
}

TEST(SpeedLimitTest, ARaisedLimitAppliesToTheRunningTransfer) {
    FakeSiteServer server;
    server.add_generated_file(QStringLiteral("/data/big.bin"), 8 * kMiB);
    net::DownloadNetwork::Options options;
    options.limit_rate = 64 * kKiB;  // over two minutes for the whole file
    net::DownloadNetwork network(options);
    std::atomic<bool> done{false};
    std::vector<qint64> got;
    std::thread runner([&] {
        got = download_all(server, {QStringLiteral("/data/big.bin")}, network);
        done = true;
    });
    // Once the body flows under the limit, the limit is lifted; the rest comes at full speed.
    QElapsedTimer timer;
    timer.start();
    while (network.received() < 64 * kKiB && timer.elapsed() < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(network.received(), 64 * kKiB);
    EXPECT_FALSE(done.load());
    network.speed_limit().set_rate(0);
    runner.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front(), 8 * kMiB);
    EXPECT_LT(timer.elapsed(), 60000);  // far below the two minutes the first limit meant
}

}  // namespace
