#pragma once

// A fake content-archive site for the tests: a real HTTPS server on 127.0.0.1 with a
// certificate from the tests' own CA, serving the JSON API and files that each test scripts,
// with faults on demand and a log of every request it received.
//
//   FakeSiteServer server;                       // listening; the client now trusts its CA
//   server.set_posts("patreon", "42", make_posts(120));
//   server.add_file("/data/ab/cd/pic.jpg", bytes);
//   server.add_fault("/data/ab/cd/pic.jpg", Fault::cut_short(1000).first(2));
//   ... run the code under test against server.url_for("tolvex.net", "/patreon/user/42") ...
//   EXPECT_EQ(server.request_count("/data/ab/cd/pic.jpg"), 3);
//
// A fault may hold an answer back until the test lets it go: Fault::hold(1000, "big") sends
// 1000 body bytes, then waits for release("big"); wait_for_held("big", n) waits until n
// answers wait there.
//
// Host names: "{site}.localhost" resolves to 127.0.0.1 without any set-up, so
// url_for("tolvex.net", "/x") gives "https://tolvex.net.localhost:{port}/x". The certificate
// covers localhost, 127.0.0.1, tolvex.net/.org and drumel.org/.net (each + ".localhost", with
// subdomains such as www), other.localhost and cdn.localhost (with subdomains).
//
// Routes (paths are compared after percent-decoding, without the query):
//   /api/v1/{service}/user/{user}?o={offset}   posts set with set_posts(), 50 per page, as a
//                                             JSON array (an empty array past the end)
//   /api/v1/{service}/user/{user}/post/{post}/comments   the list set with set_comments()
//   any path added with add_file() / add_generated_file(): the bytes, with Content-Length,
//                                             "Accept-Ranges: bytes" and 206 answers to
//                                             "Range: bytes=a-b" / "bytes=a-" / "bytes=-n"
//   any path given to set_reply() / set_redirect() / set_handler()
//   everything else: 404 with the body "Not Found"
// The first matching of: handler, reply, file, comments, posts.
//
// Faults: add_fault(path, fault) makes the route misbehave (see Fault). A path may carry
// several faults; each request takes the first one that still applies. add_fault_every(n,
// fault) makes every n-th request the server receives, whatever its path, misbehave (before
// the path's own faults): "429 with Retry-After: 1 on every third request".
//
// Validators: files carry an ETag (from their content, so a file replaced with add_file() gets
// a new one) and a Last-Modified date, and honour "If-Range": a Range request whose If-Range
// names another validator gets the whole file with 200.
//
// Latency: set_latency() holds every new connection before its TLS handshake and every answer
// before its status line, as a line some tens of milliseconds away would.
//
// Connections: one thread per connection, kept alive between requests, so any number of
// clients (such as 15 ranges of one file) are served at once. Destroying the server (or
// stop()) ends every connection at once, also those stalled on purpose.
//
// Thread-safe: tests may script the server and read its log while requests run.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace test_support {

// A rate-limit answer as the server sent it: when, to which site, and the wait it asked for.
struct RateLimitAnswer {
    std::chrono::steady_clock::time_point time;  // when its status line was written
    QString site;
    QString path;
    int status = 0;
    QByteArray retry_after;  // the Retry-After value, empty when none
};

// One request as the server received it.
struct RecordedRequest {
    std::chrono::steady_clock::time_point time;  // when its header block was complete
    int connection_id = 0;        // 1, 2, ... in the order the server accepted connections
    int index_on_connection = 0;  // 0 for a connection's first request, then 1, 2, ...
    int peer_port = 0;            // the client's port: matches a test proxy's outgoing connection
    QString method;
    QString host;        // the Host field as sent, port included ("tolvex.net.localhost:4431")
    QString site;        // host without port and ".localhost", lower-cased ("tolvex.net")
    QString path;        // percent-decoded, without the query ("/api/v1/patreon/user/42")
    QString query;       // raw text after "?", empty when none ("o=50")
    QString raw_target;  // the request target exactly as sent
    QList<QPair<QString, QString>> headers;  // in the order sent

