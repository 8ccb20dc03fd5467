// The reset of a stalled bulk pipe.
//
// A device that answers a transfer with a STALL handshake halts its
// endpoint: every later transfer on it fails the same way until the host
// resets the pipe, which clears the halt on both sides. That request may
// only be made at PASSIVE_LEVEL, and the stall is seen in a completion
// routine at DISPATCH_LEVEL, so a work item makes it and then resumes the
// direction's transfers. The work items are allocated once at start, for
// the functional device object, so that the I/O manager keeps the object
// (and the driver) while a reset runs.
//
// Input. The read that stalls marks the pipe halted; the runner then arms
// nothing on it, and the other reads in flight are cancelled (a bus fails
// them on the halted endpoint, or may keep them there). Once none is at the
// bus (a reset must find the pipe idle), the runner queues the reset, if
// the pipe is still halted once it holds the recovery (a runner that saw
// the halt while the last reset ran must not queue another after it); the
// routine then owes the three reads in flight again.
//
// Output. The stalled write keeps its slot and its unit of mOutBusy, so no
// pump submits on the halted pipe and stop's drain waits for the reset.
// A stall means the device did not take the transfer: the bytes it did not
// acknowledge are still in the slot's buffer and go again, first, once the
// pipe is reset, so the order of the packets is kept and nothing is lost.
//
// Bounds. Each direction counts its resets since its last good transfer.
// A stall after kStallResetsMax of them gives the direction up with one
// log line, and so does a failed reset (or a missing work item): input
// arms no more reads; output discards what is queued from then on, as it
// does when no slot can carry a transfer, so render streams never wait
// for room that cannot come. The other direction goes on.
//
// Lifetime. The queued routine holds a reference on the adapter. Stop
// waits until no reset is under way and closes both recoveries (mQueued 2),
// so that nothing queues a work item it is about to free.
#include "adapter/USBMidiAdapterBase.h"

#include "usb/KernelWait.h"
#include "usb/UsbRequests.h"

namespace {

constexpr LONG kRecoveryIdle = 0;
constexpr LONG kRecoveryQueued = 1;
constexpr LONG kRecoveryClosed = 2;
// Stop's wait for a reset under way: it ends within a synchronous request's
// two waits and its cancel, far inside ten of these.
constexpr ULONG kRecoveryWaits = 10;
constexpr LONG kRecoveryWaitMs = 1000;

void initPipeRecovery(PipeRecovery* pRecovery) {
    pRecovery->mpWorkItem = NULL;
    pRecovery->mHalted = 0;
    pRecovery->mQueued = kRecoveryIdle;
    pRecovery->mResets = 0;
    pRecovery->mGaveUp = 0;
    KeInitializeEvent(&pRecovery->mIdle, NotificationEvent, FALSE);
}

// Waits until no reset is under way and closes the recovery; FALSE when the
// reset still runs after every wait (its work item is then kept).
BOOLEAN closePipeRecovery(PipeRecovery* pRecovery) {
    for (ULONG i = 0; i < kRecoveryWaits; ++i) {
        KeClearEvent(&pRecovery->mIdle);
        if (InterlockedCompareExchange(&pRecovery->mQueued, kRecoveryClosed, kRecoveryIdle) != kRecoveryQueued) {
            return TRUE;
        }
        if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
            return FALSE;
        }
        KeWaitForEvent(&pRecovery->mIdle, kRecoveryWaitMs, kWaitIdAdapterStop);
    }
    return InterlockedCompareExchange(&pRecovery->mQueued, kRecoveryClosed, kRecoveryIdle) != kRecoveryQueued;
}

} // namespace

VOID USBMidiAdapterBase::initRecovery() {
    initPipeRecovery(&mInRecovery);
    initPipeRecovery(&mOutRecovery);
    mOutWriteBytes = 0;
    mpOutStalledSlot = NULL;
    mOutStalledBytes = 0;
}

BOOLEAN USBMidiAdapterBase::allocRecovery(PDEVICE_OBJECT pDeviceObject) {
    if (pDeviceObject == NULL) {
        return FALSE;
    }
    if (mInRecovery.mpWorkItem == NULL) {
        mInRecovery.mpWorkItem = IoAllocateWorkItem(pDeviceObject);
    }
    if (mOutRecovery.mpWorkItem == NULL) {
        mOutRecovery.mpWorkItem = IoAllocateWorkItem(pDeviceObject);
    }
    if (mInRecovery.mpWorkItem == NULL || mOutRecovery.mpWorkItem == NULL) {
        DbgPrint("USBMidiAdapterBase::allocRecovery - no work item, a stalled pipe cannot be reset\n");
        return FALSE;
    }
    return TRUE;
}

