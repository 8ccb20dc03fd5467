// USBMidiEncoder: turns the MIDI byte stream of one render stream into
// USB-MIDI event packets and hands each to a sink.
//
// It parses running status, system common messages, System Exclusive and
// system real-time bytes, and keeps its parse state between calls, so a
// message may be split over any number of encode calls. The sink may refuse
// a packet (the cable's queue is full, or another stream owns the cable for
// a SysEx); encode then stops before the byte that produced the packet and
// leaves its state as it was before that byte, so offering the rest again
// later produces the refused packet first and then exactly what one call
// without the refusal would have produced.
//
// Concurrency: an encoder belongs to one stream and is driven by that
// stream's render pump only, one caller at a time. It takes no lock and never
// blocks; the sink runs synchronously inside encode, at the caller's IRQL (up
// to DISPATCH_LEVEL).
#pragma once

#include "platform/Kernel.h"
#include "midi/MidiPacket.h"

// The sink: true when the packet was taken (or dropped for good), false when
// it is refused for now. The record is valid only during the call.
typedef bool (*PtMidiSink)(PtMidiMsgData* pPtMidiMsgData);

class USBMidiEncoder {
public:
    // Binds the encoder to its stream and cable, then resets it.
    void init(USBMidiAdapterBase* pAdapter, DMusStream* pStream, PtMidiSink pSink, ULONG cable);

    // Forgets every message in progress; the binding stays.
    void reset();

    // Offers count MIDI bytes; returns how many were consumed: count when all
    // were, fewer when the sink refused a packet.
    ULONG encode(const UCHAR* pBytes, ULONG count);

    // encode for one render event: the same bytes taken, packets and state.
    // A whole three-byte channel message outside a SysEx (most events) goes
    // out without the general parse.
    ULONG encodeEvent(const UCHAR* pBytes, ULONG count) {
        if (count == 3 && mSysExState == 0) {
            const UCHAR status = pBytes[0], x = pBytes[1], y = pBytes[2];
            const UCHAR kind = status & 0xF0;
            // 0x80 to 0xBF and 0xE0 to 0xEF: the channel messages of two data bytes.
            if (((kind >= 0x80 && kind <= 0xB0) || kind == 0xE0) && (x | y) < 0x80) {
                mRunningStatus = status;
                mCommonStatus = 0;
                mChanNeed = 2;
                mChanCount = 0;
                if (emit(PacketKind::Normal, UCHAR(mCable | (status >> 4)), status, x, y)) {
                    return 3;
                }
                // As after the status and the first data byte taken and the last refused.
                mData[0] = x;
                mChanCount = 1;
                return 2;
            }
        }
        return encode(pBytes, count);
    }

    // Sends the packet that closes a pending SysEx. False when the sink refused
    // it (nothing changes); true otherwise, also when no SysEx was pending.
    bool flushSysEx();

    // Forgets a SysEx in progress without sending its end: for a stream that
    // stops when not even its closing packet can be sent, so that its later
    // data bytes do not continue a SysEx that another stream's messages may
    // have ended on the wire meanwhile.
    void abandonSysEx();

    // Fills mMsg with one packet and offers it to the sink. Without a sink the
    // packet is dropped and counts as accepted. (mMsg.cbPacket is set once,
    // by init: it is 4 for every packet.)
    bool emit(PacketKind kind, UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3);

    UCHAR mData[3];        // data bytes collected for the message or SysEx packet in progress
    UCHAR mCable;          // cable number in the high nibble, low nibble 0
    ULONG mSysExState;     // 0 none; 1 F0 seen, nothing sent; 2 SysExStart sent
    UCHAR mRunningStatus;  // channel status 0x80 to 0xEF, or 0
    UCHAR mCommonStatus;   // pending F1, F2 or F3, or 0
    ULONG mChanCount;      // data bytes collected for the channel message
    ULONG mChanNeed;       // data bytes the channel message needs: 1 or 2
    ULONG mCommonCount;    // data bytes collected for the common message or SysEx packet
    ULONG mCommonNeed;     // 1 or 2 for a common message, 2 for the first SysEx packet
    PtMidiSink mpSink;
    PtMidiMsgData mMsg;    // the record handed to the sink

private:
    bool encodeRunningStatusRun(const UCHAR* pBytes, ULONG count, ULONG* pIndex);
    bool encodeSysExRun(const UCHAR* pBytes, ULONG count, ULONG* pIndex);
    bool encodeByte(UCHAR b);
    bool encodeStatus(UCHAR b);
    bool encodeData(UCHAR b);
    bool emitChannelMessage();
    bool emitCommonMessage();
    bool emitSysExPacket();
    void assertInvariants() const;
};

// cbPacket is always 4: init sets it, and no packet changes it.
inline bool USBMidiEncoder::emit(PacketKind kind, UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3) {
    if (mpSink == nullptr) {
        return true;
    }
    const UCHAR packet[kMidiPacketBytes] = {b0, b1, b2, b3};
    mMsg.kind = kind;
    RtlCopyMemory(mMsg.abPacket, packet, kMidiPacketBytes); // one store
    return mpSink(&mMsg);
}

