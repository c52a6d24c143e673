// The HTTP client against the fake site server: what goes out on the wire, what comes back,
// and how every failure is classified.
#include "net/http_client.h"
#include "net/ca_environment.h"
#include "net/event_flag.h"
#include "tests/support/fake_site_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResponse;
using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::Reply;

namespace {

// Sends requests through net::http_get to a local HTTPS server that can be told to misbehave, and
// checks the response, its error and the server's log. A test sets up files and faults first,
// sends the request, drains the body, and then looks at the error, since many failures appear
// during reading. Raw sockets stand in where the fake server cannot: a refused port, a connection
// that is never answered, and plain HTTP. The trusted CA file and the environment variables belong
// to the whole process and connections are kept per thread, so tests that change these restore
// them or use a fresh thread.
constexpr qint64 kMiB = 1024 * 1024;

// Both time-outs are five seconds, so a transfer that hangs ends as a failed check. Tests about
// time-outs overwrite these values on the returned request.
HttpRequest request_for(const QString& url) {
    HttpRequest request;
    request.url = url;
    request.connect_timeout_ms = 5000;
    request.read_timeout_ms = 5000;
    return request;
}

// read() appends to the buffer, so the pieces add up to the whole body here. A result of 0 means
// the end or a failure alike; the caller has to look at response.error() afterwards to tell them
// apart. The sizes list leaves out the final 0.
QByteArray read_in_pieces(HttpResponse& response, qint64 piece, QList<qint64>* sizes = nullptr) {
    QByteArray body;
    for (;;) {
        const qint64 got = response.read(body, piece);
        if (got == 0) {
            return body;
        }
        if (sizes != nullptr) {
            sizes->append(got);
        }
    }
}

// A port on 127.0.0.1 that nobody listens on.
int closed_port() {
    // The port field stays 0, so bind() lets the kernel choose a free port and getsockname() tells
    // which. The socket is closed without ever listening, and a connection to that port is then
    // refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listening socket that never accepts and whose queue is already full, so a new
// connection attempt gets no answer at all (the kernel drops its SYN).
class UnansweredListener {
  public:
    // Opens a listener with the smallest queue and fills it with connections nobody accepts. How
    // many fit is up to the kernel, so the loop tries up to 16 and stops at the first one that
    // hangs.
    UnansweredListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fill the queue until a connection attempt hangs.
        for (int i = 0; i < 16 && !full_; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            // Non-blocking, so that connect() returns immediately; on a blocking socket the
            // attempt that hangs would hold up the constructor.
            fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
            // A socket becomes writable once its connection is made or has failed, and poll() then
            // returns at once. A result of 0 after 200 ms means that neither happened: the queue
            // is full.
            pollfd waiting{filler, POLLOUT, 0};
            full_ = ::poll(&waiting, 1, 200) == 0;
        }
    }
    // Closes every filler and then the listener; the object owns all these descriptors and has to
    // outlive the request made against its port.
    ~UnansweredListener() {
        for (const int filler : fillers_) {
            ::close(filler);
        }
        ::close(fd_);
    }
    // False when all 16 attempts were answered. The port then gives no connect time-out, and the
    // test using it has to be skipped.
    bool usable() const { return full_; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    // Kept open until the destructor, so that the attempts filling the queue are not given up
    // while a test runs.
    std::vector<int> fillers_;
};

// The server is new for each test, but the client's connections belong to the calling thread and
// the CA setting to the process, so those can outlast a test.
class HttpClientTest : public ::testing::Test {
  protected:
    FakeSiteServer server_;
};

// --- what comes back ----------------------------------------------------------------------------

TEST_F(HttpClientTest, ResponseGivesStatusHeadersWithoutRegardToCaseAndBody) {
    Reply reply = Reply::json(R"([{"id":"1"}])");
    // The same field name twice, in different case: a lookup has to treat them as one name, and
    // the later value is the one returned.
    reply.headers.append(qMakePair(QByteArray("X-Twice"), QByteArray("first")));
    reply.headers.append(qMakePair(QByteArray("x-twice"), QByteArray("second")));
    server_.set_reply("/api/v1/patreon/user/7", reply);
    server_.add_file("/data/ab/file.bin", QByteArray(1234, 'x'));

    HttpResponse api =
        net::http_get(request_for(server_.url_for("tolvex.net", "/api/v1/patreon/user/7")));
    ASSERT_TRUE(api.ok()) << qPrintable(api.error().message);
    EXPECT_EQ(api.status(), 200);
    for (const char* name : {"Content-Type", "content-type", "CONTENT-TYPE"}) {
        EXPECT_EQ(api.headers().value(name), "application/json") << name;
    }
    EXPECT_EQ(api.headers().value("X-TWICE"), "second");  // the last field of a name wins
    EXPECT_FALSE(api.headers().contains("Accept-Ranges"));
    // A missing field reads as an empty string, which an empty field would do as well; contains()
    // is what tells the two apart.
    EXPECT_EQ(api.headers().value("Accept-Ranges"), QString());
    EXPECT_EQ(api.read_all(), QByteArray(R"([{"id":"1"}])"));
    // ok() is checked a second time because a success after the headers says nothing yet about the
    // body.
    EXPECT_TRUE(api.ok());

    HttpResponse file =
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/ab/file.bin")));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.headers().value("accept-ranges"), "bytes");
    EXPECT_EQ(file.headers().value("content-length"), "1234");
    ASSERT_TRUE(file.content_length().has_value());
    EXPECT_EQ(*file.content_length(), 1234);
    EXPECT_EQ(file.effective_url(), server_.url_for("tolvex.net", "/data/ab/file.bin"));
    EXPECT_EQ(file.read_all(), QByteArray(1234, 'x'));
}

TEST_F(HttpClientTest, SendsHeadersInTheGivenOrderAndTheRange) {
    server_.add_generated_file("/data/f.bin", 1000);
    HttpRequest request = request_for(server_.url_for("tolvex.net", "/data/f.bin"));
    request.headers = {
        {"User-Agent", "Mozilla/5.0"}, {"Referer", "https://tolvex.net/"}, {"Accept", "*/*"}};
    // Both ends are inclusive and go out unchanged, as bytes=100-199, which is 100 bytes.
    request.range = std::make_pair(qint64(100), qint64(199));
    HttpResponse response = net::http_get(request);
    ASSERT_TRUE(response.ok());
    response.read_all();

    const auto seen = server_.requests_for("/data/f.bin");
    ASSERT_EQ(seen.size(), 1);
    QStringList names;
    for (const auto& field : seen[0].headers) {
        // The client sends fields of its own as well, such as Host, so the order is compared for
        // the three given fields alone.
        if (field.first == "User-Agent" || field.first == "Referer" || field.first == "Accept") {
            names << field.first;
        }
    }
    EXPECT_EQ(names, QStringList({"User-Agent", "Referer", "Accept"}));
    EXPECT_EQ(seen[0].header("user-agent"), "Mozilla/5.0");
    EXPECT_EQ(seen[0].range(), "bytes=100-199");
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_FALSE(seen[0].has_header("Cookie"));
}

TEST_F(HttpClientTest, BodyComesInPiecesOfTheRequestedSize) {
    // The extra 123 bytes show that the last read returns what is left instead of waiting for a
    // full piece. The five before it are exactly one MiB each: read() gathers data until the
    // requested size is reached.
    const qint64 size = 5 * kMiB + 123;
    server_.add_generated_file("/data/five.bin", size);
    HttpResponse response =
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/five.bin")));
    ASSERT_TRUE(response.ok());
    QList<qint64> sizes;
    const QByteArray body = read_in_pieces(response, kMiB, &sizes);
    EXPECT_EQ(sizes, QList<qint64>({kMiB, kMiB, kMiB, kMiB, kMiB, 123}));
    EXPECT_TRUE(body == FakeSiteServer::generated_bytes("/data/five.bin", 0, size));
    EXPECT_TRUE(response.ok());
    QByteArray more;
    EXPECT_EQ(response.read(more, kMiB), 0);  // the end stays the end
    EXPECT_TRUE(response.ok());
}

TEST_F(HttpClientTest, ATransferWaitsForACallerThatDoesNotRead) {
    // While a second response of the same thread is read for half a second, the first one
    // (a GiB nobody reads) may only take in a bounded amount.
    const qint64 big = 1024 * kMiB;
    server_.add_generated_file("/data/big.bin", big);
    server_.add_file("/data/slow.bin", QByteArray(1000, 's'));
    server_.add_fault("/data/slow.bin", Fault::stall(10, 500));

    // This response stays open and unread while the next one is read on the same thread. Waiting
    // for the second also gives the first a chance to receive data, so the client has to hold it
    // back itself or it would buffer the file in memory.
    HttpResponse unread =
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/big.bin")));
    ASSERT_TRUE(unread.ok());
    HttpResponse other =
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/slow.bin")));
    EXPECT_EQ(other.read_all().size(), 1000);

    // Socket buffers on loopback hold a few MiB; without the bound this would be hundreds.
    EXPECT_LT(server_.body_bytes_sent("/data/big.bin"), 32 * kMiB);
    // Holding a transfer must not lose or reorder anything: the first 3 MiB are compared with the
    // generated content once reading starts.
    QByteArray start;
    EXPECT_EQ(unread.read(start, 3 * kMiB), 3 * kMiB);
    EXPECT_TRUE(start == FakeSiteServer::generated_bytes("/data/big.bin", 0, 3 * kMiB));
    // Ends the transfer early; the rest of the GiB is never fetched.
    unread.close();
}

// The caller stops reading for three read time-outs, counted from the moment the transfer is
// seen held for it (the server has had no room to send more for a while: the file is far larger
// than what the socket buffers and the client keep), then reads the rest.
TEST_F(HttpClientTest, ACallerThatPausesIsNotTimedOut) {
    const qint64 size = 24 * kMiB;
    const QString path = "/data/paused.bin";
    server_.add_generated_file(path, size);
    HttpRequest request = request_for(server_.url_for("tolvex.net", path));
    request.read_timeout_ms = 300;
    HttpResponse response = net::http_get(request);
    QByteArray body;
    // One read gets the transfer going; from here on nobody reads until the pause is over.
    ASSERT_EQ(response.read(body, 256 * 1024), 256 * 1024);
    // Starts at -1, a count the server cannot report, so the first sample always registers as a
    // change and starts the 200 ms period.
    qint64 sent = -1;
    auto unchanged_since = std::chrono::steady_clock::now();
    const auto deadline = unchanged_since + std::chrono::seconds(20);
    // Leaves the loop once the server's byte count has stood still for 200 ms. The 20-second
    // deadline just keeps the test from hanging.
    while (std::chrono::steady_clock::now() < deadline) {
        const qint64 now_sent = server_.body_bytes_sent(path);
        const auto now = std::chrono::steady_clock::now();
        if (now_sent != sent) {
            sent = now_sent;
            unchanged_since = now;
        } else if (now - unchanged_since >= std::chrono::milliseconds(200)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Had the server sent everything, no transfer would be held and the pause would prove nothing,
    // so the test stops here in that case.
    ASSERT_LT(sent, size);  // held: the rest waits for the caller
    // 900 ms against a read time-out of 300 ms. Time in which the caller does not ask for data
    // must not count as silence of the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * request.read_timeout_ms));
    body += read_in_pieces(response, 256 * 1024);
    EXPECT_TRUE(response.ok()) << qPrintable(response.error().message);
    EXPECT_TRUE(body == FakeSiteServer::generated_bytes("/data/paused.bin", 0, size));
}

TEST_F(HttpClientTest, RangeRequests) {
    const qint64 size = 3 * kMiB + 17;
    const QString path = "/data/ranged.bin";
    server_.add_generated_file(path, size);
    // body_from and body_size say which part of the generated file the answer must contain; a last
    // of -1 leaves the range open. For the ignored range they cover the whole file although ten
    // bytes were asked for.
    struct Case {
        const char* name;
        qint64 first;
        qint64 last;
        std::optional<Fault> fault;
        int status;
        QString content_range;
        qint64 body_from;
        qint64 body_size;
    };
    // The size is 3 x 1048576 + 17 = 3145745. The open range starts five bytes before that, at
    // 3145740, and ends at the last index, 3145744. A server that ignores the range answers 200
    // without Content-Range, which is how a caller notices it.
    const Case cases[] = {
        {"first bytes", 0, 9, std::nullopt, 206, "bytes 0-9/3145745", 0, 10},
        {"a middle range", kMiB, 2 * kMiB - 1, std::nullopt, 206, "bytes 1048576-2097151/3145745",
         kMiB, kMiB},
        {"open end", size - 5, -1, std::nullopt, 206, "bytes 3145740-3145744/3145745", size - 5, 5},
        {"range ignored", 10, 19, Fault::range_ignored(), 200, QString(), 0, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay on the server between rows, so each row starts without those of the row
        // before.
        server_.clear_faults();
        if (c.fault) {
            server_.add_fault(path, *c.fault);
        }
        HttpRequest request = request_for(server_.url_for("tolvex.net", path));
        request.range = std::make_pair(c.first, c.last);
        HttpResponse response = net::http_get(request);
        ASSERT_TRUE(response.ok()) << qPrintable(response.error().message);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.headers().value("Content-Range"), c.content_range);
        EXPECT_EQ(response.content_length().value_or(-1), c.body_size);
        const QByteArray body = read_in_pieces(response, 256 * 1024);
        EXPECT_TRUE(body == FakeSiteServer::generated_bytes(path, c.body_from, c.body_size));
    }

    server_.clear_faults();
    // A refused range is an HTTP error with status 416. Asking again for the same range would be
    // refused again, so it is not retryable.
    server_.add_fault(path, Fault::range_refused());
    HttpRequest refused = request_for(server_.url_for("tolvex.net", path));
    refused.range = std::make_pair(qint64(0), qint64(99));
    HttpResponse response = net::http_get(refused);
    EXPECT_EQ(response.error().kind, HttpErrorKind::HttpStatus);
    EXPECT_EQ(response.error().status, 416);
    EXPECT_FALSE(response.error().is_retryable());
}

// What a 206's Content-Range says it carries; anything malformed or impossible is nothing.
TEST(ContentRangeField, WellFormedSatisfiedRangesOnly) {
    using net::ContentRange;
    struct Case {
        const char* text;
        std::optional<ContentRange> expected;
    };
    // Positions are inclusive and start at 0, so a total of 10 allows 9 as the last one and
    // 0-10/10 is refused. An unknown total, written as a star, becomes -1. The unit is matched
    // without regard to case, and spaces around the field are ignored.
    const Case cases[] = {
        {"bytes 0-9/10", ContentRange{0, 9, 10}},
        {"  BYTES 5-5/6 ", ContentRange{5, 5, 6}},
        {"bytes 100-199/*", ContentRange{100, 199, -1}},
        {"bytes 0-10/10", std::nullopt},  // beyond the total
        {"bytes 9-0/10", std::nullopt},   // reversed
        {"bytes */10", std::nullopt},     // the form of a refused range
        {"bytes -1-9/10", std::nullopt},  // signs are no digits
        {"bytes 0-9/1e3", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ContentRange> parsed = net::parse_content_range(c.text);
        // Asserted, not just expected: if one side had no value, the dereference below would be
        // undefined.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_TRUE(*parsed == *c.expected);
        }
    }
}

// --- redirects and cookies ----------------------------------------------------------------------

TEST_F(HttpClientTest, FollowsRedirectsToTheFinalAddress) {
    server_.add_file("/data/final.bin", "final");
    server_.set_redirect("/start", "/middle", 301);  // relative
    // The first hop is relative and stays on tolvex.net; the second names a full address on
    // another site. The log shows the three requests that result, and effective_url() gives the
    // last address, not the one asked for.
    server_.set_redirect("/middle", server_.url_for("tolvex.org", "/data/final.bin"), 307);
    HttpResponse response = net::http_get(request_for(server_.url_for("tolvex.net", "/start")));
    ASSERT_TRUE(response.ok()) << qPrintable(response.error().message);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.effective_url(), server_.url_for("tolvex.org", "/data/final.bin"));
    EXPECT_EQ(response.read_all(), QByteArray("final"));
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[1].site, "tolvex.net");
    EXPECT_EQ(seen[2].site, "tolvex.org");

    // A redirect whose own body stalls is followed without waiting out the read time-out.
    server_.set_redirect("/slow-redirect", "/data/final.bin");
    // The redirect sends five bytes of its body and then stalls for 20 seconds. The read time-out
    // is 5 seconds, so finishing within 3 shows that the client goes on without waiting for that
    // body.
    server_.add_fault("/slow-redirect", Fault::stall(5, 20000));
    QElapsedTimer timer;
    timer.start();
    HttpResponse after_stall =
        net::http_get(request_for(server_.url_for("tolvex.net", "/slow-redirect")));
    EXPECT_EQ(after_stall.read_all(), QByteArray("final"));
    EXPECT_LT(timer.elapsed(), 3000);
}

TEST_F(HttpClientTest, StopsAfterTheLastAllowedRedirect) {
    server_.set_redirect("/loop", "/loop");
    HttpRequest request = request_for(server_.url_for("tolvex.net", "/loop"));
    // Three redirects allowed means four requests: the first one and three that follow. The fourth
    // answer is again a redirect, and it ends the request with an error of kind Other.
    request.max_redirects = 3;
    HttpResponse response = net::http_get(request);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
    EXPECT_TRUE(response.error().message.startsWith("Exceeded 3 redirects"))
        << qPrintable(response.error().message);
    EXPECT_EQ(server_.request_count("/loop"), 4);
}

TEST_F(HttpClientTest, CookiesGoOnlyToHostsOfTheCookieDomains) {
    server_.add_file("/data/c.bin", "c");
    struct Case {
        const char* site;
        QStringList domains;
        QString expected;
    };
    const QStringList sites = {"tolvex.net", "tolvex.org", "drumel.org", "drumel.net"};
    // A subdomain of a listed site gets the cookies, an unlisted host does not. An empty list, or
    // one with just blank entries, matches no host, so cookies without domains are never sent.
    const Case cases[] = {
        {"tolvex.net", sites, "session=abc; theme=dark"},
        {"www.tolvex.net", sites, "session=abc; theme=dark"},
        {"drumel.net", sites, "session=abc; theme=dark"},
        {"DRUMEL.ORG", sites, "session=abc; theme=dark"},  // host compared in lower case
        {"other", sites, QString()},
        {"cdn", sites, QString()},
        {"tolvex.net", {}, QString()},  // no domains: never
        {"tolvex.net", {"", " "}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        // The log is emptied per row so that exactly one request, the one of this row, is looked
        // at.
        server_.clear_requests();
        HttpRequest request = request_for(server_.url_for(c.site, "/data/c.bin"));
        request.cookies = net::CookieMap{{"session", "abc"}, {"theme", "dark"}};
        request.cookie_domains = c.domains;
        HttpResponse response = net::http_get(request);
        ASSERT_TRUE(response.ok()) << qPrintable(response.error().message);
        const auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0].has_header("Cookie"), !c.expected.isEmpty());
        EXPECT_EQ(seen[0].cookie(), c.expected);
    }
}

TEST_F(HttpClientTest, CookiesAreDecidedAgainForEveryRedirectHop) {
    server_.add_file("/data/img.jpg", "img");
    server_.set_redirect("/to-other", server_.url_for("other", "/data/img.jpg"));
    server_.set_redirect("/to-site", server_.url_for("tolvex.net", "/data/img.jpg"));

    // The first hop is on the cookie's site, the second is not. On the way there both the cookie
    // map and the Authorization and Cookie fields set by the caller must be dropped, while a
    // harmless field such as Accept goes along.
    HttpRequest away = request_for(server_.url_for("tolvex.net", "/to-other"));
    away.cookies = net::CookieMap{{"session", "secret"}};
    away.cookie_domains = QStringList{"tolvex.net"};
    away.headers = {{"Cookie", "extra=1"}, {"Authorization", "Bearer t"}, {"Accept", "*/*"}};
    // The response is discarded at once. http_get() has followed the redirect by the time it
    // returns, so both hops are already in the log.
    ASSERT_TRUE(net::http_get(away).ok());
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].cookie(), "extra=1; session=secret");  // one field for both
    EXPECT_EQ(seen[1].site, "other");
    EXPECT_FALSE(seen[1].has_header("Cookie"));  // neither the map nor the caller's field
    EXPECT_FALSE(seen[1].has_header("Authorization"));
    EXPECT_EQ(seen[1].header("Accept"), "*/*");

    // The opposite direction: the first host gets no cookie, yet the cookie is not lost and goes
    // out once the redirect reaches its site. The decision is made from the address of each hop,
    // not from the first one.
    server_.clear_requests();
    HttpRequest back = request_for(server_.url_for("other", "/to-site"));
    back.cookies = net::CookieMap{{"session", "secret"}};
    back.cookie_domains = QStringList{"tolvex.net"};
    ASSERT_TRUE(net::http_get(back).ok());
    seen = server_.requests();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_FALSE(seen[0].has_header("Cookie"));
    EXPECT_EQ(seen[1].cookie(), "session=secret");
}

