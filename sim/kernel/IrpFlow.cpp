// IRPs on their way: IofCallDriver down the stack, IofCompleteRequest back
// up it with the completion routines, and IoCancelIrp with cancel routines,
// as the platform's I/O manager does them.
#include "sim/kernel/IoManager.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"

#include <cstring>

namespace sim {

namespace {

// Which completion routines run: success or error by the final status,
// cancel by the IRP's Cancel flag, as the platform decides.
bool routineWanted(PIRP pIrp, UCHAR control) {
    // NT_SUCCESS accepts every status that is not negative, so informational codes and even
    // STATUS_PENDING count as success here.
    bool success = NT_SUCCESS(pIrp->IoStatus.Status);
    // The three bits are independent grounds. With Cancel set and a success status, a routine
    // registered only with SL_INVOKE_ON_CANCEL still runs; with an error status and only
    // SL_INVOKE_ON_SUCCESS, it does not.
    return (success && (control & SL_INVOKE_ON_SUCCESS) != 0) || (!success && (control & SL_INVOKE_ON_ERROR) != 0) ||
           (__atomic_load_n(&pIrp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL) != 0);
}

// What the platform leaves in a location its owner is done with: the
// routine and its bits are gone, so nothing can run twice.
void clearStackLocation(PIO_STACK_LOCATION pLocation) {
    // MajorFunction and DeviceObject are left as they are; everything else a later user of the
    // location could mistake for its own is wiped.
    pLocation->MinorFunction = 0;
    pLocation->Flags = 0;
    pLocation->Control = 0;
    std::memset(&pLocation->Parameters, 0, sizeof pLocation->Parameters);
    pLocation->FileObject = nullptr;
    pLocation->CompletionRoutine = nullptr;
    pLocation->Context = nullptr;
}

} // namespace

// Checks the IRP and device and updates the IRP's record under the mutex, then moves the IRP one
// location down and calls the dispatch routine with the mutex released. A rejected call returns
// before the IRP is touched, so it is neither moved nor completed.
NTSTATUS IoManager::callDriver(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    checkIrql(DISPATCH_LEVEL, "IofCallDriver");
    uint64_t use = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mIrps.find(pIrp);
        if (it == mIrps.end()) {
            mKernel.verifier().record("io.unknown-irp", "IofCallDriver with " + hexAddress(pIrp) +
                                                            ", which is not a live IRP, by " +
                                                            mKernel.scheduler().whereAmI());
            return STATUS_INVALID_PARAMETER;
        }
        if (findLiveDevice(pDevice) == nullptr) {
            mKernel.verifier().record("io.unknown-device", "IofCallDriver to " + hexAddress(pDevice) +
                                                               ", which is not a live device object, by " +
                                                               mKernel.scheduler().whereAmI());
            return STATUS_NO_SUCH_DEVICE;
        }
        IrpRecord& record = it->second;
        record.state = IrpState::Submitted;
        // A completion walk that is still on the stack compares this number after each routine,
        // and so notices that the routine sent the IRP again.
        ++record.epoch;
        // Above the top location the IRP is starting a new trip. With StackCount 2, the first send
        // sees CurrentLocation 3 and opens a new use; forwarding it from location 2 keeps the same
        // use. The masks are emptied so that bits from the last trip cannot be paired with this
        // one.
        if (pIrp->CurrentLocation > pIrp->StackCount) {
            ++record.use;
            record.returnedMask = record.returnedPendingMask = 0;
            record.completedMask = record.completedPendingMask = 0;
        }
        // Copied while the lock is held, because the record may be gone or renumbered by the time
        // the dispatch routine returns.
        use = record.use;
    }
    // Location 1 is the lowest. With two locations, calls go 3 to 2 and 2 to 1; a third would step
    // in front of the array, so the check comes before the decrement.
    if (pIrp->CurrentLocation <= 1) {
        mKernel.verifier().fatal("io.stack-overflow", describeIrp(pIrp) + " with " +
                                                          std::to_string(pIrp->StackCount) +
                                                          " stack locations has none left for a call by " +
                                                          mKernel.scheduler().whereAmI());
    }
    // The number and the pointer describe the same position and must move together;
    // completeRequest moves both back up in the same way.
    pIrp->CurrentLocation--;
    pIrp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION pLocation = pIrp->Tail.Overlay.CurrentStackLocation;
    // Completion and cancel routines later get their device argument from this field.
    pLocation->DeviceObject = pDevice;
    mKernel.scheduler().schedulingPoint();
    mKernel.scheduler().hold("IofCallDriver");
    // The major function is range-checked before it indexes the driver's table. Out of range and
    // an empty entry both end as null, and so reach the fallback below.
    PDRIVER_DISPATCH pDispatch = pLocation->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                     ? pDevice->DriverObject->MajorFunction[pLocation->MajorFunction]
                                     : nullptr;
    if (pDispatch == nullptr) {
        mKernel.verifier().record("io.no-dispatch", "no dispatch routine for major function " +
                                                        std::to_string(pLocation->MajorFunction) + " of device " +
                                                        hexAddress(pDevice));
        pDispatch = invalidDeviceRequest;
    }
    // Saved before the call: the dispatch routine may complete the IRP and have it freed, so pIrp
    // must not be dereferenced here afterwards. notePending looks the address up before it uses
    // it.
    int location = pIrp->CurrentLocation;
    NTSTATUS status = pDispatch(pDevice, pIrp);
    notePending(pIrp, &use, location, status == STATUS_PENDING);
    return status;
}

