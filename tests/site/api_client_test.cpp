// The API client against the fake site: page fetches, the lazy post listing (plain, page
// ranges, single-post search, manga order), failures, pause, cancellation, cookies, comments.
// The 0.6 s wait between pages is real here, so cases keep to few pages where the page count
// does not matter.

#include "site/api_client.h"
#include "tests/site/qt_printers.h"
#include "tests/support/fake_site_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::FakeSiteServer;
using test_support::Fault;
using test_support::PostJson;
using test_support::Reply;

// The fake site files posts and comments under this service and user pair, and the fixture builds
// its addresses from the same two values. A test that sets posts under one pair and lists another
// would see an empty creator rather than an error.
const QString SERVICE = QStringLiteral("patreon");
const QString USER = QStringLiteral("42");

// Log lines, collected from whichever thread runs the listing.
class LogCollector {
  public:
    // The returned callable keeps a bare pointer to this collector, so the collector has to
    // outlive each listing that logs through it. The tests keep to this by declaring the collector
    // before the PostBatches, or by using the fixture member.
    ApiLogger logger() {
        return [this](const QString& line) {
            {
                // The lock ends with the inner block, before the notify, so a thread woken in
                // wait_for can take the mutex at once instead of blocking on it again.
                std::lock_guard<std::mutex> lock(mutex_);
                lines_ << line;
            }
            added_.notify_all();
        };
    }
    // Hands out a copy made under the lock, so a caller can iterate it or index into it while the
    // listing goes on logging. Two calls may give different snapshots; tests that compare several
    // lines therefore take one copy first.
    QStringList lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Matches a whole line, not a part of one. Use count_starting_with for a prefix, or filter()
    // on lines() for text inside a line.
    bool contains(const QString& line) const { return lines().contains(line); }
    // Waits until the line has been logged; false on time-out.
    bool wait_for(const QString& line, milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first sleep, so a line logged before this call counts
        // and no wake-up can be missed. It reads lines_ directly because the mutex is already
        // held; going through lines() or contains() would lock the same non-recursive mutex twice
        // on one thread.
        return added_.wait_for(lock, timeout, [&] { return lines_.contains(line); });
    }
    int count_starting_with(const QString& prefix) const {
        int n = 0;
        for (const QString& line : lines()) {
            n += line.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

  private:
    // Mutable so that the const readers can lock it. It guards lines_, which the listing's thread
    // appends to while a helper thread of a test may be waiting for a line.
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    QStringList lines_;
};

// Goes through post_id_text rather than reading the JSON field, so a record with a numeric id
// compares like one whose id is text.
QStringList ids_of(const PostBatch& batch) {
    QStringList ids;
    for (const PostRecord& post : batch) {
        ids << post_id_text(post);
    }
    return ids;
}

// GoogleTest builds a new fixture object for every test, so server and log start fresh there.
// Loops over cases inside one test share the server, though: they have to clear recorded requests
// and faults themselves, and most use a collector of their own so that checks on the first, last
// or counted lines see one case.
class ApiClientTest : public ::testing::Test {
  protected:
    QString creator_url(const QString& site = QStringLiteral("tolvex.net")) const {
        return server_.url_for(site, QStringLiteral("/%1/user/%2").arg(SERVICE, USER));
    }
    QString post_url(const QString& post_id) const {
        return server_.url_for(QStringLiteral("tolvex.net"),
                               QStringLiteral("/%1/user/%2/post/%3").arg(SERVICE, USER, post_id));
    }
    // The path carries no query and no host. The server files requests under it, so one lookup
    // returns the requests for every offset, and also those sent to another host name with the
    // same path.
    QString posts_path() const { return FakeSiteServer::posts_path(SERVICE, USER); }
    // Has to match, character for character, the address the client writes into its log lines and
    // error texts, because tests compare those literally. Page n lies at offset (n - 1) * 50, so
    // page 3 is page_url(100).
    QString page_url(int offset) const {
        return server_.url_for(QStringLiteral("tolvex.net"), posts_path()) + QStringLiteral("?o=") +
               QString::number(offset);
    }
    // The address without the offset, for tests that call fetch_posts_paginated directly: that
    // function takes the offset as an argument of its own.
    QString api_base() const { return server_.url_for(QStringLiteral("tolvex.net"), posts_path()); }

    // The offsets of the page requests the server received, in order.
    QStringList requested_offsets() const {
        // Kept as the text found in the query. A retried page appears once per attempt, so {"0",
        // "50", "50"} means page 2 was asked for twice; several tests count retries this way.
        QStringList offsets;
        for (const auto& request : server_.requests_for(posts_path())) {
            offsets << request.query_value(QStringLiteral("o"));
        }
        return offsets;
    }

    // The listing of a download whose failed page requests are asked again after 50 ms, 100 ms
    // and 200 ms instead of 5, 10 and 20 s.
    static net::DownloadNetworkPtr quick_retries() {
        net::DownloadNetwork::Options options;
        // Shortens the first wait and leaves the other options at their defaults. The number of
        // retries is therefore the ordinary one: three after the first attempt, four requests in
        // all.
        options.rate_limits.first_backoff = milliseconds(50);
        return std::make_shared<net::DownloadNetwork>(options);
    }
    // A default argument is evaluated anew at each call, so each listing made here without an
    // explicit network gets its own one. Back-off state from one failing case cannot delay the
    // next.
    static PostBatches quick_listing(const QString& url, const ApiLogger& logger,
                                     bool manga_mode = false, EventFlagPtr cancel = nullptr,
                                     net::DownloadNetworkPtr network = quick_retries()) {
        ApiListingRequest listing(url, logger);
        listing.manga_mode = manga_mode;
        listing.cancellation_event = std::move(cancel);
        listing.network = std::move(network);
        return download_from_api(std::move(listing));
    }

    // Takes the batches by reference because next() advances them, and because tests still ask the
    // same object for ended_on_error() or post_texts() afterwards. The page requests are made
    // inside these next() calls, so faults and flags must be in place before draining.
    static std::vector<PostBatch> drain(PostBatches& batches) {
        std::vector<PostBatch> all;
        while (std::optional<PostBatch> batch = batches.next()) {
            all.push_back(*batch);
        }
        return all;
    }

    // Turns batches into plain sizes, so a test can state its expectation as {50, 50, 20}, which
    // shows both the page cuts and the total.
    static std::vector<int> sizes_of(const std::vector<PostBatch>& batches) {
        std::vector<int> sizes;
        for (const PostBatch& batch : batches) {
            sizes.push_back(batch.size());
        }
        return sizes;
    }

    FakeSiteServer server_;
    LogCollector log_;
};

// --- plain listing -------------------------------------------------------------------------

TEST_F(ApiClientTest, CreatorFeedHandsOverOnePageAtATimeUntilAnEmptyPage) {
    // The offsets list is one longer than the batch list, because a short page does not end the
    // listing. With 120 posts the third page brings 20, the offset still moves on from 100 to 150,
    // and the empty answer there is the end. Exactly 50 posts likewise need a second request. An
    // empty first page gets a different closing line from an empty later one.
    struct Case {
        int posts;
        std::vector<int> batch_sizes;
        QStringList offsets;
        QString last_line;
    };
    const Case cases[] = {
        {120,
         {50, 50, 20},
         {"0", "50", "100", "150"},
         "✅ Reached end of posts (no more content from API at offset 150)."},
        {50, {50}, {"0", "50"}, "✅ Reached end of posts (no more content from API at offset 50)."},
        {0, {}, {"0"}, "😕 No posts found on the first page checked (page 1, offset 0)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posts);
        // The server is shared by the cases, so requests of the previous case would otherwise be
        // counted in this one.
        server_.clear_requests();
        LogCollector log;
        server_.set_posts(SERVICE, USER, test_support::make_posts(c.posts));
        PostBatches batches = download_from_api(ApiListingRequest(creator_url(), log.logger()));
        // Nothing is requested before the first batch is asked for, and each page only when
        // its batch is asked for.
        EXPECT_EQ(server_.request_count(posts_path()), 0);
        std::vector<PostBatch> all;
        // After the n-th batch exactly n requests have arrived, which rules out fetching ahead.
        // The request that finds the empty page happens inside the last next(), the one that
        // returns nothing.
        while (std::optional<PostBatch> batch = batches.next()) {
            all.push_back(*batch);
            EXPECT_EQ(server_.request_count(posts_path()), static_cast<int>(all.size()));
        }
        EXPECT_EQ(sizes_of(all), c.batch_sizes);
        EXPECT_EQ(requested_offsets(), c.offsets);
        ASSERT_FALSE(log.lines().isEmpty());
        EXPECT_EQ(log.lines().last(), c.last_line);
        // A finished listing stays finished: asking again returns nothing and, as the unchanged
        // offsets show, sends nothing.
        EXPECT_FALSE(batches.next().has_value());
        EXPECT_EQ(requested_offsets(), c.offsets);
        // The first and last ids show that the plain listing keeps the order in which the server
        // sends the posts. The page number in the log line is derived from the offset: 100 / 50 +
        // 1 = 3.
        if (c.posts == 120) {
            EXPECT_EQ(ids_of(all[0]).first(), "1");
            EXPECT_EQ(ids_of(all[2]).last(), "120");
            EXPECT_TRUE(log.contains(
                QStringLiteral("   Fetching: %1 (Page approx. 3)").arg(page_url(100))));
            // Every list request names the client and asks for JSON.
            for (const auto& request : server_.requests_for(posts_path())) {
                EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0");
                EXPECT_EQ(request.header("Accept"), "application/json");
                EXPECT_FALSE(request.has_header("Cookie"));
            }
        }
    }
}

TEST_F(ApiClientTest, SuccessivePageRequestsAreAtLeastSixTenthsOfASecondApart) {
    // 60 posts give pages of 50 and 10 and then an empty one, hence three requests and two gaps to
    // measure. The first gap starts from a full page, the second from a short one, so the wait
    // does not depend on how much a page brought.
    server_.set_posts(SERVICE, USER, test_support::make_posts(60));
    PostBatches batches = download_from_api(ApiListingRequest(creator_url(), log_.logger()));
    drain(batches);
    const auto requests = server_.requests_for(posts_path());
    ASSERT_EQ(requests.size(), 3);
    for (int i = 1; i < requests.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<milliseconds>(requests[i].time - requests[i - 1].time);
        // The wait itself is 0.6 s; the clocks of client and server are the same, so only
        // the request's own travel can add to it.
        EXPECT_GE(gap.count(), 595) << "between requests " << i - 1 << " and " << i;
        EXPECT_LT(gap.count(), 1500) << "between requests " << i - 1 << " and " << i;
    }
}

TEST_F(ApiClientTest, PageRangeLimitsTheRequestedPages) {
    // Pages are counted from 1 and both ends are included; an absent value leaves that side open.
    // Start 3 becomes offset (3 - 1) * 50 = 100 and end 4 makes 150 the last offset.
    struct Case {
        std::optional<int> start;
        std::optional<int> end;
        int posts;
        QStringList offsets;
        std::vector<int> batch_sizes;
        QStringList lines;  // expected among the log lines
    };
    // When the end page is reached the listing stops without probing further: with 250 posts,
    // offset 200 would still have content and is not asked for. A start beyond the posts, page 5
    // of 120 posts, costs one request at offset 200, and the closing line names that page rather
    // than page 1.
    const Case cases[] = {
        {3,
         4,
         250,
         {"100", "150"},
         {50, 50},
         {"   Starting from page 3 (calculated offset 100).",
          "✅ Reached specified end page (4) for creator feed. Stopping."}},
        {std::nullopt,
         1,
         120,
         {"0"},
         {50},
         {"✅ Reached specified end page (1) for creator feed. Stopping."}},
        {5,
         std::nullopt,
         120,
         {"200"},
         {},
         {"   Starting from page 5 (calculated offset 200).",
          "😕 No posts found on the first page checked (page 5, offset 200)."}},
        // A start page of 1 is the ordinary start: nothing about it is logged.
        {1, 1, 120, {"0"}, {50}, {"✅ Reached specified end page (1) for creator feed. Stopping."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsets.join(QLatin1Char(',')).toStdString());
        server_.clear_requests();
        LogCollector log;
        server_.set_posts(SERVICE, USER, test_support::make_posts(c.posts));
        ApiListingRequest listing(creator_url(), log.logger());
        listing.start_page = c.start;
        listing.end_page = c.end;
        PostBatches batches = download_from_api(std::move(listing));
        EXPECT_EQ(sizes_of(drain(batches)), c.batch_sizes);
        EXPECT_EQ(requested_offsets(), c.offsets);
        for (const QString& line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString();
        }
        // An absent start and a start of 1 both map to 1 and expect no such line; a later start
        // expects it once, not once per page.
        EXPECT_EQ(log.count_starting_with("   Starting from page"),
                  c.start.value_or(1) > 1 ? 1 : 0);
    }
}

TEST_F(ApiClientTest, PageWithNonObjectEntriesHandsOverOnlyThePosts) {
    // The page becomes post 1, the number 17, post 2, a string: one stray entry lies between the
    // posts and one behind them. The batch must hold the two posts in their order, without gaps or
    // placeholders for the entries left out.
    QJsonArray page = test_support::make_posts(2);
    page.insert(1, 17);
    page.append(QStringLiteral("text"));
    server_.set_posts(SERVICE, USER, page);
    PostBatches batches = download_from_api(ApiListingRequest(creator_url(), log_.logger()));
    const auto all = drain(batches);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(ids_of(all[0]), (QStringList{"1", "2"}));
}

// --- single post ---------------------------------------------------------------------------

TEST_F(ApiClientTest, PostAddressSearchesFromTheFirstPageUntilThePostIsFound) {
    // Post ids start at 1, so index 119 holds post 120. It is replaced by a record whose id is a
    // JSON number. Posts 101 and 120 both lie on the third page, offsets 100 to 149, with 101 as
    // its very first entry.
    QJsonArray posts = test_support::make_posts(150);
    posts[119] = PostJson("0").id_number(120).title("numeric id").json();
    server_.set_posts(SERVICE, USER, posts);

    struct Case {
        QString post_id;
        QString title;
    };
    // The id as text on the page, and as a JSON number that still matches the typed text.
    for (const Case& c : {Case{"101", "Post 101"}, Case{"120", "numeric id"}}) {
        SCOPED_TRACE(c.post_id.toStdString());
        server_.clear_requests();
        LogCollector log;
        // The page range is ignored for a post address.
        ApiListingRequest listing(post_url(c.post_id), log.logger());
        listing.start_page = 2;
        listing.end_page = 2;
        PostBatches batches = download_from_api(std::move(listing));
        // The batch holds the one wanted post, not the page of 50 it was found on, and the listing
        // is over after it.
        const std::optional<PostBatch> batch = batches.next();
        ASSERT_TRUE(batch.has_value());
        ASSERT_EQ(batch->size(), 1);
        EXPECT_EQ(post_id_text(batch->first()), c.post_id);
        EXPECT_EQ(batch->first().value("title").toString(), c.title);
        EXPECT_FALSE(batches.next().has_value());
        // Had the page range been applied, only offset 50 would show here. The search starts at 0
        // instead, goes on past page 2 and stops at the page holding the post, without asking for
        // offset 150.
        EXPECT_EQ(requested_offsets(), (QStringList{"0", "50", "100"}));
        EXPECT_EQ(
            log.lines().first(),
            "⚠️ Page range (start/end page) is ignored when a specific post URL is provided "
            "(searching all pages for the post).");
        EXPECT_EQ(log.lines().last(),
                  QStringLiteral("🎯 Found target post %1 on page 3 (offset 100).").arg(c.post_id));
    }
}

// Ten posts fit on page 1, so the search reads that page, moves on to offset 50 and meets the
// empty page. Two lines report the miss, one from inside the page loop and one from the check
// behind it, so the expected text sits in the last two lines.
TEST_F(ApiClientTest, PostThatDoesNotExistEndsTheSearchAtTheFirstEmptyPage) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(10));
    PostBatches batches = download_from_api(ApiListingRequest(post_url("999"), log_.logger()));
    EXPECT_TRUE(drain(batches).empty());
    EXPECT_EQ(requested_offsets(), (QStringList{"0", "50"}));
    const QStringList lines = log_.lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2],
              "❌ Target post 999 not found after checking all available pages (API returned no "
              "more posts at offset 50).");
    EXPECT_EQ(lines.last(),
              "❌ Target post 999 could not be found after checking all relevant pages (final "
              "check after loop).");
}