TEST(ContentLengthField, PlainDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<qint64> expected;
    };
    // The limit is a count of digits. A qint64 holds 19-digit values up to 9223372036854775807, so
    // 18 digits always fit and no overflow check is needed. Signs, lists such as "5, 5",
    // hexadecimal and exponents are refused rather than read in part; spaces and tabs around the
    // number are dropped.
    const Case cases[] = {
        {"0", 0},
        {"1234", 1234},
        {" \t42\t ", 42},
        {"999999999999999999", 999999999999999999LL},  // 18 digits
        {"1000000000000000000", std::nullopt},         // 19 digits: past any real body
        {"+5", std::nullopt},
        {"-1", std::nullopt},
        {"5, 5", std::nullopt},
        {"5 5", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(net::parse_content_length(QString::fromLatin1(c.text)), c.expected);
    }
}

TEST(CookieHostRule, WholeLabelsOfASiteDomainOnly) {
    const QStringList sites{"tolvex.net", "tolvex.org", "drumel.org", "drumel.net"};
    struct Case {
        const char* host;
        bool allowed;
    };
    // A match needs the whole domain, alone or after a dot: eviltolvex.net ends in the right
    // letters but lacks the dot. One trailing .localhost is taken off before the comparison, so
    // tolvex.net.localhost passes, while tolvex.net.evil.localhost becomes tolvex.net.evil and is
    // refused.
    const Case cases[] = {
        {"tolvex.net", true},
        {"www.tolvex.net", true},
        {"Cdn.Drumel.ORG", true},
        {"tolvex.net.", true},           // fully qualified form
        {"tolvex.net.localhost", true},  // loopback-only name of a local server
        {"tolvex.net.evil.example", false},
        {"eviltolvex.net", false},
        {"tolvex.network", false},
        {"tolvex.net.evil.localhost", false},
        {"localhost", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(net::cookie_host_allowed(QString::fromUtf8(c.host), sites), c.allowed);
    }
    // With no domains listed, even a host that would otherwise match gets nothing.
    EXPECT_FALSE(net::cookie_host_allowed("tolvex.net", {}));
}

TEST(HttpClientPlainHttp, CookiesAreNeverSentOverPlainHttp) {
    // A one-shot plain-HTTP listener that records the request it receives.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens before the client starts, so the connection waits in the queue even if
    // the thread has not reached accept() yet.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    QByteArray received;
    // The thread writes to received without a lock. The test may read it only after join().
    std::thread server([&] {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        // A request can arrive in several pieces, so reading goes on until the blank line that
        // ends its header. A closed connection or an error leaves the loop with what has arrived.
        while (!received.contains("\r\n\r\n")) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<int>(got));
        }
        // The length sent is sizeof reply - 1, which leaves out the terminating NUL; the client is
        // promised a body of exactly two bytes.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(client);
    });

    // The host is one that the cookie rule accepts, so the plain http scheme is the one reason
    // left for the cookie to stay out.
    HttpRequest request = request_for(QStringLiteral("http://tolvex.net.localhost:%1/x").arg(port));
    request.cookies = net::CookieMap{{"session", "secret"}};
    request.cookie_domains = QStringList{"tolvex.net"};
    HttpResponse response = net::http_get(request);
    EXPECT_TRUE(response.ok()) << qPrintable(response.error().message);
    response.close();
    server.join();
    ::close(fd);
    // Shows first that the listener did receive the request; on an empty buffer the two checks
    // below would pass without meaning anything.
    ASSERT_TRUE(received.startsWith("GET /x HTTP/1.1"));
    EXPECT_FALSE(received.toLower().contains("cookie:")) << received.constData();
    EXPECT_FALSE(received.contains("secret"));
}