VOID USBMidiAdapterBase::stopRecovery() {
    // The pipe handles are gone: a routine still to run resets nothing and
    // resumes nothing, and no new reset is queued once a recovery is closed.
    PipeRecovery* const recoveries[] = {&mInRecovery, &mOutRecovery};
    for (PipeRecovery* pRecovery : recoveries) {
        if (!closePipeRecovery(pRecovery)) {
            DbgPrint("USBMidiAdapterBase::stop - a pipe reset never ended, its work item is kept\n");
            continue;
        }
        if (pRecovery->mpWorkItem != NULL) {
            IoFreeWorkItem(pRecovery->mpWorkItem);
            pRecovery->mpWorkItem = NULL;
        }
    }
}

BOOLEAN USBMidiAdapterBase::queueRecovery(PipeRecovery* pRecovery, PIO_WORKITEM_ROUTINE pRoutine) {
    if (InterlockedCompareExchange(&pRecovery->mQueued, kRecoveryQueued, kRecoveryIdle) != kRecoveryIdle) {
        return FALSE; // under way already, or closed by stop
    }
    // The caller saw the pipe halted before it took the recovery, and a
    // reset that was under way then may have ended since: cleared the halt,
    // given the recovery back, and let transfers out on the pipe again. A
    // second reset would find them pending; the halt is cleared only under
    // the recovery, so a test made now, holding it, is one nothing undoes.
    if (ReadAcquire(&pRecovery->mHalted) == 0) {
        endRecovery(pRecovery);
        return FALSE;
    }
    // The routine's reference: the adapter stays until it has returned.
    addRef();
    IoQueueWorkItem(pRecovery->mpWorkItem, pRoutine, DelayedWorkQueue, this);
    return TRUE;
}

VOID USBMidiAdapterBase::giveUpPipe(PipeRecovery* pRecovery, const char* pDirection, const char* pWhy,
                                    NTSTATUS status) {
    if (InterlockedExchange(&pRecovery->mGaveUp, 1) != 0) {
        return;
    }
    if (status == STATUS_SUCCESS) {
        DbgPrint("USBMidiAdapterBase::recoverPipe - bulk %s pipe %s, no more transfers on it\n", pDirection, pWhy);
    } else {
        DbgPrint("USBMidiAdapterBase::recoverPipe - bulk %s pipe %s (%08X), no more transfers on it\n", pDirection,
                 pWhy, unsigned(status));
    }
}

VOID USBMidiAdapterBase::endRecovery(PipeRecovery* pRecovery) {
    InterlockedCompareExchange(&pRecovery->mQueued, kRecoveryIdle, kRecoveryQueued);
    KeSetEvent(&pRecovery->mIdle, 1, FALSE);
}

