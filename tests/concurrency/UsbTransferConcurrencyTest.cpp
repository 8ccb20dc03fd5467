// The cancel mark of a UsbTransfer slot on real threads, under
// ThreadSanitizer: adapter stop cancels a slot on one processor while, on
// another, a completion marks it cancelled and the transfer engine claims
// and releases it. Every access to the mark must be an interlocked one, so
// the sanitizer sees no race; and a mark set while the slot is free is
// always found by the next claim, which clears it.
#include "usb/UsbTransfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr int kRounds = 20000;

} // namespace

TEST(UsbTransferRealThreads, CancelRacingClaimsAndCompletionsIsNoDataRace) {
    // Without a device the slot has no IRP, so cancel only sets the mark:
    // the race under test is on the mark and the busy count alone.
    UsbTransfer slot;
    ASSERT_FALSE(slot.init(nullptr, nullptr));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load()) {
            slot.cancel();
        }
    });
    int claims = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!slot.tryAcquire()) {
            continue;
        }
        ++claims;
        // What a failed read's completion does before it releases the slot.
        if (!slot.isCancelled() && round % 2 == 0) {
            slot.markCancelled();
        }
        EXPECT_EQ(InterlockedDecrement(&slot.mBusy), 0);
    }
    done = true;
    stopper.join();
    EXPECT_EQ(claims, kRounds);

    // Free and marked: the next claim finds the mark and clears it.
    slot.cancel();
    EXPECT_TRUE(slot.isCancelled());
    ASSERT_TRUE(slot.tryAcquire());
    EXPECT_FALSE(slot.isCancelled());
    slot.free();
}