TEST_F(HttpClientTest, LineBreaksCannotAddHeaderFields) {
    server_.add_file("/data/x", "x");
    HttpRequest request = request_for(server_.url_for("tolvex.net", "/data/x"));
    // Carriage return and line feed are removed and the rest is kept, so the value arrives as one
    // field reading "aX-Injected: 1". The cookie value below has to go through the same treatment,
    // or it would open a second way to add a field.
    request.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
    request.cookies = net::CookieMap{{"s", "v\r\nX-Also: 2"}};
    request.cookie_domains = QStringList{"tolvex.net"};
    ASSERT_TRUE(net::http_get(request).ok());
    const auto seen = server_.requests_for("/data/x");
    ASSERT_EQ(seen.size(), 1);
    EXPECT_FALSE(seen[0].has_header("X-Injected"));
    EXPECT_FALSE(seen[0].has_header("X-Also"));
    EXPECT_EQ(seen[0].header("X-Note"), "aX-Injected: 1");
}

// --- failures -----------------------------------------------------------------------------------

TEST_F(HttpClientTest, ErrorStatusCarriesStatusMessageAndBodyExcerpt) {
    // The text before the z's is 14 characters long. The excerpt keeps the first 200 bytes, so it
    // holds that text and 186 z's and stays short however long an error page is.
    const QByteArray long_body = QByteArray("Nothing here. ") + QByteArray(1000, 'z');
    server_.add_fault("/data/missing.jpg", Fault::status_code(404, long_body));
    server_.add_fault("/api/v1/x/user/1", Fault::status_code(503, "busy"));

    const QString missing = server_.url_for("tolvex.net", "/data/missing.jpg");
    HttpResponse response = net::http_get(request_for(missing));
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.status(), 404);
    EXPECT_EQ(response.error().kind, HttpErrorKind::HttpStatus);
    EXPECT_EQ(response.error().status, 404);
    EXPECT_EQ(response.error().message, "404 Client Error: Not Found for url: " + missing);
    EXPECT_EQ(response.error().body_excerpt, QString::fromLatin1(long_body.left(200)));
    EXPECT_FALSE(response.error().is_retryable());
    QByteArray body;
    // The body of an error answer reaches the caller through body_excerpt alone. A caller that
    // writes whatever read() returns to a file therefore cannot save an error page as content.
    EXPECT_EQ(response.read(body, 1000), 0);  // the error body is not handed out as content

    const QString busy = server_.url_for("tolvex.net", "/api/v1/x/user/1");
    // The wording follows the class of the status: 4xx is a client error, 5xx a server error. A
    // body shorter than the excerpt's limit is kept whole.
    HttpResponse server_error = net::http_get(request_for(busy));
    EXPECT_EQ(server_error.error().message,
              "503 Server Error: Service Unavailable for url: " + busy);
    EXPECT_EQ(server_error.error().body_excerpt, "busy");
}

