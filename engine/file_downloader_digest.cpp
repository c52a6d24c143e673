#include "engine/file_downloader_digest.h"

#include "engine/thread_pool.h"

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
// Saves under way, by digest
// ---------------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------------
// MD5 on a thread of its own
// ---------------------------------------------------------------------------------------------

namespace {

thread_local QByteArray t_reusable_piece;

}  // namespace

QByteArray take_reusable_piece() {
    return std::exchange(t_reusable_piece, QByteArray());
}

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
    room_.wait(lock, [this] { return queue_.size() < MAX_QUEUED_PIECES; });
    queue_.push_back(std::move(piece));
    ready_.notify_one();
}

QString PieceHasher::finish() {
    stop();
    return hash_.hex();
}

void PieceHasher::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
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
            if (queue_.empty()) {
                return;  // closing, and everything handed over is hashed
            }
            piece = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        hash_.add(piece);
        // Every piece comes back for reuse: at most MAX_QUEUED_PIECES + 2 of them ever exist
        // (queued, being read, being hashed), and new memory costs far more than reused memory
        // when the body streams at full speed.
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(piece));
    }
}