// --- failures ------------------------------------------------------------------------------

TEST_F(ApiClientTest, BadAnswersEndTheListingWithTheirLogLines) {
    // 6 + 300 + 7 = 313 bytes, longer than the part of a body that the log quotes. The expected
    // suffix is the first 200 bytes: the opening tag and 194 of the x characters, without the
    // closing tag.
    const QByteArray long_html = "<html>" + QByteArray(300, 'x') + "</html>";
    // Two flows are told apart. Most bad answers abort the paging, and their own line comes last.
    // An HTML answer is handled like an empty page, so the usual closing line for an empty first
    // page follows it and the telling line is the last but one; last_line is filled in for those
    // cases.
    struct Case {
        const char* what;
        Fault fault;
        QString expected_prefix;  // of the deciding log line
        QString expected_suffix;
        QString last_line;  // when the deciding line is not the last one
        int requests = 1;   // a failure on the way is asked again three times
    };
    const QString url = page_url(0);
    // QString::arg replaces every occurrence of its marker, so one arg(url) fills both places in a
    // message that names the address twice. Of these answers only the body cut short is a failure
    // on the way, so it alone is asked for four times; the others are complete answers and are
    // asked for once.
    const Case cases[] = {
        {"404", Fault::status_code(404, "no such creator"),
         QStringLiteral("❌ Error fetching offset 0 from %1: 404 Client Error: Not Found for url: "
                        "%1 (Status: 404, Body: no such creator)\n   Aborting pagination at page 1 "
                        "(offset 0).")
             .arg(url),
         "", QString()},
        {"html with 200", Fault::html_page("<html><body>Hello</body></html>"),
         "⚠️ Unexpected content type from API: text/html",
         ". Body: <html><body>Hello</body></html>",
         "😕 No posts found on the first page checked (page 1, offset 0)."},
        {"long html", Fault::html_page(long_html),
         "⚠️ Unexpected content type from API: text/html",
         ". Body: " + QString::fromLatin1(long_html.left(200)),
         "😕 No posts found on the first page checked (page 1, offset 0)."},
        {"json object", Fault::content(R"({"error": "rate limited"})"),
         "❌ API Error: Expected list of posts, got object at page 1 (offset 0).", "", QString()},
        {"json string", Fault::content(R"("busy")"),
         "❌ API Error: Expected list of posts, got string at page 1 (offset 0).", "", QString()},
        {"broken json", Fault::content(R"([{"id": "1", )"),
         QStringLiteral("❌ Error decoding JSON from offset 0 (%1): ").arg(url),
         R"(. Response text: [{"id": "1", )"
         "\n   Aborting pagination at page 1 (offset 0).",
         QString()},
        {"blank json body", Fault::content("  "),
         QStringLiteral("❌ Error decoding JSON from offset 0 (%1): ").arg(url),
         ". Response text:   \n   Aborting pagination at page 1 (offset 0).", QString()},
        {"body cut short", Fault::cut_short(5),
         QStringLiteral("❌ Error fetching offset 0 from %1: Response ended prematurely").arg(url),
         "\n   Aborting pagination at page 1 (offset 0).", QString(), 4},
    };
    server_.set_posts(SERVICE, USER, test_support::make_posts(30));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear_faults();
        server_.clear_requests();
        // The fault carries no condition and no count, so it also meets the retries. The body cut
        // short depends on that: all four attempts must fail for the listing to give up.
        server_.add_fault(posts_path(), c.fault);
        LogCollector log;
        PostBatches batches = quick_listing(creator_url(), log.logger());
        EXPECT_TRUE(drain(batches).empty());
        // None of these is the end of the posts: the posts behind the bad answer were never seen.
        EXPECT_TRUE(batches.ended_on_error());
        EXPECT_EQ(requested_offsets().size(), c.requests);
        EXPECT_EQ(requested_offsets().filter("0").size(), c.requests);
        const QStringList lines = log.lines();
        // Guards the index size() - 2 below, which an HTML case uses.
        ASSERT_GE(lines.size(), 2);
        const QString deciding = c.last_line.isEmpty() ? lines.last() : lines[lines.size() - 2];
        EXPECT_TRUE(deciding.startsWith(c.expected_prefix)) << deciding.toStdString();
        EXPECT_TRUE(deciding.endsWith(c.expected_suffix)) << deciding.toStdString();
        if (!c.last_line.isEmpty()) {
            EXPECT_EQ(lines.last(), c.last_line);
        }
    }
}

