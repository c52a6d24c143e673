// The fake site server is what every layer's tests stand on, so what it promises in its
// header is checked here: paging, routes, faults that count down, the request log.
#include "tests/support/fake_site_server.h"
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <thread>

using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResponse;
using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::make_posts;
using test_support::PostJson;
using test_support::Reply;

namespace {

// Runs the fake site server and queries it through the real HTTP client, then compares two views
// of each exchange: what the client got back and what the server recorded. A test first puts
// posts, files, handlers or faults on server_, then sends requests, and last reads the request log
// or the counters, which count from the server's start. fetch() reduces an exchange to a plain
// Fetched value; tests that need headers, a kept connection or extra request fields call
// net::http_get themselves. The fixture gives each test its own server, so faults and counts do
// not carry over from one test to the next.
struct Fetched {
    int status = 0;
    HttpErrorKind kind = HttpErrorKind::None;
    QByteArray body;
    QString content_type;
};

// Both ends of the range are inclusive, as in the Range header: a pair of 0 and 99999 asks for
// 100000 bytes. The response is gone on return, so whatever a test wants to check has to be copied
// into Fetched here.
Fetched fetch(const QString& url, std::optional<std::pair<qint64, qint64>> range = std::nullopt) {
    HttpRequest request;
    request.url = url;
    request.read_timeout_ms = 3000;
    request.range = range;
    HttpResponse response = net::http_get(request);
    Fetched fetched;
    // The body is read before the error is taken: a body cut short fails during the read, and an
    // error sampled earlier would still say None.
    fetched.body = response.read_all();
    fetched.status = response.status();
    fetched.kind = response.error().kind;
    fetched.content_type = response.headers().value("Content-Type");
    return fetched;
}

// A body that is not a JSON array gives an empty array instead of a failure, so callers check the
// size before they look at elements.
QJsonArray json_array(const QByteArray& body) {
    return QJsonDocument::fromJson(body).array();
}

class FakeSiteServerTest : public ::testing::Test {
  protected:
    FakeSiteServer server_;
};

// Offsets count posts, not pages. With 120 posts numbered from 1, offset 100 leaves 20 posts
// starting at id 101, offset 150 is past the end and gives an empty list with status 200, and
// offset 7 starts at id 8, so an offset need not be a multiple of 50.
TEST_F(FakeSiteServerTest, ServesPostsFiftyPerPageByOffset) {
    server_.set_posts("patreon", "42", make_posts(120));
    const QString base = server_.url_for("tolvex.net", "/api/v1/patreon/user/42");
    struct Case {
        QString query;
        int count;
        QString first_id;
    };
    const Case cases[] = {
        {"", 50, "1"},         {"?o=0", 50, "1"},        {"?o=50", 50, "51"},
        {"?o=100", 20, "101"}, {"?o=150", 0, QString()}, {"?o=7", 50, "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const Fetched page = fetch(base + c.query);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.content_type, "application/json");
        const QJsonArray posts = json_array(page.body);
        EXPECT_EQ(posts.size(), c.count);
        // On the empty page first() yields an undefined value, which turns into an empty object
        // and then a null string, so the comparison with QString() holds without a special case.
        EXPECT_EQ(posts.first().toObject().value("id").toString(), c.first_id);
    }
    // An offset that is no number is a bad request, while a user without posts set is not found.
    // The second request has a path of its own and so stays out of the log read below.
    EXPECT_EQ(fetch(base + "?o=x").status, 400);
    EXPECT_EQ(fetch(server_.url_for("tolvex.net", "/api/v1/patreon/user/43")).status, 404);

    // Six table rows and the refused o=x make seven entries, in the order they were sent; index 2
    // is the row with o=50.
    const auto seen = server_.requests_for("/api/v1/patreon/user/42");
    ASSERT_EQ(seen.size(), 7);
    EXPECT_EQ(seen[2].query, "o=50");
    EXPECT_EQ(seen[2].query_value("o"), "50");
    EXPECT_EQ(seen[2].site, "tolvex.net");
    // The host is the site name with .localhost and the port added, which brings the request to
    // this machine; site is the same name with that ending taken off again.
    EXPECT_EQ(seen[2].host, QStringLiteral("tolvex.net.localhost:%1").arg(server_.port()));
    EXPECT_EQ(seen[2].raw_target, "/api/v1/patreon/user/42?o=50");
}

TEST_F(FakeSiteServerTest, PostsPerSiteAndComments) {
    server_.set_posts("fanbox", "9", make_posts(3, 100));
    // Posts set with a site name replace the general list for that site alone: drumel.org sees one
    // post while tolvex.net still gets the three set without a site.
    server_.set_posts("fanbox", "9", QJsonArray{PostJson("7").title("Only here").json()},
                      "drumel.org");
    server_.set_comments("fanbox", "9", "100", QJsonArray{QJsonObject{{"content", "<p>Nice</p>"}}});

    EXPECT_EQ(json_array(fetch(server_.url_for("tolvex.net", "/api/v1/fanbox/user/9")).body).size(),
              3);
    const QJsonArray other =
        json_array(fetch(server_.url_for("drumel.org", "/api/v1/fanbox/user/9?o=0")).body);
    ASSERT_EQ(other.size(), 1);
    EXPECT_EQ(other[0].toObject().value("title").toString(), "Only here");

    const QJsonArray comments = json_array(
        fetch(server_.url_for("tolvex.net", FakeSiteServer::comments_path("fanbox", "9", "100")))
            .body);
    ASSERT_EQ(comments.size(), 1);
    EXPECT_EQ(comments[0].toObject().value("content").toString(), "<p>Nice</p>");
}

TEST_F(FakeSiteServerTest, PostJsonBuildsTheApiShape) {
    // Attachments keep the order of the calls, so c.zip is at index 1. A key whose setter was not
    // called is left out of the object, as the check on "added" shows.
    const QJsonObject post = PostJson("12")
                                 .title("T")
                                 .content("<p>x</p>")
                                 .file("a.jpg", "/aa/bb/a.jpg")
                                 .attachment("b.png", "/cc/b.png")
                                 .attachment("c.zip", "/dd/c.zip")
                                 .published("2023-01-02T03:04:05")
                                 .json();
    EXPECT_EQ(post.value("id").toString(), "12");
    EXPECT_EQ(post.value("file").toObject().value("path").toString(), "/aa/bb/a.jpg");
    EXPECT_EQ(post.value("attachments").toArray().size(), 2);
    EXPECT_EQ(post.value("attachments").toArray()[1].toObject().value("name").toString(), "c.zip");
    EXPECT_FALSE(post.contains("added"));
    // The id is a JSON string by default; id_number() makes it a number, for code that has to
    // accept both forms.
    EXPECT_TRUE(PostJson("5").id_number(5).json().value("id").isDouble());
}

TEST_F(FakeSiteServerTest, FaultsApplyToMatchingRequestsAndCountDown) {
    server_.add_file("/data/f.bin", QByteArray(1000, 'f'));
    // Faults on one path are used in the order they were added, each until its count runs out:
    // requests 1 and 2 are reset, request 3 gets the 503, request 4 gets the file.
    server_.add_fault("/data/f.bin", Fault::connection_reset().first(2));
    server_.add_fault("/data/f.bin", Fault::status_code(503, "busy").first(1));
    const QString url = server_.url_for("tolvex.net", "/data/f.bin");
    EXPECT_EQ(fetch(url).kind, HttpErrorKind::Connection);
    EXPECT_EQ(fetch(url).kind, HttpErrorKind::Connection);
    EXPECT_EQ(fetch(url).status, 503);
    const Fetched ok = fetch(url);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.size(), 1000);
    // Requests that ended in a fault are counted too. The exact 4 also shows that the client does
    // not repeat a failed request by itself.
    EXPECT_EQ(server_.request_count("/data/f.bin"), 4);

    // A fault for one page only.
    server_.set_posts("s", "u", make_posts(60));
    // The condition looks at the query, so offset 0 of the same path is answered normally. The
    // HTML page comes with status 200, so a caller can tell it from a real answer by the content
    // type or the body, not by the status.
    server_.add_fault(FakeSiteServer::posts_path("s", "u"),
                      Fault::html_page().when(test_support::query_is("o", "50")));
    const QString base = server_.url_for("tolvex.net", FakeSiteServer::posts_path("s", "u"));
    EXPECT_EQ(fetch(base + "?o=0").content_type, "application/json");
    const Fetched html = fetch(base + "?o=50");
    EXPECT_EQ(html.status, 200);
    EXPECT_TRUE(html.content_type.startsWith("text/html"));
    EXPECT_TRUE(html.body.startsWith("<html>"));

    // This fault has no first() and so no count to use up; clear_faults() takes it away before the
    // real file is asked for again.
    server_.add_fault("/data/f.bin", Fault::content(R"({"error":"no list"})"));
    EXPECT_EQ(fetch(url).body, QByteArray(R"({"error":"no list"})"));
    server_.clear_faults("/data/f.bin");
    EXPECT_EQ(fetch(url).body.size(), 1000);
}

TEST_F(FakeSiteServerTest, RangeFaultsCanTargetOnePart) {
    const QString path = "/data/parts.bin";
    server_.add_generated_file(path, 300000);
    // The two 416 answers have different causes. The range from 100000 lies inside the 300000
    // bytes and is refused by the fault; the one from 400000 lies past the end and would be
    // refused without a fault.
    server_.add_fault(path, Fault::range_refused().when(test_support::range_starts_at(100000)));
    const QString url = server_.url_for("tolvex.net", path);
    const Fetched first = fetch(url, std::make_pair(qint64(0), qint64(99999)));
    EXPECT_EQ(first.status, 206);
    EXPECT_TRUE(first.body == FakeSiteServer::generated_bytes(path, 0, 100000));
    EXPECT_EQ(fetch(url, std::make_pair(qint64(100000), qint64(199999))).status, 416);
    EXPECT_EQ(fetch(url, std::make_pair(qint64(400000), qint64(499999))).status, 416);
}

TEST_F(FakeSiteServerTest, BodyShapingFaults) {
    const QString path = "/data/shaped.bin";
    server_.add_generated_file(path, 100000);
    const QString url = server_.url_for("tolvex.net", path);
    const QByteArray whole = FakeSiteServer::generated_bytes(path, 0, 100000);

    // 100000 bytes at 200000 bytes per second take about 500 ms, and the check below asks for 450
    // to leave room for timer error. first(1) uses the fault up, so it does not slow the later
    // steps on the same path.
    server_.add_fault(path, Fault::throttle(200000).first(1));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(fetch(url).body == whole);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));

    // Without a length the end of the body is the close of the connection. The client has to
    // accept that as a complete answer, for an empty file as well, and must not report a body cut
    // short.
    server_.add_fault(path, Fault::without_length().first(1));
    HttpRequest request;
    request.url = url;
    HttpResponse unsized = net::http_get(request);
    EXPECT_FALSE(unsized.content_length().has_value());
    EXPECT_FALSE(unsized.headers().contains("Content-Length"));
    EXPECT_TRUE(unsized.read_all() == whole);
    EXPECT_TRUE(unsized.ok()) << qPrintable(unsized.error().message);

    server_.add_file("/data/empty.bin", QByteArray());
    server_.add_fault("/data/empty.bin", Fault::without_length());
    request.url = server_.url_for("tolvex.net", "/data/empty.bin");
    HttpResponse empty = net::http_get(request);
    EXPECT_EQ(empty.status(), 200);
    EXPECT_TRUE(empty.read_all().isEmpty());
    EXPECT_TRUE(empty.ok());

    // The range is set on the shared request just for this last step; the earlier steps need the
    // full file. A server without range support answers 200 with the whole body, and the missing
    // Accept-Ranges is the sign of it.
    server_.add_fault(path, Fault::no_range_support());
    request.url = url;
    request.range = std::make_pair(qint64(10), qint64(19));
    HttpResponse whole_answer = net::http_get(request);
    EXPECT_EQ(whole_answer.status(), 200);
    EXPECT_FALSE(whole_answer.headers().contains("Accept-Ranges"));
    EXPECT_TRUE(whole_answer.read_all() == whole);
}

