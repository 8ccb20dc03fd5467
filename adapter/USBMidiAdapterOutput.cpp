// The output half of the transfer engine: one pump gathers one packet per
// cable per pass from the eight render queues into an OUT slot and writes up
// to 4096 bytes in one bulk OUT transfer; one transfer is in flight at a
// time, and its completion runs the pump again.
//
// mOutBusy counts a unit for a running pump and one for a transfer in
// flight; a kick starts a pump only when it raises the count from 0.
//
// mOutKickPending closes the gaps in which queued packets could wait for
// traffic that may never come (a final note-off):
//   - a kick that finds the output side busy leaves the flag set; a pump
//     clears it before it gathers and looks at it again after its final
//     release, so a packet queued behind the pump's reading position is sent
//     by another round;
//   - a pump that stops at 4096 bytes, or finds both slots merely busy
//     (their completions have not given them back yet), sets it, and the
//     completion that gives a slot back looks at it after doing so.
// Whoever finds the flag set tries the gate again; the pumps are the only
// readers of the render queues, so nothing is lost while the flag waits.
//
// One caller's rounds are bounded, so that a bus completing every write
// inside its submission while packets keep coming cannot hold that caller
// for ever. When the bound ends the rounds, the rest goes to mOutDpc, which
// runs the same loop afresh: the kick that is pending then never waits for
// a producer that may not come.
#include "adapter/USBMidiAdapterBase.h"

#include "adapter/OutputGather.h"

#include "dmus/DMusStream.h"
#include "midi/MidiPacket.h"

namespace {

// Rounds of one caller of the output gate: each sends a transfer or finds
// the side busy; far more than the queues can fill between two rounds.
constexpr ULONG kOutRoundsMax = 2 * kPortsMax * (kMidiQueueBytes / kTransferBytesMax);

BOOLEAN canSend(const UsbTransfer& slot) {
    return slot.mpIrp != NULL && slot.mpBuffer != NULL;
}

} // namespace

VOID USBMidiAdapterBase::kickOutput() {
    // Producers kick once per accepted packet; the flag is set only when it
    // is clear, so a busy pump costs them a load and the gate's two steps.
    if (ReadAcquire(&mOutKickPending) == 0) {
        InterlockedExchange(&mOutKickPending, 1);
    }
    runOutput();
}

VOID USBMidiAdapterBase::runOutput() {
    for (ULONG round = 0; round < kOutRoundsMax; ++round) {
        if (InterlockedIncrement(&mOutBusy) != 1) {
            // A pump runs or a transfer is in flight, and the flag is left
            // for it. The undo goes through dropOutBusy, as it may be the
            // decrement that reaches 0: then that pump ended meanwhile,
            // perhaps without seeing the flag, and this caller tries again.
            if (!dropOutBusy()) {
                return;
            }
            continue;
        }
        if (!pumpOutput()) {
            return;
        }
    }
    // Counted like a routine from its queueing to its end: stop takes a
    // queued one back out, and waits for one that already runs.
    InterlockedIncrement(&mRoutinesRunning);
    if (!KeInsertQueueDpc(&mOutDpc, NULL, NULL)) {
        // Already queued: that one runs the rest.
        InterlockedDecrement(&mRoutinesRunning);
    }
}

VOID USBMidiAdapterBase::onOutDpc(PKDPC, PVOID pContext, PVOID, PVOID) {
    USBMidiAdapterBase* pAdapter = static_cast<USBMidiAdapterBase*>(pContext);
    pAdapter->runOutput();
    pAdapter->leaveAdapter(FALSE); // the routines' one exit
}

BOOLEAN USBMidiAdapterBase::pumpOutput() {
    InterlockedExchange(&mOutKickPending, 0);
    if (mpPDO == NULL || readPipeHandle(&mOutPipe) == NULL) {
        dropOutBusy();
        return FALSE;
    }
    if (ReadAcquire(&mOutRecovery.mGaveUp) != 0) {
        // The pipe stalled past its resets: nothing can go out any more,
        // and what is queued would fill the queues for good.
        gatherRenderPackets(mRenderArrays, NULL);
        dropOutBusy();
        return FALSE;
    }
    UsbTransfer* pSlot = claimOutSlot();
    if (pSlot == NULL) {
        if (!canSend(mOutTransfers[0]) && !canSend(mOutTransfers[1])) {
            // Neither slot can ever carry a transfer: the packets would fill
            // the queues for good, so they are dropped.
            gatherRenderPackets(mRenderArrays, NULL);
        } else {
            // Both slots are merely busy; the completion giving one back
            // runs the pump.
            InterlockedExchange(&mOutKickPending, 1);
        }
        dropOutBusy();
        return FALSE;
    }
    const ULONG total = gatherRenderPackets(mRenderArrays, pSlot->mpBuffer);
    if (total == kTransferBytesMax) {
        InterlockedExchange(&mOutKickPending, 1);
    }
    if (total > 0) {
        submitWrite(pSlot, total);
    } else {
        pSlot->giveBack();
    }
    dropOutBusy();
    return ReadAcquire(&mOutKickPending) != 0;
}

