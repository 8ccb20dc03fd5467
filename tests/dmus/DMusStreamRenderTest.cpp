// The render path of DMusStream on virtual time: events accepted by
// PutMessage, offered to the encoder in arrival order, refused packets left
// first in line and sent by the 50 ms retry, package events, paused streams,
// stops and destruction with events in every place, and destruction while a
// retry DPC is held halfway by a hold point. The oracle is the port's render
// queue (the order of the packets), the cable's SysEx ownership and the
// allocator's accounting: every event comes back exactly once, with the size
// it was handed out with (the end-of-test check records anything else, and
// the verifier records memory freed under a running or queued DPC).
#include "StreamFixture.h"

#include "sim/kernel/Scheduler.h"

#include <set>

namespace {

using namespace txq7test;

TEST_F(StreamTest, ThreeWholeEventsGoBackInOneCallNewestFirstWithoutTheTimer) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        PDMUS_KERNEL_EVENT pChain = chain({{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x40}, {0x80, 0x3C, 0x00}});
        const DMUS_KERNEL_EVENT* sent[3] = {pChain, pChain->pNextEvt, pChain->pNextEvt->pNextEvt};
        pStream->PutMessage(pChain);
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}, {0x08, 0x80, 0x3C, 0x00}}));
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        ASSERT_EQ(handBacks[0].size(), 3u);
        EXPECT_EQ(handBacks[0][0].pEvent, sent[2]);
        EXPECT_EQ(handBacks[0][1].pEvent, sent[1]);
        EXPECT_EQ(handBacks[0][2].pEvent, sent[0]);
        EXPECT_EQ(pStream->mPending.mRetryTimer.Header.Inserted, 0);
        pStream->Release();
    });
}

// The output queue refuses the note-on's packet: its first two bytes were
// taken by the encoder, the third waits at the front of the event, and 50 ms
// later the retry sends the whole packet, then what arrived meanwhile. The
// stream counts each refused offer (the second PutMessage offers the held
// byte again) and each firing of the timer, which is not armed again once
// nothing is held.
TEST_F(StreamTest, RefusedPacketWaitsFirstAndTheRetrySendsTheRestInOrder) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        leaveFree(0);
        PDMUS_KERNEL_EVENT pNoteOn = event({0x90, 0x3C, 0x40});
        pStream->PutMessage(pNoteOn);
        EXPECT_EQ(pNoteOn->cbEvent, 1);
        EXPECT_EQ(pNoteOn->uData.abData[0], 0x40);
        EXPECT_EQ(pStream->mPending.mpPrivateHead, pNoteOn);
        EXPECT_EQ(pStream->mRenderRefusals, 1);
        pStream->PutMessage(chain({{0x80, 0x3C, 0x00}, {0xF8}}));
        EXPECT_TRUE(port.allocator().handBacks().empty());
        EXPECT_EQ(pStream->mRenderRefusals, 2);

        takeQueued(); // the device drains the queue
        sleepFor(40);
        EXPECT_EQ(outQueue().fill(), 0u) << "nothing is sent before the retry";
        EXPECT_EQ(pStream->mRenderRetries, 0);
        sleepFor(20);
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3C, 0x40}, {0x08, 0x80, 0x3C, 0x00}, {0x0F, 0xF8, 0x00, 0x00}}));
        sleepFor(3 * kRenderRetryMs);
        EXPECT_EQ(pStream->mRenderRefusals, 2);
        EXPECT_EQ(pStream->mRenderRetries, 1);
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        ASSERT_EQ(handBacks[0].size(), 3u);
        EXPECT_EQ(handBacks[0][2].pEvent, pNoteOn);
        EXPECT_EQ(handBacks[0][2].cbEvent, 3) << "the event goes back with the size it came with";
        pStream->Release();
    });
}