// The fault is tied to offset 50, so page 1 succeeds and its batch is already with the caller when
// page 2 fails for good. The listing then stops there: it does not skip the failing page and go on
// with offset 100, which would leave a silent hole.
TEST_F(ApiClientTest, FailureOnALaterPageKeepsTheBatchesAlreadyHandedOver) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(120));
    server_.add_fault(posts_path(),
                      Fault::status_code(500, "oops").when(test_support::query_is("o", "50")));
    PostBatches batches = quick_listing(creator_url(), log_.logger());
    EXPECT_EQ(sizes_of(drain(batches)), std::vector<int>{50});
    // The failing page was asked for four times in all.
    EXPECT_EQ(requested_offsets(), (QStringList{"0", "50", "50", "50", "50"}));
    EXPECT_TRUE(log_.lines().last().endsWith(
        "(Status: 500, Body: oops)\n   Aborting pagination at page 2 (offset 50)."))
        << log_.lines().last().toStdString();
}

// A page that comes back as HTML (a maintenance or guard page) ends the listing where it stands,
// as an empty page would, but as an error: the posts after it are missing. A real empty page
// is the plain end.
TEST_F(ApiClientTest, AnHtmlPageOnTheWayEndsTheListingOnAnError) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(120));
    // Both modes are run with and without the fault. Manga mode collects first and hands over
    // later, yet a bad second page must leave it with the same 50 posts as the feed. The runs
    // without a fault show that the error mark comes from the HTML answer and not from the
    // ordinary end.
    struct Case {
        const char* what;
        bool html_on_second_page;
        bool manga;
        std::vector<int> batch_sizes;
        bool ended_on_error;
    };
    const Case cases[] = {
        {"feed, html on page 2", true, false, {50}, true},
        {"manga, html on page 2", true, true, {50}, true},
        {"feed, no fault", false, false, {50, 50, 20}, false},
        {"manga, no fault", false, true, {50, 50, 20}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear_faults();
        if (c.html_on_second_page) {
            server_.add_fault(posts_path(),
                              Fault::html_page().when(test_support::query_is("o", "50")));
        }
        LogCollector log;
        PostBatches batches = quick_listing(creator_url(), log.logger(), c.manga);
        EXPECT_EQ(sizes_of(drain(batches)), c.batch_sizes);
        EXPECT_EQ(batches.ended_on_error(), c.ended_on_error);
        // One warning, not four: an HTML answer is a complete answer and is not asked for again.
        EXPECT_EQ(log.lines().filter("⚠️ Unexpected content type from API: text/html").size(),
                  c.html_on_second_page ? 1 : 0);
    }
}

TEST_F(ApiClientTest, UnrecognisedAddressOrEarlyCancelRequestsNothing) {
    // Set before any listing exists, so the check at the very start is what meets it, not one in
    // the page loop. The other case passes no flag at all, which the listing accepts as never
    // cancelled.
    auto cancelled = std::make_shared<EventFlag>();
    cancelled->set();
    struct Case {
        QString url;
        EventFlagPtr cancel;
        QString line;
    };
    const QString other = server_.url_for("other.localhost", "/patreon/user/42");
    const Case cases[] = {
        {other, nullptr,
         QStringLiteral("❌ Invalid URL or could not extract service/user: %1").arg(other)},
        {creator_url(), cancelled, "   Download_from_api cancelled at start."},
    };
    for (const Case& c : cases) {
        for (const bool manga : {false, true}) {
            LogCollector log;
            ApiListingRequest listing(c.url, log.logger());
            listing.manga_mode = manga;
            listing.cancellation_event = c.cancel;
            PostBatches batches = download_from_api(std::move(listing));
            EXPECT_FALSE(batches.next().has_value());
            // Compares the whole log, so an additional line such as a mode announcement would fail
            // here as well. The refusal has to come before any other work, in both modes.
            EXPECT_EQ(log.lines(), QStringList{c.line});
        }
    }
    // Counts requests to any path over all four runs; the loop leaves the server's record
    // uncleared on purpose of this total.
    EXPECT_EQ(server_.requests().size(), 0);
}

// --- manga mode ----------------------------------------------------------------------------

