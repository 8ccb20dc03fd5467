// The adapter's lifetime: its reference count, the I/O counters and their
// idle events, the stop that ends all I/O, and the final teardown.
//
// Teardown safety. A completion routine runs on the adapter's memory (its
// slot is embedded in the adapter) until its last statement. Each routine
// counts itself in mRoutinesRunning from its start, while the transfer it
// completes still holds its unit of mInPending or mOutBusy, to its very
// last access. Stop first drains the two I/O counts and then waits for
// that count to reach 0, so once stop has returned with everything drained
// no routine still touches the adapter, and teardown may free it.
//
// A transfer that ignored its cancel outlives that: its IRP and buffer, and
// the slot embedded in the adapter, still belong to the bus driver when the
// last reference goes. The memory is then kept, and its release is owned by
// whoever leaves it last: the final release, or the routine of the last
// straggler once it comes back. Both count themselves in mRoutinesRunning
// and leave through leaveAdapter, and the decision rests on that one word:
// its kMemoryOrphaned bit says the last reference is gone, its
// kOrphanDrained bit that no transfer is outstanding any more (both I/O
// counts 0, seen by a party that still held its count). Once that bit is
// set nothing can start another routine, so the party whose decrement leaves
// the two bits alone is the only one left, and frees the memory.
#include "adapter/USBMidiAdapterBase.h"

#include "usb/KernelWait.h"

namespace {

// Stop's drain: ten waits of 1000 ms at most per side.
constexpr ULONG kDrainWaits = 10;
constexpr LONG kDrainWaitMs = 1000;
constexpr ULONG kDrainCallSite = 8;
// The wait for routines that have dropped their last count but not yet
// returned: a few instructions, so short steps with a bound far above it.
constexpr LONG kRoutineWaitStepMs = 1;
constexpr ULONG kRoutineWaitSteps = 1000;
// The high bits of mRoutinesRunning once the last reference is gone; the
// count of routines stays in the low bits.
constexpr LONG kMemoryOrphaned = 0x40000000;
constexpr LONG kOrphanDrained = 0x20000000;
constexpr LONG kRoutineCountMask = kOrphanDrained - 1;

} // namespace

ULONG USBMidiAdapterBase::addRef() {
    return ULONG(InterlockedIncrement(&mRefCount));
}

VOID USBMidiAdapterBase::release() {
    if (InterlockedDecrement(&mRefCount) != 0) {
        return;
    }
    term();
    // From here on this release is one of the parties that may be last out
    // of the memory (see the notes at the top).
    const LONG running = InterlockedExchangeAdd(&mRoutinesRunning, kMemoryOrphaned + 1) & kRoutineCountMask;
    if (mSlotsLeftAtBus != 0) {
        // A transfer that never completed still points into this memory: it
        // stays allocated until that transfer comes back.
        DbgPrint("USBMidiAdapterBase::release - adapter kept, %d transfers never completed\n",
                 int(mSlotsLeftAtBus));
    } else if (running != 0) {
        DbgPrint("USBMidiAdapterBase::release - adapter kept, a completion routine still runs\n");
    }
    leaveAdapter(FALSE);
}

VOID USBMidiAdapterBase::leaveAdapter(BOOLEAN deferred) {
    // Still counted here, so the memory may be read.
    const LONG state = InterlockedOr(&mRoutinesRunning, 0);
    NT_ASSERT((state & kRoutineCountMask) > 0);
    if ((state & kMemoryOrphaned) != 0 && InterlockedOr(&mInPending, 0) <= 0 && InterlockedOr(&mOutBusy, 0) <= 0) {
        InterlockedOr(&mRoutinesRunning, kOrphanDrained);
    }
    if (InterlockedDecrement(&mRoutinesRunning) != (kMemoryOrphaned | kOrphanDrained)) {
        return; // not the last out, or references remain: hands off the memory
    }
    // The last party out: no transfer is at the bus and no routine runs.
    if (deferred) {
        DbgPrint("USBMidiAdapterBase::release - adapter freed, its last transfer came back\n");
    }
    for (ULONG i = 0; i < kInSlots; ++i) {
        mInTransfers[i].free();
    }
    for (ULONG i = 0; i < kOutSlots; ++i) {
        mOutTransfers[i].free();
    }
    for (ULONG i = 0; i < kPortsMax; ++i) {
        mRenderArrays[i].freeOutQ();
    }
    ExFreePoolWithTag(this, 0);
}

VOID USBMidiAdapterBase::term() {
    DbgPrint("USBMidiAdapterBase::term :%p\n", this);
    if (mTerminated) {
        return;
    }
    mTerminated = 1;
    stop();
    mSlotsLeftAtBus = 0;
    for (ULONG i = 0; i < kInSlots; ++i) {
        freeSlot(&mInTransfers[i], mInDrained);
    }
    for (ULONG i = 0; i < kOutSlots; ++i) {
        freeSlot(&mOutTransfers[i], mOutDrained);
    }
    if (mpPDO != NULL) {
        ObfDereferenceObject(mpPDO);
        mpPDO = NULL;
    }
    if (mpSpareIrp != NULL) {
        IoFreeIrp(mpSpareIrp);
        mpSpareIrp = NULL;
    }
    // The interface registration's link name is the last thing the adapter
    // holds, so that a removed device leaves nothing behind.
    if (mLinkName.Buffer != NULL) {
        RtlFreeUnicodeString(&mLinkName);
        mLinkName.Buffer = NULL;
        mLinkName.Length = 0;
        mLinkName.MaximumLength = 0;
    }
}