// Holds what a location's dispatch routine returned against the pending
// bit the completion found there, whichever comes second. `pUse` is set for
// the dispatch side: the IRP may have been sent again meanwhile.
void IoManager::notePending(PIRP pIrp, const uint64_t* pUse, int location, bool pending) {
    // Each location has one bit in a 64-bit mask, and numbering starts at 1. Locations above 63
    // are not compared, since a shift by 64 or more would be undefined.
    if (location < 1 || location > 63) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mIrps.find(pIrp);
    // If the IRP was freed or started a new trip while the dispatch routine ran, its return value
    // belongs to the old trip and is dropped. The completion side passes no use number because it
    // reports during the walk itself.
    if (it == mIrps.end() || (pUse != nullptr && it->second.use != *pUse)) {
        return;
    }
    IrpRecord& record = it->second;
    uint64_t bit = uint64_t{1} << location;
    if (pUse != nullptr) {
        record.returnedMask |= bit;
        record.returnedPendingMask |= pending ? bit : 0;
    } else {
        record.completedMask |= bit;
        record.completedPendingMask |= pending ? bit : 0;
    }
    // Whichever side comes first stops here and leaves its bit for the other. A driver that
    // completes inside its dispatch routine reports the completion first; one that pends the IRP
    // may return first.
    if ((record.returnedMask & record.completedMask & bit) == 0) {
        return;
    }
    // For location 2 the bit is 4. If dispatch returned STATUS_PENDING without marking the IRP,
    // returnedPendingMask holds 4 and completedPendingMask does not, which is the first mismatch
    // below.
    bool returnedPending = (record.returnedPendingMask & bit) != 0;
    bool markedPending = (record.completedPendingMask & bit) != 0;
    if (returnedPending && !markedPending) {
        mKernel.verifier().record("io.pending-not-marked",
                                  "the dispatch routine at stack location " + std::to_string(location) + " of " +
                                      describeIrp(pIrp) + " returned STATUS_PENDING without IoMarkIrpPending");
    } else if (!returnedPending && markedPending) {
        mKernel.verifier().record("io.pending-not-returned",
                                  "the dispatch routine at stack location " + std::to_string(location) + " of " +
                                      describeIrp(pIrp) + " marked it pending but did not return STATUS_PENDING");
    }
    // Only this location's bits are cleared, so if the IRP passes through it again in the same
    // use, the next pair is compared afresh.
    record.returnedMask &= ~bit;
    record.completedMask &= ~bit;
    record.returnedPendingMask &= ~bit;
    record.completedPendingMask &= ~bit;
}

