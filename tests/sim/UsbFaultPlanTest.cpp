// Fault plans of the simulated bus and their outcomes on bulk transfers:
// short, odd-length and high-cable reads, requests that never complete,
// ignore their cancel or honour it late, delays, failures at once or after pending, inline
// completion, unplug at a chosen request, a stall that halts the endpoint
// until a reset-pipe request, and the seeded choice of which requests a
// probabilistic rule hits (the same seed, the same requests).
#include "sim/usb/UsbDevice.h"

#include "support/KernelFixture.h"
#include "support/Seed.h"
#include "support/UsbBulkCall.h"
#include "support/UsbTestDevices.h"
#include "usb/KernelWait.h"
#include "usb/UsbRequests.h"

#include <gtest/gtest.h>

#include <algorithm>

using sim::UsbDevice;
using sim::UsbFaultAction;
using sim::UsbFaultRule;
using sim::UsbRequestKind;
using txq7test::UsbBulkCall;

namespace {

// No value repeats among these eight bytes, so a comparison with a slice shows which part of the
// data arrived as well as how much.
const std::vector<uint8_t> kTwoPackets = {0x09, 0x90, 0x3C, 0x40, 0x19, 0x91, 0x3D, 0x41};

class UsbFaultPlanTest : public txq7test::KernelTest {
protected:
    // Returns the OUT pipe first and the IN pipe second, the order each caller unpacks. It has to
    // run before any transfer, since the handles come from selecting the pipes here. Only the OUT
    // handle is checked, and a failed check doesn't stop the caller.
    static std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> configure(UsbDevice& device) {
        auto pipes = txq7test::selectOutAndInPipes(device.pdo());
        EXPECT_NE(pipes.first, nullptr);
        return pipes;
    }

    // Reads once after the device sent `bytes`.
    std::vector<uint8_t> readAfter(UsbDevice& device, USBD_PIPE_HANDLE in, const std::vector<uint8_t>& bytes) {
        // The read is sent before the data is delivered, so it has to pend even when the device
        // still holds bytes from an earlier transfer. With empty `bytes` the delivery adds
        // nothing, and the result shows what the device had kept.
        auto read = UsbBulkCall::in(in, 64);
        EXPECT_EQ(read->send(device.pdo()), STATUS_PENDING);
        device.deliverIn(bytes);
        // Completion arrives while this thread sleeps, so `received()` means something only after
        // the wait.
        sleepMs(3);
        EXPECT_TRUE(read->done());
        return read->received();
    }

};

} // namespace

TEST_F(UsbFaultPlanTest, ShortReadLeavesTheRestForTheNextRead) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // `count = 1` spends the rule on the first read. Of the eight bytes that read gets 09 90 3C,
    // and the second read, untouched by the rule, gets the other five.
    device.faults().add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::Truncate, .count = 1, .bytes = 3});
    runMain([&] {
        auto [out, in] = configure(device);
        EXPECT_EQ(readAfter(device, in, kTwoPackets), std::vector<uint8_t>(kTwoPackets.begin(), kTwoPackets.begin() + 3));
        // Nothing new is delivered here, so these bytes can only be the remainder the first read
        // left in the device.
        EXPECT_EQ(readAfter(device, in, {}), std::vector<uint8_t>(kTwoPackets.begin() + 3, kTwoPackets.end()));
    });
    EXPECT_EQ(device.faults().hits(UsbRequestKind::BulkIn, UsbFaultAction::Truncate), 1u);
}

TEST_F(UsbFaultPlanTest, OddLengthReadLosesItsLastBytes) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::OddLength, .count = 1});
    runMain([&] {
        auto [out, in] = configure(device);
        const auto received = readAfter(device, in, kTwoPackets);
        // Together with the next two checks this leaves 5, 6 or 7 bytes: 8 is a multiple of four,
        // and fewer than 5 would not reach the second packet. The exact length is left open.
        EXPECT_NE(received.size() % 4, 0u);
        EXPECT_GE(received.size(), 5u);
        EXPECT_EQ(received, std::vector<uint8_t>(kTwoPackets.begin(), kTwoPackets.begin() + long(received.size())));
        // The cut bytes are lost, unlike with Truncate, where the device keeps them for the next
        // read.
        EXPECT_EQ(device.heldInBytes(), 0u);
    });
}

