/*
 * Runs a small loopback proxy in the test process, speaking either HTTP CONNECT or SOCKS5. One
 * thread accepts clients and gives each its own thread, which does the handshake, connects to the
 * target, logs the tunnel and then copies bytes both ways until one side ends. The mutex guards
 * the settings, the logs, the stop flag, the thread list and the list of open sockets. Credentials
 * and refusals are read afresh for each client, so they should be set before the client connects.
 * Destruction shuts down the listed sockets to wake blocked threads, then joins the accept thread
 * before the client threads.
 */
#include "tests/support/test_proxies.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test_support {

namespace {

// Loops because recv may hand over fewer bytes than asked for. End of stream and errors both give
// false; a size of 0 gives true without touching the socket, which the empty SOCKS fields rely on.
bool read_exact(int fd, char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd, out + done, size - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an ordinary failure; without it SIGPIPE would
// end the whole test process.
bool write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool write_all(int fd, const QByteArray& bytes) {
    return write_all(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Only names that stay on this machine are reached.
bool local_target(const QString& host) {
    const QString name = host.toLower();
    return name == QLatin1String("localhost") || name == QLatin1String("127.0.0.1") ||
           name.endsWith(QLatin1String(".localhost"));
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back, so
// several proxies can run side by side. The accept thread starts last because its loop uses both
// descriptors.
TestProxy::TestProxy(Kind kind) : kind_(kind) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error("test proxy: cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

TestProxy::~TestProxy() {
    {
        // Setting the flag and shutting down the sockets happen under one lock, so connect_target
        // either has its socket on the list already or sees the flag. shutdown wakes threads
        // blocked in poll or recv but leaves the descriptors for their own threads to close.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    const quint64 one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // the accept loop polls with a time-out as well
    }
    accept_thread_.join();
    // The accept thread has ended, so no thread can be added now. The list is moved out and joined
    // without the mutex, because serve needs that mutex to finish.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
}

QString TestProxy::host_port() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString TestProxy::url(const QString& user, const QString& password) const {
    QString text = kind_ == Kind::Socks5 ? QStringLiteral("socks5h://") : QStringLiteral("http://");
    if (!user.isEmpty()) {
        text += user;
        if (!password.isEmpty()) {
            text += QLatin1Char(':') + password;
        }
        text += QLatin1Char('@');
    }
    return text + host_port();
}

void TestProxy::require_credentials(const QString& user, const QString& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
    password_ = password;
}

void TestProxy::refuse_all(int http_status) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_status_ = http_status;
}

std::vector<ProxyTunnel> TestProxy::tunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnels_;
}

bool TestProxy::wait_for_tunnels(size_t n, std::chrono::milliseconds longest) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so tunnels opened earlier count. The notification
    // from note_refusal only causes another check.
    return changed_.wait_for(lock, longest, [&] { return tunnels_.size() >= n; });
}

bool TestProxy::carried(int site_peer_port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The site sees the proxy's outgoing port as its peer port, so equal numbers link a recorded
    // request to a tunnel.
    return std::any_of(tunnels_.begin(), tunnels_.end(), [&](const ProxyTunnel& tunnel) {
        return tunnel.outgoing_port == site_peer_port;
    });
}

int TestProxy::refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
}

void TestProxy::note_refusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusals_;
    changed_.notify_all();
}

void TestProxy::accept_loop() {
    for (;;) {
        // The 500 ms limit lets the loop notice stopping_ even if the wake-up write failed. If
        // poll fails, revents keeps its initial 0 and the loop goes round again.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(fds, 2, 500);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The socket is listed before its thread starts, and the lock is held across both, so
        // serve cannot take it off the list before it is there.
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestProxy::serve(int fd) {
    ProxyTunnel tunnel;
    const bool opened = kind_ == Kind::Socks5 ? serve_socks(fd, &tunnel) : serve_http(fd, &tunnel);
    std::unique_lock<std::mutex> lock(mutex_);
    // The descriptor leaves the list before it is closed; otherwise the destructor could shut down
    // an unrelated socket that had been given the same number. The lock is released because
    // note_refusal takes the same non-recursive mutex.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    lock.unlock();
    // False means that no tunnel was opened, so a client that hangs up during the handshake counts
    // as a refusal too.
    if (!opened) {
        note_refusal();
    }
    ::close(fd);
}

int TestProxy::connect_target(const QString& host, int port, ProxyTunnel* tunnel) {
    if (!local_target(host) || port <= 0 || port > 65535) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Sends small pieces on at once instead of letting the kernel gather them.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    tunnel->target_host = host;
    tunnel->target_port = port;
    tunnel->outgoing_port = ntohs(local.sin_port);
    std::lock_guard<std::mutex> lock(mutex_);
    // A socket added after the destructor's pass over the list would never be shut down, and its
    // relay could block the join, so it is closed here instead.
    if (stopping_) {
        ::close(fd);
        return -1;
    }
    open_fds_.push_back(fd);
    return fd;
}

// Serves both directions from one thread and blocks until either side ends or a write fails; then
// the whole tunnel ends, with no half-open state. It closes the target itself, while the client's
// descriptor is left for serve to close.
void TestProxy::relay(int client, int target) {
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) {
            break;
        }
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            // Hang-ups and errors are read as well, so that recv reports the end; skipping them
            // would make poll return at once again and again.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // The index 1 - i is the other side: data from the client (0) goes to the target (1),
            // and the reverse.
            if (got <= 0 || !write_all(fds[1 - i].fd, buffer, static_cast<size_t>(got))) {
                ended = true;
            }
        }
        if (ended) {
            break;
        }
    }
    ::shutdown(client, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), target), open_fds_.end());
    ::close(target);
}

