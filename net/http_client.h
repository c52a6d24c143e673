#pragma once

// The one HTTP client of the program: every request of every layer goes through here, and
// this is the only place that talks to libcurl.
//
// A request opens a streamed response: the status line and headers are read first, then the
// caller pulls the body in pieces of the size it chooses, so memory stays bounded whatever the
// size of the body. Connections are kept per thread and reused between requests of that thread.
//
// Threads: any number of threads may send requests at once. A response belongs to the thread
// that opened it: read, close and destroy it on that thread (a read from another thread fails
// with kind Other).
//
// Memory: besides the caller's own piece, a response holds at most about 1 MiB of body that
// arrived before the caller asked for it; beyond that the transfer waits for the caller. A
// caller that stops reading (for example while paused) is therefore never timed out: the read
// time-out and the low-speed limit only run while the caller waits inside http_get() or read().
//
// Cancellation: the request's stop flags end any wait within a fraction of a second (see
// HttpRequest::stop_flags).
//
// TLS: peer certificates and host names are always verified; there is no switch to turn that
// off. A private CA (the tests' own, or one given to the command line) is added with
// add_trusted_ca_file().
//
// The first request sets SIGPIPE to be ignored (when it still has its default action): a peer
// that closes its end during a write must end that transfer, not the process.
//
// Error messages (HttpError::message), always ending in " for url: {url}":
//   HttpStatus      "404 Client Error: Not Found for url: {url}" (5xx: "Server Error")
//   Timeout         "Connection timed out after {n} milliseconds for url: {url}" while
//                   connecting, "Read timed out (no data for {n} ms) for url: {url}" after,
//                   "Transfer too slow ({got} bytes in {n} ms, below {limit} bytes per second)
//                   for url: {url}" for a trickle
//   Cancelled       "Transfer cancelled for url: {url}"
//   IncompleteBody  "Response ended prematurely: received {got} of {announced} bytes ({reason})
//                   for url: {url}" (without " of {announced}" when no length was announced)
//   Connection      the transport's own description, e.g. "Failed to connect to ... for url:
//   {url}";
//                   on the way to a proxy from the environment it begins "Could not connect to
//                   the proxy {host}:{port} (from {variable}): "
//   Other           e.g. "Exceeded 10 redirects for url: {url}"
// A failure of the proxy itself names the proxy by host and port (never its credentials), and
// where it came from when the environment set it:
//   Connection      "Could not connect to the proxy 127.0.0.1:8080: {reason} for url: {url}",
//                   "Could not resolve the proxy host proxy.example for url: {url}",
//                   "The proxy 127.0.0.1:8080 refused the connection (HTTP 403) for url: {url}",
//                   "... the proxy 127.0.0.1:8080 (from https_proxy) ..."
// The url is the address of the hop that failed. Cookie values never appear in messages.

#include "net/download_network.h"
#include "net/event_flag.h"
#include "net/transfer_turns.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace net {

// Cookie name -> value, as the user gave them for the sites.
using CookieMap = QMap<QString, QString>;

enum class HttpErrorKind {
    None,
    Timeout,         // connecting took longer than the connect time-out, or no byte arrived for
                     // the read time-out
    Connection,      // refused, reset, name not resolved, TLS handshake or verification failed
    IncompleteBody,  // the body ended before the length the server announced, or the
                     // connection broke after the headers had arrived
    HttpStatus,      // the server answered with a status of 400 or above
    Aborted,         // read() was called after close(): the caller ended the transfer itself
    Cancelled,       // one of the request's stop flags was set: the caller's own end
    Other,           // anything else (malformed address, too many redirects, local failure)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::None;
    QString message;       // human-readable, for log lines; never contains cookie values
    int status = 0;        // the HTTP status when one was received, else 0
    QString body_excerpt;  // the first 200 characters of an error response's body

    // A Connection failure because the server's certificate could not be verified (or the
    // trusted certificates could not be read): asking again gets the same answer.
    bool certificate_refused = false;
    // A failure on the way to the proxy: its address, and the variable it came from when the
    // environment named it, "127.0.0.1:3128 (from https_proxy)"; empty otherwise.
    QString proxy;
    // A Connection failure of the proxy (not reached, or it refused the request): a setting to
    // change, not a moment's trouble of the site.
    bool proxy_failed = false;

    // Connection failures, time-outs and early ends of the body are worth another attempt; a
    // refused certificate or a failing proxy is not.
    bool is_retryable() const {
        return kind == HttpErrorKind::Timeout ||
               (kind == HttpErrorKind::Connection && !certificate_refused && !proxy_failed) ||
               kind == HttpErrorKind::IncompleteBody;
    }
};

