#pragma once

// The MD5 digest of downloaded files, and the memory of the digests saved in this program run.
// Hashing runs as fast as the transfer itself, so it uses OpenSSL's assembly implementation
// (somewhat faster than a portable one) when the build has it.

#include "engine/run/worker_options.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Md5Digest {
  public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void add(const char* data, qint64 size);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    // The digest as 32 lower-case hex digits; the object is spent afterwards.
    QString hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// MD5 on a thread of its own
// ---------------------------------------------------------------------------------------------

// The buffer of the last small body a thread saved, kept for the next file the thread reads:
// a post's many small files then go into memory that is already mapped instead of each
// mapping (and faulting in) new memory. At most one buffer a thread, of at most `max_capacity`.
QByteArray take_reusable_piece();
void keep_for_reuse(QByteArray buffer, qint64 max_capacity);

// Feeds pieces of a body to an MD5 digest. Large bodies are hashed on a thread of its own
// while the next pieces arrive (the digest is as costly as the transfer itself); small ones on
// the caller's thread. Pieces are handed over by moving them, and come back for reuse.
class PieceHasher {
  public:
    // Pieces that may wait for the hashing thread; the reader waits beyond.
    static constexpr int MAX_QUEUED_PIECES = 8;

    PieceHasher() = default;
    ~PieceHasher() { stop(); }
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // Hashes on a thread of its own from now on.
    void use_thread();
    // An empty buffer for the next piece, with room for `size` bytes when possible.
    QByteArray take_buffer(qint64 size);
    void add(QByteArray&& piece);
    // The digest as 32 lower-case hex digits, once every piece handed over is hashed.
    QString finish();

  private:
    void stop();
    void run();

    Md5Digest hash_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<QByteArray> queue_;
    std::vector<QByteArray> spare_;
    bool closing_ = false;
    std::thread thread_;
};