UsbTransfer* USBMidiAdapterBase::claimOutSlot() {
    for (ULONG i = 0; i < kOutSlots; ++i) {
        UsbTransfer* pSlot = &mOutTransfers[i];
        if (!pSlot->tryAcquire()) {
            continue;
        }
        if (canSend(*pSlot)) {
            return pSlot;
        }
        // A slot whose set-up failed is never held: output goes on through
        // the other one.
        pSlot->giveBack();
    }
    return NULL;
}

VOID USBMidiAdapterBase::submitWrite(UsbTransfer* pSlot, ULONG total) {
    PIRP pIrp = pSlot->prepareBulkOut(total, readPipeHandle(&mOutPipe));
    if (pIrp == NULL) {
        pSlot->giveBack();
        return;
    }
    addOutBusy();
    // As for reads: a write claimed after stop's cancel must not go out.
    if (readPipeHandle(&mOutPipe) == NULL) {
        pSlot->giveBack();
        dropOutBusy();
        return;
    }
    // One write is in flight at a time; a stall's recovery needs its length.
    mOutWriteBytes = pSlot->mUrb.TransferBufferLength;
    IoSetCompletionRoutine(pIrp, onBulkOutComplete, pSlot, TRUE, TRUE, TRUE);
    IofCallDriver(mpPDO, pIrp);
}

NTSTATUS USBMidiAdapterBase::onBulkOutComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext) {
    UNREFERENCED_PARAMETER(pDeviceObject);
    return runCompletion(static_cast<UsbTransfer*>(pContext), pIrp, &USBMidiAdapterBase::completeWrite);
}

VOID USBMidiAdapterBase::completeWrite(UsbTransfer* pSlot, PIRP pIrp) {
    const BOOLEAN failed = pIrp->Cancel || pIrp->IoStatus.Status != STATUS_SUCCESS;
    if (!failed) {
        InterlockedExchange(&mOutRecovery.mResets, 0);
    } else if (!pSlot->isCancelled() && pSlot->mUrb.Hdr.Status == USBD_STATUS_STALL_PID &&
               readPipeHandle(&mOutPipe) != NULL && holdStalledWrite(pSlot)) {
        // The recovery holds the slot and this transfer's unit until the
        // pipe is reset; then it sends what the device refused.
        return;
    }
    // A write that completed inside IofCallDriver does not pump from here:
    // the pump that submitted it is still on the stack, holds its own unit
    // and sees the flag when it ends, so pumps never nest.
    if (!pSlot->isCancelled() && pIrp->PendingReturned) {
        // The pump inherits the finished transfer's unit. This slot stays
        // claimed while it runs, so the next transfer takes the other one.
        pumpOutput();
    } else {
        dropOutBusy();
    }
    pSlot->giveBack();
    if (ReadAcquire(&mOutKickPending) != 0) {
        runOutput();
    }
}

// The sink for callers that queue packets one at a time: each accepted
// packet kicks the output.
bool USBMidiAdapterBase::on_MIDI_SEND_MSG(PtMidiMsgData* pPtMidiMsgData) {
    if (pPtMidiMsgData == NULL) {
        DbgPrint("USBMidiAdapterBase::on_MIDI_SEND_MSG - pPtMidiMsgData is NULL\n");
        return true;
    }
    if (!queueRenderPacket(pPtMidiMsgData)) {
        return false;
    }
    USBMidiAdapterBase* pAdapter = pPtMidiMsgData->pUSBMidiAdapter;
    if (pAdapter != NULL) {
        pAdapter->kickOutput();
    }
    return true;
}

// The render streams' encoders' sink. The stream kicks the output once after
// each pass of its pump rather than once per packet: a pass ends at the first
// refused packet, so the kick still comes before the stream waits for room.
bool USBMidiAdapterBase::queueRenderPacket(PtMidiMsgData* pPtMidiMsgData) {
    USBMidiAdapterBase* pAdapter = pPtMidiMsgData->pUSBMidiAdapter;
    DMusStream* pStream = pPtMidiMsgData->pDMusStream;
    if (pAdapter == NULL) {
        DbgPrint("USBMidiAdapterBase::on_MIDI_SEND_MSG - pUSBMidiAdapter is NULL\n");
        return true;
    }
    if (pStream == NULL) {
        DbgPrint("USBMidiAdapterBase::on_MIDI_SEND_MSG - pDMusStream is NULL\n");
        return true;
    }
    if (pStream->mPortIndex >= kPortsMax) {
        return true;
    }
    return pAdapter->mRenderArrays[pStream->mPortIndex].onMidiOut(pPtMidiMsgData);
}
