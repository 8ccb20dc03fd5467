// Teardown racing completions, on real threads: two threads complete bulk
// IN reads with data as fast as they can while the test thread unregisters
// its stream and drops the adapter's last reference, so stop cancels and
// drains reads whose routines are running on the other threads. The
// adapter's memory goes back to the pool right after; the pool poisons it
// (and ASan watches it), so a routine still touching the adapter after its
// last count, or a read submitted after stop's cancel, shows as a use after
// free, a stop that waits out its ten seconds, or a request left at the bus.
// Not in the TSan run: the slots' cancel mark is a plain byte by design.
#include "support/EngineHarness.h"
#include "support/Seed.h"

#include "dmus/DMusStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace txq7test;

using AdapterTeardownRace = RealTimeKernelTest;

TEST_F(AdapterTeardownRace, LastReleaseWhileReadsCompleteOnOtherThreads) {
    SCOPED_TRACE(seedTrace());
    std::mt19937_64 random(testSeed());
    for (int round = 0; round < 40; ++round) {
        FakeBulkBus bus;
        USBMidiAdapterBase* pAdapter = newTestAdapter(bus.pdo());
        DMusStream* pStream = newTestStream(0, true);
        pAdapter->registerStream(pStream);
        std::atomic<bool> stop{false};
        auto completer = [&] {
            scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
                uint32_t n = 0;
                while (!stop.load()) {
                    bus.completeOldestIn([&](ULONG) { return packetsOf({0, 0}, n += 2); });
                }
            });
        };
        std::thread a(completer), b(completer);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        pAdapter->unregisterStream(pStream);
        const auto before = std::chrono::steady_clock::now();
        pAdapter->release();
        const auto took = std::chrono::steady_clock::now() - before;
        stop.store(true);
        a.join();
        b.join();
        EXPECT_LT(took, std::chrono::seconds(5)) << "round " << round << ": a drain timed out";
        EXPECT_EQ(bus.heldIn(), 0u) << "round " << round << ": a read outlived the adapter at the bus";
        freeTestStream(pStream);
    }
}
