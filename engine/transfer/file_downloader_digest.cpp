/*
 * Computes the MD5 of a body that arrives in pieces, with OpenSSL or Qt doing the arithmetic as
 * the build decides. A piece is filled in a buffer from take_buffer, handed to add, hashed there
 * or on the hasher's own thread, and put on the spare list for the next take_buffer. The mutex
 * guards the queue, the spare list and the closing flag but not the hash state, which one thread
 * at a time may touch.
 */
#include "engine/transfer/file_downloader_digest.h"

#include "engine/base/thread_pool.h"

#include <QHash>
#include <QList>

#include <condition_variable>
#include <map>

#ifdef TOLVEX_HAVE_OPENSSL_MD5
#include <openssl/evp.h>
#else
#include <QCryptographicHash>
#endif

#ifdef TOLVEX_HAVE_OPENSSL_MD5

struct Md5Digest::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr);
}

void Md5Digest::add(const char* data, qint64 size) {
    EVP_DigestUpdate(state_->context, data, static_cast<size_t>(size));
}

// Finalising ends the context, so this is called once, after the last add. MD5 gives 16 bytes,
// hence 32 hex characters.
QString Md5Digest::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

#else

struct Md5Digest::State {
    QCryptographicHash hash{QCryptographicHash::Md5};
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {}

void Md5Digest::add(const char* data, qint64 size) {
    state_->hash.addData(data, static_cast<int>(size));
}

QString Md5Digest::hex() {
    return QString::fromLatin1(state_->hash.result().toHex());
}

#endif

Md5Digest::~Md5Digest() = default;

// ---------------------------------------------------------------------------------------------
// MD5 on a thread of its own
// ---------------------------------------------------------------------------------------------

namespace {

thread_local QByteArray t_reusable_piece;

}  // namespace

QByteArray take_reusable_piece() {
    return std::exchange(t_reusable_piece, QByteArray());
}

// Keeps one buffer per thread, the largest offered within max_capacity. A buffer whose data is
// still shared with another QByteArray is refused, so callers must move theirs in.
void keep_for_reuse(QByteArray buffer, qint64 max_capacity) {
    if (buffer.isDetached() && buffer.capacity() <= max_capacity &&
        buffer.capacity() > t_reusable_piece.capacity()) {
        buffer.resize(0);  // a reserved buffer keeps its memory
        t_reusable_piece = std::move(buffer);
    }
}

void PieceHasher::use_thread() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] {
            enter_background_priority();  // like the file thread it works for
            run();
        });
    }
}

// Returns an empty buffer with room for size bytes: a spare one first, then the one this thread
// kept, and new memory only when neither has any.
QByteArray PieceHasher::take_buffer(qint64 size) {
    QByteArray buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (buffer.capacity() == 0) {
        buffer = take_reusable_piece();
    }
    buffer.resize(0);
    buffer.reserve(static_cast<int>(size));
    return buffer;
}

void PieceHasher::add(QByteArray&& piece) {
    if (!thread_.joinable()) {
        hash_.add(piece);
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(piece));
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks the reader while the queue is full, so a slow hash cannot let unhashed pieces pile up
    // in memory.
    room_.wait(lock, [this] { return queue_.size() < MAX_QUEUED_PIECES; });
    queue_.push_back(std::move(piece));
    ready_.notify_one();
}

// Joining first means the last queued piece is in the hash and no other thread is using it.
QString PieceHasher::finish() {
    stop();
    return hash_.hex();
}

void PieceHasher::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        // Set under the lock, or the change could fall between the thread's test and its sleep;
        // the wake-up would be lost and join would hang.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void PieceHasher::run() {
    for (;;) {
        QByteArray piece;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // Tests the queue, not closing_: with three pieces queued at stop, three more rounds
            // run before the return.
            if (queue_.empty()) {
                return;  // closing, and everything handed over is hashed
            }
            piece = std::move(queue_.front());
            queue_.pop_front();
        }
        // Hashing happens outside the lock, so the reader can queue the next piece meanwhile.
        room_.notify_one();
        hash_.add(piece);
        // Every piece comes back for reuse: at most MAX_QUEUED_PIECES + 2 of them ever exist
        // (queued, being read, being hashed), and new memory costs far more than reused memory
        // when the body streams at full speed.
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(piece));
    }
}
