#include "tests/support/fake_site_server.h"

#include "net/http_client.h"
#include "tests/support/test_certificates.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

// The most posts one answer carries; a client reaches the rest by raising the "o" offset in the
// query.
constexpr int kPageSize = 50;
// Checked before each read, so a block may pass this size by up to one read buffer before the
// connection is dropped.
constexpr size_t kMaxHeaderBlock = 64 * 1024;
// The largest body piece handed to one write_all() call. The byte counters move after each piece,
// so this is also how finely a test can watch progress.
constexpr qint64 kWritePiece = 256 * 1024;
// Every file's Last-Modified date.
constexpr char kLastModified[] = "Mon, 07 Dec 2026 10:00:00 GMT";

// Generated files: byte i of a file is kPattern[(i + salt) % kPeriod], salt taken from the
// path, so files differ from each other and a byte out of place shows. The period is prime so
// it lines up with no range boundary.
constexpr qint64 kPeriod = 1048573;
// Must be no smaller than the largest piece read from the pattern at once. A piece may start at
// the last byte of the period and run on from there without wrapping.
constexpr qint64 kPatternTail = kWritePiece;

// Built once, on first use; C++ makes that initialisation safe when several connection threads
// arrive together. The fixed start value gives the same bytes in every run.
const char* pattern() {
    static const std::vector<char> bytes = [] {
        std::vector<char> data(static_cast<size_t>(kPeriod + kPatternTail));
        // Must not be zero: the shifts and XORs below would then yield zero for ever.
        quint64 state = 0x9E3779B97F4A7C15ULL;
        for (qint64 i = 0; i < kPeriod; ++i) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            data[static_cast<size_t>(i)] = static_cast<char>((state * 0x2545F4914F6CDD1DULL) >> 56);
        }
        // Repeats the start of the period after its end, so a read that crosses the end finds the
        // right bytes in one contiguous block.
        std::copy(data.begin(), data.begin() + kPatternTail, data.begin() + kPeriod);
        return data;
    }();
    return bytes.data();
}