    bool has_header(const QString& name) const;
    QString header(const QString& name) const;  // case-insensitive; empty when absent
    QString query_value(const QString& key) const;
    QString range() const { return header(QStringLiteral("Range")); }
    QString cookie() const { return header(QStringLiteral("Cookie")); }
};

using RequestPredicate = std::function<bool(const RecordedRequest&)>;

// A scripted answer for set_reply() and set_handler().
struct Reply {
    int status = 200;
    QByteArray content_type = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;  // further header fields

    static Reply json(const QByteArray& body, int status = 200);
    static Reply html(const QByteArray& body, int status = 200);
    static Reply redirect(const QString& location, int status = 302);
};

// How a route misbehaves. Fields combine (for example a delay and a cut-short body); the
// named constructors cover the usual cases and chain with first() and when().
struct Fault {
    // Answer with this status and body instead of the route's content (0: keep the content).
    // Also serves to put any content on a route, e.g. an HTML page or a JSON object with 200.
    int status = 0;
    QByteArray body;
    QByteArray content_type;  // replaces the route's content type when not empty
    int delay_ms = 0;         // wait this long before sending the status line
    qint64 cut_after = -1;    // announce the full length, send this many body bytes, close
    qint64 stall_after = -1;  // after this many body bytes ...
    int stall_ms = 0;         // ... send nothing for this long, then go on
    // After stall_after body bytes, send nothing until the test calls release(hold_gate) (or
    // the server stops); stall_ms does not apply then.
    QString hold_gate;
    qint64 bytes_per_second = 0;  // send the body no faster than this (0: full speed)
    // Send no Content-Length: the body ends when the server closes the connection.
    bool no_content_length = false;
    // Break the connection with a TCP reset. The status line is sent first (and given a
    // moment to arrive): a client that reuses connections retries a request silently when a
    // reused connection dies before any answer, which would hide the fault.
    bool reset = false;
    bool ignore_range = false;      // answer Range requests with 200 and the whole body
    bool refuse_range = false;      // answer Range requests with 416
    bool no_accept_ranges = false;  // leave out "Accept-Ranges: bytes" (ranges still work)
    bool no_validator = false;      // leave out ETag and Last-Modified (If-Range never matches)
    // Further header fields of the answer, e.g. ("Retry-After", "1") with a 429 status.
    QList<QPair<QByteArray, QByteArray>> headers;
    // A Range request is answered with 206 and as many bytes as asked for, but taken from the
    // start of the file, with "Content-Range: bytes 0-{n-1}/{size}" to match.
    bool range_from_start = false;
    // A request without a Range field is answered as if it had asked for these bytes (206 with
    // a matching Content-Range): part of the file handed out as the file.
    qint64 partial_first = -1;
    qint64 partial_last = -1;
    // Replaces the Content-Range field of a 206: called with the bytes actually sent and the
    // file's size; an empty result leaves the field out.
    std::function<QByteArray(qint64 first, qint64 last, qint64 size)> content_range;
    int times = -1;              // applies to this many requests, then no more (-1: always)
    RequestPredicate predicate;  // applies only to requests it accepts (called under a lock;
                                 // must not call the server)

    static Fault status_code(int status, const QByteArray& body = QByteArray());
    // A rate-limit answer: the status (429 or 503) with "Retry-After: {retry_after}" unless
    // retry_after is empty.
    static Fault rate_limited(int status, const QByteArray& retry_after);
    static Fault html_page(const QByteArray& html = "<html><body>Hello</body></html>");
    static Fault content(const QByteArray& body,
                         const QByteArray& content_type = "application/json");
    static Fault delay(int ms);
    static Fault cut_short(qint64 after_bytes);
    static Fault stall(qint64 after_bytes, int ms);
    // Sends after_bytes of the body, then holds the rest back until release(gate).
    static Fault hold(qint64 after_bytes, const QString& gate);
    static Fault connection_reset();
    static Fault range_ignored();
    static Fault range_refused();
    static Fault no_range_support();  // no "Accept-Ranges" and Range fields ignored
    static Fault throttle(qint64 bytes_per_second);
    static Fault without_length();  // no Content-Length, body ended by closing
    static Fault ranges_from_start();
    static Fault partial_answer(qint64 first, qint64 last);
    static Fault content_range_as(
        std::function<QByteArray(qint64 first, qint64 last, qint64 size)> field);