bool TestProxy::serve_http(int fd, ProxyTunnel* tunnel) {
    std::string head;
    char c = 0;
    // Reads one byte at a time so that nothing after the blank line is consumed; those bytes
    // belong to the tunnel and relay must still find them in the socket. The size limit ends the
    // loop for a head that never finishes.
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        if (!read_exact(fd, &c, 1)) {
            return false;
        }
        head.push_back(c);
    }
    const QList<QByteArray> lines = QByteArray::fromStdString(head).split('\n');
    const QList<QByteArray> words = lines.value(0).trimmed().split(' ');
    QByteArray authorization;
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. Header names are
    // compared in lower case, and the last matching header wins.
    for (const QByteArray& line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "proxy-authorization") {
            authorization = line.mid(colon + 1).trimmed();
        }
    }
    QString user;
    QString password;
    int refuse_status = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        user = user_;
        password = password_;
        refuse_status = refuse_status_;
    }
    if (words.value(0) != "CONNECT") {
        write_all(fd, QByteArray("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"));
        return false;
    }
    // An empty user means no login is needed. For user "a" and password "b" the expected value is
    // "Basic YTpi", the Base64 form of "a:b". This comes before the refusal status, so wrong
    // credentials get 407 even when refuse_all is set.
    if (!user.isEmpty()) {
        const QByteArray expected =
            "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
        if (authorization != expected) {
            write_all(fd, QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                     "Content-Length: 0\r\n\r\n"));
            return false;
        }
        tunnel->user = user;
    }
    if (refuse_status > 0) {
        write_all(fd, "HTTP/1.1 " + QByteArray::number(refuse_status) +
                          " Refused\r\nContent-Length: 0\r\n\r\n");
        return false;
    }
    const QByteArray target = words.value(1);
    // For "localhost:8080" the last colon is at 9, giving host "localhost" and port 8080. A port
    // that is not a number becomes 0, which connect_target rejects.
    const int colon = target.lastIndexOf(':');
    const QString host = QString::fromUtf8(target.left(colon));
    const int target_fd = connect_target(host, target.mid(colon + 1).toInt(), tunnel);
    if (target_fd < 0) {
        write_all(fd, QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
        return false;
    }
    tunnel->target_was_name = true;
    {
        // Logged before the 200 is sent, so a client that has its answer can already find the
        // tunnel in tunnels().
        std::lock_guard<std::mutex> lock(mutex_);
        tunnels_.push_back(*tunnel);
    }
    changed_.notify_all();
    if (!write_all(fd, QByteArray("HTTP/1.1 200 Connection established\r\n\r\n"))) {
        return true;
    }
    relay(fd, target_fd);
    return true;
}

