// The simulated Plug and Play manager: loads an adapter driver (its
// DriverEntry with a driver object and a registry path), and walks devices
// through the platform's orders, sending every request through the driver
// object's MajorFunction[IRP_MJ_PNP] on the top of the device's stack:
//
//   arrive        AddDevice, then START; a failed START is followed by
//                 REMOVE, as the platform does
//   stop          QUERY_STOP, then STOP; a refused QUERY_STOP (pins are
//                 open) is followed by CANCEL_STOP, and the device serves on
//   start         START again after a stop (StartDevice runs again)
//   surpriseRemove SURPRISE_REMOVAL (the bus fails pending and new requests)
//   remove        REMOVE; the caller closes every pin first
//
// Each call runs on the calling simulated thread, which acts as a PnP
// thread at PASSIVE_LEVEL. Two devices arrive together when two threads
// call arrive.
#pragma once

#include "platform/PortCls.h"
#include "sim/portcls/PortClassDevice.h"

#include <string>

namespace sim {

class Kernel;
class DMusPort;

class PnpManager {
public:
    explicit PnpManager(Kernel& kernel);
    // Unloads the driver if it is still loaded.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Creates the driver object and calls the entry; its status. A failed
    // entry unloads the driver object again.
    NTSTATUS loadDriver(PDRIVER_INITIALIZE pEntry, const std::u16string& name = u"\\Driver\\txq7");
    PDRIVER_OBJECT driver() const { return mpDriver; }
    // Deletes the driver object; every device must be removed first.
    void unloadDriver();

    // AddDevice's status when it failed, else START's.
    NTSTATUS arrive(PDEVICE_OBJECT pPdo);
    NTSTATUS addDevice(PDEVICE_OBJECT pPdo);
    NTSTATUS start(PDEVICE_OBJECT pPdo);
    // QUERY_STOP's status when refused, else STOP's.
    NTSTATUS stop(PDEVICE_OBJECT pPdo);
    NTSTATUS surpriseRemove(PDEVICE_OBJECT pPdo);
    NTSTATUS remove(PDEVICE_OBJECT pPdo);
    // One request of IRP_MJ_PNP with this minor code to the top of the
    // device's stack; its final status.
    NTSTATUS sendPnp(PDEVICE_OBJECT pPdo, UCHAR minor);

    // The port class's record of the device's functional device object, or
    // null when the device has none (no AddDevice, or removed).
    PortClassDevice* device(PDEVICE_OBJECT pPdo) const;
    // A registered subdevice of the device, by name, or null.
    DMusPort* findPort(PDEVICE_OBJECT pPdo, const std::u16string& name) const;

private:
    Kernel& mKernel;
    PDRIVER_OBJECT mpDriver = nullptr;
};

} // namespace sim