TEST_F(UsbFaultPlanTest, HighCablesMovesEveryPacketToCablesEightToFifteen) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::HighCables});
    runMain([&] {
        auto [out, in] = configure(device);
        const auto received = readAfter(device, in, kTwoPackets);
        // An assertion that stops the body, because the lines below index up to element 4.
        ASSERT_EQ(received.size(), 8u);
        // The upper half of each packet's first byte rises by 8 and the lower half stays: 0x09
        // becomes 0x89, and 0x19 becomes 0x99. The check of element 1 shows that the byte after it
        // is not altered.
        EXPECT_EQ(received[0], 0x89);
        EXPECT_EQ(received[4], 0x99);
        EXPECT_EQ(received[1], 0x90);
    });
}

TEST_F(UsbFaultPlanTest, NeverCompletingRequestWaitsForItsCancel) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::BulkOut, .action = UsbFaultAction::NeverComplete, .count = 1});
    runMain([&] {
        auto [out, in] = configure(device);
        auto write = UsbBulkCall::out(out, kTwoPackets);
        ASSERT_EQ(write->send(device.pdo()), STATUS_PENDING);
        // Sixty seconds is far beyond an ordinary transfer of this size, which the other cases see
        // finish within a few milliseconds, so a merely slow request would be caught here.
        sleepMs(60'000);
        EXPECT_FALSE(write->done());
        IoCancelIrp(write->irp());
        // The status is read after a short sleep, so the check doesn't depend on the completion
        // running inside `IoCancelIrp`.
        sleepMs(1);
        EXPECT_EQ(write->status(), STATUS_CANCELLED);
    });
}

TEST_F(UsbFaultPlanTest, RequestIgnoringItsCancelStaysUntilReleased) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::IgnoreCancel, .count = 1});
    runMain([&] {
        auto [out, in] = configure(device);
        auto read = UsbBulkCall::in(in, 64);
        ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
        IoCancelIrp(read->irp());
        sleepMs(1000);
        EXPECT_FALSE(read->done());
        // A cancelled request still counts as pending as long as the device has not completed it.
        EXPECT_EQ(device.pendingCount(), 1u);
        // Returns how many requests it let go. The status is read right after with no sleep, so
        // the completion has to happen within this call, and it still reports the cancel asked for
        // earlier.
        EXPECT_EQ(device.releaseHeld(), 1u);
        EXPECT_EQ(read->status(), STATUS_CANCELLED);
    });
}

// A late cancel: the request stays until cancelled, then completes as
// cancelled the rule's delay later, not before; a request the rule did not
// hit is cancelled at once.
TEST_F(UsbFaultPlanTest, LateCancelCompletesTheCancelledRequestOnlyAfterItsDelay) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // The delay is in units of 100 ns, so 15'000'000 is 1.5 seconds, counted from the cancel and
    // not from the submission.
    device.faults().add(
        {.kind = UsbRequestKind::BulkOut, .action = UsbFaultAction::LateCancel, .count = 1, .delay100ns = 15'000'000});
    runMain([&] {
        auto [out, in] = configure(device);
        auto late = UsbBulkCall::out(out, kTwoPackets);
        ASSERT_EQ(late->send(device.pdo()), STATUS_PENDING);
        sleepMs(500);
        EXPECT_FALSE(late->done()) << "it never completes on its own";
        // Taken directly before the cancel with no sleep between, which lets the later check
        // demand an exact difference instead of a range.
        const uint64_t cancelled = scheduler().now100ns();
        IoCancelIrp(late->irp());
        // The two sleeps bracket the 1.5 s delay: at 1000 ms the request must still be open, at
        // 1600 ms it must be done.
        sleepMs(1000);
        EXPECT_FALSE(late->done());
        sleepMs(600);
        ASSERT_TRUE(late->done());
        EXPECT_EQ(late->status(), STATUS_CANCELLED);
        EXPECT_EQ(late->completedAt100ns() - cancelled, 15'000'000u);
        // The rule's single hit is spent, so this write behaves normally. It is cancelled before
        // any sleep, while it is still pending, and one millisecond is enough to see it finished.
        auto next = UsbBulkCall::out(out, kTwoPackets);
        ASSERT_EQ(next->send(device.pdo()), STATUS_PENDING);
        IoCancelIrp(next->irp());
        sleepMs(1);
        EXPECT_EQ(next->status(), STATUS_CANCELLED);
        EXPECT_EQ(device.faults().hits(UsbRequestKind::BulkOut, UsbFaultAction::LateCancel), 1u);
    });
}

