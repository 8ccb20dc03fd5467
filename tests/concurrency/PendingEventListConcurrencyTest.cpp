// The render backlog under real concurrency, on real threads at PASSIVE_LEVEL
// and DISPATCH_LEVEL: puts racing each other while the pump gate elects one
// of them at a time; puts racing a thread that stops the backlog again and
// again (each stop ends with the backlog accepting once more); and a stop
// that gives up on a pump stuck in the encoder, so that it takes the push
// list while that pump, let go at the same moment, pops it. The oracle: the
// allocator gets every event back exactly once (so none was both sent and
// handed back by a stop, and none was left behind), every event is sent at
// most once and each putter's sent events keep its order, both lists are
// empty, the gate ends at 0 and the backlog still sends afterwards. Run under
// ThreadSanitizer (label concurrency), which also checks that the lists are
// only ever touched under the gate or by interlocked exchange. Seeded chain
// lengths and pauses.
#include "dmus/PendingEventList.h"

#include "../dmus/BacklogStream.h"
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include "sim/portcls/EventAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace txq7test;

namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kEventsPerThread = 3000;
constexpr unsigned kChainEventsMax = 5;

// Puts racing stops: the stops, the pauses between them, the putters' bursts
// of chains and their pauses, and a bound on each putter's traffic.
constexpr unsigned kStops = 24;
constexpr unsigned kStopPauseUsMax = 8000;
constexpr unsigned kBurstChainsMax = 8;
constexpr unsigned kPutPauseUsMax = 200;
constexpr unsigned kRacingEventsPerThreadMax = 8000;

// The stuck pump: what each putter piles up behind it.
constexpr unsigned kPiledEventsPerThread = 300;

// Put after all the traffic, one byte: the backlog still sends.
constexpr uint8_t kMarker = 0xF8;

// Sequence numbers travel in the two data bytes of a note-on.
static_assert(kEventsPerThread < (1u << 14) && kRacingEventsPerThreadMax < (1u << 14));

sim::EventAllocatorOptions poolFor(unsigned events) {
    sim::EventAllocatorOptions options;
    options.events = events + 16;
    return options;
}

class PendingEventListConcurrency : public RealTimeKernelTest {
protected:
    // One putting thread's events: note-ons on its own channel, numbered in
    // putting order, in chains of seeded length. Odd channels are put at
    // DISPATCH_LEVEL, as from a DPC.
    struct Putter {
        explicit Putter(unsigned c) : channel(c), random(testSeed() + c) {}

        // Puts one chain of seeded length, at most eventsMax events; false
        // when the pool had no event left.
        bool putChain(sim::Scheduler& scheduler, BacklogStream& stream, sim::EventAllocator& allocator,
                      unsigned eventsMax) {
            unsigned length = std::min(1 + unsigned(random() % kChainEventsMax), eventsMax);
            return putChainOf(length, scheduler, stream, allocator);
        }

        bool putChainOf(unsigned length, sim::Scheduler& scheduler, BacklogStream& stream,
                        sim::EventAllocator& allocator) {
            std::vector<sim::AppEvent> events(length);
            for (sim::AppEvent& event : events) {
                event.bytes = {uint8_t(0x90 | channel), uint8_t(next >> 7), uint8_t(next & 0x7F)};
                ++next;
            }
            PDMUS_KERNEL_EVENT pChain = allocator.buildChain(events);
            if (pChain == nullptr) {
                return false;
            }
            if (channel % 2 == 1) {
                scheduler.runAtIrql(DISPATCH_LEVEL, [&] { stream.putMessage(pChain); });
            } else {
                stream.putMessage(pChain);
            }
            return true;
        }

        unsigned channel;
        std::mt19937_64 random;
        unsigned next = 0; // also the number of events put
    };

