// MIDI through the whole driver on virtual time: System Exclusive
// arbitration between two render streams of one port, back-pressure from a
// device draining at the 5-pin MIDI rate (the render retry holds the rest
// and nothing is lost), surprise removal in the middle of streaming in both
// directions, and a start that fails because a port cannot be installed.
// Every test ends with the fixture's leak check, and each port checks on
// its way out that every event of its allocator came back.
#include "DriverScenarioHarness.h"

#include "dmus/DMusMiniport.h"
#include "sim/kernel/Pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

// Note-ons of one channel, three bytes each, written into storage sized once:
// appending an initializer list to a growing vector sends GCC 12 at -O3 down
// a reallocation path it misreads as an overflow, where single appends into
// reserved room give it nothing to misread.
Bytes notes(uint8_t channel, int count, int first = 0) {
    Bytes bytes;
    bytes.reserve(size_t(count) * 3);
    for (int n = first; n < first + count; ++n) {
        bytes.push_back(uint8_t(0x90 | channel));
        bytes.push_back(uint8_t(n & 0x7F));
        bytes.push_back(uint8_t(1 + n % 100));
    }
    return bytes;
}

// Sends in batches, waiting for the allocator when it runs dry.
void sendAll(sim::PortPin& pin, const Bytes& bytes, size_t batch, const std::function<void(int64_t)>& sleep) {
    for (size_t at = 0; at < bytes.size(); at += batch) {
        Bytes part(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + batch));
        int tries = 0;
        while (!pin.pin().sendBytes(part)) {
            ASSERT_LT(++tries, 10000);
            sleep(10);
        }
    }
}

} // namespace

TEST_F(DriverScenario, SysExOfOneRenderStreamIsNotInterleavedWithAnotherStreamsMessages) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-1x1.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        auto pCapture = runningPin(*pDevice, 0, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
        auto pSysEx = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        auto pNotes = runningPin(*pDevice, 0, kDMusRenderPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
        ASSERT_TRUE(pCapture && pSysEx && pNotes);
        Bytes head = {0xF0};
        for (int n = 0; n < 200; ++n) {
            head.push_back(uint8_t(n & 0x7F));
        }
        const Bytes tail = {0x11, 0x22, 0x33, 0xF7};
        ASSERT_TRUE(pSysEx->pin().sendBytes(head));
        ASSERT_TRUE(pNotes->pin().sendBytes(notes(3, 4)));
        sleepMs(5);
        ASSERT_TRUE(pSysEx->pin().sendBytes(tail));
        sleepMs(300);
        Bytes expectedSysEx = head;
        expectedSysEx.insert(expectedSysEx.end(), tail.begin(), tail.end());
        const Bytes received = pCapture->pin().sink().bytes();
        ASSERT_EQ(received.size(), expectedSysEx.size() + notes(3, 4).size());
        // The SysEx arrives whole, and the notes only outside it.
        const auto start = std::find(received.begin(), received.end(), uint8_t(0xF0));
        ASSERT_NE(start, received.end());
        EXPECT_EQ(Bytes(start, start + expectedSysEx.size()), expectedSysEx);
        Bytes others(received.begin(), start);
        others.insert(others.end(), start + expectedSysEx.size(), received.end());
        EXPECT_EQ(others, notes(3, 4));
        pNotes->close();
        pSysEx->close();
        pCapture->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, SlowDeviceHoldsBackRenderStreamsAndNothingIsLost) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-1x1.desc", std::make_unique<sim::UsbDinPortsDevice>());
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        auto pRender = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pRender);
        // More packets than the port's 32 KiB output queue holds.
        const Bytes sent = notes(0, 9000);
        sendAll(*pRender, sent, 600, [this](int64_t ms) { sleepMs(ms); });
        // Sending returned long before the device could take it all.
        const double sentAtMs = nowMs();
        EXPECT_LT(sentAtMs, 2000.0);
        sleepMs(12000);
        const std::vector<sim::DinByte> din = pDevice->modelAs<sim::UsbDinPortsDevice>().sent(0);
        Bytes wire;
        for (const sim::DinByte& b : din) {
            wire.push_back(b.byte);
        }
        EXPECT_EQ(wire.size(), sent.size());
        EXPECT_TRUE(wire == sent);
        // At 3,125 bytes per second the last byte leaves about 8.6 s after
        // the first.
        ASSERT_FALSE(din.empty());
        EXPECT_GT(double(din.back().time100ns - din.front().time100ns) / 10'000.0, 8000.0);
        EXPECT_EQ(port(*pDevice, 0)->allocator().eventsOut(), 0u);
        pRender->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, SurpriseRemovalWhileStreamingBothWaysLeavesNothingBehind) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-2in-3out.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        std::vector<std::unique_ptr<sim::PortPin>> pins;
        for (ULONG index = 0; index < 2; ++index) {
            pins.push_back(runningPin(*pDevice, index, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI));
            pins.push_back(runningPin(*pDevice, index, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI));
        }
        for (auto& pPin : pins) {
            ASSERT_TRUE(pPin);
        }
        for (int round = 0; round < 5; ++round) {
            pins[1]->pin().sendBytes(notes(0, 300, round * 300));
            pins[3]->pin().sendBytes(notes(1, 300, round * 300));
            pDevice->deliverIn(Bytes{0x09, 0x90, 0x10, 0x20, 0x19, 0x90, 0x11, 0x21});
            sleepMs(2);
        }
        EXPECT_EQ(pnp().surpriseRemove(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(pDevice->unplugged());
        // Applications go on sending for a while before they close.
        pins[1]->pin().sendBytes(notes(0, 50));
        sleepMs(200);
        for (auto& pPin : pins) {
            pPin->close();
        }
        for (ULONG index = 0; index < 2; ++index) {
            EXPECT_EQ(port(*pDevice, index)->allocator().eventsOut(), 0u);
        }
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().device(pDevice->pdo()), nullptr);
    });
}

