#include "site/addresses.h"
#include "tests/site/qt_printers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

std::optional<QString> opt(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf8(text);
}

struct PostInfoCase {
    const char* url;
    const char* service;
    const char* user_id;
    const char* post_id;
};

std::ostream& operator<<(std::ostream& out, const PostInfoCase& c) {
    return out << c.url;
}

class ExtractPostInfoTest : public ::testing::TestWithParam<PostInfoCase> {};

TEST_P(ExtractPostInfoTest, TakesAddressApart) {
    const PostInfoCase& c = GetParam();
    const PostInfo info = extract_post_info(QString::fromUtf8(c.url));
    EXPECT_EQ(info.service, opt(c.service));
    EXPECT_EQ(info.user_id, opt(c.user_id));
    EXPECT_EQ(info.post_id, opt(c.post_id));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ExtractPostInfoTest,
    ::testing::Values(
        // Creator and post pages on every domain of both sites.
        PostInfoCase{"https://tolvex.net/patreon/user/12345", "patreon", "12345", nullptr},
        PostInfoCase{"https://tolvex.org/fanbox/user/777/post/42", "fanbox", "777", "42"},
        PostInfoCase{"https://drumel.org/onlyfans/user/alice", "onlyfans", "alice", nullptr},
        PostInfoCase{"https://drumel.net/fansly/user/bob/post/9", "fansly", "bob", "9"},
        // The API shape, with and without a post.
        PostInfoCase{"https://tolvex.net/api/v1/patreon/user/1/post/2", "patreon", "1", "2"},
        PostInfoCase{"https://tolvex.net/api/v1/patreon/user/1", "patreon", "1", nullptr},
        // Fixed words in any case; the values keep theirs.
        PostInfoCase{"https://tolvex.net/PatReon/USER/AbC/Post/XyZ", "PatReon", "AbC", "XyZ"},
        PostInfoCase{"https://tolvex.net/API/V1/Svc/User/U1/POST/P1", "Svc", "U1", "P1"},
        // Slashes, queries and fragments change nothing.
        PostInfoCase{"https://tolvex.net//patreon///user/5//post/6/", "patreon", "5", "6"},
        PostInfoCase{"https://tolvex.net/patreon/user/5?o=50#top", "patreon", "5", nullptr},
        PostInfoCase{"https://tolvex.net/patreon/user/5/post/6?x=/post/7#/post/8", "patreon", "5",
                     "6"},
        // A fourth segment other than "post", or "post" alone: a creator feed.
        PostInfoCase{"https://tolvex.net/patreon/user/5/posts/6", "patreon", "5", nullptr},
        PostInfoCase{"https://tolvex.net/patreon/user/5/post", "patreon", "5", nullptr},
        PostInfoCase{"https://tolvex.net/patreon/user/5/post/6/extra/more", "patreon", "5", "6"},
        // Not recognised: too short, other host, no "//", nothing at all.
        PostInfoCase{"https://tolvex.net/patreon/5", nullptr, nullptr, nullptr},
        PostInfoCase{"https://tolvex.net/", nullptr, nullptr, nullptr},
        PostInfoCase{"https://example.com/patreon/user/5", nullptr, nullptr, nullptr},
        PostInfoCase{"tolvex.net/patreon/user/5", nullptr, nullptr, nullptr},
        PostInfoCase{"", nullptr, nullptr, nullptr},
        PostInfoCase{"   \t ", nullptr, nullptr, nullptr},
        PostInfoCase{"https://tolvex.net/api/v1/patreon/users/5", nullptr, nullptr, nullptr},
        // The site domain is found anywhere in the host: www, ports, subdomains, any scheme.
        PostInfoCase{"  https://www.Tolvex.NET:8443/patreon/user/5  ", "patreon", "5", nullptr},
        PostInfoCase{"http://cdn.drumel.org/svc/user/5", "svc", "5", nullptr},
        PostInfoCase{"//drumel.net/svc/user/5", "svc", "5", nullptr},
        // The web page shape wins: /api/user/x is the service "api".
        PostInfoCase{"https://tolvex.net/api/user/x", "api", "x", nullptr},
        // Segments are not decoded.
        PostInfoCase{"https://tolvex.net/fan%20box/user/a%2Fb", "fan%20box", "a%2Fb", nullptr},
        // User information is no part of the host: it neither makes nor hides a site.
        PostInfoCase{"https://u:secret@tolvex.net/patreon/user/5", "patreon", "5", nullptr},
        PostInfoCase{"https://tolvex.net@example.com/patreon/user/5", nullptr, nullptr, nullptr},
        // A bracket in the user information is no part of the host.
        PostInfoCase{"https://u:p[w@tolvex.net/patreon/user/5", "patreon", "5", nullptr}));

