// The input half of the transfer engine: three bulk IN reads in flight on
// four slots, each completed read split by cable and handed to the capture
// arrays.
//
// Ordering. Every read gets a sequence number when it is submitted, and
// reads are submitted one at a time, so the numbers follow the order in
// which the reads reach the bus driver, which fills them in that order.
// Completions may run at the same time on different processors, in any
// order; a completion only marks its slot done and then enters the input
// service. The service is a combining gate (mInGate): the caller that raises
// it from 0 runs it, and every caller that finds it raised leaves its work
// (a done slot, a read asked for) to that runner, which goes round again
// until no work was added while it ran. The runner delivers done slots
// strictly in sequence order, so deliveries reach the streams one at a time
// and in the order the device sent the data, and it alone submits reads.
//
// Reads owed. A completed read that is to be replaced owes one read; the
// debt stays until a slot is free (its own slot frees once it is delivered),
// so two reads completing at once never leave fewer than three in flight.
// The registry's requests, in contrast, are armed only when a slot is free
// at once, as a newly started input asks for three reads whatever is left
// in flight.
//
// The gate's runner is never preemptible: whoever enters the service runs
// it at DISPATCH_LEVEL, raising first when it comes from PASSIVE_LEVEL (the
// registry). A registering thread that became the runner at PASSIVE_LEVEL
// and was then preempted would leave every completing read undelivered and
// unreplaced for as long as it waited for a processor.
//
// Failed reads. A read that fails (a transient device error, a cable
// glitch) is replaced, but not at once: at DISPATCH_LEVEL an immediate
// resubmission of a read that fails at once would be a storm. Its
// replacement waits for the retry timer, whose delay doubles with every
// failure up to kInRetryDelayMaxMs and starts over with the first good
// read. A read that ends because the device is gone, or because stop
// cancelled it, is not replaced.
#include "adapter/USBMidiAdapterBase.h"

#include "adapter/InputSplit.h"

namespace {

// What the gate's runner does with a completed read, decided by its
// completion routine.
enum ReadOutcome : UCHAR {
    kReadDelivered, // good data: delivered
    kReadRetried,   // failed while the device is there: replaced after the back-off
    kReadStalled,   // the endpoint stalled: replaced once the pipe is reset
    kReadEnded,     // stopped, or the device is gone: nothing more
};

// The statuses of a read that mean the device has left the bus; once one
// is seen, a replacement could only fail again.
constexpr NTSTATUS kDeviceGoneStatuses[] = {
    STATUS_DEVICE_NOT_CONNECTED,
    STATUS_NO_SUCH_DEVICE,
    STATUS_DEVICE_REMOVED,
};

BOOLEAN meansDeviceGone(PIRP pIrp, const UsbTransfer& slot) {
    for (NTSTATUS status : kDeviceGoneStatuses) {
        if (pIrp->IoStatus.Status == status) {
            return TRUE;
        }
    }
    return slot.mUrb.Hdr.Status == USBD_STATUS_DEVICE_GONE ? TRUE : FALSE;
}

// The endpoint answered with a STALL handshake and is halted: only a reset
// of the pipe lets a read through again.
BOOLEAN meansStall(const UsbTransfer& slot) {
    return slot.mUrb.Hdr.Status == USBD_STATUS_STALL_PID ? TRUE : FALSE;
}

} // namespace

ULONG USBMidiAdapterBase::inSlotIndex(const UsbTransfer* pSlot) const {
    const ULONG index = ULONG(pSlot - mInTransfers);
    NT_ASSERT(index < kInSlots);
    return index;
}

VOID USBMidiAdapterBase::serviceInput(UsbTransfer* pCompleted) {
    if (pCompleted == NULL) {
        InterlockedIncrement(&mInArmRequests);
    }
    runInputGate();
}

VOID USBMidiAdapterBase::runInputGate() {
    // Raised before the gate is tried, so that this caller is never the
    // runner at a level where it can be preempted.
    const KIRQL irql = KeGetCurrentIrql();
    KIRQL oldIrql = irql;
    if (irql < DISPATCH_LEVEL) {
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    }
    // Input that was never started (no IN endpoint) or was stopped has
    // nothing to deliver and nothing to submit; a done slot is still given
    // back by the runner below, which finds the handle gone.
    if (InterlockedIncrement(&mInGate) == 1) {
        LONG seen;
        do {
            seen = ReadAcquire(&mInGate);
            while (armOwedRead() || armRequestedRead() || deliverNextRead()) {
            }
            startInReset();
        } while (InterlockedExchangeAdd(&mInGate, -seen) != seen);
    }
    if (irql < DISPATCH_LEVEL) {
        KeLowerIrql(oldIrql);
    }
}