TEST_F(DriverScenario, StartThatCannotInstallAPortFailsAndTheRemovalTakesDownWhatWasMade) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-2in-3out.desc");
        kernel().pool().failAllocationsOfSize(sizeof(DMusMiniport));
        EXPECT_EQ(pnp().arrive(pDevice->pdo()), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(pnp().device(pDevice->pdo()), nullptr);
        kernel().pool().clearFaults();
        EXPECT_EQ(gAddDeviceBusy, 0);
        // The device that arrives next is admitted and starts.
        auto pOther = plug("midi-1x1.desc");
        EXPECT_EQ(pnp().arrive(pOther->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().remove(pOther->pdo()), STATUS_SUCCESS);
    });
}

// Through the whole driver, on the functional device object the port class
// made: the OUT endpoint stalls in the middle of a song and the IN endpoint
// stalls once; each pipe is reset and the whole song still comes back in
// loopback, in order. Removal afterwards leaves no work item behind the
// device object (the verifier would record one).
TEST_F(DriverScenario, SongThroughStalledPipesComesBackWhole) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-1x1.desc");
        pDevice->faults().add(
            {.kind = sim::UsbRequestKind::BulkOut, .action = sim::UsbFaultAction::Stall, .skip = 5, .count = 1});
        pDevice->faults().add(
            {.kind = sim::UsbRequestKind::BulkIn, .action = sim::UsbFaultAction::Stall, .skip = 2, .count = 1});
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        auto pCapture = runningPin(*pDevice, 0, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
        auto pRender = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pCapture && pRender);
        const Bytes song = notes(2, 400);
        for (size_t at = 0; at < song.size(); at += 30) {
            sendAll(*pRender, Bytes(song.begin() + at, song.begin() + std::min(song.size(), at + 30)), 30,
                    [&](int64_t ms) { sleepMs(ms); });
            sleepMs(2);
        }
        sleepMs(300);
        EXPECT_EQ(pDevice->faults().hits(sim::UsbRequestKind::BulkOut, sim::UsbFaultAction::Stall), 1u);
        EXPECT_EQ(pDevice->faults().hits(sim::UsbRequestKind::BulkIn, sim::UsbFaultAction::Stall), 1u);
        EXPECT_EQ(pDevice->urbs(sim::UsbRequestKind::ResetPipe).size(), 2u);
        EXPECT_EQ(pCapture->pin().sink().bytes(), song);
        pRender->close();
        pCapture->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}
