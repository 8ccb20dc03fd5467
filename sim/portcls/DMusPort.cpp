/*
 * Implements the port's reference counting, its notification path and its end-of-run check. Notify
 * passes a stream's request straight to the service group, whose members then queue their own
 * work. Counters for notifications and registrations are raised atomically and can be read at any
 * time. At the end, the allocator, the clock and the port itself are each checked, and what is
 * found goes to the verifier.
 */
#include "sim/portcls/DMusPort.h"

#include "sim/kernel/Kernel.h"

#include <string>

namespace sim {

DMusPort::DMusPort(const DMusPortOptions& options) : mAllocator(options.allocator) {}

DMusPort::~DMusPort() = default;

NTSTATUS DMusPort::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortDMus)) {
        *ppInterface = static_cast<IPortDMus*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG DMusPort::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&mRefCount)); }

ULONG DMusPort::Release() {
    LONG count = InterlockedDecrement(&mRefCount);
    // Only a counted port is destroyed at zero. The members must not be touched after that, so it
    // returns at once. A port owned directly goes on living at zero.
    if (count == 0 && mCounted) {
        destroyCounted();
        return 0;
    }
    // Below zero there was one Release too many. It is recorded here, and the negative count is
    // returned as a large unsigned number.
    if (count < 0) {
        Kernel::current().verifier().record("portcls.port-release",
                                            "the DirectMusic port was released more often than referenced");
    }
    return static_cast<ULONG>(count);
}

ULONG DMusPort::references() const {
    return static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG volatile*>(&mRefCount), 0, 0));
}

NTSTATUS DMusPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS DMusPort::NewRegistryKey(PREGISTRYKEY* ppRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                  ULONG, PULONG) {
    // Cleared even though the call fails, so a caller that ignores the status finds null and not a
    // stale pointer.
    if (ppRegistryKey != nullptr) {
        *ppRegistryKey = nullptr;
    }
    return STATUS_NOT_IMPLEMENTED;
}

void DMusPort::Notify(PSERVICEGROUP pServiceGroup) {
    // Counted before the null test, so the total includes calls made without a group.
    InterlockedIncrement(&mNotifications);
    if (pServiceGroup != nullptr) {
        pServiceGroup->RequestService();
    }
}

// The port keeps no reference: it only learns that the group exists. Its
// pins join the group as members when they are opened.
void DMusPort::RegisterServiceGroup(PSERVICEGROUP pServiceGroup) {
    if (pServiceGroup != nullptr) {
        // Unlike notifications, a call with a null group is not counted here.
        InterlockedIncrement(&mRegistrations);
    }
}

uint64_t DMusPort::notifications() const {
    return static_cast<uint64_t>(InterlockedCompareExchange(const_cast<LONG volatile*>(&mNotifications), 0, 0));
}

uint64_t DMusPort::registrations() const {
    return static_cast<uint64_t>(InterlockedCompareExchange(const_cast<LONG volatile*>(&mRegistrations), 0, 0));
}

// One failed check does not stop the others, so a single run reports each imbalance. Call it while
// the owner still holds its reference, since a count of exactly one is expected.
bool DMusPort::checkAtEnd() {
    bool clean = mAllocator.checkBalanced();
    Verifier& verifier = Kernel::current().verifier();
    if (mClock.references() != 1) {
        verifier.record("portcls.clock-references", "the master clock holds " + std::to_string(mClock.references()) +
                                                        " references at the end of the run, not its owner's one");
        clean = false;
    }
    // Any other count fails: 2 means a reference was not given back, 0 that the owner's own was
    // released.
    if (references() != 1) {
        verifier.record("portcls.port-references", "the DirectMusic port holds " + std::to_string(references()) +
                                                       " references at the end of the run, not its owner's one");
        clean = false;
    }
    return clean;
}

} // namespace sim
