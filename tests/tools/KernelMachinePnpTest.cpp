// The machine's Plug and Play in the middle of a run, on the real driver in
// loopback: a device that vanishes under open, streaming pins (every
// request from then on fails with the gone statuses, the application goes
// on using its pins until it closes them, REMOVE comes last), a stop asked
// for while pins are open and again once they closed (the device comes back
// and streams), and a second device removed while the first streams. Each
// ends with nothing left behind and every event handed back once.
#include "machine/DeviceBuilder.h"
#include "machine/KernelMachine.h"
#include "sim/usb/UsbDevice.h"

#include <gtest/gtest.h>

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kNoteOn{0x90, 0x3C, 0x40};
const Bytes kNoteOff{0x80, 0x3C, 0x00};
constexpr int64_t kSettleNs = 1'000'000'000;

struct Pins {
    uint32_t render = ~0u;
    uint32_t capture = ~0u;
};

Pins runningPins(KernelMachine& machine, uint32_t port) {
    Pins pins{machine.openStream(port, false), machine.openStream(port, true)};
    EXPECT_NE(pins.render, ~0u);
    EXPECT_NE(pins.capture, ~0u);
    machine.setStreamState(pins.render, KSSTATE_RUN);
    machine.setStreamState(pins.capture, KSSTATE_RUN);
    return pins;
}

void startDefault(KernelMachine& machine) {
    ProbeResult probe;
    std::string error;
    ASSERT_TRUE(machine.start(buildMidiDevice(DeviceShape{}), DeviceModel::Loopback, probe, error)) << error;
    ASSERT_TRUE(probe.started);
}

void expectNothingLeft(KernelMachine& machine) {
    machine.finish(kSettleNs);
    EXPECT_EQ(machine.verifierRecords(), std::vector<std::string>{});
    EXPECT_EQ(machine.accountingFault(), "");
}

// Every bulk transfer that ended at or after the moment the device went
// failed as gone, or as aborted when it was pending then and the stack
// aborts; counts those submitted from that moment on.
size_t expectGoneFrom(const std::vector<CapturedTransfer>& transfers, int64_t goneNs, TransferStatus pending) {
    size_t later = 0;
    for (const CapturedTransfer& transfer : transfers) {
        if (transfer.kind != TransferKind::Bulk || transfer.completeNs < goneNs) {
            continue;
        }
        const bool wasPending = transfer.submitNs < goneNs;
        later += wasPending ? 0 : 1;
        EXPECT_EQ(transfer.status, wasPending ? pending : TransferStatus::DeviceGone)
            << "submitted at " << transfer.submitNs << " ns";
    }
    return later;
}

// The host stacks' ways of failing requests once the device is gone; the
// driver must come through each of them the same.
TEST(KernelMachinePnp, SurpriseRemovalUnderStreamingPinsFailsEveryLaterRequestAndLeavesNothing) {
    struct Case {
        const char* name;
        sim::UsbGoneStatuses gone;
        TransferStatus pending; // what a request pending at the removal shows
    };
    const Case kCases[] = {
        {"hub codes", {}, TransferStatus::DeviceGone},
        {"aborted",
         {STATUS_CANCELLED, USBD_STATUS_CANCELED, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
         TransferStatus::Cancelled},
        {"no such device",
         {STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE},
         TransferStatus::DeviceGone},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        KernelMachine machine(false, 1);
        startDefault(machine);
        machine.setGoneStatuses(0, c.gone);
        const Pins pins = runningPins(machine, 1);
        ASSERT_TRUE(machine.sendOn(pins.render, kNoteOn));
        machine.settle(kSettleNs);
        ASSERT_EQ(machine.streamCaptured(pins.capture), kNoteOn);

        machine.unplug(0);
        const int64_t goneNs = machine.nowNs();
        // The application does not know yet: it sends, pauses and runs on.
        EXPECT_TRUE(machine.sendOn(pins.render, kNoteOff));
        machine.setStreamState(pins.render, KSSTATE_PAUSE);
        machine.setStreamState(pins.render, KSSTATE_RUN);
        machine.surpriseRemove(0);
        EXPECT_TRUE(machine.surpriseRemoved(0));
        EXPECT_TRUE(machine.sendOn(pins.render, kNoteOn));
        machine.settle(kSettleNs);
        EXPECT_EQ(machine.openStream(1, true), ~0u) << "a removed device opens no new pin";
        EXPECT_EQ(machine.streamCaptured(pins.capture), kNoteOn) << "nothing came twice, nothing after the removal";

        machine.closeStream(pins.render);
        machine.closeStream(pins.capture);
        machine.remove(0);
        EXPECT_GT(expectGoneFrom(machine.transfers(), goneNs, c.pending), 0u)
            << "the sends after the removal reached the bus and failed there";
        expectNothingLeft(machine);
    }
}

// The removal lands while a stream changes state, in interleavings the
// seed draws.
TEST(KernelMachinePnp, RemovalDuringAStateChangeLeavesNothing) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        KernelMachine machine(false, seed, true);
        startDefault(machine);
        const Pins pins = runningPins(machine, 2);
        const uint32_t other = machine.openStream(2, false);
        ASSERT_TRUE(machine.sendOn(pins.render, kNoteOn));
        machine.setStreamStateWhileRemoved(other, KSSTATE_RUN);
        EXPECT_TRUE(machine.unplugged(0));
        EXPECT_TRUE(machine.surpriseRemoved(0));
        EXPECT_TRUE(machine.sendOn(other, kNoteOff));
        machine.remove(0);
        expectNothingLeft(machine);
    }
}

