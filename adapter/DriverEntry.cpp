#include "adapter/DriverEntry.h"

#include "adapter/PortInstallation.h"
#include "adapter/USBMidiAdapterBase.h"
#include "midi/Limits.h"

PDEVICE_OBJECT volatile gPendingPdo;
volatile LONG gAddDeviceBusy;

namespace {

// The device's physical device object, the bottom of its stack, with a
// reference; null when the device object is alone.
PDEVICE_OBJECT physicalDeviceOf(PDEVICE_OBJECT pDeviceObject) {
    PDEVICE_OBJECT pBottom = IoGetDeviceAttachmentBaseRef(pDeviceObject);
    if (pBottom == pDeviceObject) {
        ObDereferenceObject(pBottom);
        return nullptr;
    }
    return pBottom;
}

// Empties the extension's adapter slot and hands over the reference it
// carried: the slot is cleared whenever that reference goes back, so a
// later start cannot find a stale adapter there.
USBMidiAdapterBase* takeExtensionAdapter(PDEVICE_OBJECT pDeviceObject) {
    return static_cast<USBMidiAdapterBase*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(adapterSlot(pDeviceObject)), nullptr));
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    DbgPrint("*** DriverEntry (MIDI) built:%s - %s\n", __DATE__, __TIME__);
    const NTSTATUS status = PcInitializeAdapterDriver(pDriverObject, pRegistryPath, &AddDevice);
    if (NT_SUCCESS(status)) {
        pDriverObject->MajorFunction[IRP_MJ_PNP] = &dispatchPnp;
    }
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT pDriverObject, PDEVICE_OBJECT pPhysicalDeviceObject) {
    return addDeviceSerialized(pDriverObject, pPhysicalDeviceObject, &StartDevice, kPortsMax, kDeviceExtensionBytes);
}

NTSTATUS addDeviceSerialized(PDRIVER_OBJECT pDriverObject, PDEVICE_OBJECT pPhysicalDeviceObject,
                             PCPFNSTARTDEVICE pStartDevice, ULONG maxObjects, ULONG extensionBytes) {
    LONG budgetMs = kAddDeviceBudgetMs;
    LONG n = InterlockedIncrement(&gAddDeviceBusy);
    while (n != 1) {
        InterlockedDecrement(&gAddDeviceBusy);
        LARGE_INTEGER interval;
        interval.QuadPart = static_cast<LONGLONG>(kAddDeviceStepMs) * -10000;
        const NTSTATUS delayed = KeDelayExecutionThread(KernelMode, TRUE, &interval);
        if (delayed != STATUS_SUCCESS) {
            // STATUS_ALERTED and STATUS_USER_APC are success-class codes; a
            // caller must not take the give-up for an added device.
            return NT_SUCCESS(delayed) ? STATUS_CANCELLED : delayed;
        }
        budgetMs -= kAddDeviceStepMs;
        if (budgetMs < 0) {
            return STATUS_IO_TIMEOUT;
        }
        n = InterlockedIncrement(&gAddDeviceBusy);
    }
    // The reference keeps the object valid for as long as it is named here.
    ObReferenceObject(pPhysicalDeviceObject);
    gPendingPdo = pPhysicalDeviceObject;
    const NTSTATUS status =
        PcAddAdapterDevice(pDriverObject, pPhysicalDeviceObject, pStartDevice, maxObjects, extensionBytes);
    if (status != STATUS_SUCCESS) {
        takePendingPdo(pPhysicalDeviceObject);
    }
    return status;
}

PDEVICE_OBJECT takePendingPdo(PDEVICE_OBJECT pPhysicalDeviceObject) {
    if (pPhysicalDeviceObject == nullptr ||
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&gPendingPdo), nullptr,
                                          pPhysicalDeviceObject) != pPhysicalDeviceObject) {
        return nullptr;
    }
    ObDereferenceObject(pPhysicalDeviceObject);
    InterlockedDecrement(&gAddDeviceBusy);
    return pPhysicalDeviceObject;
}

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PRESOURCELIST pResourceList) {
    UNREFERENCED_PARAMETER(pResourceList);
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT pPdo = physicalDeviceOf(pDeviceObject);
    if (pPdo == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    takePendingPdo(pPdo);
    USBMidiAdapterBase* pAdapter = createUSBMidiAdapter(pDeviceObject, pPdo, pIrp);
    ObDereferenceObject(pPdo);
    if (pAdapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!pAdapter->allocSpareIrp()) {
        status = STATUS_BAD_DEVICE_TYPE;
    }
    pAdapter->release();
    return status;
}

NTSTATUS NTAPI dispatchPnp(PDEVICE_OBJECT pDeviceObject, PIRP pIrp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(pIrp)->MinorFunction;
    if (minor == IRP_MN_REMOVE_DEVICE) {
        // The port class deletes the device object while handling REMOVE,
        // so everything the extension holds is taken out first.
        PDEVICE_OBJECT pPdo = physicalDeviceOf(pDeviceObject);
        if (pPdo != nullptr) {
            takePendingPdo(pPdo);
            ObDereferenceObject(pPdo);
        }
        USBMidiAdapterBase* pAdapter = takeExtensionAdapter(pDeviceObject);
        const NTSTATUS status = PcDispatchIrp(pDeviceObject, pIrp);
        if (pAdapter != nullptr) {
            pAdapter->release();
        }
        return status;
    }
    const NTSTATUS status = PcDispatchIrp(pDeviceObject, pIrp);
    // STOP: the port class has let go of the ports and miniports, which
    // stopped the adapter; a later START makes a new one.
    if (minor == IRP_MN_STOP_DEVICE) {
        USBMidiAdapterBase* pAdapter = takeExtensionAdapter(pDeviceObject);
        if (pAdapter != nullptr) {
            pAdapter->release();
        }
    }
    return status;
}
