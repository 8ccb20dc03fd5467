// The bounded wait, the millisecond sleep and the synchronous URB requests,
// on virtual time against a virtual device of the simulated bus whose fault
// plan shapes each request: inline completion, failure at once, a request
// that completes after 1.5 s, one still pending after two seconds (cancelled,
// or holding on despite the cancel), one that pends and then fails. The
// waits of two seconds cost no wall time. The descriptor reads are checked
// for what they return and what they leave in the caller's buffer.
#include "usb/KernelWait.h"
#include "usb/UsbRequests.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"
#include "sim/usb/UsbDevice.h"
#include "support/KernelFixture.h"
#include "support/UsbTestDevices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using sim::UsbFaultAction;
using sim::UsbFaultRule;
using sim::UsbRequestKind;
using txq7test::KernelTest;

namespace {

// The request tests add a fault rule that decides how the device answers, issue the request inside
// runMain, and compare the returned status, the virtual clock, the debug log and the device's
// record of URBs. A rule has to be in place before the request it shapes. readDeviceDescriptor is
// the shared way into USB::sendAndWait, while the descriptor tests call getDeviceDescriptor and
// getConfigDescriptor. The tests of the bare wait and sleep need no device and rely on the clock
// and the log alone.
class UsbRequestsTest : public KernelTest {
protected:
    sim::DebugLog& log() { return kernel().log(); }

    // Reads the device descriptor through USB::sendAndWait; returns its status.
    NTSTATUS readDeviceDescriptor(PDEVICE_OBJECT pPdo, UCHAR* pBuffer) {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST request;
        // The build macro sets only the fields of a descriptor request, so the rest must start at
        // zero. The URB lives in this stack frame, which means sendAndWait may not return while
        // the bus still holds it. pBuffer needs room for the 18 bytes asked for.
        std::memset(&request, 0, sizeof request);
        PURB pUrb = reinterpret_cast<PURB>(&request);
        UsbBuildGetDescriptorRequest(pUrb, sizeof request, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, pBuffer, nullptr, 18,
                                     nullptr);
        return USB::sendAndWait(pUrb, pPdo);
    }
};

// The line end belongs to the text counted; lines() gives the same message without it.
const char* const kSecondWait = "USB::sendAndWait second wait\n";

} // namespace

TEST_F(UsbRequestsTest, KeWaitForEventAtDispatchLevelPollsOrRefuses) {
    runMain([&] {
        KEVENT signalled;
        KEVENT unsignalled;
        KeInitializeEvent(&signalled, NotificationEvent, TRUE);
        KeInitializeEvent(&unsignalled, NotificationEvent, FALSE);
        // A thread may not block at DISPATCH_LEVEL, so a timeout of 0 just reads the event's state
        // and a timeout of 50 is refused. The refusal also returns STATUS_SUCCESS, so the status
        // cannot tell it from a signalled event; the log text can.
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
            EXPECT_EQ(KeWaitForEvent(&signalled, 0, 7), STATUS_SUCCESS);
            EXPECT_EQ(KeWaitForEvent(&unsignalled, 0, 7), STATUS_TIMEOUT);
            EXPECT_EQ(log().partial(), "");
            EXPECT_EQ(KeWaitForEvent(&unsignalled, 50, 7), STATUS_SUCCESS);
            // The refusal has no line end: it joins the next text.
            EXPECT_EQ(log().partial(), "KeWaitForEvent - invalid IRQ Level 2 / timeout 50 /ID 7");
        });
        EXPECT_EQ(nowMs(), 0.0);
        // Ends the pending text, so that the next check of partial() sees only its own message.
        DbgPrint("\n");
        scheduler().runAtIrql(APC_LEVEL, [&] { EXPECT_EQ(KeWaitForEvent(&unsignalled, 0, 3), STATUS_TIMEOUT); });
        // At HIGH_LEVEL even a poll is refused. The event is signalled, so the status would be the
        // same either way, and the message is what shows the refusal.
        scheduler().runAtIrql(HIGH_LEVEL, [&] { EXPECT_EQ(KeWaitForEvent(&signalled, 0, 4), STATUS_SUCCESS); });
        EXPECT_EQ(log().partial(), "KeWaitForEvent - invalid IRQ Level 15 / timeout 0 /ID 4");
        DbgPrint("\n");
    });
}

