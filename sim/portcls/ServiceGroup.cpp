/*
 * Fans one service request out to a fixed array of sinks, each entry holding a reference on its
 * sink. PcNewServiceGroup constructs the group in nonpaged pool with a reference count of 1, and
 * the last Release undoes both steps, destructor first and then the pool memory.
 */
#include "sim/portcls/ServiceGroup.h"

#include <new>

namespace {

constexpr ULONG kServiceGroupTag = 0x70477253; // 'SrGp'

} // namespace

namespace sim {

ServiceGroup::ServiceGroup() {
    KeInitializeSpinLock(&mLock);
    for (PSERVICESINK& pMember : mMembers) {
        pMember = nullptr;
    }
}

ServiceGroup::~ServiceGroup() {
    // Members that were not removed still hold a reference each.
    for (ULONG i = 0; i < mMemberCount; ++i) {
        mMembers[i]->Release();
    }
}

NTSTATUS ServiceGroup::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // One pointer serves all three identifiers, because the interfaces derive from each other in a
    // single line.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink) ||
        IsEqualGUID(iid, IID_IServiceGroup)) {
        *ppInterface = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG ServiceGroup::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&mRefCount)); }

ULONG ServiceGroup::Release() {
    LONG count = InterlockedDecrement(&mRefCount);
    NT_ASSERT(count >= 0);
    if (count == 0) {
        // The object was placed in pool memory, so `delete` would hand it to the wrong heap. The
        // count is a local and can still be returned afterwards.
        this->~ServiceGroup();
        ExFreePoolWithTag(this, kServiceGroupTag);
    }
    return static_cast<ULONG>(count);
}

void ServiceGroup::RequestService() {
    KIRQL oldIrql;
    // Members run with the lock held. It isn't recursive, so a member that calls AddMember or
    // RemoveMember on this group from RequestService would deadlock.
    KeAcquireSpinLock(&mLock, &oldIrql);
    ++mRequests;
    for (ULONG i = 0; i < mMemberCount; ++i) {
        mMembers[i]->RequestService();
    }
    KeReleaseSpinLock(&mLock, oldIrql);
}

NTSTATUS ServiceGroup::AddMember(PSERVICESINK pSink) {
    if (pSink == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // Duplicates are not looked for: a sink added twice takes two slots and two references, and
    // gets each request twice.
    if (mMemberCount < kMembersMax) {
        pSink->AddRef();
        mMembers[mMemberCount++] = pSink;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&mLock, oldIrql);
    return status;
}

void ServiceGroup::RemoveMember(PSERVICESINK pSink) {
    PSERVICESINK pRemoved = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    for (ULONG i = 0; i < mMemberCount; ++i) {
        if (mMembers[i] == pSink) {
            pRemoved = pSink;
            // The last member fills the gap, so order is not kept: removing A from A, B, C leaves
            // C, B. One call removes one entry.
            mMembers[i] = mMembers[--mMemberCount];
            mMembers[mMemberCount] = nullptr;
            break;
        }
    }
    KeReleaseSpinLock(&mLock, oldIrql);
    // Released outside the lock, since this may be the sink's last reference and run its
    // destructor.
    if (pRemoved != nullptr) {
        pRemoved->Release();
    }
}

void ServiceGroup::SupportDelayedService() {}
// The delay is ignored and the request goes out at once.
void ServiceGroup::RequestDelayedService(ULONGLONG) { RequestService(); }
void ServiceGroup::CancelDelayedService() {}

ULONG ServiceGroup::members() const { return mMemberCount; }

ServiceGroupFaults& serviceGroupFaults() {
    static ServiceGroupFaults faults;
    return faults;
}

} // namespace sim

extern "C" NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    UNREFERENCED_PARAMETER(OuterUnknown);
    if (OutServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = nullptr;
    PVOID pMemory = ExAllocatePoolWithTag(NonPagedPool, sizeof(sim::ServiceGroup), kServiceGroupTag);
    if (pMemory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutServiceGroup = new (pMemory) sim::ServiceGroup();
    sim::ServiceGroupFaults& faults = sim::serviceGroupFaults();
    // The group is already stored in the out pointer here, so the caller owns a reference even
    // when a failure status comes back.
    if (faults.groupsWithFailure > 0) {
        --faults.groupsWithFailure;
        return faults.failureStatus;
    }
    return STATUS_SUCCESS;
}
