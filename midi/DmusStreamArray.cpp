#include "midi/DmusStreamArray.h"

#include "dmus/DMusStream.h"

void DmusStreamArray::init(bool withOutQ) {
    KeInitializeSpinLock(&mLock);
    for (ULONG i = 0; i < kStreamsPerPortMax; ++i) {
        mpStreams[i] = nullptr;
    }
    mpSysExOwner = nullptr;
    mpOutQ = nullptr;
    if (withOutQ) {
        mpOutQ = static_cast<MidiQueue*>(
            ExAllocatePoolWithTag(kDriverPoolType, sizeof(MidiQueue), kDriverPoolTag));
        if (mpOutQ != nullptr) {
            mpOutQ->reset();
        }
    }
}

void DmusStreamArray::freeOutQ() {
    // Detach under the lock, free outside it: a producer either finished its
    // write before the detach or finds no queue after it.
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    MidiQueue* pQueue = mpOutQ;
    mpOutQ = nullptr;
    KeReleaseSpinLock(&mLock, oldIrql);
    if (pQueue != nullptr) {
        ExFreePoolWithTag(pQueue, 0);
    }
}

bool DmusStreamArray::addStream(DMusStream* pStream) {
    NT_ASSERT(pStream != nullptr);
    bool added = false;
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    for (ULONG i = 0; i < kStreamsPerPortMax; ++i) {
        if (mpStreams[i] == nullptr) {
            mpStreams[i] = pStream;
            added = true;
            break;
        }
    }
    KeReleaseSpinLock(&mLock, oldIrql);
    return added;
}

bool DmusStreamArray::removeStream(DMusStream* pStream) {
    NT_ASSERT(pStream != nullptr);
    bool removed = false;
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    // A stream that goes away in the middle of a SysEx must not keep the
    // cable blocked for every other stream of the port.
    if (mpSysExOwner == pStream) {
        mpSysExOwner = nullptr;
    }
    for (ULONG i = 0; i < kStreamsPerPortMax; ++i) {
        if (mpStreams[i] == pStream) {
            mpStreams[i] = nullptr;
            removed = true;
            break;
        }
    }
    KeReleaseSpinLock(&mLock, oldIrql);
    return removed;
}

void DmusStreamArray::onUSBDataArrived(const UCHAR* pBytes, ULONG length) {
    NT_ASSERT(length % kMidiPacketBytes == 0);
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    for (ULONG i = 0; i < kStreamsPerPortMax; ++i) {
        if (mpStreams[i] != nullptr) {
            mpStreams[i]->onUSBDataArrived(pBytes, length);
        }
    }
    KeReleaseSpinLock(&mLock, oldIrql);
}

bool DmusStreamArray::onMidiOut(const PtMidiMsgData* pPtMidiMsgData) {
    if (pPtMidiMsgData == nullptr) {
        return true;
    }
    NT_ASSERT(pPtMidiMsgData->cbPacket == LONG(kMidiPacketBytes));
    KIRQL oldIrql;
    KeAcquireSpinLock(&mLock, &oldIrql);
    const bool taken = queuePacketLocked(pPtMidiMsgData);
    KeReleaseSpinLock(&mLock, oldIrql);
    return taken;
}

// The arbitration, with mLock held:
//   owner           sender's packet   space needed        accepted effect
//   none            any kind          cbPacket            queued; SysExStart makes the sender owner
//   the sender      SysExEnd          cbPacket            queued; clears the owner
//   the sender      any other kind    cbPacket + reserve  queued
//   another stream  RealTime          cbPacket            queued
//   another stream  any other kind    -                   refused
// A SysEx that fits one packet is Normal and never takes the cable. The end
// of the owner's SysEx may use the reserve: it is the packet that gives the
// cable back, and a stream that leaves KSSTATE_RUN halfway through a SysEx
// must get it out while the queue is full of that SysEx (a slow device frees
// the queue only a whole transfer at a time), or abandon the SysEx open on
// the wire for the next stream's message to land in.
bool DmusStreamArray::queuePacketLocked(const PtMidiMsgData* pMsg) {
    if (mpOutQ == nullptr) {
        return true; // no queue (capture array, or its allocation failed): dropped
    }
    LONG outQFree = LONG(kMidiQueueBytes) - LONG(mpOutQ->fill());
    if (outQFree < 0) {
        DbgPrint("DmusStreamArray::onMidiOut: mpOutQFree < 0\n");
        outQFree = 0;
    }
    if (outQFree < pMsg->cbPacket) {
        return false;
    }
    const LONG reserveFree = outQFree >= LONG(kSysExOwnerReserveBytes) ? outQFree - LONG(kSysExOwnerReserveBytes) : 0;

    if (mpSysExOwner == nullptr) {
        if (pMsg->kind == PacketKind::SysExStart) {
            mpSysExOwner = pMsg->pDMusStream;
        }
    } else if (mpSysExOwner == pMsg->pDMusStream) {
        if (pMsg->kind == PacketKind::SysExEnd) {
            mpSysExOwner = nullptr;
        } else if (reserveFree < pMsg->cbPacket) {
            return false;
        }
    } else if (pMsg->kind != PacketKind::RealTime) {
        return false;
    }
    mpOutQ->writePacket(pMsg->abPacket); // the space was checked above, under the same lock
    return true;
}

ULONG DmusStreamArray::getOutQFill() {
    MidiQueue* pQueue = mpOutQ;
    return pQueue != nullptr ? pQueue->fill() : 0;
}
