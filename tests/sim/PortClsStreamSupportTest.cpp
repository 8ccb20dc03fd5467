// The simulated DirectMusic port's pieces that a stream relies on: the event
// allocator's accounting (each misuse recorded, nothing lost unnoticed), the
// master clock, service groups, and the pin that calls a capture stream from
// its DPC and drives a stream's states. A fake stream records every call with
// its IRQL and notices calls that overlap; hold points park one call halfway
// so that races are reproduced on virtual time.
#include "sim/portcls/CaptureSink.h"
#include "sim/portcls/DMusPin.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/EventAllocator.h"
#include "sim/portcls/ServiceGroup.h"

#include "support/KernelFixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

// An IMXF that records what the port does to it.
class FakeStream final : public IMXF {
public:
    // Name of the hold point inside SetState. A test that arms it parks the next SetState call
    // halfway; unarmed, the hold lets the call pass.
    static constexpr const char* kSetStateHold = "test.fake.setstate";

    explicit FakeStream(sim::EventAllocator& allocator) : mAllocator(allocator) {}

    // Refuses whatever interface is asked for and nulls the output, so a caller can use the fake
    // through the IMXF pointer it was given and nothing else.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppInterface) override {
        *ppInterface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Both calls just count. Release deletes nothing at zero, because the tests keep the fake on
    // their own stack and read the count after the pin has closed.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override {
        enter();
        states.push_back(state);
        sim::Kernel::current().scheduler().hold(kSetStateHold);
        leave();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pChain) override {
        enter();
        putIrqls.push_back(KeGetCurrentIrql());
        for (PDMUS_KERNEL_EVENT pEvent = pChain; pEvent != nullptr; pEvent = pEvent->pNextEvt) {
            const BYTE* pData = SHORT_EVT(pEvent) ? pEvent->uData.abData : pEvent->uData.pbData;
            received.push_back(Bytes(pData, pData + pEvent->cbEvent));
        }
        if (pChain != nullptr && keep) {
            kept.push_back(pChain);
        } else if (pChain != nullptr) {
            mAllocator.PutMessage(pChain);
        }
        leave();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF pSink) override {
        sink = pSink;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF) override {
        sink = nullptr;
        return STATUS_SUCCESS;
    }

    // Render chains it keeps (when `keep`) until giveBack.
    void giveBack() {
        for (PDMUS_KERNEL_EVENT pChain : kept) {
            mAllocator.PutMessage(pChain);
        }
        kept.clear();
    }

    ULONG references = 1;
    bool keep = false;
    std::vector<PDMUS_KERNEL_EVENT> kept;
    std::vector<KSSTATE> states;
    std::vector<KIRQL> putIrqls;
    std::vector<Bytes> received;
    PMXF sink = nullptr;
    // Sticky: once two calls have been inside the fake together it stays true, even after both
    // have left.
    bool overlapped = false;

private:
    // The fetch-and-add yields the count before this call. While SetState is parked mInside is 1,
    // so a PutMessage entering then reads 1 and sets overlapped; a call on its own reads 0.
    void enter() { overlapped |= (__atomic_fetch_add(&mInside, 1, __ATOMIC_SEQ_CST) != 0); }
    void leave() { __atomic_fetch_sub(&mInside, 1, __ATOMIC_SEQ_CST); }

    sim::EventAllocator& mAllocator;
    int mInside = 0;
};

class PortClsStreamSupportTest : public KernelTest {
protected:
    // The port's end check comes before the base teardown, while the fixture is still whole. A
    // test must therefore have returned its events and buffers by the time its body ends.
    void TearDown() override {
        port.checkAtEnd();
        KernelTest::TearDown();
    }

    // Gives a pin a service group of its own. It uses EXPECT because ASSERT cannot return from a
    // function with a result; on failure the test goes on with whatever pointer was stored, null
    // if none was.
    PSERVICEGROUP newGroup() {
        PSERVICEGROUP pGroup = nullptr;
        EXPECT_EQ(PcNewServiceGroup(&pGroup, nullptr), STATUS_SUCCESS);
        return pGroup;
    }