TEST_F(UsbFaultPlanTest, DelayPostponesTheCompletion) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // 250'000 units of 100 ns are 25 ms. The rule has no `count`, and this case sends just one
    // write.
    device.faults().add({.kind = UsbRequestKind::BulkOut, .action = UsbFaultAction::Delay, .delay100ns = 250'000});
    runMain([&] {
        auto [out, in] = configure(device);
        const uint64_t start = scheduler().now100ns();
        auto write = UsbBulkCall::out(out, kTwoPackets);
        ASSERT_EQ(write->send(device.pdo()), STATUS_PENDING);
        sleepMs(30);
        // The delay is added to the normal bus time for eight bytes and doesn't replace it. The 30
        // ms sleep has to cover the sum, and `start` must be read before the send for the equality
        // to hold.
        EXPECT_EQ(write->completedAt100ns() - start, sim::usbFullSpeedBulkTime100ns(8) + 250'000);
    });
}

TEST_F(UsbFaultPlanTest, FailureComesAtOnceOrAfterPending) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // Without `pend` the failure is the return value of the send itself, so the first write needs
    // no sleep.
    device.faults().add({.kind = UsbRequestKind::BulkOut, .action = UsbFaultAction::Fail, .count = 1,
                         .status = STATUS_IO_TIMEOUT, .usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING});
    // `skip = 1` passes over the first write, although the other rule already hit that one, so
    // this rule falls on the second write. A skip therefore counts matching requests, including
    // those another rule has failed.
    device.faults().add({.kind = UsbRequestKind::BulkOut, .action = UsbFaultAction::Fail, .skip = 1, .count = 1,
                         .status = STATUS_UNSUCCESSFUL, .usbdStatus = USBD_STATUS_STALL_PID, .pend = true});
    runMain([&] {
        auto [out, in] = configure(device);
        auto first = UsbBulkCall::out(out, kTwoPackets);
        EXPECT_EQ(first->send(device.pdo()), STATUS_IO_TIMEOUT);
        EXPECT_EQ(first->transferred(), 0u);
        auto second = UsbBulkCall::out(out, kTwoPackets);
        // With `pend` set the submitter sees STATUS_PENDING first. The failure arrives later
        // through the completion at DISPATCH_LEVEL, with the USBD status in the URB header.
        EXPECT_EQ(second->send(device.pdo()), STATUS_PENDING);
        sleepMs(5);
        EXPECT_EQ(second->status(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(second->urb().Hdr.Status, USBD_STATUS_STALL_PID);
        EXPECT_EQ(second->completedAtIrql(), DISPATCH_LEVEL);
    });
}

TEST_F(UsbFaultPlanTest, InlineCompletionRunsAtTheSubmittersIrql) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::CompleteInline});
    runMain([&] {
        auto [out, in] = configure(device);
        // The data must be there before the read is sent, otherwise the read would have nothing to
        // complete with inside the send.
        device.deliverIn(kTwoPackets);
        auto read = UsbBulkCall::in(in, 64);
        EXPECT_EQ(read->send(device.pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(read->done());
        // The completion runs within the submitter's own call, so it keeps the PASSIVE_LEVEL of
        // this thread. A pended request completes at DISPATCH_LEVEL instead.
        EXPECT_EQ(read->completedAtIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(read->received(), kTwoPackets);
    });
}

TEST_F(UsbFaultPlanTest, UnplugAtAChosenRequest) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // `skip = 2` lets two writes through, and the third triggers the unplug. The read sent first
    // is of another kind and doesn't count towards the skip.
    device.faults().add({.kind = UsbRequestKind::BulkOut, .action = UsbFaultAction::Unplug, .skip = 2});
    runMain([&] {
        auto [out, in] = configure(device);
        auto read = UsbBulkCall::in(in, 64);
        ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
        for (int i = 0; i < 2; ++i) {
            auto write = UsbBulkCall::out(out, kTwoPackets);
            EXPECT_EQ(write->send(device.pdo()), STATUS_PENDING);
            sleepMs(2);
            EXPECT_EQ(write->status(), STATUS_SUCCESS);
        }
        auto third = UsbBulkCall::out(out, kTwoPackets);
        EXPECT_EQ(third->send(device.pdo()), STATUS_DEVICE_NOT_CONNECTED);
        // No sleep separates this from the third write: the unplug completes the waiting read
        // before that send returns.
        EXPECT_EQ(read->status(), STATUS_DEVICE_NOT_CONNECTED);
    });
    EXPECT_TRUE(device.unplugged());
}

TEST_F(UsbFaultPlanTest, ProbabilisticRulesHitTheSameRequestsForTheSameSeed) {
    // Puts the seed into any failure message, so a failing run can be repeated with the same
    // choices.
    SCOPED_TRACE(txq7test::seedTrace());
    // Each call builds a fresh plan, so two calls share nothing but the seed. The result has one
    // character per request, '1' for a hit, which makes the comparison cover which requests were
    // hit and not just how many.
    auto pattern = [](uint64_t seed) {
        sim::UsbFaultPlan plan(seed);
        plan.add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::Truncate, .probability = 0.3, .bytes = 4});
        std::string hits;
        for (int i = 0; i < 200; ++i) {
            hits += plan.next(UsbRequestKind::BulkIn, 0x81).truncateBytes ? '1' : '0';
        }
        return hits;
    };
    const uint64_t seed = txq7test::testSeed();
    const std::string first = pattern(seed);
    EXPECT_EQ(first, pattern(seed));
    const size_t hits = size_t(std::count(first.begin(), first.end(), '1'));
    // With probability 0.3, about 60 of 200 requests are hit, with a standard deviation near 6.5.
    // The bounds lie more than six deviations away, so the check catches a rule that ignores its
    // probability without failing on an unlucky seed.
    EXPECT_GT(hits, 20u);
    EXPECT_LT(hits, 120u);
}

