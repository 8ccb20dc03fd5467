// The simulated DirectMusic port: the IPortDMus object a miniport and its
// streams talk to, with the port's event allocator and master clock.
//
// Notify hands the request to the service group, whose members are the
// port's capture pins (DMusPin): each queues its own DPC, which calls
// PutMessage(NULL) on its stream. So a notification reaches the notifying
// capture stream only, from a DPC, as on the platform.
//
// What the port does with a miniport (Init, the filter description, pin
// opening validated against it) is in DMusPortMiniport.cpp. A port made by
// PcNewPort is counted: its last Release frees it. One a test owns directly
// keeps its owner's reference for good.
#pragma once

#include "platform/PortCls.h"
#include "sim/portcls/EventAllocator.h"
#include "sim/portcls/MasterClock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class PortPin;

struct DMusPortOptions {
    EventAllocatorOptions allocator;
};

class DMusPort final : public IPortDMus {
public:
    explicit DMusPort(const DMusPortOptions& options = {});
    ~DMusPort();
    DMusPort(const DMusPort&) = delete;
    DMusPort& operator=(const DMusPort&) = delete;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    // The owner holds the first reference and frees the object itself.
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pUnknownMiniport,
                                    PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList) override;
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                                 PVOID pPropertyBuffer, PULONG pResultLength) override;
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PREGISTRYKEY* ppRegistryKey, PUNKNOWN pOuterUnknown,
                                              ULONG registryKeyType, ACCESS_MASK desiredAccess,
                                              POBJECT_ATTRIBUTES pObjectAttributes, ULONG createOptions,
                                              PULONG pDisposition) override;

    // Called from DISPATCH_LEVEL or below, possibly under the caller's spin
    // lock: it only makes the group's members queue their DPCs.
    void STDMETHODCALLTYPE Notify(PSERVICEGROUP pServiceGroup) override;
    void STDMETHODCALLTYPE RegisterServiceGroup(PSERVICEGROUP pServiceGroup) override;

    EventAllocator& allocator() { return mAllocator; }
    MasterClock& clock() { return mClock; }
    uint64_t notifications() const;
    uint64_t registrations() const;
    ULONG references() const;

    // ---- the miniport side (DMusPortMiniport.cpp)

    // A port as PcNewPort hands it out: one reference, freed by the last
    // Release.
    static DMusPort* newCounted(const DMusPortOptions& options = {});
    PMINIPORTDMUS miniport() const { return mpMiniport; }
    const PCFILTER_DESCRIPTOR* description() const { return mpDescription; }
    // Gives back the miniport and the service group Init kept: the port
    // class does it on STOP and REMOVE, which breaks the cycle of a port
    // holding its miniport and the miniport holding its port.
    void releaseMiniport();
    // Opens pin pinId of the miniport's filter with a music format of that
    // subformat, as an application does: the pin id, the format against the
    // pin's data ranges and the pin's instance limit are checked first;
    // bridge pins are never opened. On success *ppPin holds the open pin.
    NTSTATUS openPin(ULONG pinId, const GUID& subFormat, std::unique_ptr<PortPin>* ppPin);
    ULONG openPins() const;
    ULONG pinInstances(ULONG pinId) const;

    // The end of a run: every event back in the allocator, the allocator and
    // clock with their owner's reference only, the port likewise; anything
    // else is recorded in the verifier. Returns true when clean.
    bool checkAtEnd();

private:
    EventAllocator mAllocator;
    MasterClock mClock;
    LONG volatile mRefCount = 1;
    LONG volatile mNotifications = 0;
    LONG volatile mRegistrations = 0;

    // The miniport side (DMusPortMiniport.cpp).
    friend class PortPin;
    void pinClosed(ULONG pinId);
    // The last Release of a counted port: checks its allocator and clock are
    // balanced and frees it.
    void destroyCounted();
    NTSTATUS checkPinOpen(ULONG pinId, const KSDATAFORMAT& format) const;
    bool mCounted = false;
    PMINIPORTDMUS mpMiniport = nullptr;
    PSERVICEGROUP mpMiniportServiceGroup = nullptr;
    const PCFILTER_DESCRIPTOR* mpDescription = nullptr;
    mutable std::mutex mPinMutex;
    std::vector<ULONG> mPinInstances;
};

} // namespace sim