TEST(KernelMachinePnp, StopIsRefusedWhilePinsAreOpenAndGoesThroughOnceTheyClosedThenTheDeviceStreamsAgain) {
    KernelMachine machine(false, 1);
    startDefault(machine);
    const Pins before = runningPins(machine, 1);
    EXPECT_FALSE(machine.stopAndRestart()) << "refused with pins open";
    ASSERT_TRUE(machine.sendOn(before.render, kNoteOn));
    machine.settle(kSettleNs);
    EXPECT_EQ(machine.streamCaptured(before.capture), kNoteOn) << "the device serves on after the refusal";
    machine.closeStream(before.render);
    machine.closeStream(before.capture);

    ASSERT_TRUE(machine.stopAndRestart());
    ASSERT_TRUE(machine.startedAfterStop());
    const Pins after = runningPins(machine, 1);
    ASSERT_TRUE(machine.sendOn(after.render, kNoteOff));
    machine.settle(kSettleNs);
    EXPECT_EQ(machine.streamCaptured(after.capture), kNoteOff);
    expectNothingLeft(machine);
}

// Two devices plugged in together (each arriving on a PnP thread of its
// own, in interleavings the seed draws) or one after the other; either one
// goes while the other streams, and the one that stays loses nothing.
TEST(KernelMachinePnp, EitherOfTwoDevicesRemovedWhileTheOtherStreamsLeavesTheOtherWhole) {
    struct Case {
        bool together;
        uint32_t leaving;
    };
    for (const Case c : {Case{false, 1}, Case{true, 1}, Case{true, 0}, Case{false, 0}}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << "together " << c.together << ", device " << c.leaving << " leaves, seed "
                                            << seed);
            KernelMachine machine(false, seed, true);
            if (c.together) {
                machine.plugSecondAtStart(buildMidiDevice(DeviceShape{}), DeviceModel::Loopback);
            }
            startDefault(machine);
            std::vector<std::pair<bool, bool>> ports;
            if (!c.together) {
                ASSERT_TRUE(machine.plugSecond(buildMidiDevice(DeviceShape{}), DeviceModel::Loopback, ports));
            }
            ASSERT_TRUE(machine.secondStarted());
            ASSERT_EQ(machine.portPinsOf(1).size(), 2u);
            ASSERT_EQ(machine.firstPortOf(1), 3u);
            EXPECT_EQ(machine.deviceOfPort(3), 1u);
            const uint32_t staying = 1 - c.leaving;
            const Pins stays = runningPins(machine, machine.firstPortOf(staying));
            const Pins goes = runningPins(machine, machine.firstPortOf(c.leaving));
            ASSERT_TRUE(machine.sendOn(stays.render, kNoteOn));
            ASSERT_TRUE(machine.sendOn(goes.render, kNoteOn));
            machine.settle(kSettleNs);
            EXPECT_EQ(machine.streamCaptured(goes.capture), kNoteOn);

            machine.unplug(c.leaving);
            machine.surpriseRemove(c.leaving);
            ASSERT_TRUE(machine.sendOn(stays.render, kNoteOff));
            EXPECT_TRUE(machine.sendOn(goes.render, kNoteOff));
            machine.closeStream(goes.render);
            machine.closeStream(goes.capture);
            machine.remove(c.leaving);
            ASSERT_TRUE(machine.sendOn(stays.render, kNoteOn));
            machine.settle(kSettleNs);
            EXPECT_EQ(machine.streamCaptured(stays.capture),
                      (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00, 0x90, 0x3C, 0x40}));
            EXPECT_EQ(machine.streamCaptured(goes.capture), kNoteOn);
            for (const CapturedTransfer& transfer : machine.transfersOf(staying)) {
                EXPECT_EQ(transfer.status, TransferStatus::Success) << "the device that stayed lost a transfer";
            }
            expectNothingLeft(machine);
        }
    }
}

// The device vanishes during the restart after a stop, on each request the
// start makes: the restart gives no port to open, and nothing is left.
TEST(KernelMachinePnp, DeviceThatVanishesDuringItsRestartLeavesNothing) {
    for (const sim::UsbRequestKind kind : {sim::UsbRequestKind::DeviceDescriptor, sim::UsbRequestKind::ConfigDescriptor,
                                           sim::UsbRequestKind::SelectConfiguration}) {
        SCOPED_TRACE(sim::toString(kind));
        KernelMachine machine(false, 1, true);
        startDefault(machine);
        const Pins pins = runningPins(machine, 1);
        ASSERT_TRUE(machine.sendOn(pins.render, kNoteOn));
        machine.settle(kSettleNs);
        machine.closeStream(pins.render);
        machine.closeStream(pins.capture);
        sim::UsbFaultRule rule;
        rule.kind = kind;
        rule.action = sim::UsbFaultAction::Unplug;
        rule.count = 1;
        machine.faults()->add(rule);
        EXPECT_TRUE(machine.stopAndRestart());
        EXPECT_TRUE(machine.unplugged(0));
        EXPECT_EQ(machine.openStream(1, false), ~0u);
        expectNothingLeft(machine);
    }
}

} // namespace
} // namespace txq7sim
