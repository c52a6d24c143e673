// Proxies: reading the addresses users type, and requests of a download going through an HTTP
// CONNECT proxy or a SOCKS5 proxy (or not) by the kind of traffic they carry, with the failures
// of the proxy itself named as such.
#include "net/proxy.h"
#include "net/download_network.h"
#include "net/http_client.h"
#include "tests/support/fake_site_server.h"
#include "tests/support/test_proxies.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

using net::ProxyAddress;
using net::ProxyChoice;
using net::Traffic;
using test_support::FakeSiteServer;
using test_support::TestProxy;

namespace {

struct AddressCase {
    const char* text;
    bool ok;
    ProxyAddress::Kind kind;
    const char* host;
    int port;
    const char* user;
    const char* password;
};

TEST(ProxyAddressTest, ReadsWhatUsersTypeAndRefusesTheRest) {
    using K = ProxyAddress::Kind;
    const AddressCase cases[] = {
        {"http://127.0.0.1:8080", true, K::Http, "127.0.0.1", 8080, "", ""},
        {"127.0.0.1:3128", true, K::Http, "127.0.0.1", 3128, "", ""},
        {"proxy.example", true, K::Http, "proxy.example", 80, "", ""},
        {"HTTPS://Proxy.Example/", true, K::Https, "proxy.example", 443, "", ""},
        {"socks5://10.0.0.1", true, K::Socks5, "10.0.0.1", 1080, "", ""},
        {"socks5h://alice:s%3Acret%40x@h:1081", true, K::Socks5, "h", 1081, "alice", "s:cret@x"},
        {"http://bob@h:1", true, K::Http, "h", 1, "bob", ""},
        {"http://u:p@ss@h:2", true, K::Http, "h", 2, "u", "p@ss"},  // the last '@' ends them
        {"http://[::1]:8080", true, K::Http, "::1", 8080, "", ""},
        {"  http://h:65535  ", true, K::Http, "h", 65535, "", ""},
        {"ftp://h:21", false, K::Http, "", 0, "", ""},
        {"socks4://h", false, K::Http, "", 0, "", ""},
        {"http://h:0", false, K::Http, "", 0, "", ""},
        {"http://h:65536", false, K::Http, "", 0, "", ""},
        {"http://h:", false, K::Http, "", 0, "", ""},
        {"http://h:+80", false, K::Http, "", 0, "", ""},
        {"http://h:8o", false, K::Http, "", 0, "", ""},
        {"http://h/path", false, K::Http, "", 0, "", ""},
        {"http://h?x=1", false, K::Http, "", 0, "", ""},
        {"http://:8080", false, K::Http, "", 0, "", ""},
        {"http://@h", false, K::Http, "", 0, "", ""},
        {"http://h o", false, K::Http, "", 0, "", ""},
        {"http://h\n:80", false, K::Http, "", 0, "", ""},
        {"http://[::1", false, K::Http, "", 0, "", ""},
        {"http://[zz]:1", false, K::Http, "", 0, "", ""},
        {"http://h!:1", false, K::Http, "", 0, "", ""},
        {"", false, K::Http, "", 0, "", ""},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        QString reason;
        const std::optional<ProxyAddress> got =
            net::parse_proxy_address(QString::fromUtf8(c.text), &reason);
        ASSERT_EQ(got.has_value(), c.ok) << reason.toStdString();
        if (!c.ok) {
            EXPECT_FALSE(reason.isEmpty());
            continue;
        }
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->host, QString::fromUtf8(c.host));
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->user, QString::fromUtf8(c.user));
        EXPECT_EQ(got->password, QString::fromUtf8(c.password));
    }
}

