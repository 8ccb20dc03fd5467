#include "usb/UsbTransfer.h"

namespace {

constexpr USHORT kBulkRequestBytes = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
static_assert(kBulkRequestBytes == 128, "x64 layout");

} // namespace

BOOLEAN UsbTransfer::init(USBMidiAdapterBase* pOwner, PDEVICE_OBJECT pDevice) {
    // The adapter's memory is not zeroed: every member gets its value before
    // any early return, so a failed set-up leaves nothing for a later
    // prepare or free to trip over.
    mpOwner = pOwner;
    mBusy = 0;
    mpIrp = nullptr;
    mpDevice = pDevice;
    mCancelled = FALSE;
    mpBuffer = nullptr;
    RtlZeroMemory(&mUrb, sizeof mUrb);
    if (pDevice == nullptr) {
        return FALSE;
    }
    mpIrp = IoAllocateIrp(static_cast<CCHAR>(pDevice->StackSize + 1), FALSE);
    if (mpIrp == nullptr) {
        return FALSE;
    }
    mpBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(kDriverPoolType, kTransferBytesMax, kDriverPoolTag));
    return mpBuffer != nullptr ? TRUE : FALSE;
}

void UsbTransfer::free() {
    if (mpIrp != nullptr) {
        IoFreeIrp(mpIrp);
    }
    mpIrp = nullptr;
    if (mpBuffer != nullptr) {
        ExFreePoolWithTag(mpBuffer, 0);
    }
    mpBuffer = nullptr;
}

BOOLEAN UsbTransfer::tryAcquire() {
    if (InterlockedIncrement(&mBusy) == 1) {
        InterlockedExchange(&mCancelled, FALSE);
        return TRUE;
    }
    InterlockedDecrement(&mBusy);
    return FALSE;
}

void UsbTransfer::cancel() {
    markCancelled();
    // An atomic read of the busy count (an exchange that changes nothing):
    // the count is changed on other processors by interlocked operations.
    if (InterlockedCompareExchange(&mBusy, 0, 0) > 0 && mpIrp != nullptr) {
        IoCancelIrp(mpIrp);
    }
}

PIRP UsbTransfer::prepareBulkIn(ULONG length, USBD_PIPE_HANDLE pipeHandle) {
    return prepare(length, pipeHandle, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
}

PIRP UsbTransfer::prepareBulkOut(ULONG length, USBD_PIPE_HANDLE pipeHandle) {
    return prepare(length, pipeHandle, USBD_TRANSFER_DIRECTION_OUT);
}

PIRP UsbTransfer::prepare(ULONG length, USBD_PIPE_HANDLE pipeHandle, ULONG transferFlags) {
    if (mpIrp == nullptr || mpBuffer == nullptr) {
        return nullptr;
    }
    if (length > kTransferBytesMax) {
        length = kTransferBytesMax;
    }
    // Reuse: the IRP came back through a completion routine that kept it,
    // so only its cancel flag and status need resetting.
    mpIrp->Cancel = FALSE;
    mpIrp->IoStatus.Status = STATUS_SUCCESS;

    PURB pUrb = reinterpret_cast<PURB>(&mUrb);
    UsbBuildInterruptOrBulkTransferRequest(pUrb, kBulkRequestBytes, pipeHandle, mpBuffer, nullptr, length,
                                           transferFlags, nullptr);

    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(mpIrp);
    pNext->Parameters.Others.Argument1 = &mUrb;
    pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    return mpIrp;
}