bool TestProxy::serve_socks(int fd, ProxyTunnel* tunnel) {
    unsigned char greeting[2];
    if (!read_exact(fd, reinterpret_cast<char*>(greeting), 2) || greeting[0] != 5) {
        return false;
    }
    // The greeting's second byte is the number of method bytes that follow; with 0 the search
    // below finds nothing and the client is refused.
    std::string methods(greeting[1], '\0');
    if (!read_exact(fd, methods.data(), methods.size())) {
        return false;
    }
    QString user;
    QString password;
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        user = user_;
        password = password_;
        refuse = refuse_status_ > 0;
    }
    // Method 0x00 is no authentication and 0x02 is user and password. Only the one that fits the
    // settings is accepted, so a client offering just 0x00 is turned away when credentials are
    // required.
    const char wanted = user.isEmpty() ? 0x00 : 0x02;
    if (methods.find(wanted) == std::string::npos) {
        // The length is given explicitly because these messages are binary and others like them
        // contain zero bytes.
        write_all(fd, "\x05\xff", 2);
        return false;
    }
    const char chosen[2] = {0x05, wanted};
    write_all(fd, chosen, 2);
    if (wanted == 0x02) {
        unsigned char version_and_length[2];
        if (!read_exact(fd, reinterpret_cast<char*>(version_and_length), 2)) {
            return false;
        }
        // Both fields carry a one-byte length, so each holds at most 255 bytes, and each length
        // must be read before its text.
        std::string given_user(version_and_length[1], '\0');
        unsigned char password_length = 0;
        if (!read_exact(fd, given_user.data(), given_user.size()) ||
            !read_exact(fd, reinterpret_cast<char*>(&password_length), 1)) {
            return false;
        }
        std::string given_password(password_length, '\0');
        if (!read_exact(fd, given_password.data(), given_password.size())) {
            return false;
        }
        const bool match = QString::fromStdString(given_user) == user &&
                           QString::fromStdString(given_password) == password;
        const char answer[2] = {0x01, match ? '\x00' : '\x01'};
        write_all(fd, answer, 2);
        if (!match) {
            return false;
        }
        tunnel->user = user;
    }
    unsigned char request[4];
    // Command 1 is CONNECT; the other SOCKS commands end the connection without a reply.
    if (!read_exact(fd, reinterpret_cast<char*>(request), 4) || request[0] != 5 ||
        request[1] != 1) {
        return false;
    }
    QString host;
    if (request[3] == 0x01) {
        unsigned char ip[4];
        if (!read_exact(fd, reinterpret_cast<char*>(ip), 4)) {
            return false;
        }
        host = QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
    } else if (request[3] == 0x03) {
        unsigned char length = 0;
        if (!read_exact(fd, reinterpret_cast<char*>(&length), 1)) {
            return false;
        }
        std::string name(length, '\0');
        if (!read_exact(fd, name.data(), name.size())) {
            return false;
        }
        host = QString::fromStdString(name);
        tunnel->target_was_name = true;
    } else {
        return false;  // IPv6 targets are never asked for in the tests
    }
    unsigned char port_bytes[2];
    if (!read_exact(fd, reinterpret_cast<char*>(port_bytes), 2)) {
        return false;
    }
    // The port comes high byte first: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    const int port = port_bytes[0] * 256 + port_bytes[1];
    // Reply: version, status, reserved, IPv4 0.0.0.0:0 as the bound address.
    char reply[10] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    // The refusal waits until the whole request has been read, since only the reply to a request
    // can carry this code.
    if (refuse) {
        reply[1] = 0x02;  // connection not allowed by ruleset
        write_all(fd, reply, sizeof reply);
        return false;
    }
    const int target_fd = connect_target(host, port, tunnel);
    if (target_fd < 0) {
        reply[1] = 0x04;  // host unreachable
        write_all(fd, reply, sizeof reply);
        return false;
    }
    {
        // As in serve_http, the tunnel is logged before the success reply goes out.
        std::lock_guard<std::mutex> lock(mutex_);
        tunnels_.push_back(*tunnel);
    }
    changed_.notify_all();
    if (!write_all(fd, reply, sizeof reply)) {
        return true;
    }
    relay(fd, target_fd);
    return true;
}

}  // namespace test_support
