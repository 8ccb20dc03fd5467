// Events, waits, delays and alerts on virtual time: time-outs cost no wall
// time and end exactly when due, notification and synchronization events
// release their waiters as the platform does, and alerts end alertable waits
// only. Each test runs its body as simulated threads and checks results and
// virtual times.
#include "support/KernelFixture.h"

#include <chrono>
#include <string>
#include <vector>

using namespace txq7test;

using SimulatedWaits = KernelTest;

namespace {

// The time-out is always passed, so a wait through this helper is bounded; 0 ms tests the event
// without blocking.
NTSTATUS waitMs(KEVENT& event, int64_t ms, BOOLEAN alertable = FALSE) {
    LARGE_INTEGER timeout = relativeMs(ms);
    return KeWaitForSingleObject(&event, Executive, KernelMode, alertable, &timeout);
}

// Returns the status so that a test can tell a delay that ran its full time from one ended by an
// alert.
NTSTATUS delayMs(int64_t ms, BOOLEAN alertable = FALSE) {
    LARGE_INTEGER interval = relativeMs(ms);
    return KeDelayExecutionThread(KernelMode, alertable, &interval);
}

} // namespace

TEST_F(SimulatedWaits, TimeOutsEndWhenDueAndCostNoWallTime) {
    // Real time, unlike nowMs(): the body covers just over 12 virtual seconds, and the check at
    // the end allows it less than 5 real ones.
    auto started = std::chrono::steady_clock::now();
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        EXPECT_EQ(waitMs(event, 2000), STATUS_TIMEOUT);
        EXPECT_EQ(nowMs(), 2000.0);
        // Ten waits of 1000 ms on top of the first 2000 give exactly 12000, so even a small
        // overshoot per wait would add up and show.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(waitMs(event, 1000), STATUS_TIMEOUT);
        }
        EXPECT_EQ(nowMs(), 12000.0);
        EXPECT_EQ(delayMs(20), STATUS_SUCCESS);
        EXPECT_EQ(nowMs(), 12020.0);
        EXPECT_EQ(waitMs(event, 0), STATUS_TIMEOUT);
        EXPECT_EQ(nowMs(), 12020.0);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SimulatedWaits, WaitOnSignalledObjectReturnsAtOnce) {
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        // With no time-out this wait could never end by itself if the initial TRUE state were
        // ignored.
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(waitMs(event, 0), STATUS_SUCCESS);
        EXPECT_EQ(nowMs(), 0.0);
    });
}

TEST_F(SimulatedWaits, NotificationEventReleasesEveryWaiterAndStaysSignalledUntilCleared) {
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        int released = 0;
        for (int i = 0; i < 3; ++i) {
            scheduler().spawn("waiter", [&] {
                EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
                ++released;
            });
        }
        delayMs(10); // every waiter is blocked by now
        // KeSetEvent returns the previous state: 0 here, and 1 further down, where the event is
        // still signalled.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        delayMs(10);
        EXPECT_EQ(released, 3);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        // Succeeds without a new set, because a wait doesn't consume a notification event.
        EXPECT_EQ(waitMs(event, 100), STATUS_SUCCESS);
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
        KeClearEvent(&event);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(waitMs(event, 100), STATUS_TIMEOUT);
        KeSetEvent(&event, 0, FALSE);
        // KeResetEvent clears the event as KeClearEvent does, but also returns the state it had
        // before.
        EXPECT_EQ(KeResetEvent(&event), 1);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    });
}

TEST_F(SimulatedWaits, SynchronizationEventReleasesOneWaiterPerSetInArrivalOrder) {
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        std::vector<std::string> order;
        for (const char* name : {"first", "second"}) {
            // The name is captured by value, since the loop variable is gone by the time the
            // thread uses it.
            scheduler().spawn(name, [&, name] {
                EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
                order.push_back(name);
            });
        }
        // Lets both threads block in the order they were spawned, which fixes the order of
        // release.
        delayMs(10);
        KeSetEvent(&event, 0, FALSE);
        delayMs(10);
        EXPECT_EQ(order, std::vector<std::string>{"first"});
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "the released waiter consumes the signal";
        KeSetEvent(&event, 0, FALSE);
        delayMs(10);
        EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
        // With nobody waiting the signal stays until one wait consumes it.
        KeSetEvent(&event, 0, FALSE);
        EXPECT_EQ(waitMs(event, 100), STATUS_SUCCESS);
        EXPECT_EQ(waitMs(event, 100), STATUS_TIMEOUT);
    });
}

TEST_F(SimulatedWaits, AlertEndsAlertableWaitsAndDelaysOnly) {
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Starts as 0, which is STATUS_SUCCESS, so the later check for STATUS_ALERTED fails unless
        // the thread stored its result.
        NTSTATUS delayStatus = 0;
        double delayEndedMs = 0;
        sim::ThreadId sleeper = scheduler().spawn("sleeper", [&] {
            delayStatus = delayMs(1000, TRUE);
            delayEndedMs = nowMs();
        });
        NTSTATUS plainStatus = 0;
        NTSTATUS laterStatus = 0;
        sim::ThreadId plain = scheduler().spawn("plain", [&] {
            // The alert at 10 ms doesn't shorten this wait, which runs to its time-out at 100 ms.
            // The alertable wait after it then ends at once, so the test finishes at 100 ms and
            // not at 200.
            plainStatus = waitMs(event, 100, FALSE);
            // The alert stays pending for the next alertable wait.
            laterStatus = waitMs(event, 100, TRUE);
        });
        delayMs(10);
        scheduler().alert(sleeper);
        scheduler().alert(plain);
        // Both threads must have ended before their results are read.
        scheduler().join(sleeper);
        scheduler().join(plain);
        EXPECT_EQ(delayStatus, STATUS_ALERTED);
        EXPECT_EQ(delayEndedMs, 10.0);
        EXPECT_EQ(plainStatus, STATUS_TIMEOUT);
        EXPECT_EQ(laterStatus, STATUS_ALERTED);
        EXPECT_EQ(nowMs(), 100.0);
    });
}

TEST_F(SimulatedWaits, AbsoluteDelayEndsAtThatSystemTime) {
    runMain([&] {
        // Starts from 5 ms, so a due time taken from zero would end at 30 ms instead of the
        // expected 5 + 30 = 35.
        delayMs(5);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        LARGE_INTEGER until;
        // A positive value is an absolute system time in 100 ns units; the same amount as a
        // negative value would be an interval.
        until.QuadPart = now.QuadPart + 30 * 10'000;
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &until), STATUS_SUCCESS);
        EXPECT_EQ(nowMs(), 35.0);
        EXPECT_EQ(KeQueryInterruptTime(), 35u * 10'000u);
    });
}
