#pragma once

// The MD5 digest of downloaded files, and the memory of the digests saved in this program run.
// Hashing runs as fast as the transfer itself, so it uses OpenSSL's assembly implementation
// (somewhat faster than a portable one) when the build has it.

#include "engine/worker_options.h"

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

// ---------------------------------------------------------------------------------------------
// Saves under way, by digest
// ---------------------------------------------------------------------------------------------
//
// A finished body is saved only when no file with its digest has been saved in this run. Since
// a save takes a while (the write, and for large images a WebP encode of seconds), a body whose
// digest is in neither the saved set nor a save under way first claims the digest, under the
// digests lock, and only then goes on to save; the claim becomes "saved" once the file is
// written. A copy that finishes meanwhile waits for that save's outcome: saved, it is a
// duplicate; failed, the claim is gone and the copy claims the digest and saves itself.
//
// The claims live beside the lock that guards the digests set: they are found by that lock, so
// whoever shares the set and its lock (every worker and file thread of a download, the retry
// pool, later downloads of the same program run) shares the claims too, with nothing more to
// pass around. Claims are read and changed only while that lock is held; a claim keeps the set
// and the lock alive until it ends.

struct DigestClaimState;  // one save under way; defined where the claims are kept

enum class DigestTest {
    saved,    // a file with this digest was saved in this run
    claimed,  // the caller now holds the claim and goes on to save
    busy,     // another save of this digest is under way: wait_for_digest_save, then test again
};

// A held claim on a digest. Ending it any other way than mark_saved() releases it, so an early
// return or an exception never leaves a claim behind that others would wait on forever.
class DigestClaim {
  public:
    DigestClaim() = default;
    ~DigestClaim() { release(); }
    DigestClaim(const DigestClaim&) = delete;
    DigestClaim& operator=(const DigestClaim&) = delete;
    DigestClaim(DigestClaim&& other) noexcept;
    DigestClaim& operator=(DigestClaim&& other) noexcept;

    bool held() const { return state_ != nullptr; }

    // The body was written: the digest joins the saved set (unless a reset of the saved
    // digests came meanwhile) and the copies waiting on it become duplicates. Takes the
    // digests lock; the caller must not hold it.
    void mark_saved();
    // The save did not happen: a waiting copy may claim the digest and save itself. Takes the
    // digests lock (when a claim is held); the caller must not hold it.
    void release();

  private:
    friend DigestTest test_and_claim_digest(const SharedTextSet& set, const SharedMutex& lock,
                                            const std::unique_lock<std::mutex>& held,
                                            const QString& digest, DigestClaim* claim);
    void end(bool saved);

    SharedTextSet set_;
    SharedMutex lock_;
    QString digest_;
    std::shared_ptr<DigestClaimState> state_;
};

// The digest test of a finished body. `held` must hold `lock`, the lock of `set`; on
// DigestTest::claimed, `claim` (which must not hold a claim already) holds the new claim.
DigestTest test_and_claim_digest(const SharedTextSet& set, const SharedMutex& lock,
                                 const std::unique_lock<std::mutex>& held, const QString& digest,
                                 DigestClaim* claim);

// Waits until the save under way for `digest` ends, or `timeout` has passed, whichever comes
// first; returns at once when no save of it is under way. `held` must hold `lock`; it is
// released while waiting and held again on return.
void wait_for_digest_save(const SharedMutex& lock, std::unique_lock<std::mutex>& held,
                          const QString& digest, std::chrono::milliseconds timeout);

// The reset of the saved digests: empties the set under its lock and returns how many digests
// it held. Saves under way go on, but their digests no longer enter the set (they belong to the
// memory that was just cleared); copies waiting on them are woken to test again.
int forget_saved_digests(const SharedTextSet& set, const SharedMutex& lock);