TEST_F(HttpClientTest, BodyCutShortIsAnIncompleteBody) {
    const QString path = "/data/cut.bin";
    server_.add_generated_file(path, 2 * kMiB);
    server_.add_fault(path, Fault::cut_short(300000));
    HttpResponse response = net::http_get(request_for(server_.url_for("tolvex.net", path)));
    // The header arrives intact, so the status is 200 and nothing looks wrong yet; the error
    // appears while the body is read.
    ASSERT_EQ(response.status(), 200);
    // 300000 is not a multiple of 65536: four full pieces make 262144 bytes, and the remaining
    // 37856 must still be handed out before the read that returns 0. That lets a caller keep them
    // and resume from there.
    const QByteArray body = read_in_pieces(response, 64 * 1024);
    EXPECT_EQ(response.error().kind, HttpErrorKind::IncompleteBody);
    EXPECT_TRUE(response.error().is_retryable());
    EXPECT_TRUE(response.error().message.contains("received 300000 of 2097152 bytes"))
        << qPrintable(response.error().message);
    // What did arrive is handed out, and it is the start of the file.
    EXPECT_TRUE(body == FakeSiteServer::generated_bytes(path, 0, 300000));
}

TEST_F(HttpClientTest, TransportFailuresAreConnectionErrors) {
    server_.add_file("/data/reset.bin", "never");
    server_.add_fault("/data/reset.bin", Fault::connection_reset());
    struct Case {
        const char* name;
        QString url;
    };
    // One connection is made and then broken by the server, the other is never made. Both count as
    // connection errors worth a retry, and neither may be taken for a refused certificate.
    const Case cases[] = {
        {"connection reset", server_.url_for("tolvex.net", "/data/reset.bin")},
        {"connection refused", QStringLiteral("https://127.0.0.1:%1/x").arg(closed_port())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = net::http_get(request_for(c.url));
        EXPECT_EQ(response.error().kind, HttpErrorKind::Connection)
            << qPrintable(response.error().message);
        EXPECT_FALSE(response.error().certificate_refused);
        EXPECT_TRUE(response.error().is_retryable());
        EXPECT_TRUE(response.error().message.endsWith("for url: " + c.url));
        QByteArray body;
        EXPECT_EQ(response.read(body, 100), 0);
    }
}

// A proxy set up in the environment that cannot be reached is named with the variable it came
// from (the user may have set it long ago); no_proxy sends the request past it, and a failure
// without a proxy names none.
TEST_F(HttpClientTest, UnreachableProxyFromTheEnvironmentIsNamedWithItsVariable) {
    server_.add_file("/data/x", "x");
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(closed_port());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QString>> environment;
        QString expected_proxy;  // "" when the request goes straight to the site
    };
    // The address is https, so http_proxy does not apply to it, while all_proxy does. A proxy
    // given without a scheme is accepted. The no_proxy entry .localhost matches the ending of the
    // test host, and the space after the comma is ignored.
    const Case cases[] = {
        {"https_proxy", {{"https_proxy", "http://" + proxy}}, proxy + " (from https_proxy)"},
        {"HTTPS_PROXY without a scheme", {{"HTTPS_PROXY", proxy}}, proxy + " (from HTTPS_PROXY)"},
        {"all_proxy", {{"all_proxy", "http://" + proxy}}, proxy + " (from all_proxy)"},
        {"http_proxy is for http only", {{"http_proxy", "http://" + proxy}}, ""},
        {"no_proxy names the host's domain",
         {{"https_proxy", "http://" + proxy}, {"no_proxy", "example.org, .localhost"}},
         ""},
    };
    // Every one of these variables is unset before each row, since a value from the user's own
    // environment or from the row before could decide the outcome.
    const char* every_variable[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                    "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : every_variable) {
            qunsetenv(name);
        }
        for (const auto& [name, value] : c.environment) {
            qputenv(name, value.toUtf8());
        }
        const QString url = server_.url_for("tolvex.net", "/data/x");
        // Asks the lookup directly as well, so that the proxy named in the error can be compared
        // with the one the lookup finds for the same address.
        const std::optional<net::EnvironmentProxy> found = net::environment_proxy_for(url);
        HttpResponse response = net::http_get(request_for(url));
        if (c.expected_proxy.isEmpty()) {
            EXPECT_FALSE(found.has_value());
            EXPECT_TRUE(response.ok()) << qPrintable(response.error().message);
        } else {
            ASSERT_TRUE(found.has_value());
            ASSERT_TRUE(found->address.has_value());
            EXPECT_EQ(found->address->host_port() + " (from " + found->variable + ")",
                      c.expected_proxy);
            EXPECT_EQ(response.error().kind, HttpErrorKind::Connection);
            EXPECT_EQ(response.error().proxy, c.expected_proxy);
            EXPECT_TRUE(response.error().message.startsWith("Could not connect to the proxy " +
                                                            c.expected_proxy + ": "))
                << qPrintable(response.error().message);
        }
        response.close();
    }
    // The environment is shared by the whole process; a proxy left behind would break the tests
    // that run afterwards.
    for (const char* name : every_variable) {
        qunsetenv(name);
    }
    // A site that refuses the connection itself is no proxy's fault.
    HttpResponse refused =
        net::http_get(request_for(QStringLiteral("https://127.0.0.1:%1/x").arg(closed_port())));
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Connection);
    EXPECT_TRUE(refused.error().proxy.isEmpty());
}