TEST_F(ApiClientTest, MangaModeFetchesEverythingAndHandsItOverOldestFirst) {
    // Dates run in whole hours from this base, so post 1001 is at 01:00 on January 1 and post 1055
    // at 07:00 on January 3. Post 100, added at 00:30, must land just before 1001.
    const QDateTime base(QDate(2023, 1, 1), QTime(0, 0), Qt::UTC);
    const auto at = [&base](int hours) { return base.addSecs(hours * 3600).toString(Qt::ISODate); };
    // Pages come newest first, as the API sends them.
    QJsonArray posts;
    posts.append(PostJson("10").published("2024-06-01T00:00:00").json());  // same date as 9
    posts.append(PostJson("9").published("2024-06-01T00:00:00").json());
    posts.append(PostJson("xyz").json());  // no date, no number
    for (int i = 55; i >= 1; --i) {
        posts.append(PostJson(QString::number(1000 + i)).published(at(i)).json());
    }
    posts.append(PostJson("abc").json());                // no date, no number
    posts.append(PostJson("200").published("").json());  // no date at all
    posts.append(PostJson("100").published("").added("2023-01-01T00:30:00").json());
    // 3 + 55 + 3 posts. The count matters for what follows: 61 is more than one page, so the sort
    // has to work across pages, and it gives batches of 50 and 11.
    ASSERT_EQ(posts.size(), 61);
    server_.set_posts(SERVICE, USER, posts);

    ApiListingRequest listing(creator_url(), log_.logger());
    listing.manga_mode = true;
    PostBatches batches = download_from_api(std::move(listing));
    // This first call does the whole fetch and the sort, which is why the offsets are looked at
    // before the second call is made. The later batches are cut from the sorted list.
    const std::optional<PostBatch> first = batches.next();
    // Every page before the first batch.
    EXPECT_EQ(requested_offsets(), (QStringList{"0", "50", "100"}));
    ASSERT_TRUE(first.has_value());
    const std::optional<PostBatch> second = batches.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(batches.next().has_value());
    EXPECT_EQ(first->size(), 50);
    EXPECT_EQ(second->size(), 11);

    // The first sort key is the date, the second the id as a number. The undated posts take the
    // earliest date and come first; among them "xyz" and "abc" count as 0 and 200 as itself. Post
    // 100 has the smaller number but follows 200, because its added date is later than the
    // default.
    QStringList expected = {"xyz", "abc", "200", "100"};  // equal keys keep fetch order
    for (int i = 1; i <= 55; ++i) {
        expected << QString::number(1000 + i);
    }
    expected << "9"
             << "10";  // equal dates: by number, not by text
    EXPECT_EQ(ids_of(*first) + ids_of(*second), expected);

    const QStringList lines = log_.lines();
    EXPECT_EQ(lines.first(),
              "   Manga Mode: Fetching posts to sort by date (oldest processed first)...");
    EXPECT_TRUE(lines.contains("✅ Reached end of posts (Manga Mode fetch all)."));
    EXPECT_TRUE(lines.contains(
        "   Manga Mode: Fetched 61 total posts. Sorting by publication date (oldest first)..."));
    // One warning per record concerned.
    const QStringList warnings = lines.filter("⚠️");
    EXPECT_EQ(
        warnings,
        (QStringList{
            "    ⚠️ Post ID xyz missing both 'published' and 'added' dates. Placing at start "
            "of sort (using default earliest date).",
            "    ⚠️ Post ID 'xyz' is not a valid integer for secondary sorting, using 0.",
            "    ⚠️ Post ID abc missing both 'published' and 'added' dates. Placing at start "
            "of sort (using default earliest date).",
            "    ⚠️ Post ID 'abc' is not a valid integer for secondary sorting, using 0.",
            "    ⚠️ Post ID 200 missing both 'published' and 'added' dates. Placing at start "
            "of sort (using default earliest date).",
            "    ⚠️ Post ID 100 missing 'published' date, using 'added' date "
            "'2023-01-01T00:30:00' for primary sorting.",
        }));
}

// An API that ignores the offset sends its first page again and again. The page that repeats
// the one before it ends the listing with a warning; manga mode sorts and hands over what it
// collected, keeping of each record only the fields the download reads. (Should the listing go
// on regardless, the sixth request cancels it, so the test ends either way.)
TEST_F(ApiClientTest, PageRepeatingThePreviousOneEndsTheListing) {
    // The handler stays in the fixture's server, which outlives the locals of this test, so it
    // shares ownership of the flag and the counter instead of referring to them. The counter is
    // atomic because the server may answer on a thread other than the test's.
    auto cancel = std::make_shared<EventFlag>();
    auto pages_served = std::make_shared<std::atomic<int>>(0);
    QJsonArray page;
    // id % 28 + 1 stays within 1 to 28, valid days of January: id 1 gives "02", id 28 gives "01"
    // and id 50 gives "23". The embed field stands for data the manga listing drops and the plain
    // one keeps.
    for (int id = 1; id <= 50; ++id) {
        page.append(
            PostJson(QString::number(id))
                .published(
                    QStringLiteral("2024-01-%1T00:00:00").arg(id % 28 + 1, 2, 10, QLatin1Char('0')))
                .set("embed", QJsonObject{{"html", QString(200, 'x')}})
                .json());
    }
    // Serialised once, so every answer is the same whatever offset was asked for.
    const QByteArray body = QJsonDocument(page).toJson(QJsonDocument::Compact);
    server_.set_handler(posts_path(),
                        [cancel, pages_served, body](const test_support::RecordedRequest&) {
                            // A run that passes makes two requests, so the limit of six is out of
                            // its reach.
                            if (++*pages_served >= 6) {
                                cancel->set();
                            }
                            return Reply::json(body);
                        });
    for (const bool manga : {false, true}) {
        SCOPED_TRACE(manga ? "manga mode" : "plain listing");
        server_.clear_requests();
        *pages_served = 0;
        LogCollector log;
        ApiListingRequest listing(creator_url(), log.logger());
        listing.manga_mode = manga;
        listing.cancellation_event = cancel;
        PostBatches batches = download_from_api(std::move(listing));
        const std::vector<PostBatch> all = drain(batches);
        // An untouched flag proves that the listing ended by noticing the repeat, not through the
        // emergency stop in the handler.
        EXPECT_FALSE(cancel->is_set());
        EXPECT_EQ(requested_offsets(), (QStringList{"0", "50"}));
        // The repeated page is dropped: a listing that handed it over before noticing would give
        // {50, 50}, and the same posts would be processed twice.
        ASSERT_EQ(sizes_of(all), std::vector<int>{50});
        const QString warning =
            manga
                ? "⚠️ Manga Mode: Page 2 (offset 50) repeats the posts of the page before it: "
                  "the API is not moving on through the list. Stopping the fetch."
                : "⚠️ Page 2 (offset 50) repeats the posts of the page before it: the API is "
                  "not moving on through the list. Stopping here.";
        EXPECT_TRUE(log.contains(warning)) << log.lines().join('\n').toStdString();
        EXPECT_EQ(all[0].first().contains("embed"), !manga);
        EXPECT_TRUE(all[0].first().contains("published"));
        // If the emergency stop did fire, the flag must not carry over and cancel the next mode at
        // its start.
        cancel->clear();
    }
}

TEST_F(ApiClientTest, MangaModeFailureOnThirdPageStillHandsOverWhatWasCollected) {
    const QDateTime base(QDate(2023, 1, 1), QTime(0, 0), Qt::UTC);
    QJsonArray posts;
    // Newest first, the pages hold posts 120 to 71, 70 to 21 and 20 to 1. The third page fails, so
    // the oldest twenty are missing and the sorted result runs from 21 to 120.
    for (int i = 120; i >= 1; --i) {  // newest first
        posts.append(PostJson(QString::number(i))
                         .published(base.addSecs(i * 60).toString(Qt::ISODate))
                         .json());
    }
    server_.set_posts(SERVICE, USER, posts);
    server_.add_fault(posts_path(),
                      Fault::status_code(503, "busy").when(test_support::query_is("o", "100")));
    PostBatches batches = quick_listing(creator_url(), log_.logger(), /*manga_mode=*/true);
    const auto all = drain(batches);
    EXPECT_EQ(requested_offsets(), (QStringList{"0", "50", "100", "100", "100", "100"}));
    ASSERT_EQ(sizes_of(all), (std::vector<int>{50, 50}));
    // Posts 120..21 were fetched; oldest first is 21..120.
    EXPECT_EQ(ids_of(all[0]).first(), "21");
    EXPECT_EQ(ids_of(all[1]).last(), "120");
    // Retries log their own lines with a warning sign, so the four failed attempts leave a single
    // error line, written when the fetch gives up.
    const QStringList failures = log_.lines().filter("❌");
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].startsWith(
        QStringLiteral("❌ Error fetching offset 100 from %1: 503 ").arg(page_url(100))))
        << failures[0].toStdString();
    EXPECT_TRUE(
        failures[0].endsWith(" (Status: 503, Body: busy)\n   Aborting manga mode pagination."))
        << failures[0].toStdString();
    EXPECT_TRUE(log_.contains(
        "   Manga Mode: Fetched 100 total posts. Sorting by publication date (oldest first)..."));
}

