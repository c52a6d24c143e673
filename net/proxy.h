#pragma once

// Proxies: where a download's requests go first. By default libcurl reads the environment's
// proxy variables (http_proxy, https_proxy, all_proxy, no_proxy and their upper-case forms,
// but never upper-case HTTP_PROXY), as curl-based programs do. A proxy given by the user
// (window or --proxy / --api-proxy) overrides them, for all traffic or for the API alone;
// "direct" sends the traffic without any proxy, whatever the environment says.
//
// Kinds: http://, https:// (TLS to the proxy itself, verified like any server) and socks5://
// or socks5h://. Both SOCKS forms let the proxy resolve the host names: a network that needs a
// proxy often cannot resolve the sites' names itself, and names resolved here would leak to
// the local resolver.
//
// Credentials ("http://user:password@host:port") go to the proxy only. The password is never
// shown: shown() masks it, and failure messages name the proxy by host and port alone.

#include <QString>

#include <optional>

namespace net {

struct ProxyAddress {
    enum class Kind { Http, Https, Socks5 };
    Kind kind = Kind::Http;
    QString host;  // without brackets for an IPv6 address
    int port = 0;
    QString user;  // percent-decoded
    QString password;

    // "127.0.0.1:8080", "[::1]:1080".
    QString host_port() const;
    // For the log: "socks5h://alice:***@127.0.0.1:1080" (the password, when there is one,
    // masked; "socks5h" for either SOCKS form).
    QString shown() const;
    bool operator==(const ProxyAddress& other) const {
        return kind == other.kind && host == other.host && port == other.port &&
               user == other.user && password == other.password;
    }
};

// The proxy for one kind of traffic.
struct ProxyChoice {
    enum class Mode {
        Environment,  // as the environment's variables say (libcurl reads them)
        Direct,       // no proxy at all
        Address,      // the address below
    };
    Mode mode = Mode::Environment;
    ProxyAddress address;

    static ProxyChoice direct() { return ProxyChoice{Mode::Direct, {}}; }
    static ProxyChoice via(const ProxyAddress& address) {
        return ProxyChoice{Mode::Address, address};
    }
    // "via socks5h://127.0.0.1:1080", "direct", "as the environment says".
    QString shown() const;
    bool operator==(const ProxyChoice& other) const {
        return mode == other.mode && (mode != Mode::Address || address == other.address);
    }
};

// What a request carries: the API's pages, or everything else (files, thumbnails).
enum class Traffic { Files, Api };

struct ProxyRoutes {
    ProxyChoice api;
    ProxyChoice files;

    const ProxyChoice& for_traffic(Traffic traffic) const {
        return traffic == Traffic::Api ? api : files;
    }
    bool uses_environment_only() const {
        return api.mode == ProxyChoice::Mode::Environment &&
               files.mode == ProxyChoice::Mode::Environment;
    }
    // The log line naming both routes ("Proxy: API via http://127.0.0.1:8080, files
    // direct."), or "Proxy: all traffic via ..." when they agree; passwords masked.
    QString describe() const;
};

// Reads a proxy address: "[scheme://][user[:password]@]host[:port][/]", scheme one of http,
// https, socks5, socks5h (default http), port 1-65535 (default 1080 for SOCKS, 443 for https,
// 80 for http). Nothing, with the reason in *reason, for anything else (another scheme, a
// path, an empty host, a bad port, spaces or control characters).
std::optional<ProxyAddress> parse_proxy_address(const QString& text, QString* reason = nullptr);

// Reads what the user typed for a route: "direct" or "none" (any case) for no proxy, else a
// proxy address. An empty text is the environment's choice.
std::optional<ProxyChoice> parse_proxy_choice(const QString& text, QString* reason = nullptr);

// The proxy the environment gives to a request for `url`, as libcurl picks it: http_proxy for
// http (the lower-case form only), https_proxy / HTTPS_PROXY for https, then all_proxy /
// ALL_PROXY; none when no_proxy / NO_PROXY covers the host ("*", the host, or a domain it is
// under). `variable` receives the name of the variable used.
struct EnvironmentProxy {
    QString variable;                     // "https_proxy"
    QString value;                        // as set (may hold a password: never show it as it is)
    std::optional<ProxyAddress> address;  // read from value, when it could be
};
std::optional<EnvironmentProxy> environment_proxy_for(const QString& url);

// What of a typed proxy field may be stored: the text without its password ("http://alice@h:1"
// for "http://alice:secret@h:1"), "direct" as it is, and nothing for a text that cannot be read
// (it might hold a password in a form not recognised).
QString proxy_text_to_keep(const QString& text);

// The address text for a log line with any password masked; for a text that is not an address
// at all, only its scheme and host part are kept ("http://***" when even that is unclear).
QString mask_proxy_text(const QString& text);

}  // namespace net