bool IoManager::takeIrpForCompletion(PIRP pIrp, uint64_t* pEpoch) {
    // The state is tested and changed under one lock, so of two contexts completing the same IRP
    // at once only one gets through.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mIrps.find(pIrp);
    if (it == mIrps.end()) {
        // The IRP's memory may already be freed, so this branch works from the address and the
        // remembered record and never reads the IRP.
        auto gone = mGoneIrps.find(pIrp);
        if (gone != mGoneIrps.end() && gone->second.completed) {
            mKernel.verifier().record("io.irp-completed-twice",
                                      "IRP " + hexAddress(pIrp) + " was completed again by " + mKernel.scheduler().whereAmI() +
                                          "; it was completed and freed at " + gone->second.where);
        } else {
            mKernel.verifier().record("io.unknown-irp",
                                      "IofCompleteRequest on " + hexAddress(pIrp) + ", which is not a live IRP, by " +
                                          mKernel.scheduler().whereAmI() +
                                          (gone == mGoneIrps.end() ? std::string() : "; it was freed at " + gone->second.where));
        }
        return false;
    }
    IrpRecord& record = it->second;
    // Completing again after a routine kept the IRP is how a driver in the
    // middle finishes it; an IRP its allocator already holds again has no
    // one left to complete it to.
    bool backWithAllocator = record.state == IrpState::Held && record.origin != IrpOrigin::Built &&
                             pIrp->CurrentLocation > pIrp->StackCount;
    // With StackCount 2, an IRP held by the routine of a middle driver at CurrentLocation 2 may be
    // completed again, and the walk goes on from there. Held at 3, it is back with whoever
    // allocated it and is refused, unless the I/O manager built it.
    if (record.state == IrpState::Done || record.state == IrpState::Completing || backWithAllocator) {
        std::string how = record.state == IrpState::Done        ? "; it went all the way up at " + record.completedAt
                          : record.state == IrpState::Completing ? std::string("; its completion was still running")
                                                                 : std::string("; it was back with its allocator");
        mKernel.verifier().record("io.irp-completed-twice",
                                  describeIrp(pIrp) + " was completed again by " + mKernel.scheduler().whereAmI() + how);
        return false;
    }
    // The new epoch is handed to the caller as the identity of this walk; any later send or
    // completion changes it.
    record.state = IrpState::Completing;
    *pEpoch = ++record.epoch;
    ++mIrpsCompleted;
    return true;
}

