// The one wait of every paused thread: it holds while the pause flag is set, begins with one
// call for the "paused" line, ends when the pause is lifted or when the holder is to stop, and
// a cancel wakes it at once however long its poll interval is.

#include "net/event_flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(PauseHoldConcurrency, EndsOnResumeOrStopAndAnnouncesItsHoldOnce) {
    enum class Then { Nothing, ClearPause, SetCancel, AskToStop };
    struct Case {
        const char* name;
        bool paused;
        bool cancelled_before;
        bool own_stop_rule;  // should_stop given (like a thread asked to end), else the cancel flag
        Then then;           // what another thread does once the hold has begun
        std::chrono::milliseconds poll;
        PauseHoldEnd end;
        int holds;  // calls of on_hold
    };
    // A poll of an hour shows that the wait wakes on the event, not on its poll interval.
    const Case cases[] = {
        {"not paused", false, false, false, Then::Nothing, 1h, PauseHoldEnd::NotPaused, 0},
        {"not paused, cancelled", false, true, false, Then::Nothing, 1h, PauseHoldEnd::NotPaused,
         0},
        {"resumed", true, false, false, Then::ClearPause, 20ms, PauseHoldEnd::Resumed, 1},
        {"cancelled while paused", true, false, false, Then::SetCancel, 1h, PauseHoldEnd::Stopped,
         1},
        {"cancelled before the hold", true, true, false, Then::Nothing, 1h, PauseHoldEnd::Stopped,
         1},
        {"own stop rule, asked to stop", true, false, true, Then::AskToStop, 20ms,
         PauseHoldEnd::Stopped, 1},
        {"own stop rule ignores a set cancel flag until it says stop", true, true, true,
         Then::AskToStop, 20ms, PauseHoldEnd::Stopped, 1},
        {"own stop rule, resumed", true, false, true, Then::ClearPause, 20ms, PauseHoldEnd::Resumed,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventFlag pause;
        EventFlag cancel;
        if (c.paused) {
            pause.set();
        }
        if (c.cancelled_before) {
            cancel.set();
        }
        std::atomic<bool> asked_to_stop{false};
        std::atomic<int> holds{0};
        std::promise<void> hold_began;
        PauseHold hold(&pause, &cancel, c.poll);
        if (c.own_stop_rule) {
            hold.should_stop = [&] { return asked_to_stop.load(); };
        }
        hold.on_hold = [&] {
            if (holds.fetch_add(1) == 0) {
                hold_began.set_value();
            }
        };
        std::future<PauseHoldEnd> ended =
            std::async(std::launch::async, [&] { return wait_out_pause(hold); });
        if (c.then != Then::Nothing) {
            ASSERT_EQ(hold_began.get_future().wait_for(30s), std::future_status::ready);
            switch (c.then) {
                case Then::ClearPause:
                    pause.clear();
                    break;
                case Then::SetCancel:
                    cancel.set();
                    break;
                case Then::AskToStop:
                    asked_to_stop = true;
                    break;
                case Then::Nothing:
                    break;
            }
        }
        ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(ended.get(), c.end);
        EXPECT_EQ(holds.load(), c.holds);
    }
}

TEST(PauseHoldConcurrency, WithoutAPauseFlagNothingIsHeld) {
    int holds = 0;
    PauseHold hold(nullptr, nullptr, std::chrono::hours(1));
    hold.on_hold = [&] { ++holds; };
    EXPECT_EQ(wait_out_pause(hold), PauseHoldEnd::NotPaused);
    EXPECT_EQ(holds, 0);
}

}  // namespace