    // Belongs to the fixture, which GoogleTest builds anew for each test, so allocator counts and
    // notifications start afresh.
    sim::DMusPort port;
};

sim::AppEvent appEvent(const Bytes& bytes) {
    sim::AppEvent event;
    event.bytes = bytes;
    return event;
}

} // namespace

TEST_F(PortClsStreamSupportTest, AllocatorRecordsEventsHandedBackTwiceOrFromElsewhere) {
    runMain([&] {
        sim::EventAllocator& allocator = port.allocator();
        PDMUS_KERNEL_EVENT pEvent = allocator.build(appEvent({0x90, 0x3C, 0x40}));
        ASSERT_NE(pEvent, nullptr);
        allocator.PutMessage(pEvent);
        EXPECT_EQ(allocator.eventsOut(), 0u);
        // The count of events out is already 0, so a second return of the same pointer has to be
        // recognised by itself and must not push the accounting below zero unnoticed.
        allocator.PutMessage(pEvent);
        expectVerifierRecord("portcls.allocator-double-return");

        // A zeroed event on the stack that the allocator did not hand out. It gets a different
        // record from the double return, which concerns an event the allocator does know.
        DMUS_KERNEL_EVENT foreign = {};
        allocator.PutMessage(&foreign);
        expectVerifierRecord("portcls.allocator-foreign-event");
    });
}

// The allocator tells an inline event from one holding a buffer by cbEvent
// alone, as the platform's does: a 12-byte event handed back with cbEvent 7
// leaves its buffer behind, and the end of the run says so.
TEST_F(PortClsStreamSupportTest, AllocatorReportsABufferLeftBehindByAShrunkenEvent) {
    runMain([&] {
        sim::EventAllocator& allocator = port.allocator();
        PDMUS_KERNEL_EVENT pEvent = allocator.build(appEvent(Bytes(12, 0x11)));
        ASSERT_NE(pEvent, nullptr);
        EXPECT_EQ(allocator.buffersOut(), 1u);
        // The buffer pointer is saved first, because the event belongs to the allocator again
        // after PutMessage and this is then the test's last way to reach the buffer.
        PBYTE pBuffer = pEvent->uData.pbData;
        pEvent->cbEvent = 7;
        allocator.PutMessage(pEvent);
        // The event itself counts as returned while its buffer still counts as out: the two totals
        // are kept apart.
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_EQ(allocator.buffersOut(), 1u);
        EXPECT_FALSE(allocator.checkBalanced());
        expectVerifierRecord("portcls.allocator-buffer-lost");
        allocator.PutBuffer(pBuffer); // so that the run ends clean
    });
}

TEST_F(PortClsStreamSupportTest, AllocatorTakesBackAPackageWithItsChainAndReportsLostEvents) {
    runMain([&] {
        sim::EventAllocator& allocator = port.allocator();
        sim::AppEvent package;
        package.isPackage = true;
        package.package = {appEvent({0x90, 0x3C, 0x40}), appEvent(Bytes(20, 0x22))};
        PDMUS_KERNEL_EVENT pPackage = allocator.build(package);
        ASSERT_NE(pPackage, nullptr);
        // Three events for two messages: the package event itself and the two events inside it.
        // The 20-byte one also holds a buffer, which the single PutMessage on the package must
        // bring back as well.
        EXPECT_EQ(allocator.eventsOut(), 3u);
        allocator.PutMessage(pPackage);
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_EQ(allocator.buffersOut(), 0u);

        PDMUS_KERNEL_EVENT pLost = allocator.build(appEvent({0xF8}));
        ASSERT_NE(pLost, nullptr);
        EXPECT_FALSE(allocator.checkBalanced());
        expectVerifierRecord("portcls.allocator-event-lost");
        // Returned after the loss has been recorded, so that the port's check in TearDown finds
        // nothing missing.
        allocator.PutMessage(pLost);
    });
}

