// The render backlog (PendingEventList): list order, the retry timer, the
// pump's walk with refusals, partly sent events and packages, and the stop,
// each against races reproduced on virtual time with hold points (named ones,
// and ones on the backlog's interlocked members for windows between two
// interlocked operations). Events come from the simulated port's allocator,
// whose accounting fails a test on any event or buffer lost or handed back
// twice; BacklogStream wires the backlog the way a render stream does.
#include "dmus/PendingEventList.h"

#include "BacklogStream.h"
#include "support/KernelFixture.h"

#include "sim/portcls/EventAllocator.h"

#include <gtest/gtest.h>

#include <vector>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

class PendingEventListTest : public KernelTest {
protected:
    void TearDown() override {
        allocator.checkBalanced();
        KernelTest::TearDown();
    }

    PDMUS_KERNEL_EVENT event(const Bytes& bytes) {
        sim::AppEvent app;
        app.bytes = bytes;
        PDMUS_KERNEL_EVENT pEvent = allocator.build(app);
        EXPECT_NE(pEvent, nullptr);
        return pEvent;
    }

    PDMUS_KERNEL_EVENT chain(const std::vector<Bytes>& events) {
        std::vector<sim::AppEvent> apps;
        for (const Bytes& bytes : events) {
            sim::AppEvent app;
            app.bytes = bytes;
            apps.push_back(app);
        }
        return allocator.buildChain(apps);
    }

    // Pops everything, checks each first byte in order, hands them back.
    void expectPops(PendingEventList& list, const Bytes& firstBytes) {
        for (uint8_t expected : firstBytes) {
            PDMUS_KERNEL_EVENT pEvent = list.pop();
            ASSERT_NE(pEvent, nullptr);
            EXPECT_EQ(pEvent->uData.abData[0], expected);
            EXPECT_EQ(pEvent->pNextEvt, nullptr);
            allocator.PutMessage(pEvent);
        }
        EXPECT_EQ(list.pop(), nullptr);
    }

    sim::EventAllocator allocator;
};

VOID countingDpc(PKDPC, PVOID pContext, PVOID, PVOID) {
    static_cast<std::vector<uint64_t>*>(pContext)->push_back(sim::Kernel::current().scheduler().now100ns());
}

} // namespace

TEST_F(PendingEventListTest, PopsInArrivalOrderAcrossPushesAndPushFront) {
    runMain([&] {
        PendingEventList list;
        list.init(&countingDpc, nullptr);

        list.push(event({0xA0}));
        list.push(chain({{0xB0}, {0xC0}}));
        expectPops(list, {0xA0, 0xB0, 0xC0});

        // X waits first in the private list; a chain put back in front keeps
        // its own order ahead of it.
        list.push(event({0x10}));
        PDMUS_KERNEL_EVENT pX = list.pop();
        list.pushFront(pX);
        list.pushFront(chain({{0x01}, {0x02}}));
        expectPops(list, {0x01, 0x02, 0x10});

        // Pushed events come after what the private list holds.
        list.push(event({0x20}));
        list.pushFront(list.pop());
        list.push(chain({{0x21}, {0x22}}));
        list.push(event({0x23}));
        expectPops(list, {0x20, 0x21, 0x22, 0x23});
        list.shutdown(&allocator);
    });
}

TEST_F(PendingEventListTest, RetryArmedTwiceRunsOnce50msAfterTheSecond) {
    runMain([&] {
        std::vector<uint64_t> runs;
        PendingEventList list;
        list.init(&countingDpc, &runs);
        list.armRetry(kRenderRetryMs);
        LARGE_INTEGER wait = relativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        list.armRetry(kRenderRetryMs);
        wait = relativeMs(200);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], 70u * 10'000u);
        list.shutdown(&allocator);
    });
}

