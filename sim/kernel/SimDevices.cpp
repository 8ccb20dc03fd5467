// Helpers that simulated drivers (a bus driver's PDO, a test's lower
// driver) and tests build driver and device objects with: one dispatch
// function, which may capture state, behind every major function.
#include "sim/kernel/IoManager.h"

#include "sim/kernel/Kernel.h"

namespace sim {

// Status and Information go in before IoCompleteRequest, because the IRP may be gone once that
// call returns. For the same reason the return value comes from the argument, not from the IRP. A
// dispatch function can end with a return of this call.
NTSTATUS IoManager::completeIrp(PIRP pIrp, NTSTATUS status, ULONG_PTR information) {
    pIrp->IoStatus.Status = status;
    pIrp->IoStatus.Information = information;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    return status;
}

PDRIVER_OBJECT IoManager::createSimDriver(const std::u16string& name, Dispatch dispatch) {
    PDRIVER_OBJECT pDriver = createDriverObject(name);
    if (pDriver == nullptr) {
        return nullptr;
    }
    // Each major function gets the same entry, so the captured function sees all requests and has
    // to tell them apart itself.
    for (PDRIVER_DISPATCH& pDispatch : pDriver->MajorFunction) {
        pDispatch = simDispatch;
    }
    // simDispatch looks the function up by driver object under this same mutex. Until it is
    // stored, a request to the driver is answered as an invalid one.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mObjects[pDriver].dispatch = std::move(dispatch);
    return pDriver;
}

NTSTATUS NTAPI IoManager::simDispatch(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    IoManager& io = Kernel::current().io();
    Dispatch dispatch;
    {
        // The function is copied under the lock and called after the lock is released, so a
        // dispatch that blocks does not keep other threads out of the I/O manager.
        std::lock_guard<std::recursive_mutex> lock(io.mMutex);
        ObjectRecord* pRecord = io.findObject(pDevice->DriverObject);
        if (pRecord != nullptr) {
            dispatch = pRecord->dispatch;
        }
    }
    // Reached when the driver has no record or its function is empty.
    if (!dispatch) {
        return invalidDeviceRequest(pDevice, pIrp);
    }
    return dispatch(pDevice, pIrp);
}

PDEVICE_OBJECT IoManager::createDevice(PDRIVER_OBJECT pDriver, ULONG extensionBytes, PDEVICE_OBJECT pAttachTo) {
    PDEVICE_OBJECT pDevice = nullptr;
    if (!NT_SUCCESS(createDevice(pDriver, extensionBytes, nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                 &pDevice, __builtin_return_address(0)))) {
        return nullptr;
    }
    // A device created outside a driver's entry routine must have this flag cleared by its
    // creator.
    pDevice->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    if (pAttachTo != nullptr) {
        attachDeviceToDeviceStack(pDevice, pAttachTo);
    }
    return pDevice;
}

PDEVICE_OBJECT IoManager::createSimDevice(const std::u16string& driverName, Dispatch dispatch,
                                          ULONG extensionBytes, PDEVICE_OBJECT pAttachTo) {
    PDRIVER_OBJECT pDriver = createSimDriver(driverName, std::move(dispatch));
    if (pDriver == nullptr) {
        return nullptr;
    }
    // The driver was made for this one device, so when the device cannot be made the driver object
    // is deleted too.
    PDEVICE_OBJECT pDevice = createDevice(pDriver, extensionBytes, pAttachTo);
    if (pDevice == nullptr) {
        deleteDriverObject(pDriver);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Marks the device as the owner of its driver object; deleteSimDevice reads the mark to decide
    // whether the driver goes as well.
    findObject(pDevice)->simDevice = true;
    return pDevice;
}

void IoManager::deleteSimDevice(PDEVICE_OBJECT pDevice) {
    // Read now, because the device must not be touched after deleteDevice.
    PDRIVER_OBJECT pDriver = pDevice->DriverObject;
    bool simDevice = false;
    PDEVICE_OBJECT pBelow = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        ObjectRecord* pRecord = findObject(pDevice);
        if (pRecord != nullptr) {
            simDevice = pRecord->simDevice;
            pBelow = pRecord->pAttachedTo;
        }
    }
    // The device leaves the stack before it is deleted, or the one below would still point up at
    // it.
    if (pBelow != nullptr) {
        detachDevice(pBelow);
    }
    deleteDevice(pDevice);
    if (simDevice) {
        deleteDriverObject(pDriver);
    }
}

} // namespace sim
