// The shared test fixture's own promises: a misuse that only the end-of-run
// leak check sees can be expected, something left behind on purpose is not
// reported, release steps queued with atTearDown run on a simulated thread
// before the leak check (so they may wait), and runMain may be called more
// than once in a test with the clock carrying on.
#include "support/KernelFixture.h"

using namespace txq7test;

using KernelFixture = KernelTest;

TEST_F(KernelFixture, ExpectedEndOfRunRecordIsConsumed) {
    static KTIMER timer;
    runMain([&] {
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relativeMs(1000), nullptr);
    });
    expectVerifierRecordAtEnd("timer.set-at-end");
}

TEST_F(KernelFixture, TearDownStepReleasesWhatTheTestLeftHeld) {
    static KTIMER timer;
    scheduler().arm("fixture.stuck");
    runMain([&] {
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relativeMs(1000), nullptr);
        scheduler().spawn("stuck", [&] { scheduler().hold("fixture.stuck"); });
        scheduler().waitUntilHeld("fixture.stuck");
        scheduler().release("fixture.stuck");
    });
    // The step runs as a simulated thread: it may wait, and it cleans up.
    atTearDown([] {
        LARGE_INTEGER interval = relativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        EXPECT_TRUE(KeCancelTimer(&timer));
    });
}

TEST_F(KernelFixture, SecondRunContinuesTheClock) {
    runMain([] {
        LARGE_INTEGER interval = relativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    runMain([&] {
        EXPECT_EQ(nowMs(), 30.0);
        EXPECT_EQ(scheduler().currentThread(), 2u) << "each run's main thread is a new thread";
    });
}
