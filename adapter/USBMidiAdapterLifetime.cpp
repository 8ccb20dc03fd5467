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

} // namespace

ULONG USBMidiAdapterBase::addRef() {
    return ULONG(InterlockedIncrement(&mRefCount));
}

VOID USBMidiAdapterBase::release() {
    if (InterlockedDecrement(&mRefCount) != 0) {
        return;
    }
    term();
    if (mSlotsLeftAtBus != 0) {
        // A transfer that never completed still points into this memory: it
        // stays allocated rather than be freed under the bus driver.
        DbgPrint("USBMidiAdapterBase::release - adapter kept, %d transfers never completed\n",
                 int(mSlotsLeftAtBus));
        return;
    }
    if (ReadAcquire(&mRoutinesRunning) != 0) {
        DbgPrint("USBMidiAdapterBase::release - adapter kept, a completion routine still runs\n");
        return;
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
        InterlockedDecrement(&pSlot->mBusy);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Counted while the completed transfer still holds its unit, so stop's
    // drain cannot end before this count is seen.
    InterlockedIncrement(&pAdapter->mRoutinesRunning);
    (pAdapter->*step)(pSlot, pIrp);
    // The routine's last access of the adapter.
    InterlockedDecrement(&pAdapter->mRoutinesRunning);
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