TEST(PostAddressWithoutId, OnlyASitePostAddressEndingWherePostIdBelongs) {
    struct Case {
        const char* url;
        bool cut;
    };
    const Case cases[] = {
        {"https://tolvex.net/patreon/user/1001/post/", true},
        {"https://tolvex.net/patreon/user/1001/post", true},
        {"  https://www.drumel.net/fanbox/user/a/POST//  ", true},
        {"https://tolvex.org/api/v1/patreon/user/1001/post/", true},
        {"https://tolvex.net/patreon/user/1001/post/2002", false},
        {"https://tolvex.net/patreon/user/1001", false},
        {"https://tolvex.net/patreon/user/1001/posts", false},
        {"https://tolvex.net/api/v1/patreon/user/1001", false},
        {"https://example.com/patreon/user/1001/post/", false},
        {"https://tolvex.net@example.com/patreon/user/1001/post/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_post_address_without_id(QString::fromUtf8(c.url)), c.cut);
    }
}

TEST(ExtractPostInfo, UnparseableAddressPrintsDiagnosticAndYieldsNothing) {
    // A host with a bracket that is not closed; also where the user information before it holds
    // the other bracket (the host alone is "]tolvex.net", which no address can be formed from).
    for (const char* url :
         {"https://[tolvex.net/svc/user/5", "https://u:p[w@]tolvex.net/svc/user/5"}) {
        SCOPED_TRACE(url);
        ::testing::internal::CaptureStdout();
        const PostInfo info = extract_post_info(QString::fromUtf8(url));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(info, PostInfo{});
        EXPECT_EQ(out, "Debug: Exception while reading the address '" + std::string(url) +
                           "': Invalid IPv6 URL\n");
    }
}

struct PlatformCase {
    const char* url;
    const char* label;
};

std::ostream& operator<<(std::ostream& out, const PlatformCase& c) {
    return out << c.url;
}

class LinkPlatformTest : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(LinkPlatformTest, LabelsLink) {
    EXPECT_EQ(get_link_platform(QString::fromUtf8(GetParam().url)),
              QString::fromUtf8(GetParam().label));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkPlatformTest,
    ::testing::Values(
        PlatformCase{"https://drive.google.com/file/d/abc/view", "google drive"},
        PlatformCase{"https://mega.nz/file/xyz", "mega"},
        PlatformCase{"https://www.mega.co.nz/#!abc", "mega"},
        PlatformCase{"https://www.dropbox.com/s/abc/file.zip", "dropbox"},
        PlatformCase{"https://www.patreon.com/creator", "patreon"},
        PlatformCase{"https://www.instagram.com/someone", "instagram"},
        PlatformCase{"https://mobile.twitter.com/someone", "twitter/x"},
        PlatformCase{"https://x.com/someone", "twitter/x"},
        PlatformCase{"https://discord.gg/abcdef", "discord invite"},
        PlatformCase{"https://discord.com/invite/abcdef", "discord invite"},
        // The invite path is tested as written; other paths fall through to the host name.
        PlatformCase{"https://discord.com/Invite/abcdef", "discord"},
        PlatformCase{"https://discord.com/channels/1/2", "discord"},
        PlatformCase{"https://www.pixiv.net/en/artworks/1", "pixiv"},
        PlatformCase{"https://tolvex.org/svc/user/1", "tolvex"},
        PlatformCase{"https://drumel.net/svc/user/1", "drumel"},
        // Substring tests: a fragment inside a longer name still counts, case does not matter.
        PlatformCase{"https://files.mymega.nz/a", "mega"},
        PlatformCase{"https://fox.com/news", "twitter/x"},
        PlatformCase{"HTTPS://DRIVE.GOOGLE.COM/x", "google drive"},
        // Names taken from the host.
        PlatformCase{"https://example.com/page", "example"},
        PlatformCase{"https://www.example.org/page", "example"},
        PlatformCase{"https://shop.example.io/page", "example"},
        PlatformCase{"https://bbc.co.uk/news", "bbc"},
        PlatformCase{"https://www.bbc.co.uk/news", "bbc"},
        PlatformCase{"https://example.com:8080/page", "example"},
        PlatformCase{"https://com.uk/", "com"}, PlatformCase{"https://com.co.uk/", "com.co.uk"},
        PlatformCase{"https://Com.Co.uk:8080/", "com.co.uk:8080"},
        // No dotted host at all.
        PlatformCase{"https://localhost/page", "external"},
        PlatformCase{"/relative/link.html", "external"}, PlatformCase{"", "external"},
        // An empty label where the name would be taken from names nothing.
        PlatformCase{"https://.uk/page", "external"}, PlatformCase{"https://a..co.uk/", "external"},
        PlatformCase{"https://[::1/page", "unknown"}));

TEST(ApiAddresses, UseTheTypedHostAsTypedAndAlwaysHttps) {
    const QString typed = QStringLiteral("http://WWW.Tolvex.net:8443/patreon/user/5/post/6");
    const QString host = typed_host(typed);
    EXPECT_EQ(host, QStringLiteral("WWW.Tolvex.net:8443"));
    EXPECT_EQ(api_base_address(host, QStringLiteral("patreon"), QStringLiteral("5")),
              QStringLiteral("https://WWW.Tolvex.net:8443/api/v1/patreon/user/5"));
    EXPECT_EQ(api_page_address(QStringLiteral("https://h/api/v1/s/user/5"), 150),
              QStringLiteral("https://h/api/v1/s/user/5?o=150"));
    EXPECT_EQ(
        comments_address(host, QStringLiteral("patreon"), QStringLiteral("5"), QStringLiteral("6")),
        QStringLiteral("https://WWW.Tolvex.net:8443/api/v1/patreon/user/5/post/6/comments"));
    // A post id from the API stays one path segment, whatever it holds.
    EXPECT_EQ(
        comments_address(QStringLiteral("h"), QStringLiteral("s"), QStringLiteral("5"),
                         QStringLiteral("../../7?x=1#y")),
        QStringLiteral("https://h/api/v1/s/user/5/post/%2E%2E%2F%2E%2E%2F7%3Fx%3D1%23y/comments"));
    EXPECT_EQ(comments_address(QStringLiteral("h"), QStringLiteral("s"), QStringLiteral("5"),
                               QStringLiteral("ab-12_c")),
              QStringLiteral("https://h/api/v1/s/user/5/post/ab-12_c/comments"));
    EXPECT_EQ(file_address(QStringLiteral("drumel.org"), QStringLiteral("//ab/cd/file.jpg")),
              QStringLiteral("https://drumel.org/data/ab/cd/file.jpg"));
    EXPECT_EQ(file_address(QStringLiteral("drumel.org"), QStringLiteral("ab/file.jpg")),
              QStringLiteral("https://drumel.org/data/ab/file.jpg"));
    // Placeholders in the values are not read as further placeholders.
    EXPECT_EQ(api_base_address(QStringLiteral("h"), QStringLiteral("%2"), QStringLiteral("%1")),
              QStringLiteral("https://h/api/v1/%2/user/%1"));
    EXPECT_EQ(typed_host(QStringLiteral("tolvex.net/svc/user/1")), QString());
    // Credentials typed into the address never reach an address formed from it.
    EXPECT_EQ(typed_host(QStringLiteral("https://u:p@ss@Tolvex.net:8443/patreon/user/5")),
              QStringLiteral("Tolvex.net:8443"));
    EXPECT_EQ(typed_host(QStringLiteral("https://only-user@tolvex.net/patreon/user/5")),
              QStringLiteral("tolvex.net"));
}

// A server path reaches the address percent-encoded where an address may not hold it as it is
// (a '#' or '?' would end the path, a space or a non-ASCII letter is no address at all), and an
// escape the server already put in the path is never encoded a second time.
TEST(ApiAddresses, FileAddressEncodesWhatAPathMayNotHoldAndKeepsEscapes) {
    struct Case {
        QString path;
        const char* address;
    };
    const Case cases[] = {
        {QStringLiteral("/ab/cd/my file.jpg"), "https://h/data/ab/cd/my%20file.jpg"},
        {QStringLiteral("/ab/part#2.png"), "https://h/data/ab/part%232.png"},
        {QStringLiteral("/ab/why?.zip"), "https://h/data/ab/why%3F.zip"},
        {QStringLiteral("/ab/100% done.jpg"), "https://h/data/ab/100%25%20done.jpg"},
        {QStringLiteral("/ab/50%.jpg"), "https://h/data/ab/50%25.jpg"},
        {QStringLiteral("/ab/a%2.jpg"), "https://h/data/ab/a%252.jpg"},
        {QStringLiteral("/ab/café ü.jpg"), "https://h/data/ab/caf%C3%A9%20%C3%BC.jpg"},
        {QStringLiteral("/ab/夏.mp4"), "https://h/data/ab/%E5%A4%8F.mp4"},
        {QStringLiteral("/ab/<q\"|\\^`{}[]>.x"),
         "https://h/data/ab/%3Cq%22%7C%5C%5E%60%7B%7D%5B%5D%3E.x"},
        // Already encoded: kept, in either case of hex digit.
        {QStringLiteral("/ab/my%20file.jpg"), "https://h/data/ab/my%20file.jpg"},
        {QStringLiteral("/ab/caf%c3%a9.jpg"), "https://h/data/ab/caf%c3%a9.jpg"},
        // What a path may hold stays as it is.
        {QStringLiteral("/ab/a-b_c.d~e!$&'()*+,;=:@.jpg"),
         "https://h/data/ab/a-b_c.d~e!$&'()*+,;=:@.jpg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_address(QStringLiteral("h"), c.path), QString::fromUtf8(c.address))
            << c.path.toStdString();
    }
}

TEST(SiteHosts, RecognisesSitesAndFallsBackByService) {
    struct Case {
        const char* host;
        const char* service;
        const char* expected;
    };
    const Case cases[] = {
        {"Tolvex.ORG:444", "patreon", "Tolvex.ORG:444"},
        {"www.drumel.org", "tolvexfans", "www.drumel.org"},
        {"example.com", "TolvexSomething", "tolvex.net"},
        {"example.com", "onlyfans", "drumel.net"},
        {"", "patreon", "drumel.net"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(site_host_or_fallback(QString::fromUtf8(c.host), QString::fromUtf8(c.service)),
                  QString::fromUtf8(c.expected))
            << c.host << " / " << c.service;
    }
    EXPECT_EQ(site_of_host(QStringLiteral("cdn.TOLVEX.net")), site_config::Site::Tolvex);
    EXPECT_EQ(site_of_host(QStringLiteral("drumel.net.localhost:9000")), site_config::Site::Drumel);
    EXPECT_FALSE(is_site_host(QStringLiteral("tolvex.com")));
    EXPECT_EQ(site_config::site_cookie_domains(),
              QStringList({"tolvex.net", "tolvex.org", "drumel.org", "drumel.net"}));
}

}  // namespace