TEST_F(UsbRequestsTest, KeWaitForEventWaitsForItsTimeOrWithoutLimit) {
    runMain([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        EXPECT_EQ(KeWaitForEvent(&event, 1000, 1), STATUS_TIMEOUT);
        EXPECT_EQ(nowMs(), 1000.0);
        // The first wait ended at 1000 and the setter sleeps 5000 more, so the wait without limit
        // (-1) ends at 6000.
        scheduler().spawn("setter", [&] {
            sleepMs(5000);
            KeSetEvent(&event, 0, FALSE);
        });
        EXPECT_EQ(KeWaitForEvent(&event, -1, 1), STATUS_SUCCESS);
        EXPECT_EQ(nowMs(), 6000.0);
    });
}

TEST_F(UsbRequestsTest, SleepMsSleepsAtPassiveLevelAndRefusesAbove) {
    runMain([&] {
        // A full sleep ends in STATUS_TIMEOUT, because it is a wait that nothing cuts short.
        // STATUS_SUCCESS from the second call means it was refused, and the clock stays at 20.
        EXPECT_EQ(sleepMs(20), STATUS_TIMEOUT);
        EXPECT_EQ(nowMs(), 20.0);
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { EXPECT_EQ(sleepMs(20), STATUS_SUCCESS); });
        EXPECT_EQ(nowMs(), 20.0);
        EXPECT_EQ(log().partial(), "KeWaitForEvent - invalid IRQ Level 2 / timeout 20 /ID 16");
        DbgPrint("\n");
    });
}

TEST_F(UsbRequestsTest, SendAndWaitRefusesNullArgumentsAndRaisedIrql) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        UCHAR buffer[18];
        struct _URB_CONTROL_DESCRIPTOR_REQUEST request{};
        EXPECT_EQ(USB::sendAndWait(nullptr, device.pdo()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(USB::sendAndWait(reinterpret_cast<PURB>(&request), nullptr), STATUS_INVALID_PARAMETER);
        // Both arguments are valid here, so the level alone causes the refusal. The empty URB
        // record below shows that all three calls returned before anything reached the device.
        scheduler().runAtIrql(DISPATCH_LEVEL,
                              [&] { EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_INVALID_LEVEL); });
    });
    EXPECT_TRUE(log().contains("INVALID IRQL 2 in USB::sendAndWait\n"));
    EXPECT_TRUE(device.urbs().empty());
}

TEST_F(UsbRequestsTest, RequestTheBusAnswersAtOnceReturnsItsStatusWithoutWaiting) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // The rules take one request each: count ends the first after one match, and skip makes the
    // second pass over one match, so it fails the second read.
    device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::CompleteInline, .count = 1});
    device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::Fail, .skip = 1,
                         .status = STATUS_DEVICE_NOT_READY});
    runMain([&] {
        UCHAR buffer[18] = {};
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_SUCCESS);
        EXPECT_EQ(buffer[0], 18);
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(nowMs(), 0.0);
    });
    const auto urbs = device.urbs();
    ASSERT_EQ(urbs.size(), 2u);
    EXPECT_FALSE(urbs[0].pended);
    EXPECT_FALSE(urbs[1].pended);
}

TEST_F(UsbRequestsTest, RequestCompletingAfterOneAndAHalfSecondsNeedsTheSecondWait) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // The delay is in units of 100 ns, so 15,000,000 of them are 1.5 s: past the first wait but
    // inside the limit of two seconds. The clock check leaves 10 ms of room, and the single log
    // line shows that no timeout was reported.
    device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::Delay,
                         .delay100ns = 15'000'000});
    runMain([&] {
        UCHAR buffer[18] = {};
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_SUCCESS);
        EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
        EXPECT_GE(nowMs(), 1500.0);
        EXPECT_LT(nowMs(), 1510.0);
    });
    EXPECT_EQ(log().count(kSecondWait), 1u);
    EXPECT_EQ(log().lineCount(), 1u);
}

TEST_F(UsbRequestsTest, RequestStillPendingAfterTwoSecondsIsCancelledAndItsStatusReturned) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::NeverComplete});
    runMain([&] {
        UCHAR buffer[18] = {};
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_CANCELLED);
        EXPECT_EQ(nowMs(), 2000.0);
    });
    // The second line shows the state before the cancel has completed the request: the IRP has no
    // error status yet, although the caller receives STATUS_CANCELLED.
    EXPECT_EQ(log().lines(), (std::vector<std::string>{
                                 "USB::sendAndWait second wait",
                                 "USB::sendAndWait  - STATUS_TIMEOUT UrbStatus:40000000 IrpStatus:00000000",
                             }));
    ASSERT_EQ(device.urbs().size(), 1u);
    EXPECT_EQ(device.urbs()[0].status, STATUS_CANCELLED);
}