    // After the traffic: whatever a lost gate race left to the retry timer
    // goes out, then the marker. Checks what was sent (note-ons of channels
    // below `channels`, each channel's in rising sequence numbers, the marker
    // last) and that nothing is left: every event handed out, the `put`
    // ones and the marker, came back once. Returns the note-ons sent.
    size_t drainAndCheck(BacklogStream& stream, sim::EventAllocator& allocator, unsigned channels, unsigned put) {
        LARGE_INTEGER wait = relativeMs(2 * kRenderRetryMs);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        sim::AppEvent marker;
        marker.bytes = {kMarker};
        stream.putMessage(allocator.build(marker));

        size_t notes = checkSentInOrder(stream.sent, channels);
        SCOPED_TRACE(testing::Message() << put << " events put, " << notes << " sent");
        EXPECT_LE(notes, put);
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        EXPECT_EQ(stream.list().mStopping, 0);
        EXPECT_FALSE(stream.list().hasPrivateEvents());
        EXPECT_FALSE(stream.list().hasPushedEvents());
        EXPECT_EQ(allocator.eventsOut(), 0u) << "every event was sent or handed back, none left in the backlog";
        EXPECT_EQ(allocator.eventsReturned(), uint64_t{put} + 1) << "every event came back exactly once";
        stream.shutdown();
        return notes;
    }

private:
    static size_t checkSentInOrder(const std::vector<uint8_t>& sent, unsigned channels) {
        EXPECT_EQ(sent.empty() ? 0 : sent.back(), kMarker) << "the backlog sends after all the traffic";
        std::vector<int> last(channels, -1);
        size_t notes = 0;
        for (size_t i = 0; i + 3 < sent.size(); i += 3, ++notes) {
            unsigned channel = sent[i] & 0x0F;
            if ((sent[i] & 0xF0) != 0x90 || channel >= channels) {
                ADD_FAILURE() << "byte " << i << " of what was sent is " << unsigned(sent[i]) << ", not a note-on";
                return notes;
            }
            int sequence = (int(sent[i + 1]) << 7) | sent[i + 2];
            if (sequence <= last[channel]) {
                ADD_FAILURE() << "channel " << channel << " sent event " << sequence << " after " << last[channel];
                return notes;
            }
            last[channel] = sequence;
        }
        EXPECT_EQ(sent.size() % 3, 1u) << "whole note-ons, then the marker";
        return notes;
    }
};

} // namespace

TEST_F(PendingEventListConcurrency, ConcurrentPutsLoseNothingAndKeepEachThreadsOrder) {
    SCOPED_TRACE(seedTrace());
    sim::EventAllocator allocator(poolFor(kThreads * kEventsPerThread));
    runMain([&] {
        BacklogStream stream(allocator);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                Putter putter(t);
                while (putter.next < kEventsPerThread) {
                    ASSERT_TRUE(putter.putChain(scheduler(), stream, allocator, kEventsPerThread - putter.next));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(drainAndCheck(stream, allocator, kThreads, kThreads * kEventsPerThread),
                  size_t{kThreads} * kEventsPerThread)
            << "without a stop every event is sent";
    });
    allocator.checkBalanced();
}

// One thread stops the backlog kStops times with seeded pauses while the
// putters put bursts of chains until it is done. A put that meets a stop gets
// its chain back, one that raised the gate first has its chain taken out by
// the stop, and the rest are sent; a caller giving the gate up looks at the
// push list while a stop takes it. After each stop the backlog accepts and
// sends again.
TEST_F(PendingEventListConcurrency, PutsRacingRepeatedStopsComeBackOnceAndKeepEachPuttersOrder) {
    SCOPED_TRACE(seedTrace());
    sim::EventAllocator allocator(poolFor(kThreads * kRacingEventsPerThreadMax));
    runMain([&] {
        BacklogStream stream(allocator);
        std::atomic<bool> stopsDone{false};
        std::atomic<unsigned> put{0};
        std::thread stopper([&] {
            std::mt19937_64 random(testSeed() + kThreads);
            for (unsigned i = 0; i < kStops; ++i) {
                stream.stop();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % kStopPauseUsMax));
            }
            stopsDone = true;
        });
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                Putter putter(t);
                while (!stopsDone && putter.next < kRacingEventsPerThreadMax) {
                    unsigned burst = 1 + unsigned(putter.random() % kBurstChainsMax);
                    for (unsigned c = 0; c < burst && putter.next < kRacingEventsPerThreadMax; ++c) {
                        ASSERT_TRUE(putter.putChain(scheduler(), stream, allocator,
                                                    kRacingEventsPerThreadMax - putter.next));
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(putter.random() % kPutPauseUsMax));
                }
                put += putter.next;
            });
        }
        stopper.join();
        for (std::thread& thread : threads) {
            thread.join();
        }
        drainAndCheck(stream, allocator, kThreads, put);
    });
    allocator.checkBalanced();
}