// A 12-byte SysEx held by pointer of which 5 bytes go out: the 7 that are
// left lie at the start of the pointed-to buffer although cbEvent is now 8
// or less, the retry sends them from there, and the event goes back with
// cbEvent 12, so the allocator takes its buffer back too.
TEST_F(StreamTest, PartlySentEventKeepsItsRestBehindItsPointerAndGoesBackWhole) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        // Room for the SysEx start; the owner must then leave 256 bytes free.
        leaveFree(kMidiPacketBytes + kSysExOwnerReserveBytes);
        PDMUS_KERNEL_EVENT pSysEx = event({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xF7});
        PBYTE pBuffer = pSysEx->uData.pbData;
        pStream->PutMessage(pSysEx);
        EXPECT_EQ(pSysEx->cbEvent, 7);
        EXPECT_EQ(pSysEx->uData.pbData, pBuffer);
        EXPECT_EQ(Bytes(pBuffer, pBuffer + 7), (Bytes{0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xF7}));
        Bytes queued = takeQueued();
        EXPECT_EQ(Bytes(queued.end() - 4, queued.end()), (Bytes{0x04, 0xF0, 0x01, 0x02}));

        sleepFor(kRenderRetryMs + 1);
        EXPECT_EQ(takeQueued(), packets({{0x04, 0x03, 0x04, 0x05}, {0x04, 0x06, 0x07, 0x08}, {0x07, 0x09, 0x0A, 0xF7}}));
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        EXPECT_EQ(handBacks[0].at(0).cbEvent, 12);
        EXPECT_EQ(port.allocator().buffersOut(), 0u);
        pStream->Release();
    });
}

TEST_F(StreamTest, PackageEventsAreSentWhereThePackageStoodAndThePackageGoesBackEmpty) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        sim::AppEvent package;
        package.isPackage = true;
        package.package.resize(2);
        package.package[0].bytes = {0x90, 0x3C, 0x40};
        package.package[1].bytes = {0x90, 0x3E, 0x40};
        sim::AppEvent after;
        after.bytes = {0xC0, 0x05};
        PDMUS_KERNEL_EVENT pChain = port.allocator().buildChain({package, after});
        ASSERT_NE(pChain, nullptr);
        pStream->PutMessage(pChain);
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}, {0x0C, 0xC0, 0x05, 0x00}}));
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        ASSERT_EQ(handBacks[0].size(), 4u);
        EXPECT_EQ(handBacks[0][3].pEvent, pChain);
        EXPECT_TRUE(handBacks[0][3].packageEmpty);
        pStream->Release();
    });
}

TEST_F(StreamTest, PutMessageAtDispatchLevelSendsAtOnce) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        PDMUS_KERNEL_EVENT pEvent = event({0x90, 0x3C, 0x40});
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { pStream->PutMessage(pEvent); });
        EXPECT_EQ(takeQueued(), (Bytes{0x09, 0x90, 0x3C, 0x40}));
        pStream->Release();
    });
}

// A stop while the pump is handing back what it sent: the stop waits for the
// pump, a chain put during the stop comes straight back, the events pushed
// behind the pump go back in the stop, and every event comes back once.
TEST_F(StreamTest, StopWhileThePumpRunsWaitsForItAndHandsEveryEventBackOnce) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        PDMUS_KERNEL_EVENT pFirst = event({0x90, 0x3C, 0x40});
        scheduler().arm(sim::EventAllocator::kPutMessageHold);
        scheduler().spawn("pump", [&] { pStream->PutMessage(pFirst); });
        scheduler().waitUntilHeld(sim::EventAllocator::kPutMessageHold);
        // Behind the pump: joins the gate and leaves its chain in the push list.
        PDMUS_KERNEL_EVENT pBehind = chain({{0x80, 0x3C, 0x00}, {0x90, 0x3E, 0x40}});
        std::set<const DMUS_KERNEL_EVENT*> behind = {pBehind, pBehind->pNextEvt};
        pStream->PutMessage(pBehind);
        PDMUS_KERNEL_EVENT pDuring = event({0x80, 0x3E, 0x00});
        double duringHandedBackMs = -1;
        scheduler().spawn("during the stop", [&] {
            sleepFor(10);
            pStream->PutMessage(pDuring);
            duringHandedBackMs = nowMs();
            sleepFor(10);
            scheduler().release(sim::EventAllocator::kPutMessageHold);
        });
        const double stopStartMs = nowMs();
        pStream->SetState(KSSTATE_PAUSE);
        EXPECT_GE(nowMs() - stopStartMs, 20.0) << "the stop waited for the pump";
        EXPECT_DOUBLE_EQ(duringHandedBackMs, stopStartMs + 10);

        EXPECT_EQ(takeQueued(), (Bytes{0x09, 0x90, 0x3C, 0x40})) << "only what the pump had taken was sent";
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 3u);
        EXPECT_EQ(handBacks[0].at(0).pEvent, pDuring);
        EXPECT_EQ(handBacks[1].at(0).pEvent, pFirst);
        ASSERT_EQ(handBacks[2].size(), 2u);
        EXPECT_EQ((std::set<const DMUS_KERNEL_EVENT*>{handBacks[2][0].pEvent, handBacks[2][1].pEvent}), behind);
        pStream->Release();
    });
}