TEST_F(ApiClientTest, MangaModePageRange) {
    // Unlike the plain listing, manga mode logs its start page even when that is 1. The second
    // case ends on the empty page 2 before its end page 3 is reached, and the third starts behind
    // the posts, at offset (4 - 1) * 50 = 150, and so has nothing to sort or hand over.
    struct Case {
        std::optional<int> start;
        std::optional<int> end;
        int posts;
        QStringList offsets;
        int handed_over;
        QStringList lines;
    };
    const Case cases[] = {
        {2,
         2,
         120,
         {"50"},
         50,
         {"   Manga Mode: Starting fetch from page 2 (offset 50).",
          "   Manga Mode: Will fetch up to page 2.",
          "   Manga Mode: Reached specified end page (2). Stopping post fetch."}},
        {1,
         3,
         10,
         {"0", "50"},
         10,
         {"   Manga Mode: Starting fetch from page 1 (offset 0).",
          "✅ Reached end of posts (Manga Mode fetch all)."}},
        {4,
         5,
         10,
         {"150"},
         0,
         {"✅ Reached end of posts (Manga Mode fetch all).",
          "   Manga Mode: No posts found within the specified page range (4-5)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsets.join(QLatin1Char(',')).toStdString());
        server_.clear_requests();
        server_.set_posts(SERVICE, USER, test_support::make_posts(c.posts));
        LogCollector log;
        ApiListingRequest listing(creator_url(), log.logger());
        listing.start_page = c.start;
        listing.end_page = c.end;
        listing.manga_mode = true;
        PostBatches batches = download_from_api(std::move(listing));
        int handed_over = 0;
        for (const PostBatch& batch : drain(batches)) {
            handed_over += batch.size();
        }
        EXPECT_EQ(handed_over, c.handed_over);
        EXPECT_EQ(requested_offsets(), c.offsets);
        for (const QString& line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString();
        }
    }
}

// While the manga listing collects every page, a post's text is kept only when the download
// reads it, and then in a temporary file beside the download that has no name on disk; a post
// restored for processing gets its text back whole (a number stays a number), and posts
// without text stay so.
TEST_F(ApiClientTest, MangaModeKeepsPostTextsOnlyWhenReadAndOutsideMemory) {
    // Chosen so that lengths differ by encoding: 300,009 UTF-16 units, but 600,011 bytes as UTF-8,
    // since each é takes two bytes and the emoji four, as against a pair of units. Storing or
    // reading back with the wrong kind of length would cut or garble the text.
    const QString long_text = "<p>" + QString(300000, QChar(0x00E9)) + "🙂</p>";
    QJsonArray posts;
    // 60 posts make two pages, so texts of more than one page are in the store at once. The
    // seconds are i % 60 to stay valid, which puts post 60 at 00, ahead of post 1. The contents
    // are checked by id, so this order does not matter to the test.
    for (int i = 60; i >= 1; --i) {
        QJsonObject post =
            PostJson(QString::number(i))
                .published(
                    QStringLiteral("2024-01-01T00:00:%1").arg(i % 60, 2, 10, QLatin1Char('0')))
                .content(i == 7 ? long_text : QStringLiteral("<b>post %1</b>").arg(i))
                .json();
        // A number is not text to be moved out: it stays in the record and must come back as the
        // same JSON number.
        if (i == 3) {
            post.insert("content", 12.5);
        }
        // Distinguishes a missing field from an empty one; restoring such a post must not create
        // the field.
        if (i == 4) {
            post.remove("content");
        }
        posts.append(post);
    }
    server_.set_posts(SERVICE, USER, posts);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "text read" : "text not read");
        // A listing with its own setting per round, over the same folder. Leftovers of the first
        // round would be seen by the folder check in the second.
        ApiListingRequest listing(creator_url(), log_.logger());
        listing.manga_mode = true;
        listing.keep_post_text = keep;
        listing.post_text_folder = folder.path();
        PostBatches batches = download_from_api(std::move(listing));
        std::map<QString, QJsonValue> contents;
        int referred = 0;
        for (const PostBatch& batch : drain(batches)) {
            // Nothing of the texts is to be seen in the folder while the batches are handed out.
            EXPECT_TRUE(QDir(folder.path())
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                            .isEmpty());
            // Copied by value because restore() writes the text back into the record. The count of
            // references is taken before that, while the content field still holds an object
            // instead of the text.
            for (PostRecord post : batch) {
                // A kept text is referred to until the post is restored for its processing.
                referred += post.value("content").isObject() ? 1 : 0;
                // There is a store only when texts are kept, so the pointer is null in the second
                // round. The store is reached through the batches, which is why they are still
                // alive while posts are restored.
                if (batches.post_texts()) {
                    EXPECT_TRUE(batches.post_texts()->restore(post));
                }
                contents[post_id_text(post)] = post.value("content");
            }
        }
        // 60 posts less the number in post 3 and the missing field in post 4 leave 58 texts.
        EXPECT_EQ(referred, keep ? 58 : 0);  // every text but the number and the absent one
        EXPECT_EQ(batches.post_texts() != nullptr, keep);
        ASSERT_EQ(contents.size(), 60u);
        for (const auto& [id, content] : contents) {
            const int n = id.toInt();
            // When texts are not kept the field is gone from every record, including the number in
            // post 3, which is why this branch comes before the one for that post.
            if (!keep || n == 4) {
                EXPECT_TRUE(content.isUndefined()) << id.toStdString();
            } else if (n == 3) {
                EXPECT_EQ(content, QJsonValue(12.5));
            } else if (n == 7) {
                EXPECT_EQ(content.toString(), long_text);
            } else {
                EXPECT_EQ(content.toString(), QStringLiteral("<b>post %1</b>").arg(n));
            }
        }
    }
}

// --- comments ------------------------------------------------------------------------------

