// tolvex-cli's network flags: --proxy and --api-proxy (which path each request takes, a proxy
// that cannot be reached) and --limit-rate, against the fake site and the tests' own proxies.
#include "tests/cli/cli_process.h"
#include "tests/support/fake_site_server.h"
#include "tests/support/test_proxies.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using cli_test_support::CliResult;
using cli_test_support::read_file;
using cli_test_support::run_cli;
using test_support::FakeSiteServer;
using test_support::PostJson;
using test_support::TestProxy;

namespace {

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

class CliNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QJsonArray posts;
        for (int id = 1; id <= 3; ++id) {
            const QString path = QStringLiteral("/%1/f%1.bin").arg(id);
            server_.add_file("/data" + path, cli_test_support::pattern_bytes(id, 40000, 7));
            posts << PostJson(QString::number(id))
                         .title(QStringLiteral("Post %1").arg(id))
                         .file(QStringLiteral("f%1.bin").arg(id), path)
                         .json();
        }
        server_.set_posts("patreon", "42", posts);
    }

    QStringList args() const {
        const QString known = dir_.filePath("Known.txt");
        cli_test_support::write_file(known, "");
        return {server_.url_for("tolvex.net", "/patreon/user/42"),
                "--dir",
                dir_.filePath("out"),
                "--ca-file",
                FakeSiteServer::ca_file(),
                "--known",
                known,
                "--no-subfolders"};
    }

    FakeSiteServer server_;
    QTemporaryDir dir_;
};

}  // namespace

TEST_F(CliNetworkTest, ApiThroughTheProxyAndFilesDirect) {
    for (const TestProxy::Kind kind : {TestProxy::Kind::Socks5, TestProxy::Kind::HttpConnect}) {
        SCOPED_TRACE(kind == TestProxy::Kind::Socks5 ? "socks5" : "http");
        server_.clear_requests();
        QDir(dir_.filePath("out")).removeRecursively();
        TestProxy proxy(kind);
        proxy.require_credentials("alice", "hunter2");
        const CliResult result =
            run_cli(args() << "--api-proxy" << proxy.url("alice", "hunter2") << "--proxy"
                           << "direct");
        EXPECT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
        const QString scheme = kind == TestProxy::Kind::Socks5 ? "socks5h" : "http";
        EXPECT_TRUE(result.out.contains(QStringLiteral("Proxy: API via %1://alice:***@%2, files "
                                                       "direct.")
                                            .arg(scheme, proxy.host_port())))
            << result.out.toStdString();
        EXPECT_FALSE((result.out + result.err).contains("hunter2"));
        int api = 0;
        int files = 0;
        for (const test_support::RecordedRequest& request : server_.requests()) {
            SCOPED_TRACE(request.path.toStdString());
            if (request.path.startsWith("/api/")) {
                ++api;
                EXPECT_TRUE(proxy.carried(request.peer_port));
            } else {
                ++files;
                EXPECT_FALSE(proxy.carried(request.peer_port));
            }
        }
        EXPECT_GE(api, 1);
        EXPECT_EQ(files, 3);
        EXPECT_EQ(read_file(dir_.filePath("out/f2.bin")),
                  cli_test_support::pattern_bytes(2, 40000, 7));
    }
}

TEST_F(CliNetworkTest, AllTrafficThroughTheProxy) {
    TestProxy proxy(TestProxy::Kind::HttpConnect);
    const CliResult result = run_cli(args() << "--proxy" << proxy.url());
    EXPECT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(
        QStringLiteral("Proxy: all traffic via http://%1.").arg(proxy.host_port())));
    const QList<test_support::RecordedRequest> seen = server_.requests();
    EXPECT_GE(seen.size(), 4);
    for (const test_support::RecordedRequest& request : seen) {
        EXPECT_TRUE(proxy.carried(request.peer_port)) << request.path.toStdString();
    }
}