// Depends on the path alone and lies in 0 to kPeriod - 1. The server and the generated_bytes() and
// generated_md5() helpers all use it, so a test can work out the expected content without asking
// the server.
qint64 salt_of(const QString& path) {
    quint64 hash = 1469598103934665603ULL;  // FNV-1a
    for (const char c : path.toUtf8()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return static_cast<qint64>(hash % static_cast<quint64>(kPeriod));
}

// Undoes what url_for() adds: "Example.com.localhost:41234" becomes "example.com". Plain
// "localhost" stays, because the suffix includes its leading dot.
QString site_of_host(const QString& host) {
    QString site = host.toLower();
    // A bracketed IPv6 address has colons of its own, so cutting at the last one could take away
    // part of the address.
    if (site.startsWith('[')) {
        return site;
    }
    const int colon = site.lastIndexOf(':');
    if (colon >= 0) {
        site.truncate(colon);
    }
    if (site.endsWith(QLatin1String(".localhost"))) {
        site.chop(static_cast<int>(strlen(".localhost")));
    }
    return site;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of the given size; nullopt when the
// field is not a single byte range this server understands (then the whole body is sent).
struct ByteRange {
    // Both ends are inclusive, as in the header field, so the length is last - first + 1.
    qint64 first = 0;
    qint64 last = 0;
    // False leads to a 416 answer, while a nullopt from parse_range() leads to the whole body with
    // its usual status.
    bool satisfiable = true;
};

// With a size of 1000, "bytes=200-499" gives 200 to 499, "bytes=200-" gives 200 to 999,
// "bytes=-300" gives 700 to 999 and "bytes=900-5000" gives 900 to 999. A list of ranges, with a
// comma, is not understood.
std::optional<ByteRange> parse_range(const QString& field, qint64 size) {
    const QString text = field.trimmed();
    if (!text.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive) || text.contains(',')) {
        return std::nullopt;
    }
    const QString bounds = text.mid(6).trimmed();
    const int dash = bounds.indexOf('-');
    if (dash < 0) {
        return std::nullopt;
    }
    const QString a = bounds.left(dash).trimmed();
    const QString b = bounds.mid(dash + 1).trimmed();
    bool ok_a = false;
    bool ok_b = false;
    ByteRange range;
    if (a.isEmpty()) {
        const qint64 suffix = b.toLongLong(&ok_b);
        if (!ok_b) {
            return std::nullopt;
        }
        // A suffix longer than the body means the whole body: "bytes=-5000" of 1000 bytes starts
        // at 0, not at -4000.
        range.first = std::max<qint64>(0, size - suffix);
        range.last = size - 1;
        range.satisfiable = suffix > 0 && size > 0;
        return range;
    }
    range.first = a.toLongLong(&ok_a);
    if (!ok_a) {
        return std::nullopt;
    }
    range.last = b.isEmpty() ? size - 1 : b.toLongLong(&ok_b);
    if (!b.isEmpty() && !ok_b) {
        return std::nullopt;
    }
    // Compared before the end is clamped. For "bytes=1000-1200" of 1000 bytes the order is valid
    // here, and the range then comes out as unsatisfiable instead of being ignored.
    if (range.last < range.first) {
        return std::nullopt;  // invalid: ignored, as servers do
    }
    range.last = std::min(range.last, size - 1);
    range.satisfiable = range.first < size;
    return range;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool RecordedRequest::has_header(const QString& name) const {
    for (const auto& field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Names compare without regard to case, and the first of several equal fields wins.
QString RecordedRequest::header(const QString& name) const {
    for (const auto& field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            return field.second;
        }
    }
    return QString();
}

// Percent escapes are decoded, but a "+" stays a plus sign, since QUrlQuery does not read it as a
// space. A missing key gives an empty string.
QString RecordedRequest::query_value(const QString& key) const {
    return QUrlQuery(query).queryItemValue(key, QUrl::FullyDecoded);
}

// Leaves content_type at the default that Reply declares.
Reply Reply::json(const QByteArray& body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

Reply Reply::html(const QByteArray& body, int status) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = body;
    return reply;
}

// The location goes into the header as given, so it may be a full address or a path.
Reply Reply::redirect(const QString& location, int status) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = "<html><body>Moved</body></html>";
    reply.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    return reply;
}

// A status other than 0 makes serve() drop the normal answer, including its file properties, so
// Range requests have no effect on it.
Fault Fault::status_code(int status, const QByteArray& body) {
    Fault fault;
    fault.status = status;
    fault.body = body;
    fault.content_type = "text/plain; charset=utf-8";
    return fault;
}

// An empty retry_after leaves the field out altogether, for clients that must pick their own
// waiting time.
Fault Fault::rate_limited(int status, const QByteArray& retry_after) {
    Fault fault = status_code(status, "Slow down");
    if (!retry_after.isEmpty()) {
        fault.with_header("Retry-After", retry_after);
    }
    return fault;
}

// Answers 200 with a page in place of the expected content, so the status alone does not reveal
// the failure.
Fault Fault::html_page(const QByteArray& html) {
    Fault fault;
    fault.status = 200;
    fault.body = html;
    fault.content_type = "text/html; charset=utf-8";
    return fault;
}

Fault Fault::content(const QByteArray& body, const QByteArray& content_type) {
    Fault fault;
    fault.status = 200;
    fault.body = body;
    fault.content_type = content_type;
    return fault;
}

// The wait comes before the answer is built and sent; the answer itself is unchanged.
Fault Fault::delay(int ms) {
    Fault fault;
    fault.delay_ms = ms;
    return fault;
}

// Content-Length still announces the full body: for 1000 bytes cut at 300 the client is told 1000,
// gets 300 and then sees the connection close. A cut at or beyond the body's length has no effect.
Fault Fault::cut_short(qint64 after_bytes) {
    Fault fault;
    fault.cut_after = after_bytes;
    return fault;
}

// The position counts from the start of this answer's body, not of the file, so in a ranged answer
// 0 means the first byte of the range.
Fault Fault::stall(qint64 after_bytes, int ms) {
    Fault fault;
    fault.stall_after = after_bytes;
    fault.stall_ms = ms;
    return fault;
}

// Like stall(), but the wait ends with release(gate) instead of after a fixed time, so a test can
// act while the transfer is known to be halted.
Fault Fault::hold(qint64 after_bytes, const QString& gate) {
    Fault fault;
    fault.stall_after = after_bytes;
    fault.hold_gate = gate;
    return fault;
}

Fault Fault::connection_reset() {
    Fault fault;
    fault.reset = true;
    return fault;
}

// A Range request gets the whole file with status 200, although Accept-Ranges still promises
// ranges; no_range_support() drops that promise as well.
Fault Fault::range_ignored() {
    Fault fault;
    fault.ignore_range = true;
    return fault;
}

// Only requests that carry a usable Range get the 416; a plain request for the same file is
// answered normally.
Fault Fault::range_refused() {
    Fault fault;
    fault.refuse_range = true;
    return fault;
}

Fault Fault::no_range_support() {
    Fault fault;
    fault.no_accept_ranges = true;
    fault.ignore_range = true;
    return fault;
}

Fault Fault::throttle(qint64 bytes_per_second) {
    Fault fault;
    fault.bytes_per_second = bytes_per_second;
    return fault;
}

// With no length announced, only the close of the connection marks the end of the body.
Fault Fault::without_length() {
    Fault fault;
    fault.no_content_length = true;
    return fault;
}

// Keeps the requested length but starts at byte 0: "bytes=600-999" of 1000 bytes is answered with
// "bytes 0-399/1000" and those bytes.
Fault Fault::ranges_from_start() {
    Fault fault;
    fault.range_from_start = true;
    return fault;
}

// Sends a 206 for a file although the request has no Range in effect; a last byte beyond the file
// is clamped to its end.
Fault Fault::partial_answer(qint64 first, qint64 last) {
    Fault fault;
    fault.partial_first = first;
    fault.partial_last = last;
    return fault;
}

// The function receives the range really sent and returns the field's value, so header and body
// can be made to disagree. An empty result omits Content-Range.
Fault Fault::content_range_as(
    std::function<QByteArray(qint64 first, qint64 last, qint64 size)> field) {
    Fault fault;
    fault.content_range = std::move(field);
    return fault;
}

// An empty value also matches a request without the key, because query_value() returns an empty
// string for it.
RequestPredicate query_is(const QString& key, const QString& value) {
    return
        [key, value](const RecordedRequest& request) { return request.query_value(key) == value; };
}

RequestPredicate range_starts_at(qint64 first_byte) {
    // The dash belongs to the prefix; without it a start of 10 would also match "bytes=100-".
    const QString prefix = QStringLiteral("bytes=%1-").arg(first_byte);
    return [prefix](const RecordedRequest& request) {
        return request.range().startsWith(prefix, Qt::CaseInsensitive);
    };
}

RequestPredicate site_is(const QString& site) {
    // Lower case, because the site stored in a request has been lowered by site_of_host().
    const QString wanted = site.toLower();
    return [wanted](const RecordedRequest& request) { return request.site == wanted; };
}

// ---------------------------------------------------------------------------------------------

PostJson::PostJson(const QString& id) {
    object_.insert(QStringLiteral("id"), id);
}

// Replaces the string id with a JSON number. It goes through a double, which holds whole numbers
// exactly only up to 2^53.
PostJson& PostJson::id_number(qint64 id) {
    object_.insert(QStringLiteral("id"), static_cast<double>(id));
    return *this;
}

PostJson& PostJson::title(const QString& title) {
    return set(QStringLiteral("title"), title);
}

PostJson& PostJson::content(const QString& html) {
    return set(QStringLiteral("content"), html);
}

PostJson& PostJson::file(const QString& name, const QString& path) {
    return set(QStringLiteral("file"),
               QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("path"), path}});
}