TEST_F(ApiClientTest, CommentsFetch) {
    // fetch_post_comments takes a host with its port and builds the address itself, so the
    // expected URL is put together here from the same host and path, to be compared with the log
    // and the error texts.
    const QString comments_path = FakeSiteServer::comments_path(SERVICE, USER, "7");
    const QString host = QStringLiteral("tolvex.net.localhost:%1").arg(server_.port());
    const QString url = QStringLiteral("https://%1%2").arg(host, comments_path);
    QJsonArray comments;
    comments.append(QJsonObject{{"content", "<p>nice drawing of Barret</p>"}});
    server_.set_comments(SERVICE, USER, "7", comments);
    const RequestHeaders headers = {{"User-Agent", "Mozilla/5.0"}, {"Referer", "https://x/"}};

    // The trailing arguments are the cancel flag, the pause flag and the cookies; null flags mean
    // the fetch cannot be cancelled or paused.
    ApiResult result = fetch_post_comments(host, SERVICE, USER, "7", headers, log_.logger(),
                                           nullptr, nullptr, std::nullopt);
    // The streamed part is evaluated only if the check fails, so the error is read only when there
    // is one.
    ASSERT_TRUE(result.ok()) << result.error->toStdString();
    EXPECT_EQ(result.value.toArray(), comments);
    EXPECT_EQ(log_.lines(), QStringList{"   Fetching comments: " + url});
    ASSERT_EQ(server_.request_count(comments_path), 1);
    EXPECT_EQ(server_.requests_for(comments_path)[0].header("Referer"), "https://x/");

    struct Case {
        const char* what;
        Fault fault;
        bool ok;
        QString text;  // the failure text, or the warning line for a wrong content type
    };
    // An HTML answer counts as a post without comments: the result is ok, the list is empty and a
    // warning is logged. A refused request and unreadable JSON are failures, and their text comes
    // back in the result for the caller to report.
    const Case cases[] = {
        {"404", Fault::status_code(404, "gone"), false,
         QStringLiteral("Error fetching comments for post 7 from %1: 404 Client Error: Not Found "
                        "for url: %1 (Status: 404, Body: gone)")
             .arg(url)},
        {"html", Fault::html_page("<p>login</p>"), true,
         "⚠️ Unexpected content type from comments API: text/html"},
        {"broken json", Fault::content("[{"), false,
         QStringLiteral("Error decoding JSON from comments API for post 7 (%1): ").arg(url)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear_faults();
        server_.add_fault(comments_path, c.fault);
        LogCollector log;
        result = fetch_post_comments(host, SERVICE, USER, "7", headers, log.logger(), nullptr,
                                     nullptr, std::nullopt);
        EXPECT_EQ(result.ok(), c.ok);
        // A failure must not look like a cancellation, since both leave the result without
        // comments.
        EXPECT_FALSE(result.is_cancellation());
        if (c.ok) {
            EXPECT_EQ(result.value.toArray(), QJsonArray());
            EXPECT_TRUE(log.lines().last().startsWith(c.text)) << log.lines().last().toStdString();
            EXPECT_TRUE(log.lines().last().endsWith(". Body: <p>login</p>"));
        } else {
            EXPECT_TRUE(result.error->startsWith(c.text)) << result.error->toStdString();
        }
    }
}

// --- pages asked again ---------------------------------------------------------------------

// A page refused for a while (rate limits, server errors, a broken connection) is asked again,
// and the whole creator is still listed; a 4xx other than 429 still ends the listing at once.
TEST_F(ApiClientTest, APageThatFailsOnTheWayIsAskedAgainBeforeTheListingEnds) {
    // Two refusals are fewer than the three retries allowed, so the third request for offset 50
    // succeeds. The expected offsets show 50 three times and then go on to 100 and 150 as if
    // nothing had happened.
    struct Case {
        const char* what;
        Fault fault;   // applies to the second page, twice
        QString line;  // a line the wait or the retry logs
    };
    const Case cases[] = {
        {"503 with Retry-After", Fault::rate_limited(503, "1"),
         QStringLiteral("[Fetcher] ⏳ tolvex.net.localhost asked to wait 1 s (HTTP 503); all "
                        "requests to it wait.")},
        {"429 without Retry-After", Fault::rate_limited(429, QByteArray()),
         QStringLiteral("[Fetcher] ⏳ tolvex.net.localhost asked to wait 1 s (HTTP 429); all "
                        "requests to it wait.")},
        {"bare 503", Fault::status_code(503, "busy"),
         QStringLiteral("[Fetcher]    ⚠️ Error fetching offset 50 from %1: 503 Server Error: "
                        "Service Unavailable for url: %1 (Status: 503, Body: busy) Asking again "
                        "in 1 s (retry 1/3).")
             .arg(page_url(50))},
        {"connection reset", Fault::connection_reset(),
         "[Fetcher]    ⚠️ Error fetching offset 50"},
    };
    server_.set_posts(SERVICE, USER, test_support::make_posts(120));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear_faults();
        server_.clear_requests();
        // The table is const, so the conditions are put on a copy: only offset 50, and only its
        // first two requests.
        Fault fault = c.fault;
        server_.add_fault(posts_path(), fault.when(test_support::query_is("o", "50")).first(2));
        LogCollector log;
        // Puts a mark before every line. The lines about waiting and asking again must carry it
        // too, which shows that they go through the logger of this listing and not to some other
        // place.
        const ApiLogger prefixed = [&log](const QString& line) {
            log.logger()(QStringLiteral("[Fetcher] ") + line);
        };
        // Bare 429s back off from 50 ms here, kept to the shortest wait of 1 s.
        PostBatches batches = quick_listing(creator_url(), prefixed);
        EXPECT_EQ(sizes_of(drain(batches)), (std::vector<int>{50, 50, 20}));
        EXPECT_EQ(requested_offsets(), (QStringList{"0", "50", "50", "50", "100", "150"}));
        const QStringList lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(c.line);
        })) << lines.join('\n').toStdString();
        // A failure that a retry made good stays a warning. An error line would tell the user that
        // posts are missing when all 120 arrived.
        EXPECT_TRUE(lines.filter("❌").isEmpty());
    }

    // Refused for good: asked once, the listing ends as before.
    server_.clear_faults();
    server_.clear_requests();
    // A 403 is a final answer. The fault has no count, so a mistaken retry would show up as
    // further requests for offset 50.
    server_.add_fault(posts_path(),
                      Fault::status_code(403, "no").when(test_support::query_is("o", "50")));
    PostBatches batches = quick_listing(creator_url(), log_.logger());
    EXPECT_EQ(sizes_of(drain(batches)), std::vector<int>{50});
    EXPECT_EQ(requested_offsets(), (QStringList{"0", "50"}));
}

// The waits between attempts hold while paused and end at once on cancel; comments are asked
// again like pages.
// A page whose server presents a certificate that cannot be trusted is not asked again: the
// listing ends on the first refusal, with its reason.
TEST_F(ApiClientTest, APageBehindAnUntrustedCertificateIsNotAskedAgain) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(3));
    // Trust is set through a free function, not on the listing's own network, so the change
    // reaches beyond this listing and has to be undone. It must be in force while draining,
    // because the connection is made there and not when the listing is created.
    net::add_trusted_ca_file(QString());
    PostBatches batches = quick_listing(creator_url(), log_.logger());
    const std::vector<PostBatch> all = drain(batches);
    // Put back right after draining, ahead of the checks, because the other tests need the fake
    // site's certificate to be trusted.
    net::add_trusted_ca_file(FakeSiteServer::ca_file());
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(batches.ended_on_error());
    // Attempts are counted in the log rather than at the server: the client turns away during the
    // TLS handshake, before any HTTP request is sent that the server could record.
    EXPECT_EQ(log_.count_starting_with("   Fetching: "), 1)
        << log_.lines().join('\n').toStdString();
    for (const QString& line : log_.lines()) {
        EXPECT_FALSE(line.contains("Asking again")) << line.toStdString();
    }
    EXPECT_EQ(log_.count_starting_with("❌ Error fetching offset 0 from "), 1)
        << log_.lines().join('\n').toStdString();
}

// Three parts in a row on one server: a retry that succeeds, a retry held back by a pause, and a
// wait ended by a cancel. The first two use comments, the third a page of posts.
TEST_F(ApiClientTest, RetriesOfPagesAndCommentsHonourPauseAndCancel) {
    const QString comments_path = FakeSiteServer::comments_path(SERVICE, USER, "7");
    const QString host = QStringLiteral("tolvex.net.localhost:%1").arg(server_.port());
    server_.set_comments(SERVICE, USER, "7", QJsonArray{QJsonObject{{"content", "hi"}}});
    server_.add_fault(comments_path, Fault::status_code(502).first(1));
    // The fetch functions take the network as a plain pointer, so this owner has to live until the
    // last call that uses it.
    auto network = quick_retries();
    ApiResult result = fetch_post_comments(host, SERVICE, USER, "7", {}, log_.logger(), nullptr,
                                           nullptr, std::nullopt, network.get());
    ASSERT_TRUE(result.ok()) << result.error->toStdString();
    EXPECT_EQ(result.value.toArray().size(), 1);
    EXPECT_EQ(server_.request_count(comments_path), 2);
    EXPECT_EQ(log_.count_starting_with("   Fetching comments: "), 2);

    // Paused during the wait before the retry: the retry goes out only after the resume.
    server_.clear_requests();
    // Added again because the earlier fault applied to one request and is used up.
    server_.add_fault(comments_path, Fault::status_code(502).first(1));
    auto pause = std::make_shared<EventFlag>();
    // Waits until the failing request has reached the server before pausing, so the pause falls
    // after the first attempt. A pause set earlier would hold back the first request instead of
    // the retry.
    std::thread late_resumer([&] {
        server_.wait_for_requests(comments_path, 1, std::chrono::seconds(10));
        pause->set();
        // Nobody sets this temporary flag, so waiting on it is a plain sleep of 700 ms.
        EventFlag().wait_for(milliseconds(700));
        pause->clear();
    });
    result = fetch_post_comments(host, SERVICE, USER, "7", {}, log_.logger(), nullptr, pause,
                                 std::nullopt, network.get());
    late_resumer.join();
    EXPECT_TRUE(result.ok());
    const auto seen = server_.requests_for(comments_path);
    ASSERT_EQ(seen.size(), 2);
    // The pause lasts 700 ms; the limit leaves 100 ms for the time between the first request and
    // the setting of the flag and for timer differences.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(seen.at(1).time - seen.at(0).time).count(),
              600);

    // Cancelled during the wait: a cancellation, without another request.
    server_.clear_requests();
    server_.add_fault(posts_path(), Fault::status_code(500).first(1));
    auto cancel = std::make_shared<EventFlag>();
    net::DownloadNetwork::Options slow;  // the real back-off: 5 s before the retry
    std::thread canceller([&] {
        server_.wait_for_requests(posts_path(), 1, std::chrono::seconds(10));
        cancel->set();
    });
    const auto before = steady_clock::now();
    // The temporary network lives until the end of this full expression, so the pointer stays
    // valid for the whole call.
    result =
        fetch_posts_paginated(api_base(), api_list_headers(), 0, log_.logger(), cancel, nullptr,
                              std::nullopt, std::make_shared<net::DownloadNetwork>(slow).get());
    canceller.join();
    EXPECT_TRUE(result.is_cancellation()) << result.error.value_or("ok").toStdString();
    // Well below the 5 s back-off, so returning within 3 s shows that the cancel broke off the
    // wait rather than being noticed at its end.
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - before).count(), 3000);
    EXPECT_EQ(server_.request_count(posts_path()), 1);
}

