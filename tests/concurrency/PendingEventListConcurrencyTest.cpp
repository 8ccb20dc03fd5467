// The render backlog under real concurrency: several threads put chains into
// one backlog at once, at PASSIVE_LEVEL and DISPATCH_LEVEL, while the pump
// gate elects one of them at a time. The oracle: every event is sent exactly
// once, each thread's events in the order it put them, none is left in the
// backlog, and the allocator gets every event back. Run under ThreadSanitizer
// (label concurrency), which also checks that the lists are only ever touched
// under the gate or by interlocked exchange. Seeded chain lengths.
#include "dmus/PendingEventList.h"

#include "../dmus/BacklogStream.h"
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include "sim/portcls/EventAllocator.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

using namespace txq7test;

namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kEventsPerThread = 3000;
constexpr unsigned kChainEventsMax = 5;

class PendingEventListConcurrency : public RealTimeKernelTest {};

} // namespace

TEST_F(PendingEventListConcurrency, ConcurrentPutsLoseNothingAndKeepEachThreadsOrder) {
    SCOPED_TRACE(seedTrace());
    sim::EventAllocatorOptions options;
    options.events = kThreads * kEventsPerThread + 16;
    sim::EventAllocator allocator(options);
    runMain([&] {
        BacklogStream stream(allocator);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937_64 random(testSeed() + t);
                unsigned next = 0;
                while (next < kEventsPerThread) {
                    unsigned length = 1 + unsigned(random() % kChainEventsMax);
                    std::vector<sim::AppEvent> events;
                    for (unsigned i = 0; i < length && next < kEventsPerThread; ++i, ++next) {
                        // Thread number and sequence number, as a note-on.
                        sim::AppEvent event;
                        event.bytes = {uint8_t(0x90 | t), uint8_t(next >> 7), uint8_t(next & 0x7F)};
                        events.push_back(event);
                    }
                    PDMUS_KERNEL_EVENT pChain = allocator.buildChain(events);
                    ASSERT_NE(pChain, nullptr);
                    if (t % 2 == 1) {
                        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { stream.putMessage(pChain); });
                    } else {
                        stream.putMessage(pChain);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Whatever a lost gate race left to the retry timer is sent by now.
        LARGE_INTEGER wait = relativeMs(2 * kRenderRetryMs);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);

        ASSERT_EQ(stream.sent.size(), size_t{kThreads} * kEventsPerThread * 3);
        std::vector<unsigned> expected(kThreads, 0);
        for (size_t i = 0; i < stream.sent.size(); i += 3) {
            unsigned t = stream.sent[i] & 0x0F;
            ASSERT_LT(t, kThreads);
            unsigned sequence = (unsigned(stream.sent[i + 1]) << 7) | stream.sent[i + 2];
            ASSERT_EQ(sequence, expected[t]) << "thread " << t << " out of order";
            ++expected[t];
        }
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        EXPECT_FALSE(stream.list().hasPrivateEvents());
        EXPECT_FALSE(stream.list().hasPushedEvents());
        stream.shutdown();
        EXPECT_EQ(allocator.eventsOut(), 0u);
    });
    allocator.checkBalanced();
}