// toArray() returns a copy, so the longer list must be stored again. The first call finds no list
// and starts from an empty one.
PostJson& PostJson::attachment(const QString& name, const QString& path) {
    QJsonArray list = object_.value(QStringLiteral("attachments")).toArray();
    list.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("path"), path}});
    return set(QStringLiteral("attachments"), list);
}

PostJson& PostJson::published(const QString& iso_time) {
    return set(QStringLiteral("published"), iso_time);
}

PostJson& PostJson::added(const QString& iso_time) {
    return set(QStringLiteral("added"), iso_time);
}

// An existing key is overwritten; returning the object lets calls be chained.
PostJson& PostJson::set(const QString& key, const QJsonValue& value) {
    object_.insert(key, value);
    return *this;
}

PostJson& PostJson::remove(const QString& key) {
    object_.remove(key);
    return *this;
}

// Ids are strings that count upwards: make_posts(3, 10) gives "10", "11" and "12", titled "Post
// 10" to "Post 12".
QJsonArray make_posts(int count, int first_id) {
    QJsonArray posts;
    for (int i = 0; i < count; ++i) {
        const QString id = QString::number(first_id + i);
        posts.append(PostJson(id).title(QStringLiteral("Post ") + id).json());
    }
    return posts;
}

// ---------------------------------------------------------------------------------------------

struct FakeSiteServer::Connection {
    int id = 0;
    int fd = -1;
    int peer_port = 0;
    // Created and freed by the connection's own thread in serve().
    SSL* ssl = nullptr;
    bool finished = false;  // guarded by the server's mutex; the fd is closed once set
    // Joined in reap_finished_threads() after the entry has left the list; a std::thread destroyed
    // while still joinable would end the process.
    std::thread thread;
    // May already hold the start of the next request when a client sends several without waiting,
    // so it outlives a single pass of the loop.
    std::string input;  // bytes read but not yet used
};

// The answer to one request before faults that act on the wire.
struct FakeSiteServer::Answer {
    int status = 200;
    QByteArray content_type;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString generated_path;  // with generated_size >= 0: generated content
    // -1 means that body holds the content.
    qint64 generated_size = -1;
    bool is_file = false;  // files answer Range requests
    QByteArray etag;       // files only
};

FakeSiteServer::FakeSiteServer() {
    // A client that gives up mid-body must not take the test process down with it.
    signal(SIGPIPE, SIG_IGN);
    tls_context_ = make_test_server_tls_context();
    net::add_trusted_ca_file(ca_file());

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so servers in parallel test runs do not collide;
    // getsockname() below reads back the one chosen.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 256) != 0) {
        throw std::runtime_error("fake site server: cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Gives stop() a way to end the accept loop's poll at once.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    // Started last, because the loop uses the listening socket and the wake descriptor from its
    // first step.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// The threads create their TLS sessions from the context, so they must be joined before it is
// freed.
FakeSiteServer::~FakeSiteServer() {
    stop();
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

QString FakeSiteServer::ca_file() {
    return test_certificates().ca_file;
}

QString FakeSiteServer::url_for(const QString& site, const QString& path) const {
    QString host = site;
    const QString lower = site.toLower();
    if (lower != QLatin1String("localhost") && lower != QLatin1String("127.0.0.1") &&
        !lower.endsWith(QLatin1String(".localhost"))) {
        host += QStringLiteral(".localhost");
    }
    return QStringLiteral("https://%1:%2%3").arg(host).arg(port_).arg(path);
}

// Only the first call does the work; the exchange makes later ones, such as the destructor's,
// return at once. The accept thread goes first so that no connection can join the list while the
// others are being shut down.
void FakeSiteServer::stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    changed_.notify_all();
    const quint64 one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // The accept loop also polls with a time-out, so it ends anyway.
    }
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    {
        // The finished flag is set and the descriptor closed under this same lock, so an entry
        // that is not finished still owns its descriptor number. Shutting the socket down wakes a
        // thread blocked in reading or writing.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& connection : connections_) {
            if (!connection->finished) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    changed_.notify_all();
    // Called after the lock is released, because ending connections need the mutex for their last
    // steps.
    reap_finished_threads(true);
    ::close(listen_fd_);
    ::close(wake_fd_);
}

// Entries are taken off the list under the lock but joined outside it: a thread in the last steps
// of serve() may still need the mutex, and joining while holding it would deadlock. With all set,
// it also waits for connections that have not finished yet.
void FakeSiteServer::reap_finished_threads(bool all) {
    std::vector<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.begin();
        while (it != connections_.end()) {
            if (all || (*it)->finished) {
                done.push_back(*it);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : done) {
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
    }
}

void FakeSiteServer::accept_loop() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // The 500 ms limit lets finished threads be joined even when no new connection arrives.
        // Time-outs, poll errors and stopping all take this branch, and the loop condition then
        // decides.
        if (::poll(fds, 2, 500) <= 0 || stopping_) {
            reap_finished_threads(false);
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        // A failed accept, for instance when the client has already gone, must not end the server.
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        // Head and body are written separately; without this option the system could hold back a
        // small write until the previous one is acknowledged, which would distort timings.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_shared<Connection>();
        // Ids start at 1 and follow the order of acceptance.
        connection->id = ++connections_accepted_;
        connection->fd = fd;
        connection->peer_port = ntohs(peer.sin_port);
        {
            // The thread is started and stored under the lock, so code that finds the entry in the
            // list also sees its thread member filled in. The lambda keeps its own shared pointer,
            // so the Connection outlives its removal from the list.
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(connection);
            connection->thread = std::thread([this, connection] { serve(connection); });
        }
        reap_finished_threads(false);
    }
}

// Returns true when the gate was released and false when the server is stopping. A released gate
// stays open, so later arrivals pass without waiting.
bool FakeSiteServer::hold_at_gate(const QString& gate) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto released = [&] {
        return std::find(released_gates_.begin(), released_gates_.end(), gate) !=
               released_gates_.end();
    };
    // Counted and announced before the wait, so wait_for_held() can see this connection arrive.
    // The wait below gives up the mutex meanwhile.
    ++held_[gate];
    changed_.notify_all();
    // (stop() sets its flag without the lock: the wait looks again now and then.)
    while (!stopping_.load() && !released()) {
        changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    --held_[gate];
    return !stopping_.load();
}

// The number waiting at this moment; it falls again once the gate is released.
int FakeSiteServer::held_at(const QString& gate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held_.find(gate);
    return found == held_.end() ? 0 : found->second;
}

bool FakeSiteServer::wait_for_held(const QString& gate, int n,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is the condition's last value, so false means that the time ran out first.
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = held_.find(gate);
        return found != held_.end() && found->second >= n;
    });
}

