// Rate limits: the Retry-After parser, the per-host gate of a download, and requests that share
// a download's network (its waits and its warm connections) against the fake site server.
#include "net/rate_limit.h"
#include "net/download_network.h"
#include "net/http_client.h"
#include "tests/support/fake_site_server.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using net::DownloadNetwork;
using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResponse;
using net::RateLimitGate;
using net::RateLimitPolicy;
using test_support::FakeSiteServer;
using test_support::Fault;

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// 1994-11-06 08:49:37 UTC, the example date of the HTTP standard.
SystemClock::time_point example_date() {
    return SystemClock::time_point(std::chrono::seconds(784111777));
}

long long ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Collects the lines a request asks its caller to show, from any thread.
struct LogLines {
    std::mutex mutex;
    QStringList lines;
    std::function<void(const QString&)> sink() {
        return [this](const QString& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines << line;
        };
    }
    QStringList taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

HttpRequest request_for(const QString& url, DownloadNetwork* network) {
    HttpRequest request;
    request.url = url;
    request.connect_timeout_ms = 5000;
    request.read_timeout_ms = 5000;
    request.network = network;
    return request;
}

QByteArray fetch(const HttpRequest& request, HttpResponse* kept = nullptr) {
    HttpResponse response = net::http_get(request);
    QByteArray body = response.ok() ? response.read_all() : QByteArray();
    if (kept != nullptr) {
        *kept = std::move(response);
    }
    return body;
}

}  // namespace

TEST(RetryAfter, ReadsDeltaSecondsAndTheThreeDateForms) {
    struct Case {
        const char* value;
        std::optional<long long> seconds;
    };
    const Case cases[] = {
        {"120", 120},
        {"0", 0},
        {"  7 ", 7},
        {"0000030", 30},
        {"99999999999999999999", 999999999},  // absurdly long: capped, still a wait
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
        {"Sunday, 06-Nov-94 08:50:07 GMT", 30},
        {"Sun Nov  6 08:50:07 1994", 30},
        {"Sun, 06 Nov 1994 08:49:00 GMT", 0},  // already past
        {"Mon, 07 Nov 1994 08:49:37 GMT", 86400},
        {"Thu, 29 Feb 1996 00:00:00 GMT", 41440223},  // a leap day
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"5s", std::nullopt},
        {"1.5", std::nullopt},
        {"+3", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Noc 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Fri, 29 Feb 1995 00:00:00 GMT", std::nullopt},  // no 29 February that year
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = net::parse_retry_after(QString::fromUtf8(c.value), example_date());
        if (c.seconds) {
            ASSERT_TRUE(parsed.has_value()) << c.value;
            EXPECT_EQ(parsed->count(), *c.seconds) << c.value;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.value << " read as " << parsed->count();
        }
    }
}

TEST(RateLimitGate, KeepsEachWaitWithinThePolicyAndBacksOffWithoutRetryAfter) {
    RateLimitGate gate;
    // Retry-After within 1 s .. 10 min.
    EXPECT_EQ(gate.record_rate_limit("a", "0").wait, 1000ms);
    EXPECT_EQ(gate.record_rate_limit("b", "100000").wait, 600000ms);
    EXPECT_EQ(gate.record_rate_limit("c", "99999999999999999999").wait, 600000ms);
    // Bare answers: 5 s doubling to 2 min; each answer sets the host's wait anew from now.
    for (const auto expected : {5000ms, 10000ms, 20000ms, 40000ms, 80000ms, 120000ms, 120000ms}) {
        const auto verdict = gate.record_rate_limit("d", QString());
        EXPECT_LE(verdict.wait, expected);
        EXPECT_GT(verdict.wait, expected - 1000ms);
        gate.record_answer("other");  // another host's answers change nothing here
    }
    // Any other answer of the host starts the back-off again.
    gate.record_answer("d");
    RateLimitGate fresh;
    EXPECT_EQ(fresh.record_rate_limit("d", QString()).wait, 5000ms);
}

