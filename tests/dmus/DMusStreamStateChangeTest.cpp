// A render DMusStream's state changes on virtual time: what entering
// KSSTATE_RUN sends of the events put before it, what leaving it does to a
// SysEx open on the wire, a pump held past the stop's wait, and how the
// encoder reads bytes after a stop dropped some. Races with the stream's own
// calls are reproduced with hold points, named ones and ones on the
// backlog's interlocked members. The oracle is the port's render queue or
// the wire (the order of the packets), the cable's SysEx owner and the
// allocator's accounting.
#include "StreamFixture.h"

#include "sim/kernel/Scheduler.h"

namespace {

using namespace txq7test;

// A SysEx left open: its first two packets go out, one data byte waits.
const Bytes kOpenSysEx = {0xF0, 0x7E, 0x01, 0x02, 0x03, 0x04, 0x05};

// The packets of kOpenSysEx, its close, and then another stream's note-on.
Bytes openSysExClosedThenNote() {
    return packets({{0x04, 0xF0, 0x7E, 0x01}, {0x04, 0x02, 0x03, 0x04}, {0x06, 0x05, 0xF7, 0x00},
                    {0x09, 0x90, 0x3C, 0x40}});
}

// Events put while paused wait in the backlog, and entering KSSTATE_RUN
// sends them at once, with no further PutMessage and no time passing (the
// last Note Off of a song put just before RUN); events put while paused go
// back at the next stop instead.
TEST_F(StreamTest, EventsPutWhilePausedAreSentWhenRunBeginsOrGoBackAtTheStop) {
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        pStream->SetState(KSSTATE_PAUSE);
        pStream->PutMessage(chain({{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}));
        EXPECT_EQ(outQueue().fill(), 0u);
        const double beforeMs = nowMs();
        pStream->SetState(KSSTATE_RUN);
        EXPECT_EQ(nowMs(), beforeMs);
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3C, 0x40}, {0x08, 0x80, 0x3C, 0x00}}));
        auto handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u) << "sent, and back to the allocator in one call";
        EXPECT_EQ(handBacks[0].size(), 2u);

        port.allocator().clearHandBacks();
        pStream->SetState(KSSTATE_PAUSE);
        pStream->PutMessage(chain({{0x90, 0x40, 0x40}, {0x90, 0x41, 0x40}}));
        pStream->SetState(KSSTATE_STOP);
        handBacks = port.allocator().handBacks();
        ASSERT_EQ(handBacks.size(), 1u);
        EXPECT_EQ(handBacks[0].size(), 2u);
        EXPECT_EQ(outQueue().fill(), 0u);
        pStream->Release();
    });
}

// What entering KSSTATE_RUN sends obeys the cable's SysEx rules: while
// another stream owns the cable, the held note is refused and waits for the
// retry, and goes out once the owner has ended its SysEx.
TEST_F(StreamTest, EventsHeldUntilRunWaitForAnotherStreamsSysExToEnd) {
    runMain([&] {
        build();
        DMusStream* pOwner = runningStream();
        DMusStream* pHeld = runningStream();
        pHeld->SetState(KSSTATE_PAUSE);
        pHeld->PutMessage(event({0x90, 0x3C, 0x40}));
        pOwner->PutMessage(event({0xF0, 0x01, 0x02, 0x03}));
        ASSERT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, pOwner);
        takeQueued();
        pHeld->SetState(KSSTATE_RUN);
        EXPECT_EQ(outQueue().fill(), 0u) << "the cable is owned";
        pOwner->PutMessage(event({0x04, 0xF7}));
        EXPECT_EQ(takeQueued(), packets({{0x07, 0x03, 0x04, 0xF7}}));
        sleepFor(kRenderRetryMs + 1);
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3C, 0x40}}));
        pOwner->Release();
        pHeld->Release();
    });
}

