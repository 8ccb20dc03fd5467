// The whole driver on real threads (label concurrency, run under
// ThreadSanitizer): an 8x8 loopback device with 16 render and 16 capture
// pins on every port, one sending thread per render pin, all at once, with
// bounded traffic. The oracle: each capture pin of a port receives exactly
// the messages its cable carried, every render pin's in its own order, and
// all capture pins of a port see them in the same order; every accepted
// render event comes back to the allocator once (the port checks on its way
// out), and removal leaves nothing (the fixture's leak check). Then the same
// with bulk endpoints that stall now and then.
#include "support/KernelFixture.h"
#include "support/UsbTestDevices.h"

#include "adapter/DriverEntry.h"
#include "midi/Limits.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PnpManager.h"
#include "sim/portcls/PortPin.h"
#include "sim/usb/UsbDevice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace txq7test;

namespace {

constexpr int kMessagesPerStream = 12;
constexpr ULONG kCapturePin = 4;
constexpr ULONG kRenderPin = 0;

class DriverEndToEnd : public RealTimeKernelTest {
protected:
    void SetUp() override {
        RealTimeKernelTest::SetUp();
        gPendingPdo = nullptr;
        gAddDeviceBusy = 0;
    }
};

void sleepMs(int64_t ms) {
    LARGE_INTEGER delay = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

std::u16string nameOf(ULONG port) { return u"CORVELLAN_TXQ7" + std::u16string(1, char16_t(u'1' + port)); }

} // namespace

TEST_F(DriverEndToEnd, EightByEightDeviceWithSixteenStreamsEachWayOnEveryPortAccountsForEveryEvent) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&DriverEntry), STATUS_SUCCESS);
        auto pDevice = std::make_unique<sim::UsbDevice>(kernel(), testDescriptorFile("midi-8x8.desc"),
                                                        std::make_unique<sim::UsbLoopbackDevice>());
        ASSERT_EQ(pnp.arrive(pDevice->pdo()), STATUS_SUCCESS);
        std::vector<std::unique_ptr<sim::PortPin>> captures;
        std::vector<std::unique_ptr<sim::PortPin>> renders;
        for (ULONG port = 0; port < kPortsMax; ++port) {
            sim::DMusPort* pPort = pnp.findPort(pDevice->pdo(), nameOf(port));
            ASSERT_NE(pPort, nullptr);
            for (ULONG n = 0; n < kStreamsPerPortMax; ++n) {
                std::unique_ptr<sim::PortPin> pCapture, pRender;
                ASSERT_EQ(pPort->openPin(kCapturePin, KSDATAFORMAT_SUBTYPE_MIDI, &pCapture), STATUS_SUCCESS);
                ASSERT_EQ(pPort->openPin(kRenderPin, KSDATAFORMAT_SUBTYPE_MIDI, &pRender), STATUS_SUCCESS);
                pCapture->pin().setState(KSSTATE_RUN);
                pRender->pin().setState(KSSTATE_RUN);
                captures.push_back(std::move(pCapture));
                renders.push_back(std::move(pRender));
            }
        }
        // Render pin n of a port sends note n with velocities 1, 2, ...: its
        // own order can be read back from every capture pin of the port.
        std::vector<sim::ThreadId> senders;
        for (size_t r = 0; r < renders.size(); ++r) {
            senders.push_back(scheduler().spawn("sender", [&, r] {
                const uint8_t note = uint8_t(r % kStreamsPerPortMax);
                for (int v = 1; v <= kMessagesPerStream; ++v) {
                    const std::vector<uint8_t> message = {0x90, note, uint8_t(v)};
                    for (int tries = 0; !renders[r]->pin().sendBytes(message); ++tries) {
                        ASSERT_LT(tries, 1000);
                        sleepMs(1);
                    }
                }
            }));
        }
        for (sim::ThreadId thread : senders) {
            scheduler().join(thread);
        }
        const size_t expectedEvents = size_t(kStreamsPerPortMax) * kMessagesPerStream;
        for (int tries = 0; tries < 2000; ++tries) {
            bool all = true;
            for (auto& pCapture : captures) {
                all = all && pCapture->pin().sink().events().size() >= expectedEvents;
            }
            if (all) {
                break;
            }
            sleepMs(5);
        }
        for (ULONG port = 0; port < kPortsMax; ++port) {
            SCOPED_TRACE(port);
            const std::vector<uint8_t> first = captures[port * kStreamsPerPortMax]->pin().sink().bytes();
            // Running status is expanded: every message arrives whole.
            ASSERT_EQ(first.size(), expectedEvents * 3);
            std::map<uint8_t, int> lastVelocity;
            for (size_t at = 0; at < first.size(); at += 3) {
                EXPECT_EQ(first[at], 0x90);
                EXPECT_EQ(first[at + 2], lastVelocity[first[at + 1]] + 1);
                lastVelocity[first[at + 1]] = first[at + 2];
            }
            for (ULONG n = 1; n < kStreamsPerPortMax; ++n) {
                EXPECT_TRUE(captures[port * kStreamsPerPortMax + n]->pin().sink().bytes() == first);
            }
        }
        for (auto& pPin : renders) {
            pPin->close();
        }
        for (auto& pPin : captures) {
            pPin->close();
        }
        EXPECT_EQ(pnp.remove(pDevice->pdo()), STATUS_SUCCESS);
        pDevice.reset();
        pnp.unloadDriver();
    });
}

