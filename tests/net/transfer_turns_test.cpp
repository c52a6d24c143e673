// The turns that transfers of one file share: who goes next, the long waiter's precedence, and
// the end of a wait on a stop flag.
#include "net/transfer_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using net::TransferTurns;

namespace {

using namespace std::chrono_literals;

// Long enough that no waiter counts as a long waiter within a test.
constexpr std::chrono::milliseconds kNoLongWaits = 1h;

// Polls until the condition holds; false after 10 s (a generous bound for a loaded machine).
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(TransferTurnsConcurrency, TheLowestRankWaitingGoesNextWhateverTheOrderOfArrival) {
    TransferTurns turns(kNoLongWaits);
    ASSERT_TRUE(turns.acquire(5, {}));
    std::mutex order_mutex;
    std::vector<int> order;
    auto waiter = [&](int rank) {
        return std::thread([&, rank] {
            ASSERT_TRUE(turns.acquire(rank, {}));
            {
                std::lock_guard<std::mutex> lock(order_mutex);
                order.push_back(rank);
            }
            turns.release();
        });
    };
    // Rank 4 comes first, then 2, then 3.
    std::thread fourth = waiter(4);
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    std::thread second = waiter(2);
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 2; }));
    std::thread third = waiter(3);
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 3; }));
    // A holder of rank 3 would let rank 2 go first; one of rank 2 nobody.
    EXPECT_TRUE(turns.wanted_by_other(3));
    EXPECT_FALSE(turns.wanted_by_other(2));
    turns.release();
    fourth.join();
    second.join();
    third.join();
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
}

TEST(TransferTurnsConcurrency, AWaiterThatWaitedLongGoesBeforeALowerRank) {
    // Without long waits, a higher rank never asks a lower holder to give way.
    {
        TransferTurns turns(kNoLongWaits);
        ASSERT_TRUE(turns.acquire(0, {}));
        std::thread waiter([&] {
            ASSERT_TRUE(turns.acquire(7, {}));
            turns.release();
        });
        ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
        EXPECT_FALSE(turns.wanted_by_other(0));
        EXPECT_TRUE(turns.wanted_by_other(8));
        turns.release();
        waiter.join();
    }
    // With them, it does once it has waited that long.
    TransferTurns turns(20ms);
    ASSERT_TRUE(turns.acquire(0, {}));
    std::thread waiter([&] {
        ASSERT_TRUE(turns.acquire(7, {}));
        turns.release();
    });
    EXPECT_TRUE(eventually([&] { return turns.wanted_by_other(0); }));
    turns.release();
    waiter.join();
}

TEST(TransferTurnsConcurrency, AStopFlagEndsTheWaitWithoutTheTurn) {
    TransferTurns turns(kNoLongWaits);
    ASSERT_TRUE(turns.acquire(0, {}));
    EventFlag stop;
    bool got_turn = true;
    std::thread waiter([&] { got_turn = turns.acquire(1, {&stop}); });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    stop.set();
    waiter.join();  // returns although the turn is still held
    EXPECT_FALSE(got_turn);
    EXPECT_EQ(turns.waiting(), 0);
    turns.release();
    // The turn is free for the next one.
    EXPECT_TRUE(turns.acquire(3, {}));
    turns.release();
}

}  // namespace
