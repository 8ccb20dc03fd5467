// The adapter on the simulated USB bus, on virtual time: a loopback device
// (what goes out on cable n comes back on cable n) set up by the adapter's
// own discovery, render packets offered through the encoders' sink, and the
// capture stream's queue read back; then the bus's fault plans for writes
// that complete inside the submission, reads that fail for a while, and a
// device that goes away; an IN endpoint too small to read; and teardown
// that leaves nothing behind.
#include "support/EngineHarness.h"
#include "support/UsbTestDevices.h"

#include "dmus/DMusStream.h"
#include "midi/MidiPacket.h"
#include "sim/usb/UsbDevice.h"

#include <gtest/gtest.h>

using namespace txq7test;

namespace {

// The wait blocks the calling thread, and that gives the simulated bus its chance to complete
// transfers. A test therefore sleeps between offering packets and checking what became of them.
void sleepFor(int64_t ms) {
    LARGE_INTEGER delay = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// The adapter is built on raw pool memory with no constructor run, so init has to give every field
// its first value before anything else touches the object. Each test ends the adapter's life with
// release() and does not use the pointer after that.
USBMidiAdapterBase* startAdapter(PDEVICE_OBJECT pdo) {
    auto* pAdapter = static_cast<USBMidiAdapterBase*>(ExAllocatePool(NonPagedPool, sizeof(USBMidiAdapterBase)));
    pAdapter->init(pdo);
    return pAdapter;
}

} // namespace

using AdapterOnBus = KernelTest;

TEST_F(AdapterOnBus, RenderPacketsComeBackThroughALoopbackDeviceInOrder) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        USBMidiAdapterBase* pAdapter = startAdapter(device.pdo());
        ASSERT_NE(pAdapter->mInPipe.PipeHandle, nullptr);
        ASSERT_NE(pAdapter->mOutPipe.PipeHandle, nullptr);
        DMusStream* pCapture = newTestStream(0, true);
        DMusStream* pRender = newTestStream(0, false);
        // The capture stream goes in before anything is sent: input that finds no capture stream
        // for its port is dropped, so an early echo would be lost.
        pAdapter->registerStream(pCapture);
        pAdapter->registerStream(pRender);
        // The bytes are kept as one string in sending order, so the single comparison below
        // catches a lost, repeated or reordered packet.
        const std::vector<uint8_t> expected = sendNotePacketsWaiting(pAdapter, pRender, 0, 600);
        sleepFor(100);
        EXPECT_EQ(takeReceived(pCapture), expected);
        EXPECT_EQ(pAdapter->mOutBusy, 0);
        // An idle adapter keeps three reads at the bus, because each read that completes is
        // replaced.
        EXPECT_EQ(pAdapter->mInPending, 3);
        pAdapter->unregisterStream(pCapture);
        pAdapter->unregisterStream(pRender);
        // Unregistering the last stream does not stop input; the reads stay at the bus until
        // release takes them back. That is why the pending count is checked only after this call.
        pAdapter->release();
        EXPECT_EQ(device.pendingCount(), 0u) << "teardown cancelled and drained every read";
        freeTestStream(pCapture);
        freeTestStream(pRender);
    });
}

TEST_F(AdapterOnBus, WritesCompletingInlineStillCarryEveryPacket) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        // With this plan a write's completion routine runs before the submitting call has
        // returned, so the output side is entered again from within its own submission.
        device.faults().add({.kind = sim::UsbRequestKind::BulkOut, .action = sim::UsbFaultAction::CompleteInline});
        USBMidiAdapterBase* pAdapter = startAdapter(device.pdo());
        DMusStream* pCapture = newTestStream(0, true);
        DMusStream* pRender = newTestStream(0, false);
        pAdapter->registerStream(pCapture);
        pAdapter->registerStream(pRender);
        std::vector<uint8_t> expected;
        for (uint32_t n = 0; n < 200; ++n) {
            // Each packet must be accepted at the first offer; there is no waiting and offering
            // again here, unlike in the eight-cable test.
            ASSERT_TRUE(sendNotePacket(pAdapter, pRender, n));
            auto packet = notePacket(0, n);
            expected.insert(expected.end(), packet.begin(), packet.end());
        }
        sleepFor(100);
        EXPECT_EQ(takeReceived(pCapture), expected);
        pAdapter->unregisterStream(pCapture);
        pAdapter->unregisterStream(pRender);
        pAdapter->release();
        freeTestStream(pCapture);
        freeTestStream(pRender);
    });
}

