// The device models of the simulated bus, on virtual time: how long a bulk
// transfer takes on an ideal full-speed device, what the loopback, recorder
// and scripted devices do with the data, and how the 5-pin model's cables
// drain at 3,125 bytes/s and hold back the transfer that fills them.
#include "sim/usb/UsbDevice.h"
#include "sim/usb/UsbDeviceModel.h"

#include "support/KernelFixture.h"
#include "support/UsbBulkCall.h"
#include "support/UsbTestDevices.h"
#include "usb/KernelWait.h"

#include <gtest/gtest.h>

#include <map>

using sim::UsbDevice;
using txq7test::UsbBulkCall;

namespace {

class UsbDeviceModelTest : public txq7test::KernelTest {
protected:
    // Configures the 1x1 device and returns its OUT and IN pipe handles.
    static std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> configure(UsbDevice& device) {
        // The check does not abort the test: the fatal macros need a function returning void, and
        // this one returns the pair.
        auto pipes = txq7test::selectOutAndInPipes(device.pdo());
        EXPECT_NE(pipes.first, nullptr);
        return pipes;
    }

    // Builds 4-byte USB-MIDI packets, each carrying a 3-byte note-on. The high half of the first
    // byte is the cable and the low half the code 9, so notes(1, 1) yields 19 90 00 40. The mask
    // keeps the note number a valid data byte when the count passes 128.
    static std::vector<uint8_t> notes(uint8_t cable, int count) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < count; ++i) {
            bytes.insert(bytes.end(), {uint8_t(cable << 4 | 0x9), 0x90, uint8_t(i & 0x7F), 0x40});
        }
        return bytes;
    }

};

} // namespace

