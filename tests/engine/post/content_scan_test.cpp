// Scanning post HTML for outside links and for images the file list lacks.

#include "engine/post/content_scan.h"
#include "engine/naming/names.h"

#include "tests/engine/events_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <stdexcept>
#include <tuple>
#include <vector>

// Stands outside the anonymous namespace because GoogleTest looks for it next to ContentLink
// itself. With it, a failed comparison of two link lists shows addresses and texts instead of
// bytes.
inline void PrintTo(const ContentLink& link, std::ostream* os) {
    *os << "{" << link.url.toStdString() << ", " << link.text.toStdString() << "}";
}

namespace {

// Holds its own copies of what the link callback was given, because the arguments are references
// that need not outlive the call.
struct Reported {
    QString title, text, url, platform;
};

// The returned count is kept apart from the recorded links, so that a test can check that the two
// agree.
struct LinkScanRun {
    std::vector<Reported> links;
    QStringList log;
    int count = 0;
};

// Runs one scan and records what both callbacks receive. They write into the local run by
// reference, so this depends on the scan making its calls before it returns.
LinkScanRun run_link_scan(const QString& content, const QString& title = QStringLiteral("T")) {
    LinkScanRun run;
    run.count = scan_external_links(
        content, title,
        [&](const QString& t, const QString& text, const QString& url, const QString& platform) {
            run.links.push_back({t, text, url, platform});
        },
        [&](const QString& line) { run.log << line; });
    return run;
}

}  // namespace

// Addresses and texts are both cleaned, but differently. An address is trimmed and its entities
// are decoded; a text also loses its tags, and becomes "[Link]" if nothing remains, as with an
// anchor around a picture. A line break inside the text stays. Excluded fragments are looked for
// without regard to case, so "style.CSS?v=1" is dropped although more follows the extension.
TEST(ContentLinks, AnchorTable) {
    struct Case {
        const char* name;
        QString html;
        QList<ContentLink> expected;
    };
    const std::vector<Case> cases = {
        {"plain anchor",
         "<p>See <a href=\"https://mega.nz/file/abc\">my pack</a></p>",
         {{"https://mega.nz/file/abc", "my pack"}}},
        {"single quotes, attributes before and after href, upper-case tag",
         "<A class='x' HREF='https://example.com/a' target='_blank'>Go</A>",
         {{"https://example.com/a", "Go"}}},
        {"markup inside the text is removed, entities decoded",
         "<a href=\"https://dropbox.com/s/1?a=1&amp;b=2\"><b>Bold</b> &amp; more</a>",
         {{"https://dropbox.com/s/1?a=1&b=2", "Bold & more"}}},
        {"empty text becomes [Link]",
         "<a href=\"https://example.com/x\"><img src=\"/i.png\"></a>",
         {{"https://example.com/x", "[Link]"}}},
        {"the first anchor of an address decides its text",
         "<a href=\"https://example.com/x\">first</a><a href=\"https://example.com/x\">second</a>",
         {{"https://example.com/x", "first"}}},
        {"excluded fragments anywhere in the address",
         "<a href=\"https://cdn.example.com/app.json\">j</a>"
         "<a href=\"https://example.com/style.CSS?v=1\">c</a>"
         "<a href=\"https://example.com/feed.xml\">x</a>"
         "<a href=\"https://example.com/keep\">k</a>",
         {{"https://example.com/keep", "k"}}},
        {"text over several lines, address trimmed",
         "<a\n href=\"https://example.com/multi \">line one\nline two</a>",
         {{"https://example.com/multi", "line one\nline two"}}},
        {"only http and https addresses",
         "<a href=\"mailto:me@example.com\">mail</a><a href=\"/relative\">rel</a>",
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_content_links(c.html), c.expected) << c.name;
    }
}

TEST(ContentLinks, SitesAndMembershipPlatformAreNotReported) {
    const LinkScanRun run = run_link_scan(
        "<a href=\"https://tolvex.net/patreon/user/1\">own</a>"
        "<a href=\"https://drumel.org/x\">other site</a>"
        "<a href=\"https://www.patreon.com/c\">support</a>"
        "<a href=\"https://drive.google.com/f\">Drive folder</a>"
        "<a href=\"https://twitter.com/me\">tw</a>",
        QStringLiteral("My Post"));
    // Stops the test on a wrong size, since the lines after it index the vector without a check.
    ASSERT_EQ(run.links.size(), 2u);
    EXPECT_EQ(run.links[0].title, "My Post");
    EXPECT_EQ(run.links[0].text, "Drive folder");
    EXPECT_EQ(run.links[0].url, "https://drive.google.com/f");
    EXPECT_EQ(run.links[0].platform, "google drive");
    EXPECT_EQ(run.links[1].platform, "twitter/x");
    EXPECT_EQ(run.count, 2);
    // The number is that of the reported links, 2, and not of the 5 anchors. Comparing the whole
    // list also makes sure that nothing else was logged.
    EXPECT_EQ(run.log, QStringList{"   🔗 Found 2 potential external link(s) in post content."});
}