TEST_F(PendingEventListTest, ThreeAcceptedEventsGoBackInOneCallNewestFirstWithoutTimer) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.putMessage(chain({{0x90, 0x3C, 0x40}, {0x91, 0x3C, 0x40}, {0x92, 0x3C, 0x40}}));
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40, 0x91, 0x3C, 0x40, 0x92, 0x3C, 0x40}));
        auto handBacks = allocator.handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        ASSERT_EQ(handBacks[0].size(), 3u);
        EXPECT_EQ(handBacks[0][0].firstByte, 0x92);
        EXPECT_EQ(handBacks[0][2].firstByte, 0x90);
        EXPECT_FALSE(KeCancelTimer(&stream.list().mRetryTimer)) << "nothing was refused";
        stream.shutdown();
    });
}

TEST_F(PendingEventListTest, RefusedRestIsRetriedAfter50msAheadOfLaterEvents) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.room = 2;
        stream.putMessage(event({0x90, 0x3C, 0x40}));
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C}));
        PDMUS_KERNEL_EVENT pFirst = stream.list().mpPrivateHead;
        ASSERT_NE(pFirst, nullptr);
        EXPECT_EQ(pFirst->cbEvent, 1);
        EXPECT_EQ(pFirst->uData.abData[0], 0x40);

        // Nothing is taken while the queue stays full; later events wait behind.
        stream.putMessage(event({0x80, 0x3C, 0x00}));
        EXPECT_EQ(stream.sent.size(), 2u);
        stream.room = UINT64_MAX;
        LARGE_INTEGER wait = relativeMs(100);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(stream.retryTimesMs, (std::vector<double>{50.0}));
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}));
        stream.shutdown();
    });
}

TEST_F(PendingEventListTest, RetryRearmsEvery50msWhileRefused) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.room = 0;
        stream.putMessage(event({0xF8}));
        LARGE_INTEGER wait = relativeMs(170);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(stream.retryTimesMs, (std::vector<double>{50.0, 100.0, 150.0}));
        stream.room = 1;
        wait = relativeMs(50);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(stream.sent, (Bytes{0xF8}));
        EXPECT_EQ(allocator.eventsOut(), 0u);
        stream.shutdown();
    });
}

// A 12-byte event lies behind pbData; once 5 bytes went out its cbEvent is 7,
// which alone would say "inline". The rest must still be read from the
// buffer, and the event must reach the allocator with its size of 12, or the
// allocator keeps its buffer for ever (the end check reports it lost).
TEST_F(PendingEventListTest, PartlySentBufferEventResumesFromItsBufferAndReturnsWhole) {
    runMain([&] {
        BacklogStream stream(allocator);
        Bytes sysEx = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xF7};
        PDMUS_KERNEL_EVENT pEvent = event(sysEx);
        PBYTE pBuffer = pEvent->uData.pbData;
        stream.room = 5;
        stream.putMessage(pEvent);
        EXPECT_EQ(pEvent->cbEvent, 7);
        EXPECT_EQ(pEvent->uData.pbData, pBuffer);
        EXPECT_EQ(pBuffer[0], 0x10);
        stream.room = UINT64_MAX;
        LARGE_INTEGER wait = relativeMs(60);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(stream.sent, sysEx);
        auto handBacks = allocator.handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        EXPECT_EQ(handBacks[0][0].cbEvent, 12);
        EXPECT_EQ(allocator.buffersOut(), 0u);
        stream.shutdown();
    });
}

// The same event stopped or shut down halfway goes back with its size too.
TEST_F(PendingEventListTest, PartlySentEventReturnsWithItsOriginalSizeOnStopAndShutdown) {
    runMain([&] {
        for (bool byShutdown : {false, true}) {
            SCOPED_TRACE(byShutdown ? "shutdown" : "stop");
            allocator.clearHandBacks();
            BacklogStream stream(allocator);
            stream.room = 9;
            stream.putMessage(event(Bytes(12, 0x01)));
            stream.putMessage(event({0x90, 0x3C, 0x40}));
            byShutdown ? stream.shutdown() : stream.stop();
            auto handBacks = allocator.handBacks();
            ASSERT_EQ(handBacks.size(), 1u);
            ASSERT_EQ(handBacks[0].size(), 2u);
            EXPECT_EQ(handBacks[0][0].cbEvent, 12);
            EXPECT_EQ(allocator.buffersOut(), 0u);
            EXPECT_EQ(allocator.eventsOut(), 0u);
            stream.shutdown();
        }
    });
}

