#pragma once

// Small proxies for the tests, on 127.0.0.1 only: an HTTP proxy that opens CONNECT tunnels and
// a SOCKS5 proxy (RFC 1928, with the user/password method of RFC 1929). Both reach only
// "localhost", "127.0.0.1" and names ending in ".localhost" (all to 127.0.0.1); any other
// target is refused. Each keeps a log of the tunnels it opened, with the port of its own
// outgoing connection, so a test can tell which of the fake site's requests came through it
// (RecordedRequest::peer_port).
//
//   test_support::TestProxy proxy(test_support::TestProxy::Kind::Socks5);
//   proxy.require_credentials("alice", "s3cret");
//   ... requests with "socks5h://alice:s3cret@" + proxy.host_port() ...
//   proxy.wait_for_tunnels(1);
//   EXPECT_EQ(proxy.tunnels().front().target_host, "tolvex.net.localhost");
//
// Destroying the proxy ends every tunnel.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

struct ProxyTunnel {
    QString target_host;  // as the client named it (a name, unless it sent an address)
    int target_port = 0;
    bool target_was_name = false;  // SOCKS: the client left the name to the proxy
    QString user;                  // the user name it authenticated with, if any
    int outgoing_port = 0;         // the proxy's own port towards the target
};

class TestProxy {
  public:
    enum class Kind { HttpConnect, Socks5 };

    explicit TestProxy(Kind kind);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int port() const { return port_; }
    QString host_port() const;  // "127.0.0.1:{port}"
    // "http://127.0.0.1:{port}" or "socks5h://127.0.0.1:{port}", with "user:password@" when
    // given.
    QString url(const QString& user = QString(), const QString& password = QString()) const;

    // Clients must authenticate with these (HTTP: Proxy-Authorization Basic, else 407;
    // SOCKS5: the user/password method).
    void require_credentials(const QString& user, const QString& password);
    // Every CONNECT is answered with this status (HTTP) or a refusal (SOCKS5, "connection not
    // allowed by ruleset") instead of being opened.
    void refuse_all(int http_status = 403);

    std::vector<ProxyTunnel> tunnels() const;
    // Waits until at least n tunnels were opened, or the time is up; returns whether they were.
    bool wait_for_tunnels(size_t n, std::chrono::milliseconds longest = std::chrono::seconds(20));
    // Whether the site's request with this client port came through one of the tunnels.
    bool carried(int site_peer_port) const;
    // The number of client connections refused (bad credentials, refuse_all, unknown target).
    int refusals() const;

  private:
    void accept_loop();
    void serve(int fd);
    bool serve_http(int fd, ProxyTunnel* tunnel);
    bool serve_socks(int fd, ProxyTunnel* tunnel);
    int connect_target(const QString& host, int port, ProxyTunnel* tunnel);
    void relay(int client, int target);
    void note_refusal();

    Kind kind_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    QString user_;
    QString password_;
    int refuse_status_ = 0;
    int refusals_ = 0;
    std::vector<ProxyTunnel> tunnels_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
};

}  // namespace test_support
