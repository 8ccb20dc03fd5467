// The port class's side of an adapter driver and its devices:
// PcInitializeAdapterDriver, PcAddAdapterDevice, PcDispatchIrp and
// PcRegisterSubdevice, with the Plug and Play handling they imply.
//
// Per device the port class keeps a PortClassDevice record. Its address
// lives in the first pointer of the functional device object's extension,
// inside the area the port class reserves for itself, so no global is
// needed: everything is found from the device object.
//
// Plug and Play, as the port class handles it (only through the driver's
// MajorFunction[IRP_MJ_PNP], which may be the driver's own override that
// forwards with PcDispatchIrp):
//   START           forwarded down the stack first; once the lower drivers
//                   succeeded, the start routine runs on the calling (PnP)
//                   thread at PASSIVE_LEVEL, and its status completes START.
//   QUERY_STOP,     refused with STATUS_INVALID_DEVICE_STATE while a pin of
//   QUERY_REMOVE    any subdevice is open, else passed down.
//   STOP            every subdevice unregistered, each port's miniport
//                   released, the port references given back; passed down.
//   SURPRISE_REMOVAL passed down (the bus fails what is pending).
//   REMOVE          the same teardown as STOP, passed down, then the device
//                   is detached and deleted and its record freed.
// Other minor codes are passed down; power requests too; any other major
// code fails with STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include "platform/PortCls.h"

#include <mutex>
#include <string>
#include <vector>

namespace sim {

class DMusPort;

struct Subdevice {
    std::u16string name;
    DMusPort* pPort; // one reference, held by the registry
};

class PortClassDevice {
public:
    // The record of a functional device object made by PcAddAdapterDevice,
    // or null for any other device.
    static PortClassDevice* of(PDEVICE_OBJECT pFdo);

    PDEVICE_OBJECT fdo() const { return mpFdo; }
    PDEVICE_OBJECT pdo() const { return mpPdo; }
    ULONG maxSubdevices() const { return mMaxObjects; }
    ULONG extensionBytes() const { return mExtensionBytes; }
    bool started() const { return mStarted; }
    unsigned starts() const { return mStarts; }

    // The registered subdevices in registration order; their ports stay
    // valid while registered.
    std::vector<Subdevice> subdevices() const;
    DMusPort* findPort(const std::u16string& name) const;
    // Pins open on every subdevice together.
    ULONG openPins() const;

    // --- used by the port class functions (PortClassDevice.cpp)
    PortClassDevice(PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pPdo, PDEVICE_OBJECT pLower, PCPFNSTARTDEVICE pStart,
                    ULONG maxObjects, ULONG extensionBytes);
    NTSTATUS registerSubdevice(const std::u16string& name, DMusPort* pPort);
    NTSTATUS dispatchPnp(PIRP pIrp);
    NTSTATUS passDown(PIRP pIrp);

private:
    NTSTATUS forwardAndWait(PIRP pIrp);
    NTSTATUS start(PIRP pIrp);
    void unregisterAll();
    NTSTATUS remove(PIRP pIrp);

    PDEVICE_OBJECT mpFdo;
    PDEVICE_OBJECT mpPdo;
    PDEVICE_OBJECT mpLower;
    PCPFNSTARTDEVICE mpStart;
    ULONG mMaxObjects;
    ULONG mExtensionBytes;
    bool mStarted = false;
    unsigned mStarts = 0;
    mutable std::mutex mMutex;
    std::vector<Subdevice> mSubdevices;
};

} // namespace sim
