#include "net/http_client.h"

#include <QUrl>

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// Large reads from the socket keep a fast transfer from spending its time in small steps.
constexpr long kCurlBufferSize = 512 * 1024;
// Body bytes that may wait for the caller before the transfer is paused.
constexpr size_t kPendingLimit = 512 * 1024;
// How much of an error response is read to take the excerpt from.
constexpr size_t kErrorBodyLimit = 16 * 1024;
constexpr int kExcerptChars = 200;
// A redirect's own body is read (and dropped) up to this size so the connection can be reused.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
constexpr int kRedirectBodyWaitMs = 1000;
// The longest single wait inside the transfer loop; the loop re-checks its time-outs after it.
constexpr int kMaxPollMs = 1000;
// With the caller's flags to watch, the loop looks at them at least this often.
constexpr int kFlagPollMs = 200;

std::once_flag g_init_once;

void global_init() {
    std::call_once(g_init_once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Requests run with signals disabled (they run on many threads), so a peer that closes
        // its end while TLS writes must not kill the process with SIGPIPE.
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

std::mutex g_ca_mutex;
std::string g_extra_ca_file;

std::string extra_ca_file() {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    return g_extra_ca_file;
}

// The transfers of one thread share one multi handle, and with it the pool of open
// connections, so sequential requests of a thread reuse their connection. A download's network
// lends such contexts to its transfers instead (see ConnectionPool).
struct ThreadContext {
    CURLM* multi = nullptr;
    QString last_host;  // the host of the last transfer made with it

    ThreadContext() { multi = curl_multi_init(); }
    ~ThreadContext() { curl_multi_cleanup(multi); }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    void process_messages();
};

std::shared_ptr<ThreadContext> thread_context() {
    // Responses hold a reference too, so a response that outlives its thread stays valid.
    thread_local std::shared_ptr<ThreadContext> context = std::make_shared<ThreadContext>();
    return context;
}

QString host_of(const QString& url) {
    CURLU* handle = curl_url();
    QString host;
    if (curl_url_set(handle, CURLUPART_URL, url.toUtf8().constData(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
            host = QString::fromUtf8(part).toLower();
        }
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return host;
}

std::optional<QString> resolve_location(const QString& base, const QString& location) {
    CURLU* handle = curl_url();
    std::optional<QString> result;
    if (curl_url_set(handle, CURLUPART_URL, base.toUtf8().constData(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.toUtf8().constData(), CURLU_URLENCODE) ==
            CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
            result = QString::fromUtf8(full);
        }
        curl_free(full);
    }
    curl_url_cleanup(handle);
    return result;
}

bool cookies_allowed_for(const QString& host, const QStringList& cookie_domains) {
    return cookie_host_allowed(host, cookie_domains);
}

// Line breaks and NULs in a field would let a value start a header line of its own.
QByteArray header_safe(const QString& text) {
    QByteArray bytes = text.toUtf8();
    bytes.replace('\r', "").replace('\n', "").replace('\0', "");
    return bytes;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString standard_reason(int status) {
    switch (status) {
        case 400:
            return QStringLiteral("Bad Request");
        case 401:
            return QStringLiteral("Unauthorized");
        case 403:
            return QStringLiteral("Forbidden");
        case 404:
            return QStringLiteral("Not Found");
        case 405:
            return QStringLiteral("Method Not Allowed");
        case 408:
            return QStringLiteral("Request Timeout");
        case 410:
            return QStringLiteral("Gone");
        case 416:
            return QStringLiteral("Range Not Satisfiable");
        case 429:
            return QStringLiteral("Too Many Requests");
        case 500:
            return QStringLiteral("Internal Server Error");
        case 502:
            return QStringLiteral("Bad Gateway");
        case 503:
            return QStringLiteral("Service Unavailable");
        case 504:
            return QStringLiteral("Gateway Timeout");
        default:
            return QString();
    }
}

QString excerpt_of(const char* data, size_t size) {
    QString text = QString::fromUtf8(data, static_cast<int>(size));
    if (text.size() > kExcerptChars) {
        int cut = kExcerptChars;
        if (text.at(cut - 1).isHighSurrogate()) {
            --cut;  // never split a character in two
        }
        text.truncate(cut);
    }
    return text;
}

bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

// The failures of certificate verification: nothing a second attempt changes.
bool is_certificate_failure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// The low-speed limit: the bytes that arrive against the time spent waiting for them, in
// windows of one read time-out each. Only waiting time counts, so a caller that takes its time
// between reads never makes the server look slow.
class SpeedWindow {
  public:
    void restart() {
        waited_ = Clock::duration::zero();
        bytes_ = 0;
    }
    void add_bytes(qint64 count) { bytes_ += count; }
    // Adds waiting time. True when a whole window has passed with fewer bytes than the limit
    // asks for; a window that brought enough starts the next one.
    bool too_slow_after(Clock::duration waited, int window_ms, qint64 bytes_per_second) {
        waited_ += waited;
        const qint64 waited_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(waited_).count();
        if (bytes_per_second <= 0 || window_ms <= 0 || waited_ms < window_ms) {
            return false;
        }
        if (bytes_ * 1000 < bytes_per_second * waited_ms) {
            return true;
        }
        restart();
        return false;
    }
    qint64 bytes() const { return bytes_; }
    qint64 waited_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(waited_).count();
    }

  private:
    Clock::duration waited_ = Clock::duration::zero();
    qint64 bytes_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

// The connection caches of one download, lent to one transfer at a time (a multi handle is
// never used by two threads at once, which libcurl requires), and the share object that holds
// the download's DNS answers and TLS sessions for every transfer.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    ConnectionPool() {
        share_ = curl_share_init();
        if (share_ != nullptr) {
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~ConnectionPool() {
        // Every lent context has come back (each holds the pool), and with it every transfer
        // that used the share object has ended.
        idle_.clear();
        if (share_ != nullptr) {
            curl_share_cleanup(share_);
        }
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    CURLSH* share() const { return share_; }

    // A context for one transfer to the host: the one that last talked to it (its connection
    // is likely still open), else the one returned last, else a new one.
    std::shared_ptr<ThreadContext> lend(const QString& host) {
        std::unique_ptr<ThreadContext> context;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = std::find_if(idle_.rbegin(), idle_.rend(),
                                      [&](const auto& idle) { return idle->last_host == host; });
            if (found == idle_.rend() && !idle_.empty()) {
                found = idle_.rbegin();
            }
            if (found != idle_.rend()) {
                context = std::move(*found);
                idle_.erase(std::next(found).base());
            }
        }
        if (!context) {
            context = std::make_unique<ThreadContext>();
        }
        std::shared_ptr<ConnectionPool> self = shared_from_this();
        return std::shared_ptr<ThreadContext>(context.release(), [self](ThreadContext* lent) {
            self->give_back(std::unique_ptr<ThreadContext>(lent));
        });
    }

  private:
    void give_back(std::unique_ptr<ThreadContext> context) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(context));
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionPool*>(user)->locks_.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionPool*>(user)->locks_.at(static_cast<size_t>(data)).unlock();
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex mutex_;  // guards idle_
    std::vector<std::unique_ptr<ThreadContext>> idle_;
};

std::shared_ptr<ConnectionPool> make_connection_pool() {
    global_init();
    return std::make_shared<ConnectionPool>();
}

void HttpHeaders::add(const QString& name, const QString& value) {
    fields_.append(qMakePair(name, value));
}

bool HttpHeaders::contains(const QString& name) const {
    for (const auto& field : fields_) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QString HttpHeaders::value(const QString& name) const {
    for (auto it = fields_.crbegin(); it != fields_.crend(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0) {
            return it->second;
        }
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------

class HttpResponseImpl {
  public:
    explicit HttpResponseImpl(const HttpRequest& request)
        : request_(request), owner_(std::this_thread::get_id()) {
        error_buffer_[0] = '\0';
        const std::shared_ptr<ConnectionPool> pool =
            request.network != nullptr ? request.network->connections() : nullptr;
        if (pool) {
            context_ = pool->lend(host_of(request.url));
            share_ = pool->share();
        } else {
            context_ = thread_context();
        }
    }

    ~HttpResponseImpl() { release_handle(); }

    HttpResponseImpl(const HttpResponseImpl&) = delete;
    HttpResponseImpl& operator=(const HttpResponseImpl&) = delete;

    void run();
    qint64 read(QByteArray& out, qint64 max_bytes);
    void close();
    void on_transfer_done(CURLcode code);
    // A request that never went out because a stop flag ended its wait for the host.
    void fail_cancelled_before_start() {
        url_ = request_.url;
        fail(HttpErrorKind::Cancelled, QStringLiteral("Transfer cancelled"));
    }
    void fail_too_large(qint64 max_bytes) {
        fail(HttpErrorKind::Other,
             QStringLiteral("Response body larger than %1 bytes").arg(max_bytes));
    }

    const HttpError& error() const { return error_; }
    int status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }
    QString effective_url() const { return url_; }
    std::optional<qint64> content_length() const;

  private:
    enum class Wait { Ready, Ended, TimedOut, TooSlow };

    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    static int on_connected(void* user, char* conn_primary_ip, char* conn_local_ip,
                            int conn_primary_port, int conn_local_port);

    bool start_hop(bool other_host);
    // Runs the transfer until `ready` holds, it ends, or a limit is reached. With
    // `watch_flags`, a stop flag ends it as Cancelled and the pause flag holds the limits.
    Wait drive_until(const std::function<bool()>& ready, int timeout_ms, bool watch_flags = true);
    Wait drive_until(const std::function<bool()>& ready) {
        return drive_until(ready, request_.read_timeout_ms);
    }
    bool stop_requested() const {
        return std::any_of(request_.stop_flags.begin(), request_.stop_flags.end(),
                           [](const EventFlag* flag) { return flag != nullptr && flag->is_set(); });
    }
    bool caller_paused() const {
        return request_.pause_flag != nullptr && request_.pause_flag->is_set();
    }
    bool watches_flags() const {
        return request_.pause_flag != nullptr || !request_.stop_flags.empty();
    }
    // Ends the transfer on a limit reached while waiting.
    void fail_wait(Wait waited);
    void stop_transfer();
    void release_handle();
    void fail(HttpErrorKind kind, const QString& description);
    void fail_from_code(CURLcode code);
    bool fail_from_proxy(CURLcode code, const QString& description);
    void set_proxy();
    SpeedLimit* speed_limit() const {
        return request_.network != nullptr && request_.network->speed_limit().active()
                   ? &request_.network->speed_limit()
                   : nullptr;
    }
    // Waits (a while at most) for the download's speed budget while the transfer is held for
    // it, then lets the transfer go on; the wait counts as neither idle nor slow time.
    void wait_for_speed_budget(Clock::time_point* last_tick);
    void fail_read_timeout();
    void fail_too_slow();
    void take_status_error();

    size_t pending() const { return pending_.size() - pending_pos_; }
    void append_pending(const char* data, size_t size);

    HttpRequest request_;
    std::shared_ptr<ThreadContext> context_;
    CURLSH* share_ = nullptr;  // the download's DNS answers and TLS sessions, when it has any
    std::thread::id owner_;

    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    bool attached_ = false;  // in the thread's multi handle, transfer not yet ended
    bool paused_ = false;
    bool rate_paused_ = false;  // held by on_body() until the speed budget has refilled
    bool connected_ = false;    // connection (and TLS) ready: the read time-out runs from here
    bool headers_done_ = false;
    bool closed_ = false;
    char error_buffer_[CURL_ERROR_SIZE];

    QString url_;
    // The proxy of this hop for failure messages ("127.0.0.1:8080", "... (from https_proxy)");
    // empty when the hop goes direct.
    QString proxy_label_;
    int status_ = 0;
    QString reason_;
    HttpHeaders headers_;
    HttpError error_;
    qint64 body_bytes_ = 0;  // body bytes accepted from the transfer so far
    Clock::time_point last_activity_;
    SpeedWindow speed_;

    // Body bytes that arrived while nobody was reading, handed out first by the next read().
    std::string pending_;
    size_t pending_pos_ = 0;
    // While read() waits, new body bytes go straight into the caller's array.
    QByteArray* sink_ = nullptr;
    qint64 sink_room_ = 0;
};

void ThreadContext::process_messages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        char* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        if (owner != nullptr) {
            reinterpret_cast<HttpResponseImpl*>(owner)->on_transfer_done(code);
        }
    }
}

size_t HttpResponseImpl::on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpResponseImpl*>(user);
    const size_t length = size * count;
    self->last_activity_ = Clock::now();
    self->speed_.add_bytes(static_cast<qint64>(length));
    if (self->headers_done_) {
        return length;  // trailer fields of a chunked body
    }
    QByteArray line(data, static_cast<int>(length));
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // A new status line: an interim 1xx answer may have come before it.
        self->headers_.clear();
        const QList<QByteArray> parts = line.split(' ');
        self->status_ = parts.size() > 1 ? parts.at(1).toInt() : 0;
        const int reason_at = line.indexOf(' ', line.indexOf(' ') + 1);
        self->reason_ =
            reason_at > 0 ? QString::fromLatin1(line.mid(reason_at + 1)).trimmed() : QString();
        return length;
    }
    if (line.isEmpty()) {
        if (self->status_ >= 200) {
            self->headers_done_ = true;
        }
        return length;
    }
    const int colon = line.indexOf(':');
    if (colon > 0) {
        self->headers_.add(QString::fromLatin1(line.left(colon)).trimmed(),
                           QString::fromUtf8(line.mid(colon + 1)).trimmed());
    }
    return length;
}

size_t HttpResponseImpl::on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpResponseImpl*>(user);
    const size_t length = size * count;
    self->last_activity_ = Clock::now();
    self->headers_done_ = true;
    SpeedLimit* limit = self->speed_limit();
    if (limit != nullptr && !limit->has_budget()) {
        // libcurl keeps the bytes and hands them over again once the transfer goes on.
        self->rate_paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t taken = 0;
    if (self->sink_ != nullptr && self->sink_room_ > 0 && self->pending() == 0) {
        taken = std::min(length, static_cast<size_t>(self->sink_room_));
        self->sink_->append(data, static_cast<int>(taken));
        self->sink_room_ -= static_cast<qint64>(taken);
    }
    const size_t rest = length - taken;
    if (rest > 0) {
        // Pausing hands the same bytes back later, so it is only allowed when none were taken.
        if (taken == 0 && self->pending() > 0 && self->pending() + rest > kPendingLimit) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->append_pending(data + taken, rest);
    }
    self->body_bytes_ += static_cast<qint64>(length);
    self->speed_.add_bytes(static_cast<qint64>(length));
    if (limit != nullptr) {
        limit->spend(static_cast<std::int64_t>(length));
    }
    return length;
}

int HttpResponseImpl::on_connected(void* user, char*, char*, int, int) {
    auto* self = static_cast<HttpResponseImpl*>(user);
    self->connected_ = true;
    self->last_activity_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

void HttpResponseImpl::append_pending(const char* data, size_t size) {
    if (pending_pos_ > 0 && pending_pos_ >= pending_.size() / 2) {
        pending_.erase(0, pending_pos_);
        pending_pos_ = 0;
    }
    pending_.append(data, size);
}

std::optional<qint64> HttpResponseImpl::content_length() const {
    if (headers_.value(QStringLiteral("Transfer-Encoding"))
            .contains(QLatin1String("chunked"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    if (!headers_.contains(QStringLiteral("Content-Length"))) {
        return std::nullopt;
    }
    return parse_content_length(headers_.value(QStringLiteral("Content-Length")));
}

void HttpResponseImpl::fail(HttpErrorKind kind, const QString& description) {
    if (error_.kind != HttpErrorKind::None) {
        return;  // the first failure is the one that counts
    }
    error_.kind = kind;
    error_.status = status_;
    error_.message = description + QStringLiteral(" for url: ") + url_;
}

void HttpResponseImpl::fail_from_code(CURLcode code) {
    QString description = QString::fromUtf8(error_buffer_).trimmed();
    if (description.isEmpty()) {
        description = QString::fromUtf8(curl_easy_strerror(code));
    }
    if (fail_from_proxy(code, description)) {
        return;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        fail(HttpErrorKind::Timeout, description);
    } else if (headers_done_ && is_connection_failure(code)) {
        // The body had begun: whatever broke the connection, the body came out short.
        const std::optional<qint64> announced = content_length();
        QString text = QStringLiteral("Response ended prematurely: received %1").arg(body_bytes_);
        if (announced) {
            text += QStringLiteral(" of %1").arg(*announced);
        }
        text += QStringLiteral(" bytes (%1)").arg(description);
        fail(HttpErrorKind::IncompleteBody, text);
    } else if (is_connection_failure(code)) {
        const bool first = error_.kind == HttpErrorKind::None;
        fail(HttpErrorKind::Connection, description);
        if (first) {
            error_.certificate_refused = is_certificate_failure(code);
        }
    } else {
        fail(HttpErrorKind::Other, description);
    }
}

bool HttpResponseImpl::fail_from_proxy(CURLcode code, const QString& description) {
    if (proxy_label_.isEmpty() || headers_done_ || easy_ == nullptr) {
        return false;
    }
    long connect_code = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    QString text;
    if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        text = QStringLiteral("Could not resolve the proxy host of %1").arg(proxy_label_);
    } else if (connect_code >= 300) {
        text = QStringLiteral("The proxy %1 refused the connection (HTTP %2)")
                   .arg(proxy_label_)
                   .arg(connect_code);
    } else if (code == CURLE_PROXY) {
        text = QStringLiteral("The proxy %1 refused the connection (%2)")
                   .arg(proxy_label_, description);
    } else if (code == CURLE_COULDNT_CONNECT) {
        text =
            QStringLiteral("Could not connect to the proxy %1: %2").arg(proxy_label_, description);
    } else if (code == CURLE_OPERATION_TIMEDOUT && !connected_) {
        // No answer from the proxy in time: a time-out, said as the proxy's.
        const bool first = error_.kind == HttpErrorKind::None;
        fail(
            HttpErrorKind::Timeout,
            QStringLiteral("Could not connect to the proxy %1: %2").arg(proxy_label_, description));
        if (first) {
            error_.proxy = proxy_label_;
        }
        return true;
    } else {
        return false;
    }
    const bool first = error_.kind == HttpErrorKind::None;
    fail(HttpErrorKind::Connection, text);
    if (first) {
        error_.proxy_failed = true;
        error_.proxy = proxy_label_;
    }
    return true;
}

void HttpResponseImpl::set_proxy() {
    proxy_label_.clear();
    const ProxyChoice choice = request_.network != nullptr
                                   ? request_.network->proxy().for_traffic(request_.traffic)
                                   : ProxyChoice();
    switch (choice.mode) {
        case ProxyChoice::Mode::Direct:
            curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // the environment's proxies too
            return;
        case ProxyChoice::Mode::Environment:
            if (const std::optional<EnvironmentProxy> found = environment_proxy_for(url_)) {
                const QString where =
                    found->address ? found->address->host_port() : mask_proxy_text(found->value);
                proxy_label_ = QStringLiteral("%1 (from %2)").arg(where, found->variable);
            }
            return;
        case ProxyChoice::Mode::Address:
            break;
    }
    const ProxyAddress& proxy = choice.address;
    long type = CURLPROXY_HTTP;
    if (proxy.kind == ProxyAddress::Kind::Https) {
        type = CURLPROXY_HTTPS;
    } else if (proxy.kind == ProxyAddress::Kind::Socks5) {
        type = CURLPROXY_SOCKS5_HOSTNAME;  // the proxy resolves the names
    }
    const QByteArray host =
        (proxy.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + proxy.host + QLatin1Char(']')
                                               : proxy.host)
            .toUtf8();
    curl_easy_setopt(easy_, CURLOPT_PROXY, host.constData());
    curl_easy_setopt(easy_, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, type);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");  // the proxy given wins over no_proxy
    if (!proxy.user.isEmpty()) {
        curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy.user.toUtf8().constData());
        curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy.password.toUtf8().constData());
    }
    if (proxy.kind == ProxyAddress::Kind::Https) {
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        const std::string ca_file = extra_ca_file();
        if (!ca_file.empty()) {
            curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, ca_file.c_str());
        }
    }
    proxy_label_ = proxy.host_port();
}

void HttpResponseImpl::wait_for_speed_budget(Clock::time_point* last_tick) {
    const Clock::time_point asked = Clock::now();
    SpeedLimit* limit = speed_limit();
    bool budget = true;
    if (limit != nullptr) {
        // Other ranges of the file may go on meanwhile with what they already have.
        const bool held_turn = request_.turn != nullptr && request_.turn->held();
        if (held_turn) {
            request_.turn->release();
        }
        budget = limit->wait_for_budget(std::chrono::milliseconds(kFlagPollMs));
        if (held_turn) {
            request_.turn->take();
        }
    }
    const Clock::duration paced = Clock::now() - asked;
    last_activity_ += paced;
    *last_tick += paced;
    if (budget) {
        rate_paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
}

void HttpResponseImpl::fail_read_timeout() {
    fail(HttpErrorKind::Timeout,
         QStringLiteral("Read timed out (no data for %1 ms)").arg(request_.read_timeout_ms));
}

void HttpResponseImpl::fail_too_slow() {
    fail(HttpErrorKind::Timeout,
         QStringLiteral("Transfer too slow (%1 bytes in %2 ms, below %3 bytes per second)")
             .arg(speed_.bytes())
             .arg(speed_.waited_ms())
             .arg(request_.low_speed_limit));
}

void HttpResponseImpl::fail_wait(Wait waited) {
    if (waited == Wait::TimedOut) {
        fail_read_timeout();
    } else if (waited == Wait::TooSlow) {
        fail_too_slow();
    } else {
        return;
    }
    stop_transfer();
}

void HttpResponseImpl::on_transfer_done(CURLcode code) {
    if (attached_) {
        curl_multi_remove_handle(context_->multi, easy_);
        attached_ = false;
    }
    if (code != CURLE_OK) {
        fail_from_code(code);
    }
}

void HttpResponseImpl::stop_transfer() {
    if (attached_) {
        curl_multi_remove_handle(context_->multi, easy_);
        attached_ = false;
    }
    paused_ = false;
    rate_paused_ = false;
}

void HttpResponseImpl::release_handle() {
    stop_transfer();
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (header_list_ != nullptr) {
        curl_slist_free_all(header_list_);
        header_list_ = nullptr;
    }
}

bool HttpResponseImpl::start_hop(bool other_host) {
    release_handle();
    status_ = 0;
    reason_.clear();
    headers_.clear();
    headers_done_ = false;
    connected_ = false;
    body_bytes_ = 0;
    speed_.restart();
    pending_.clear();
    pending_pos_ = 0;
    error_buffer_[0] = '\0';

    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
        fail(HttpErrorKind::Other, QStringLiteral("Could not create a transfer"));
        return false;
    }

    // A request carries one Cookie field: the caller's own cookie fields and the cookie map
    // are joined into it.
    QList<QByteArray> cookie_pairs;
    for (const auto& header : request_.headers) {
        const QByteArray name = header_safe(header.first).trimmed();
        if (name.isEmpty() || name.contains(':')) {
            continue;
        }
        const bool is_cookie = name.compare("Cookie", Qt::CaseInsensitive) == 0;
        if (other_host && (is_cookie || name.compare("Authorization", Qt::CaseInsensitive) == 0)) {
            continue;  // credentials for the first host never travel on to another one
        }
        const QByteArray value = header_safe(header.second).trimmed();
        if (is_cookie) {
            if (!value.isEmpty()) {
                cookie_pairs.append(value);
            }
            continue;
        }
        // "Name;" is curl's way to send a field with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        header_list_ = curl_slist_append(header_list_, line.constData());
    }
    if (request_.range) {
        QByteArray line = "Range: bytes=" + QByteArray::number(request_.range->first) + '-';
        if (request_.range->second >= 0) {
            line += QByteArray::number(request_.range->second);
        }
        header_list_ = curl_slist_append(header_list_, line.constData());
        const QByteArray validator = header_safe(request_.if_range).trimmed();
        if (!validator.isEmpty()) {
            header_list_ = curl_slist_append(header_list_, ("If-Range: " + validator).constData());
        }
    }
    // Session cookies never travel in the clear: a plain-http address (or a redirect to one)
    // goes out without them.
    if (request_.cookies && url_.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) &&
        cookies_allowed_for(host_of(url_), request_.cookie_domains)) {
        for (auto it = request_.cookies->cbegin(); it != request_.cookies->cend(); ++it) {
            const QByteArray name = header_safe(it.key()).trimmed();
            if (!name.isEmpty()) {
                cookie_pairs.append(name + '=' + header_safe(it.value()));
            }
        }
    }
    if (!cookie_pairs.isEmpty()) {
        const QByteArray line = "Cookie: " + cookie_pairs.join("; ");
        header_list_ = curl_slist_append(header_list_, line.constData());
    }

    const QByteArray url = url_.toUtf8();
    curl_easy_setopt(easy_, CURLOPT_URL, url.constData());  // curl keeps its own copy
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(1, request_.connect_timeout_ms)));
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = extra_ca_file();
    if (!ca_file.empty()) {
        curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file.c_str());
    }
    // Under a speed limit, smaller pieces keep every transfer close to the shared budget.
    const SpeedLimit* limit = speed_limit();
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                     limit != nullptr ? static_cast<long>(SpeedLimit::piece_for(limit->rate()))
                                      : kCurlBufferSize);
    set_proxy();
    // The proxy's own answer to CONNECT is not the site's: its header lines stay out of
    // on_header().
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpResponseImpl::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpResponseImpl::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HttpResponseImpl::on_connected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, reinterpret_cast<char*>(this));
    if (share_ != nullptr) {
        curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
    }
    context_->last_host = host_of(url_);

    const CURLMcode added = curl_multi_add_handle(context_->multi, easy_);
    if (added != CURLM_OK) {
        fail(HttpErrorKind::Other, QString::fromUtf8(curl_multi_strerror(added)));
        return false;
    }
    attached_ = true;
    return true;
}