// May be called before a transfer reaches the gate, since the release is remembered by name.
void FakeSiteServer::release(const QString& gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_gates_.push_back(gate);
    changed_.notify_all();
}

// Returns true when the full time has passed and false when the server is stopping; callers take
// false as the signal to abandon the connection.
bool FakeSiteServer::wait_unless_stopping(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

namespace {

// Repeats until everything is written, in pieces that fit the int that SSL_write takes. False
// means the connection failed; part of the data may have gone out by then.
bool write_all(SSL* ssl, const char* data, qint64 size) {
    while (size > 0) {
        const int piece = static_cast<int>(std::min<qint64>(size, 1 << 30));
        const int written = SSL_write(ssl, data, piece);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

// Owns one connection from handshake to close. Each way out of the request loop is a break to the
// common closing steps at the end, where reset and clean_close choose how the connection ends.
void FakeSiteServer::serve(const std::shared_ptr<Connection>& connection) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    connection->ssl = ssl;
    SSL_set_fd(ssl, connection->fd);
    bool reset = false;
    bool clean_close = false;
    QString ended_by_close;  // the path of an answer whose end is the connection's close
    const int handshake_delay = handshake_delay_ms_.load();
    if (handshake_delay > 0) {
        // Slows down only the setting up of a connection, so a client that reuses connections pays
        // for it once.
        wait_unless_stopping(std::chrono::milliseconds(handshake_delay));
    }
    if (!stopping_ && SSL_accept(ssl) == 1) {
        ++handshakes_;
        // Resumed handshakes are counted in both totals.
        if (SSL_session_reused(ssl) == 1) {
            ++resumed_handshakes_;
        }
        int index = 0;
        for (;;) {
            // Read one header block (request bodies are not expected).
            size_t end = connection->input.find("\r\n\r\n");
            bool broken = false;
            while (end == std::string::npos) {
                if (connection->input.size() > kMaxHeaderBlock) {
                    broken = true;
                    break;
                }
                char buffer[16384];
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                // Also the ordinary end of a kept-alive connection: the client closes instead of
                // sending another request.
                if (got <= 0) {
                    broken = true;
                    break;
                }
                connection->input.append(buffer, static_cast<size_t>(got));
                end = connection->input.find("\r\n\r\n");
            }
            if (broken || stopping_) {
                break;
            }
            const std::string block = connection->input.substr(0, end);
            // Removes the block with its four-byte terminator and keeps what follows, which
            // belongs to the next request.
            connection->input.erase(0, end + 4);

            RecordedRequest request;
            request.time = std::chrono::steady_clock::now();
            request.connection_id = connection->id;
            request.peer_port = connection->peer_port;
            request.index_on_connection = index++;
            const QList<QByteArray> lines = QByteArray::fromStdString(block).split('\n');
            // value() gives an empty entry when a word is missing, so a malformed request line
            // leads to empty fields instead of an invalid access.
            const QList<QByteArray> words = lines.value(0).trimmed().split(' ');
            request.method = QString::fromLatin1(words.value(0));
            request.raw_target = QString::fromUtf8(words.value(1));
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                if (colon > 0) {
                    request.headers.append(
                        qMakePair(QString::fromLatin1(line.left(colon)).trimmed(),
                                  QString::fromUtf8(line.mid(colon + 1)).trimmed()));
                }
            }
            request.host = request.header(QStringLiteral("Host"));
            request.site = site_of_host(request.host);
            const int question = request.raw_target.indexOf('?');
            const QString raw_path =
                question >= 0 ? request.raw_target.left(question) : request.raw_target;
            request.query = question >= 0 ? request.raw_target.mid(question + 1) : QString();
            // Decoded only after the query has been split off, so an escaped question mark stays
            // in the path: "/a%3Fb?o=50" has the path "/a?b" and the query "o=50". Content, faults
            // and counters are looked up by this decoded path.
            request.path = QUrl::fromPercentEncoding(raw_path.toUtf8());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Logged before faults and delays, so tests can see a request whose answer is late
                // or never completes.
                log_.append(request);
            }
            changed_.notify_all();

            const std::optional<Fault> fault = take_fault(request);
            if (fault && fault->reset) {
                // The status line first, so the client sees an answer that breaks off.
                const char* status_line = "HTTP/1.1 200 OK\r\n";
                write_all(ssl, status_line, static_cast<qint64>(strlen(status_line)));
                // Gives the client time to read the status line, because a reset can discard data
                // it has not read yet.
                wait_unless_stopping(std::chrono::milliseconds(50));
                reset = true;
                break;
            }
            if (fault && fault->delay_ms > 0 &&
                !wait_unless_stopping(std::chrono::milliseconds(fault->delay_ms))) {
                break;
            }
            // Adds to a fault's own delay: a fault of 200 ms with an answer delay of 50 ms waits
            // 250 ms.
            const int answer_delay = answer_delay_ms_.load();
            if (answer_delay > 0 &&
                !wait_unless_stopping(std::chrono::milliseconds(answer_delay))) {
                break;
            }

            // Built after the waits, so content replaced in the meantime is what gets sent. A
            // handler runs even when the fault then replaces its answer.
            Answer answer = build_answer(request);
            if (fault && fault->status != 0) {
                // Starting from a fresh Answer also clears is_file, which switches off ranges and
                // validators.
                answer = Answer();
                answer.status = fault->status;
                answer.body = fault->body;
                answer.content_type = "text/plain; charset=utf-8";
            }
            if (fault) {
                answer.headers += fault->headers;
            }
            // Applies without a status too, so a fault can keep the real body and change only its
            // declared type.
            if (fault && !fault->content_type.isEmpty()) {
                answer.content_type = fault->content_type;
            }

            const qint64 full_size =
                answer.generated_size >= 0 ? answer.generated_size : answer.body.size();
            qint64 first = 0;
            qint64 length = full_size;
            QList<QPair<QByteArray, QByteArray>> fields;
            if (answer.is_file) {
                if (!(fault && fault->no_accept_ranges)) {
                    fields.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
                }
                const bool validators = !(fault && fault->no_validator);
                if (validators) {
                    fields.append(qMakePair(QByteArray("ETag"), answer.etag));
                    fields.append(
                        qMakePair(QByteArray("Last-Modified"), QByteArray(kLastModified)));
                }
                // A Range request made for another copy of the file gets the whole file.
                const QString if_range = request.header(QStringLiteral("If-Range"));
                // If-Range must equal the current ETag or date exactly. When the fault withholds
                // the validators, a request with If-Range gets the whole file.
                const bool range_applies =
                    if_range.isEmpty() ||
                    (validators && (if_range.toUtf8() == answer.etag || if_range == kLastModified));
                const QString range_field = range_applies ? request.range() : QString();
                std::optional<ByteRange> range =
                    range_field.isEmpty() ? std::nullopt : parse_range(range_field, full_size);
                // Reached for a request without Range, and also when If-Range ruled the Range out.
                if (range_field.isEmpty() && fault && fault->partial_first >= 0) {
                    range = ByteRange{fault->partial_first,
                                      std::min(fault->partial_last, full_size - 1),
                                      fault->partial_first < full_size};
                }
                if (range && !(fault && fault->ignore_range)) {
                    if ((fault && fault->refuse_range) || !range->satisfiable) {
                        answer.status = 416;
                        answer.content_type = "text/plain; charset=utf-8";
                        answer.body = "Range Not Satisfiable";
                        // The body is now the short error text; with the generated size left in
                        // place the send loop would take its bytes from the pattern.
                        answer.generated_size = -1;
                        first = 0;
                        length = answer.body.size();
                        fields.append(qMakePair(QByteArray("Content-Range"),
                                                "bytes */" + QByteArray::number(full_size)));
                    } else {
                        answer.status = 206;
                        // For "bytes=200-499" of 1000 bytes the length is 300, the first byte is
                        // 200 and the field reads "bytes 200-499/1000". The length is taken before
                        // the start can be moved to 0.
                        length = range->last - range->first + 1;
                        first = fault && fault->range_from_start ? 0 : range->first;
                        const qint64 last = first + length - 1;
                        const QByteArray content_range =
                            fault && fault->content_range
                                ? fault->content_range(first, last, full_size)
                                : "bytes " + QByteArray::number(first) + '-' +
                                      QByteArray::number(last) + '/' +
                                      QByteArray::number(full_size);
                        if (!content_range.isEmpty()) {
                            fields.append(qMakePair(QByteArray("Content-Range"), content_range));
                        }
                    }
                }
            }
            const bool client_closes =
                request.header(QStringLiteral("Connection"))
                    .compare(QLatin1String("close"), Qt::CaseInsensitive) == 0;
            // A cut exactly at the end would lose nothing, so it is not treated as one and the
            // connection can be kept.
            const bool cut = fault && fault->cut_after >= 0 && fault->cut_after < length;

            QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                              reason_phrase(answer.status) + "\r\n";
            if (!answer.content_type.isEmpty()) {
                head += "Content-Type: " + answer.content_type + "\r\n";
            }
            const bool close_delimited = fault && fault->no_content_length;
            if (!close_delimited) {
                // The length of the intended body, also when the answer will be cut; the gap
                // between this number and the bytes received is what shows the client the loss.
                head += "Content-Length: " + QByteArray::number(length) + "\r\n";
            }
            for (const auto& field : fields + answer.headers) {
                head += field.first + ": " + field.second + "\r\n";
            }
            head += client_closes || close_delimited ? "Connection: close\r\n"
                                                     : "Connection: keep-alive\r\n";
            head += "\r\n";
            if (!write_all(ssl, head.constData(), head.size())) {
                break;
            }
            // Recorded once the head has been written, so the time is that of the sent answer and
            // a connection that failed earlier leaves no entry. It covers statuses from faults as
            // well as from replies and handlers.
            if (answer.status == 429 || answer.status == 503) {
                RateLimitAnswer sent{std::chrono::steady_clock::now(), request.site, request.path,
                                     answer.status, QByteArray()};
                for (const auto& field : answer.headers) {
                    if (field.first.compare("Retry-After", Qt::CaseInsensitive) == 0) {
                        sent.retry_after = field.second;
                    }
                }
                std::lock_guard<std::mutex> lock(mutex_);
                rate_limit_answers_.append(sent);
            }
            // The head carries the length the body would have; no body follows, and the answer
            // does not count as ended in answers_ended().
            if (request.method == QLatin1String("HEAD")) {
                continue;
            }

            // The body, in pieces, with the cut and the stall where the fault puts them.
            const qint64 to_send = cut ? fault->cut_after : length;
            const bool holds = fault && !fault->hold_gate.isEmpty();
            // A stall needs either a time or a gate; -1 never equals the number of bytes sent, so
            // it switches the stall off.
            const qint64 stall_at =
                fault && fault->stall_after >= 0 && (fault->stall_ms > 0 || holds)
                    ? fault->stall_after
                    : -1;
            qint64 sent = 0;
            bool failed = false;
            bool stalled = false;
            const qint64 rate = fault ? fault->bytes_per_second : 0;
            const auto body_started = std::chrono::steady_clock::now();
            const qint64 salt = answer.generated_size >= 0 ? salt_of(answer.generated_path) : 0;
            // The second condition allows a stall right after the last byte: with 1000 bytes to
            // send and a stall at 1000, one more pass waits and then leaves the loop without
            // sending.
            while (sent < to_send || (!stalled && sent == stall_at)) {
                if (!stalled && sent == stall_at) {
                    stalled = true;
                    if (holds ? !hold_at_gate(fault->hold_gate)
                              : !wait_unless_stopping(std::chrono::milliseconds(fault->stall_ms))) {
                        failed = true;
                        break;
                    }
                    if (sent == to_send) {
                        break;
                    }
                }
                qint64 piece = std::min(kWritePiece, to_send - sent);
                if (rate > 0) {
                    // Small pieces at their due times, about twenty per second.
                    piece = std::min(piece, std::max<qint64>(1, rate / 20));
                    const auto due =
                        body_started + std::chrono::microseconds(sent * 1000000 / rate);
                    const auto now = std::chrono::steady_clock::now();
                    if (due > now &&
                        !wait_unless_stopping(
                            std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) {
                        failed = true;
                        break;
                    }
                }
                // Shortens the piece to end exactly at the stall: for a stall at 100000 the first
                // unthrottled piece is 100000 bytes, not 262144.
                if (stall_at > sent) {
                    piece = std::min(piece, stall_at - sent);
                }
                const qint64 position = first + sent;
                const char* data = nullptr;
                if (answer.generated_size >= 0) {
                    // The start lies within the period, and the tail behind it covers a full
                    // piece, so no piece has to be split at the wrap.
                    data = pattern() + (position + salt) % kPeriod;
                } else {
                    data = answer.body.constData() + position;
                }
                if (!write_all(ssl, data, piece)) {
                    failed = true;
                    break;
                }
                sent += piece;
                {
                    // Counts bytes accepted for sending, which the client may not have received
                    // yet.
                    std::lock_guard<std::mutex> lock(mutex_);
                    bytes_sent_[request.path] += piece;
                }
                changed_.notify_all();
            }
            if (failed || stopping_) {
                break;
            }
            // A cut ends with an orderly TLS close and is not counted as an ended answer. Without
            // a length the close itself completes the answer, so it is counted only after the
            // descriptor is closed.
            if (cut || close_delimited) {
                if (close_delimited && !cut) {
                    ended_by_close = request.path;  // its end is the close
                }
                clean_close = true;
                break;
            }
            if (client_closes) {
                ended_by_close = request.path;
                clean_close = true;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // On a connection that stays open the answer is over once its last byte is
                // written, so it counts at once.
                ++answers_ended_[request.path];
            }
            changed_.notify_all();
        }
    }
    if (clean_close) {
        // Tells the client that the end is deliberate; failed or stopped transfers skip this and
        // just close.
        SSL_shutdown(ssl);
    }
    {
        // Closing the descriptor and setting finished happen as one step for stop(), which would
        // otherwise risk shutting down a number already given to another socket.
        std::lock_guard<std::mutex> lock(mutex_);
        if (reset) {
            // Closing with a zero linger time sends a reset instead of an orderly end.
            linger option{1, 0};
            setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        // Freeing the session does not close the descriptor set with SSL_set_fd, hence the
        // separate close below.
        SSL_free(ssl);
        connection->ssl = nullptr;
        ::close(connection->fd);
        connection->finished = true;
        if (!ended_by_close.isEmpty()) {
            ++answers_ended_[ended_by_close];
        }
    }
    changed_.notify_all();
    ERR_clear_error();
}

// Hands out a copy of the fault for this request and uses up one of its times: a positive count
// falls by one, 0 means spent, and a negative count never runs out. Predicates run while the mutex
// is held, so they must not call server methods that lock it.
std::optional<Fault> FakeSiteServer::take_fault(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_counted_;
    // With n = 3 the 3rd, 6th and 9th requests qualify, whatever their path. This fault goes
    // before those of the path; if it is spent or its predicate refuses, the path's own faults are
    // tried.
    if (every_nth_ > 0 && requests_counted_ % every_nth_ == 0 && every_nth_fault_.times != 0 &&
        (!every_nth_fault_.predicate || every_nth_fault_.predicate(request))) {
        if (every_nth_fault_.times > 0) {
            --every_nth_fault_.times;
        }
        return every_nth_fault_;
    }
    const auto found = faults_.find(request.path);
    if (found == faults_.end()) {
        return std::nullopt;
    }
    // The first fault in order of adding that is neither spent nor refused is used. Two faults
    // with one use each therefore strike the first and the second request.
    for (Fault& fault : found->second) {
        if (fault.times == 0 || (fault.predicate && !fault.predicate(request))) {
            continue;
        }
        if (fault.times > 0) {
            --fault.times;
        }
        return fault;
    }
    return std::nullopt;
}

// Looks in a fixed order: handlers by prefix, then fixed replies, files, comments and posts by
// exact path, and last a 404. An earlier kind hides a later one on the same path.
FakeSiteServer::Answer FakeSiteServer::build_answer(const RecordedRequest& request) {
    Answer answer;
    std::function<Reply(const RecordedRequest&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : handlers_) {
            if (request.path.startsWith(entry.first)) {
                // Only copied here and called after the lock is released, so a handler may use the
                // server's own methods without a deadlock.
                handler = entry.second;
                break;
            }
        }
        if (!handler) {
            const auto reply = replies_.find(request.path);
            if (reply != replies_.end()) {
                answer.status = reply->second.status;
                answer.content_type = reply->second.content_type;
                answer.body = reply->second.body;
                answer.headers = reply->second.headers;
                return answer;
            }
            const auto file = files_.find(request.path);
            if (file != files_.end()) {
                answer.is_file = true;
                answer.content_type = file->second.content_type;
                answer.etag = file->second.etag;
                if (file->second.generated_size >= 0) {
                    answer.generated_path = request.path;
                    answer.generated_size = file->second.generated_size;
                } else {
                    answer.body = file->second.bytes;
                }
                return answer;
            }
            const auto comments = comments_.find(request.path);
            if (comments != comments_.end()) {
                answer.content_type = "application/json";
                answer.body = QJsonDocument(comments->second).toJson(QJsonDocument::Compact);
                return answer;
            }
            // Posts set for this site come first; those set without a site, whose key begins with
            // "|", serve as the fallback.
            auto posts = posts_.find(request.site + '|' + request.path);
            if (posts == posts_.end()) {
                posts = posts_.find('|' + request.path);
            }
            if (posts != posts_.end()) {
                bool ok = true;
                const QString offset_text = request.query_value(QStringLiteral("o"));
                // No offset means the first page. Text that is not a number and negative values
                // are refused with a 400.
                const int offset = offset_text.isEmpty() ? 0 : offset_text.toInt(&ok);
                if (!ok || offset < 0) {
                    answer.status = 400;
                    answer.content_type = "application/json";
                    answer.body = R"({"error":"bad offset"})";
                    return answer;
                }
                QJsonArray page;
                // With 120 posts, an offset of 100 gives the last 20 and an offset of 150 gives an
                // empty list, not an error.
                for (int i = offset; i < posts->second.size() && i < offset + kPageSize; ++i) {
                    page.append(posts->second.at(i));
                }
                answer.content_type = "application/json";
                answer.body = QJsonDocument(page).toJson(QJsonDocument::Compact);
                return answer;
            }
        }
    }
    if (handler) {
        const Reply reply = handler(request);
        answer.status = reply.status;
        answer.content_type = reply.content_type;
        answer.body = reply.body;
        answer.headers = reply.headers;
        return answer;
    }
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not Found";
    return answer;
}

// ---------------------------------------------------------------------------------------------

QString FakeSiteServer::posts_path(const QString& service, const QString& user_id) {
    return QStringLiteral("/api/v1/%1/user/%2").arg(service, user_id);
}

QString FakeSiteServer::comments_path(const QString& service, const QString& user_id,
                                      const QString& post_id) {
    return QStringLiteral("/api/v1/%1/user/%2/post/%3/comments").arg(service, user_id, post_id);
}

void FakeSiteServer::set_posts(const QString& service, const QString& user_id,
                               const QJsonArray& posts, const QString& site) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier list for the same key. An empty site gives the key that build_answer()
    // falls back to for sites without a list of their own.
    posts_[site.toLower() + '|' + posts_path(service, user_id)] = posts;
}

void FakeSiteServer::set_comments(const QString& service, const QString& user_id,
                                  const QString& post_id, const QJsonArray& comments) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Comments are keyed by path alone, so all sites see the same ones.
    comments_[comments_path(service, user_id, post_id)] = comments;
}