TEST_F(AdapterOnBus, UnpluggedDeviceEndsInputAndTeardownWaitsForNothing) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        USBMidiAdapterBase* pAdapter = startAdapter(device.pdo());
        DMusStream* pRender = newTestStream(0, false);
        // A render stream is enough to start the reads, since registration in either direction
        // does so. The unplugged device thus has reads to fail.
        pAdapter->registerStream(pRender);
        sleepFor(5);
        device.unplug();
        sleepFor(5);
        EXPECT_EQ(pAdapter->mInPending, 0) << "reads that found the device gone are not replaced";
        // Acceptance only means that the packet was taken for sending. That the device is gone
        // shows later, when the write fails.
        EXPECT_TRUE(sendNotePacket(pAdapter, pRender, 1));
        sleepFor(5);
        EXPECT_EQ(pAdapter->mOutBusy, 0) << "the failed write ended the output side";
        pAdapter->unregisterStream(pRender);
        const double before = nowMs();
        pAdapter->release();
        // Exact equality works because virtual time advances only while something waits: with no
        // read or write outstanding, release must not sleep even once.
        EXPECT_EQ(nowMs(), before);
        freeTestStream(pRender);
    });
}

// The device's IN endpoint fails its reads for a while (pended or at once,
// a device that stops answering), then answers again: a packet sent out
// comes back to the capture stream, which stayed open all along.
struct GlitchCase {
    // Becomes part of the test's name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
    const char* name;
    // True lets the read pend before it fails; false fails it during submission.
    bool pend;
};

class InputGlitch : public KernelTest, public ::testing::WithParamInterface<GlitchCase> {};

TEST_P(InputGlitch, CaptureHearsTheDeviceAgainAfterItsReadsFailed) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        // The plan is in place before registration submits the first reads, so those already fail.
        // With three reads in flight, 12 failures amount to four rounds, with a back-off before
        // the replacements.
        device.faults().add({.kind = sim::UsbRequestKind::BulkIn,
                             .action = sim::UsbFaultAction::Fail,
                             .count = 12,
                             .pend = GetParam().pend});
        USBMidiAdapterBase* pAdapter = startAdapter(device.pdo());
        DMusStream* pCapture = newTestStream(0, true);
        DMusStream* pRender = newTestStream(0, false);
        pAdapter->registerStream(pCapture);
        pAdapter->registerStream(pRender);
        // Long enough for all the back-offs between failing rounds, which grow as failures repeat.
        sleepFor(1000);
        // Exactly 12 hits show that the plan was used up, so the reads now in flight are ones the
        // device can answer.
        EXPECT_EQ(device.faults().hits(sim::UsbRequestKind::BulkIn, sim::UsbFaultAction::Fail), 12u);
        EXPECT_EQ(pAdapter->mInPending, 3) << "three reads in flight again";
        ASSERT_TRUE(sendNotePacket(pAdapter, pRender, 7));
        sleepFor(100);
        EXPECT_EQ(takeReceived(pCapture), notePacket(0, 7));
        pAdapter->unregisterStream(pCapture);
        pAdapter->unregisterStream(pRender);
        pAdapter->release();
        freeTestStream(pCapture);
        freeTestStream(pRender);
    });
}

