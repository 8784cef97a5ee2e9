#include "platform/event_loop.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

TEST(EventLoopTest, TimersRepeatUntilKilledAndQuitEndsRunWithItsCode) {
    platform::EventLoop loop;
    int fast = 0, killed = 0;
    loop.SetTimer(2, 60000, [&] { ++killed; });
    loop.SetTimer(1, 5, [&] {
        ++fast;
        loop.KillTimer(2);  // killing another timer from a callback
        if (fast == 3) {
            loop.KillTimer(1);  // and the running one
            loop.Quit(7);
        }
    });
    EXPECT_EQ(loop.Run(), 7);
    EXPECT_EQ(fast, 3);
    EXPECT_EQ(killed, 0);

    // Quit before Run makes the next Run return at once; after that Run waits again.
    loop.Quit(3);
    EXPECT_EQ(loop.Run(), 3);
    loop.SetTimer(9, 1, [&] { loop.Quit(4); });
    EXPECT_EQ(loop.Run(), 4);
}

// The housekeeping rounds' timers by a clock the test moves on: a timer fires once its
// interval has passed by the clock in force, once however late (missed rounds are not made
// up), and next an interval after it fired.
TEST(EventLoopTest, TimersFireByTheClockInForce) {
    platform::ManualClock clock;
    platform::ClockOverride inForce(clock);
    platform::EventLoop loop;
    int cleanup = 0, send = 0;
    loop.SetTimer(1, 60000, [&] { ++cleanup; });
    loop.SetTimer(2, 300000, [&] { ++send; });
    EXPECT_EQ(loop.FireDueTimers(), 0);
    clock.Advance(59999);
    EXPECT_EQ(loop.FireDueTimers(), 0);
    clock.Advance(1);  // 60 s
    EXPECT_EQ(loop.FireDueTimers(), 1);
    clock.Advance(250000);  // 310 s: four cleanup rounds late, the send round due
    EXPECT_EQ(loop.FireDueTimers(), 2);
    EXPECT_EQ(cleanup, 2);
    EXPECT_EQ(send, 1);
    clock.Advance(59999);
    EXPECT_EQ(loop.FireDueTimers(), 0);
    clock.Advance(1);  // 370 s: a minute after the late round
    EXPECT_EQ(loop.FireDueTimers(), 1);
    loop.KillTimer(1);
    clock.Advance(300000);
    EXPECT_EQ(loop.FireDueTimers(), 1);
    EXPECT_EQ(cleanup, 3);
    EXPECT_EQ(send, 2);
}

TEST(EventLoopTest, QuitFromAnotherThreadWakesAnIdleLoop) {
    platform::EventLoop loop;  // nothing to wait for: only the wake-up can end poll()
    std::thread quitter([&] {
        usleep(20000);
        loop.Quit(5);
    });
    EXPECT_EQ(loop.Run(), 5);
    quitter.join();
}

TEST(EventLoopTest, WatchedDescriptorCallsBackOnTheLoopThread) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    platform::EventLoop loop;
    const uint32_t loopThread = platform::CurrentThreadId();
    uint32_t calledOn = 0;
    std::string got;
    loop.Watch(fds[0], [&] {
        char c;
        if (read(fds[0], &c, 1) == 1) got += c;
        calledOn = platform::CurrentThreadId();
        if (got == "ab") {
            loop.Unwatch(fds[0]);  // the callback may remove itself
            loop.Quit(1);
        }
    });
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], "a", 1), 1);
        usleep(10000);
        EXPECT_EQ(write(fds[1], "b", 1), 1);
    });
    EXPECT_EQ(loop.Run(), 1);
    writer.join();
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(calledOn, loopThread);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoopTest, SignalRunsItsCallbackOnTheLoopThreadAndIsRestoredAfterwards) {
    {
        platform::EventLoop loop;
        const uint32_t loopThread = platform::CurrentThreadId();
        std::atomic<uint32_t> calledOn{0};
        ASSERT_TRUE(loop.HandleSignal(SIGUSR1, [&] {
            calledOn = platform::CurrentThreadId();
            loop.Quit(2);
        }));
        EXPECT_FALSE(loop.HandleSignal(SIGKILL, [] {}));
        // Sent from another thread, as a terminal's Ctrl-C may land on any thread.
        std::thread sender([] { kill(getpid(), SIGUSR1); });
        EXPECT_EQ(loop.Run(), 2);
        sender.join();
        EXPECT_EQ(calledOn.load(), loopThread);
    }
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