// Destruction with a refused event and the retry timer armed: everything
// goes back with its size, and the timer never fires on the freed stream
// (the verifier records freeing memory that holds a set timer or a queued
// DPC).
TEST_F(StreamTest, DestroyedStreamWithARetryPendingGivesEverythingBackAndLeavesNoTimer) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        leaveFree(kMidiPacketBytes + kSysExOwnerReserveBytes);
        pStream->PutMessage(chain({{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF7}, {0x90, 0x3C, 0x40}}));
        ASSERT_EQ(pStream->mPending.mRetryTimer.Header.Inserted, 1);
        pStream->Release();
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        ASSERT_EQ(handBacks[0].size(), 2u);
        EXPECT_EQ(handBacks[0][0].cbEvent, 10);
        sleepFor(3 * kRenderRetryMs);
    });
}

// The retry DPC has fired when the stream's last reference goes, and has
// not returned: it is either running its last lines after it gave the gate
// back, or still queued behind other work on its processor. Destruction
// waits for it before the memory goes (the verifier records freeing memory
// that holds a running or queued DPC).
TEST_F(StreamTest, DestructionWaitsForARetryDpcThatHasNotReturned) {
    constexpr const char* kDpcHold = "test.retry.dpc";
    runMain([&] {
        build();
        for (bool queued : {false, true}) {
            SCOPED_TRACE(queued ? "queued behind other work" : "running after it left the gate");
            DMusStream* pStream = runningStream();
            leaveFree(0);
            pStream->PutMessage(event({0x90, 0x3C, 0x40}));
            takeQueued();
            if (queued) {
                // The timer queues its DPC on the processor that set it.
                scheduler().arm(kDpcHold);
                scheduler().queueOnProcessor(scheduler().currentProcessor(), [&] { scheduler().hold(kDpcHold); });
                scheduler().waitUntilHeld(kDpcHold);
                sleepFor(kRenderRetryMs + 1);
                EXPECT_EQ(outQueue().fill(), 0u) << "the DPC has not run";
            } else {
                // Its first operation on the gate wins it, its second gives it back.
                scheduler().armInterlocked(&pStream->mPending.mPumpBusy, sim::Scheduler::Edge::After, kDpcHold, 1);
                scheduler().waitUntilHeld(kDpcHold);
                EXPECT_EQ(pStream->mPending.mPumpBusy, 0);
            }
            const double heldAtMs = nowMs();
            scheduler().spawn("release the DPC", [&] {
                sleepFor(5);
                scheduler().release(kDpcHold);
            });
            pStream->Release();
            EXPECT_GE(nowMs(), heldAtMs + 5) << "destruction waited for the DPC";
            takeQueued();
            EXPECT_EQ(port.allocator().eventsOut(), 0u);
        }
    });
}

// A stream destroyed in the middle of a SysEx gives up the cable: the other
// stream of the port, refused while it was owned, sends at its next retry.
TEST_F(StreamTest, StreamDestroyedInTheMiddleOfASysExFreesTheCableForTheOthers) {
    runMain([&] {
        build();
        DMusStream* pSysExStream = runningStream();
        DMusStream* pNoteStream = runningStream();
        leaveFree(kMidiPacketBytes + kSysExOwnerReserveBytes);
        pSysExStream->PutMessage(event({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF7}));
        ASSERT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, pSysExStream);
        takeQueued();
        pNoteStream->PutMessage(event({0x90, 0x3C, 0x40}));
        EXPECT_EQ(outQueue().fill(), 0u) << "the cable is owned";
        pSysExStream->Release();
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, nullptr);
        sleepFor(kRenderRetryMs + 1);
        EXPECT_EQ(takeQueued(), (Bytes{0x09, 0x90, 0x3C, 0x40}));
        pNoteStream->Release();
    });
}