TEST_F(PendingEventListTest, PackageEventsAreSentWhereThePackageStood) {
    runMain([&] {
        BacklogStream stream(allocator);
        sim::AppEvent package;
        package.isPackage = true;
        package.package.resize(2);
        package.package[0].bytes = {0x90, 0x3C, 0x40};
        package.package[1].bytes = {0x80, 0x3C, 0x00};
        sim::AppEvent x;
        x.bytes = {0xC0, 0x05};
        stream.putMessage(allocator.buildChain({package, x}));
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00, 0xC0, 0x05}));
        auto handBacks = allocator.handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        ASSERT_EQ(handBacks[0].size(), 4u);
        bool sawEmptyPackage = false;
        for (const sim::ReturnedEvent& returned : handBacks[0]) {
            sawEmptyPackage |= returned.packageEmpty;
        }
        EXPECT_TRUE(sawEmptyPackage) << "the package event goes back with its chain taken out";
        stream.shutdown();
    });
}

// A stop that meets a refused package hands back the package's events too:
// the allocator takes a package event's chain with it.
TEST_F(PendingEventListTest, StopHandsBackAPackageWithItsChain) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.running = false;
        sim::AppEvent package;
        package.isPackage = true;
        package.package.resize(3);
        for (auto& inner : package.package) {
            inner.bytes = {0xF8};
        }
        stream.putMessage(allocator.build(package));
        stream.stop();
        EXPECT_EQ(allocator.eventsOut(), 0u);
        stream.shutdown();
    });
}

TEST_F(PendingEventListTest, EventsPutWhilePausedWaitForTheNextPumpInRun) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.running = false;
        stream.putMessage(event({0x90, 0x3C, 0x40}));
        stream.putMessage(event({0x80, 0x3C, 0x00}));
        EXPECT_TRUE(stream.sent.empty());
        LARGE_INTEGER wait = relativeMs(200);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_TRUE(stream.retryTimesMs.empty()) << "a paused stream arms no retry";
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        stream.running = true;
        stream.putMessage(event({0xF8}));
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00, 0xF8}));
        stream.shutdown();
    });
}

TEST_F(PendingEventListTest, StopWithIdlePumpTakesNoTimeAndEmptiesBothLists) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.room = 1;
        stream.putMessage(chain({{0x90, 0x3C, 0x40}, {0xF8}}));
        stream.running = false;
        stream.putMessage(event({0xFE})); // stays in the push list
        double before = nowMs();
        stream.stop();
        EXPECT_EQ(nowMs(), before);
        auto handBacks = allocator.handBacks();
        ASSERT_EQ(handBacks.size(), 2u) << "the private list, then the push list";
        EXPECT_EQ(handBacks[0].size(), 2u);
        EXPECT_EQ(handBacks[0][0].cbEvent, 3);
        EXPECT_EQ(handBacks[1].size(), 1u);
        EXPECT_EQ(handBacks[1][0].firstByte, 0xFE);
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        EXPECT_EQ(stream.list().mStopping, 0);
        EXPECT_FALSE(KeCancelTimer(&stream.list().mRetryTimer));
        stream.shutdown();
    });
}