HttpResponseImpl::Wait HttpResponseImpl::drive_until(const std::function<bool()>& ready,
                                                     int timeout_ms, bool watch_flags) {
    // The read time-out and the low-speed limit count only while somebody waits here, from
    // the moment the connection is ready, and not while the caller's download is paused;
    // before that the connect time-out (enforced by curl) applies.
    last_activity_ = Clock::now();
    Clock::time_point last_tick = last_activity_;
    watch_flags = watch_flags && watches_flags();
    for (;;) {
        if (ready()) {
            return Wait::Ready;
        }
        if (!attached_) {
            return Wait::Ended;
        }
        if (watch_flags && stop_requested()) {
            fail(HttpErrorKind::Cancelled, QStringLiteral("Transfer cancelled"));
            stop_transfer();
            return Wait::Ended;
        }
        if (rate_paused_) {
            wait_for_speed_budget(&last_tick);
            continue;
        }
        int running = 0;
        const CURLMcode performed = curl_multi_perform(context_->multi, &running);
        context_->process_messages();
        if (ready()) {
            return Wait::Ready;
        }
        if (!attached_) {
            return Wait::Ended;
        }
        if (performed != CURLM_OK) {
            fail(HttpErrorKind::Other, QString::fromUtf8(curl_multi_strerror(performed)));
            stop_transfer();
            return Wait::Ended;
        }
        if (rate_paused_) {
            continue;  // held for the speed budget: the wait for it comes first, not a poll
        }
        int wait_ms = watch_flags ? kFlagPollMs : kMaxPollMs;
        const Clock::time_point now = Clock::now();
        if (watch_flags && caller_paused()) {
            last_activity_ = now;  // a paused download is not a stalled one
        } else if (connected_) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity_).count();
            if (idle >= timeout_ms) {
                return Wait::TimedOut;
            }
            if (speed_.too_slow_after(now - last_tick, timeout_ms, request_.low_speed_limit)) {
                return Wait::TooSlow;
            }
            wait_ms = static_cast<int>(std::min<qint64>(wait_ms, timeout_ms - idle));
        }
        last_tick = now;
        if (request_.turn != nullptr && request_.turn->held()) {
            int ready_sockets = 0;
            curl_multi_poll(context_->multi, nullptr, 0, 0, &ready_sockets);
            if (ready_sockets > 0) {
                continue;  // more data is waiting: the turn is kept for it
            }
            request_.turn->release();
            curl_multi_poll(context_->multi, nullptr, 0, std::max(1, wait_ms), nullptr);
            const Clock::time_point asked = Clock::now();
            request_.turn->take();  // a stop flag ends the wait; the next round sees it
            const Clock::duration turn_wait = Clock::now() - asked;
            last_activity_ += turn_wait;
            last_tick += turn_wait;
            continue;
        }
        curl_multi_poll(context_->multi, nullptr, 0, std::max(1, wait_ms), nullptr);
    }
}