TEST_F(PortClsStreamSupportTest, AllocatorWithALimitHandsOutNoEventWithSuccess) {
    runMain([&] {
        sim::EventAllocator& allocator = port.allocator();
        // The limit counts events that are out at the same time: pFirst uses up the one allowed,
        // and the next request finds none.
        allocator.limitEventsOut(1);
        PDMUS_KERNEL_EVENT pFirst = nullptr;
        // Starts as a non-null dummy, so the null seen afterwards proves that GetMessage wrote it.
        // A caller that tests just the status would go on to use a null event.
        PDMUS_KERNEL_EVENT pSecond = reinterpret_cast<PDMUS_KERNEL_EVENT>(1);
        EXPECT_EQ(allocator.GetMessage(&pFirst), STATUS_SUCCESS);
        EXPECT_NE(pFirst, nullptr);
        EXPECT_EQ(pFirst->cbStruct, sizeof(DMUS_KERNEL_EVENT));
        EXPECT_EQ(allocator.GetMessage(&pSecond), STATUS_SUCCESS);
        EXPECT_EQ(pSecond, nullptr);
        allocator.failGetMessage(STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(allocator.GetMessage(&pSecond), STATUS_INSUFFICIENT_RESOURCES);
        // Passing STATUS_SUCCESS switches the forced failure off again.
        allocator.failGetMessage(STATUS_SUCCESS);
        allocator.unlimitEvents();
        allocator.PutMessage(pFirst);
    });
}

// A sink that refuses a chain still owns it, as every sink of the platform
// does, and passes it on to the allocator: the whole chain is back once,
// nothing of it is recorded, and the refusal's status reaches the sender.
TEST_F(PortClsStreamSupportTest, RefusingSinkStillPassesTheChainToTheAllocator) {
    runMain([&] {
        sim::EventAllocator& allocator = port.allocator();
        sim::CaptureSink sink(&allocator);
        sink.refuseWith(STATUS_INSUFFICIENT_RESOURCES);
        PDMUS_KERNEL_EVENT pChain = allocator.buildChain({appEvent({0x90, 0x3C, 0x40}), appEvent({0xF8})});
        ASSERT_NE(pChain, nullptr);
        EXPECT_EQ(sink.PutMessage(pChain), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_EQ(sink.count(), 0u);
        sink.refuseWith(STATUS_SUCCESS);
        pChain = allocator.build(appEvent({0xFE}));
        ASSERT_NE(pChain, nullptr);
        EXPECT_EQ(sink.PutMessage(pChain), STATUS_SUCCESS);
        EXPECT_EQ(allocator.eventsOut(), 0u);
        EXPECT_EQ(sink.bytes(), Bytes({0xFE}));
    });
}

TEST_F(PortClsStreamSupportTest, MasterClockReadsTheSimulatedClockIn100nsUnits) {
    runMain([&] {
        // 7 ms are 70,000 units of 100 ns. Virtual time moves by exactly the delay, so the test
        // can ask for equality instead of a range.
        LARGE_INTEGER wait = relativeMs(7);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        REFERENCE_TIME now = 0;
        EXPECT_EQ(port.clock().GetTime(&now), STATUS_SUCCESS);
        EXPECT_EQ(now, 70'000);
    });
}

// Notify reaches the notifying capture stream only, from its pin's DPC at
// DISPATCH_LEVEL, with a null chain.
TEST_F(PortClsStreamSupportTest, NotifyCallsOnlyTheNotifyingCaptureStreamFromADpc) {
    runMain([&] {
        // Two streams, each behind a pin with its own service group, so that a notification for
        // one group can be told from a call to both.
        FakeStream first(port.allocator()), second(port.allocator());
        sim::DMusPin firstPin(port, &first, newGroup(), true);
        sim::DMusPin secondPin(port, &second, newGroup(), true);
        EXPECT_EQ(first.sink, &firstPin.sink()) << "the pin connects its sink";
        firstPin.setState(KSSTATE_RUN);
        secondPin.setState(KSSTATE_RUN);

        // Notify is called at DISPATCH_LEVEL, the level a driver's DPC runs at. The delay after
        // lowering gives the pin's own DPC time to run.
        KIRQL oldIrql = KfRaiseIrql(DISPATCH_LEVEL);
        port.Notify(firstPin.serviceGroup());
        KeLowerIrql(oldIrql);
        LARGE_INTEGER wait = relativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(first.putIrqls, (std::vector<KIRQL>{DISPATCH_LEVEL}));
        EXPECT_TRUE(second.putIrqls.empty());
        EXPECT_EQ(port.notifications(), 1u);
        firstPin.close();
        secondPin.close();
        EXPECT_EQ(first.references, 0u) << "close gives back the stream reference";
    });
}

// A notification that comes while SetState runs waits for it; the service
// call follows when the state change is over, never beside it.
TEST_F(PortClsStreamSupportTest, ServiceCallNeverOverlapsSetState) {
    runMain([&] {
        FakeStream stream(port.allocator());
        sim::DMusPin pin(port, &stream, newGroup(), true);
        // Reaching PAUSE before the hold is armed leaves a single step, PAUSE to RUN, for the
        // second setState. Armed earlier, the hold would park one of the steps on the way to PAUSE
        // instead.
        pin.setState(KSSTATE_PAUSE);
        scheduler().arm(FakeStream::kSetStateHold);
        // The state change needs a thread of its own: it stays parked inside SetState while main
        // sends the notification.
        sim::ThreadId setter = scheduler().spawn("setstate", [&] { pin.setState(KSSTATE_RUN); });
        scheduler().waitUntilHeld(FakeStream::kSetStateHold);
        port.Notify(pin.serviceGroup());
        // Time passes while the setter stays parked, so a service call that did not wait would
        // show up in putIrqls here.
        LARGE_INTEGER wait = relativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_TRUE(stream.putIrqls.empty()) << "held back while SetState runs";
        scheduler().release(FakeStream::kSetStateHold);
        scheduler().join(setter);
        wait = relativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(stream.putIrqls.size(), 1u);
        EXPECT_FALSE(stream.overlapped);
        pin.close();
    });
}

TEST_F(PortClsStreamSupportTest, SetStateWalksThroughEveryStateBetweenInOrder) {
    runMain([&] {
        FakeStream stream(port.allocator());
        sim::DMusPin pin(port, &stream, newGroup(), false);
        pin.setState(KSSTATE_RUN);
        pin.setState(KSSTATE_ACQUIRE);
        pin.close();
        // From STOP, the request for RUN passes ACQUIRE and PAUSE; the request for ACQUIRE goes
        // back through PAUSE; close adds the last step to STOP.
        EXPECT_EQ(stream.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                         KSSTATE_ACQUIRE, KSSTATE_STOP}));
    });
}

TEST_F(PortClsStreamSupportTest, RenderSendsComeAtTheChosenIrqlAsOneChain) {
    runMain([&] {
        FakeStream stream(port.allocator());
        sim::DMusPin pin(port, &stream, newGroup(), false);
        pin.setState(KSSTATE_RUN);
        // Two notes under one status byte stay together in one event of five bytes, because no new
        // status byte starts a second message.
        EXPECT_TRUE(pin.sendBytes({0x90, 0x3C, 0x40, 0x3E, 0x40}, PASSIVE_LEVEL));
        // The real-time byte 0xF8 sits inside the message, so these twelve bytes become three
        // events of 9, 1 and 2 bytes. They still arrive in one PutMessage: putIrqls gains one
        // entry, not three.
        Bytes sysEx = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF8, 0x06, 0xF7};
        EXPECT_TRUE(pin.sendBytes(sysEx, DISPATCH_LEVEL));
        EXPECT_EQ(stream.putIrqls, (std::vector<KIRQL>{PASSIVE_LEVEL, DISPATCH_LEVEL}));
        EXPECT_EQ(stream.received, (std::vector<Bytes>{{0x90, 0x3C, 0x40, 0x3E, 0x40},
                                                       {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05},
                                                       {0xF8},
                                                       {0x06, 0xF7}}));
        pin.close();
        EXPECT_EQ(port.allocator().eventsOut(), 0u);
    });
}

