// The UsbTransfer slots: set-up in memory that was never zeroed (the pool
// fills fresh blocks with a pattern), with and without a device and when the
// pool refuses; claiming and cancelling; the URB and stack location each
// prepare writes; and whole transfers on a virtual device, with the IRP
// reused from one transfer to the next and cancelled while in flight.
#include "usb/UsbTransfer.h"

#include "sim/kernel/Pool.h"
#include "sim/usb/UsbDevice.h"
#include "support/KernelFixture.h"
#include "support/UsbTestDevices.h"
#include "usb/KernelWait.h"

#include <gtest/gtest.h>

#include <cstring>

using sim::UsbDevice;

namespace {

// Together the tests follow a slot through its life: raw pool memory, init, a claim with
// tryAcquire, a prepare call that writes the request, sending, and a completion in onDone that
// gives the slot back. mBusy links these steps, being 1 from claim to completion, and cancel
// reaches the IRP only in that span. The IRP and the buffer belong to the slot and go with its
// free method, while TearDown returns the memory of the slot itself.
class UsbTransferTest : public txq7test::KernelTest {
protected:
    // A slot in fresh, unzeroed pool memory, as the adapter's slots are.
    UsbTransfer* newSlot() {
        // No constructor runs, so the fields hold the pool's pattern until init sets them. A field
        // that init forgot would show up as a wild pointer or a busy slot.
        auto* pSlot = static_cast<UsbTransfer*>(ExAllocatePool(NonPagedPool, sizeof(UsbTransfer)));
        mSlots.push_back(pSlot);
        return pSlot;
    }

    void TearDown() override {
        // Only the slot's own memory is freed here, so a test whose slot obtained an IRP or a
        // buffer must have called free on it first.
        for (UsbTransfer* pSlot : mSlots) {
            ExFreePoolWithTag(pSlot, 0);
        }
        txq7test::KernelTest::TearDown();
    }

    static NTSTATUS NTAPI onDone(PDEVICE_OBJECT, PIRP pIrp, PVOID pContext) {
        auto* pSlot = static_cast<UsbTransfer*>(pContext);
        pSlot->mpOwner = nullptr; // marks the completion for the test
        (void)pIrp;
        // This comes last because a slot with mBusy at 0 can be claimed again, and its fields then
        // belong to the next transfer.
        InterlockedDecrement(&pSlot->mBusy);
        // Stops the I/O manager from processing the IRP further, since the slot keeps it for its
        // next transfer.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    std::vector<UsbTransfer*> mSlots;
};

// A made-up address that is stored and compared but not followed.
USBMidiAdapterBase* const kOwner = reinterpret_cast<USBMidiAdapterBase*>(0x1000);

} // namespace

TEST_F(UsbTransferTest, SlotWithoutDeviceHasNothingToSendAndFreesNothing) {
    runMain([&] {
        UsbTransfer* pSlot = newSlot();
        // init reports failure yet still sets the fields, which is what lets the prepare calls
        // return null and free run twice below.
        EXPECT_FALSE(pSlot->init(kOwner, nullptr));
        EXPECT_EQ(pSlot->mpOwner, kOwner);
        EXPECT_EQ(pSlot->mpIrp, nullptr);
        EXPECT_EQ(pSlot->mpBuffer, nullptr);
        EXPECT_EQ(pSlot->mBusy, 0);
        EXPECT_FALSE(pSlot->mCancelled);
        EXPECT_EQ(pSlot->prepareBulkIn(64, reinterpret_cast<USBD_PIPE_HANDLE>(1)), nullptr);
        EXPECT_EQ(pSlot->prepareBulkOut(64, reinterpret_cast<USBD_PIPE_HANDLE>(1)), nullptr);
        pSlot->free();
        pSlot->free();
    });
}

TEST_F(UsbTransferTest, SlotWhoseAllocationsFailIsLeftSafe) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        // No IRP: the buffer pointer must still be null, not the pool's pattern.
        UsbTransfer* pNoIrp = newSlot();
        // The IRP is the first thing init allocates, so this failure strikes before the buffer is
        // tried.
        kernel().pool().failNthAllocation(1, /*allKinds=*/true);
        EXPECT_FALSE(pNoIrp->init(kOwner, device.pdo()));
        EXPECT_EQ(pNoIrp->mpIrp, nullptr);
        EXPECT_EQ(pNoIrp->mpBuffer, nullptr);
        pNoIrp->free();
        // No buffer: the IRP stays until free.
        UsbTransfer* pNoBuffer = newSlot();
        // Failing by size hits the buffer alone and lets the IRP through. A prepare call must then
        // refuse as well, because a URB without a buffer cannot be sent.
        kernel().pool().failAllocationsOfSize(kTransferBytesMax);
        EXPECT_FALSE(pNoBuffer->init(kOwner, device.pdo()));
        kernel().pool().clearFaults();
        EXPECT_NE(pNoBuffer->mpIrp, nullptr);
        EXPECT_EQ(pNoBuffer->mpBuffer, nullptr);
        EXPECT_EQ(pNoBuffer->prepareBulkOut(4, reinterpret_cast<USBD_PIPE_HANDLE>(1)), nullptr);
        pNoBuffer->free();
        EXPECT_EQ(pNoBuffer->mpIrp, nullptr);
    });
}