// The anchor is found but filtered out, so the scan ends with zero links. In that case there is no
// line saying so; the log stays empty.
TEST(ContentLinks, NothingReportedLogsNothing) {
    const LinkScanRun run = run_link_scan("<a href=\"https://patreon.com/x\">p</a> plain text");
    EXPECT_TRUE(run.links.empty());
    EXPECT_TRUE(run.log.isEmpty());
}

// An exception from the callback must not leave the scan. It is caught and logged in two lines,
// and the second link is not offered any more. The link whose callback threw isn't counted, so the
// result is 0 although one call was made.
TEST(ContentLinks, FailingSinkIsLoggedAndEndsTheScan) {
    int calls = 0;
    QStringList log;
    const int count = scan_external_links(
        "<a href=\"https://a.example.com/1\">1</a><a href=\"https://b.example.com/2\">2</a>",
        QStringLiteral("T"),
        [&](const QString&, const QString&, const QString&, const QString&) {
            // Counted before the throw, so that the failed call shows up in the number.
            ++calls;
            throw std::runtime_error("view gone");
        },
        [&](const QString& line) { log << line; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0], "⚠️ Error parsing post content for links: view gone");
    // The trace line says where in plain words, naming no function of the program.
    EXPECT_EQ(log[1],
              "   Trace: caught while looking for links in the post's text "
              "(std::runtime_error)");
}