BOOLEAN USBMidiAdapterBase::resetHaltedPipe(PipeRecovery* pRecovery, USBD_PIPE_INFORMATION* pPipe,
                                            const char* pDirection) {
    PVOID pipeHandle = readPipeHandle(pPipe);
    if (pipeHandle == NULL) {
        return FALSE; // stopped meanwhile
    }
    const NTSTATUS status = USB::resetPipe(mpPDO, pipeHandle);
    if (!NT_SUCCESS(status)) {
        giveUpPipe(pRecovery, pDirection, "could not be reset", status);
        return FALSE;
    }
    InterlockedIncrement(&pRecovery->mResets);
    InterlockedExchange(&pRecovery->mHalted, 0);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Input

VOID USBMidiAdapterBase::haltInPipe(UsbTransfer* pStalled) {
    InterlockedExchange(&mInRecovery.mHalted, 1);
    for (ULONG i = 0; i < kInSlots; ++i) {
        UsbTransfer* pSlot = &mInTransfers[i];
        // A slot that is done is back with the engine; a busy one that is
        // not carries a read at the bus (or one about to go, which the
        // halt mark keeps back or the cancel ends at once).
        if (pSlot != pStalled && ReadAcquire(&mInSlotDone[i]) == 0 && ReadAcquire(&pSlot->mBusy) > 0 &&
            pSlot->mpIrp != NULL) {
            IoCancelIrp(pSlot->mpIrp);
        }
    }
}

VOID USBMidiAdapterBase::startInReset() {
    if (ReadAcquire(&mInRecovery.mHalted) == 0 || ReadAcquire(&mInRecovery.mGaveUp) != 0 ||
        ReadAcquire(&mInReadsAtBus) != 0 || readPipeHandle(&mInPipe) == NULL) {
        return;
    }
    if (ReadAcquire(&mInRecovery.mResets) >= LONG(kStallResetsMax)) {
        giveUpPipe(&mInRecovery, "IN", "still stalls after its resets", STATUS_SUCCESS);
        return;
    }
    if (mInRecovery.mpWorkItem == NULL) {
        giveUpPipe(&mInRecovery, "IN", "stalled and has no work item to reset it", STATUS_SUCCESS);
        return;
    }
    queueRecovery(&mInRecovery, onInRecovery);
}

VOID USBMidiAdapterBase::onInRecovery(PDEVICE_OBJECT pDeviceObject, PVOID pContext) {
    UNREFERENCED_PARAMETER(pDeviceObject);
    static_cast<USBMidiAdapterBase*>(pContext)->recoverIn();
}

VOID USBMidiAdapterBase::recoverIn() {
    if (resetHaltedPipe(&mInRecovery, &mInPipe, "IN")) {
        // Every read ended on the halted pipe: the full set is owed again.
        InterlockedExchangeAdd(&mInReadsOwed, LONG(kInReadsInFlight));
    }
    // Open again before the reads go out, so that a stall of one of them
    // finds the recovery free to queue.
    endRecovery(&mInRecovery);
    runInputGate();
    release(); // the routine's last access of the adapter
}

// ---------------------------------------------------------------------------
// Output

BOOLEAN USBMidiAdapterBase::holdStalledWrite(UsbTransfer* pSlot) {
    InterlockedExchange(&mOutRecovery.mHalted, 1);
    if (ReadAcquire(&mOutRecovery.mResets) >= LONG(kStallResetsMax)) {
        giveUpPipe(&mOutRecovery, "OUT", "still stalls after its resets", STATUS_SUCCESS);
        return FALSE;
    }
    if (mOutRecovery.mpWorkItem == NULL) {
        giveUpPipe(&mOutRecovery, "OUT", "stalled and has no work item to reset it", STATUS_SUCCESS);
        return FALSE;
    }
    // What the device acknowledged before the stall is gone; the rest, in
    // whole packets, goes again.
    ULONG taken = pSlot->mUrb.TransferBufferLength;
    if (taken > mOutWriteBytes) {
        taken = mOutWriteBytes;
    }
    taken -= taken % kMidiPacketBytes;
    const ULONG kept = mOutWriteBytes - taken;
    if (taken > 0 && kept > 0) {
        RtlMoveMemory(pSlot->mpBuffer, pSlot->mpBuffer + taken, kept);
    }
    mpOutStalledSlot = pSlot;
    mOutStalledBytes = kept;
    if (!queueRecovery(&mOutRecovery, onOutRecovery)) {
        mpOutStalledSlot = NULL;
        return FALSE; // stop closed it: carry on as after a failed write
    }
    return TRUE;
}

VOID USBMidiAdapterBase::onOutRecovery(PDEVICE_OBJECT pDeviceObject, PVOID pContext) {
    UNREFERENCED_PARAMETER(pDeviceObject);
    static_cast<USBMidiAdapterBase*>(pContext)->recoverOut();
}

VOID USBMidiAdapterBase::recoverOut() {
    // The recovery holds the stalled write's slot and its unit of mOutBusy.
    UsbTransfer* pSlot = mpOutStalledSlot;
    const ULONG kept = mOutStalledBytes;
    mpOutStalledSlot = NULL;
    mOutStalledBytes = 0;
    const BOOLEAN reset = resetHaltedPipe(&mOutRecovery, &mOutPipe, "OUT");
    endRecovery(&mOutRecovery);
    if (reset && kept > 0) {
        // The refused bytes go first; the completion of this write runs the
        // pump for whatever was queued meanwhile.
        submitWrite(pSlot, kept);
        dropOutBusy();
    } else {
        pSlot->giveBack();
        // As a finished write does, the unit passes to a pump: it sends what
        // is queued, or discards it once the direction gave up, or, after
        // stop, does nothing.
        pumpOutput();
    }
    if (ReadAcquire(&mOutKickPending) != 0) {
        runOutput();
    }
    release(); // the routine's last access of the adapter
}