// A PutMessage while paused holds the pump gate at the moment KSSTATE_RUN
// begins: its pump found the stream paused and it is about to leave, having
// decided to leave the pushed events alone. Entering RUN loses the gate to
// it; the events go out all the same, by the retry.
TEST_F(StreamTest, EventsHeldUntilRunAreSentWhenAPausedPutHoldsTheGateAsRunBegins) {
    constexpr const char* kLeavingHold = "test.put.leaving";
    runMain([&] {
        build();
        DMusStream* pStream = runningStream();
        pStream->SetState(KSSTATE_PAUSE);
        // The put's first operation on the gate takes it, its second gives it back.
        scheduler().armInterlocked(&pStream->mPending.mPumpBusy, sim::Scheduler::Edge::Before, kLeavingHold, 1);
        sim::ThreadId put = scheduler().spawn("paused put", [&] { pStream->PutMessage(event({0x80, 0x3C, 0x00})); });
        scheduler().waitUntilHeld(kLeavingHold);
        pStream->SetState(KSSTATE_RUN);
        scheduler().release(kLeavingHold);
        scheduler().join(put);
        sleepFor(kRenderRetryMs + 1);
        EXPECT_EQ(takeQueued(), packets({{0x08, 0x80, 0x3C, 0x00}}));
        EXPECT_EQ(pStream->mPending.mPumpBusy, 0);
        pStream->Release();
    });
}

// A stream that leaves KSSTATE_RUN in the middle of a SysEx leaves the
// port's registry and so gives up the cable; it closes its SysEx on the
// wire first, so the next stream's note does not land inside it, and what
// it sends of that SysEx after RUN again is no longer SysEx (its head went
// out closed). Without the close the wire carried B's note inside A's SysEx
// and then A's data bytes, which a device reads as B's running status.
TEST_F(StreamTest, StreamLeavingRunInTheMiddleOfASysExClosesItBeforeOthersSend) {
    runMain([&] {
        build(true);
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        auto flush = [&] { completeWrites(*mpBus); };
        pA->PutMessage(event({0xF0, 0x7E, 0x01, 0x02, 0x03, 0x04, 0x05}));
        flush();
        pA->SetState(KSSTATE_PAUSE);
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, nullptr);
        pB->PutMessage(event({0x90, 0x3C, 0x40}));
        flush();
        pA->SetState(KSSTATE_RUN);
        pA->PutMessage(event({0x06, 0x07, 0x08, 0xF7}));
        flush();

        EXPECT_EQ(wireOf(*mpBus), packets({{0x04, 0xF0, 0x7E, 0x01},
                                 {0x04, 0x02, 0x03, 0x04},
                                 {0x06, 0x05, 0xF7, 0x00},
                                 {0x09, 0x90, 0x3C, 0x40}}));
        pA->Release();
        pB->Release();
    });
}

// The end of a SysEx may use the queue's reserve, so only real-time bytes of
// another stream filling that reserve leave no room for the closing packet.
// When nothing drains the queue then, the stream waits as long as a stop
// waits for a pump and abandons its SysEx: its data bytes after RUN again are
// dropped rather than continuing it behind the other stream's note.
TEST_F(StreamTest, StreamThatCannotCloseItsSysExOnLeavingRunAbandonsIt) {
    runMain([&] {
        build();
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        leaveFree(2 * kMidiPacketBytes + kSysExOwnerReserveBytes);
        pA->PutMessage(event({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}));
        const ULONG clockPackets = kSysExOwnerReserveBytes / kMidiPacketBytes;
        pB->PutMessage(event(Bytes(clockPackets, 0xF8)));
        const uint64_t before = scheduler().now100ns();
        pA->SetState(KSSTATE_PAUSE);
        EXPECT_GE(scheduler().now100ns() - before,
                  uint64_t(PendingEventList::kStopSleepsMax) * PendingEventList::kStopSleepMs * 10'000);
        const Bytes queued = takeQueued();
        const size_t tailBytes = (2 + clockPackets) * kMidiPacketBytes;
        ASSERT_GE(queued.size(), tailBytes);
        Bytes expected = packets({{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}});
        for (ULONG n = 0; n < clockPackets; ++n) {
            const Bytes clock = packets({{0x0F, 0xF8, 0x00, 0x00}});
            expected.insert(expected.end(), clock.begin(), clock.end());
        }
        EXPECT_EQ(Bytes(queued.end() - tailBytes, queued.end()), expected);
        pB->PutMessage(event({0x90, 0x3C, 0x40}));
        pA->SetState(KSSTATE_RUN);
        pA->PutMessage(event({0x06, 0x07, 0x08, 0xF7}));
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3C, 0x40}}));
        pA->Release();
        pB->Release();
    });
}

