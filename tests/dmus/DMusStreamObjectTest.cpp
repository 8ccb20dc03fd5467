// The stream object's own operations on virtual time: QueryInterface, the
// sink connection rules, state changes with registration in the adapter's
// stream registry, the input queue's reset on entering KSSTATE_RUN, the
// references it holds (the port's end-of-test check counts those on the
// port, clock and allocator; the verifier's leak check finds a service group
// that is never freed), and the serialisation of the sink connection and the
// decoder's reset against a capture drain that is running from the port's
// DPC, shown by holding the drain inside the sink.
#include "StreamFixture.h"

#include "support/GuidText.h"

#include "sim/kernel/Scheduler.h"
#include "sim/portcls/CaptureSink.h"

namespace {

using namespace txq7test;

struct InterfaceCase {
    const char* name;
    const GUID* pIid;
    bool answered;
};

const InterfaceCase kInterfaceCases[] = {
    {"IUnknown", &IID_IUnknown, true},
    {"IMXF", &IID_IMXF, true},
    {"IMiniportDMus", &IID_IMiniportDMus, false},
    {"IAllocatorMXF", &IID_IAllocatorMXF, false},
    {"IPortDMus", &IID_IPortDMus, false},
};

TEST_F(StreamTest, QueryInterfaceAnswersIUnknownAndIMXFOnly) {
    runMain([&] {
        build();
        DMusStream* pStream = newStream();
        for (const InterfaceCase& c : kInterfaceCases) {
            SCOPED_TRACE(c.name);
            PVOID pInterface = reinterpret_cast<PVOID>(uintptr_t(1));
            const NTSTATUS status = pStream->QueryInterface(*c.pIid, &pInterface);
            if (c.answered) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(pInterface, static_cast<IMXF*>(pStream));
                EXPECT_EQ(pStream->Release(), 1u) << "one reference was added";
            } else {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(pInterface, nullptr);
            }
        }
        EXPECT_EQ(pStream->QueryInterface(IID_IMXF, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(pStream->Release(), 0u);
    });
}

TEST_F(StreamTest, SinkConnectsOnceOnACaptureStreamAndDisconnectsOnlyItselfOrNull) {
    runMain([&] {
        build();
        sim::CaptureSink sink(&port.allocator()), other(&port.allocator());
        DMusStream* pRender = newStream(false);
        DMusStream* pCapture = newStream(true);
        EXPECT_EQ(pRender->ConnectOutput(&sink), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pRender->DisconnectOutput(nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pCapture->ConnectOutput(nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pCapture->ConnectOutput(&sink), STATUS_SUCCESS);
        EXPECT_EQ(pCapture->mpSinkMXF, &sink);
        EXPECT_EQ(pCapture->ConnectOutput(&other), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pCapture->DisconnectOutput(&other), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pCapture->mpSinkMXF, &sink);
        EXPECT_EQ(pCapture->DisconnectOutput(&sink), STATUS_SUCCESS);
        EXPECT_EQ(pCapture->mpSinkMXF, static_cast<PMXF>(&port.allocator()));
        EXPECT_EQ(pCapture->DisconnectOutput(nullptr), STATUS_SUCCESS) << "a null sink always disconnects";
        EXPECT_EQ(sink.references(), 1u) << "the sink is never counted";
        pRender->Release();
        pCapture->Release();
    });
}

TEST_F(StreamTest, RunRegistersLeavingRunUnregistersAndDestructionLeavesTheRegistry) {
    runMain([&] {
        build();
        DMusStream* pStream = newStream(false, 2);
        const DmusStreamArray& array = mpAdapter->mRenderArrays[2];
        pStream->SetState(KSSTATE_ACQUIRE);
        pStream->SetState(KSSTATE_PAUSE);
        EXPECT_EQ(mpAdapter->mActiveStreams, 0);
        pStream->SetState(KSSTATE_RUN);
        EXPECT_EQ(array.mpStreams[0], pStream);
        EXPECT_EQ(mpAdapter->mActiveStreams, 1);
        pStream->SetState(KSSTATE_RUN);
        EXPECT_EQ(mpAdapter->mActiveStreams, 1) << "the same state changes nothing";
        EXPECT_EQ(array.mpStreams[1], nullptr);
        pStream->SetState(KSSTATE_PAUSE);
        EXPECT_EQ(array.mpStreams[0], nullptr);
        EXPECT_EQ(mpAdapter->mActiveStreams, 0);
        pStream->SetState(KSSTATE_RUN);
        EXPECT_EQ(mpAdapter->mActiveStreams, 1);
        pStream->Release();
        EXPECT_EQ(array.mpStreams[0], nullptr);
        EXPECT_EQ(mpAdapter->mActiveStreams, 0);
    });
}

TEST_F(StreamTest, EnteringRunEmptiesTheInputQueueButRunOnARunningStreamDoesNot) {
    runMain([&] {
        build();
        DMusStream* pStream = newStream(true);
        pStream->SetState(KSSTATE_RUN);
        const UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x40};
        pStream->onUSBDataArrived(packet, 4);
        pStream->SetState(KSSTATE_RUN);
        EXPECT_EQ(pStream->mInQueue.fill(), 4u);
        pStream->SetState(KSSTATE_PAUSE);
        pStream->SetState(KSSTATE_RUN);
        EXPECT_EQ(pStream->mInQueue.fill(), 0u);
        pStream->Release();
        sleepFor(1); // the port's service DPC, queued by the notification
    });
}

// The stream keeps exactly the reference its service group came with; the
// group goes with the stream (the leak check at the end would find it).
TEST_F(StreamTest, StreamHoldsOneReferenceOnItsServiceGroupAndRegistersIt) {
    runMain([&] {
        build();
        DMusStream* pStream = newStream(true);
        ASSERT_NE(pStream->mpServiceGroup, nullptr);
        EXPECT_EQ(port.registrations(), 1u);
        EXPECT_EQ(pStream->mpServiceGroup->AddRef(), 2u);
        EXPECT_EQ(pStream->mpServiceGroup->Release(), 1u);
        pStream->Release();
    });
}

// A capture drain from the port's DPC is held inside the sink while the port
// disconnects the sink or restarts the stream: both wait for the drain to
// end, so the drain delivers to the sink it started with and the queue is
// not reset under it.
class CaptureHeld : public StreamTest {
protected:
    void startHeldDrain(DMusStream* pStream, sim::CaptureSink& sink) {
        ASSERT_EQ(pStream->ConnectOutput(&sink), STATUS_SUCCESS);
        pStream->SetState(KSSTATE_RUN);
        const UCHAR packets[8] = {0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00};
        pStream->mInQueue.write(packets, 8);
        scheduler().arm(sim::CaptureSink::kPutMessageHold);
        scheduler().spawn("port dpc", [pStream] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            pStream->PutMessage(nullptr);
            KeLowerIrql(old);
        });
        scheduler().waitUntilHeld(sim::CaptureSink::kPutMessageHold);
        scheduler().spawn("release", [this] {
            sleepFor(5);
            scheduler().release(sim::CaptureSink::kPutMessageHold);
        });
    }
};

TEST_F(CaptureHeld, DisconnectWaitsForARunningDrain) {
    runMain([&] {
        build();
        sim::CaptureSink sink(&port.allocator());
        DMusStream* pStream = newStream(true);
        startHeldDrain(pStream, sink);
        EXPECT_EQ(pStream->DisconnectOutput(&sink), STATUS_SUCCESS);
        EXPECT_GE(nowMs(), 5.0);
        EXPECT_EQ(sink.count(), 2u) << "the drain finished into the sink it started with";
        pStream->Release();
    });
}

TEST_F(CaptureHeld, EnteringRunWaitsForARunningDrainBeforeItResetsTheQueue) {
    runMain([&] {
        build();
        sim::CaptureSink sink(&port.allocator());
        DMusStream* pStream = newStream(true);
        startHeldDrain(pStream, sink);
        pStream->SetState(KSSTATE_PAUSE);
        pStream->SetState(KSSTATE_RUN);
        EXPECT_GE(nowMs(), 5.0);
        EXPECT_EQ(pStream->mInQueue.fill(), 0u);
        EXPECT_EQ(sink.count(), 2u);
        pStream->DisconnectOutput(nullptr);
        pStream->Release();
    });
}

} // namespace