TEST_F(CliNetworkTest, AProxyThatCannotBeReachedFailsTheListingNamingIt) {
    const int nobody = closed_port();
    const CliResult result = run_cli(
        args() << "--proxy" << QStringLiteral("http://bob:hunter2@127.0.0.1:%1").arg(nobody));
    EXPECT_EQ(result.exit_code, 3) << result.out.toStdString() << result.err.toStdString();
    const QString all = result.out + result.err;
    EXPECT_TRUE(
        all.contains(QStringLiteral("Could not connect to the proxy 127.0.0.1:%1").arg(nobody)))
        << all.toStdString();
    EXPECT_FALSE(all.contains("hunter2"));
    // Not asked again and again: a proxy that is not there is a setting to change.
    EXPECT_FALSE(all.contains("Asking again")) << all.toStdString();
    EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(CliNetworkTest, CookiesFromTheBrowsersDefaultProfileGoToTheSite) {
    // A fake home with a Firefox profile whose cookie database holds the site's session cookie
    // and another site's.
    QTemporaryDir home;
    const QString root = home.filePath(".mozilla/firefox");
    cli_test_support::write_file(root + "/profiles.ini",
                                 "[Profile0]\nName=default-release\nIsRelative=1\nPath=abc.rel\n"
                                 "[Install1]\nDefault=abc.rel\n");
    QDir().mkpath(root + "/abc.rel");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(root + "/abc.rel/cookies.sqlite").constData(), &db),
              SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "PRAGMA user_version=16;"
                     "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes "
                     "TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, "
                     "expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure "
                     "INTEGER, isHttpOnly INTEGER);"
                     "INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed)"
                     " VALUES ('session', 'tok3n-value', '.tolvex.net', '/', 99999999999999, 1),"
                     " ('tracker', 'elsewhere', '.example.com', '/', 99999999999999, 1);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    const QByteArray old_home = qgetenv("HOME");
    const QByteArray old_xdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    const CliResult result = run_cli(args() << "--cookies-from-browser"
                                            << "firefox");
    qputenv("HOME", old_home);
    if (!old_xdg.isEmpty()) {
        qputenv("XDG_CONFIG_HOME", old_xdg);
    }
    EXPECT_EQ(result.exit_code, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(
        "🍪 Read 1 cookie(s) for the sites from Firefox (profile 'default-release')."))
        << result.out.toStdString();
    EXPECT_FALSE((result.out + result.err).contains("tok3n-value"));
    const QList<test_support::RecordedRequest> seen = server_.requests();
    ASSERT_FALSE(seen.isEmpty());
    for (const test_support::RecordedRequest& request : seen) {
        EXPECT_EQ(request.cookie(), "session=tok3n-value") << request.path.toStdString();
    }

    // A profile that is not there stops the start with one clear line.
    qputenv("HOME", home.path().toUtf8());
    const CliResult missing = run_cli(args() << "--cookies-from-browser"
                                             << "firefox:Work");
    qputenv("HOME", old_home);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.contains(
        "cookies from the browser: Firefox has no profile 'Work' (profiles: default-release)"))
        << missing.err.toStdString();
}

TEST(CliNetworkUsage, BadProxyAndRateValuesAreUsageErrors) {
    struct Case {
        QStringList args;
        QString message;
    };
    const QString url = "https://tolvex.net/patreon/user/42";
    const std::vector<Case> cases = {
        {{"--proxy", "ftp://alice:hunter2@h"},
         "invalid value 'ftp://***' for --proxy (the proxy kind must be http, https, socks5 or "
         "socks5h)"},
        {{"--api-proxy", "http://h:99999"}, "invalid value 'http://***' for --api-proxy"},
        {{"--proxy", ""}, "invalid value '' for --proxy (a proxy address or 'direct')"},
        {{"--limit-rate", "fast"}, "invalid value 'fast' for --limit-rate"},
        {{"--cookies-from-browser", "netscape"},
         "invalid value 'netscape' for --cookies-from-browser (the browser must be one of: "
         "firefox)"},
        {{"--limit-rate", "10"}, "invalid value '10' for --limit-rate (a rate must be at least 1K"},
        {{"--limit-rate", "2X"},
         "invalid value '2X' for --limit-rate (the rate's unit must be K, M or G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliResult result = run_cli(QStringList{url, "--dir", "/tmp/x"} << c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_TRUE(result.err.contains("tolvex-cli: error: " + c.message))
            << result.err.toStdString();
        EXPECT_FALSE(result.err.contains("hunter2"));
    }
}