// A certificate that cannot be verified is refused, and asking again would change nothing: the
// failure is not one to retry.
TEST_F(HttpClientTest, CertificateFromAnUnknownAuthorityOrForAnotherNameIsRefused) {
    server_.add_file("/data/x", "x");
    struct Case {
        const char* name;
        QString url;
        bool trust_the_fake_site;
    };
    // Each row leaves one reason for the refusal: in the first the name is right but the authority
    // is unknown, in the second the authority is trusted but the host is not named in the
    // certificate.
    const Case cases[] = {
        {"unknown authority", server_.url_for("tolvex.net", "/data/x"), false},
        {"name not in the certificate",
         QStringLiteral("https://unlisted.localhost:%1/data/x").arg(server_.port()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is process-wide, so the fake server's authority is put back straight after
        // the request, before any check. An empty path leaves that authority untrusted.
        net::add_trusted_ca_file(c.trust_the_fake_site ? FakeSiteServer::ca_file() : QString());
        HttpResponse response = net::http_get(request_for(c.url));
        net::add_trusted_ca_file(FakeSiteServer::ca_file());
        EXPECT_EQ(response.error().kind, HttpErrorKind::Connection);
        EXPECT_TRUE(response.error().certificate_refused);
        EXPECT_FALSE(response.error().is_retryable());
        EXPECT_TRUE(response.error().message.contains("certificate", Qt::CaseInsensitive) ||
                    response.error().message.contains("SSL", Qt::CaseInsensitive))
            << qPrintable(response.error().message);
    }
    // The refusal comes during the TLS handshake, before the request is sent, so the server has no
    // request for the path in its log.
    EXPECT_EQ(server_.request_count("/data/x"), 0);
}

// A CA bundle named by the environment is trusted as curl-based programs trust it: the first
// of CURL_CA_BUNDLE and SSL_CERT_FILE that names a readable file.
TEST_F(HttpClientTest, CaBundleNamedByTheEnvironmentIsTrusted) {
    server_.add_file("/data/x", "x");
    struct Case {
        const char* what;
        QByteArray curl_ca_bundle;
        QByteArray ssl_cert_file;
        bool trusted;
    };
    const QByteArray ca = FakeSiteServer::ca_file().toUtf8();
    // The fourth row has both variables set: the first names a missing file, so the second is
    // used. When no readable file is left, nothing is added and the server stays untrusted.
    const Case cases[] = {
        {"neither", "", "", false},
        {"CURL_CA_BUNDLE", ca, "", true},
        {"SSL_CERT_FILE", "", ca, true},
        {"a missing file is passed over", "/nonexistent/ca.pem", ca, true},
        {"only a missing file", "/nonexistent/ca.pem", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the trust set up for the other tests, so that a successful request can come
        // from the environment alone.
        net::add_trusted_ca_file(QString());
        qputenv("CURL_CA_BUNDLE", c.curl_ca_bundle);
        qputenv("SSL_CERT_FILE", c.ssl_cert_file);
        // The variables have to be set before this call, and the call has to come before the
        // request. It returns the path it used, or an empty string when it found none, which must
        // agree with whether the request succeeds.
        const QString used = net::trust_ca_bundle_from_environment();
        HttpResponse response =
            net::http_get(request_for(server_.url_for("tolvex.net", "/data/x")));
        EXPECT_EQ(response.ok(), c.trusted) << qPrintable(response.error().message);
        EXPECT_EQ(used.isEmpty(), !c.trusted) << qPrintable(used);
        response.close();
    }
    // The variables and the trusted file are restored for the tests that follow in the same
    // process.
    qunsetenv("CURL_CA_BUNDLE");
    qunsetenv("SSL_CERT_FILE");
    net::add_trusted_ca_file(FakeSiteServer::ca_file());
}

TEST_F(HttpClientTest, ReadTimeOutWhileWaitingForHeadersOrBody) {
    server_.add_file("/data/late.bin", QByteArray(5000, 'l'));
    server_.add_fault("/data/late.bin", Fault::delay(1500));
    server_.add_file("/data/stall.bin", QByteArray(5000, 's'));
    server_.add_fault("/data/stall.bin", Fault::stall(1000, 5000));
    struct Case {
        const char* path;
        qint64 bytes_before;
    };
    // The first file sends nothing for 1500 ms, so the time-out strikes while waiting for the
    // header. The second sends 1000 bytes and then stalls; those bytes are handed out before the
    // time-out is reported.
    for (const Case& c : {Case{"/data/late.bin", 0}, Case{"/data/stall.bin", 1000}}) {
        SCOPED_TRACE(c.path);
        HttpRequest request = request_for(server_.url_for("tolvex.net", c.path));
        request.read_timeout_ms = 300;
        QElapsedTimer timer;
        timer.start();
        HttpResponse response = net::http_get(request);
        const QByteArray body = read_in_pieces(response, kMiB);
        const qint64 elapsed = timer.elapsed();
        EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout)
            << qPrintable(response.error().message);
        EXPECT_TRUE(response.error().is_retryable());
        EXPECT_TRUE(response.error().message.startsWith("Read timed out (no data for 300 ms)"));
        EXPECT_EQ(body.size(), c.bytes_before);
        // The lower bound allows 10 ms of timer error. The upper bound lies below the 1500 ms
        // delay, so the client must have given up by itself rather than on an answer from the
        // server.
        EXPECT_GE(elapsed, 290);
        EXPECT_LT(elapsed, 1400);
    }
}

TEST_F(HttpClientTest, AnAnswerWithinTheReadTimeOutIsWaitedFor) {
    server_.add_file("/data/slowish.bin", "ok");
    // 300 ms of silence against a limit of 1500: a slow start alone is no failure.
    server_.add_fault("/data/slowish.bin", Fault::delay(300));
    HttpRequest request = request_for(server_.url_for("tolvex.net", "/data/slowish.bin"));
    request.read_timeout_ms = 1500;
    HttpResponse response = net::http_get(request);
    ASSERT_TRUE(response.ok()) << qPrintable(response.error().message);
    EXPECT_EQ(response.read_all(), QByteArray("ok"));
}

// A stop flag ends every kind of wait well within a second: for the headers, for the next
// piece of a stalled body, and in a body that trickles in a byte at a time (which the read
// time-out alone would never end).
TEST_F(HttpClientTest, StopFlagEndsAnyWaitWithinASecond) {
    server_.add_file("/data/late.bin", QByteArray(5000, 'l'));
    server_.add_fault("/data/late.bin", Fault::delay(30000));
    server_.add_file("/data/stalled.bin", QByteArray(5000, 's'));
    server_.add_fault("/data/stalled.bin", Fault::stall(1000, 30000));
    server_.add_file("/data/trickle.bin", QByteArray(5000, 't'));
    // Five bytes a second would take 1000 seconds for this file, with a new byte arriving long
    // before any read time-out.
    server_.add_fault("/data/trickle.bin", Fault::throttle(5));
    // The stop comes once the reader is known to be in its wait: the request is in, and for
    // the bodies, their first bytes went out.
    struct Case {
        const char* path;
        qint64 bytes_before_the_stop;
    };
    for (const Case& c : {Case{"/data/late.bin", 0}, Case{"/data/stalled.bin", 1000},
                          Case{"/data/trickle.bin", 2}}) {
        const char* path = c.path;
        SCOPED_TRACE(path);
        EventFlag stop;
        HttpRequest request = request_for(server_.url_for("tolvex.net", path));
        // Neither time limit may end the transfer before the stop does: the read time-out is a
        // minute, and a low-speed limit of 0 turns that check off for the trickling body.
        request.read_timeout_ms = 60000;
        request.low_speed_limit = 0;
        // The list may contain null entries, which are skipped; a caller can pass an optional flag
        // without checking it first.
        request.stop_flags = {nullptr, &stop};
        std::atomic<qint64> stopped_at{0};
        QElapsedTimer clock;
        clock.start();
        std::thread stopper([&] {
            EXPECT_TRUE(server_.wait_for_requests(path, 1, std::chrono::seconds(20)));
            EXPECT_TRUE(server_.wait_for_body_bytes(path, c.bytes_before_the_stop,
                                                    std::chrono::seconds(20)));
            // The time is noted before the flag is set, so the measured delay can come out
            // slightly too long but never too short.
            stopped_at = clock.elapsed();
            stop.set();
        });
        HttpResponse response = net::http_get(request);
        read_in_pieces(response, kMiB);
        const qint64 returned_at = clock.elapsed();
        // The thread refers to stop, clock and stopped_at, which live in this pass of the loop, so
        // it has to end before they do.
        stopper.join();
        EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled)
            << qPrintable(response.error().message);
        EXPECT_FALSE(response.error().is_retryable());
        EXPECT_TRUE(response.error().message.startsWith("Transfer cancelled for url: https://"));
        EXPECT_LT(returned_at - stopped_at, 1000);
    }
}

// A body that trickles in keeps the "no byte for N ms" time-out from running out; the low-speed
// limit ends it as a time-out once a whole read time-out of waiting brought too few bytes.
// A transfer above the limit, however long, goes on.
TEST_F(HttpClientTest, TransferBelowTheLowSpeedLimitTimesOut) {
    server_.add_file("/data/trickle.bin", QByteArray(5000, 't'));
    server_.add_fault("/data/trickle.bin", Fault::throttle(40));
    server_.add_file("/data/steady.bin", QByteArray(6000, 's'));
    server_.add_fault("/data/steady.bin", Fault::throttle(4000));

    // At 40 bytes a second, a window of 600 ms brings about 24 bytes where the limit asks for 600.
    // The bounds below follow from the same rate: 200 bytes would take five seconds.
    HttpRequest slow = request_for(server_.url_for("tolvex.net", "/data/trickle.bin"));
    slow.read_timeout_ms = 600;
    slow.low_speed_limit = 1000;
    QElapsedTimer timer;
    timer.start();
    HttpResponse trickle = net::http_get(slow);
    const QByteArray got = read_in_pieces(trickle, kMiB);
    EXPECT_EQ(trickle.error().kind, HttpErrorKind::Timeout) << qPrintable(trickle.error().message);
    EXPECT_TRUE(trickle.error().is_retryable());
    EXPECT_TRUE(trickle.error().message.startsWith("Transfer too slow ("))
        << qPrintable(trickle.error().message);
    EXPECT_TRUE(trickle.error().message.contains("below 1000 bytes per second"));
    EXPECT_LT(got.size(), 200);
    EXPECT_LT(timer.elapsed(), 5000);

    // 4000 bytes a second against a limit of 1000, for a second and a half.
    HttpRequest steady = request_for(server_.url_for("tolvex.net", "/data/steady.bin"));
    steady.read_timeout_ms = 600;
    steady.low_speed_limit = 1000;
    HttpResponse fine = net::http_get(steady);
    EXPECT_EQ(read_in_pieces(fine, kMiB), QByteArray(6000, 's'));
    EXPECT_TRUE(fine.ok()) << qPrintable(fine.error().message);
}

// While the caller's download is paused, read() hands out what it has instead of waiting for a
// whole piece, and a stall longer than the read time-out is not a time-out.
TEST_F(HttpClientTest, PauseFlagHandsOutWhatIsThereAndHoldsTheTimeOuts) {
    server_.add_file("/data/held.bin", QByteArray(3000, 'h'));
    // After 1000 bytes the server is silent for 1500 ms, almost four times the read time-out set
    // below.
    server_.add_fault("/data/held.bin", Fault::stall(1000, 1500));
    EventFlag pause;
    // The flag is set before the request and never cleared. It does not stop the transfer: the
    // whole body still arrives, in smaller pieces and without a time-out.
    pause.set();
    HttpRequest request = request_for(server_.url_for("tolvex.net", "/data/held.bin"));
    request.read_timeout_ms = 400;
    request.pause_flag = &pause;
    HttpResponse response = net::http_get(request);
    QList<qint64> pieces;
    const QByteArray body = read_in_pieces(response, kMiB, &pieces);
    EXPECT_TRUE(response.ok()) << qPrintable(response.error().message);
    EXPECT_EQ(body, QByteArray(3000, 'h'));
    // At least the bytes before the stall and those after it came as pieces of their own.
    EXPECT_GE(pieces.size(), 2);
}

TEST(HttpClientConnect, ConnectTimeOut) {
    UnansweredListener listener;
    // Needs a kernel that leaves attempts beyond a full queue unanswered. Elsewhere the connection
    // would succeed and the test would measure something else.
    if (!listener.usable()) {
        GTEST_SKIP() << "this kernel answers connections beyond a full queue";
    }
    HttpRequest request;
    request.url = QStringLiteral("https://127.0.0.1:%1/x").arg(listener.port());
    // The TCP connection itself never completes, so this limit is the one that applies; the error
    // is a time-out, not a connection error.
    request.connect_timeout_ms = 300;
    QElapsedTimer timer;
    timer.start();
    HttpResponse response = net::http_get(request);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout)
        << qPrintable(response.error().message);
    EXPECT_GE(timer.elapsed(), 290);
    EXPECT_LT(timer.elapsed(), 3000);
}

