// The simulated USB bus on the real clock, under ThreadSanitizer: several
// threads send bulk OUT transfers to a loopback device while a reader keeps
// IN reads in flight and cancels some of them, so completions on the clock
// thread race with submissions and cancels. No byte may be lost or made up:
// what the completed reads received plus what the device still holds equals
// what was sent, and every transfer completes exactly once. And devices
// destroyed in the middle of a burst of their own device actions, some
// already taken by a processor: none may run on the freed device (which
// AddressSanitizer and ThreadSanitizer see).
#include "sim/usb/UsbDevice.h"

#include "support/KernelFixture.h"
#include "support/UsbBulkCall.h"
#include "support/UsbTestDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using txq7test::UsbBulkCall;

namespace {

constexpr int kWriters = 2;
constexpr int kWritesPerWriter = 100;

size_t writeBytes(int writer, int write) {
    return 4 * (1 + (write + writer) % 8);
}

using UsbBusRealTime = txq7test::RealTimeKernelTest;

} // namespace

TEST_F(UsbBusRealTime, LoopbackBusLosesNoByteWhileReadsAreCancelledAndCompleted) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"),
                          std::make_unique<sim::UsbLoopbackDevice>());
    std::atomic<uint64_t> sent{0};
    uint64_t received = 0;
    int cancelled = 0;
    runMain([&] {
        auto [out, in] = txq7test::selectOutAndInPipes(device.pdo());
        ASSERT_NE(out, nullptr);
        uint64_t expected = 0;
        for (int w = 0; w < kWriters; ++w) {
            for (int i = 0; i < kWritesPerWriter; ++i) {
                expected += writeBytes(w, i);
            }
        }
        for (int w = 0; w < kWriters; ++w) {
            scheduler().spawn("writer", [&, w] {
                for (int i = 0; i < kWritesPerWriter; ++i) {
                    std::vector<uint8_t> bytes(writeBytes(w, i), uint8_t(w));
                    auto write = UsbBulkCall::out(out, bytes);
                    write->send(device.pdo());
                    ASSERT_TRUE(write->wait());
                    ASSERT_EQ(write->status(), STATUS_SUCCESS);
                    sent += bytes.size();
                }
            });
        }
        // Cancelled reads take nothing, so reading goes on until every byte
        // sent has come back.
        for (int round = 0; received < expected; ++round) {
            auto read = UsbBulkCall::in(in, 64);
            read->send(device.pdo());
            if (round % 5 == 0) {
                IoCancelIrp(read->irp());
            }
            ASSERT_TRUE(read->wait());
            if (read->status() == STATUS_SUCCESS) {
                received += read->transferred();
            } else {
                ASSERT_EQ(read->status(), STATUS_CANCELLED);
                ASSERT_EQ(read->transferred(), 0u);
                ++cancelled;
            }
        }
    });
    EXPECT_EQ(received + device.heldInBytes(), sent.load());
    EXPECT_EQ(device.pendingCount(), 0u);
    EXPECT_GT(cancelled, 0);
}

// Each device gets deliveries due every 10 us over 2 ms (it is not
// configured, so each action only drops its bytes) and is destroyed after
// about 1 ms, while the processors are taking and running those actions.
TEST_F(UsbBusRealTime, DeviceDestroyedDuringABurstOfItsActionsRunsNoneAfterwards) {
    constexpr int kDevices = 100;
    constexpr int kDeliveries = 200;
    constexpr uint64_t kSpacing100ns = 100;
    runMain([&] {
        for (int d = 0; d < kDevices; ++d) {
            auto pDevice = std::make_unique<sim::UsbDevice>(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
            const uint64_t start = scheduler().now100ns();
            for (int i = 0; i < kDeliveries; ++i) {
                pDevice->deliverIn({0x09, 0x90, 0x40, uint8_t(i)}, start + kSpacing100ns * uint64_t(i));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + 10 * (d % 20)));
            pDevice.reset();
        }
    });
}