TEST(ProxyAddressTest, ShownFormsNeverHoldThePassword) {
    const std::optional<ProxyAddress> address =
        net::parse_proxy_address(QStringLiteral("socks5://alice:hunter2@127.0.0.1:1080"));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->shown(), QStringLiteral("socks5h://alice:***@127.0.0.1:1080"));
    EXPECT_EQ(net::parse_proxy_address(QStringLiteral("[::1]:3128"))->host_port(),
              QStringLiteral("[::1]:3128"));

    net::ProxyRoutes routes;
    routes.api = ProxyChoice::via(*address);
    routes.files = ProxyChoice::direct();
    EXPECT_EQ(routes.describe(),
              QStringLiteral("Proxy: API via socks5h://alice:***@127.0.0.1:1080, files direct."));
    routes.files = routes.api;
    EXPECT_EQ(routes.describe(),
              QStringLiteral("Proxy: all traffic via socks5h://alice:***@127.0.0.1:1080."));

    // Texts that are not addresses at all still never show what follows the scheme.
    for (const char* text :
         {"http://alice:hunter2@h:99999", "weird alice:hunter2@h", "http://alice:hunter2@h/x"}) {
        SCOPED_TRACE(text);
        const QString masked = net::mask_proxy_text(QString::fromUtf8(text));
        EXPECT_FALSE(masked.contains(QLatin1String("hunter2"))) << masked.toStdString();
    }
}

TEST(ProxyChoiceTest, DirectNoneEmptyAndAddresses) {
    EXPECT_EQ(net::parse_proxy_choice(QStringLiteral("direct"))->mode, ProxyChoice::Mode::Direct);
    EXPECT_EQ(net::parse_proxy_choice(QStringLiteral(" NONE "))->mode, ProxyChoice::Mode::Direct);
    EXPECT_EQ(net::parse_proxy_choice(QString())->mode, ProxyChoice::Mode::Environment);
    EXPECT_EQ(net::parse_proxy_choice(QStringLiteral("h:1"))->mode, ProxyChoice::Mode::Address);
    QString reason;
    EXPECT_FALSE(net::parse_proxy_choice(QStringLiteral("direct:"), &reason));
    EXPECT_FALSE(reason.isEmpty());
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const QString& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = QByteArray(old);
        }
        ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->constData(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<QByteArray> old_;
};

struct EnvCase {
    const char* url;
    const char* variable;  // "" when no proxy applies
};

TEST(ProxyEnvironmentTest, PicksTheVariableLibcurlWouldRead) {
    // Every variable involved is set here (and put back), whatever the machine has.
    ScopedEnv https_lower("https_proxy", QStringLiteral("http://secure:1"));
    ScopedEnv https_upper("HTTPS_PROXY", QStringLiteral("http://upper:1"));
    ScopedEnv http_lower("http_proxy", QStringLiteral("http://plain:1"));
    ScopedEnv all_lower("all_proxy", QStringLiteral("socks5://all:1"));
    ScopedEnv no_proxy("no_proxy", QStringLiteral("skip.localhost, .inner.test"));
    ScopedEnv no_proxy_upper("NO_PROXY", QString());
    const EnvCase cases[] = {
        {"https://tolvex.net.localhost/api", "https_proxy"},
        {"http://tolvex.net.localhost/a", "http_proxy"},
        {"ftp://x.localhost/a", "all_proxy"},
        {"https://skip.localhost/a", ""},
        {"https://a.skip.localhost/a", ""},
        {"https://deep.inner.test/a", ""},
        {"https://notskip.localhost/a", "https_proxy"},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<net::EnvironmentProxy> found =
            net::environment_proxy_for(QString::fromUtf8(c.url));
        if (*c.variable == '\0') {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->variable, QString::fromUtf8(c.variable));
        }
    }
    ::unsetenv("https_proxy");
    EXPECT_EQ(net::environment_proxy_for(QStringLiteral("https://h.localhost/"))->variable,
              QStringLiteral("HTTPS_PROXY"));
}

// ---------------------------------------------------------------------------------------------