void FakeSiteServer::add_file(const QString& path, const QByteArray& bytes,
                              const QByteArray& content_type) {
    // Derived from the content: replacing a file with other bytes changes the tag, and a resumed
    // download that sends the old one in If-Range then gets the whole new file.
    const QByteArray etag =
        '"' + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().left(16) + '"';
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = FileEntry{bytes, -1, content_type, etag};
}

void FakeSiteServer::add_generated_file(const QString& path, qint64 size,
                                        const QByteArray& content_type) {
    // Built from path and size, which together fix the generated content, so no bytes need to be
    // hashed.
    const QByteArray etag =
        "\"g" + QByteArray::number(salt_of(path), 16) + '-' + QByteArray::number(size) + '"';
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = FileEntry{QByteArray(), size, content_type, etag};
}

// Yields the same bytes the server sends for this part of the file, using the same salt and
// pattern. The length must fit an int because the buffer is sized with one.
QByteArray FakeSiteServer::generated_bytes(const QString& path, qint64 offset, qint64 length) {
    QByteArray bytes;
    bytes.reserve(static_cast<int>(length));
    const qint64 salt = salt_of(path);
    qint64 done = 0;
    while (done < length) {
        const qint64 piece = std::min(kPatternTail, length - done);
        bytes.append(pattern() + (offset + done + salt) % kPeriod, static_cast<int>(piece));
        done += piece;
    }
    return bytes;
}