// The pump is held inside the encoder while a stop begins: the stop waits in
// 50 ms sleeps, a PutMessage during the stop gets its chain back at once, the
// pump leaves at its next step putting back the event in hand, and the stop
// then hands back the private list and gives the gate back, so the stream
// pumps again afterwards.
TEST_F(PendingEventListTest, StopWaitsForARunningPumpAndLeavesTheGateUsable) {
    runMain([&] {
        BacklogStream stream(allocator);
        scheduler().arm(BacklogStream::kEncodeHold);
        sim::ThreadId pumpThread = scheduler().spawn("pump", [&] {
            stream.putMessage(chain({{0x90, 0x3C, 0x40}, {0x91, 0x3C, 0x40}}));
        });
        scheduler().waitUntilHeld(BacklogStream::kEncodeHold);
        double stopStartMs = nowMs();
        sim::ThreadId stopThread = scheduler().spawn("stop", [&] { stream.stop(); });
        LARGE_INTEGER wait = relativeMs(120);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(stream.list().mStopping, 1);

        allocator.clearHandBacks();
        stream.putMessage(event({0xFE}));
        auto handBacks = allocator.handBacks();
        ASSERT_EQ(handBacks.size(), 1u) << "a chain put during the stop comes straight back";
        EXPECT_EQ(handBacks[0][0].firstByte, 0xFE);

        allocator.clearHandBacks();
        scheduler().release(BacklogStream::kEncodeHold);
        scheduler().join(pumpThread);
        scheduler().join(stopThread);
        EXPECT_GT(nowMs(), stopStartMs + 100.0) << "the stop slept while the pump ran";
        EXPECT_LE(nowMs(), stopStartMs + 550.0);
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40}));
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        EXPECT_FALSE(KeCancelTimer(&stream.list().mRetryTimer)) << "no retry armed behind the stop";

        stream.putMessage(event({0xF8}));
        EXPECT_EQ(stream.sent.back(), 0xF8) << "the gate works after the stop";
        stream.shutdown();
    });
}

// A pump held longer than the stop's 12 tries: the stop gives up after 550 ms
// and hands back only what it can take safely (the push list), never the
// private list the pump is still walking; the pump ends its walk when
// released, and every event comes back exactly once.
TEST_F(PendingEventListTest, StopThatGivesUpOnAStuckPumpLeavesItsEventsToIt) {
    runMain([&] {
        BacklogStream stream(allocator);
        scheduler().arm(BacklogStream::kEncodeHold);
        sim::ThreadId pumpThread = scheduler().spawn("pump", [&] {
            stream.putMessage(chain({{0x90, 0x3C, 0x40}, {0x91, 0x3C, 0x40}}));
        });
        scheduler().waitUntilHeld(BacklogStream::kEncodeHold);
        double before = nowMs();
        stream.stop();
        EXPECT_EQ(nowMs(), before + 550.0) << "11 sleeps of 50 ms between 12 tries";
        EXPECT_EQ(allocator.eventsOut(), 2u) << "the pump's events stay with the pump";
        EXPECT_EQ(stream.list().mStopping, 0);
        scheduler().release(BacklogStream::kEncodeHold);
        scheduler().join(pumpThread);
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        stream.shutdown();
        EXPECT_EQ(allocator.eventsOut(), 0u);
    });
}

// A pump that is refused while a stop waits for it must not leave the retry
// timer set behind the stop: the DPC could run on a stream being torn down.
// The pump is held where the stop begins: in the encoder, before it looks at
// the stop (it then arms nothing), or between that look and the arming (it
// arms after the stop's first cancel, and the stop cancels again once it has
// the gate).
TEST_F(PendingEventListTest, PumpRefusedDuringAStopArmsNoTimer) {
    constexpr const char* kArmHold = "test.pump.arm";
    runMain([&] {
        for (bool pastItsLook : {false, true}) {
            SCOPED_TRACE(pastItsLook ? "held after its look at the stop" : "held in the encoder");
            BacklogStream stream(allocator);
            stream.room = 1;
            scheduler().arm(BacklogStream::kEncodeHold);
            sim::ThreadId pumpThread =
                scheduler().spawn("pump", [&] { stream.putMessage(event({0x90, 0x3C, 0x40})); });
            scheduler().waitUntilHeld(BacklogStream::kEncodeHold);
            const char* pumpHold = BacklogStream::kEncodeHold;
            if (pastItsLook) {
                // The pump's next look at the stop flag is the one before it arms.
                scheduler().armInterlocked(&stream.list().mStopping, sim::Scheduler::Edge::After, kArmHold);
                scheduler().release(BacklogStream::kEncodeHold);
                scheduler().waitUntilHeld(kArmHold);
                pumpHold = kArmHold;
            }
            sim::ThreadId stopThread = scheduler().spawn("stop", [&] { stream.stop(); });
            LARGE_INTEGER wait = relativeMs(10);
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            scheduler().release(pumpHold);
            scheduler().join(pumpThread);
            scheduler().join(stopThread);
            EXPECT_FALSE(KeCancelTimer(&stream.list().mRetryTimer));
            wait = relativeMs(200);
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            EXPECT_TRUE(stream.retryTimesMs.empty());
            EXPECT_EQ(allocator.eventsOut(), 0u);
            stream.shutdown();
        }
    });
}

