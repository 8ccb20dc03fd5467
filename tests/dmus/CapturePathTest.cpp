// The capture path from received packets to the application, on the
// simulated port: DMusStream::onUSBDataArrived queues and notifies, the
// port's service group wakes the pin of that stream only, the pin's DPC calls
// PutMessage(NULL), and the decoder delivers events stamped with the master
// clock to the application's sink. Two streams show that a notification
// reaches the notifying one alone.
#include "dmus/DMusStream.h"

#include "support/KernelFixture.h"

#include "sim/portcls/DMusPin.h"
#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <vector>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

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
        // Made as NewStream makes them: the pin gets the stream's only
        // reference and one reference on its service group.
        auto* streamA = new DMusStream(nullptr, nullptr, 0, 0, TRUE, &port.allocator(), &port, &port.clock());
        auto* streamB = new DMusStream(nullptr, nullptr, 0, 0, TRUE, &port.allocator(), &port, &port.clock());
        ASSERT_NE(streamA->mpServiceGroup, nullptr);
        ASSERT_NE(streamB->mpServiceGroup, nullptr);
        streamA->AddRef();
        streamB->AddRef();
        streamA->mpServiceGroup->AddRef();
        streamB->mpServiceGroup->AddRef();
        sim::DMusPin pinA(port, streamA, streamA->mpServiceGroup, true);
        sim::DMusPin pinB(port, streamB, streamB->mpServiceGroup, true);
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
        EXPECT_EQ(pinB.serviceCalls(), 0u) << "the other stream is not called";
        EXPECT_EQ(pinB.sink().count(), 0u);

        pinA.close();
        pinB.close(); // the streams' last references
    });
}