TEST(HttpClientMisuse, BadAddressesAndMisuse) {
    // An address that cannot be used and a scheme other than http or https both end as kind Other,
    // reported through the response like any failure.
    HttpResponse malformed = net::http_get([] {
        HttpRequest request;
        request.url = "not a url";
        return request;
    }());
    EXPECT_EQ(malformed.error().kind, HttpErrorKind::Other);

    HttpResponse other_scheme = net::http_get([] {
        HttpRequest request;
        request.url = "ftp://127.0.0.1/x";
        return request;
    }());
    EXPECT_EQ(other_scheme.error().kind, HttpErrorKind::Other);

    // A response that no request has filled is not ok, and reading from it returns 0 instead of
    // failing in some other way.
    HttpResponse empty;
    EXPECT_FALSE(empty.ok());
    QByteArray body;
    EXPECT_EQ(empty.read(body, 10), 0);
}

TEST_F(HttpClientTest, AResponseIsReadOnlyOnItsOwnThread) {
    server_.add_file("/data/x", "x");
    HttpResponse response = net::http_get(request_for(server_.url_for("tolvex.net", "/data/x")));
    ASSERT_TRUE(response.ok());
    // The read from the second thread is turned down with 0 and leaves an error behind. Joining at
    // once keeps the two threads from touching the response at the same time.
    std::thread([&response] {
        QByteArray body;
        EXPECT_EQ(response.read(body, 10), 0);
    }).join();
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
}