TEST_F(UsbFaultPlanTest, RulesApplyToTheirKindAndEndpointOnly) {
    sim::UsbFaultPlan plan(1);
    plan.add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::HighCables, .endpoint = 0x82});
    // The three calls vary one condition at a time: right kind on the wrong endpoint, wrong kind
    // on the right endpoint, then both right.
    EXPECT_FALSE(plan.next(UsbRequestKind::BulkIn, 0x81).highCables);
    EXPECT_FALSE(plan.next(UsbRequestKind::BulkOut, 0x82).highCables);
    EXPECT_TRUE(plan.next(UsbRequestKind::BulkIn, 0x82).highCables);
    // Comparing the whole map also shows that requests which did not match leave no entry, not
    // even one with a zero count.
    EXPECT_EQ(plan.hits(), (std::map<std::string, uint64_t>{{"BulkIn.HighCables", 1}}));
}

// A stalled endpoint is halted as hardware halts it: every later transfer on
// it fails stalled, moves nothing and leaves the device's data where it is,
// until a reset-pipe request clears the halt; the other endpoint is not
// touched. The reset goes on the wire as CLEAR_FEATURE(ENDPOINT_HALT).
TEST_F(UsbFaultPlanTest, StallHaltsTheEndpointUntilTheResetPipeRequest) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // The rule hits once, yet three reads fail below: the first through the rule, the next two
    // through the halt it left behind. The hit count of 1 at the end tells the two causes apart.
    device.faults().add({.kind = UsbRequestKind::BulkIn, .action = UsbFaultAction::Stall, .count = 1});
    runMain([&] {
        auto [out, in] = configure(device);
        // Delivered before the stall, so that the last read can show the failed reads consumed
        // none of it.
        device.deliverIn(kTwoPackets);
        for (int read = 0; read < 3; ++read) {
            auto call = UsbBulkCall::in(in, 64);
            EXPECT_EQ(call->send(device.pdo()), STATUS_PENDING) << "a stall comes after pending";
            sleepMs(3);
            ASSERT_TRUE(call->done());
            EXPECT_EQ(call->status(), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(call->urb().Hdr.Status, USBD_STATUS_STALL_PID);
            EXPECT_TRUE(call->received().empty());
        }
        auto write = UsbBulkCall::out(out, kTwoPackets);
        write->send(device.pdo());
        sleepMs(3);
        EXPECT_EQ(write->status(), STATUS_SUCCESS) << "the OUT endpoint is not halted";

        EXPECT_EQ(USB::resetPipe(device.pdo(), in), STATUS_SUCCESS);
        const auto resets = device.urbs(UsbRequestKind::ResetPipe);
        ASSERT_EQ(resets.size(), 1u);
        uint8_t inEndpoint = 0;
        // The setup packet names the endpoint by address while this body holds a pipe handle, so
        // the address is looked up among the configured pipes.
        for (const USBD_PIPE_INFORMATION& pipe : device.pipes()) {
            if (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)) {
                inEndpoint = pipe.EndpointAddress;
            }
        }
        // Setup fields are little-endian, so the endpoint address stands in the fifth byte, the
        // low half of wIndex.
        EXPECT_EQ(resets[0].setup, (std::array<uint8_t, 8>{0x02, 0x01, 0x00, 0x00, inEndpoint, 0x00, 0x00, 0x00}));
        EXPECT_EQ(readAfter(device, in, {}), kTwoPackets) << "the data the device held is still there";
    });
    EXPECT_EQ(device.faults().hits(UsbRequestKind::BulkIn, UsbFaultAction::Stall), 1u);
}

