/*
 * Builds one record per device, routes the driver's requests through it and frees it when REMOVE
 * has gone down the stack. PcInitializeAdapterDriver has to run first, since it installs the
 * AddDevice and dispatch pointers; PcAddAdapterDevice then makes the record, and
 * PcRegisterSubdevice works only on a device that has one. PcDispatchIrp finds the record again
 * from the device object and hands it the IRP. The mutex guards just the subdevice list, and calls
 * that count pins or tear ports down are made after it is released.
 */
#include "sim/portcls/PortClassDevice.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/WideText.h"
#include "sim/portcls/DMusPort.h"

#include <cstring>

namespace sim {

namespace {

// The first pointer of the port class's area of the extension.
PortClassDevice** recordSlot(PDEVICE_OBJECT pFdo) { return static_cast<PortClassDevice**>(pFdo->DeviceExtension); }

// Stops the completion here, so forwardAndWait owns the IRP again and can complete it later with
// its own status. The event is set just for a pended IRP, because the sender waits only when
// IoCallDriver returned STATUS_PENDING.
NTSTATUS NTAPI onForwardedComplete(PDEVICE_OBJECT, PIRP pIrp, PVOID pContext) {
    if (pIrp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(pContext), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

std::u16string wideName(PCWSTR pName) {
    std::u16string name;
    for (; pName != nullptr && *pName != 0; ++pName) {
        name.push_back(static_cast<char16_t>(*pName));
    }
    return name;
}

} // namespace

PortClassDevice::PortClassDevice(PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pPdo, PDEVICE_OBJECT pLower,
                                 PCPFNSTARTDEVICE pStart, ULONG maxObjects, ULONG extensionBytes)
    : mpFdo(pFdo),
      mpPdo(pPdo),
      mpLower(pLower),
      mpStart(pStart),
      mMaxObjects(maxObjects),
      mExtensionBytes(extensionBytes) {}

// An empty slot is the state before PcAddAdapterDevice stores the record and after remove clears
// it. A record found there must also name this same device as its own.
PortClassDevice* PortClassDevice::of(PDEVICE_OBJECT pFdo) {
    if (pFdo == nullptr || pFdo->DeviceExtension == nullptr) {
        return nullptr;
    }
    PortClassDevice* pRecord = *recordSlot(pFdo);
    return pRecord != nullptr && pRecord->mpFdo == pFdo ? pRecord : nullptr;
}

// Returns a copy, so callers can walk it without the lock. The copy adds no port references.
std::vector<Subdevice> PortClassDevice::subdevices() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSubdevices;
}

DMusPort* PortClassDevice::findPort(const std::u16string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Subdevice& subdevice : mSubdevices) {
        if (subdevice.name == name) {
            return subdevice.pPort;
        }
    }
    return nullptr;
}

// Sums over a copy of the list, so no port is called under the mutex. Two subdevices with 1 and 2
// open pins give 3.
ULONG PortClassDevice::openPins() const {
    ULONG open = 0;
    for (const Subdevice& subdevice : subdevices()) {
        open += subdevice.pPort->openPins();
    }
    return open;
}

// Names are per device: two devices of one kind both register the same
// names, but one device cannot register a name twice.
NTSTATUS PortClassDevice::registerSubdevice(const std::u16string& name, DMusPort* pPort) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Room is checked before names: with a maximum of 2 and two entries, a third call gets
    // STATUS_INSUFFICIENT_RESOURCES even for a duplicate name.
    if (mSubdevices.size() >= mMaxObjects) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (const Subdevice& subdevice : mSubdevices) {
        if (subdevice.name == name) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // The registry's own reference, given back in unregisterAll.
    pPort->AddRef();
    mSubdevices.push_back({name, pPort});
    return STATUS_SUCCESS;
}

// Emptying the list under the lock means each entry is torn down once: a REMOVE after a STOP finds
// nothing left to release.
void PortClassDevice::unregisterAll() {
    std::vector<Subdevice> subdevices;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        subdevices.swap(mSubdevices);
    }
    for (Subdevice& subdevice : subdevices) {
        // The miniport goes first, because the Release after it may be the port's last.
        subdevice.pPort->releaseMiniport();
        subdevice.pPort->Release();
    }
}