// An application's write of a SysEx longer than the whole event pool holds
// reaches the stream in events of at most one buffer, in chains of bounded
// length, so it goes through as long as the stream gives events back; a
// stream that keeps them gets what the pool had room for, and the write
// says how much that was.
TEST_F(PortClsStreamSupportTest, WriteHandsALongSysExOverInBoundedEventsAndChains) {
    const sim::EventAllocatorOptions& pool = port.allocator().options();
    Bytes sysEx = {0xF0};
    for (size_t n = 0; n < size_t(pool.buffers) * pool.bufferBytes * 2; ++n) {
        sysEx.push_back(uint8_t(n & 0x7F));
    }
    sysEx.push_back(0xF7);
    runMain([&] {
        FakeStream stream(port.allocator());
        sim::DMusPin pin(port, &stream, newGroup(), false);
        pin.setState(KSSTATE_RUN);
        EXPECT_FALSE(pin.sendBytes(sysEx)) << "one chain of it does not fit the pool";
        EXPECT_EQ(pin.write(sysEx), sysEx.size());
        Bytes joined;
        for (const Bytes& event : stream.received) {
            EXPECT_LE(event.size(), pool.bufferBytes);
            joined.insert(joined.end(), event.begin(), event.end());
        }
        EXPECT_EQ(joined, sysEx);
        const size_t chains = (stream.received.size() + sim::DMusPin::kWriteChainEventsMax - 1) /
                              sim::DMusPin::kWriteChainEventsMax;
        EXPECT_EQ(stream.putIrqls.size(), chains);

        stream.keep = true;
        const size_t first = pin.write(sysEx);
        EXPECT_GT(first, 0u);
        EXPECT_LT(first, sysEx.size());
        EXPECT_GT(port.allocator().buffersOut() + sim::DMusPin::kWriteChainEventsMax, pool.buffers)
            << "it stops only when the next chain does not fit";
        stream.giveBack();
        stream.keep = false;
        EXPECT_EQ(pin.write(std::span<const uint8_t>(sysEx).subspan(first)), sysEx.size() - first);
        pin.close();
    });
}

TEST(PortClsEventsFromBytes, SplitsMessagesRealTimeAndLongSysEx) {
    struct Case {
        Bytes bytes;
        std::vector<Bytes> events;
    };
    const Case cases[] = {
        {{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}, {{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}},
        {{0x90, 0x3C, 0xF8, 0x40}, {{0x90, 0x3C}, {0xF8}, {0x40}}},
        {{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}, {{0xF0, 0x01, 0x02, 0x03}, {0x04, 0x05, 0xF7}}},
        {{0xF0, 0x01, 0xF7, 0xC0, 0x05}, {{0xF0, 0x01, 0xF7}, {0xC0, 0x05}}},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> got;
        // The second argument caps an event at 4 bytes, so the seven-byte SysEx comes out as 4 and
        // 3. A real-time byte cuts a message in two: 90 3C F8 40 gives 90 3C, then F8, then 40.
        for (const sim::AppEvent& event : sim::eventsFromBytes(c.bytes, 4)) {
            got.push_back(event.bytes);
        }
        EXPECT_EQ(got, c.events);
    }
}