TEST(RateLimitGate, AnnouncesOnlyTheAnswerThatStartsAWait) {
    RateLimitGate gate;
    EXPECT_TRUE(gate.record_rate_limit("h", "2").starts_wait);
    EXPECT_FALSE(gate.record_rate_limit("h", "1").starts_wait);  // already waiting
    EXPECT_GT(gate.remaining("h"), 1000ms);                      // the longer wait stands
    EXPECT_TRUE(gate.record_rate_limit("other", "1").starts_wait);
    EXPECT_EQ(gate.remaining("nobody"), 0ms);
}

TEST(RateLimitGateConcurrency, AWaitEndsAtItsTimeOnCancelAtOnceAndHoldsWhilePaused) {
    RateLimitPolicy policy;
    policy.shortest_wait = 300ms;
    RateLimitGate gate(policy);
    EventFlag cancel;
    EventFlag pause;

    // A free host lets the caller through at once, even while paused (the caller's own pause
    // points hold it).
    pause.set();
    auto started = SteadyClock::now();
    EXPECT_TRUE(gate.wait_for_host("h", {&cancel}, &pause));
    EXPECT_LT(ms_between(started, SteadyClock::now()), 250);
    pause.clear();

    gate.record_rate_limit("h", "0");
    started = SteadyClock::now();
    EXPECT_TRUE(gate.wait_for_host("h", {&cancel}, &pause));
    EXPECT_GE(ms_between(started, SteadyClock::now()), 250);

    // Paused during the wait: held beyond it until the resume.
    gate.record_rate_limit("h", "0");
    pause.set();
    std::atomic<bool> passed{false};
    std::thread waiter([&] { passed = gate.wait_for_host("h", {&cancel}, &pause); });
    EventFlag never;
    // Once the 300 ms wait has run out, the waiter stays held for as long as the pause lasts.
    const auto deadline = SteadyClock::now() + 20s;
    while (gate.remaining("h") > 0ms && SteadyClock::now() < deadline) {
        never.wait_for(5ms);
    }
    EXPECT_EQ(gate.remaining("h"), 0ms);
    never.wait_for(400ms);
    EXPECT_FALSE(passed.load());
    pause.clear();
    waiter.join();
    EXPECT_TRUE(passed.load());

    // Cancelled during a long wait: back within a fraction of a second of the cancel (counted
    // from the cancel: the canceller may come late on a loaded machine), refused.
    gate.record_rate_limit("h", "60");
    SteadyClock::time_point cancelled_at;
    std::thread canceller([&] {
        never.wait_for(100ms);
        cancelled_at = SteadyClock::now();
        cancel.set();
    });
    EXPECT_FALSE(gate.wait_for_host("h", {&cancel}, &pause));
    const SteadyClock::time_point returned_at = SteadyClock::now();
    canceller.join();
    EXPECT_LT(ms_between(cancelled_at, returned_at), 1000);
}

TEST(HttpRateLimit, ARefusedRequestGoesAgainAfterTheWaitAndIsAnnouncedOnce) {
    FakeSiteServer server;
    const QString path = "/data/limited.bin";
    server.add_file(path, QByteArray(5000, 'x'));
    server.add_fault(path, Fault::rate_limited(429, "1").first(2));
    DownloadNetwork network;
    LogLines log;
    HttpRequest request = request_for(server.url_for("tolvex.net", path), &network);
    request.log = log.sink();

    HttpResponse response;
    EXPECT_EQ(fetch(request, &response).size(), 5000);
    EXPECT_TRUE(response.ok()) << response.error().message.toStdString();

    const auto seen = server.requests_for(path);
    const auto answers = server.rate_limit_answers();
    ASSERT_EQ(seen.size(), 3);
    ASSERT_EQ(answers.size(), 2);
    // Each request after a refusal came only once the announced second was over.
    EXPECT_GE(ms_between(answers.at(0).time, seen.at(1).time), 990);
    EXPECT_GE(ms_between(answers.at(1).time, seen.at(2).time), 990);
    EXPECT_EQ(log.taken(),
              QStringList({"⏳ tolvex.net.localhost asked to wait 1 s (HTTP 429); all requests "
                           "to it wait.",
                           "⏳ tolvex.net.localhost asked to wait 1 s (HTTP 429); all requests "
                           "to it wait."}));
}

