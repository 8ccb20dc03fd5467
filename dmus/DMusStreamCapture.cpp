// The capture half of DMusStream: received USB-MIDI event packets, queued in
// mInQueue by the input completion, are decoded into MIDI messages (by their
// Code Index Number, or byte by byte for devices that send single bytes) and
// each message goes to the sink as one DirectMusic event stamped with the
// master clock.
//
// mInQueue has one producer (the input completion) and one consumer, this
// decoder. The port may call PutMessage on a capture stream from more than
// one processor, so drainInQueue is gated: the caller that raises
// mInDrainBusy to 1 drains, and callers that find a drain running leave their
// request in the count, which the running drain sees and drains again for.
#include "dmus/DMusStream.h"

#include "dmus/CaptureDecodeTables.h"
#include "usb/KernelWait.h"

namespace {

// One drain takes at most a full queue of packets, so a device that keeps
// sending cannot hold a processor in the port's DPC for ever; what comes
// later was notified and is drained by the next call.
constexpr ULONG kDrainPacketsMax = kMidiQueueBytes / kMidiPacketBytes;
// A drain takes microseconds; a holder waits for it in 1 ms sleeps, at most
// this long.
constexpr ULONG kDrainHoldTriesMax = 1000;

} // namespace

void DMusStream::resetCaptureDecoder() {
    mInQueue.reset();
    mInSysEx = 0;
    mInSysExLen = 0;
    mInMsgLen = 0;
    mInRunningStatus = 0;
    mInMsgNeed = 0;
    mInChannelGroup = 0;
    for (ULONG i = 0; i < 3; ++i) {
        mInSysExBuf[i] = 0;
        mInMsgBuf[i] = 0;
    }
}

void DMusStream::drainInQueue() {
    LONG requests = InterlockedIncrement(&mInDrainBusy);
    if (requests != 1) {
        return; // the running drain sees this request and drains again
    }
    for (;;) {
        drainPackets();
        // Take back the requests this pass answered; any that came meanwhile
        // leave the count above 0 and ask for one more pass.
        LONG left = InterlockedExchangeAdd(&mInDrainBusy, -requests) - requests;
        if (left == 0) {
            return;
        }
        requests = left;
    }
}

BOOLEAN DMusStream::holdCaptureDrain() {
    for (ULONG tries = 0; tries < kDrainHoldTriesMax; ++tries) {
        if (InterlockedCompareExchange(&mInDrainBusy, 1, 0) == 0) {
            return TRUE;
        }
        sleepMs(1);
    }
    return FALSE;
}

void DMusStream::releaseCaptureDrain() {
    LONG requests = InterlockedExchange(&mInDrainBusy, 0);
    // Calls that found the gate held left without draining; the port calls
    // again once notified.
    if (requests > 1 && mpPort != nullptr && mpServiceGroup != nullptr) {
        mpPort->Notify(mpServiceGroup);
    }
}

// The queue is read in runs of packets that lie in one piece: the fill is
// read once per run and the space given back once per run, and the packets
// are decoded where they lie (the producer keeps off them until consume).
void DMusStream::drainPackets() {
    ULONG budget = kDrainPacketsMax;
    while (budget > 0) {
        const UCHAR* pRun = nullptr;
        const ULONG held = mInQueue.peekRun(&pRun);
        // Both sides move whole packets and the storage holds a whole
        // number of them, so a run never ends inside a packet.
        NT_ASSERT(held % kMidiPacketBytes == 0);
        ULONG packets = held / kMidiPacketBytes;
        if (packets == 0) {
            return;
        }
        if (packets > budget) {
            packets = budget;
        }
        ULONG decoded = 0;
        // Whether events are stamped is the same for the whole drain.
        const BOOLEAN delivered = mpMasterClock != nullptr ? decodeRun<true>(pRun, packets, &decoded)
                                                           : decodeRun<false>(pRun, packets, &decoded);
        mInQueue.consume(decoded * kMidiPacketBytes);
        if (!delivered) {
            return;
        }
        budget -= packets;
    }
}

namespace {

// A delivery failed at pPacket: it and the packets before it are done with.
inline BOOLEAN failedAt(const UCHAR* pRun, const UCHAR* pPacket, ULONG* pDecoded) {
    *pDecoded = ULONG(pPacket - pRun) / kMidiPacketBytes + 1;
    return FALSE;
}

} // namespace

