// Smoke test.
#include "support/KernelFixture.h"

using namespace txq7test;

// The event is never set, so the time-out alone ends the wait, and the virtual clock lands on
// exactly 2000 ms.
TEST_F(KernelTest, TwoSecondTimeoutTakesNoWallTime) {
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout = relativeMs(2000);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        EXPECT_EQ(nowMs(), 2000.0);
    });
}