// Feeds the hash straight from the pattern piece by piece, so the checksum of a very large file
// needs no memory for its content.
QString FakeSiteServer::generated_md5(const QString& path, qint64 size) {
    QCryptographicHash hash(QCryptographicHash::Md5);
    const qint64 salt = salt_of(path);
    qint64 done = 0;
    while (done < size) {
        const qint64 piece = std::min(kPatternTail, size - done);
        hash.addData(pattern() + (done + salt) % kPeriod, static_cast<int>(piece));
        done += piece;
    }
    return QString::fromLatin1(hash.result().toHex());
}

void FakeSiteServer::set_reply(const QString& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = reply;
}

void FakeSiteServer::set_redirect(const QString& path, const QString& location, int status) {
    set_reply(path, Reply::redirect(location, status));
}

void FakeSiteServer::set_handler(const QString& path_prefix,
                                 std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first registered prefix that matches wins, so a longer one must be added before a
    // shorter one: after "/api", a handler for "/api/v1" would not be reached.
    handlers_.emplace_back(path_prefix, std::move(handler));
}

void FakeSiteServer::add_fault(const QString& path, const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appended behind earlier faults of the path, which are used up first.
    faults_[path].push_back(fault);
}

// Replaces the previous rule and restarts the count, so the nth request is counted from this call.
// An n of 0 switches the rule off.
void FakeSiteServer::add_fault_every(int n, const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    every_nth_ = n;
    every_nth_fault_ = fault;
    requests_counted_ = 0;
}

