#include "engine/archive/content_set.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <condition_variable>
#include <map>

struct DigestClaimState {
    // Notified, under the digests lock, when the save ends or a reset forgets it.
    std::condition_variable ended;
    // A reset of the saved digests came while the save was under way.
    bool forgotten = false;
};

namespace {

// The claims of every digests lock in use, by lock and digest. Only saves under way are kept:
// an entry is removed as its save ends, and its lock cannot go away before (the claim keeps
// it alive), so a lock's address is never mistaken for another's. The table's own mutex is
// taken only inside a digests lock and nothing is taken inside it.
class ClaimTable {
  public:
    std::shared_ptr<DigestClaimState> find(const std::mutex* lock, const QString& digest) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto of_lock = claims_.find(lock);
        if (of_lock == claims_.end()) {
            return nullptr;
        }
        return of_lock->second.value(digest);
    }

    void add(const std::mutex* lock, const QString& digest,
             std::shared_ptr<DigestClaimState> state) {
        std::lock_guard<std::mutex> guard(mutex_);
        claims_[lock].insert(digest, std::move(state));
    }

    // Removes the claim of `digest` if it is still `state` (a reset may have replaced it).
    void remove(const std::mutex* lock, const QString& digest, const DigestClaimState* state) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto of_lock = claims_.find(lock);
        if (of_lock == claims_.end()) {
            return;
        }
        const auto claim = of_lock->second.find(digest);
        if (claim != of_lock->second.end() && claim->get() == state) {
            of_lock->second.erase(claim);
        }
        if (of_lock->second.isEmpty()) {
            claims_.erase(of_lock);
        }
    }

    // Removes and returns every claim of the lock.
    QList<std::shared_ptr<DigestClaimState>> take_all(const std::mutex* lock) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto of_lock = claims_.find(lock);
        if (of_lock == claims_.end()) {
            return {};
        }
        QList<std::shared_ptr<DigestClaimState>> taken = of_lock->second.values();
        claims_.erase(of_lock);
        return taken;
    }

  private:
    std::mutex mutex_;
    std::map<const std::mutex*, QHash<QString, std::shared_ptr<DigestClaimState>>> claims_;
};

ClaimTable& claim_table() {
    // Never destroyed: a file thread may still end its claim while the program exits.
    static ClaimTable* table = new ClaimTable;
    return *table;
}

}  // namespace

DigestClaim::DigestClaim(DigestClaim&& other) noexcept
    : set_(std::move(other.set_)),
      lock_(std::move(other.lock_)),
      digest_(std::move(other.digest_)),
      state_(std::move(other.state_)) {}

DigestClaim& DigestClaim::operator=(DigestClaim&& other) noexcept {
    if (this != &other) {
        release();
        set_ = std::move(other.set_);
        lock_ = std::move(other.lock_);
        digest_ = std::move(other.digest_);
        state_ = std::move(other.state_);
    }
    return *this;
}

void DigestClaim::mark_saved() {
    end(true);
}

void DigestClaim::release() {
    end(false);
}

void DigestClaim::end(bool saved) {
    if (!state_) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(*lock_);
        if (saved && !state_->forgotten) {
            set_->insert(digest_);
        }
        claim_table().remove(lock_.get(), digest_, state_.get());
        state_->ended.notify_all();
    }
    state_.reset();
    set_.reset();
    lock_.reset();
}

DigestTest test_and_claim_digest(const SharedTextSet& set, const SharedMutex& lock,
                                 const std::unique_lock<std::mutex>& held, const QString& digest,
                                 DigestClaim* claim) {
    Q_ASSERT(held.mutex() == lock.get() && held.owns_lock());
    Q_ASSERT(!claim->held());
    Q_UNUSED(held);
    if (set->contains(digest)) {
        return DigestTest::saved;
    }
    if (claim_table().find(lock.get(), digest)) {
        return DigestTest::busy;
    }
    auto state = std::make_shared<DigestClaimState>();
    claim_table().add(lock.get(), digest, state);
    claim->set_ = set;
    claim->lock_ = lock;
    claim->digest_ = digest;
    claim->state_ = std::move(state);
    return DigestTest::claimed;
}

void wait_for_digest_save(const SharedMutex& lock, std::unique_lock<std::mutex>& held,
                          const QString& digest, std::chrono::milliseconds timeout) {
    Q_ASSERT(held.mutex() == lock.get() && held.owns_lock());
    // The state outlives its removal from the table for as long as this wait holds it.
    const std::shared_ptr<DigestClaimState> state = claim_table().find(lock.get(), digest);
    if (state) {
        state->ended.wait_for(held, timeout);
    }
}

int forget_saved_digests(const SharedTextSet& set, const SharedMutex& lock) {
    std::lock_guard<std::mutex> guard(*lock);
    const int count = set->size();
    set->clear();
    for (const std::shared_ptr<DigestClaimState>& state : claim_table().take_all(lock.get())) {
        state->forgotten = true;
        state->ended.notify_all();
    }
    return count;
}

int seed_content_set_from_archive(DownloadArchive& archive, const SharedTextSet& hashes,
                                  const SharedMutex& hashes_lock) {
    QStringList digests;
    for (const ArchivedFile& file : archive.all_files()) {
        if (!file.md5.isEmpty() && archive.is_present(file)) {
            digests << file.md5;
        }
    }
    if (!hashes || !hashes_lock) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(*hashes_lock);
    for (const QString& digest : digests) {
        hashes->insert(digest);
    }
    return static_cast<int>(digests.size());
}