// Decodes the packets of one run where they lie. *pDecoded is the packets
// that are done with: all of them, or those up to and including the first
// whose delivery failed (FALSE): that one is lost, and the ones behind it
// stay queued for the next call. Every packet that is a message of its own
// becomes an event right here, its bytes read from the queue once the event
// is in hand; single bytes go through the byte parser.
template <bool kStamped>
BOOLEAN DMusStream::decodeRun(const UCHAR* pRun, ULONG packets, ULONG* pDecoded) {
    const UCHAR* const pEnd = pRun + packets * kMidiPacketBytes;
    for (const UCHAR* pPacket = pRun; pPacket != pEnd; pPacket += kMidiPacketBytes) {
        const CinActionRule& rule = cinActionRule(pPacket[0]);
        if (rule.action == CinAction::SendSysExPacket) {
            // This packet carries SysEx bytes itself, so bytes that the byte
            // parser still holds from a SysEx begun byte by byte go out
            // first, in their place in the stream; left behind, a later F7
            // would deliver them as part of a SysEx they do not belong to.
            if (mInSysExLen != 0 && !flushSysExBytes()) {
                return failedAt(pRun, pPacket, pDecoded);
            }
            mInSysEx = rule.inSysExAfter;
        } else if (rule.action != CinAction::SendPacket) {
            if (rule.action == CinAction::ParseByte && !decodeByte(pPacket[1], kStamped)) {
                return failedAt(pRun, pPacket, pDecoded);
            }
            continue;
        }
        if (!sendPacketEvent(pPacket, kStamped)) {
            return failedAt(pRun, pPacket, pDecoded);
        }
    }
    *pDecoded = ULONG(pEnd - pRun) / kMidiPacketBytes;
    return TRUE;
}

// The byte parser's two commonest cases run inline: a data byte outside a
// SysEx, and a real-time byte, which changes none of its state and becomes
// its one-byte event at once. The rest goes through parseMidiByte.
inline BOOLEAN DMusStream::decodeByte(UCHAR b, BOOLEAN stamped) {
    if (b < 0x80 && !mInSysEx) {
        return parseDataByte(b, stamped);
    }
    if (isDeliveredRealTime(b)) {
        return deliverEvent(1, 0, b, stamped);
    }
    return parseMidiByte(b);
}

// The packet's bytes are read once the event is in hand, so that nothing
// of them has to outlive the calls.
inline BOOLEAN DMusStream::sendPacketEvent(const UCHAR* pPacket, BOOLEAN stamped) {
    NTSTATUS status;
    PDMUS_KERNEL_EVENT pEvent = takeEvent(&status, stamped);
    if (pEvent == nullptr) {
        reportNoEvent(status, cinActionRule(pPacket[0]).cbEvent);
        return FALSE;
    }
    const CinActionRule& rule = cinActionRule(pPacket[0]);
    ULONG word;
    RtlCopyMemory(&word, pPacket, sizeof(word));
    fillEvent(pEvent, rule.cbEvent, USHORT(pPacket[1] & rule.groupMask), (word >> 8) & rule.dataMask);
    return passEvent(pEvent);
}

BOOLEAN DMusStream::flushSysExBytes() {
    NT_ASSERT(mInSysExLen < 3);
    if (mInSysExLen == 0) {
        return TRUE;
    }
    ULONG length = mInSysExLen;
    mInSysExLen = 0;
    return sendEvent(length, 0, mInSysExBuf[0], mInSysExBuf[1], mInSysExBuf[2]);
}

BOOLEAN DMusStream::parseMidiByte(UCHAR b) {
    if (b >= 0xF8) {
        // Real-time bytes pass through anything, a message or a SysEx, and
        // change no state.
        return isDeliveredRealTime(b) ? sendEvent(1, 0, b, 0, 0) : TRUE;
    }
    if (mInSysEx) {
        return parseSysExByte(b);
    }
    if (b < 0x80) {
        return parseDataByte(b, mpMasterClock != nullptr);
    }
    if (b < 0xF0) {
        startMessage(b, channelMessageBytes(b), static_cast<USHORT>(b & 0x0F));
        mInRunningStatus = b;
        return TRUE;
    }
    // A system common or SysEx status byte ends the channel message being
    // assembled, as it ends the running status: data bytes after it belong
    // to no message of that status.
    mInRunningStatus = 0;
    mInMsgLen = 0;
    mInMsgNeed = 0;
    const SystemByteRule& rule = systemByteRule(b);
    switch (rule.kind) {
    case SystemByteKind::SysExStart:
        mInSysEx = 1;
        mInSysExBuf[0] = b;
        mInSysExLen = 1;
        mInChannelGroup = 0;
        return TRUE;
    case SystemByteKind::CommonMessage:
        startMessage(b, rule.messageBytes, 0);
        return TRUE;
    case SystemByteKind::TuneRequest:
        return sendEvent(1, 0, b, 0, 0);
    case SystemByteKind::CommonUndefined:
    case SystemByteKind::RealTime:
    case SystemByteKind::RealTimeUndefined:
        break;
    }
    return TRUE;
}

// Inside a SysEx: data bytes go out three at a time; any status byte ends the
// SysEx with an F7 in its place and is not looked at further.
BOOLEAN DMusStream::parseSysExByte(UCHAR b) {
    NT_ASSERT(mInSysExLen < 3);
    if (b >= 0x80) {
        mInSysExBuf[mInSysExLen++] = 0xF7;
        ULONG length = mInSysExLen;
        mInSysExLen = 0;
        mInSysEx = 0;
        return sendEvent(length, 0, mInSysExBuf[0], mInSysExBuf[1], mInSysExBuf[2]);
    }
    mInSysExBuf[mInSysExLen++] = b;
    if (mInSysExLen < 3) {
        return TRUE;
    }
    mInSysExLen = 0;
    return sendEvent(3, 0, mInSysExBuf[0], mInSysExBuf[1], mInSysExBuf[2]);
}

