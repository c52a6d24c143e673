#pragma once

// The network of one download: what every request of the download shares with the others.
//
// - Rate limits (see rate_limit.h): a host that answers 429 (or 503 with Retry-After) makes
//   every request of the download to that host wait, and the request that was refused is sent
//   again after the wait, up to RateLimitPolicy::max_answers_per_request answers in a row.
// - Warm connections: a download's threads come and go (every post starts file threads of its
//   own), so connections kept per thread would die with each post's threads and every post
//   would pay for new TCP and TLS handshakes. Instead the download keeps its connection caches
//   and lends one to each transfer, preferring one that last talked to the same host; a cache
//   is used by one transfer at a time and goes back when the response is destroyed. Beside them
//   one libcurl share object holds the download's DNS answers and TLS sessions (with the locks
//   libcurl asks for), so a connection that must be opened anew resumes a TLS session instead
//   of a full handshake. libcurl's own shared connection cache is not used: libcurl does not
//   support sharing connections between threads that run at the same time. Cookies are never
//   shared this way; they stay per request.
//
// - Proxies (see proxy.h): which proxy the API's requests and the files' requests go through.
//
// - The speed limit (see speed_limit.h): one budget for every body byte of the download.
//
// - Bytes received: every body byte handed to a reader of the download's responses is counted,
//   for the progress display's byte count and speed.
//
// A request takes part through HttpRequest::network. The object must outlive the requests that
// use it; the connection caches live on until the last response that borrowed one is gone.
// Thread-safe.

#include "net/proxy.h"
#include "net/rate_limit.h"
#include "net/speed_limit.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace net {

class ConnectionPool;  // defined with the HTTP client

class DownloadNetwork {
  public:
    struct Options {
        RateLimitPolicy rate_limits;
        // Off: every thread keeps its own connections, as requests without a network do (for
        // measuring what the sharing brings).
        bool share_connections = true;
        // By default, the environment's proxy variables for all traffic.
        ProxyRoutes proxy;
        // Bytes per second for the whole download; 0: no limit. It may change while the
        // download runs (speed_limit().set_rate()).
        std::int64_t limit_rate = 0;
    };

    DownloadNetwork();
    explicit DownloadNetwork(const Options& options);
    ~DownloadNetwork();
    DownloadNetwork(const DownloadNetwork&) = delete;
    DownloadNetwork& operator=(const DownloadNetwork&) = delete;

    RateLimitGate& rate_limits() { return gate_; }
    SpeedLimit& speed_limit() { return speed_limit_; }
    const SpeedLimit& speed_limit() const { return speed_limit_; }
    const ProxyRoutes& proxy() const { return options_.proxy; }
    // The options it was made with, the current speed limit included (for a later download
    // that goes on with the same settings, such as the retry of failed files).
    Options options() const;
    // Null when the connections are not shared.
    const std::shared_ptr<ConnectionPool>& connections() const { return pool_; }

    // Body bytes read from the download's responses so far.
    void add_received(std::int64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
    std::int64_t received() const { return received_.load(std::memory_order_relaxed); }

  private:
    Options options_;
    std::atomic<std::int64_t> received_{0};
    SpeedLimit speed_limit_;
    RateLimitGate gate_;
    std::shared_ptr<ConnectionPool> pool_;
};

using DownloadNetworkPtr = std::shared_ptr<DownloadNetwork>;

// Made by the HTTP client, which owns everything that talks to libcurl.
std::shared_ptr<ConnectionPool> make_connection_pool();

}  // namespace net