struct HttpRequest {
    QString url;
    // Sent as given, in this order, with line breaks taken out of values. A "Cookie" field
    // here is joined with the cookie map below into one Cookie field, sent last.
    QList<QPair<QString, QString>> headers;
    // Cookies go only over https to hosts that cookie_host_allowed() accepts for
    // cookie_domains; with an empty list they are never sent. Checked again on every redirect hop.
    // A "Cookie" or "Authorization" field among the headers above is likewise dropped once a
    // redirect leads to another host.
    std::optional<CookieMap> cookies;
    QStringList cookie_domains;
    // Inclusive byte range, sent as "Range: bytes=first-last" after the headers above; a last
    // byte below 0 asks for everything from first on ("bytes=first-").
    std::optional<std::pair<qint64, qint64>> range;
    // With a range: the validator (ETag or Last-Modified) of the copy the bytes already held
    // came from, sent as "If-Range". A server whose copy has changed since then answers with
    // the whole new body (200) instead of a piece of another version.
    QString if_range;
    int connect_timeout_ms = 10000;
    int read_timeout_ms = 60000;  // "no byte for this long" while waiting for headers or body
    // A transfer that brings fewer bytes than this per second, over a whole read time-out of
    // waiting, fails as a time-out: a trickle of a byte now and then would otherwise keep the
    // read time-out from ever running out. 0 turns the limit off.
    qint64 low_speed_limit = 1024;
    int max_redirects = 10;
    // Flags shared with the caller's download (not owned: they must outlive the response). A
    // wait inside http_get() or read() looks at them several times a second. Once a stop flag
    // is set the transfer ends with kind Cancelled. While the pause flag is set, read() hands
    // out the bytes it already has instead of waiting for a whole piece, and neither the read
    // time-out nor the low-speed limit runs: a paused download is not a stalled one.
    std::vector<const EventFlag*> stop_flags;
    const EventFlag* pause_flag = nullptr;
    // The caller's hold on the turns shared with other transfers of the same file (not owned:
    // it must outlive the response). While the caller holds the turn, a wait for the network
    // inside read() gives it up and takes it back before the data is handled; the time spent
    // waiting for the turn counts neither toward the read time-out nor the low-speed limit.
    TurnHolder* turn = nullptr;
    // The download the request belongs to (not owned: it must outlive the response): its
    // rate-limit waits, warm connections, proxies and speed limit (see download_network.h).
    // Without it the request uses its thread's own connections and the environment's proxy,
    // and a 429 is an answer like any other.
    DownloadNetwork* network = nullptr;
    // What the request carries: it takes the network's proxy for that traffic. Without a
    // network, the environment's proxy variables apply.
    Traffic traffic = Traffic::Files;
    // Lines the caller should show: the one line that announces a rate-limit wait,
    // "⏳ {host} asked to wait {N} s (HTTP 429); all requests to it wait.".
    std::function<void(const QString&)> log;
};

// Response header fields, looked up without regard to case.
class HttpHeaders {
  public:
    void add(const QString& name, const QString& value);
    bool contains(const QString& name) const;
    // The value of the last field of that name, or an empty text.
    QString value(const QString& name) const;
    const QList<QPair<QString, QString>>& all() const { return fields_; }
    void clear() { fields_.clear(); }

  private:
    QList<QPair<QString, QString>> fields_;
};

class HttpResponseImpl;

// A response being received. Move-only; destroying or closing it ends the transfer (the
// connection is kept for reuse when that is possible).
class HttpResponse {
  public:
    HttpResponse();
    explicit HttpResponse(std::unique_ptr<HttpResponseImpl> impl);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    // True while no error has occurred (a status of 400 or above is an error).
    bool ok() const;
    const HttpError& error() const;

    int status() const;
    const HttpHeaders& headers() const;
    QString effective_url() const;  // after redirects
    // The announced body length (Content-Length of the final response), when there is one.
    std::optional<qint64> content_length() const;

    // Appends up to max_bytes of the body to out and returns the number of bytes appended. It
    // waits until max_bytes have arrived, the body ends or the transfer fails, so every piece
    // but the last has exactly max_bytes. 0 means the body has ended (cleanly when ok() is
    // still true) or failed (ok() is false, error() says why); bytes received before a failure
    // are handed out first. After an error status the body is not handed out (see error()).
    qint64 read(QByteArray& out, qint64 max_bytes);

    // Reads the rest of the body into memory, failing with kind Other beyond max_bytes.
    // Meant for small bodies such as API pages.
    QByteArray read_all(qint64 max_bytes = 64 * 1024 * 1024);

    // Ends the transfer early. Not an error: ok() keeps its value (a later read() returns 0
    // and sets kind Aborted). A transfer whose body was read to its end leaves the connection
    // open for the next request of this thread.
    void close();

  private:
    std::unique_ptr<HttpResponseImpl> impl_;
};

// Sends a GET request and waits for the final response's status and headers (redirects with
// status 301, 302, 303, 307 or 308 are followed, at most max_redirects of them). Always
// returns a response: check ok(). For a status of 400 or above the error has kind HttpStatus
// with the status and the first 200 characters of the body (at most 16 KiB of it are read).
// With a network, the request first waits while its host is rate-limited, and a rate-limit
// answer makes the host wait and the request go again after the wait: the caller sees such an
// answer only once the policy's number of them in a row is reached (then as the HttpStatus
// error of the last one), or a Cancelled error when a stop flag ended the wait.
HttpResponse http_get(const HttpRequest& request);

// The byte range a 206 answer says it carries: "Content-Range: bytes {first}-{last}/{total}".
// total is -1 when the server wrote "*" (length unknown).
struct ContentRange {
    qint64 first = 0;
    qint64 last = -1;
    qint64 total = -1;

    bool operator==(const ContentRange& other) const {
        return first == other.first && last == other.last && total == other.total;
    }
};

// Reads a Content-Range value; nothing when it is not a well-formed satisfied byte range
// (first <= last, and last < total when the total is known).
std::optional<ContentRange> parse_content_range(const QString& value);

// Reads a Content-Length value: plain decimal digits, optionally surrounded by spaces or tabs;
// nothing for anything else (a sign, a second number, more than 18 digits).
std::optional<qint64> parse_content_length(const QString& value);

// Whether cookies may go to this host: it is one of the domains or a subdomain of one (whole
// labels). A trailing ".localhost" is ignored, since such names only ever reach this machine.
bool cookie_host_allowed(const QString& host, const QStringList& cookie_domains);

// Also trusts the certificates in this PEM file, for the whole process (a private test server's
// CA; the system's certificate directory stays trusted). An empty path restores the system's
// trust store alone. Peer and host verification stay on either way.
void add_trusted_ca_file(const QString& pem_path);

}  // namespace net