void HttpResponseImpl::take_status_error() {
    // Read a little of the body for the excerpt; whatever the server does next, the status
    // stays the error.
    drive_until([this] { return pending() >= kErrorBodyLimit; });
    error_.kind = HttpErrorKind::None;
    fail(HttpErrorKind::HttpStatus,
         QStringLiteral("%1 %2 Error: %3")
             .arg(status_)
             .arg(status_ < 500 ? QStringLiteral("Client") : QStringLiteral("Server"))
             .arg(reason_.isEmpty() ? standard_reason(status_) : reason_));
    error_.status = status_;
    error_.body_excerpt =
        excerpt_of(pending_.data() + pending_pos_, std::min(pending(), kErrorBodyLimit));
    pending_.clear();
    pending_pos_ = 0;
    stop_transfer();
}

void HttpResponseImpl::run() {
    url_ = request_.url;
    const QString first_host = host_of(url_);
    for (int hop = 0;; ++hop) {
        if (!start_hop(host_of(url_) != first_host)) {
            return;
        }
        const Wait waited = drive_until([this] { return headers_done_; });
        if (waited == Wait::TimedOut || waited == Wait::TooSlow) {
            fail_wait(waited);
            return;
        }
        if (!headers_done_) {
            if (error_.kind == HttpErrorKind::None) {
                fail(HttpErrorKind::Connection, QStringLiteral("No response received"));
            }
            return;
        }
        const QString location = headers_.value(QStringLiteral("Location"));
        if (is_redirect_status(status_) && !location.isEmpty()) {
            if (hop >= request_.max_redirects) {
                fail(HttpErrorKind::Other,
                     QStringLiteral("Exceeded %1 redirects").arg(request_.max_redirects));
                stop_transfer();
                return;
            }
            const std::optional<QString> next = resolve_location(url_, location);
            if (!next) {
                fail(HttpErrorKind::Other, QStringLiteral("Redirect to an unusable address"));
                stop_transfer();
                return;
            }
            // A redirect's own body is short; reading it lets the connection be reused. One
            // that is long or slow is not worth waiting for: the connection is dropped instead.
            drive_until([this] { return pending() >= kRedirectBodyLimit; },
                        std::min(request_.read_timeout_ms, kRedirectBodyWaitMs));
            stop_transfer();
            error_ = HttpError();  // a broken redirect body does not matter
            url_ = *next;
            continue;
        }
        if (status_ >= 400) {
            take_status_error();
        }
        return;
    }
}

