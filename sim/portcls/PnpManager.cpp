/*
 * Drives a device through Plug and Play by sending requests to the top of its stack and waiting
 * for each to finish. The device orders all come down to sendPnp, apart from AddDevice, which is
 * called directly through the driver object and so needs loadDriver first. The driver object is
 * the only state kept here: nothing is remembered per device, and each call finds the stack top
 * again from the physical device object.
 */
#include "sim/portcls/PnpManager.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Kernel.h"
#include "sim/portcls/DMusPort.h"

namespace sim {

namespace {

// Stops the completion here, so the IRP is still there for sendPnp to read its status and free it.
// The context is the event on sendPnp's stack.
NTSTATUS NTAPI onPnpComplete(PDEVICE_OBJECT, PIRP, PVOID pContext) {
    KeSetEvent(static_cast<PKEVENT>(pContext), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The top of the device's stack, without a reference of its own.
PDEVICE_OBJECT topOf(PDEVICE_OBJECT pPdo) {
    // The reference is dropped before returning, so the pointer is good only while the stack stays
    // as it is.
    PDEVICE_OBJECT pTop = IoGetAttachedDeviceReference(pPdo);
    ObDereferenceObject(pTop);
    return pTop;
}

} // namespace

PnpManager::PnpManager(Kernel& kernel) : mKernel(kernel) {}

PnpManager::~PnpManager() { unloadDriver(); }

NTSTATUS PnpManager::loadDriver(PDRIVER_INITIALIZE pEntry, const std::u16string& name) {
    NT_ASSERT(mpDriver == nullptr && pEntry != nullptr);
    mpDriver = mKernel.io().createDriverObject(name);
    static const WCHAR kRegistryPath[] = TXQ7_W("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\txq7");
    UNICODE_STRING registryPath;
    // The string only points at the static text; the structure itself lives just for the entry
    // call.
    RtlInitUnicodeString(&registryPath, kRegistryPath);
    const NTSTATUS status = pEntry(mpDriver, &registryPath);
    if (!NT_SUCCESS(status)) {
        // Clears mpDriver too, so a later loadDriver passes the assertion above.
        unloadDriver();
    }
    return status;
}

void PnpManager::unloadDriver() {
    if (mpDriver != nullptr) {
        mKernel.io().deleteDriverObject(mpDriver);
        mpDriver = nullptr;
    }
}

NTSTATUS PnpManager::addDevice(PDEVICE_OBJECT pPdo) {
    NT_ASSERT(mpDriver != nullptr && mpDriver->DriverExtension->AddDevice != nullptr);
    return mpDriver->DriverExtension->AddDevice(mpDriver, pPdo);
}

NTSTATUS PnpManager::arrive(PDEVICE_OBJECT pPdo) {
    const NTSTATUS status = addDevice(pPdo);
    // A success-class status without a device object counts as a failure.
    if (!NT_SUCCESS(status) || device(pPdo) == nullptr) {
        // No REMOVE is sent on this path, because START was never sent.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    const NTSTATUS started = start(pPdo);
    if (!NT_SUCCESS(started)) {
        // REMOVE's own status is dropped; the caller gets the reason START failed.
        remove(pPdo);
    }
    return started;
}

NTSTATUS PnpManager::start(PDEVICE_OBJECT pPdo) { return sendPnp(pPdo, IRP_MN_START_DEVICE); }

NTSTATUS PnpManager::stop(PDEVICE_OBJECT pPdo) {
    const NTSTATUS status = sendPnp(pPdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        // A refused query is taken back, so the stack leaves the stop-pending
        // state and goes on serving.
        sendPnp(pPdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    return sendPnp(pPdo, IRP_MN_STOP_DEVICE);
}

NTSTATUS PnpManager::surpriseRemove(PDEVICE_OBJECT pPdo) { return sendPnp(pPdo, IRP_MN_SURPRISE_REMOVAL); }

NTSTATUS PnpManager::remove(PDEVICE_OBJECT pPdo) { return sendPnp(pPdo, IRP_MN_REMOVE_DEVICE); }

NTSTATUS PnpManager::sendPnp(PDEVICE_OBJECT pPdo, UCHAR minor) {
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PDEVICE_OBJECT pTop = topOf(pPdo);
    // The system's own request: a fault plan aimed at the driver leaves it
    // alone, so the failures it shows are the driver's.
    PIRP pIrp = Kernel::current().io().allocateIrp(static_cast<CCHAR>(pTop->StackSize + 1),
                                                   __builtin_return_address(0), AllocationOrigin::System);
    NT_ASSERT(pIrp != nullptr);
    // The status a PnP request starts with: a minor code that no driver handles comes back with
    // it.
    pIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    pIrp->IoStatus.Information = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The manager's own location, above the stack, carries the completion.
    IoSetNextIrpStackLocation(pIrp);
    IoSetCompletionRoutine(pIrp, &onPnpComplete, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MajorFunction = IRP_MJ_PNP;
    pNext->MinorFunction = minor;
    IoCallDriver(pTop, pIrp);
    // Waits even when the request completed inside IoCallDriver: the event then is already set and
    // the wait ends at once. Leaving earlier would let the completion signal an event whose stack
    // frame is gone.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read from the IRP, not from IoCallDriver, whose result may be just STATUS_PENDING.
    const NTSTATUS status = pIrp->IoStatus.Status;
    IoFreeIrp(pIrp);
    return status;
}

PortClassDevice* PnpManager::device(PDEVICE_OBJECT pPdo) const {
    PDEVICE_OBJECT pTop = topOf(pPdo);
    // When the physical device object is itself the top, nothing is attached to it, so there is no
    // record to look up.
    return pTop == pPdo ? nullptr : PortClassDevice::of(pTop);
}

DMusPort* PnpManager::findPort(PDEVICE_OBJECT pPdo, const std::u16string& name) const {
    PortClassDevice* pDevice = device(pPdo);
    return pDevice != nullptr ? pDevice->findPort(name) : nullptr;
}

} // namespace sim
