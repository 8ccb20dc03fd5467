// A UsbTransfer slot: one reusable asynchronous bulk transfer with its own
// IRP, its own 4096-byte buffer and an embedded bulk URB. The adapter owns
// six (four IN, two OUT); the transfer engine claims one, prepares it, sets
// its completion routine and sends the IRP to the PDO, and the completion
// routine releases it.
//
// Concurrency: mBusy is the only synchronisation. It changes only by
// interlocked increment and decrement, so two users racing for a slot never
// both get it. The cancel mark is set by adapter stop on one processor while
// a completion on another reads or sets it and the transfer engine clears
// it with a claim, so it too is read and written only by interlocked
// operations. Ordering still matters: a claim clears the mark, so the
// adapter clears its pipe handles before it cancels the slots, and a
// transfer claimed after the mark finds no pipe to submit on.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

#include "midi/Limits.h"

class USBMidiAdapterBase;

class UsbTransfer {
public:
    // Sets every member, then allocates the IRP (one stack location more
    // than the device needs) and the buffer. TRUE when the slot has both.
    // A slot whose set-up failed carries no transfer: both prepare
    // operations then give NULL.
    BOOLEAN init(USBMidiAdapterBase* pOwner, PDEVICE_OBJECT pDevice);

    // Frees the IRP and the buffer, as far as they exist; may run twice.
    void free();

    // Claims the slot; TRUE when the caller now holds it. A successful claim
    // clears mCancelled.
    BOOLEAN tryAcquire();
    // Gives back a slot that tryAcquire gave the caller.
    void giveBack() { InterlockedDecrement(&mBusy); }

    // Marks the slot cancelled and cancels its IRP while the slot is busy.
    void cancel();

    // The cancel mark: while it is set, a completion starts no further
    // transfer. A failed read's completion sets it too.
    BOOLEAN isCancelled() const { return ReadAcquire(&mCancelled) != 0 ? TRUE : FALSE; }
    void markCancelled() { InterlockedExchange(&mCancelled, TRUE); }

    // Fill the URB for one transfer of up to kTransferBytesMax bytes on the
    // pipe, point the IRP's next stack location at it and return the IRP,
    // ready to be sent; NULL when the slot has no IRP or no buffer. For OUT,
    // the bytes are already in mpBuffer.
    PIRP prepareBulkIn(ULONG length, USBD_PIPE_HANDLE pipeHandle);
    PIRP prepareBulkOut(ULONG length, USBD_PIPE_HANDLE pipeHandle);

    USBMidiAdapterBase* mpOwner;
    volatile LONG mBusy;
    PIRP mpIrp;
    PDEVICE_OBJECT mpDevice;
    volatile LONG mCancelled; // TRUE or FALSE; a LONG for the interlocked operations
    PUCHAR mpBuffer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER mUrb;

private:
    PIRP prepare(ULONG length, USBD_PIPE_HANDLE pipeHandle, ULONG transferFlags);
};