// Sends the IRP to the next driver and takes it back once it completed there.
NTSTATUS PortClassDevice::forwardAndWait(PIRP pIrp) {
    // The event lives in this stack frame, so a pended IRP must be waited for before returning.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The lower driver gets its own copy of the stack location, since the completion routine is
    // stored in that next location.
    IoCopyCurrentIrpStackLocationToNext(pIrp);
    IoSetCompletionRoutine(pIrp, &onForwardedComplete, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(mpLower, pIrp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return pIrp->IoStatus.Status;
}

// No completion routine is set, so the lower driver reuses this stack location and the IRP must
// not be touched after the call.
NTSTATUS PortClassDevice::passDown(PIRP pIrp) {
    IoSkipCurrentIrpStackLocation(pIrp);
    return IoCallDriver(mpLower, pIrp);
}

NTSTATUS PortClassDevice::start(PIRP pIrp) {
    NTSTATUS status = forwardAndWait(pIrp);
    if (NT_SUCCESS(status)) {
        NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
        status = mpStart(mpFdo, pIrp, nullptr);
        // Counts runs of the start routine, failed ones included, but not STARTs that a lower
        // driver failed.
        ++mStarts;
        mStarted = NT_SUCCESS(status);
    }
    // The status is kept in a local because the IRP is no longer ours once completed.
    pIrp->IoStatus.Status = status;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PortClassDevice::remove(PIRP pIrp) {
    // Open pins are recorded with the verifier, but the removal still goes on.
    if (openPins() != 0) {
        Kernel::current().verifier().record("portcls.remove-with-open-pins",
                                            "IRP_MN_REMOVE_DEVICE reached the port class while pins were open");
    }
    unregisterAll();
    mStarted = false;
    // The IRP goes down while the lower device is still attached. The record slot is cleared
    // before IoDeleteDevice, as it lies in that device's extension, and the record deletes itself
    // last, so no member may be used after that.
    const NTSTATUS status = passDown(pIrp);
    IoDetachDevice(mpLower);
    *recordSlot(mpFdo) = nullptr;
    IoDeleteDevice(mpFdo);
    delete this;
    return status;
}

NTSTATUS PortClassDevice::dispatchPnp(PIRP pIrp) {
    switch (IoGetCurrentIrpStackLocation(pIrp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return start(pIrp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A refusal is completed here and the lower drivers don't see it; the IRP and the return
        // value carry the same status.
        if (openPins() != 0) {
            pIrp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
            IoCompleteRequest(pIrp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_STATE;
        }
        pIrp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(pIrp);
    case IRP_MN_STOP_DEVICE:
        // The start routine has to register its subdevices again after the next START.
        unregisterAll();
        mStarted = false;
        pIrp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(pIrp);
    // Subdevices stay registered until REMOVE arrives.
    case IRP_MN_SURPRISE_REMOVAL:
        pIrp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(pIrp);
    case IRP_MN_REMOVE_DEVICE:
        pIrp->IoStatus.Status = STATUS_SUCCESS;
        return remove(pIrp);
    default:
        // The IRP's status is left as it came, so a request nobody handles keeps its initial
        // value.
        return passDown(pIrp);
    }
}

} // namespace sim

using sim::PortClassDevice;

extern "C" {

NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PortClassDevice* pRecord = PortClassDevice::of(DeviceObject);
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (pRecord != nullptr && major == IRP_MJ_PNP) {
        // For REMOVE the record is gone when this returns.
        return pRecord->dispatchPnp(Irp);
    }
    if (pRecord != nullptr && major == IRP_MJ_POWER) {
        return pRecord->passDown(Irp);
    }
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                         PDRIVER_ADD_DEVICE AddDevice) {
    UNREFERENCED_PARAMETER(RegistryPathName);
    if (DriverObject == nullptr || AddDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // Every slot is overwritten, so a driver that wants its own PnP handler must install it after
    // this call.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) {
        dispatch = &PcDispatchIrp;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                  PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr || MaxObjects == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Guarantees room for the record pointer: a size of 0 is raised to the minimum, a larger one
    // is kept.
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    }
    PDEVICE_OBJECT pFdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &pFdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // PortClassDevice::of reads an all-zero slot as no record.
    std::memset(pFdo->DeviceExtension, 0, DeviceExtensionSize);
    // Requests go to the device returned here, which is not the physical one when a filter sits
    // between them.
    PDEVICE_OBJECT pLower = IoAttachDeviceToDeviceStack(pFdo, PhysicalDeviceObject);
    if (pLower == nullptr) {
        IoDeleteDevice(pFdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    *static_cast<PortClassDevice**>(pFdo->DeviceExtension) =
        new PortClassDevice(pFdo, PhysicalDeviceObject, pLower, StartDevice, MaxObjects, DeviceExtensionSize);
    // The I/O manager doesn't clear this flag for devices made in AddDevice. It is cleared last,
    // once the record is in place.
    pFdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    if (!IsEqualGUID(ClassId, CLSID_PortDMus)) {
        return STATUS_NOT_SUPPORTED;
    }
    *OutPort = sim::DMusPort::newCounted();
    return STATUS_SUCCESS;
}

// The port is found through IPortDMus, as the platform's registration finds
// the port's own interface.
NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    PortClassDevice* pRecord = PortClassDevice::of(DeviceObject);
    if (pRecord == nullptr || Name == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PPORTDMUS pPort = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPortDMus, reinterpret_cast<PVOID*>(&pPort))) || pPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // This downcast relies on every IPortDMus passed in being a DMusPort.
    auto* pSimPort = static_cast<sim::DMusPort*>(pPort);
    // A port without a miniport is refused before it reaches the registry.
    NTSTATUS status = pSimPort->miniport() != nullptr ? pRecord->registerSubdevice(sim::wideName(Name), pSimPort)
                                                      : STATUS_INVALID_DEVICE_REQUEST;
    // Gives back QueryInterface's reference on success and failure alike; a registered port lives
    // on through the registry's own.
    pPort->Release();
    return status;
}

} // extern "C"