// A pump held in the encoder keeps the gate while the putters pile chains in
// the push list, and a stop waits for the gate through all its tries and
// gives up. It is held just after its last try (nothing else touches the gate
// meanwhile, so its tries are counted exactly), then it and the pump go on
// together: the stop takes the push list while the pump pops it, and only an
// exchange on each side keeps a chain from being both sent and handed back.
// Whichever wins, the pump keeps its own events, and the stop ends with the
// backlog accepting.
TEST_F(PendingEventListConcurrency, StopThatGivesUpOnAStuckPumpTakesThePushListWhileThePumpPops) {
    constexpr const char* kGaveUpHold = "test.stop.gave-up";
    constexpr unsigned kPumpChannel = kThreads;
    // The end of a simulated thread goes through the scheduler's lock, which
    // would order the stop's take and the pump's pop for ThreadSanitizer if
    // one thread ended before the other went on: each lingers a little first.
    constexpr auto kLinger = std::chrono::milliseconds(5);
    SCOPED_TRACE(seedTrace());
    sim::EventAllocator allocator(poolFor(kThreads * kPiledEventsPerThread + 2));
    runMain([&] {
        BacklogStream stream(allocator);
        scheduler().arm(BacklogStream::kEncodeHold);
        sim::ThreadId pumpThread = scheduler().spawn("pump", [&] {
            // The second event waits behind the one the pump has in hand.
            ASSERT_TRUE(Putter(kPumpChannel).putChainOf(2, scheduler(), stream, allocator));
            std::this_thread::sleep_for(kLinger);
        });
        scheduler().waitUntilHeld(BacklogStream::kEncodeHold);

        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                Putter putter(t);
                while (putter.next < kPiledEventsPerThread) {
                    ASSERT_TRUE(
                        putter.putChain(scheduler(), stream, allocator, kPiledEventsPerThread - putter.next));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_TRUE(stream.list().hasPushedEvents());
        if (stream.list().mPumpBusy != 1) {
            scheduler().release(BacklogStream::kEncodeHold); // the tries below would not be counted right
            FAIL() << "the held pump does not hold the gate alone";
        }

        // Each try raises the gate and lowers it again.
        constexpr unsigned kGateOpsOfTheTries = 2 * (PendingEventList::kStopSleepsMax + 1);
        scheduler().armInterlocked(&stream.list().mPumpBusy, sim::Scheduler::Edge::After, kGaveUpHold,
                                   kGateOpsOfTheTries - 1);
        sim::ThreadId stopThread = scheduler().spawn("stop", [&] {
            stream.stop();
            std::this_thread::sleep_for(kLinger);
        });
        scheduler().waitUntilHeld(kGaveUpHold);
        EXPECT_EQ(stream.list().mPumpBusy, 1) << "the stop gave up on the gate";
        scheduler().release(kGaveUpHold);
        scheduler().release(BacklogStream::kEncodeHold);
        scheduler().join(stopThread);
        scheduler().join(pumpThread);

        unsigned put = kThreads * kPiledEventsPerThread + 2;
        size_t notes = drainAndCheck(stream, allocator, kThreads + 1, put);
        EXPECT_GE(notes, 2u) << "the pump's own chain is sent";
        EXPECT_EQ(stream.sent.empty() ? 0 : stream.sent[0], 0x90 | kPumpChannel)
            << "the event the pump had in hand went out first";
    });
    allocator.checkBalanced();
}