// Walks from the current location to the top, running the wanted completion routines, and ends in
// finishCompletion. It stops early as soon as a routine keeps the IRP or the IRP has moved on.
void IoManager::completeRequest(PIRP pIrp) {
    checkIrql(DISPATCH_LEVEL, "IofCompleteRequest");
    mKernel.scheduler().hold("IofCompleteRequest");
    uint64_t epoch = 0;
    if (!takeIrpForCompletion(pIrp, &epoch)) {
        return;
    }
    // This and the next check only record; the walk still goes ahead.
    if (pIrp->IoStatus.Status == STATUS_PENDING) {
        mKernel.verifier().record("io.complete-pending", describeIrp(pIrp) + " was completed with STATUS_PENDING");
    }
    // Read atomically, since cancelIrp may be swapping the routine out in another context.
    if (__atomic_load_n(&pIrp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        mKernel.verifier().record("io.complete-with-cancel-routine",
                                  describeIrp(pIrp) + " was completed with its cancel routine still set");
    }
    // The walk ends once CurrentLocation is StackCount + 1, the position above the top location.
    while (pIrp->CurrentLocation <= pIrp->StackCount) {
        PIO_STACK_LOCATION pLocation = pIrp->Tail.Overlay.CurrentStackLocation;
        // Set anew at each step, so a routine sees whether the driver directly below it marked the
        // IRP pending.
        pIrp->PendingReturned = (pLocation->Control & SL_PENDING_RETURNED) != 0;
        notePending(pIrp, nullptr, pIrp->CurrentLocation, pIrp->PendingReturned != FALSE);
        // Decided per location, because an earlier routine may have changed the final status. It
        // has to come before the clearing, which wipes Control, the routine and its context.
        bool wanted = routineWanted(pIrp, pLocation->Control);
        PIO_COMPLETION_ROUTINE pRoutine = pLocation->CompletionRoutine;
        PVOID pContext = pLocation->Context;
        clearStackLocation(pLocation);
        // A completion routine is stored in the location below its owner's. Stepping up first
        // makes the owner's location current, so an IoMarkIrpPending inside the routine marks the
        // right one.
        pIrp->CurrentLocation++;
        pIrp->Tail.Overlay.CurrentStackLocation++;
        if (pRoutine != nullptr && wanted) {
            if (!runCompletionRoutine(pIrp, epoch, pRoutine, pContext)) {
                // The IRP may already be freed or in use elsewhere, so nothing may touch it after
                // this point.
                return;
            }
        } else if (pIrp->PendingReturned && pIrp->CurrentLocation <= pIrp->StackCount) {
            // Without a routine of its own, the driver above inherits the
            // pending state, as the platform propagates it.
            IoMarkIrpPending(pIrp);
        }
    }
    finishCompletion(pIrp, epoch);
}

// Runs one routine; false when the walk must stop (the routine kept the IRP).
bool IoManager::runCompletionRoutine(PIRP pIrp, uint64_t epoch, PIO_COMPLETION_ROUTINE pRoutine, PVOID pContext) {
    // Taken before the call, as the routine may free the IRP. Above the top location the routine
    // belongs to a sender without a location of its own, so it gets a null device.
    PDEVICE_OBJECT pDevice =
        pIrp->CurrentLocation <= pIrp->StackCount ? pIrp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    NTSTATUS status = pRoutine(pDevice, pIrp, pContext);
    // Locked only after the routine has returned, so other contexts can work with IRPs while it
    // runs.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mIrps.find(pIrp);
    // Finding the address is not enough, as a resubmitted IRP keeps it; the epoch shows whether
    // this walk still owns the IRP.
    bool same = it != mIrps.end() && it->second.epoch == epoch;
    if (status == STATUS_MORE_PROCESSING_REQUIRED) {
        // If the routine already sent or completed the IRP again, its record has a newer state
        // that must not be overwritten with Held.
        if (same) {
            it->second.state = IrpState::Held;
        }
        return false;
    }
    if (!same) {
        mKernel.verifier().record("io.completion-routine-return",
                                  "a completion routine freed, resubmitted or completed IRP " + hexAddress(pIrp) +
                                      " and did not return STATUS_MORE_PROCESSING_REQUIRED");
        return false;
    }
    return true;
}

void IoManager::finishCompletion(PIRP pIrp, uint64_t epoch) {
    IrpRecord record;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mIrps.find(pIrp);
        if (it == mIrps.end() || it->second.epoch != epoch) {
            return;
        }
        it->second.state = IrpState::Done;
        it->second.completedAt = mKernel.scheduler().whereAmI();
        // A copy, because endBuiltIrp erases the map entry while it still needs the buffers named
        // in the record.
        record = it->second;
    }
    if (record.origin == IrpOrigin::Built) {
        endBuiltIrp(pIrp, record);
    } else {
        // The I/O manager has no thread to finish this IRP for: on the
        // platform this is a crash.
        mKernel.verifier().record("io.completion-routine-return",
                                  describeIrp(pIrp) + " of the driver's own reached the I/O manager: its top "
                                                      "completion routine did not return "
                                                      "STATUS_MORE_PROCESSING_REQUIRED (or was not set)");
    }
}

