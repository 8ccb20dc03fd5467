/*
 * Reports the simulated scheduler's time as a reference-counted clock object whose count serves
 * only for checking, since Release never frees it.
 */
#include "sim/portcls/MasterClock.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

// Only IUnknown is answered, and a successful query adds a reference that the caller has to
// release. Any other id sets the result to null.
NTSTATUS MasterClock::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *ppInterface = static_cast<IMasterClock*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG MasterClock::AddRef() { return static_cast<ULONG>(__atomic_add_fetch(&mRefCount, 1, __ATOMIC_SEQ_CST)); }

// A count below zero is recorded here. A single release too many stops at 0 and shows only in
// references(), which DMusPort::destroyCounted compares with 1.
ULONG MasterClock::Release() {
    LONG count = __atomic_sub_fetch(&mRefCount, 1, __ATOMIC_SEQ_CST);
    if (count < 0) {
        Kernel::current().verifier().record("portcls.clock-release",
                                            "the master clock was released more often than referenced");
    }
    return static_cast<ULONG>(count);
}

ULONG MasterClock::references() const { return static_cast<ULONG>(__atomic_load_n(&mRefCount, __ATOMIC_SEQ_CST)); }

NTSTATUS MasterClock::GetTime(REFERENCE_TIME* pTime) {
    if (pTime == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pTime = static_cast<REFERENCE_TIME>(Kernel::current().scheduler().now100ns());
    return STATUS_SUCCESS;
}

} // namespace sim
