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

void DMusStream::drainPackets() {
    for (ULONG n = 0; n < kDrainPacketsMax; ++n) {
        UCHAR packet[kMidiPacketBytes];
        if (mInQueue.read(packet, kMidiPacketBytes) < kMidiPacketBytes) {
            return;
        }
        // A failed delivery loses this packet; the ones behind it stay queued
        // for the next call.
        if (!decodePacket(packet)) {
            return;
        }
    }
}

BOOLEAN DMusStream::decodePacket(const UCHAR* pPacket) {
    const CinActionRule& rule = cinActionRule(pPacket[0]);
    switch (rule.action) {
    case CinAction::Skip:
        return TRUE;
    case CinAction::ParseByte:
        return parseMidiByte(pPacket[1]);
    case CinAction::SendPacket:
        break;
    }
    if (rule.sysEx != CinSysEx::Keep) {
        // This packet carries SysEx bytes itself, so bytes that the byte
        // parser still holds from a SysEx begun byte by byte go out first, in
        // their place in the stream; left behind, a later F7 would deliver
        // them as part of a SysEx they do not belong to.
        if (!flushSysExBytes()) {
            return FALSE;
        }
        mInSysEx = (rule.sysEx == CinSysEx::Begin) ? 1 : 0;
    }
    USHORT group = rule.groupFromByte1 ? static_cast<USHORT>(pPacket[1] & 0x0F) : 0;
    UCHAR third = (rule.cbEvent == 3) ? pPacket[3] : 0;
    return sendEvent(rule.cbEvent, group, pPacket[1], pPacket[2], third);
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
        if (systemByteRule(b).kind == SystemByteKind::RealTimeUndefined) {
            return TRUE;
        }
        return sendEvent(1, 0, b, 0, 0);
    }
    if (mInSysEx) {
        return parseSysExByte(b);
    }
    if (b < 0x80) {
        return parseDataByte(b);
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

BOOLEAN DMusStream::parseDataByte(UCHAR b) {
    if (mInMsgLen >= mInMsgNeed) {
        return TRUE; // no message to belong to: dropped
    }
    mInMsgBuf[mInMsgLen++] = b;
    if (mInMsgLen < mInMsgNeed) {
        return TRUE;
    }
    BOOLEAN sent = sendEvent(mInMsgLen, mInChannelGroup, mInMsgBuf[0], mInMsgBuf[1], mInMsgBuf[2]);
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
    PDMUS_KERNEL_EVENT pEvent = nullptr;
    NTSTATUS status = mpAllocatorMXF->GetMessage(&pEvent);
    if (status != STATUS_SUCCESS) {
        DbgPrint("mpAllocatorMXF->GetMessage returned %08X\n", status);
        return FALSE;
    }
    if (pEvent == nullptr) {
        DbgPrint("DMusStream::sendEvent(%d bytes) - no free event\n", size);
        return FALSE;
    }
    if (mpMasterClock != nullptr) {
        mpMasterClock->GetTime(&pEvent->ullPresTime100ns);
    }
    pEvent->cbEvent = static_cast<USHORT>(size);
    pEvent->usChannelGroup = group;
    pEvent->usFlags = 0; // DMUS_KEF_EVENT_COMPLETE: every event, SysEx chunks too
    pEvent->pNextEvt = nullptr;
    pEvent->uData.abData[0] = b0;
    pEvent->uData.abData[1] = b1;
    pEvent->uData.abData[2] = b2;
    pEvent->uData.abData[3] = 0;
    status = mpSinkMXF->PutMessage(pEvent);
    if (status != STATUS_SUCCESS) {
        // The event is the sink's all the same: a sink that refuses an event
        // passes it on to the allocator itself, so taking it back here would
        // free it twice.
        DbgPrint("mpSinkMXF->PutMessage returned %08X\n", status);
        return FALSE;
    }
    return TRUE;
}