// What the platform does for an IRP it built: the caller's status block
// gets the result, the IRP (and a system buffer) is freed and poisoned, and
// the event is set last, so a waiter never finds the IRP alive.
void IoManager::endBuiltIrp(PIRP pIrp, const IrpRecord& record) {
    if (record.pSystemBuffer != nullptr) {
        // Information is set by the driver, so it is capped at the caller's buffer size: 600
        // reported for a 512-byte buffer copies 512. Nothing is copied on an error status.
        ULONG_PTR bytes = pIrp->IoStatus.Information;
        if (bytes > record.outputBytes) {
            bytes = record.outputBytes;
        }
        if (NT_SUCCESS(pIrp->IoStatus.Status) && bytes != 0 && record.pUserOutput != nullptr) {
            std::memcpy(record.pUserOutput, record.pSystemBuffer, bytes);
        }
        mKernel.pool().free(record.pSystemBuffer, 0, BlockKind::Pool, nullptr);
    }
    if (pIrp->UserIosb != nullptr) {
        *pIrp->UserIosb = pIrp->IoStatus;
    }
    // Read now, since the IRP is freed before the event is set.
    PKEVENT pEvent = pIrp->UserEvent;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Both steps share one lock, so a late completion finds the address either live or
        // remembered as gone. They precede the free, so a new IRP given the same address cannot
        // lose its entry here.
        mIrps.erase(pIrp);
        rememberGone(pIrp, true);
    }
    mKernel.pool().free(pIrp, 0, BlockKind::Irp, nullptr);
    if (pEvent != nullptr) {
        KeSetEvent(pEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Returns TRUE only when a cancel routine was called. Otherwise the Cancel flag stays set for the
// driver to find, and the IRP is not completed here.
BOOLEAN IoManager::cancelIrp(PIRP pIrp) {
    checkIrql(DISPATCH_LEVEL, "IoCancelIrp");
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mIrps.find(pIrp) == mIrps.end()) {
            mKernel.verifier().record("io.unknown-irp", "IoCancelIrp on " + hexAddress(pIrp) + ", which is not a live IRP, by " +
                                                            mKernel.scheduler().whereAmI());
            return FALSE;
        }
    }
    KIRQL irql;
    acquireCancelSpinLock(&irql);
    // Atomic, because the IRP's driver may be completing it on another
    // processor and read the flag meanwhile.
    __atomic_store_n(&pIrp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    // The flag is set before the routine is swapped out, so a driver that installs its routine
    // after the swap and then checks Cancel sees it. The exchange gives the routine to one taker;
    // a second IoCancelIrp gets null.
    PDRIVER_CANCEL pRoutine = IoSetCancelRoutine(pIrp, nullptr);
    if (pRoutine == nullptr) {
        releaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine passes this to IoReleaseCancelSpinLock to get back to the IRQL the caller
    // had.
    pIrp->CancelIrql = irql;
    PDEVICE_OBJECT pDevice =
        pIrp->CurrentLocation <= pIrp->StackCount ? pIrp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    // The routine owns the cancel spin lock now and must release it.
    pRoutine(pDevice, pIrp);
    // The routine may have completed and freed the IRP, so the check uses only the lock's owner
    // and the local irql. If another thread has taken the lock meanwhile, the ids differ and
    // nothing is recorded.
    if (mCancelLockOwner.load() == std::this_thread::get_id()) {
        mKernel.verifier().record("io.cancel-lock-kept", "a cancel routine returned without releasing the cancel "
                                                         "spin lock (IoReleaseCancelSpinLock(Irp->CancelIrql))");
        // Released on the routine's behalf, so that the next cancel does not wait for a lock
        // nobody will give back.
        releaseCancelSpinLock(irql);
    }
    return TRUE;
}

void IoManager::acquireCancelSpinLock(PKIRQL pIrql) {
    KeAcquireSpinLock(&mCancelSpinLock, pIrql);
    // Written only once the lock is held, so the id names the thread that has it.
    mCancelLockOwner.store(std::this_thread::get_id());
}

void IoManager::releaseCancelSpinLock(KIRQL irql) {
    // Cleared before the release; done afterwards, it could wipe the id of the next owner. A
    // default thread id matches no running thread.
    mCancelLockOwner.store(std::thread::id());
    KeReleaseSpinLock(&mCancelSpinLock, irql);
}

} // namespace sim

// ---------------------------------------------------------------------------
// Platform functions

using sim::Kernel;

extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return Kernel::current().io().callDriver(DeviceObject, Irp);
}

extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    Kernel::current().io().completeRequest(Irp);
}

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp) { return Kernel::current().io().cancelIrp(Irp); }

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { Kernel::current().io().acquireCancelSpinLock(Irql); }

// Drivers release through the same method as cancelIrp, which is how the owner id gets cleared
// when a cancel routine gives the lock back.
extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { Kernel::current().io().releaseCancelSpinLock(Irql); }