VOID USBMidiAdapterBase::freeSlot(UsbTransfer* pSlot, BOOLEAN drained) {
    // A busy slot of a side whose drain gave up may have its IRP at the bus
    // driver: freeing it would free memory the bus still writes to.
    if (!drained && ReadAcquire(&pSlot->mBusy) != 0 && pSlot->mpIrp != NULL) {
        DbgPrint("USBMidiAdapterBase::term - transfer %p never completed, left allocated\n", pSlot);
        ++mSlotsLeftAtBus;
        return;
    }
    pSlot->free();
}

PVOID USBMidiAdapterBase::readPipeHandle(USBD_PIPE_INFORMATION* pPipe) {
    // A full-barrier read: it pairs with stop's interlocked clear, so that
    // either stop sees the caller's count or the caller sees the handle gone.
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&pPipe->PipeHandle), NULL, NULL);
}

VOID USBMidiAdapterBase::stop() {
    // No transfer is submitted from here on: the engine tests the handles
    // before every submission, and again after claiming the slot.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&mInPipe.PipeHandle), NULL);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&mOutPipe.PipeHandle), NULL);
    for (ULONG i = 0; i < kInSlots; ++i) {
        mInTransfers[i].cancel();
    }
    for (ULONG i = 0; i < kOutSlots; ++i) {
        mOutTransfers[i].cancel();
    }
    stopEngine();
    // A reset under way ends first: what it resumes finds the handles gone,
    // and the drains below wait for what it had submitted.
    stopRecovery();
    const BOOLEAN inDrained = drain(&mInPending, &mInIdle);
    const BOOLEAN outDrained = drain(&mOutBusy, &mOutIdle);
    // A routine still running has its slot claimed; teardown keeps such
    // slots, and the adapter with them, as it keeps those still at the bus.
    const BOOLEAN routinesDone = waitForRoutines();
    mInDrained = inDrained && routinesDone;
    mOutDrained = outDrained && routinesDone;
    // The pumps are the render queues' only readers. With the output side
    // drained and no routine running, none can run again (each tests the
    // cleared handle before it reads a queue), so the queues may go.
    // Otherwise they stay until a later stop finds the side drained.
    if (mOutDrained) {
        for (ULONG i = 0; i < kPortsMax; ++i) {
            mCaptureArrays[i].freeOutQ();
            mRenderArrays[i].freeOutQ();
        }
    }
}

BOOLEAN USBMidiAdapterBase::drain(volatile LONG* pCount, PKEVENT pIdle) {
    // The idle events are notification events that every decrement to 0
    // sets and nothing else clears, so an earlier idle moment would end
    // every wait at once: clear the event, test the count, then wait.
    for (ULONG i = 0; i < kDrainWaits; ++i) {
        KeClearEvent(pIdle);
        if (ReadAcquire(pCount) <= 0) {
            return TRUE;
        }
        KeWaitForEvent(pIdle, kDrainWaitMs, kDrainCallSite);
    }
    return ReadAcquire(pCount) <= 0;
}

BOOLEAN USBMidiAdapterBase::waitForRoutines() {
    // Above PASSIVE_LEVEL nothing may wait: one look, and whatever still
    // runs keeps the adapter's memory from being freed.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return ReadAcquire(&mRoutinesRunning) == 0;
    }
    for (ULONG i = 0; i < kRoutineWaitSteps; ++i) {
        if (ReadAcquire(&mRoutinesRunning) == 0) {
            return TRUE;
        }
        sleepMs(kRoutineWaitStepMs);
    }
    return ReadAcquire(&mRoutinesRunning) == 0;
}

NTSTATUS USBMidiAdapterBase::runCompletion(UsbTransfer* pSlot, PIRP pIrp, CompletionStep step) {
    // Every outcome leaves the IRP with its slot for the next transfer.
    if (pSlot == NULL) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    USBMidiAdapterBase* pAdapter = pSlot->mpOwner;
    if (pAdapter == NULL) {
        pSlot->giveBack();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Counted while the completed transfer still holds its unit, so stop's
    // drain cannot end before this count is seen.
    InterlockedIncrement(&pAdapter->mRoutinesRunning);
    (pAdapter->*step)(pSlot, pIrp);
    // The routine's last access of the adapter; when the last reference is
    // gone and this was the last transfer, it frees the adapter (with this
    // IRP, which a routine at the top of its stack may free).
    pAdapter->leaveAdapter(TRUE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool USBMidiAdapterBase::allocSpareIrp() {
    if (mpSpareIrp != NULL) {
        return false;
    }
    if (mpPDO != NULL) {
        mpSpareIrp = IoAllocateIrp(mpPDO->StackSize, FALSE);
    }
    return mpSpareIrp != NULL;
}

VOID USBMidiAdapterBase::addInPending() {
    InterlockedIncrement(&mInPending);
}

VOID USBMidiAdapterBase::dropInPending() {
    if (InterlockedDecrement(&mInPending) == 0) {
        KeSetEvent(&mInIdle, 1, FALSE);
    }
}

VOID USBMidiAdapterBase::addOutBusy() {
    InterlockedIncrement(&mOutBusy);
}

BOOLEAN USBMidiAdapterBase::dropOutBusy() {
    if (InterlockedDecrement(&mOutBusy) == 0) {
        KeSetEvent(&mOutIdle, 1, FALSE);
        return TRUE;
    }
    return FALSE;
}