TEST(HttpRateLimit, A503IsARateLimitOnlyWithRetryAfterAndAnHttpDateCounts) {
    FakeSiteServer server;
    const QString path = "/data/busy.bin";
    server.add_file(path, QByteArray(100, 'b'));
    DownloadNetwork network;
    LogLines log;
    HttpRequest request = request_for(server.url_for("tolvex.net", path), &network);
    request.log = log.sink();

    // A date a moment ago: the shortest wait, 1 s.
    const QString past = "Sun, 06 Nov 1994 08:49:37 GMT";
    server.add_fault(path, Fault::rate_limited(503, past.toUtf8()).first(1));
    EXPECT_EQ(fetch(request).size(), 100);
    EXPECT_EQ(server.request_count(path), 2);
    EXPECT_EQ(log.taken().size(), 1);
    EXPECT_TRUE(log.taken().value(0).contains("wait 1 s (HTTP 503)"));

    // Without Retry-After a 503 is a server error like any other: the caller sees it at once.
    server.add_fault(path, Fault::rate_limited(503, QByteArray()).first(1));
    HttpResponse refused = net::http_get(request);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::HttpStatus);
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(server.request_count(path), 3);
    EXPECT_EQ(network.rate_limits().remaining(QStringLiteral("tolvex.net.localhost")), 0ms);
}

TEST(HttpRateLimit, TheTenthRateLimitAnswerInARowIsTheCallersFailure) {
    FakeSiteServer server;
    const QString path = "/data/never.bin";
    server.add_file(path, QByteArray(10, 'n'));
    server.add_fault(path, Fault::rate_limited(429, "0"));
    DownloadNetwork::Options options;
    options.rate_limits.shortest_wait = 20ms;
    DownloadNetwork network(options);

    HttpResponse response =
        net::http_get(request_for(server.url_for("tolvex.net", path), &network));
    EXPECT_EQ(response.error().kind, HttpErrorKind::HttpStatus);
    EXPECT_EQ(response.error().status, 429);
    EXPECT_EQ(server.request_count(path), 10);
}

TEST(HttpRateLimitConcurrency, EveryThreadOfTheDownloadWaitsForThatHostOnly) {
    FakeSiteServer server;
    server.add_file("/data/a.bin", QByteArray(10, 'a'));
    server.add_file("/data/b.bin", QByteArray(10, 'b'));
    server.add_fault("/data/a.bin", Fault::rate_limited(429, "1").first(1));
    DownloadNetwork network;
    EventFlag announced;

    std::thread first([&] {
        HttpRequest request = request_for(server.url_for("tolvex.net", "/data/a.bin"), &network);
        request.log = [&](const QString&) { announced.set(); };
        fetch(request);
    });
    ASSERT_TRUE(announced.wait_for(10s));
    // Another thread of the same download, another file of the same host: it waits too.
    std::thread second(
        [&] { fetch(request_for(server.url_for("tolvex.net", "/data/b.bin"), &network)); });
    // Another host is not held up, and neither is another download on the same host.
    DownloadNetwork other_download;
    const auto before = SteadyClock::now();
    EXPECT_EQ(fetch(request_for(server.url_for("tolvex.org", "/data/b.bin"), &network)).size(), 10);
    EXPECT_EQ(
        fetch(request_for(server.url_for("tolvex.net", "/data/a.bin"), &other_download)).size(),
        10);
    EXPECT_LT(ms_between(before, SteadyClock::now()), 900);
    first.join();
    second.join();

    const auto refused_at = server.rate_limit_answers().value(0).time;
    for (const auto& request : server.requests()) {
        if (request.site == "tolvex.net" && request.time > refused_at &&
            request.path == "/data/b.bin") {
            EXPECT_GE(ms_between(refused_at, request.time), 990);
        }
    }
    EXPECT_EQ(server.request_count("/data/a.bin"), 3);
}

