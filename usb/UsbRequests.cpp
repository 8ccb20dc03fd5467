#include "usb/UsbRequests.h"

#include "midi/Limits.h"
#include "usb/KernelWait.h"

namespace {

// Length of a descriptor request as the bus driver checks it (x64).
constexpr USHORT kDescriptorRequestBytes = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
static_assert(kDescriptorRequestBytes == 136, "x64 layout");

constexpr ULONG kDeviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);

constexpr USHORT kPipeRequestBytes = sizeof(struct _URB_PIPE_REQUEST);
static_assert(kPipeRequestBytes == 40, "x64 layout");

// Runs exactly once for every completion of the synchronous request. Keeping
// the IRP (STATUS_MORE_PROCESSING_REQUIRED) is what makes the time-out path
// safe: the I/O manager never frees it, so cancelling it and reading its
// status after a time-out always touch a live IRP, even when the completion
// lands between the last wait and the cancel.
NTSTATUS NTAPI onSyncRequestDone(PDEVICE_OBJECT pDevice, PIRP pIrp, PVOID pContext) {
    UNREFERENCED_PARAMETER(pDevice);
    UNREFERENCED_PARAMETER(pIrp);
    KeSetEvent(static_cast<PKEVENT>(pContext), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels the pending request and waits, without limit, until it has
// completed; returns its final status.
NTSTATUS cancelAndAwait(PIRP pIrp, PKEVENT pDone) {
    IoCancelIrp(pIrp);
    KeWaitForEvent(pDone, -1, kWaitIdSyncRequestCancel);
    return pIrp->IoStatus.Status;
}

// Waits for the pended request, for at most two seconds and then until it
// has been cancelled; returns its final status.
NTSTATUS awaitPendedRequest(PURB pUrb, PIRP pIrp, PKEVENT pDone) {
    NTSTATUS waitStatus = KeWaitForEvent(pDone, kSyncRequestWaitMs, kWaitIdSyncRequest);
    if (waitStatus == STATUS_TIMEOUT) {
        DbgPrint("USB::sendAndWait second wait\n");
        waitStatus = KeWaitForEvent(pDone, kSyncRequestWaitMs, kWaitIdSyncRequest);
    }
    switch (waitStatus) {
    case STATUS_SUCCESS:
        // The request is over: its own final status is the answer, so a
        // request that pended and then failed is not reported as success.
        return pIrp->IoStatus.Status;
    case STATUS_TIMEOUT:
        DbgPrint("USB::sendAndWait  - STATUS_TIMEOUT UrbStatus:%08X IrpStatus:%08X\n", pUrb->UrbHeader.Status,
                 pIrp->IoStatus.Status);
        return cancelAndAwait(pIrp, pDone);
    case STATUS_USER_APC:
        DbgPrint("USB::sendAndWait  - STATUS_USER_APC\n");
        return cancelAndAwait(pIrp, pDone);
    case STATUS_ALERTED:
        DbgPrint("USB::sendAndWait  - STATUS_ALERTED\n");
        return cancelAndAwait(pIrp, pDone);
    default:
        // Whatever ended the wait, the request must not outlive the event
        // its completion routine sets.
        DbgPrint("USB::sendAndWait  - ..default\n");
        return cancelAndAwait(pIrp, pDone);
    }
}

// Reads a descriptor of the given type (index 0, language 0) into pBuffer;
// *pReceived is the count the bus driver reports, at most length.
NTSTATUS readDescriptor(PDEVICE_OBJECT pDevice, UCHAR descriptorType, PVOID pBuffer, ULONG length,
                        ULONG* pReceived) {
    struct _URB_CONTROL_DESCRIPTOR_REQUEST request;
    RtlZeroMemory(&request, sizeof request);
    PURB pUrb = reinterpret_cast<PURB>(&request);
    UsbBuildGetDescriptorRequest(pUrb, kDescriptorRequestBytes, descriptorType, 0, 0, pBuffer, nullptr, length,
                                 nullptr);
    const NTSTATUS status = USB::sendAndWait(pUrb, pDevice);
    ULONG received = request.TransferBufferLength;
    if (received > length) {
        received = length;
    }
    *pReceived = received;
    return status;
}

} // namespace

NTSTATUS USB::sendAndWait(PURB pUrb, PDEVICE_OBJECT pDevice) {
    if (pUrb == nullptr || pDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        DbgPrint("INVALID IRQL %d in USB::sendAndWait\n", irql);
        return STATUS_INVALID_LEVEL;
    }

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP pIrp = IoAllocateIrp(pDevice->StackSize, FALSE);
    if (pIrp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pIrp->IoStatus.Status = STATUS_SUCCESS;
    pIrp->IoStatus.Information = 0;
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pNext->Parameters.Others.Argument1 = pUrb;
    IoSetCompletionRoutine(pIrp, onSyncRequestDone, &done, TRUE, TRUE, TRUE);

    NTSTATUS status = IofCallDriver(pDevice, pIrp);
    if (status == STATUS_PENDING) {
        status = awaitPendedRequest(pUrb, pIrp, &done);
    }
    // Pended or not, the completion routine has run and handed the IRP back.
    IoFreeIrp(pIrp);
    return status;
}

BOOLEAN USB::getDeviceDescriptor(PDEVICE_OBJECT pDevice, PVOID pBuffer, NTSTATUS* pStatus) {
    ULONG received = 0;
    const NTSTATUS status = readDescriptor(pDevice, USB_DEVICE_DESCRIPTOR_TYPE, pBuffer, kDeviceDescriptorBytes, &received);
    if (pStatus != NULL) {
        *pStatus = status;
    }
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

ULONG USB::getConfigDescriptor(PDEVICE_OBJECT pDevice, PVOID pBuffer, ULONG length, NTSTATUS* pStatus) {
    RtlZeroMemory(pBuffer, length);
    ULONG received = 0;
    const NTSTATUS status = readDescriptor(pDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, pBuffer, length, &received);
    if (pStatus != NULL) {
        *pStatus = status;
    }
    return NT_SUCCESS(status) ? received : 0;
}

NTSTATUS USB::resetPipe(PDEVICE_OBJECT pDevice, USBD_PIPE_HANDLE pipeHandle) {
    struct _URB_PIPE_REQUEST request;
    RtlZeroMemory(&request, sizeof request);
    request.Hdr.Length = kPipeRequestBytes;
    request.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    request.PipeHandle = pipeHandle;
    return sendAndWait(reinterpret_cast<PURB>(&request), pDevice);
}
