#pragma once

// The one HTTP client of the program: every request of every layer goes through here, and
// this is the only place that talks to libcurl.
//
// A request opens a streamed response: the status line and headers are read first, then the
// caller pulls the body in pieces of the size it chooses, so memory stays bounded whatever the
// size of the body. Connections are kept per thread and reused between requests of that thread.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace net {

// Cookie name -> value, as the user gave them for the sites.
using CookieMap = QMap<QString, QString>;

enum class HttpErrorKind {
    None,
    Timeout,         // connecting took longer than the connect time-out, or no byte arrived for
                     // the read time-out
    Connection,      // refused, reset, name not resolved, TLS handshake or verification failed
    IncompleteBody,  // the body ended before the length the server announced
    HttpStatus,      // the server answered with a status of 400 or above
    Aborted,         // the caller closed the response early (not an error of the transfer)
    Other,           // anything else (malformed address, too many redirects, local failure)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::None;
    QString message;       // human-readable, for log lines; never contains cookie values
    int status = 0;        // the HTTP status when one was received, else 0
    QString body_excerpt;  // the first 200 characters of an error response's body

    // Connection failures, time-outs and early ends of the body are worth another attempt.
    bool is_retryable() const {
        return kind == HttpErrorKind::Timeout || kind == HttpErrorKind::Connection ||
               kind == HttpErrorKind::IncompleteBody;
    }
};

struct HttpRequest {
    QString url;
    QList<QPair<QString, QString>> headers;  // sent as given, in this order
    // Cookies go only to hosts whose lower-cased name contains one of cookie_domains; with
    // an empty list they are never sent. Checked again on every redirect hop.
    std::optional<CookieMap> cookies;
    QStringList cookie_domains;
    // Inclusive byte range, sent as "Range: bytes=first-last".
    std::optional<std::pair<qint64, qint64>> range;
    int connect_timeout_ms = 10000;
    int read_timeout_ms = 60000;  // "no byte for this long" while waiting for headers or body
    int max_redirects = 10;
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

    // Appends up to max_bytes of the body to out, waiting until at least one byte arrives,
    // the body ends or the transfer fails. Returns the number of bytes appended; 0 means the
    // body has ended (cleanly when ok() is still true) or failed (ok() is false, error() says
    // why). Reads that pass fill out to max_bytes unless the body ends first.
    qint64 read(QByteArray& out, qint64 max_bytes);

    // Reads the rest of the body into memory, failing with kind Other beyond max_bytes.
    // Meant for small bodies such as API pages.
    QByteArray read_all(qint64 max_bytes = 64 * 1024 * 1024);

    // Ends the transfer early. Not an error: ok() keeps its value.
    void close();

private:
    std::unique_ptr<HttpResponseImpl> impl_;
};

// Sends a GET request and waits for the final response's status and headers (redirects are
// followed). Always returns a response: check ok(). For a status of 400 or above the error
// has kind HttpStatus with the status and the first 200 characters of the body.
HttpResponse http_get(const HttpRequest& request);

// Test-only: also trust the certificates in this PEM file (the tests' own CA). An empty path
// restores the system's trust store. Peer and host verification stay on either way.
void set_extra_ca_file_for_tests(const QString& pem_path);

}  // namespace net
