// A bulk pipe that stalls, on the simulated USB bus and virtual time: the
// bus halts the endpoint (every later transfer on it fails stalled until a
// reset-pipe request clears it), and the adapter, set up for a functional
// device object of its own so that it has its work items, resets the pipe
// at PASSIVE_LEVEL and resumes the direction. Checked: a stalled read
// direction hears the device again; a stalled write loses nothing of what
// the device refused; a device that stalls for ever costs a bounded number
// of resets, one log line, and leaves the other direction working; stop and
// teardown while a reset is under way wait for it and leave nothing behind
// (the fixture's verifier check, and the device object's deletion after the
// adapter, which the verifier fails while a work item is still allocated).
#include "support/EngineHarness.h"
#include "support/UsbTestDevices.h"

#include "dmus/DMusStream.h"
#include "midi/MidiPacket.h"
#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/usb/UsbDevice.h"

#include <gtest/gtest.h>

using namespace txq7test;

namespace {

constexpr const char* kInGivenUp =
    "USBMidiAdapterBase::recoverPipe - bulk IN pipe still stalls after its resets, no more transfers on it";
constexpr const char* kOutGivenUp =
    "USBMidiAdapterBase::recoverPipe - bulk OUT pipe still stalls after its resets, no more transfers on it";

void sleepFor(int64_t ms) {
    LARGE_INTEGER delay = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

size_t countUrbs(const sim::UsbDevice& device, sim::UsbRequestKind kind, bool (*pick)(const sim::UrbRecord&)) {
    size_t n = 0;
    for (const sim::UrbRecord& urb : device.urbs(kind)) {
        n += pick(urb) ? 1 : 0;
    }
    return n;
}

bool stalled(const sim::UrbRecord& urb) { return urb.usbdStatus == USBD_STATUS_STALL_PID; }
bool succeeded(const sim::UrbRecord& urb) { return urb.status == STATUS_SUCCESS; }
bool any(const sim::UrbRecord&) { return true; }

// The next transfer of this kind stalls; the endpoint stays halted until a reset.
void stallOnce(sim::UsbDevice& device, sim::UsbRequestKind kind) {
    device.faults().add({.kind = kind, .action = sim::UsbFaultAction::Stall, .count = 1});
}

// Every reset-pipe request takes ms at the bus.
void slowResets(sim::UsbDevice& device, uint64_t ms) {
    device.faults().add(
        {.kind = sim::UsbRequestKind::ResetPipe, .action = sim::UsbFaultAction::Delay, .delay100ns = ms * 10'000});
}

// The bytes of the picked requests of a kind, in the order the bus took them.
std::vector<uint8_t> bytesOfUrbs(const sim::UsbDevice& device, sim::UsbRequestKind kind,
                                 bool (*pick)(const sim::UrbRecord&)) {
    std::vector<uint8_t> bytes;
    for (const sim::UrbRecord& urb : device.urbs(kind)) {
        if (pick(urb)) {
            bytes.insert(bytes.end(), urb.bytes.begin(), urb.bytes.end());
        }
    }
    return bytes;
}

// The adapter as device start leaves it: discovery on the device, then its
// work items for a functional device object, which is deleted only after
// the adapter has gone.
class StallRecovery : public KernelTest {
protected:
    void start(sim::UsbDevice& device) {
        mpFdo = kernel().io().createSimDevice(u"\\Driver\\txq7", [](PDEVICE_OBJECT, PIRP pIrp) {
            return sim::IoManager::completeIrp(pIrp, STATUS_INVALID_DEVICE_REQUEST);
        });
        mpAdapter = static_cast<USBMidiAdapterBase*>(ExAllocatePool(NonPagedPool, sizeof(USBMidiAdapterBase)));
        mpAdapter->init(device.pdo());
        ASSERT_TRUE(mpAdapter->allocRecovery(mpFdo));
        mpCapture = newTestStream(0, true);
        mpRender = newTestStream(0, false);
        mpAdapter->registerStream(mpCapture);
        mpAdapter->registerStream(mpRender);
    }
    // Sends packets first.. first + count - 1 on cable 0; returns their bytes.
    std::vector<uint8_t> send(uint32_t first, uint32_t count) {
        return sendNotePacketsWaiting(mpAdapter, mpRender, first, count);
    }
    void finish() {
        mpAdapter->unregisterStream(mpCapture);
        mpAdapter->unregisterStream(mpRender);
        mpAdapter->release();
        freeTestStream(mpCapture);
        freeTestStream(mpRender);
        // A routine that held the last reference tears the adapter down on
        // its own thread: let it end before the device object goes.
        for (int wait = 0; wait < 500 && kernel().io().liveWorkItemCount() != 0; ++wait) {
            sleepFor(10);
        }
        EXPECT_EQ(kernel().io().liveWorkItemCount(), 0u);
        kernel().io().deleteSimDevice(mpFdo);
    }

    PDEVICE_OBJECT mpFdo = nullptr;
    USBMidiAdapterBase* mpAdapter = nullptr;
    DMusStream* mpCapture = nullptr;
    DMusStream* mpRender = nullptr;
};

TEST_F(StallRecovery, StalledInPipeIsResetAndTheCaptureStreamHearsTheDeviceAgain) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        stallOnce(device, sim::UsbRequestKind::BulkIn);
        start(device);
        sleepFor(50);
        EXPECT_GE(countUrbs(device, sim::UsbRequestKind::BulkIn, stalled), 1u);
        EXPECT_EQ(countUrbs(device, sim::UsbRequestKind::ResetPipe, succeeded), 1u) << "one reset for the stall";
        EXPECT_EQ(mpAdapter->mInPending, 3) << "three reads in flight again";
        const std::vector<uint8_t> sent = send(0, 20);
        sleepFor(50);
        EXPECT_EQ(takeReceived(mpCapture), sent);
        finish();
    });
}

TEST_F(StallRecovery, StalledWriteGoesAgainAfterTheResetAndTheRestOfTheSongFollows) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        device.faults().add(
            {.kind = sim::UsbRequestKind::BulkOut, .action = sim::UsbFaultAction::Stall, .skip = 3, .count = 1});
        start(device);
        std::vector<uint8_t> sent;
        for (uint32_t burst = 0; burst < 10; ++burst) {
            const std::vector<uint8_t> bytes = send(burst * 60, 60);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            sleepFor(3);
        }
        sleepFor(100);
        EXPECT_EQ(countUrbs(device, sim::UsbRequestKind::BulkOut, stalled), 1u);
        EXPECT_EQ(countUrbs(device, sim::UsbRequestKind::ResetPipe, succeeded), 1u);
        EXPECT_EQ(bytesOfUrbs(device, sim::UsbRequestKind::BulkOut, succeeded), sent)
            << "every packet reached the device once, in order";
        EXPECT_EQ(takeReceived(mpCapture), sent);
        finish();
    });
}