// The time is the number of 64-byte packets times 10,000 / 19, rounded up. An empty transfer still
// costs one packet, 527 units of 100 ns; 65 bytes need two, 1,053 units; 4096 bytes need 64,
// 33,685 units.
TEST(UsbDeviceModelTiming, FullSpeedBulkMovesNineteenPacketsPerFrame) {
    EXPECT_EQ(sim::usbFullSpeedBulkTime100ns(0), (10'000u + 18) / 19);
    EXPECT_EQ(sim::usbFullSpeedBulkTime100ns(64), (10'000u + 18) / 19);
    EXPECT_EQ(sim::usbFullSpeedBulkTime100ns(65), (20'000u + 18) / 19);
    EXPECT_EQ(sim::usbFullSpeedBulkTime100ns(19 * 64), 10'000u);
    EXPECT_EQ(sim::usbFullSpeedBulkTime100ns(4096), (640'000u + 18) / 19);
}

// The high half of the byte is set to cable 5 throughout, so a count that failed to mask out the
// cable would show up here.
TEST(UsbDeviceModelTiming, PacketsCarryTheMidiBytesTheirCodeIndexNumberSays) {
    const uint32_t expected[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    for (uint8_t cin = 0; cin < 16; ++cin) {
        SCOPED_TRACE(int(cin));
        EXPECT_EQ(sim::usbMidiPacketMidiBytes(uint8_t(0x50 | cin)), expected[cin]);
    }
}

TEST_F(UsbDeviceModelTest, IdealDeviceTakesTheBusTimeOfTheTransfer) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        auto [out, in] = configure(device);
        const uint64_t start = scheduler().now100ns();
        auto call = UsbBulkCall::out(out, std::vector<uint8_t>(4096, 0));
        ASSERT_EQ(call->send(device.pdo()), STATUS_PENDING);
        // The transfer needs about 3.4 ms of virtual time, so it is over when the sleep ends, and
        // the exact comparison below is possible because no real clock is involved.
        sleepMs(10);
        EXPECT_EQ(call->completedAt100ns() - start, sim::usbFullSpeedBulkTime100ns(4096));
    });
}

TEST_F(UsbDeviceModelTest, LoopbackSendsEachOutCableBackOnTheSameInCable) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"), std::make_unique<sim::UsbLoopbackDevice>());
    runMain([&] {
        auto [out, in] = configure(device);
        // The first packet is a note-on for cable 0, the second a control change for cable 3. The
        // read is queued before the write, so it is already waiting when the data comes back.
        const std::vector<uint8_t> sent = {0x09, 0x90, 0x3C, 0x40, 0x3B, 0xB0, 0x07, 0x64};
        auto read = UsbBulkCall::in(in, 64);
        ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
        auto write = UsbBulkCall::out(out, sent);
        ASSERT_EQ(write->send(device.pdo()), STATUS_PENDING);
        sleepMs(5);
        EXPECT_EQ(read->received(), sent);
        EXPECT_GE(read->completedAt100ns(), write->completedAt100ns());
    });
}

// A long OUT transfer the bus completes inline, then a short one right
// behind it: the device took the long one first, so it loops it back first,
// although the short one's bytes are in the device sooner.
TEST_F(UsbDeviceModelTest, LoopbackSendsTransfersBackInTheOrderTheDeviceTookThem) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"), std::make_unique<sim::UsbLoopbackDevice>());
    device.faults().add({.kind = sim::UsbRequestKind::BulkOut, .action = sim::UsbFaultAction::CompleteInline, .count = 1});
    runMain([&] {
        auto [out, in] = configure(device);
        const std::vector<uint8_t> longer = notes(0, 48);
        const std::vector<uint8_t> shorter = notes(0, 1);
        std::vector<uint8_t> looped;
        auto first = UsbBulkCall::out(out, longer);
        ASSERT_EQ(first->send(device.pdo()), STATUS_SUCCESS);
        auto second = UsbBulkCall::out(out, shorter);
        ASSERT_EQ(second->send(device.pdo()), STATUS_PENDING);
        for (int n = 0; n < 8 && looped.size() < longer.size() + shorter.size(); ++n) {
            auto read = UsbBulkCall::in(in, 64);
            ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
            sleepMs(5);
            ASSERT_TRUE(read->done());
            const std::vector<uint8_t> bytes = read->received();
            looped.insert(looped.end(), bytes.begin(), bytes.end());
        }
        std::vector<uint8_t> sent = longer;
        sent.insert(sent.end(), shorter.begin(), shorter.end());
        EXPECT_EQ(looped, sent);
    });
}

// A device whose vendor-specific interfaces, with bulk endpoints of their
// own, come before its MIDI streaming interface: the loopback answers on the
// IN endpoint of the interface its data came in on, and bytes the device
// sends of itself go out on the MIDI streaming interface's IN endpoint, not
// on the configuration's first IN endpoint.
TEST_F(UsbDeviceModelTest, DeviceAnswersOnTheEndpointsOfTheInterfaceTheDataUses) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-after-vendor-interfaces.desc"),
                     std::make_unique<sim::UsbLoopbackDevice>());
    runMain([&] {
        std::vector<uint8_t> config;
        const txq7test::UsbSelection selection = txq7test::selectConfiguration(device.pdo(), config);
        ASSERT_EQ(selection.status, STATUS_SUCCESS);
        std::map<uint8_t, USBD_PIPE_HANDLE> pipes;
        for (const USBD_PIPE_INFORMATION& pipe : selection.pipes) {
            pipes[pipe.EndpointAddress] = pipe.PipeHandle;
        }
        ASSERT_EQ(pipes.size(), 6u); // 0x02 0x82, 0x03 0x84, 0x01 0x81
        EXPECT_EQ(device.inEndpointBeside(0x01), 0x81);
        EXPECT_EQ(device.inEndpointBeside(0x02), 0x82);
        EXPECT_EQ(device.inEndpointBeside(0x03), 0x84);
        std::map<uint8_t, std::unique_ptr<UsbBulkCall>> reads;
        for (uint8_t in : {0x81, 0x82, 0x84}) {
            reads[in] = UsbBulkCall::in(pipes[in], 64);
            ASSERT_EQ(reads[in]->send(device.pdo()), STATUS_PENDING);
        }
        const std::vector<uint8_t> midi = {0x09, 0x90, 0x3C, 0x40};
        auto write = UsbBulkCall::out(pipes[0x01], midi);
        ASSERT_EQ(write->send(device.pdo()), STATUS_PENDING);
        sleepMs(5);
        EXPECT_EQ(reads[0x81]->received(), midi);
        EXPECT_FALSE(reads[0x82]->done());
        EXPECT_FALSE(reads[0x84]->done());

        const std::vector<uint8_t> vendor = {0xAA, 0x55};
        auto vendorWrite = UsbBulkCall::out(pipes[0x02], vendor);
        ASSERT_EQ(vendorWrite->send(device.pdo()), STATUS_PENDING);
        sleepMs(5);
        EXPECT_EQ(reads[0x82]->received(), vendor);

        const std::vector<uint8_t> own = {0x08, 0x80, 0x3C, 0x00};
        auto next = UsbBulkCall::in(pipes[0x81], 64);
        ASSERT_EQ(next->send(device.pdo()), STATUS_PENDING);
        device.deliverIn(own);
        sleepMs(5);
        EXPECT_EQ(next->received(), own);
        EXPECT_FALSE(reads[0x84]->done());
        EXPECT_EQ(device.droppedInBytes(), 0u);
        device.unplug();
    });
}

TEST_F(UsbDeviceModelTest, RecorderKeepsEveryPacketPerCable) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"), std::make_unique<sim::UsbRecorderDevice>());
    runMain([&] {
        auto [out, in] = configure(device);
        // Ten bytes make two whole packets, for cables 0 and 3. The remaining 0x19, 0x80 are too
        // short for a packet and must count as stray bytes, not as data for cable 1.
        auto write = UsbBulkCall::out(out, {0x09, 0x90, 0x3C, 0x40, 0x3B, 0xB0, 0x07, 0x64, 0x19, 0x80});
        ASSERT_EQ(write->send(device.pdo()), STATUS_PENDING);
        sleepMs(5);
    });
    // The device took ownership of the model at construction, so the test reaches it through the
    // device again.
    auto& recorder = device.modelAs<sim::UsbRecorderDevice>();
    ASSERT_EQ(recorder.packets(0).size(), 1u);
    ASSERT_EQ(recorder.packets(3).size(), 1u);
    EXPECT_EQ(recorder.packets(3)[0].packet, (std::array<uint8_t, 4>{0x3B, 0xB0, 0x07, 0x64}));
    EXPECT_EQ(recorder.strayBytes(), 2u);
}

TEST_F(UsbDeviceModelTest, ScriptedSourceSendsItsBytesAfterConfiguration) {
    // The times count in 100 ns units from the configuration, so the two entries are due after 1
    // ms and 5 ms.
    std::vector<sim::UsbScriptedIn> script = {{10'000, {0x09, 0x90, 0x3C, 0x40}}, {50'000, {0x08, 0x80, 0x3C, 0x00}}};
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"),
                     std::make_unique<sim::UsbScriptedSource>(script));
    runMain([&] {
        auto [out, in] = configure(device);
        const uint64_t configuredAt = scheduler().now100ns();
        auto first = UsbBulkCall::in(in, 64);
        auto second = UsbBulkCall::in(in, 64);
        first->send(device.pdo());
        second->send(device.pdo());
        sleepMs(20);
        EXPECT_EQ(first->received(), script[0].bytes);
        EXPECT_EQ(second->received(), script[1].bytes);
        // One short packet adds 527 units of bus time, so the first read ends 10,527 units after
        // the configuration. Each script entry completes a read of its own although both reads
        // have room for 64 bytes.
        EXPECT_EQ(first->completedAt100ns(), configuredAt + 10'000 + sim::usbFullSpeedBulkTime100ns(4));
        EXPECT_EQ(second->completedAt100ns(), configuredAt + 50'000 + sim::usbFullSpeedBulkTime100ns(4));
    });
}

TEST_F(UsbDeviceModelTest, DinCableDrainsAtTheMidiRateAndHoldsBackItsTransfer) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"), std::make_unique<sim::UsbDinPortsDevice>());
    runMain([&] {
        auto [out, in] = configure(device);
        // 40 note-ons on cable 0 (120 MIDI bytes), then one on cable 1.
        std::vector<uint8_t> bytes = notes(0, 40);
        const std::vector<uint8_t> tail = notes(1, 1);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        const uint64_t start = scheduler().now100ns();
        auto write = UsbBulkCall::out(out, bytes);
        ASSERT_EQ(write->send(device.pdo()), STATUS_PENDING);
        // At 3,125 bytes/s a byte takes 320 microseconds, so the 120 bytes of cable 0 need 38.4
        // ms. The sleep has to cover this whole drain, not just the transfer, because the sent
        // bytes are inspected afterwards.
        sleepMs(100);
        // The cable holds 64 bytes: the transfer is done once the last
        // 3-byte message fits, 120 - 64 = 56 bytes after the wire started.
        const uint64_t bus = sim::usbFullSpeedBulkTime100ns(bytes.size());
        EXPECT_EQ(write->completedAt100ns() - start, bus + 56 * sim::kDinByte100ns);
    });
    auto& din = device.modelAs<sim::UsbDinPortsDevice>();
    const auto cable0 = din.sent(0);
    ASSERT_EQ(cable0.size(), 120u);
    // Equal gaps from first to last byte show that the wire never falls idle, even while the
    // transfer is still being held back.
    for (size_t i = 1; i < cable0.size(); ++i) {
        EXPECT_EQ(cable0[i].time100ns - cable0[i - 1].time100ns, sim::kDinByte100ns);
    }
    EXPECT_EQ(cable0[0].byte, 0x90);
    // Cable 1 had room all along, but its packet came behind the full cable.
    const auto cable1 = din.sent(1);
    ASSERT_EQ(cable1.size(), 3u);
    // Index 55 is the 56th byte on the wire, the one whose departure makes room for the last
    // message of cable 0.
    EXPECT_GT(cable1[0].time100ns, cable0[55].time100ns);
}
