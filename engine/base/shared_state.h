#pragma once

// The state every worker and file thread of a download shares: running numbers, and the sets of
// saved names and digests with their locks.

#include <QSet>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>

// A running number shared by every worker and file thread of one download (the date-based and
// title-plus-global-number manga styles). Taking a number reads and advances it in one step
// under the cell's own lock, so no two files ever get the same number.
class CounterCell {
  public:
    explicit CounterCell(qint64 next = 1) : next_(next) {}
    CounterCell(const CounterCell&) = delete;
    CounterCell& operator=(const CounterCell&) = delete;

    // Returns the current number and advances the cell by one.
    qint64 take_next() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_++;
    }
    // The number the next take would return.
    qint64 peek() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_;
    }

  private:
    mutable std::mutex mutex_;
    qint64 next_;
};
using CounterCellPtr = std::shared_ptr<CounterCell>;

// The saved-names and saved-digests sets live for the whole program run and are shared by
// every worker; each has its own lock, shared the same way. When both locks are needed the
// digests lock is taken first.
using SharedTextSet = std::shared_ptr<QSet<QString>>;
using SharedMutex = std::shared_ptr<std::mutex>;
inline SharedTextSet make_shared_text_set() {
    return std::make_shared<QSet<QString>>();
}
inline SharedMutex make_shared_mutex() {
    return std::make_shared<std::mutex>();
}