TEST_F(FakeSiteServerTest, GeneratedFilesDifferByPathAndMatchTheirDigest) {
    // Three MiB and 7 bytes, so the data crosses several MiB boundaries and ends in a partial
    // block.
    const qint64 size = 3 * 1048576 + 7;
    const QByteArray a = FakeSiteServer::generated_bytes("/data/a.bin", 0, size);
    const QByteArray b = FakeSiteServer::generated_bytes("/data/b.bin", 0, size);
    EXPECT_NE(a, b);
    // The slice starts 6 bytes before the 1048576 boundary and ends 14 bytes after it. Bytes must
    // depend on the path and the absolute offset alone, or the parts of a ranged download would
    // not fit together.
    EXPECT_EQ(FakeSiteServer::generated_bytes("/data/a.bin", 1048570, 20), a.mid(1048570, 20));
    EXPECT_EQ(FakeSiteServer::generated_md5("/data/a.bin", size),
              QString::fromLatin1(QCryptographicHash::hash(a, QCryptographicHash::Md5).toHex()));
    server_.add_generated_file("/data/a.bin", size);
    EXPECT_TRUE(fetch(server_.url_for("tolvex.net", "/data/a.bin")).body == a);
}

TEST_F(FakeSiteServerTest, HandlersRepliesAndTheDefault) {
    // The handler is registered for a prefix and receives the decoded path: x%20y arrives as "x
    // y".
    server_.set_handler("/dyn/", [](const test_support::RecordedRequest& request) {
        return Reply::json("\"" + request.path.toUtf8() + "\"");
    });
    server_.set_reply("/page.html", Reply::html("<p>hi</p>"));
    EXPECT_EQ(fetch(server_.url_for("tolvex.net", "/dyn/x%20y")).body, QByteArray("\"/dyn/x y\""));
    const Fetched page = fetch(server_.url_for("tolvex.net", "/page.html"));
    EXPECT_EQ(page.body, QByteArray("<p>hi</p>"));
    EXPECT_TRUE(page.content_type.startsWith("text/html"));
    const Fetched missing = fetch(server_.url_for("tolvex.net", "/nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(server_.request_count("/dyn/x y"), 1);  // the log holds decoded paths
}

TEST_F(FakeSiteServerTest, WaitForRequestsAndStopEndStalledConnections) {
    server_.add_file("/data/stuck.bin", QByteArray(100, 's'));
    // Ten of the 100 bytes go out, then the connection hangs for a minute. The client's read
    // time-out is 30 seconds, so within this test it is the stop that ends the transfer, as an
    // incomplete body.
    server_.add_fault("/data/stuck.bin", Fault::stall(10, 60000));
    std::thread client([this] {
        HttpRequest request;
        request.url = server_.url_for("tolvex.net", "/data/stuck.bin");
        request.read_timeout_ms = 30000;
        HttpResponse response = net::http_get(request);
        response.read_all();
        EXPECT_EQ(response.error().kind, HttpErrorKind::IncompleteBody);
    });
    // Up to the join the checks are EXPECT, not ASSERT: an early return would destroy a joinable
    // std::thread, which terminates the program. The waits that expect false run out their full 50
    // ms.
    EXPECT_TRUE(server_.wait_for_requests("/data/stuck.bin", 1, std::chrono::seconds(5)));
    EXPECT_FALSE(server_.wait_for_requests("/data/stuck.bin", 2, std::chrono::milliseconds(50)));
    EXPECT_TRUE(server_.wait_for_body_bytes("/data/stuck.bin", 10, std::chrono::seconds(5)));
    EXPECT_FALSE(server_.wait_for_body_bytes("/data/stuck.bin", 11, std::chrono::milliseconds(50)));
    const auto started = std::chrono::steady_clock::now();
    server_.stop();  // must not wait for the minute-long stall
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(server_.answers_ended("/data/stuck.bin"), 0);  // ended by the stop, not sent
}

// An answer counts as ended once its last byte is written, or, when its end is the close of
// the connection, once the connection is closed; one cut short never does.
TEST_F(FakeSiteServerTest, AnswersEndWithTheirLastByteOrTheirClose) {
    const QByteArray bytes(5000, 'e');
    for (const char* path : {"/data/sized.bin", "/data/unsized.bin", "/data/cut.bin"}) {
        server_.add_file(path, bytes);
    }
    // The stall is placed after the last of the 5000 bytes, so the body is complete at once while
    // the closing of the connection is held back for a second.
    Fault held_end = Fault::without_length();
    held_end.stall_after = bytes.size();
    held_end.stall_ms = 1000;
    server_.add_fault("/data/unsized.bin", held_end);
    server_.add_fault("/data/cut.bin", Fault::cut_short(1000));

    EXPECT_EQ(fetch(server_.url_for("tolvex.net", "/data/sized.bin")).body, bytes);
    EXPECT_TRUE(server_.wait_for_answers_ended("/data/sized.bin", 1, std::chrono::seconds(5)));
    EXPECT_FALSE(
        server_.wait_for_answers_ended("/data/sized.bin", 2, std::chrono::milliseconds(50)));

    std::thread client([this, &bytes] {
        EXPECT_EQ(fetch(server_.url_for("tolvex.net", "/data/unsized.bin")).body, bytes);
    });
    // The order matters: wait until all bytes are out, check that the answer has not ended, then
    // wait for the end. The middle check has to run within the one-second hold.
    EXPECT_TRUE(
        server_.wait_for_body_bytes("/data/unsized.bin", bytes.size(), std::chrono::seconds(5)));
    EXPECT_EQ(server_.answers_ended("/data/unsized.bin"), 0);  // every byte, but not the end
    EXPECT_TRUE(server_.wait_for_answers_ended("/data/unsized.bin", 1, std::chrono::seconds(5)));
    client.join();

    EXPECT_EQ(fetch(server_.url_for("tolvex.net", "/data/cut.bin")).kind,
              HttpErrorKind::IncompleteBody);
    EXPECT_FALSE(
        server_.wait_for_answers_ended("/data/cut.bin", 1, std::chrono::milliseconds(200)));
    EXPECT_EQ(server_.answers_ended("/data/sized.bin"), 1);
}

}  // namespace

// The range from 6 with -1 as its end is open, so a match gives the last four bytes. An If-Range
// that matches, as a tag or as a date, gets 206 with that part; one that does not gets 200 and the
// whole file, so a client never joins parts of two versions.
TEST_F(FakeSiteServerTest, FilesCarryValidatorsAndHonourIfRange) {
    const QString path = "/data/v.bin";
    server_.add_file(path, "0123456789");
    const QString etag = server_.etag_of(path);
    ASSERT_FALSE(etag.isEmpty());
    struct Case {
        QString if_range;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {etag, 206, "6789"},
        {"Mon, 07 Dec 2026 10:00:00 GMT", 206, "6789"},
        {"\"another-version\"", 200, "0123456789"},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = server_.url_for("tolvex.net", path);
        request.range = std::make_pair(qint64(6), qint64(-1));
        request.if_range = c.if_range;
        HttpResponse response = net::http_get(request);
        EXPECT_EQ(response.read_all(), c.body) << c.if_range.toStdString();
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.headers().value("ETag"), etag);
        EXPECT_TRUE(server_.requests_for(path).last().header("If-Range") == c.if_range);
    }
    // New content, new validator.
    server_.add_file(path, "abcdefghij");
    EXPECT_NE(server_.etag_of(path), etag);
    Fault without_validator;
    without_validator.no_validator = true;
    // Even the current tag does not help when the answer carries no validator: the whole file
    // comes back instead of the part.
    server_.add_fault(path, without_validator);
    HttpRequest request;
    request.url = server_.url_for("tolvex.net", path);
    request.range = std::make_pair(qint64(6), qint64(-1));
    request.if_range = server_.etag_of(path);
    HttpResponse bare = net::http_get(request);
    EXPECT_EQ(bare.read_all(), "abcdefghij");  // nothing to match the If-Range against
    EXPECT_FALSE(bare.headers().contains("ETag"));
    EXPECT_FALSE(bare.headers().contains("Last-Modified"));
}