    Fault& first(int n) {
        times = n;
        return *this;
    }
    Fault& when(RequestPredicate accept) {
        predicate = std::move(accept);
        return *this;
    }
    Fault& with_header(const QByteArray& name, const QByteArray& value) {
        headers.append(qMakePair(name, value));
        return *this;
    }
};

// Predicates for Fault::when.
RequestPredicate query_is(const QString& key, const QString& value);  // e.g. ("o", "100")
RequestPredicate range_starts_at(qint64 first_byte);
RequestPredicate site_is(const QString& site);  // e.g. "tolvex.org"

// A post JSON object as the API returns it.
class PostJson {
  public:
    explicit PostJson(const QString& id);
    PostJson& id_number(qint64 id);  // the id as a JSON number instead of text
    PostJson& title(const QString& title);
    PostJson& content(const QString& html);
    PostJson& file(const QString& name, const QString& path);
    PostJson& attachment(const QString& name, const QString& path);
    PostJson& published(const QString& iso_time);
    PostJson& added(const QString& iso_time);
    PostJson& set(const QString& key, const QJsonValue& value);  // any other field
    PostJson& remove(const QString& key);
    QJsonObject json() const { return object_; }
    operator QJsonObject() const { return object_; }  // NOLINT: meant to convert

  private:
    QJsonObject object_;
};

// count posts with ids first_id, first_id + 1, ... (as text) and titles "Post {id}".
QJsonArray make_posts(int count, int first_id = 1);

class FakeSiteServer {
  public:
    // Starts listening on 127.0.0.1 (a free port) and makes the HTTP client trust the test CA.
    FakeSiteServer();
    ~FakeSiteServer();
    FakeSiteServer(const FakeSiteServer&) = delete;
    FakeSiteServer& operator=(const FakeSiteServer&) = delete;

    int port() const { return port_; }
    // "https://{site}.localhost:{port}{path}"; a site that is already "localhost",
    // "127.0.0.1" or ends in ".localhost" is used as it is.
    QString url_for(const QString& site, const QString& path) const;
    static QString ca_file();  // the test CA's PEM file

    // --- API ---
    // The posts of one creator, served 50 per page by offset. With a site ("tolvex.org") only
    // requests for that site get them; without, every site does (a site-specific list wins).
    void set_posts(const QString& service, const QString& user_id, const QJsonArray& posts,
                   const QString& site = QString());
    void set_comments(const QString& service, const QString& user_id, const QString& post_id,
                      const QJsonArray& comments);
    static QString posts_path(const QString& service, const QString& user_id);
    static QString comments_path(const QString& service, const QString& user_id,
                                 const QString& post_id);

    // --- files ---
    void add_file(const QString& path, const QByteArray& bytes,
                  const QByteArray& content_type = "application/octet-stream");
    // A file of any size whose bytes are computed from the path and the position, so even a
    // GiB costs no memory; see generated_bytes() and generated_md5().
    void add_generated_file(const QString& path, qint64 size,
                            const QByteArray& content_type = "application/octet-stream");
    static QByteArray generated_bytes(const QString& path, qint64 offset, qint64 length);
    static QString generated_md5(const QString& path, qint64 size);  // lower-case hex

    // --- anything else ---
    void set_reply(const QString& path, const Reply& reply);
    void set_redirect(const QString& path, const QString& location, int status = 302);
    // Called on the connection's thread for every request whose path starts with the prefix.
    void set_handler(const QString& path_prefix,
                     std::function<Reply(const RecordedRequest&)> handler);