BOOLEAN USBMidiAdapterBase::armOwedRead() {
    if (ReadAcquire(&mInReadsOwed) == 0) {
        return FALSE;
    }
    // A read completed and is to be replaced. The transient fourth read that
    // a restart of input can add is not replaced: three stay in flight. On
    // a halted pipe the debt goes: its reset owes the whole set again.
    if (readPipeHandle(&mInPipe) == NULL || ReadAcquire(&mInReadsAtBus) >= LONG(kInReadsInFlight) ||
        ReadAcquire(&mInRecovery.mHalted) != 0) {
        InterlockedDecrement(&mInReadsOwed);
        return TRUE;
    }
    UsbTransfer* pSlot = claimInSlot();
    if (pSlot == NULL) {
        // Every slot is busy: the debt waits for the next slot to free.
        return FALSE;
    }
    InterlockedDecrement(&mInReadsOwed);
    submitRead(pSlot);
    return TRUE;
}

BOOLEAN USBMidiAdapterBase::armRequestedRead() {
    if (ReadAcquire(&mInArmRequests) == 0) {
        return FALSE;
    }
    InterlockedDecrement(&mInArmRequests);
    if (readPipeHandle(&mInPipe) != NULL && ReadAcquire(&mInRecovery.mHalted) == 0) {
        UsbTransfer* pSlot = claimInSlot();
        if (pSlot != NULL) {
            submitRead(pSlot);
        }
    }
    return TRUE;
}

UsbTransfer* USBMidiAdapterBase::claimInSlot() {
    for (ULONG i = 0; i < kInSlots; ++i) {
        if (mInTransfers[i].tryAcquire()) {
            return &mInTransfers[i];
        }
    }
    return NULL;
}

VOID USBMidiAdapterBase::submitRead(UsbTransfer* pSlot) {
    // Discovery keeps no pipe whose packets cannot hold a USB-MIDI packet.
    NT_ASSERT(mInPipe.MaximumPacketSize >= kMidiPacketBytes);
    PIRP pIrp = pSlot->prepareBulkIn(mInPipe.MaximumPacketSize, readPipeHandle(&mInPipe));
    if (pIrp == NULL) {
        // A slot whose set-up failed never carries a read; it stays claimed,
        // so it is not tried again.
        return;
    }
    addInPending();
    // Stop clears the handle before it cancels the slots. The claim cleared
    // the slot's cancel mark and preparing cleared the IRP's Cancel flag, so
    // a read claimed after stop's cancel must not go out: test the handle
    // again, after the interlocked count, right before submitting. A read
    // that passes here is busy when stop cancels, so the cancel reaches it.
    if (readPipeHandle(&mInPipe) == NULL) {
        pSlot->giveBack();
        dropInPending();
        return;
    }
    const ULONG index = inSlotIndex(pSlot);
    mInSlotSeq[index] = mInSubmitSeq++;
    InterlockedIncrement(&mInReadsAtBus);
    IoSetCompletionRoutine(pIrp, onBulkInComplete, pSlot, TRUE, TRUE, TRUE);
    IofCallDriver(mpPDO, pIrp);
}

BOOLEAN USBMidiAdapterBase::deliverNextRead() {
    for (ULONG i = 0; i < kInSlots; ++i) {
        if (ReadAcquire(&mInSlotDone[i]) != 0 && mInSlotSeq[i] == mInDeliverSeq) {
            UsbTransfer* pSlot = &mInTransfers[i];
            if (mInSlotOutcome[i] == kReadDelivered) {
                if (readPipeHandle(&mInPipe) != NULL) {
                    deliverRead(pSlot);
                }
                mInRetryDelayMs = kInRetryDelayFirstMs;
                InterlockedExchange(&mInRecovery.mResets, 0);
            } else if (mInSlotOutcome[i] == kReadRetried) {
                retryFailedRead();
            }
            ++mInDeliverSeq;
            InterlockedExchange(&mInSlotDone[i], 0);
            pSlot->giveBack();
            dropInPending();
            return TRUE;
        }
    }
    return FALSE;
}

VOID USBMidiAdapterBase::deliverRead(UsbTransfer* pSlot) {
    // Unregistration takes this lock too: once it has returned, no delivery
    // to the stream it removed is running.
    KIRQL oldIrql;
    KeAcquireSpinLock(&mInputLock, &oldIrql);
    splitInputByCable(static_cast<const UCHAR*>(pSlot->mUrb.TransferBuffer),
                      pSlot->mUrb.TransferBufferLength, mCaptureArrays);
    KeReleaseSpinLock(&mInputLock, oldIrql);
}

NTSTATUS USBMidiAdapterBase::onBulkInComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext) {
    UNREFERENCED_PARAMETER(pDeviceObject);
    return runCompletion(static_cast<UsbTransfer*>(pContext), pIrp, &USBMidiAdapterBase::completeRead);
}