// A PutMessage that found no stop under way is held just before it raises
// the gate, and a stop begins meanwhile. Whatever the order in which the two
// then go on, the chain is handed back once or sent, neither list keeps it
// past the stop, and the gate ends at 0 so the stream still pumps. The stop
// is held either while it holds the gate (handing back the push list it has
// taken) or after it gave the gate back, just before it ends.
enum class StopHeld { HoldingTheGate, AfterGivingItBack };

struct PutRacingStopCase {
    const char* name;
    StopHeld stopHeld;
    // The put is held once more right after its increment and goes on only
    // once the stop has ended.
    bool putGoesOnAfterTheStop;
    Bytes sent;
};

const PutRacingStopCase kPutRacingStopCases[] = {
    {"the put joins the gate the stop holds", StopHeld::HoldingTheGate, false, {}},
    {"the put wins the gate the stop gave back", StopHeld::AfterGivingItBack, false, {}},
    {"the stop ends while the put has raised the gate", StopHeld::HoldingTheGate, true, {0x90, 0x3C, 0x40}},
};

TEST_F(PendingEventListTest, PutThatRaisesTheGateDuringAStopLeavesNothingBehindAndTheGateAtZero) {
    constexpr const char* kPutHold = "test.put.gate";
    constexpr const char* kStopEndHold = "test.stop.end";
    runMain([&] {
        for (const PutRacingStopCase& c : kPutRacingStopCases) {
            SCOPED_TRACE(c.name);
            BacklogStream stream(allocator);
            // An event waiting in the push list gives the stop something to
            // hand back, which is where it is held while it holds the gate.
            stream.running = false;
            stream.putMessage(event({0xFE}));
            stream.running = true;
            PDMUS_KERNEL_EVENT pChain = event({0x90, 0x3C, 0x40});
            LONG volatile* pGate = &stream.list().mPumpBusy;

            scheduler().armInterlocked(pGate, sim::Scheduler::Edge::Before, kPutHold);
            sim::ThreadId putThread = scheduler().spawn("put", [&] { stream.putMessage(pChain); });
            scheduler().waitUntilHeld(kPutHold);
            const char* stopHold = sim::EventAllocator::kPutMessageHold;
            if (c.stopHeld == StopHeld::AfterGivingItBack) {
                // Skips the stop's first operation on its flag, the one that sets it.
                stopHold = kStopEndHold;
                scheduler().armInterlocked(&stream.list().mStopping, sim::Scheduler::Edge::Before, stopHold, 1);
            } else {
                scheduler().arm(stopHold);
            }
            sim::ThreadId stopThread = scheduler().spawn("stop", [&] { stream.stop(); });
            scheduler().waitUntilHeld(stopHold);
            ASSERT_EQ(stream.list().mStopping, 1);
            ASSERT_EQ(stream.list().mPumpBusy, c.stopHeld == StopHeld::HoldingTheGate ? 1 : 0);

            if (c.putGoesOnAfterTheStop) {
                scheduler().armInterlocked(pGate, sim::Scheduler::Edge::After, kPutHold);
                scheduler().release(kPutHold);
                scheduler().waitUntilHeld(kPutHold);
                scheduler().release(stopHold);
                scheduler().join(stopThread);
                scheduler().release(kPutHold);
                scheduler().join(putThread);
            } else {
                scheduler().release(kPutHold);
                scheduler().join(putThread);
                scheduler().release(stopHold);
                scheduler().join(stopThread);
            }

            EXPECT_EQ(stream.sent, c.sent);
            EXPECT_EQ(allocator.eventsOut(), 0u) << "the chain went back or out, and was not left in the backlog";
            EXPECT_EQ(stream.list().mPumpBusy, 0);
            EXPECT_EQ(stream.list().mStopping, 0);
            stream.putMessage(event({0xF8}));
            EXPECT_EQ(stream.sent.empty() ? 0 : stream.sent.back(), 0xF8) << "the stream pumps after the race";
            stream.shutdown();
        }
    });
}