namespace {

// The anchor pattern that defines the link scan, run by the regular expression engine, with the
// same handling of each match: the reference the one-pass scan must agree with.
QList<ContentLink> links_by_expression(const QString& content) {
    // Static, so the pattern is compiled once for the thousands of texts below. The dot matches
    // line breaks too, so ".*?" may run past a ">" and over other tags to reach an "href=". The
    // quote that closes the address need not be the kind that opened it. With Unicode properties
    // "\s" takes in white space beyond ASCII, such as U+3000. The one-pass scan has to copy all of
    // this.
    static const QRegularExpression anchor(
        QStringLiteral("<a\\s+.*?href=[\"'](https?://[^\"']+)[\"'][^>]*>(.*?)</a>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption |
            QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QList<ContentLink> links;
    QSet<QString> seen;
    // Matches don't overlap: the search goes on after the "</a>" of the last one. An "<a" inside
    // the text of a match is therefore part of that text and starts no link of its own.
    QRegularExpressionMatchIterator it = anchor.globalMatch(content);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Trimmed first and decoded second, so white space written as an entity at the end of an
        // address is kept. From here on the decoded form is used for the exclusions and for
        // finding duplicates.
        const QString url = decode_html_entities(match.captured(1).trimmed());
        bool excluded = false;
        for (const QString& fragment : excluded_link_fragments()) {
            // Only the address is put in lower case, so a fragment has to be in lower case itself
            // to be found.
            excluded = excluded || url.toLower().contains(fragment);
        }
        // A repeated address is dropped before its text is looked at, which is why the first
        // anchor decides the text.
        if (excluded || seen.contains(url)) {
            continue;
        }
        QString text = match.captured(2);
        // Tags go before entities are decoded, the reverse of strip_html_tags. An escaped
        // "&lt;b&gt;" is thus no tag at this point and ends up in the text as "<b>".
        text.remove(tag);
        text = decode_html_entities(text).trimmed();
        seen.insert(url);
        // The placeholder is chosen after trimming, so a text of nothing but spaces or tags gets
        // it too.
        links.append({url, text.isEmpty() ? QStringLiteral("[Link]") : text});
    }
    return links;
}

}  // namespace

// The scan finds exactly the links the anchor pattern finds, on texts pieced together from the
// pattern's own parts, near misses, other cases, odd white space and entities.
TEST(ContentLinks, SameLinksAsTheAnchorPatternOnPiecedTexts) {
    const QStringList pieces = {"<a",
                                "<A",
                                " ",
                                "\t",
                                "\n",
                                QString(QChar(0x3000)),
                                "href=",
                                "HREF=",
                                "hReF =",
                                "\"",
                                "'",
                                "http://",
                                "https://",
                                "HTTPS://",
                                QStringLiteral("http") + QChar(0x017F) + "://",
                                "httpx://",
                                "a.example/x",
                                "b.example/y?q=1&amp;r=2",
                                ">",
                                "</a>",
                                "</A>",
                                "<b>",
                                "</b>",
                                "text",
                                "&amp;",
                                "<",
                                "x",
                                "/",
                                ".js",
                                "<a href=\"https://c.example/\">c</a>",
                                QString(QChar(0x180E)),
                                QString(QChar(0x212A))};
    // A fixed start value gives the same texts on each run, so a failure can be repeated.
    quint32 state = 20240601;
    // A linear congruential generator; unsigned arithmetic wraps at 2^32 by definition. The low
    // bits of such a generator repeat after a few steps, the lowest just alternates, so they are
    // shifted out before the remainder is taken. The bound must not be zero.
    auto next = [&state](quint32 bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    // Letters and spaces the engine takes in ways that are easy to miss: the long s is an "s"
    // without regard to case, the Mongolian vowel separator is white space.
    const QStringList exact = {
        QStringLiteral("<a href=\"http") + QChar(0x017F) + "://x.example/\">s</a>",
        QStringLiteral("<a") + QChar(0x180E) + "href='http://x.example/'>space</a>",
        QStringLiteral("<a") + QChar(0x200B) + "href='http://x.example/'>no space</a>",
        QStringLiteral("<a") + QChar(0x85) + "href='http://x.example/'>next line</a>",
    };
    // Two of these texts are there to be turned down or accepted exactly as the engine does it,
    // such as the zero-width space U+200B, which is not white space to the pattern.
    for (const QString& text : exact) {
        EXPECT_EQ(find_content_links(text), links_by_expression(text)) << text.toStdString();
    }
    // Agreement alone would also hold if both sides found nothing. These two lines make sure that
    // the long s and the Mongolian vowel separator do lead to a link.
    EXPECT_EQ(find_content_links(exact[0]).size(), 1);
    EXPECT_EQ(find_content_links(exact[1]).size(), 1);
    int with_links = 0;
    for (int round = 0; round < 4000; ++round) {
        QString text;
        // Gives 1 to 30 pieces, so the text is never without one.
        const int count = 1 + static_cast<int>(next(30));
        for (int i = 0; i < count; ++i) {
            text += pieces[static_cast<int>(next(static_cast<quint32>(pieces.size())))];
        }
        const QList<ContentLink> expected = links_by_expression(text);
        // Counts texts that hold at least one link, not the links themselves.
        with_links += expected.isEmpty() ? 0 : 1;
        // Ends the test at the first difference and prints the text that caused it, instead of
        // going on through the remaining rounds.
        ASSERT_EQ(find_content_links(text), expected) << text.toStdString();
    }
    EXPECT_GT(with_links, 100);  // the texts do hold links, not only misses
}

// Near misses repeated many times take time in proportion to the text. Each "<a" of such a
// text once sent the expression engine through the whole rest of the text, again and again:
// 20,000 of the last two shapes took tens of seconds that way; one pass takes milliseconds,
// far inside the bound. The anchor in front is found all the same.
TEST(ContentLinks, NearMissesTakeTimeInProportionToTheText) {
    const QStringList shapes = {
        "<a href=\"https://x.example/\">no end ",  // anchors without their "</a>"
        "<a class=x ",                             // "<a" with no "href=" after it
        "<a href=\"https://x.example/ ",           // an address that never closes
        "<a href=\"https://x.example/\" ",         // a tag that never closes
    };
    for (const QString& shape : shapes) {
        SCOPED_TRACE(shape.toStdString());
        // The good anchor comes first, since after a near miss the pattern could run on to its
        // "href=" and join the two. The first shape has 36 characters, so 20,000 copies make a
        // text of 720,000.
        const QString text = "<a href=\"https://first.example/\">first</a>" + shape.repeated(20000);
        QElapsedTimer timer;
        timer.start();
        const QList<ContentLink> links = find_content_links(text);
        // The bound is in milliseconds and is wide, so that a slow or busy machine doesn't fail
        // the test.
        EXPECT_LT(timer.elapsed(), 3000);
        // The parentheses around the list are needed: the preprocessor would otherwise split the
        // macro's arguments at the comma between the braces.
        EXPECT_EQ(links, (QList<ContentLink>{{"https://first.example/", "first"}}));
    }
}

TEST(ContentImages, AddressTable) {
    // Carries a port and a path on purpose of the rows below: "/data/ab/cd.jpg" takes over scheme,
    // host and port but replaces the whole path.
    const QString api = QStringLiteral("https://tolvex.net:8443/patreon/user/5");
    struct Case {
        const char* name;
        QString html;
        QStringList expected;
    };
    // The two ways of finding an address treat a query differently. In plain text it is cut off,
    // so "pic.jpg?w=100" ends at ".jpg"; in an img source it stays, as in "z.jpeg?size=2". For a
    // source the extension is judged by the path alone, so "/page.html?x=a.jpg" is no image.
    // Percent escapes are left as they are while entities are decoded. Both ways feed one list,
    // ordered by first appearance and without duplicates.
    const std::vector<Case> cases = {
        {"plain address, query cut off",
         "see https://cdn.example.com/a/pic.jpg?w=100 here",
         {"https://cdn.example.com/a/pic.jpg"}},
        {"extension followed by a letter is not taken", "https://x.example.com/a.jpgx", {}},
        {"upper-case extension, address ends at a quote",
         "<p>\"https://x.example.com/b.PNG\"</p>",
         {"https://x.example.com/b.PNG"}},
        {"address in the middle of a word is not taken", "xhttps://x.example.com/c.gif", {}},
        {"img with a root path resolves against the typed host",
         "<img alt=\"a\" src=\"/data/ab/cd.jpg\">",
         {"https://tolvex.net:8443/data/ab/cd.jpg"}},
        {"img with a scheme-relative source",
         "<IMG SRC = '//cdn.example.com/x/y.webp'>",
         {"https://cdn.example.com/x/y.webp"}},
        {"img with a relative path or a data address is ignored",
         "<img src=\"img/x.png\"><img src=\"data:image/png;base64,AAAA\">",
         {}},
        {"img whose path is not an image is ignored; its query does not count",
         "<img src=\"/page.html?x=a.jpg\"><img src=\"/ok/z.jpeg?size=2\">",
         {"https://tolvex.net:8443/ok/z.jpeg?size=2"}},
        {"img source with entities decoded",
         "<img src=\"/a/b%20c.jpg?x=1&amp;y=2\">",
         {"https://tolvex.net:8443/a/b%20c.jpg?x=1&y=2"}},
        {"the same address written plainly and as a source is found once",
         "<img src=\"https://x.example.com/d.gif\"> https://x.example.com/d.gif",
         {"https://x.example.com/d.gif"}},
        {"order of first appearance",
         "<img src=\"/first.png\"> then https://x.example.com/second.jpg",
         {"https://tolvex.net:8443/first.png", "https://x.example.com/second.jpg"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_content_image_urls(c.html, api), c.expected) << c.name;
    }
}

TEST(ContentImages, ScanSkipsKnownAndNamelessAddressesWithTheirLogLines) {
    QStringList log;
    const QString html = QStringLiteral(
        "<img src=\"/data/ab/own.jpg\">"          // already one of the post's files
        "<img src=\"/data/ab/new%20one.png\">"    // added, escapes kept in its name
        "https://cdn.example.com/dir/.jpg "       // nothing before the extension
        "<img src=\"/data/ab/new%20one.png\">");  // same address again: found once
    // The known address is given in full while the text has only its root path, so the skip works
    // only if the source is resolved before the comparison. A null pointer for the flag means that
    // the scan can't be cancelled.
    const QList<ContentImage> images = scan_content_images(
        html, QStringLiteral("77"), QStringLiteral("https://tolvex.net/patreon/user/5/post/77"),
        {QStringLiteral("https://tolvex.net/data/ab/own.jpg")}, nullptr,
        [&](const QString& line) { log << line; });

    ASSERT_EQ(images.size(), 1);
    EXPECT_EQ(images[0].url, "https://tolvex.net/data/ab/new%20one.png");
    EXPECT_EQ(images[0].file_name, "new%20one.png");
    // The four addresses in the text are three different ones, hence "Found 3". The lines then
    // follow in the order of appearance, one for each address. The three dots after an address are
    // there even when nothing was cut, as all of these are shorter than 70 characters.
    const QStringList expected = {
        "   Scanning post content for additional image URLs (Post ID: 77)...",
        "      Found 3 potential image URLs/sources in content.",
        "         Skipping URL from content (already in API list or previously added from "
        "content): https://tolvex.net/data/ab/own.jpg...",
        "      Adding image from content: new%20one.png (URL: "
        "https://tolvex.net/data/ab/new%20one.png...)",
        "         Skipping URL from content (no filename part or not an image extension): "
        "https://cdn.example.com/dir/.jpg...",
    };
    EXPECT_EQ(log, expected);
}

TEST(ContentImages, NothingFoundAndLongAddressesCutTo70) {
    QStringList log;
    auto sink = [&](const QString& line) { log << line; };
    EXPECT_TRUE(
        scan_content_images("<p>no images</p>", "9", "https://tolvex.net/", {}, nullptr, sink)
            .isEmpty());
    // The closing line is written when no address was found at all, and it names the post so that
    // the log can be read across many posts.
    EXPECT_EQ(log.last(), "      No additional image URLs found in post content scan for post 9.");

    // The sink keeps writing to the same list, so it is emptied for the second scan to make last()
    // speak of that scan alone.
    log.clear();
    // 24 characters up to the slash, 80 letters and ".jpg" make 108, well over the limit. The cut
    // at 70 falls after the 46th "a".
    const QString long_url =
        QStringLiteral("https://cdn.example.com/") + QString(80, QLatin1Char('a')) + ".jpg";
    // Passed as already known too, so that the address shows up in a skip line, which is then the
    // last one logged.
    scan_content_images(long_url, "9", "https://tolvex.net/", {long_url}, nullptr, sink);
    EXPECT_TRUE(log.last().endsWith(long_url.left(70) + "..."));
    EXPECT_FALSE(log.last().contains(long_url.left(71)));
}

// The flag is set before the scan starts, and neither address is known yet, so an empty result
// shows that it is looked at before the first image is added.
TEST(ContentImages, CancellationStopsTheScan) {
    EventFlag cancel;
    cancel.set();
    const QList<ContentImage> images =
        scan_content_images("https://x.example.com/a.jpg https://x.example.com/b.jpg", "1",
                            "https://tolvex.net/", {}, &cancel, [](const QString&) {});
    EXPECT_TRUE(images.isEmpty());
}

// The limit is 35 code points, but the cut moves back to the start of a character made of several.
// After 34 letters a flag would take places 35 and 36, so it goes entirely; after 33 letters a
// thumb with its skin tone takes 34 and 35 and stays. The dots come on top of the 35.
TEST(LinkLine, CutsAfter35CharactersWithoutSplittingWhatShowsAsOne) {
    const QString url = QStringLiteral("https://drive.example/f/1");
    const QString tail = QStringLiteral(" - https://drive.example/f/1 - Google Drive");
    // Leaves exactly one place before the limit, so whatever follows starts on the last code point
    // that fits.
    const QString a34(34, QLatin1Char('a'));
    struct Case {
        QString text;
        QString shown;
    };
    // A QString can be filled only with a single UTF-16 unit, so the row of 35 emoji is made by
    // replacing each "x"; it has 70 units and is still not cut.
    const Case cases[] = {
        {QString(35, QLatin1Char('b')), QString(35, QLatin1Char('b'))},
        {QString(36, QLatin1Char('b')), QString(35, QLatin1Char('b')) + "..."},
        // Counted in code points: 35 emoji of two UTF-16 units each stay whole.
        {QString(35, QLatin1Char('x')).replace("x", QStringLiteral("😀")),
         QString(35, QLatin1Char('x')).replace("x", QStringLiteral("😀"))},
        {a34 + QStringLiteral("😀😀"), a34 + QStringLiteral("😀...")},
        // A family emoji (seven code points) across the cut goes whole.
        {a34 + QStringLiteral("👨‍👩‍👧 end"), a34 + QStringLiteral("...")},
        // A flag is two code points; so is a thumb with a skin tone.
        {a34 + QStringLiteral("🇩🇪 end"), a34 + QStringLiteral("...")},
        {QString(33, QLatin1Char('a')) + QStringLiteral("👍🏽 end"),
         QString(33, QLatin1Char('a')) + QStringLiteral("👍🏽...")},
        {a34 + QStringLiteral("❤️ end"), a34 + QStringLiteral("...")},
        // The kept part is trimmed before the dots.
        {QString(33, QLatin1Char('a')) + QStringLiteral("  tail"),
         QString(33, QLatin1Char('a')) + QStringLiteral("...")},
    };
    for (const Case& c : cases) {
        // The tail is the same in each row: only the text is shortened, while the address and the
        // platform are written in full.
        EXPECT_EQ(format_link_line(c.text, url, QStringLiteral("Google Drive")), c.shown + tail)
            << c.text.toStdString();
    }
}