INSTANTIATE_TEST_SUITE_P(Reads, InputGlitch,
                         ::testing::Values(GlitchCase{"FailingAfterPending", true}, GlitchCase{"FailingAtOnce", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An IN endpoint whose wMaxPacketSize is 0: were it read, every read would
// complete empty at once and be armed again, and the clock would never
// move. No read is made, time goes on, and output still works.
TEST_F(AdapterOnBus, ZeroSizeInEndpointIsNeverReadAndOutputStillGoesOut) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1-zero-size-in.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        USBMidiAdapterBase* pAdapter = startAdapter(device.pdo());
        // The port is not offered for capture, although the device has an IN endpoint.
        EXPECT_FALSE(pAdapter->hasCapturePort(0));
        EXPECT_TRUE(pAdapter->hasRenderPort(0));
        DMusStream* pCapture = newTestStream(0, true);
        DMusStream* pRender = newTestStream(0, false);
        // Registered all the same, to show that even a capture stream starts no read on this
        // endpoint.
        pAdapter->registerStream(pCapture);
        pAdapter->registerStream(pRender);
        const double before = nowMs();
        sleepFor(50);
        EXPECT_GT(nowMs(), before);
        ASSERT_TRUE(sendNotePacket(pAdapter, pRender, 3));
        sleepFor(50);
        EXPECT_TRUE(device.urbs(sim::UsbRequestKind::BulkIn).empty());
        const auto writes = device.urbs(sim::UsbRequestKind::BulkOut);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].bytes, notePacket(0, 3));
        pAdapter->unregisterStream(pCapture);
        pAdapter->unregisterStream(pRender);
        pAdapter->release();
        freeTestStream(pCapture);
        freeTestStream(pRender);
    });
}

TEST_F(AdapterOnBus, EightCablesLoopBackEachToItsOwnPortInOrder) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-8x8.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        USBMidiAdapterBase* pAdapter = startAdapter(device.pdo());
        ASSERT_EQ(pAdapter->mNumInCables, kPortsMax);
        ASSERT_EQ(pAdapter->mNumOutCables, kPortsMax);
        std::vector<DMusStream*> captures, renders;
        for (ULONG port = 0; port < kPortsMax; ++port) {
            captures.push_back(newTestStream(port, true));
            renders.push_back(newTestStream(port, false));
            pAdapter->registerStream(captures.back());
            pAdapter->registerStream(renders.back());
        }
        std::vector<std::vector<uint8_t>> expected(kPortsMax);
        for (uint32_t n = 0; n < 300; ++n) {
            // Uneven traffic: port p sends on every (p + 1)-th round.
            for (ULONG port = 0; port < kPortsMax; ++port) {
                // In round 6, for example, ports 0, 1, 2 and 5 send, as 1, 2, 3 and 6 divide 6.
                // Over 300 rounds port 0 sends 300 packets and port 7 sends 38 (rounds 0, 8, up to
                // 296).
                if (n % (port + 1) != 0) {
                    continue;
                }
                while (!sendNotePacket(pAdapter, renders[port], n)) {
                    // A refused packet is offered again with the same number. The sleep is needed:
                    // without it virtual time would stand still, no write would finish and no room
                    // would come free.
                    sleepFor(1);
                }
                // Recorded only after acceptance, so refused offers leave no duplicates in the
                // expected bytes.
                auto packet = notePacket(port, n);
                expected[port].insert(expected[port].end(), packet.begin(), packet.end());
            }
        }
        sleepFor(200);
        for (ULONG port = 0; port < kPortsMax; ++port) {
            EXPECT_EQ(takeReceived(captures[port]), expected[port]) << "port " << port;
            // Unregistering comes before freeing, as the adapter may still deliver to a registered
            // stream, and its reads run on until release below.
            pAdapter->unregisterStream(captures[port]);
            pAdapter->unregisterStream(renders[port]);
            freeTestStream(captures[port]);
            freeTestStream(renders[port]);
        }
        // Checks the whole run's writes: however much traffic the eight ports queue up, no single
        // transfer may exceed the limit.
        for (const sim::UrbRecord& urb : device.urbs(sim::UsbRequestKind::BulkOut)) {
            EXPECT_LE(urb.bytes.size(), size_t(kTransferBytesMax));
        }
        pAdapter->release();
    });
}