// A device that is gone fails a reset-pipe request as it fails a transfer,
// with the statuses of the host stack it stands for.
TEST_F(UsbFaultPlanTest, ResetPipeOnAGoneDeviceFailsWithItsGoneStatuses) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // Has to be set before the requests it applies to. Both requests below are issued after the
    // unplug, and both report the `later` status.
    device.setGoneStatuses({.later = STATUS_NO_SUCH_DEVICE, .laterUsbd = USBD_STATUS_DEVICE_GONE});
    runMain([&] {
        auto [out, in] = configure(device);
        // The pipes are selected first, because the read and the reset both need a handle from a
        // device that was still present.
        device.unplug();
        auto read = UsbBulkCall::in(in, 64);
        read->send(device.pdo());
        EXPECT_EQ(read->status(), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(USB::resetPipe(device.pdo(), in), STATUS_NO_SUCH_DEVICE);
    });
}

// What the bus holds a reset-pipe request to: PASSIVE_LEVEL, and no transfer
// pending on the pipe.
TEST_F(UsbFaultPlanTest, ResetPipeAbovePassiveOrWithTransfersPendingIsRecorded) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        auto [out, in] = configure(device);
        auto read = UsbBulkCall::in(in, 64);
        EXPECT_EQ(read->send(device.pdo()), STATUS_PENDING);
        // The result is ignored; what counts is the record it leaves while the read is pending on
        // the same pipe.
        USB::resetPipe(device.pdo(), in);
        EXPECT_TRUE(kernel().verifier().consume("usb.reset-pipe-busy"));
        // Lets the read finish normally, so nothing is pending when the IRQL is tried next.
        device.deliverIn(kTwoPackets);
        sleepMs(3);
        ASSERT_TRUE(read->done());
        // Sent by hand: USB::resetPipe waits, which it may not above PASSIVE_LEVEL.
        struct _URB_PIPE_REQUEST reset {};
        reset.Hdr.Length = sizeof reset;
        reset.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        // The OUT pipe has carried no transfer, so the level of the call is the only rule broken
        // here.
        reset.PipeHandle = out;
        PIRP pIrp = nullptr;
        // Just the submission runs at DISPATCH_LEVEL. The sleep that follows is back at the
        // thread's own level, where waiting is allowed.
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
            pIrp = IoAllocateIrp(device.pdo()->StackSize, FALSE);
            PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
            pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            pNext->Parameters.Others.Argument1 = &reset;
            // STATUS_MORE_PROCESSING_REQUIRED stops completion processing, so the IRP stays with
            // this body, which frees it itself after the sleep. `reset` is a local as well and has
            // to outlive the request.
            IoSetCompletionRoutine(
                pIrp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
                nullptr, TRUE, TRUE, TRUE);
            IofCallDriver(device.pdo(), pIrp);
        });
        sleepMs(3);
        EXPECT_TRUE(kernel().verifier().consume("usb.reset-pipe-irql"));
        IoFreeIrp(pIrp);
    });
}