// Stalled pipes on real threads: a loopback device whose bulk endpoints
// stall now and then while two render pins send from threads of their own,
// so resets run on worker threads while completions, pumps and senders run
// on others. The stalls stay within the driver's bound, so nothing may be
// lost: the capture pin receives every message of each sender, in that
// sender's order. Removal afterwards leaves nothing behind (the fixture's
// leak check, and the verifier's check that no work item outlives the
// device object).
constexpr int kMessagesPerStalledSender = 120; // velocities stay data bytes

TEST_F(DriverEndToEnd, StallsWithinTheBoundLoseNothingOnRealThreads) {
    runMain([&] {
        sim::PnpManager pnp(kernel());
        ASSERT_EQ(pnp.loadDriver(&DriverEntry), STATUS_SUCCESS);
        auto pDevice = std::make_unique<sim::UsbDevice>(kernel(), testDescriptorFile("midi-1x1.desc"),
                                                        std::make_unique<sim::UsbLoopbackDevice>());
        // Three stalls each way, apart: good transfers come in between, so
        // the bound is never passed.
        constexpr uint32_t kStallAt[] = {2, 6, 11};
        for (sim::UsbRequestKind kind : {sim::UsbRequestKind::BulkOut, sim::UsbRequestKind::BulkIn}) {
            for (uint32_t at : kStallAt) {
                pDevice->faults().add({.kind = kind, .action = sim::UsbFaultAction::Stall, .skip = at, .count = 1});
            }
        }
        ASSERT_EQ(pnp.arrive(pDevice->pdo()), STATUS_SUCCESS);
        sim::DMusPort* pPort = pnp.findPort(pDevice->pdo(), u"CORVELLAN_TXQ71");
        ASSERT_NE(pPort, nullptr);
        std::unique_ptr<sim::PortPin> pCapture;
        ASSERT_EQ(pPort->openPin(kCapturePin, KSDATAFORMAT_SUBTYPE_MIDI, &pCapture), STATUS_SUCCESS);
        pCapture->pin().setState(KSSTATE_RUN);
        std::vector<std::unique_ptr<sim::PortPin>> renders(2);
        for (auto& pRender : renders) {
            ASSERT_EQ(pPort->openPin(kRenderPin, KSDATAFORMAT_SUBTYPE_MIDI, &pRender), STATUS_SUCCESS);
            pRender->pin().setState(KSSTATE_RUN);
        }
        // Sender r sends note r with velocities 1, 2, ...
        std::vector<sim::ThreadId> senders;
        for (size_t r = 0; r < renders.size(); ++r) {
            senders.push_back(scheduler().spawn("sender", [&, r] {
                for (int v = 1; v <= kMessagesPerStalledSender; ++v) {
                    const std::vector<uint8_t> message = {0x90, uint8_t(r), uint8_t(v)};
                    for (int tries = 0; !renders[r]->pin().sendBytes(message); ++tries) {
                        ASSERT_LT(tries, 1000);
                        sleepMs(1);
                    }
                    if (v % 10 == 0) {
                        sleepMs(1);
                    }
                }
            }));
        }
        for (sim::ThreadId thread : senders) {
            scheduler().join(thread);
        }
        const size_t expected = renders.size() * kMessagesPerStalledSender * 3;
        for (int tries = 0; tries < 2000 && pCapture->pin().sink().bytes().size() < expected; ++tries) {
            sleepMs(5);
        }
        const std::vector<uint8_t> received = pCapture->pin().sink().bytes();
        ASSERT_EQ(received.size(), expected);
        std::map<uint8_t, int> lastVelocity;
        for (size_t at = 0; at < received.size(); at += 3) {
            EXPECT_EQ(received[at], 0x90);
            EXPECT_EQ(received[at + 2], lastVelocity[received[at + 1]] + 1);
            lastVelocity[received[at + 1]] = received[at + 2];
        }
        // How many transfers there were depends on the threads' timing; the
        // first stalls each way always come.
        EXPECT_GE(pDevice->faults().hits(sim::UsbRequestKind::BulkOut, sim::UsbFaultAction::Stall), 1u);
        EXPECT_GE(pDevice->faults().hits(sim::UsbRequestKind::BulkIn, sim::UsbFaultAction::Stall), 1u);
        for (auto& pRender : renders) {
            pRender->close();
        }
        pCapture->close();
        EXPECT_EQ(pnp.remove(pDevice->pdo()), STATUS_SUCCESS);
        pDevice.reset();
        pnp.unloadDriver();
    });
}