// --- cookies -------------------------------------------------------------------------------

TEST_F(ApiClientTest, CookiesGoWithEveryPageRequestToTheSiteOnly) {
    QTemporaryDir app_dir;
    ASSERT_TRUE(app_dir.isValid());
    server_.set_posts(SERVICE, USER, test_support::make_posts(3));

    // Typed cookie text, read once for the whole listing (the application directory must be
    // known for the listing to use cookies at all).
    ApiListingRequest listing(creator_url(), log_.logger());
    listing.use_cookie = true;
    listing.cookie_text = "session=TOPSECRET; theme=dark";
    listing.app_base_dir = app_dir.path();
    PostBatches batches = download_from_api(std::move(listing));
    EXPECT_EQ(sizes_of(drain(batches)), std::vector<int>{3});
    const auto requests = server_.requests_for(posts_path());
    // Three posts take two requests, the page itself and the empty one behind it. Both must carry
    // the cookies, while the line announcing them appears once, because the text is read once per
    // listing.
    ASSERT_EQ(requests.size(), 2);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.cookie().contains("session=TOPSECRET"))
            << request.cookie().toStdString();
        EXPECT_TRUE(request.cookie().contains("theme=dark"));
    }
    EXPECT_EQ(log_.count_starting_with("   🍪 Using cookies from UI text input."), 1);
    // Cookie values are credentials, so none may reach the log, whatever line it would be in.
    for (const QString& line : log_.lines()) {
        EXPECT_FALSE(line.contains("TOPSECRET")) << line.toStdString();
    }

    // Without the application directory the listing sends none.
    server_.clear_requests();
    ApiListingRequest without_dir(creator_url(), log_.logger());
    without_dir.use_cookie = true;
    without_dir.cookie_text = "session=TOPSECRET";
    batches = download_from_api(std::move(without_dir));
    drain(batches);
    for (const auto& request : server_.requests_for(posts_path())) {
        EXPECT_FALSE(request.has_header("Cookie"));
    }

    // A host outside the sites never gets them, even when the caller hands them over.
    server_.clear_requests();
    // Calls the page fetch directly with ready-made cookies, bypassing the listing's own rules.
    // This shows that the decision by host is made in the fetch itself.
    const net::CookieMap cookies{{"session", "TOPSECRET"}};
    // Same path on another host name, so both requests are recorded under one path and can be
    // compared in the order sent.
    const QString other_base = server_.url_for("other.localhost", posts_path());
    ApiResult other = fetch_posts_paginated(other_base, api_list_headers(), 0, log_.logger(),
                                            nullptr, nullptr, cookies);
    ApiResult site = fetch_posts_paginated(api_base(), api_list_headers(), 0, log_.logger(),
                                           nullptr, nullptr, cookies);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(site.ok());
    const auto sent = server_.requests_for(posts_path());
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].site, "other");
    EXPECT_FALSE(sent[0].has_header("Cookie"));
    EXPECT_EQ(sent[1].cookie(), "session=TOPSECRET");
}

// --- pause and cancellation (flags set from other threads) ---------------------------------

using ApiListingConcurrency = ApiClientTest;

// The suite name is an alias of the fixture class. GoogleTest takes the suite name from the first
// argument, so these tests share the fixture but can be selected by a filter of their own. With 70
// posts the pages are 50, 20 and an empty one, and the pause falls between the first two.
TEST_F(ApiListingConcurrency, PauseHoldsRequestsAndResumeContinuesAtTheSameOffset) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(70));
    auto pause = std::make_shared<EventFlag>();
    auto cancel = std::make_shared<EventFlag>();
    ApiListingRequest listing(creator_url(), log_.logger());
    listing.cancellation_event = cancel;
    listing.pause_event = pause;
    PostBatches batches = download_from_api(std::move(listing));
    ASSERT_TRUE(batches.next().has_value());  // page 1

    pause->set();
    // Starts at -1, a value no count can have, so a helper thread that did not get this far cannot
    // pass for a correct result. This and resumed_at are plain variables: the helper writes them
    // and the test reads them after join(), which orders the two.
    int requests_while_paused = -1;
    steady_clock::time_point resumed_at;
    // Resumed once the listing says it holds, and after a second of holding with the flag
    // looked at twice in it.
    std::thread resumer([&] {
        EXPECT_TRUE(log_.wait_for("   Post fetching loop paused..."));
        std::this_thread::sleep_for(milliseconds(1000));
        requests_while_paused = server_.request_count(posts_path());
        resumed_at = steady_clock::now();
        pause->clear();
    });
    // Blocks on this thread while the listing holds; the helper thread has to clear the flag for
    // it to return.
    const std::optional<PostBatch> page2 = batches.next();
    resumer.join();
    ASSERT_TRUE(page2.has_value());
    EXPECT_EQ(page2->size(), 20);
    // One is the request for page 1, made before the pause; a second would mean that page 2 went
    // out while paused.
    EXPECT_EQ(requests_while_paused, 1);
    const auto requests = server_.requests_for(posts_path());
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].query_value("o"), "50");
    // The flag is looked at every 0.5 s; the request then goes out. The slack beyond one
    // period is for a loaded machine (this suite also runs under the thread checker).
    const auto delay = std::chrono::duration_cast<milliseconds>(requests[1].time - resumed_at);
    // A negative delay would mean that the request left before the resume.
    EXPECT_GE(delay.count(), 0);
    EXPECT_LT(delay.count(), 1500);
    EXPECT_TRUE(log_.contains("   Post fetching loop paused..."));
    EXPECT_TRUE(log_.contains("   Post fetching loop resumed."));

    EXPECT_FALSE(batches.next().has_value());
    EXPECT_EQ(requested_offsets(), (QStringList{"0", "50", "100"}));
}

TEST_F(ApiListingConcurrency, CancelWhilePausedEndsTheListingPromptly) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(70));
    auto pause = std::make_shared<EventFlag>();
    auto cancel = std::make_shared<EventFlag>();
    for (const bool manga : {false, true}) {
        SCOPED_TRACE(manga);
        server_.clear_requests();
        LogCollector log;
        // Paused before the first next(), so the listing holds ahead of its first request, which
        // is why the request count at the end is 0.
        pause->set();
        // Still set from the round before; left so, the second listing would end at its start
        // check and never log a pause.
        cancel->clear();
        ApiListingRequest listing(creator_url(), log.logger());
        listing.manga_mode = manga;
        listing.cancellation_event = cancel;
        listing.pause_event = pause;
        PostBatches batches = download_from_api(std::move(listing));
        steady_clock::time_point cancelled_at;
        // Cancelled once the listing holds in its pause, and after the flag was looked at
        // again in it (every 0.5 s).
        const QString prefix = manga ? "   Manga mode post fetching" : "   Post fetching loop";
        std::thread canceller([&] {
            EXPECT_TRUE(log.wait_for(prefix + " paused..."));
            std::this_thread::sleep_for(milliseconds(700));
            cancelled_at = steady_clock::now();
            cancel->set();
        });
        EXPECT_FALSE(batches.next().has_value());
        // Taken before join(), so the time the helper thread needs to finish does not count.
        const steady_clock::time_point ended_at = steady_clock::now();
        canceller.join();
        // One look at the flag every 0.5 s plus 100 ms of slack. The cancel must be noticed at the
        // next look, not after a resume that never comes here.
        EXPECT_LT(std::chrono::duration_cast<milliseconds>(ended_at - cancelled_at).count(), 600);
        EXPECT_EQ(server_.request_count(posts_path()), 0);
        EXPECT_TRUE(log.contains(prefix + " paused..."));
        EXPECT_TRUE(log.contains(prefix + " cancelled while paused."));
        EXPECT_TRUE(log.contains(prefix + " cancelled."));
        EXPECT_FALSE(log.contains(prefix + " resumed."));
    }
}