// An endpoint that stalls every transfer, for ever: its direction is reset
// kStallResetsMax times, then given up with one log line, while the other
// direction goes on.
struct ForeverCase {
    const char* name;
    sim::UsbRequestKind kind;
    const char* logLine;
};

class StallsForEver : public StallRecovery, public ::testing::WithParamInterface<ForeverCase> {};

TEST_P(StallsForEver, DirectionGivesUpAfterItsResetsAndTheOtherGoesOn) {
    const ForeverCase& c = GetParam();
    const bool inStalls = c.kind == sim::UsbRequestKind::BulkIn;
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        device.faults().add({.kind = c.kind, .action = sim::UsbFaultAction::Stall});
        start(device);
        const std::vector<uint8_t> sent = send(0, 30);
        sleepFor(500);
        EXPECT_EQ(device.urbs(sim::UsbRequestKind::ResetPipe).size(), size_t(kStallResetsMax));
        EXPECT_EQ(kernel().log().count(c.logLine), 1u);
        // No loop: each round is one set of transfers on the pipe.
        const size_t perRound = inStalls ? kInReadsInFlight : 1;
        EXPECT_LE(countUrbs(device, c.kind, any), perRound * (kStallResetsMax + 1));
        const size_t before = device.urbCount();
        sleepFor(1000);
        if (inStalls) {
            EXPECT_EQ(mpAdapter->mInPending, 0);
            // Output still reaches the device.
            EXPECT_EQ(bytesOfUrbs(device, sim::UsbRequestKind::BulkOut, any), sent);
            EXPECT_EQ(device.urbCount(), before) << "nothing more once input gave up";
        } else {
            EXPECT_EQ(device.urbCount(), before) << "nothing more once output gave up";
            // The render side takes packets still (and drops them), and
            // input still hears the device.
            EXPECT_TRUE(sendNotePacket(mpAdapter, mpRender, 99));
            takeReceived(mpCapture);
            device.deliverIn(notePacket(0, 5));
            sleepFor(10);
            EXPECT_EQ(takeReceived(mpCapture), notePacket(0, 5));
            EXPECT_EQ(mpAdapter->mOutBusy, 0);
        }
        finish();
    });
}

INSTANTIATE_TEST_SUITE_P(Directions, StallsForEver,
                         ::testing::Values(ForeverCase{"In", sim::UsbRequestKind::BulkIn, kInGivenUp},
                                           ForeverCase{"Out", sim::UsbRequestKind::BulkOut, kOutGivenUp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StallRecovery, FailedResetGivesTheDirectionUpWithItsStatus) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        stallOnce(device, sim::UsbRequestKind::BulkIn);
        device.faults().add({.kind = sim::UsbRequestKind::ResetPipe, .action = sim::UsbFaultAction::Fail,
                             .status = STATUS_UNSUCCESSFUL, .pend = true});
        start(device);
        sleepFor(100);
        EXPECT_EQ(kernel().log().count("USBMidiAdapterBase::recoverPipe - bulk IN pipe could not be reset "
                                       "(C0000001), no more transfers on it"),
                  1u);
        EXPECT_EQ(device.urbs(sim::UsbRequestKind::ResetPipe).size(), 1u);
        EXPECT_EQ(mpAdapter->mInPending, 0);
        finish();
    });
}

