#pragma once

// The content set of a download folder: the MD5 digests of the files saved into it in this
// program run, with the claims of saves under way that keep two copies of one content from
// both being saved.

#include "engine/archive/download_archive.h"
#include "engine/base/shared_state.h"

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>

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

// Adds the digests of the recorded files still present (with their recorded size) to the
// content set. Returns how many recorded files are present.
int seed_content_set_from_archive(DownloadArchive& archive, const SharedTextSet& hashes,
                                  const SharedMutex& hashes_lock);