// A port on 127.0.0.1 that nobody listens on.
int closed_port() {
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

ProxyChoice via(const QString& url) {
    const std::optional<ProxyChoice> choice = net::parse_proxy_choice(url);
    EXPECT_TRUE(choice.has_value()) << url.toStdString();
    return choice.value_or(ProxyChoice());
}

// Fetches a path of the fake site as the given traffic; returns the body (empty on failure,
// with the error in *error).
QByteArray fetch(net::DownloadNetwork& network, const QString& url, Traffic traffic,
                 net::HttpError* error = nullptr) {
    net::HttpRequest request;
    request.url = url;
    request.connect_timeout_ms = 5000;
    request.read_timeout_ms = 5000;
    request.network = &network;
    request.traffic = traffic;
    net::HttpResponse response = net::http_get(request);
    QByteArray body = response.ok() ? response.read_all() : QByteArray();
    if (error != nullptr) {
        *error = response.error();
    }
    return body;
}

class ProxyRoutesTest : public ::testing::TestWithParam<TestProxy::Kind> {};

TEST_P(ProxyRoutesTest, ApiThroughTheProxyFilesDirectThenEverythingThroughIt) {
    FakeSiteServer server;
    server.set_reply(QStringLiteral("/api/v1/page"), test_support::Reply::json("[1]"));
    server.add_file(QStringLiteral("/data/file.bin"), QByteArray(70000, 'x'));
    TestProxy proxy(GetParam());
    proxy.require_credentials(QStringLiteral("alice"), QStringLiteral("pa:ss"));
    const QString proxy_url = proxy.url(QStringLiteral("alice"), QStringLiteral("pa%3Ass"));

    struct Step {
        const char* name;
        net::ProxyRoutes routes;
        bool api_via_proxy;
        bool files_via_proxy;
    };
    net::ProxyRoutes api_only;
    api_only.api = via(proxy_url);
    api_only.files = ProxyChoice::direct();
    net::ProxyRoutes all;
    all.api = via(proxy_url);
    all.files = all.api;
    net::ProxyRoutes files_only;
    files_only.api = ProxyChoice::direct();
    files_only.files = all.api;
    const Step steps[] = {{"api only", api_only, true, false},
                          {"everything", all, true, true},
                          {"files only", files_only, false, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        server.clear_requests();
        net::DownloadNetwork::Options options;
        options.proxy = step.routes;
        net::DownloadNetwork network(options);
        net::HttpError error;
        EXPECT_EQ(
            fetch(network,
                  server.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/api/v1/page")),
                  Traffic::Api, &error),
            QByteArray("[1]"))
            << error.message.toStdString();
        EXPECT_EQ(
            fetch(network,
                  server.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/data/file.bin")),
                  Traffic::Files, &error)
                .size(),
            70000)
            << error.message.toStdString();
        const QList<test_support::RecordedRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), 2);
        for (const test_support::RecordedRequest& request : seen) {
            SCOPED_TRACE(request.path.toStdString());
            const bool api = request.path.startsWith(QLatin1String("/api/"));
            EXPECT_EQ(proxy.carried(request.peer_port),
                      api ? step.api_via_proxy : step.files_via_proxy);
        }
    }
    // The proxy was given the site's name, not an address resolved here, and the user.
    const std::vector<test_support::ProxyTunnel> tunnels = proxy.tunnels();
    ASSERT_FALSE(tunnels.empty());
    for (const test_support::ProxyTunnel& tunnel : tunnels) {
        EXPECT_EQ(tunnel.target_host, QStringLiteral("tolvex.net.localhost"));
        EXPECT_TRUE(tunnel.target_was_name);
        EXPECT_EQ(tunnel.user, QStringLiteral("alice"));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProxyRoutesTest,
                         ::testing::Values(TestProxy::Kind::HttpConnect, TestProxy::Kind::Socks5),
                         [](const auto& info) {
                             return info.param == TestProxy::Kind::Socks5
                                        ? std::string("Socks5")
                                        : std::string("HttpConnect");
                         });

TEST(ProxyFailureTest, AProxyThatFailsIsNamedAndNotAskedAgain) {
    FakeSiteServer server;
    server.set_reply(QStringLiteral("/api/v1/page"), test_support::Reply::json("[1]"));
    const QString url =
        server.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/api/v1/page"));
    TestProxy refusing_http(TestProxy::Kind::HttpConnect);
    refusing_http.refuse_all(403);
    TestProxy refusing_socks(TestProxy::Kind::Socks5);
    refusing_socks.refuse_all();
    TestProxy wants_password(TestProxy::Kind::HttpConnect);
    wants_password.require_credentials(QStringLiteral("alice"), QStringLiteral("right"));
    const int nobody = closed_port();

    struct Case {
        const char* name;
        QString proxy;
        QString expected;  // the start of the error message
    };
    const Case cases[] = {
        {"nobody listens", QStringLiteral("http://127.0.0.1:%1").arg(nobody),
         QStringLiteral("Could not connect to the proxy 127.0.0.1:%1: ").arg(nobody)},
        {"socks nobody listens", QStringLiteral("socks5h://127.0.0.1:%1").arg(nobody),
         QStringLiteral("Could not connect to the proxy 127.0.0.1:%1: ").arg(nobody)},
        {"CONNECT refused", refusing_http.url(),
         QStringLiteral("The proxy %1 refused the connection (HTTP 403)")
             .arg(refusing_http.host_port())},
        {"wrong password", wants_password.url(QStringLiteral("alice"), QStringLiteral("wrong")),
         QStringLiteral("The proxy %1 refused the connection (HTTP 407)")
             .arg(wants_password.host_port())},
        {"socks refused", refusing_socks.url(),
         QStringLiteral("The proxy %1 refused the connection (").arg(refusing_socks.host_port())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::DownloadNetwork::Options options;
        options.proxy.api = via(c.proxy);
        net::DownloadNetwork network(options);
        net::HttpError error;
        EXPECT_TRUE(fetch(network, url, Traffic::Api, &error).isEmpty());
        EXPECT_EQ(error.kind, net::HttpErrorKind::Connection);
        EXPECT_TRUE(error.message.startsWith(c.expected)) << error.message.toStdString();
        EXPECT_FALSE(error.message.contains(QLatin1String("wrong")));
        EXPECT_TRUE(error.proxy_failed);
        EXPECT_FALSE(error.is_retryable());
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(ProxyFailureTest, AProxyFromTheEnvironmentSaysWhichVariableSetIt) {
    FakeSiteServer server;
    const int nobody = closed_port();
    ScopedEnv no_proxy("no_proxy", QString());
    ScopedEnv no_proxy_upper("NO_PROXY", QString());
    ScopedEnv https_proxy("https_proxy",
                          QStringLiteral("http://alice:hunter2@127.0.0.1:%1").arg(nobody));
    net::DownloadNetwork network;  // no proxy of its own: the environment's applies
    net::HttpError error;
    fetch(network, server.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/x")), Traffic::Api,
          &error);
    EXPECT_TRUE(error.message.startsWith(
        QStringLiteral("Could not connect to the proxy 127.0.0.1:%1 (from https_proxy)")
            .arg(nobody)))
        << error.message.toStdString();
    EXPECT_FALSE(error.message.contains(QLatin1String("hunter2")));

    // "direct" wins over the environment.
    net::DownloadNetwork::Options options;
    options.proxy.api = ProxyChoice::direct();
    net::DownloadNetwork direct(options);
    server.set_reply(QStringLiteral("/x"), test_support::Reply::json("{}"));
    EXPECT_EQ(fetch(direct, server.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/x")),
                    Traffic::Api, &error),
              QByteArray("{}"))
        << error.message.toStdString();
}

}  // namespace