TEST_F(UsbTransferTest, IrpHasOneStackLocationMoreThanTheDevice) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        UsbTransfer* pSlot = newSlot();
        ASSERT_TRUE(pSlot->init(kOwner, device.pdo()));
        EXPECT_EQ(pSlot->mpIrp->StackCount, device.pdo()->StackSize + 1);
        EXPECT_EQ(pSlot->mpDevice, device.pdo());
        pSlot->free();
        // The first call sets both pointers to null, so the second finds nothing to release.
        pSlot->free();
        EXPECT_EQ(pSlot->mpIrp, nullptr);
        EXPECT_EQ(pSlot->mpBuffer, nullptr);
    });
}

TEST_F(UsbTransferTest, ClaimingIsExclusiveAndClearsTheCancelMark) {
    runMain([&] {
        UsbTransfer* pSlot = newSlot();
        pSlot->init(kOwner, nullptr);
        pSlot->cancel(); // free slot: marked, nothing to cancel
        EXPECT_TRUE(pSlot->mCancelled);
        EXPECT_TRUE(pSlot->tryAcquire());
        EXPECT_FALSE(pSlot->mCancelled);
        EXPECT_FALSE(pSlot->tryAcquire());
        // A refused claim leaves the count at 1. If it stayed at 2, a single completion would not
        // make the slot free again.
        EXPECT_EQ(pSlot->mBusy, 1);
    });
}

TEST_F(UsbTransferTest, CancelOnAFreeSlotLeavesItsIrpAlone) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        UsbTransfer* pSlot = newSlot();
        ASSERT_TRUE(pSlot->init(kOwner, device.pdo()));
        pSlot->cancel();
        EXPECT_TRUE(pSlot->mCancelled);
        // IoCancelIrp would have set this flag, so it shows that only the slot's mark changed.
        EXPECT_FALSE(pSlot->mpIrp->Cancel);
        pSlot->free();
    });
}