TEST_F(HttpClientTest, CloseEndsTheTransferAndLaterReadsSayAborted) {
    server_.add_generated_file("/data/long.bin", 64 * kMiB);
    HttpResponse response =
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/long.bin")));
    QByteArray body;
    ASSERT_EQ(response.read(body, kMiB), kMiB);
    // Closing in the middle is the caller's decision and leaves the response ok. The error appears
    // with the next read, so that code reading on after a close does not take the 0 for the end of
    // the file.
    response.close();
    EXPECT_TRUE(response.ok());
    EXPECT_EQ(response.read(body, kMiB), 0);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Aborted);

    server_.add_file("/data/small.json", QByteArray(5000, 'j'));
    HttpResponse small =
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/small.json")));
    // The body of 5000 bytes is over the limit of 4096. The result is empty with an error, not the
    // first 4096 bytes, so a caller cannot mistake a shortened text for a complete one.
    EXPECT_TRUE(small.read_all(4096).isEmpty());
    EXPECT_EQ(small.error().kind, HttpErrorKind::Other);
}

// --- connections --------------------------------------------------------------------------------

TEST_F(HttpClientTest, SequentialRequestsOfAThreadReuseTheConnection) {
    server_.add_file("/data/one", "1");
    server_.add_file("/data/two", "2");
    server_.add_generated_file("/data/long.bin", 16 * kMiB);
    // Run on a fresh thread so no connection of an earlier test is around.
    std::thread([this] {
        // The missing file is part of the list on purpose: a 404 must leave the connection usable
        // too, so the request after it is expected on the same one.
        const QString paths[] = {"/data/one", "/data/two", "/data/missing", "/data/one"};
        for (const QString& path : paths) {
            HttpResponse response = net::http_get(request_for(server_.url_for("tolvex.net", path)));
            response.read_all();
        }
        // A transfer closed in the middle cannot leave its connection for the next request.
        HttpResponse long_one =
            net::http_get(request_for(server_.url_for("tolvex.net", "/data/long.bin")));
        QByteArray some;
        // One MiB of 16 is read. The rest would still be on its way, so the connection cannot
        // carry another request and is dropped with the close.
        long_one.read(some, kMiB);
        long_one.close();
        net::http_get(request_for(server_.url_for("tolvex.net", "/data/two"))).read_all();
    }).join();
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 6);
    // Entries 0 to 4 are the four paths and the long file, all on one connection. Entry 5 comes
    // after the early close and has to be on a new one.
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(seen[i].connection_id, seen[0].connection_id) << i;
    }
    EXPECT_NE(seen[5].connection_id, seen[0].connection_id);
}