    // --- faults ---
    void add_fault(const QString& path, const Fault& fault);
    // Every n-th request the server receives (1-based count over all paths) takes this fault,
    // when its predicate (if any) accepts the request. n <= 0 turns it off.
    void add_fault_every(int n, const Fault& fault);
    void clear_faults(const QString& path = QString());  // empty: all paths

    // The ETag a file of the server carries now (with its quotes).
    QString etag_of(const QString& path) const;

    // --- latency ---
    void set_latency(std::chrono::milliseconds before_handshake,
                     std::chrono::milliseconds before_answer);

    // --- what the server saw ---
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests_for(const QString& path) const;
    int request_count(const QString& path) const;
    void clear_requests();
    int connection_count() const;  // connections accepted so far
    // TLS handshakes completed so far, and how many of them resumed an earlier session.
    int handshake_count() const;
    int resumed_handshake_count() const;
    // Every 429/503 the server sent with or without Retry-After, in order.
    QList<RateLimitAnswer> rate_limit_answers() const;
    // Body bytes the server has handed to its connections for this path (all requests).
    qint64 body_bytes_sent(const QString& path) const;
    // Waits until at least n requests of the path have arrived; false on time-out.
    bool wait_for_requests(const QString& path, int n, std::chrono::milliseconds timeout) const;
    // Answers held by Fault::hold at this gate now, and a wait until at least n are.
    int held_at(const QString& gate) const;
    bool wait_for_held(const QString& gate, int n, std::chrono::milliseconds timeout) const;
    // Lets the answers held at the gate go on; answers that reach it later pass at once.
    void release(const QString& gate);
    // Waits until body_bytes_sent(path) has reached n; false on time-out.
    bool wait_for_body_bytes(const QString& path, qint64 n,
                             std::chrono::milliseconds timeout) const;
    // Answers of the path sent to their end: the last body byte written or, for an answer
    // whose end is the close of its connection, the connection closed. Answers cut short,
    // reset or ended by stop() are not counted.
    int answers_ended(const QString& path) const;
    bool wait_for_answers_ended(const QString& path, int n,
                                std::chrono::milliseconds timeout) const;

    // Ends every connection and stops listening; the destructor does it too.
    void stop();

  private:
    struct Connection;
    struct FileEntry {
        QByteArray bytes;
        qint64 generated_size = -1;  // >= 0: generated content of this size
        QByteArray content_type;
        QByteArray etag;
    };
    struct Answer;

    void accept_loop();
    void serve(const std::shared_ptr<Connection>& connection);
    bool handle_request(Connection& connection, const RecordedRequest& request, bool head);
    Answer build_answer(const RecordedRequest& request);
    std::optional<Fault> take_fault(const RecordedRequest& request);
    bool wait_unless_stopping(std::chrono::milliseconds duration);
    // Waits at a hold gate until it is released; false when the server stops first.
    bool hold_at_gate(const QString& gate);
    void reap_finished_threads(bool all);

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    void* tls_context_ = nullptr;  // SSL_CTX
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_accepted_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<int> resumed_handshakes_{0};
    std::atomic<int> handshake_delay_ms_{0};
    std::atomic<int> answer_delay_ms_{0};

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::map<QString, QJsonArray> posts_;  // key: site + '|' + posts path
    std::map<QString, QJsonArray> comments_;
    std::map<QString, FileEntry> files_;
    std::map<QString, Reply> replies_;
    std::vector<std::pair<QString, std::function<Reply(const RecordedRequest&)>>> handlers_;
    std::map<QString, std::vector<Fault>> faults_;
    int every_nth_ = 0;
    Fault every_nth_fault_;
    int requests_counted_ = 0;  // requests seen, for add_fault_every()
    QList<RateLimitAnswer> rate_limit_answers_;
    QList<RecordedRequest> log_;
    std::map<QString, qint64> bytes_sent_;
    std::map<QString, int> held_;  // by gate
    std::vector<QString> released_gates_;
    std::map<QString, int> answers_ended_;
};

}  // namespace test_support