// Stop (as the first miniport's end calls it) and the last release, each
// while the reset request is still at the bus.
struct PendingCase {
    const char* name;
    bool stopFirst;
};

class TeardownDuringReset : public StallRecovery, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(TeardownDuringReset, WaitsForTheResetAndLeavesNothingBehind) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        stallOnce(device, sim::UsbRequestKind::BulkOut);
        slowResets(device, 300);
        start(device);
        send(0, 4);
        sleepFor(20);
        ASSERT_EQ(countUrbs(device, sim::UsbRequestKind::BulkOut, stalled), 1u);
        ASSERT_TRUE(device.urbs(sim::UsbRequestKind::ResetPipe).empty()) << "the reset is still at the bus";
        if (GetParam().stopFirst) {
            const double before = nowMs();
            mpAdapter->stop();
            EXPECT_GE(nowMs() - before, 250.0) << "stop waited for the reset";
            EXPECT_EQ(kernel().io().liveWorkItemCount(), 0u) << "stop freed the work items";
        }
        finish();
        EXPECT_EQ(device.pendingCount(), 0u);
        EXPECT_EQ(device.urbs(sim::UsbRequestKind::ResetPipe).size(), 1u);
    });
}

// The stall's work item is queued and its routine has not begun when stop
// comes: stop waits for it rather than free an item still queued.
TEST_F(StallRecovery, StopWaitsForAQueuedResetBeforeItFreesItsWorkItem) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        stallOnce(device, sim::UsbRequestKind::BulkIn);
        scheduler().arm("io.workitem");
        start(device);
        scheduler().waitUntilHeld("io.workitem");
        scheduler().spawn("releaser", [this] {
            sleepFor(100);
            scheduler().release("io.workitem");
        });
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_GE(nowMs() - before, 100.0) << "stop waited for the routine";
        EXPECT_EQ(kernel().io().liveWorkItemCount(), 0u);
        EXPECT_EQ(device.urbs(sim::UsbRequestKind::ResetPipe).size(), 0u) << "stopped: nothing to reset";
        finish();
    });
}

// A capture stream starts input while the reset is at the bus: its runner
// sees the pipe halted and is held just before it takes the recovery, until
// the reset has ended, cleared the halt and given the recovery back. Then it
// goes on, and the reads it arms must go on a pipe that no second reset
// clears under them (the verifier fails a reset with transfers pending).
TEST_F(StallRecovery, InputStartedWhileTheResetRunsQueuesNoSecondReset) {
    runMain([&] {
        sim::UsbDevice device(kernel(), testDescriptorFile("midi-1x1.desc"),
                              std::make_unique<sim::UsbLoopbackDevice>());
        stallOnce(device, sim::UsbRequestKind::BulkIn);
        slowResets(device, 20);
        start(device);
        // The first take of the recovery is the stall's, the next the
        // starting stream's.
        scheduler().armInterlocked(&mpAdapter->mInRecovery.mQueued, sim::Scheduler::Edge::Before, "test.take",
                                   1);
        sim::ThreadId starter = scheduler().spawn("starter", [this] {
            sleepFor(5);
            // Every stream goes and one comes back: input starts again.
            mpAdapter->unregisterStream(mpCapture);
            mpAdapter->unregisterStream(mpRender);
            mpAdapter->registerStream(mpCapture);
        });
        scheduler().waitUntilHeld("test.take");
        ASSERT_TRUE(device.urbs(sim::UsbRequestKind::ResetPipe).empty()) << "the reset is still at the bus";
        sleepFor(40);
        ASSERT_EQ(countUrbs(device, sim::UsbRequestKind::ResetPipe, succeeded), 1u) << "the reset has ended";
        EXPECT_TRUE(scheduler().release("test.take"));
        scheduler().join(starter);
        mpAdapter->registerStream(mpRender);
        sleepFor(50);
        EXPECT_EQ(device.urbs(sim::UsbRequestKind::ResetPipe).size(), 1u) << "one reset for the one stall";
        // The new stream's start may add a fourth read for a while.
        EXPECT_GE(mpAdapter->mInPending, 3) << "reads in flight again";
        const std::vector<uint8_t> sent = send(0, 20);
        sleepFor(50);
        EXPECT_EQ(takeReceived(mpCapture), sent);
        EXPECT_EQ(mpAdapter->mInPending, 3);
        finish();
    });
}

INSTANTIATE_TEST_SUITE_P(Orders, TeardownDuringReset,
                         ::testing::Values(PendingCase{"StopThenRelease", true}, PendingCase{"LastRelease", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