// A cancel ends a page that trickles in (a byte now and then, so the read time-out never runs
// out) within about a second, as a cancellation. Should the request go on regardless, the server
// is stopped after a few seconds so the test ends either way.
TEST_F(ApiListingConcurrency, CancelEndsATricklingPageWithinASecond) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(70));
    server_.add_fault(posts_path(), Fault::throttle(2));
    auto cancel = std::make_shared<EventFlag>();
    ApiListingRequest listing(creator_url(), log_.logger());
    listing.cancellation_event = cancel;
    PostBatches batches = download_from_api(std::move(listing));
    // Atomic because the helper thread polls it while this thread sets it. It tells the helper
    // that the listing came back by itself and the server need not be stopped.
    std::atomic<bool> returned{false};
    steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // Once the page has begun: the reader waits in it for the next byte.
        EXPECT_TRUE(server_.wait_for_body_bytes(posts_path(), 1, std::chrono::seconds(20)));
        cancelled_at = steady_clock::now();
        cancel->set();
        const auto deadline = cancelled_at + std::chrono::seconds(5);
        // Polls for up to 5 s, well beyond the 1.5 s allowed below, so stopping the server cannot
        // make a late cancellation look like a timely one.
        while (!returned && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        if (!returned) {
            server_.stop();
        }
    });
    EXPECT_FALSE(batches.next().has_value());
    // The time is taken first and the flag set after it: the helper may sleep another 10 ms before
    // it sees the flag, and that must not count.
    const steady_clock::time_point ended_at = steady_clock::now();
    returned = true;
    canceller.join();
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(ended_at - cancelled_at).count(), 1500);
    EXPECT_TRUE(log_.contains(
        "ℹ️ Pagination stopped due to cancellation: Fetch operation cancelled by user."));
}

TEST_F(ApiListingConcurrency, CancellationStopsEveryListingWithoutHandingOverMore) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(120));
    // One flag serves the four parts. Each later part clears it, and the recorded requests, before
    // it builds its listing; a flag left set would end that listing at its start check.
    auto cancel = std::make_shared<EventFlag>();

    // Plain listing: the consumer cancels after the first batch; the wait between pages ends
    // at once and no further page is requested.
    {
        LogCollector log;
        ApiListingRequest listing(creator_url(), log.logger());
        listing.cancellation_event = cancel;
        PostBatches batches = download_from_api(std::move(listing));
        ASSERT_TRUE(batches.next().has_value());
        cancel->set();
        const auto before = steady_clock::now();
        EXPECT_FALSE(batches.next().has_value());
        // Half of the 0.6 s wait between pages, so a listing that slept through the wait and then
        // noticed the flag would fail.
        EXPECT_LT(steady_clock::now() - before, milliseconds(300));
        EXPECT_EQ(requested_offsets(), QStringList{"0"});
        EXPECT_EQ(log.lines().last(), "   Post fetching loop cancelled.");
    }

    // Post search: cancelled, the search does not claim the post is missing.
    {
        server_.clear_requests();
        cancel->clear();
        LogCollector log;
        auto logger = log.logger();
        // Cancelled as the first page request is about to go out: the request ends at once,
        // before anything is sent.
        ApiListingRequest listing(post_url("9999"), [&](const QString& line) {
            logger(line);
            if (line.startsWith("   Fetching: ")) {
                cancel->set();
            }
        });
        listing.cancellation_event = cancel;
        PostBatches batches = download_from_api(std::move(listing));
        EXPECT_FALSE(batches.next().has_value());
        EXPECT_EQ(requested_offsets(), QStringList{});
        EXPECT_EQ(
            log.lines().last(),
            "ℹ️ Pagination stopped due to cancellation: Fetch operation cancelled by user.");
        // An error line here would claim that the post does not exist, although no page was read.
        EXPECT_EQ(log.count_starting_with("❌"), 0);
    }

    // Manga mode cancelled while collecting: nothing at all is handed over.
    {
        server_.clear_requests();
        cancel->clear();
        LogCollector log;
        auto logger = log.logger();
        ApiListingRequest listing(creator_url(), [&](const QString& line) {
            logger(line);
            // Page 1 has been collected when this line appears, and page 2 is stopped before it is
            // sent, so offset 0 is the only one recorded. The 50 posts at hand are discarded,
            // unlike after a failure, where manga mode sorts and hands over what it has.
            if (line.contains("(Page approx. 2)")) {
                cancel->set();
            }
        });
        listing.manga_mode = true;
        listing.cancellation_event = cancel;
        PostBatches batches = download_from_api(std::move(listing));
        EXPECT_FALSE(batches.next().has_value());
        EXPECT_EQ(requested_offsets(), (QStringList{"0"}));
        EXPECT_TRUE(
            log.contains("ℹ️ Manga mode pagination stopped due to cancellation: Fetch "
                         "operation cancelled by user."));
        EXPECT_EQ(log.count_starting_with("   Manga Mode: Fetched"), 0);
    }

    // Manga mode cancelled between batches.
    {
        server_.clear_requests();
        cancel->clear();
        LogCollector log;
        ApiListingRequest listing(creator_url(), log.logger());
        listing.manga_mode = true;
        listing.cancellation_event = cancel;
        PostBatches batches = download_from_api(std::move(listing));
        // The first call has already fetched and sorted all 120 posts. The cancel still withholds
        // the remaining 70, so the flag is checked between batches and not only while fetching.
        ASSERT_TRUE(batches.next().has_value());
        cancel->set();
        EXPECT_FALSE(batches.next().has_value());
        EXPECT_EQ(log.lines().last(), "   Manga mode post yielding cancelled.");
    }
}

// Calls the two fetch functions without a listing around them. They look at the flags themselves
// and use their own wording, "Post fetching paused..." as against "Post fetching loop paused...",
// so the log tells which level was holding.
TEST_F(ApiListingConcurrency, SingleFetchesHonourTheFlags) {
    server_.set_posts(SERVICE, USER, test_support::make_posts(3));
    const QString host = QStringLiteral("tolvex.net.localhost:%1").arg(server_.port());
    auto cancel = std::make_shared<EventFlag>();
    auto pause = std::make_shared<EventFlag>();

    // Cancelled before the request: nothing is sent.
    cancel->set();
    ApiResult page = fetch_posts_paginated(api_base(), api_list_headers(), 0, log_.logger(), cancel,
                                           pause, std::nullopt);
    ApiResult comments = fetch_post_comments(host, SERVICE, USER, "1", {}, log_.logger(), cancel,
                                             pause, std::nullopt);
    EXPECT_EQ(page.error, QString("Fetch operation cancelled by user."));
    EXPECT_EQ(comments.error, QString("Comment fetch operation cancelled by user."));
    EXPECT_TRUE(page.is_cancellation());
    EXPECT_TRUE(comments.is_cancellation());
    // The order follows the two calls above. Comparing the whole list also shows that neither
    // logged a "Fetching" line for a request that was not sent.
    EXPECT_EQ(log_.lines(), (QStringList{"   Fetch cancelled before request.",
                                         "   Comment fetch cancelled before request."}));
    EXPECT_EQ(server_.requests().size(), 0);

    // Paused: the request waits for the resume, then goes out.
    cancel->clear();
    pause->set();
    // Resumed once the fetch says it holds, and after it held for more than one look at the
    // flag (every 0.5 s) without a request going out.
    LogCollector log;
    int requests_while_paused = -1;
    std::thread resumer([&] {
        EXPECT_TRUE(log.wait_for("   Post fetching paused..."));
        std::this_thread::sleep_for(milliseconds(600));
        // Counts requests to any path; together with the 600 ms hold this shows that the fetch
        // stayed put through at least one look at the flag.
        requests_while_paused = server_.requests().size();
        pause->clear();
    });
    page = fetch_posts_paginated(api_base(), api_list_headers(), 0, log.logger(), cancel, pause,
                                 std::nullopt);
    resumer.join();
    EXPECT_EQ(requests_while_paused, 0);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.posts.size(), 3);
    EXPECT_EQ(page.list_size, 3);
    // The "Fetching" line comes after the resume, so it marks a request really going out and not
    // one still waiting.
    EXPECT_EQ(log.lines(), (QStringList{"   Post fetching paused...", "   Post fetching resumed.",
                                        "   Fetching: " + page_url(0) + " (Page approx. 1)"}));

    // Paused, then cancelled.
    pause->set();
    // A collector of its own, because the whole list is compared again below. The cancel flag was
    // cleared before the paused page fetch, so this fetch enters its pause and is cancelled from
    // within it.
    LogCollector log2;
    std::thread canceller([&] {
        EXPECT_TRUE(log2.wait_for("   Comment fetching paused..."));
        cancel->set();
    });
    comments = fetch_post_comments(host, SERVICE, USER, "1", {}, log2.logger(), cancel, pause,
                                   std::nullopt);
    canceller.join();
    EXPECT_TRUE(comments.is_cancellation());
    EXPECT_EQ(log2.lines(), (QStringList{"   Comment fetching paused...",
                                         "   Comment fetching cancelled while paused."}));
    // The record was not cleared in this test, so the single entry is the page fetched after the
    // resume; none of the cancelled fetches reached the server.
    EXPECT_EQ(server_.requests().size(), 1);
}

}  // namespace