TEST_F(UsbRequestsTest, RequestIgnoringTheCancelIsAwaitedUntilItCompletes) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::IgnoreCancel});
    runMain([&] {
        // The limit passes at 2000 and the cancel has no effect, so the call must stay until the
        // release at 5000. Returning earlier would leave the device holding a URB in a stack frame
        // that is gone. The status returned is the one given to releaseHeld.
        scheduler().spawn("releaser", [&] {
            sleepMs(5000);
            EXPECT_EQ(device.releaseHeld(STATUS_DEVICE_NOT_READY), 1u);
        });
        UCHAR buffer[18] = {};
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(nowMs(), 5000.0);
    });
    EXPECT_EQ(log().count(kSecondWait), 1u);
}

TEST_F(UsbRequestsTest, RequestThatPendsAndThenFailsIsReportedAsFailed) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::Fail,
                         .status = STATUS_UNSUCCESSFUL, .pend = true});
    runMain([&] {
        UCHAR buffer[18] = {};
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_UNSUCCESSFUL);
        UCHAR descriptor[18];
        // The pattern makes a write to the first byte visible. Since a failed read leaves the
        // buffer alone, only the return value tells the caller whether it holds a descriptor.
        std::memset(descriptor, 0xAB, sizeof descriptor);
        device.faults().add({.kind = UsbRequestKind::DeviceDescriptor, .action = UsbFaultAction::Fail,
                             .status = STATUS_UNSUCCESSFUL, .pend = true});
        EXPECT_FALSE(USB::getDeviceDescriptor(device.pdo(), descriptor));
        EXPECT_EQ(descriptor[0], 0xAB); // not cleared here
    });
    EXPECT_TRUE(device.urbs()[0].pended);
}

TEST_F(UsbRequestsTest, RequestWithoutAnIrpFailsWithoutSending) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        // The first allocation after this call is the one for the IRP, and allKinds extends the
        // failure to it. Without an IRP there is nothing to send, so the device records no URB.
        kernel().pool().failNthAllocation(1, /*allKinds=*/true);
        UCHAR buffer[18] = {};
        EXPECT_EQ(readDeviceDescriptor(device.pdo(), buffer), STATUS_INSUFFICIENT_RESOURCES);
    });
    EXPECT_TRUE(device.urbs().empty());
}

TEST_F(UsbRequestsTest, GetConfigDescriptorReturnsWhatArrivedAndClearsTheRest) {
    sim::UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.faults().add({.kind = UsbRequestKind::ConfigDescriptor, .action = UsbFaultAction::Truncate, .count = 1,
                         .bytes = 40});
    runMain([&] {
        // The 0xEE fill exposes bytes that were neither received nor cleared. After the cut at 40,
        // bytes 0 to 39 must match the device's set and the other 215 must be zero, so no
        // leftovers can pass for descriptors.
        std::vector<UCHAR> buffer(255, 0xEE);
        EXPECT_EQ(USB::getConfigDescriptor(device.pdo(), buffer.data(), 255), 40u);
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 40),
                  std::vector<UCHAR>(device.descriptors().config.begin(), device.descriptors().config.begin() + 40));
        EXPECT_TRUE(std::all_of(buffer.begin() + 40, buffer.end(), [](UCHAR b) { return b == 0; }));
        // Untruncated, the whole set of 101 bytes arrives; asked for 9, 9.
        EXPECT_EQ(USB::getConfigDescriptor(device.pdo(), buffer.data(), 255), 101u);
        EXPECT_EQ(USB::getConfigDescriptor(device.pdo(), buffer.data(), 9), 9u);
        device.faults().add({.kind = UsbRequestKind::ConfigDescriptor, .action = UsbFaultAction::Fail});
        EXPECT_EQ(USB::getConfigDescriptor(device.pdo(), buffer.data(), 255), 0u);
    });
}

TEST_F(UsbRequestsTest, GetConfigDescriptorNeverReportsMoreThanItAskedFor) {
    // A bus driver that claims to have moved more than was asked.
    PDEVICE_OBJECT pPdo = kernel().io().createSimDevice(u"\\Driver\\boastfulbus", [](PDEVICE_OBJECT, PIRP pIrp) {
        PURB pUrb = static_cast<PURB>(IoGetCurrentIrpStackLocation(pIrp)->Parameters.Others.Argument1);
        // On completion this field tells how many bytes moved. Here 64 asked for becomes 164, and
        // a caller trusting that figure would read 100 bytes past its buffer, so the result has to
        // be held to 64.
        pUrb->UrbControlDescriptorRequest.TransferBufferLength += 100;
        return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
    });
    runMain([&] {
        UCHAR buffer[64];
        EXPECT_EQ(USB::getConfigDescriptor(pPdo, buffer, sizeof buffer), 64u);
    });
    kernel().io().deleteSimDevice(pPdo);
}