using HttpClientConcurrency = HttpClientTest;

TEST_F(HttpClientConcurrency, FifteenRangesOfOneFileAtOnce) {
    // As a multi-part download does it: one range per thread, each written into its place.
    const QString path = "/data/shared.bin";
    // 4194319 bytes in 15 parts gives 279621 each with 4 left over. An uneven size shows whether
    // the last part takes up the remainder.
    const qint64 size = 4 * kMiB + 15;
    server_.add_generated_file(path, size);
    constexpr int kParts = 15;
    constexpr int kRounds = 2;
    const qint64 part_size = size / kParts;
    // Sized before the threads start, and not copied while they run: a non-const begin() on a
    // shared QByteArray detaches it, and the parts would then land in different buffers. The
    // threads need no lock because their ranges do not overlap.
    QByteArray assembled(static_cast<int>(size), '\0');
    std::vector<std::thread> threads;
    // One int per thread, each written by its own thread alone. A vector of bool would pack
    // neighbours into the same bytes and make these writes a data race.
    std::vector<int> good(kParts, 0);
    for (int part = 0; part < kParts; ++part) {
        // The part number is captured by value, as the loop changes it while the threads are
        // already running.
        threads.emplace_back([&, part] {
            const qint64 first = part * part_size;
            // The last part runs to the end of the file and so has 279625 bytes; the others have
            // 279621.
            const qint64 last = part == kParts - 1 ? size - 1 : first + part_size - 1;
            for (int round = 0; round < kRounds; ++round) {
                HttpRequest request = request_for(server_.url_for("tolvex.net", path));
                request.range = std::make_pair(first, last);
                HttpResponse response = net::http_get(request);
                QByteArray block;
                qint64 at = first;
                while (response.read(block, 65536) > 0) {
                    std::copy(block.cbegin(), block.cend(), assembled.begin() + at);
                    at += block.size();
                    // read() appends, so the block has to be emptied each time, or the bytes
                    // already copied would be written again at a later position.
                    block.resize(0);
                }
                // A loop that ended at 0 may also have failed, so a round counts only without an
                // error, with status 206 and with the position exactly one past the last byte of
                // the range.
                if (response.ok() && response.status() == 206 && at == last + 1) {
                    ++good[part];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int part = 0; part < kParts; ++part) {
        EXPECT_EQ(good[part], kRounds) << "part " << part;
    }
    EXPECT_TRUE(assembled == FakeSiteServer::generated_bytes(path, 0, size));
    // 15 threads with two rounds each make 30 requests; a higher count would mean that some
    // request was sent twice.
    EXPECT_EQ(server_.request_count(path), kParts * kRounds);
    EXPECT_EQ(server_.connection_count(), kParts);  // each thread kept its connection
}

}  // namespace