// A pump held longer than the stop waits, between two events, when the
// stream leaves KSSTATE_RUN: the stop gives up after 550 ms and the stream
// leaves the registry. Once let go, the pump sends nothing more (not the
// note, nor the SysEx start that would make the stream the cable's owner
// after it left the registry); the events stay in the backlog, the other
// stream of the port sends at once, and the next stop hands them back.
TEST_F(StreamTest, PumpHeldPastTheStopsWaitSendsNothingOnceTheStreamLeftRun) {
    constexpr const char* kPumpHold = "test.pump.between";
    runMain([&] {
        build();
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        // The put looks at the stop flag twice on its way in, then once for
        // each event in the pump: held before its look at the first event.
        scheduler().armInterlocked(&pA->mPending.mStopping, sim::Scheduler::Edge::Before, kPumpHold, 2);
        sim::ThreadId put = scheduler().spawn("pump", [&] {
            pA->PutMessage(chain({{0x90, 0x3C, 0x40}, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}}));
        });
        scheduler().waitUntilHeld(kPumpHold);
        const double beforeMs = nowMs();
        pA->SetState(KSSTATE_PAUSE);
        EXPECT_EQ(nowMs(), beforeMs + 550.0) << "the stop gave up on the pump";
        scheduler().release(kPumpHold);
        scheduler().join(put);
        EXPECT_EQ(outQueue().fill(), 0u) << "nothing is sent once the stream has left KSSTATE_RUN";
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, nullptr);
        pB->PutMessage(event({0x90, 0x3E, 0x40}));
        EXPECT_EQ(takeQueued(), packets({{0x09, 0x90, 0x3E, 0x40}}));
        EXPECT_EQ(port.allocator().eventsOut(), 2u) << "the pump's events stay in the backlog";
        pA->SetState(KSSTATE_ACQUIRE);
        EXPECT_EQ(port.allocator().eventsOut(), 0u);
        pA->Release();
        pB->Release();
    });
}

// Bytes a stop hands back unsent never reach the encoder, so what comes
// after them must not be read as the rest of what came before: running
// status and a half-collected message are forgotten. The stream sends
// `before` in KSSTATE_RUN, gets `dropped` while paused (handed back by the
// stop to KSSTATE_ACQUIRE), runs again and gets `after`. With nothing
// dropped, the parse state carries across the pause.
TEST_F(StreamTest, BytesHandedBackUnsentDoNotChangeHowLaterBytesAreRead) {
    struct Case {
        const char* name;
        Bytes before, dropped, after;
        Bytes expected; // the render queue at the end
    };
    const Case cases[] = {
        {"running status, then a SysEx dropped", {0x93, 0x01, 0x01}, {0xF0, 0x7D, 0x17, 0x17, 0x17},
         {0x17, 0x17, 0x17, 0xF7}, packets({{0x09, 0x93, 0x01, 0x01}})},
        {"a note half collected", {0x90, 0x3C}, {0x40}, {0x3E, 0x90, 0x3E, 0x40}, packets({{0x09, 0x90, 0x3E, 0x40}})},
        {"a song position half collected", {0xF2, 0x10}, {0x20}, {0x30, 0x90, 0x3C, 0x40},
         packets({{0x09, 0x90, 0x3C, 0x40}})},
        {"a SysEx begun, nothing of it sent", {0xF0, 0x01}, {0x02, 0x03, 0xF7}, {0x04, 0x05, 0x06, 0xF7, 0xC0, 0x05},
         packets({{0x0C, 0xC0, 0x05, 0x00}})},
        {"nothing dropped", {0x90, 0x3C, 0x40}, {}, {0x3E, 0x40},
         packets({{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}})},
    };
    runMain([&] {
        build();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            DMusStream* pStream = runningStream();
            pStream->PutMessage(event(c.before));
            pStream->SetState(KSSTATE_PAUSE);
            if (!c.dropped.empty()) {
                pStream->PutMessage(event(c.dropped));
            }
            pStream->SetState(KSSTATE_ACQUIRE);
            pStream->SetState(KSSTATE_PAUSE);
            pStream->SetState(KSSTATE_RUN);
            pStream->PutMessage(event(c.after));
            EXPECT_EQ(takeQueued(), c.expected);
            pStream->Release();
        }
    });
}