qint64 HttpResponseImpl::read(QByteArray& out, qint64 max_bytes) {
    if (closed_) {
        fail(HttpErrorKind::Aborted, QStringLiteral("Read after the response was closed"));
        return 0;
    }
    if (std::this_thread::get_id() != owner_) {
        fail(HttpErrorKind::Other, QStringLiteral("Response read from another thread"));
        return 0;
    }
    if (error_.kind == HttpErrorKind::HttpStatus) {
        return 0;
    }
    // QByteArray sizes are ints.
    const qint64 room = std::min<qint64>(max_bytes, std::numeric_limits<int>::max() - out.size());
    if (room <= 0) {
        return 0;
    }
    const int start_size = out.size();
    // Room for the piece, but no more than the rest of an announced body.
    qint64 expected = std::min<qint64>(room, 16 * 1024 * 1024);
    if (const std::optional<qint64> announced = content_length()) {
        const qint64 handed_out = body_bytes_ - static_cast<qint64>(pending());
        expected = std::min(expected, std::max<qint64>(0, *announced - handed_out));
    }
    const qint64 wanted_capacity = start_size + expected;
    if (out.capacity() < wanted_capacity) {
        out.reserve(static_cast<int>(wanted_capacity));
    }

    const size_t from_pending = std::min(pending(), static_cast<size_t>(room));
    if (from_pending > 0) {
        out.append(pending_.data() + pending_pos_, static_cast<int>(from_pending));
        pending_pos_ += from_pending;
        if (pending_pos_ == pending_.size()) {
            pending_.clear();
            pending_pos_ = 0;
        }
    }
    if (static_cast<qint64>(from_pending) < room && attached_) {
        sink_ = &out;
        sink_room_ = room - static_cast<qint64>(from_pending);
        if (paused_) {
            paused_ = false;  // unpausing may hand over the held bytes at once
            curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        // A paused caller gets what has come so far and holds at its own pause point.
        const Wait waited = drive_until([this, &out, start_size] {
            return sink_room_ == 0 || (out.size() > start_size && caller_paused());
        });
        sink_ = nullptr;
        sink_room_ = 0;
        fail_wait(waited);
    }
    const qint64 got = out.size() - start_size;
    if (got > 0 && request_.network != nullptr) {
        request_.network->add_received(got);
    }
    return got;
}

void HttpResponseImpl::close() {
    if (closed_) {
        return;
    }
    if (attached_ && std::this_thread::get_id() == owner_) {
        // A body read to its end but not yet marked done by curl: finish it so the
        // connection goes back to the pool instead of being dropped.
        const std::optional<qint64> announced = content_length();
        if (announced && body_bytes_ >= *announced && !paused_) {
            drive_until([] { return false; }, request_.read_timeout_ms, false);
        }
    }
    stop_transfer();
    closed_ = true;
    pending_.clear();
    pending_pos_ = 0;
}

// ---------------------------------------------------------------------------------------------

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(std::unique_ptr<HttpResponseImpl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

namespace {
const HttpError& empty_response_error() {
    static const HttpError error = [] {
        HttpError none;
        none.kind = HttpErrorKind::Other;
        none.message = QStringLiteral("No request was sent");
        return none;
    }();
    return error;
}
const HttpHeaders& no_headers() {
    static const HttpHeaders headers;
    return headers;
}
}  // namespace

bool HttpResponse::ok() const {
    return impl_ && impl_->error().kind == HttpErrorKind::None;
}

const HttpError& HttpResponse::error() const {
    return impl_ ? impl_->error() : empty_response_error();
}

int HttpResponse::status() const {
    return impl_ ? impl_->status() : 0;
}

const HttpHeaders& HttpResponse::headers() const {
    return impl_ ? impl_->headers() : no_headers();
}

QString HttpResponse::effective_url() const {
    return impl_ ? impl_->effective_url() : QString();
}

std::optional<qint64> HttpResponse::content_length() const {
    return impl_ ? impl_->content_length() : std::nullopt;
}

qint64 HttpResponse::read(QByteArray& out, qint64 max_bytes) {
    return impl_ ? impl_->read(out, max_bytes) : 0;
}

QByteArray HttpResponse::read_all(qint64 max_bytes) {
    QByteArray body;
    if (!impl_) {
        return body;
    }
    constexpr qint64 kPiece = 1024 * 1024;
    for (;;) {
        const qint64 got = impl_->read(body, std::min(kPiece, max_bytes + 1 - body.size()));
        if (got == 0) {
            break;
        }
        if (body.size() > max_bytes) {
            impl_->close();
            impl_->fail_too_large(max_bytes);
            return QByteArray();
        }
    }
    return body;
}

void HttpResponse::close() {
    if (impl_) {
        impl_->close();
    }
}

HttpResponse http_get(const HttpRequest& request) {
    global_init();
    if (request.network == nullptr) {
        auto impl = std::make_unique<HttpResponseImpl>(request);
        impl->run();
        return HttpResponse(std::move(impl));
    }
    RateLimitGate& gate = request.network->rate_limits();
    const QString first_host = host_of(request.url);
    QString last_limited_host;  // a redirect may lead to another host that asked for a wait
    for (int answers = 1;; ++answers) {
        if (!gate.wait_for_host(first_host, request.stop_flags, request.pause_flag) ||
            (!last_limited_host.isEmpty() &&
             !gate.wait_for_host(last_limited_host, request.stop_flags, request.pause_flag))) {
            auto impl = std::make_unique<HttpResponseImpl>(request);
            impl->fail_cancelled_before_start();
            return HttpResponse(std::move(impl));
        }
        auto impl = std::make_unique<HttpResponseImpl>(request);
        impl->run();
        const QString answered = host_of(impl->effective_url());
        const QString retry_after = impl->headers().value(QStringLiteral("Retry-After"));
        if (!is_rate_limit_answer(impl->status(),
                                  impl->headers().contains(QStringLiteral("Retry-After")))) {
            if (impl->status() > 0) {
                gate.record_answer(answered);
            }
            return HttpResponse(std::move(impl));
        }
        const RateLimitGate::Verdict verdict = gate.record_rate_limit(answered, retry_after);
        if (verdict.starts_wait && request.log) {
            const auto wait_seconds = std::chrono::ceil<std::chrono::seconds>(verdict.wait);
            request.log(
                QStringLiteral("⏳ %1 asked to wait %2 s (HTTP %3); all requests to it wait.")
                    .arg(answered)
                    .arg(wait_seconds.count())
                    .arg(impl->status()));
        }
        if (answers >= gate.policy().max_answers_per_request) {
            return HttpResponse(std::move(impl));
        }
        last_limited_host = answered;
    }
}

void add_trusted_ca_file(const QString& pem_path) {
    global_init();
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    g_extra_ca_file = pem_path.toStdString();
}

std::optional<qint64> parse_content_length(const QString& value) {
    int start = 0;
    int end = value.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(value.at(start))) {
        ++start;
    }
    while (end > start && blank(value.at(end - 1))) {
        --end;
    }
    if (end == start || end - start > 18) {
        return std::nullopt;
    }
    qint64 length = 0;
    for (int i = start; i < end; ++i) {
        const QChar c = value.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        length = length * 10 + (c.unicode() - '0');
    }
    return length;
}

std::optional<ContentRange> parse_content_range(const QString& value) {
    const QString text = value.trimmed();
    if (!text.startsWith(QLatin1String("bytes "), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    const QString range_text = text.mid(6).trimmed();
    const int dash = range_text.indexOf(QLatin1Char('-'));
    const int slash = range_text.indexOf(QLatin1Char('/'));
    if (dash <= 0 || slash <= dash + 1 || slash == range_text.size() - 1) {
        return std::nullopt;
    }
    // Plain decimal digits only: no signs, spaces or other number forms.
    auto number = [](const QStringRef& digits, qint64* out) {
        if (digits.isEmpty() || digits.size() > 18) {
            return false;
        }
        for (const QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return false;
            }
        }
        *out = digits.toLongLong();
        return true;
    };
    ContentRange range;
    if (!number(range_text.midRef(0, dash), &range.first) ||
        !number(range_text.midRef(dash + 1, slash - dash - 1), &range.last) ||
        range.first > range.last) {
        return std::nullopt;
    }
    const QStringRef total = range_text.midRef(slash + 1);
    if (total == QLatin1String("*")) {
        range.total = -1;
    } else if (!number(total, &range.total) || range.last >= range.total) {
        return std::nullopt;
    }
    return range;
}

bool cookie_host_allowed(const QString& host, const QStringList& cookie_domains) {
    // Compare whole labels: "tolvex.net" and "www.tolvex.net" qualify, "tolvex.net.other.com"
    // (a name anyone can register) does not. Names under ".localhost" always resolve to this
    // machine, so "tolvex.net.localhost" counts as "tolvex.net" for local servers.
    QString name = host.trimmed().toLower();
    if (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    if (name.endsWith(QLatin1String(".localhost"))) {
        name.chop(int(sizeof(".localhost") - 1));
    }
    if (name.isEmpty()) {
        return false;
    }
    for (const QString& domain : cookie_domains) {
        const QString wanted = domain.trimmed().toLower();
        if (wanted.isEmpty()) {
            continue;
        }
        if (name == wanted || name.endsWith(QLatin1Char('.') + wanted)) {
            return true;
        }
    }
    return false;
}

}  // namespace net