inline BOOLEAN DMusStream::parseDataByte(UCHAR b, BOOLEAN stamped) {
    if (mInMsgLen >= mInMsgNeed) {
        return TRUE; // no message to belong to: dropped
    }
    mInMsgBuf[mInMsgLen++] = b;
    if (mInMsgLen < mInMsgNeed) {
        return TRUE;
    }
    const BOOLEAN sent = deliverEvent(mInMsgLen, mInChannelGroup,
                                      ULONG(mInMsgBuf[0]) | (ULONG(mInMsgBuf[1]) << 8) | (ULONG(mInMsgBuf[2]) << 16),
                                      stamped);
    mInMsgLen = 0;
    mInMsgNeed = 0;
    if (mInRunningStatus != 0) {
        startMessage(mInRunningStatus, channelMessageBytes(mInRunningStatus),
                     static_cast<USHORT>(mInRunningStatus & 0x0F));
    }
    return sent;
}

void DMusStream::startMessage(UCHAR status, ULONG need, USHORT group) {
    mInMsgNeed = need;
    mInMsgBuf[0] = status;
    mInMsgLen = 1;
    mInChannelGroup = group;
}

BOOLEAN DMusStream::sendEvent(ULONG size, USHORT group, UCHAR b0, UCHAR b1, UCHAR b2) {
    return deliverEvent(size, group, ULONG(b0) | (ULONG(b1) << 8) | (ULONG(b2) << 16), mpMasterClock != nullptr);
}

inline BOOLEAN DMusStream::deliverEvent(ULONG size, USHORT group, ULONG data, BOOLEAN stamped) {
    NTSTATUS status;
    PDMUS_KERNEL_EVENT pEvent = takeEvent(&status, stamped);
    if (pEvent == nullptr) {
        reportNoEvent(status, size);
        return FALSE;
    }
    fillEvent(pEvent, size, group, data);
    return passEvent(pEvent);
}

// The steps of deliverEvent, inline in the packet loop and the byte parser
// so that an event pays no call of its own; the failures' logging stays out
// of line.
inline PDMUS_KERNEL_EVENT DMusStream::takeEvent(NTSTATUS* pStatus, BOOLEAN stamped) {
    PDMUS_KERNEL_EVENT pGiven = nullptr;
    *pStatus = mpAllocatorMXF->GetMessage(&pGiven);
    // A copy that the calls below cannot change, so it is tested once.
    PDMUS_KERNEL_EVENT pEvent = pGiven;
    if (*pStatus != STATUS_SUCCESS || pEvent == nullptr) {
        return nullptr;
    }
    if (stamped) { // only with a clock
        mpMasterClock->GetTime(&pEvent->ullPresTime100ns);
    }
    return pEvent;
}

inline BOOLEAN DMusStream::passEvent(PDMUS_KERNEL_EVENT pEvent) {
    const NTSTATUS status = mpSinkMXF->PutMessage(pEvent);
    if (status != STATUS_SUCCESS) {
        reportSinkRefusal(status);
        return FALSE;
    }
    return TRUE;
}

// data: the event's first four bytes, byte 0 lowest (stored as they lie on
// a little-endian processor); every event is complete (usFlags 0,
// DMUS_KEF_EVENT_COMPLETE) and alone (pNextEvt null).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "event bytes are stored from a little-endian word");
static_assert(FIELD_OFFSET(DMUS_KERNEL_EVENT, usFlags) ==
                  FIELD_OFFSET(DMUS_KERNEL_EVENT, usChannelGroup) + sizeof(USHORT),
              "the channel group and the flags are neighbours");
inline void DMusStream::fillEvent(PDMUS_KERNEL_EVENT pEvent, ULONG size, USHORT group, ULONG data) {
    // usChannelGroup and usFlags in one store.
    const ULONG groupAndFlags = group;
    pEvent->cbEvent = static_cast<USHORT>(size);
    RtlCopyMemory(&pEvent->usChannelGroup, &groupAndFlags, sizeof(groupAndFlags));
    pEvent->pNextEvt = nullptr;
    RtlCopyMemory(pEvent->uData.abData, &data, sizeof(data));
}

void DMusStream::reportNoEvent(NTSTATUS status, ULONG size) {
    if (status != STATUS_SUCCESS) {
        DbgPrint("mpAllocatorMXF->GetMessage returned %08X\n", status);
    } else {
        DbgPrint("DMusStream::sendEvent(%d bytes) - no free event\n", size);
    }
}

void DMusStream::reportSinkRefusal(NTSTATUS status) {
    // The event is the sink's all the same: a sink that refuses an event
    // passes it on to the allocator itself, so taking it back here would
    // free it twice.
    DbgPrint("mpSinkMXF->PutMessage returned %08X\n", status);
}