// Includes the quotation marks, just as the ETag field carries it; an unknown path gives an empty
// string.
QString FakeSiteServer::etag_of(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = files_.find(path);
    return found == files_.end() ? QString() : QString::fromUtf8(found->second.etag);
}

// Both values are read anew for each connection or request, so a change also reaches answers on
// connections already open.
void FakeSiteServer::set_latency(std::chrono::milliseconds before_handshake,
                                 std::chrono::milliseconds before_answer) {
    handshake_delay_ms_ = static_cast<int>(before_handshake.count());
    answer_delay_ms_ = static_cast<int>(before_answer.count());
}

int FakeSiteServer::handshake_count() const {
    return handshakes_.load();
}

int FakeSiteServer::resumed_handshake_count() const {
    return resumed_handshakes_.load();
}

QList<RateLimitAnswer> FakeSiteServer::rate_limit_answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_limit_answers_;
}

// An empty path removes all faults, including the every-nth rule; a given path removes only its
// own. A fault already taken by a running answer is a copy and still plays out.
void FakeSiteServer::clear_faults(const QString& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path.isEmpty()) {
        every_nth_ = 0;
        faults_.clear();
    } else {
        faults_.erase(path);
    }
}

QList<RecordedRequest> FakeSiteServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can go through it while requests keep arriving.
    return log_;
}