TEST_F(FakeSiteServerTest, EveryNthRequestTakesTheFaultWhateverItsPathAndRateLimitsAreLogged) {
    server_.add_file("/a", "A");
    server_.add_file("/b", "B");
    // The count runs over all paths together, so requests 3 and 6 are limited, both of them for
    // /a. Counted per path, it would have hit requests 5 and 6, the third /b and the third /a.
    server_.add_fault_every(3, Fault::rate_limited(429, "1"));
    QList<int> statuses;
    for (const char* path : {"/a", "/b", "/a", "/b", "/b", "/a", "/a"}) {
        statuses << fetch(server_.url_for("tolvex.net", path)).status;
    }
    EXPECT_EQ(statuses, QList<int>({200, 200, 429, 200, 200, 429, 200}));
    const auto answers = server_.rate_limit_answers();
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers.at(0).path, "/a");
    EXPECT_EQ(answers.at(1).retry_after, "1");
    EXPECT_EQ(answers.at(1).site, "tolvex.net");
}

TEST_F(FakeSiteServerTest, LatencyHoldsNewConnectionsAndEveryAnswer) {
    server_.add_file("/a", "A");
    // A new connection costs 150 ms and each answer 100 ms, so the first request takes at least
    // 250 ms. The second reuses the connection and pays just for the answer; its upper bound of
    // 240 lies below the cost of a new connection.
    server_.set_latency(std::chrono::milliseconds(150), std::chrono::milliseconds(100));
    QElapsedTimer timer;
    timer.start();
    HttpRequest request;
    request.url = server_.url_for("tolvex.net", "/a");
    HttpResponse first = net::http_get(request);
    // The body is read to its end before the close, which leaves the connection free for the
    // second request.
    EXPECT_EQ(first.read_all(), "A");
    first.close();
    EXPECT_GE(timer.restart(), 250);
    HttpResponse second = net::http_get(request);  // the same connection: no handshake
    EXPECT_EQ(second.read_all(), "A");
    const qint64 again = timer.elapsed();
    EXPECT_GE(again, 100);
    EXPECT_LT(again, 240);
    EXPECT_EQ(server_.handshake_count(), 1);
}
