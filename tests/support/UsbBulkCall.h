// One bulk transfer sent to a virtual device by hand, as the driver's
// transfer engine would: an IRP of its own, a URB, a buffer, and a
// completion routine that notes when, at which IRQL and how it completed
// and keeps the IRP (STATUS_MORE_PROCESSING_REQUIRED).
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace txq7test {

class UsbBulkCall {
public:
    // A transfer on the pipe: IN reads up to `length` bytes, OUT sends `bytes`.
    static std::unique_ptr<UsbBulkCall> in(USBD_PIPE_HANDLE pipe, ULONG length);
    static std::unique_ptr<UsbBulkCall> out(USBD_PIPE_HANDLE pipe, std::vector<uint8_t> bytes);
    ~UsbBulkCall();

    // Sends it to the device: the status IofCallDriver returned.
    NTSTATUS send(PDEVICE_OBJECT pPdo);

    // Waits (PASSIVE_LEVEL) until the transfer completed; false when it had
    // not within timeoutMs.
    bool wait(int64_t timeoutMs = 10'000);
    bool done() const { return mDone; }
    NTSTATUS status() const { return mStatus; }
    KIRQL completedAtIrql() const { return mIrql; }
    uint64_t completedAt100ns() const { return mTime100ns; }
    // Completion order among all calls of the run (1 for the first).
    uint64_t order() const { return mOrder; }
    ULONG transferred() const { return mUrb.TransferBufferLength; }
    std::vector<uint8_t> received() const;
    PIRP irp() const { return mpIrp; }
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& urb() { return mUrb; }

private:
    UsbBulkCall(USBD_PIPE_HANDLE pipe, ULONG flags, std::vector<uint8_t> buffer);
    static NTSTATUS NTAPI onComplete(PDEVICE_OBJECT pDevice, PIRP pIrp, PVOID pContext);

    PIRP mpIrp = nullptr;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER mUrb{};
    std::vector<uint8_t> mBuffer;
    KEVENT mCompleted;
    bool mDone = false;
    NTSTATUS mStatus = STATUS_PENDING;
    KIRQL mIrql = 0;
    uint64_t mTime100ns = 0;
    uint64_t mOrder = 0;
};

} // namespace txq7test
