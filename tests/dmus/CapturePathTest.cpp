// The capture path from received packets to the application, on the
// simulated port: DMusStream::onUSBDataArrived queues and notifies, the
// port's service group wakes the pin of that stream only, the pin's DPC calls
// PutMessage(NULL), and the decoder delivers events stamped with the master
// clock to the application's sink. The stream here has only the capture
// branch of PutMessage; two streams show that a notification reaches the
// notifying one alone.
#include "dmus/DMusStream.h"

#include "support/KernelFixture.h"

#include "sim/portcls/DMusPin.h"
#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

// A capture stream whose PutMessage is the capture branch alone.
class CaptureOnlyStream final : public DMusStream {
public:
    CaptureOnlyStream(sim::DMusPort& port, PSERVICEGROUP pServiceGroup) {
        mState = KSSTATE_STOP;
        mpMiniport = nullptr;
        mpAdapter = nullptr;
        mPortIndex = 0;
        mIsCapture = 1;
        mpAllocatorMXF = &port.allocator();
        mpSinkMXF = mpAllocatorMXF;
        mpMasterClock = &port.clock();
        mpPort = &port;
        mpServiceGroup = pServiceGroup;
        mRegistered = 0;
        mInDrainBusy = 0;
        resetCaptureDecoder();
    }
    static void* operator new(size_t bytes) { return ::operator new(bytes); }
    static void operator delete(void* p) { ::operator delete(p); }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppInterface) override {
        *ppInterface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--references); }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override {
        if (state == KSSTATE_RUN && mState != KSSTATE_RUN) {
            resetCaptureDecoder();
        }
        mState = state;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT) override {
        ++putCalls;
        if (mpAllocatorMXF != nullptr) {
            drainInQueue();
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF pSink) override {
        mpSinkMXF = pSink;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF) override {
        mpSinkMXF = mpAllocatorMXF;
        return STATUS_SUCCESS;
    }

    int references = 1;
    int putCalls = 0;
};

class CapturePathTest : public KernelTest {
protected:
    void TearDown() override {
        port.checkAtEnd();
        KernelTest::TearDown();
    }

    sim::DMusPort port;
};

} // namespace

TEST_F(CapturePathTest, ReceivedPacketsReachTheNotifyingStreamsSinkWithTheirTimes) {
    runMain([&] {
        PSERVICEGROUP pGroupA = nullptr, pGroupB = nullptr;
        ASSERT_EQ(PcNewServiceGroup(&pGroupA, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcNewServiceGroup(&pGroupB, nullptr), STATUS_SUCCESS);
        auto streamA = std::make_unique<CaptureOnlyStream>(port, pGroupA);
        auto streamB = std::make_unique<CaptureOnlyStream>(port, pGroupB);
        // Each pin gets its own reference on the group, as NewStream hands
        // one out with the stream.
        pGroupA->AddRef();
        pGroupB->AddRef();
        sim::DMusPin pinA(port, streamA.get(), pGroupA, true);
        sim::DMusPin pinB(port, streamB.get(), pGroupB, true);
        pinA.setState(KSSTATE_RUN);
        pinB.setState(KSSTATE_RUN);

        LARGE_INTEGER wait = relativeMs(2);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        const UCHAR packets[] = {0x09, 0x90, 0x3C, 0x40, 0x0F, 0xF8, 0x00, 0x00};
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { streamA->onUSBDataArrived(packets, sizeof packets); });
        wait = relativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);

        auto events = pinA.sink().events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].bytes, (Bytes{0x90, 0x3C, 0x40}));
        EXPECT_EQ(events[1].bytes, (Bytes{0xF8}));
        EXPECT_EQ(events[0].presTime100ns, 20'000) << "stamped when decoded, 2 ms into the run";
        EXPECT_EQ(pinA.serviceCalls(), 1u);
        EXPECT_EQ(streamA->putCalls, 1);
        EXPECT_EQ(streamB->putCalls, 0) << "the other stream is not called";
        EXPECT_EQ(pinB.sink().count(), 0u);

        pinA.close();
        pinB.close();
        pGroupA->Release();
        pGroupB->Release();
    });
}