// Stream A's SysEx was refused whole; its retry DPC has looked at the stop
// flag and is about to offer the SysEx start when A's last reference goes.
// Destruction waits for that DPC before A leaves the registry, so the cable
// ownership the start takes leaves with A, and stream B on the same cable
// sends at once afterwards.
TEST_F(StreamTest, RetryDpcSendingASysExStartDuringDestructionLeavesNoOwnershipBehind) {
    constexpr const char* kLookedHold = "test.retry.looked";
    runMain([&] {
        build();
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        leaveFree(0);
        pA->PutMessage(event({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF7}));
        takeQueued();
        // Room for the SysEx start alone: the owner must then leave 256 bytes free.
        leaveFree(kMidiPacketBytes + kSysExOwnerReserveBytes);
        scheduler().armInterlocked(&pA->mPending.mStopping, sim::Scheduler::Edge::After, kLookedHold);
        scheduler().waitUntilHeld(kLookedHold);
        EXPECT_EQ(nowMs(), double(kRenderRetryMs));
        scheduler().spawn("release the retry", [&] {
            sleepFor(5);
            scheduler().release(kLookedHold);
        });
        pA->Release();
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, nullptr) << "no ownership outlives the stream";
        Bytes queued = takeQueued();
        ASSERT_GE(queued.size(), kMidiPacketBytes);
        EXPECT_EQ(Bytes(queued.end() - 4, queued.end()), (Bytes{0x04, 0xF0, 0x01, 0x02})) << "the DPC sent the start";

        pB->PutMessage(event({0x90, 0x3C, 0x40}));
        EXPECT_EQ(takeQueued(), (Bytes{0x09, 0x90, 0x3C, 0x40}));
        pB->Release();
    });
}

// Two render streams of one port on the wire: A's SysEx, put in three
// chunks, owns the cable from its start to its end; B's real-time byte
// passes in between, B's notes wait (refused, then retried) until A's SysEx
// has ended, and nothing of B lands inside it. Only B counts: its note was
// refused when put and again at the first retry, and sent at the second.
TEST_F(StreamTest, SysExOfOneStreamAndNotesOfAnotherNeverInterleaveOnTheWire) {
    runMain([&] {
        build(true);
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        auto flush = [&] { completeWrites(*mpBus); };
        pA->PutMessage(event({0xF0, 0x7E, 0x01, 0x02, 0x03, 0x04}));
        flush();
        pB->PutMessage(chain({{0xF8}, {0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}));
        flush();
        pA->PutMessage(event({0x05, 0x06, 0x07, 0x08}));
        flush();
        sleepFor(kRenderRetryMs + 1); // B's retry finds the cable still owned
        flush();
        pA->PutMessage(event({0x09, 0xF7}));
        flush();
        sleepFor(kRenderRetryMs + 1);
        flush();

        EXPECT_EQ(wireOf(*mpBus), packets({{0x04, 0xF0, 0x7E, 0x01},
                                 {0x04, 0x02, 0x03, 0x04},
                                 {0x0F, 0xF8, 0x00, 0x00},
                                 {0x04, 0x05, 0x06, 0x07},
                                 {0x07, 0x08, 0x09, 0xF7},
                                 {0x09, 0x90, 0x3C, 0x40},
                                 {0x08, 0x80, 0x3C, 0x00}}));
        EXPECT_EQ(pA->mRenderRefusals, 0);
        EXPECT_EQ(pA->mRenderRetries, 0);
        EXPECT_EQ(pB->mRenderRefusals, 2);
        EXPECT_EQ(pB->mRenderRetries, 2);
        pA->Release();
        pB->Release();
    });
}

} // namespace