TEST(HttpRateLimit, ACancelEndsTheWaitWithoutAnotherRequest) {
    FakeSiteServer server;
    const QString path = "/data/slow.bin";
    server.add_file(path, QByteArray(10, 's'));
    server.add_fault(path, Fault::rate_limited(429, "30").first(1));
    DownloadNetwork network;
    EventFlag cancel;
    HttpRequest request = request_for(server.url_for("tolvex.net", path), &network);
    request.stop_flags = {&cancel};
    request.log = [&](const QString&) { cancel.set(); };

    const auto started = SteadyClock::now();
    HttpResponse response = net::http_get(request);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
    EXPECT_LT(ms_between(started, SteadyClock::now()), 3000);
    EXPECT_EQ(server.request_count(path), 1);
}

TEST(DownloadNetwork, ThreadsThatComeAndGoReuseTheDownloadsConnections) {
    FakeSiteServer server;
    for (int i = 0; i < 12; ++i) {
        server.add_file(QStringLiteral("/data/f%1.bin").arg(i), QByteArray(1000 + i, 'f'));
    }
    // Every "post" starts a thread of its own for its files, one after the other.
    const auto run_posts = [&](DownloadNetwork* network) {
        for (int post = 0; post < 4; ++post) {
            std::thread files([&, post] {
                for (int i = 0; i < 3; ++i) {
                    const QString path = QStringLiteral("/data/f%1.bin").arg(post * 3 + i);
                    EXPECT_EQ(
                        fetch(request_for(server.url_for("tolvex.net", path), network)).size(),
                        1000 + post * 3 + i);
                }
            });
            files.join();
        }
    };
    run_posts(nullptr);
    EXPECT_EQ(server.handshake_count(), 4);  // per thread: one per post
    DownloadNetwork network;
    run_posts(&network);
    EXPECT_EQ(server.handshake_count(), 5);  // the download's one connection, kept warm
}

TEST(DownloadNetworkConcurrency,
     ConcurrentTransfersGetConnectionsOfTheirOwnThatResumeTheTlsSession) {
    FakeSiteServer server;
    const QString path = "/data/big.bin";
    server.add_generated_file(path, 4 * 1024 * 1024);
    server.add_fault(path, Fault::throttle(8 * 1024 * 1024));
    DownloadNetwork network;
    // One transfer first, so the download holds a TLS session for the host.
    fetch(request_for(server.url_for("tolvex.net", "/nothing"), &network));
    ASSERT_EQ(server.handshake_count(), 1);

    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (fetch(request_for(server.url_for("tolvex.net", path), &network)).size() ==
                4 * 1024 * 1024) {
                ++complete;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(complete.load(), 4);
    // Four transfers at once need four connections (one was warm); the new ones offer the
    // download's TLS session. The server takes a TLS 1.3 ticket once, so when the new
    // connections start together only the first is sure to resume; the others resume when a
    // fresh ticket has arrived in time.
    EXPECT_EQ(server.handshake_count(), 4);
    EXPECT_GE(server.resumed_handshake_count(), 1);
}

TEST(DownloadNetwork, ASharedConnectionCarriesNoCookiesFromAnEarlierRequest) {
    FakeSiteServer server;
    server.add_file("/data/c.bin", QByteArray(10, 'c'));
    DownloadNetwork network;
    HttpRequest with_cookies = request_for(server.url_for("tolvex.net", "/data/c.bin"), &network);
    with_cookies.cookies = net::CookieMap{{"session", "secret"}};
    with_cookies.cookie_domains = QStringList{"tolvex.net"};
    fetch(with_cookies);
    std::thread([&] {
        fetch(request_for(server.url_for("tolvex.net", "/data/c.bin"), &network));
    }).join();

    const auto seen = server.requests_for("/data/c.bin");
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.at(0).cookie(), "session=secret");
    EXPECT_EQ(seen.at(1).connection_id, seen.at(0).connection_id);  // the same connection
    EXPECT_FALSE(seen.at(1).has_header("Cookie"));
}
