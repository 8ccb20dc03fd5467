// The driver from load to removal on virtual time, through the simulated
// PnP manager and port class: the 2 IN x 3 OUT device's ports and their
// filters, MIDI round trips through a loopback device on every port that
// has both directions, stop and restart, surprise removal in the middle of
// streaming, and removal that leaves nothing behind (the fixture's leak
// check runs at the end of every test).
#include "DriverScenarioHarness.h"

#include "adapter/PortInstallation.h"
#include "adapter/USBMidiAdapterBase.h"
#include "dmus/FilterDescriptions.h"
#include "sim/kernel/DebugLog.h"
#include "sim/kernel/Pool.h"

#include <gtest/gtest.h>

#include <regex>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

} // namespace

TEST_F(DriverScenario, TwoInThreeOutDeviceGetsThreeNamedPortsWithTheirFilters) {
    runMain([&] {
        loadDriver();
        // The build's own date and time, as the compiler writes them
        // ("Nov  6 2012", "14:26:56"), on one complete line.
        const std::regex entryLine(
            R"(\*\*\* DriverEntry \(MIDI\) built:(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
            R"([ 1-3][0-9] [0-9]{4} - [0-2][0-9]:[0-5][0-9]:[0-6][0-9])");
        size_t logged = 0;
        for (const std::string& line : kernel().log().lines()) {
            logged += std::regex_match(line, entryLine) ? 1 : 0;
        }
        EXPECT_EQ(logged, 1u);
        auto pDevice = plug("midi-2in-3out.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        std::vector<sim::Subdevice> subdevices = pnp().device(pDevice->pdo())->subdevices();
        ASSERT_EQ(subdevices.size(), 3u);
        const PCFILTER_DESCRIPTOR* expected[] = {&FilterDescriptionBoth, &FilterDescriptionBoth,
                                                 &FilterDescriptionRender};
        for (ULONG n = 0; n < 3; ++n) {
            EXPECT_TRUE(subdevices[n].name == subdeviceName(n));
            EXPECT_EQ(subdevices[n].pPort->description(), expected[n]);
        }
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, MidiSentOnEveryPortComesBackOnTheSamePortsCapturePin) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-2in-3out.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        for (ULONG index = 0; index < 2; ++index) {
            SCOPED_TRACE(index);
            auto pCapture = runningPin(*pDevice, index, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
            auto pRender = runningPin(*pDevice, index, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
            ASSERT_TRUE(pCapture && pRender);
            const Bytes sent = {0x90, 0x40, 0x7F, 0x41, 0x7F, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7,
                                uint8_t(0xB0 + index), 0x07, 0x64};
            ASSERT_TRUE(pRender->pin().sendBytes(sent));
            sleepMs(50);
            // Running status comes back expanded; the SysEx in chunks of at
            // most three bytes.
            const Bytes expected = {0x90, 0x40, 0x7F, 0x90, 0x41, 0x7F, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7,
                                    uint8_t(0xB0 + index), 0x07, 0x64};
            EXPECT_EQ(pCapture->pin().sink().bytes(), expected);
            for (const auto& event : pCapture->pin().sink().events()) {
                EXPECT_LE(event.bytes.size(), 3u);
            }
            pRender->close();
            pCapture->close();
        }
        // Port 3 renders only: its render pin works, and it has no capture pin.
        auto pRender = runningPin(*pDevice, 2, kDMusRenderPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
        ASSERT_TRUE(pRender);
        ASSERT_TRUE(pRender->pin().sendBytes({0x92, 0x30, 0x40}));
        sleepMs(20);
        pRender->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, StopIsRefusedWhilePinsAreOpenThenTheDeviceRestartsAndStillCarriesMidi) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-1x1.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        auto pRender = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pRender);
        EXPECT_FALSE(NT_SUCCESS(pnp().stop(pDevice->pdo())));
        pRender->close();
        ASSERT_EQ(pnp().stop(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(pnp().device(pDevice->pdo())->subdevices().empty());
        EXPECT_EQ(*adapterSlot(pnp().device(pDevice->pdo())->fdo()), nullptr);
        // The restart comes without an AddDevice; later devices still arrive.
        ASSERT_EQ(pnp().start(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(gAddDeviceBusy, 0);
        auto pCapture = runningPin(*pDevice, 0, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
        pRender = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pCapture && pRender);
        ASSERT_TRUE(pRender->pin().sendBytes({0x80, 0x40, 0x00}));
        sleepMs(50);
        EXPECT_EQ(pCapture->pin().sink().bytes(), (Bytes{0x80, 0x40, 0x00}));
        auto pOther = plug("midi-1x1.desc");
        EXPECT_EQ(pnp().arrive(pOther->pdo()), STATUS_SUCCESS);
        pRender->close();
        pCapture->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().remove(pOther->pdo()), STATUS_SUCCESS);
    });
}

// A write that ignores its cancel is still at the bus when the device is
// stopped: the stop gives up on it, and the adapter it points into is kept
// rather than freed under the bus driver. Once the bus lets the write go,
// its completion frees the adapter, so the device leaves nothing behind
// (the fixture's leak check) although it was stopped with a transfer stuck.
TEST_F(DriverScenario, AdapterKeptAtStopForAWriteThatIgnoredItsCancelIsFreedWhenTheWriteComesBack) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-1x1.desc");
        pDevice->faults().add(
            {.kind = sim::UsbRequestKind::BulkOut, .action = sim::UsbFaultAction::IgnoreCancel, .count = 1});
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        USBMidiAdapterBase* pAdapter = *adapterSlot(pnp().device(pDevice->pdo())->fdo());
        ASSERT_NE(pAdapter, nullptr);
        auto pRender = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pRender);
        ASSERT_TRUE(pRender->pin().sendBytes({0x90, 0x40, 0x7F}));
        sleepMs(50);
        ASSERT_TRUE(pDevice->urbs(sim::UsbRequestKind::BulkOut).empty()) << "the write is not held at the bus";
        pRender->close();
        ASSERT_EQ(pnp().stop(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(*adapterSlot(pnp().device(pDevice->pdo())->fdo()), nullptr);
        EXPECT_TRUE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
            << "the adapter was freed while the bus driver still holds its write";
        EXPECT_EQ(pDevice->releaseHeld(), 1u);
        sleepMs(10);
        EXPECT_FALSE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
            << "the adapter is still allocated after its last write came back";
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}