QList<RecordedRequest> FakeSiteServer::requests_for(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    QList<RecordedRequest> found;
    for (const RecordedRequest& request : log_) {
        // Compares the decoded path without the query, so all pages of a list count together,
        // whichever site was asked.
        if (request.path == path) {
            found.append(request);
        }
    }
    return found;
}

int FakeSiteServer::request_count(const QString& path) const {
    return requests_for(path).size();
}

void FakeSiteServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties only the log; the counts of connections, body bytes and ended answers carry on.
    log_.clear();
}

// Counts accepted sockets, including those whose handshake fails later.
int FakeSiteServer::connection_count() const {
    return connections_accepted_.load();
}

// The sum over all answers for the path, error texts included but heads left out.
qint64 FakeSiteServer::body_bytes_sent(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = bytes_sent_.find(path);
    return found == bytes_sent_.end() ? 0 : found->second;
}

bool FakeSiteServer::wait_for_body_bytes(const QString& path, qint64 n,
                                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = bytes_sent_.find(path);
        // An n of 0 or less holds at once, even for a path that has not sent anything.
        return n <= 0 || (found != bytes_sent_.end() && found->second >= n);
    });
}

// Counts answers sent to their end; cut, reset and failed ones are left out.
int FakeSiteServer::answers_ended(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = answers_ended_.find(path);
    return found == answers_ended_.end() ? 0 : found->second;
}

bool FakeSiteServer::wait_for_answers_ended(const QString& path, int n,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tested again whenever a connection thread signals a change; false means the time ran out.
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = answers_ended_.find(path);
        return found != answers_ended_.end() && found->second >= n;
    });
}

// Counts from the log, so clear_requests() starts it over. True means the requests have arrived,
// not that they have been answered.
bool FakeSiteServer::wait_for_requests(const QString& path, int n,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::count_if(log_.cbegin(), log_.cend(), [&](const RecordedRequest& request) {
                   return request.path == path;
               }) >= n;
    });
}

}  // namespace test_support