TEST_F(PendingEventListTest, StopDuringAStopReturnsAtOnce) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.running = false;
        stream.putMessage(event({0x90, 0x3C, 0x40}));
        scheduler().arm(sim::EventAllocator::kPutMessageHold);
        sim::ThreadId first = scheduler().spawn("first stop", [&] { stream.stop(); });
        scheduler().waitUntilHeld(sim::EventAllocator::kPutMessageHold);
        double before = nowMs();
        stream.stop();
        EXPECT_EQ(nowMs(), before);
        EXPECT_EQ(allocator.eventsOut(), 1u) << "the second stop handed back nothing";
        scheduler().release(sim::EventAllocator::kPutMessageHold);
        scheduler().join(first);
        EXPECT_EQ(allocator.eventsOut(), 0u);
        stream.shutdown();
    });
}

// Events pushed while the pump finishes (after its last pop, before it gives
// the gate back) are taken up by the pump's owner when it leaves, without
// waiting for another PutMessage: a final note-off must not hang there.
TEST_F(PendingEventListTest, EventsPushedWhileThePumpFinishesAreSentWithoutAnotherCall) {
    runMain([&] {
        BacklogStream stream(allocator);
        scheduler().arm(sim::EventAllocator::kPutMessageHold); // the pump's hand-back of finished events
        sim::ThreadId pumpThread = scheduler().spawn("pump", [&] { stream.putMessage(event({0x90, 0x3C, 0x40})); });
        scheduler().waitUntilHeld(sim::EventAllocator::kPutMessageHold);
        stream.putMessage(event({0x80, 0x3C, 0x00})); // joins the gate, pushes, leaves
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40}));
        scheduler().release(sim::EventAllocator::kPutMessageHold);
        scheduler().join(pumpThread);
        EXPECT_EQ(stream.sent, (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}));
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_EQ(stream.list().mPumpBusy, 0);
        stream.shutdown();
    });
}

// The shutdown before the memory goes: a retry DPC already queued when the
// timer is cancelled has run by the time shutdown returns, nothing is left
// set, and every event went back.
TEST_F(PendingEventListTest, ShutdownWaitsForAQueuedRetryDpc) {
    runMain([&] {
        BacklogStream stream(allocator);
        stream.room = 0;
        stream.putMessage(event({0x90, 0x3C, 0x40}));
        // Hold the retry DPC halfway, in the encoder, on its processor.
        scheduler().arm(BacklogStream::kEncodeHold);
        scheduler().waitUntilHeld(BacklogStream::kEncodeHold);
        sim::ThreadId down = scheduler().spawn("shutdown", [&] { stream.shutdown(); });
        LARGE_INTEGER wait = relativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(allocator.eventsOut(), 1u) << "shutdown still waits for the DPC";
        scheduler().release(BacklogStream::kEncodeHold);
        scheduler().join(down);
        EXPECT_EQ(stream.retryTimesMs.size(), 1u);
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_FALSE(KeCancelTimer(&stream.list().mRetryTimer));
    });
}