VOID USBMidiAdapterBase::completeRead(UsbTransfer* pSlot, PIRP pIrp) {
    const ULONG index = inSlotIndex(pSlot);
    InterlockedDecrement(&mInReadsAtBus);
    // Stop clears the handle and marks every slot before it cancels them,
    // so a read it cancelled is seen as stopped here.
    const BOOLEAN stopped = pSlot->isCancelled() || readPipeHandle(&mInPipe) == NULL;
    const BOOLEAN failed = pIrp->Cancel || pIrp->IoStatus.Status != STATUS_SUCCESS;
    if (failed) {
        pSlot->markCancelled();
    }
    ReadOutcome outcome = kReadDelivered;
    if (stopped) {
        outcome = kReadEnded;
    } else if (failed && meansStall(*pSlot)) {
        haltInPipe(pSlot);
        outcome = kReadStalled;
    } else if (failed) {
        outcome = meansDeviceGone(pIrp, *pSlot) ? kReadEnded : kReadRetried;
    } else if (pIrp->PendingReturned) {
        InterlockedIncrement(&mInReadsOwed);
    }
    // A read that finished without pending still holds good data, which is
    // delivered; it is not replaced, so a bus that completes every read at
    // once cannot keep this routine resubmitting within one call.
    mInSlotOutcome[index] = UCHAR(outcome);
    InterlockedExchange(&mInSlotDone[index], 1);
    serviceInput(pSlot);
}

VOID USBMidiAdapterBase::retryFailedRead() {
    if (readPipeHandle(&mInPipe) == NULL) {
        return;
    }
    InterlockedIncrement(&mInReadsToRetry);
    // One timer serves every failed read: a read failing while it is set is
    // replaced when it fires.
    if (InterlockedExchange(&mInRetrySet, 1) != 0) {
        return;
    }
    // Counted like a routine from now to the end of its DPC, so that stop
    // waits for the timer it could not cancel.
    InterlockedIncrement(&mRoutinesRunning);
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(mInRetryDelayMs) * 10000;
    KeSetTimer(&mInRetryTimer, due, &mInRetryDpc);
    mInRetryDelayMs = mInRetryDelayMs * 2 < kInRetryDelayMaxMs ? mInRetryDelayMs * 2 : kInRetryDelayMaxMs;
}

VOID USBMidiAdapterBase::onInRetryDpc(PKDPC, PVOID pContext, PVOID, PVOID) {
    USBMidiAdapterBase* pAdapter = static_cast<USBMidiAdapterBase*>(pContext);
    // Cleared before the reads are taken: a read failing from here on sets
    // the timer again, or is taken now.
    InterlockedExchange(&pAdapter->mInRetrySet, 0);
    const LONG reads = InterlockedExchange(&pAdapter->mInReadsToRetry, 0);
    InterlockedExchangeAdd(&pAdapter->mInReadsOwed, reads);
    pAdapter->runInputGate();
    // Like every routine, it leaves through the one exit that frees an
    // adapter whose last reference went while it ran.
    pAdapter->leaveAdapter(FALSE);
}

VOID USBMidiAdapterBase::initEngine() {
    KeInitializeSpinLock(&mInputLock);
    mInGate = 0;
    mInArmRequests = 0;
    mInReadsOwed = 0;
    mInReadsAtBus = 0;
    mInSubmitSeq = 0;
    mInDeliverSeq = 0;
    for (ULONG i = 0; i < kInSlots; ++i) {
        mInSlotSeq[i] = 0;
        mInSlotDone[i] = 0;
        mInSlotOutcome[i] = kReadEnded;
    }
    mOutKickPending = 0;
    mRoutinesRunning = 0;
    mInDrained = TRUE;
    mOutDrained = TRUE;
    mSlotsLeftAtBus = 0;
    KeInitializeTimer(&mInRetryTimer);
    KeInitializeDpc(&mInRetryDpc, onInRetryDpc, this);
    mInRetrySet = 0;
    mInReadsToRetry = 0;
    mInRetryDelayMs = kInRetryDelayFirstMs;
    KeInitializeDpc(&mOutDpc, onOutDpc, this);
}

VOID USBMidiAdapterBase::stopEngine() {
    // The timer and the DPCs each hold a count of mRoutinesRunning from when
    // they are set or queued; what is cancelled here gives its count back,
    // and what already runs gives it back at its end, which stop waits for.
    if (KeCancelTimer(&mInRetryTimer) || KeRemoveQueueDpc(&mInRetryDpc)) {
        InterlockedExchange(&mInRetrySet, 0);
        InterlockedDecrement(&mRoutinesRunning);
    }
    if (KeRemoveQueueDpc(&mOutDpc)) {
        InterlockedDecrement(&mRoutinesRunning);
    }
    InterlockedExchange(&mInReadsToRetry, 0);
}