// The stream's own PutMessage takes the pump gate just as the stop of its
// leaving KSSTATE_RUN ends (a legal overlap: the port orders neither call
// against the other), while its SysEx is open on the wire. The SysEx is
// closed before the stream leaves the registry all the same, so the other
// stream's note, sent once the cable is free, does not land inside it.
TEST_F(StreamTest, SysExOpenWhenLeavingRunIsClosedWhileTheStreamsOwnPutHoldsTheGate) {
    constexpr const char* kStopEndHold = "test.stop.end";
    constexpr const char* kPutHold = "test.put.gate";
    runMain([&] {
        build();
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        pA->PutMessage(event(kOpenSysEx));
        ASSERT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, pA);
        // The stop raises its flag and lowers it: held just after the lowering.
        scheduler().armInterlocked(&pA->mPending.mStopping, sim::Scheduler::Edge::After, kStopEndHold, 1);
        sim::ThreadId leave = scheduler().spawn("leave run", [&] { pA->SetState(KSSTATE_PAUSE); });
        scheduler().waitUntilHeld(kStopEndHold);
        scheduler().armInterlocked(&pA->mPending.mPumpBusy, sim::Scheduler::Edge::After, kPutHold);
        sim::ThreadId put = scheduler().spawn("put", [&] { pA->PutMessage(event({0xF8})); });
        scheduler().waitUntilHeld(kPutHold);
        scheduler().release(kStopEndHold);
        scheduler().join(leave);
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpSysExOwner, nullptr);
        pB->PutMessage(event({0x90, 0x3C, 0x40}));
        scheduler().release(kPutHold);
        scheduler().join(put);
        EXPECT_EQ(takeQueued(), openSysExClosedThenNote());
        pA->Release();
        pB->Release();
    });
}

// A pump of the stream's own has looked at the state (still KSSTATE_RUN)
// when the stream starts leaving it with its SysEx open; a chain put during
// the stop goes straight back unsent, and the pump, let go, finds that
// events went back. It must close the SysEx, not just forget it: the stop's
// own close would then find nothing to close, and the other stream's note
// would land inside the SysEx left open on the wire.
TEST_F(StreamTest, PumpThatFindsEventsWentBackDuringTheStopClosesTheOpenSysEx) {
    constexpr const char* kLookedHold = "test.pump.looked";
    runMain([&] {
        build();
        DMusStream* pA = runningStream();
        DMusStream* pB = runningStream();
        pA->PutMessage(event(kOpenSysEx));
        // The pump's look at the state is the next operation on it.
        scheduler().armInterlocked(&pA->mState, sim::Scheduler::Edge::After, kLookedHold);
        sim::ThreadId pump = scheduler().spawn("pump", [&] { pA->PutMessage(event({0xF8})); });
        scheduler().waitUntilHeld(kLookedHold);
        sim::ThreadId leave = scheduler().spawn("leave run", [&] { pA->SetState(KSSTATE_PAUSE); });
        sleepFor(10); // the stop waits for the gate
        ASSERT_EQ(pA->mPending.mStopping, 1);
        pA->PutMessage(event({0xF8})); // straight back
        scheduler().release(kLookedHold);
        scheduler().join(pump);
        scheduler().join(leave);
        pB->PutMessage(event({0x90, 0x3C, 0x40}));
        EXPECT_EQ(takeQueued(), openSysExClosedThenNote());
        pA->Release();
        pB->Release();
    });
}

} // namespace