TEST_F(UsbTransferTest, PrepareWritesTheBulkRequestAndTheNextStackLocation) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        UsbTransfer* pSlot = newSlot();
        ASSERT_TRUE(pSlot->init(kOwner, device.pdo()));
        const auto pipe = reinterpret_cast<USBD_PIPE_HANDLE>(0x5150);
        // Lengths above 4096 are cut to it: 5000 and 4097 both become 4096, while 64 and 12 pass
        // unchanged. The 3 in the second row is the same pair of IN flags as in the first.
        const struct {
            bool in;
            ULONG length;
            ULONG expectedLength;
            ULONG expectedFlags;
        } cases[] = {
            {true, 5000, 4096, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK},
            {true, 64, 64, 3},
            {false, 4097, 4096, 0},
            {false, 12, 12, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.length));
            // Leaves the IRP as a cancelled transfer would. Prepare must clear both fields, or the
            // next transfer would start out as already cancelled.
            pSlot->mpIrp->Cancel = TRUE;
            pSlot->mpIrp->IoStatus.Status = STATUS_CANCELLED;
            PIRP pIrp = c.in ? pSlot->prepareBulkIn(c.length, pipe) : pSlot->prepareBulkOut(c.length, pipe);
            ASSERT_EQ(pIrp, pSlot->mpIrp);
            EXPECT_FALSE(pIrp->Cancel);
            EXPECT_EQ(pIrp->IoStatus.Status, STATUS_SUCCESS);
            const auto& urb = pSlot->mUrb;
            EXPECT_EQ(urb.Hdr.Length, 128);
            EXPECT_EQ(urb.Hdr.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
            EXPECT_EQ(urb.PipeHandle, pipe);
            EXPECT_EQ(urb.TransferFlags, c.expectedFlags);
            EXPECT_EQ(urb.TransferBufferLength, c.expectedLength);
            EXPECT_EQ(urb.TransferBuffer, pSlot->mpBuffer);
            EXPECT_EQ(urb.TransferBufferMDL, nullptr);
            EXPECT_EQ(urb.UrbLink, nullptr);
            // The next location is the one the device's driver will see as its current one, so the
            // request code and the URB pointer have to be there before the IRP is sent.
            PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
            EXPECT_EQ(pNext->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
            EXPECT_EQ(pNext->Parameters.DeviceIoControl.IoControlCode, ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
            EXPECT_EQ(pNext->Parameters.Others.Argument1, &pSlot->mUrb);
        }
        pSlot->free();
    });
}

TEST_F(UsbTransferTest, SlotCarriesTransfersOneAfterAnotherAndCancelsOneInFlight) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        std::vector<uint8_t> config;
        const auto selection = txq7test::selectConfiguration(device.pdo(), config);
        ASSERT_EQ(selection.pipes.size(), 2u);
        const USBD_PIPE_HANDLE in = selection.pipes[1].PipeHandle;
        UsbTransfer* pSlot = newSlot();
        ASSERT_TRUE(pSlot->init(kOwner, device.pdo()));
        for (uint8_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(int(round));
            // Succeeds in each round only because onDone brought mBusy back to 0. The owner is set
            // anew since onDone clears it.
            ASSERT_TRUE(pSlot->tryAcquire());
            pSlot->mpOwner = kOwner;
            PIRP pIrp = pSlot->prepareBulkIn(64, in);
            // Must follow prepare, because the routine is stored in the next stack location, which
            // prepare writes.
            IoSetCompletionRoutine(pIrp, onDone, pSlot, TRUE, TRUE, TRUE);
            ASSERT_EQ(IofCallDriver(device.pdo(), pIrp), STATUS_PENDING);
            device.deliverIn({0x09, 0x90, round, 0x40});
            sleepMs(3);
            ASSERT_EQ(pSlot->mpOwner, nullptr);
            EXPECT_EQ(pIrp->IoStatus.Status, STATUS_SUCCESS);
            // The bus replaced the 64 asked for with the 4 bytes that arrived, so each prepare has
            // to set the length again. The third byte carries the round number, which tells fresh
            // data from the previous round's.
            EXPECT_EQ(pSlot->mUrb.TransferBufferLength, 4u);
            EXPECT_EQ(pSlot->mpBuffer[2], round);
        }
        ASSERT_TRUE(pSlot->tryAcquire());
        pSlot->mpOwner = kOwner;
        PIRP pIrp = pSlot->prepareBulkIn(64, in);
        IoSetCompletionRoutine(pIrp, onDone, pSlot, TRUE, TRUE, TRUE);
        ASSERT_EQ(IofCallDriver(device.pdo(), pIrp), STATUS_PENDING);
        // The slot is claimed this time, so the cancel reaches the IRP and the transfer ends
        // through onDone with mBusy at 0. The mark outlasts the completion and is cleared by the
        // next claim.
        pSlot->cancel();
        sleepMs(1);
        EXPECT_EQ(pSlot->mpOwner, nullptr);
        EXPECT_EQ(pIrp->IoStatus.Status, STATUS_CANCELLED);
        EXPECT_TRUE(pSlot->mCancelled);
        EXPECT_EQ(pSlot->mBusy, 0);
        pSlot->free();
    });
}
