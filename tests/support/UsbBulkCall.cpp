/*
 * Sends one bulk transfer straight to a device and captures how it completed. The object owns the
 * buffer, URB and IRP together, so it must outlive the request: build it with in or out, send it,
 * then wait before reading the results. The completion routine records status, IRQL, time and
 * order, then signals the event that wait blocks on.
 */
#include "support/UsbBulkCall.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <atomic>

namespace txq7test {

namespace {
// Shared by every call in the process and not reset between tests, so compare order values with
// each other rather than with fixed numbers.
std::atomic<uint64_t> gCompletions{0};
} // namespace

std::unique_ptr<UsbBulkCall> UsbBulkCall::in(USBD_PIPE_HANDLE pipe, ULONG length) {
    // The 0xCC fill makes bytes the transfer did not write distinguishable from received zeros.
    return std::unique_ptr<UsbBulkCall>(new UsbBulkCall(pipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                                        std::vector<uint8_t>(length, 0xCC)));
}

std::unique_ptr<UsbBulkCall> UsbBulkCall::out(USBD_PIPE_HANDLE pipe, std::vector<uint8_t> bytes) {
    return std::unique_ptr<UsbBulkCall>(new UsbBulkCall(pipe, USBD_TRANSFER_DIRECTION_OUT, std::move(bytes)));
}

UsbBulkCall::UsbBulkCall(USBD_PIPE_HANDLE pipe, ULONG flags, std::vector<uint8_t> buffer) : mBuffer(std::move(buffer)) {
    PURB pUrb = reinterpret_cast<PURB>(&mUrb);
    UsbBuildInterruptOrBulkTransferRequest(pUrb, sizeof mUrb, pipe, mBuffer.empty() ? nullptr : mBuffer.data(),
                                           nullptr, ULONG(mBuffer.size()), flags, nullptr);
    mpIrp = IoAllocateIrp(2, FALSE);
    KeInitializeEvent(&mCompleted, NotificationEvent, FALSE);
}

UsbBulkCall::~UsbBulkCall() {
    if (mpIrp != nullptr) {
        IoFreeIrp(mpIrp);
    }
}

NTSTATUS UsbBulkCall::send(PDEVICE_OBJECT pPdo) {
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(mpIrp);
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pNext->Parameters.Others.Argument1 = &mUrb;
    // The three TRUE values request the callback on success, error and cancel alike, so wait is
    // released however the request ends.
    IoSetCompletionRoutine(mpIrp, onComplete, this, TRUE, TRUE, TRUE);
    // Reset before the call, because the request may complete inside IofCallDriver; resetting
    // afterwards would erase that completion.
    mDone = false;
    KeClearEvent(&mCompleted);
    return IofCallDriver(pPdo, mpIrp);
}

bool UsbBulkCall::wait(int64_t timeoutMs) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -timeoutMs * 10'000;
    return KeWaitForSingleObject(&mCompleted, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

std::vector<uint8_t> UsbBulkCall::received() const {
    // The URB's length is the transferred count after completion; clamping it to the buffer's size
    // keeps the range valid.
    return std::vector<uint8_t>(mBuffer.begin(), mBuffer.begin() + long(std::min<size_t>(mUrb.TransferBufferLength, mBuffer.size())));
}

NTSTATUS NTAPI UsbBulkCall::onComplete(PDEVICE_OBJECT, PIRP pIrp, PVOID pContext) {
    auto* pCall = static_cast<UsbBulkCall*>(pContext);
    pCall->mDone = true;
    pCall->mStatus = pIrp->IoStatus.Status;
    pCall->mIrql = KeGetCurrentIrql();
    pCall->mTime100ns = sim::Kernel::current().scheduler().now100ns();
    pCall->mOrder = ++gCompletions;
    KeSetEvent(&pCall->mCompleted, IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from processing the IRP further, so it stays owned by this object and
    // the destructor can free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace txq7test
