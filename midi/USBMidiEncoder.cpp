#include "midi/USBMidiEncoder.h"

#include "midi/EncoderTables.h"

void USBMidiEncoder::init(USBMidiAdapterBase* pAdapter, DMusStream* pStream, PtMidiSink pSink, ULONG cable) {
    mCable = UCHAR((cable * 16) & 0xFF);
    mMsg.pUSBMidiAdapter = pAdapter;
    mMsg.pDMusStream = pStream;
    mpSink = pSink;
    // Pool memory is not zeroed: give the members that reset leaves alone a
    // value too, so no packet can ever carry a byte the encoder did not put there.
    RtlZeroMemory(mData, sizeof(mData));
    RtlZeroMemory(mMsg.abPacket, sizeof(mMsg.abPacket));
    mMsg.cbPacket = LONG(kMidiPacketBytes);
    reset();
}

void USBMidiEncoder::reset() {
    mRunningStatus = 0;
    mCommonStatus = 0;
    mChanCount = 0;
    mChanNeed = 0;
    mCommonCount = 0;
    mCommonNeed = 0;
    mSysExState = 0;
    mMsg.kind = PacketKind::Normal;
}

ULONG USBMidiEncoder::encode(const UCHAR* pBytes, ULONG count) {
    NT_ASSERT(pBytes != nullptr || count == 0);
    ULONG i = 0;
    while (i < count) {
        if (mSysExState == 2 && mCommonCount == 0) {
            if (!encodeSysExRun(pBytes, count, &i)) {
                return i;
            }
            if (i == count) {
                break;
            }
        }
        // A whole channel message with its status byte (a render event's
        // usual content) goes out in one step, leaving the state the status
        // byte and then its data bytes would, refusal included.
        if (pBytes[i] >= 0x80 && mSysExState == 0) {
            const UCHAR status = pBytes[i];
            const StatusRule& rule = statusRule(status);
            if (rule.action == StatusAction::ChannelMessage && count - i > rule.dataBytes) {
                const UCHAR x = pBytes[i + 1];
                const UCHAR y = rule.dataBytes == 2 ? pBytes[i + 2] : 0;
                if ((x | y) < 0x80) {
                    mRunningStatus = status;
                    mCommonStatus = 0;
                    mChanNeed = rule.dataBytes;
                    mChanCount = 0;
                    if (!emit(PacketKind::Normal, UCHAR(mCable | (status >> 4)), status, x, y)) {
                        // As after the status and the first data byte taken
                        // and the last refused.
                        mData[0] = x;
                        mChanCount = mChanNeed - 1;
                        return i + mChanNeed;
                    }
                    i += 1 + mChanNeed;
                    continue;
                }
            }
        }
        if (mRunningStatus != 0 && mChanCount == 0) {
            if (!encodeRunningStatusRun(pBytes, count, &i)) {
                return i;
            }
            if (i == count) {
                break;
            }
        }
        if (!encodeByte(pBytes[i])) {
            return i;
        }
        ++i;
    }
    return count;
}

// Channel messages under running status, as many as follow one another:
// status, first packet byte and sink stay in registers, and mData is written
// only when a packet is refused, as after its first data byte was taken and
// its last refused. Stops, with *pIndex at the byte that stopped it, at
// anything but a data byte and where a message would not be complete.
inline bool USBMidiEncoder::encodeRunningStatusRun(const UCHAR* pBytes, ULONG count, ULONG* pIndex) {
    const UCHAR status = mRunningStatus;
    const ULONG need = mChanNeed;
    NT_ASSERT(need == 1 || need == 2);
    const UCHAR b0 = UCHAR(mCable | (status >> 4));
    ULONG i = *pIndex;
    while (count - i >= need) {
        const UCHAR x = pBytes[i];
        const UCHAR y = need == 2 ? pBytes[i + 1] : 0;
        if ((x | y) >= 0x80) {
            break;
        }
        if (!emit(PacketKind::Normal, b0, status, x, y)) {
            mData[0] = x;
            mChanCount = need - 1;
            *pIndex = i + need - 1;
            return false;
        }
        i += need;
    }
    *pIndex = i;
    return true;
}

// A SysEx in full flow takes its data bytes three at a time, exactly as
// three calls of encodeByte would, refusal included.
inline bool USBMidiEncoder::encodeSysExRun(const UCHAR* pBytes, ULONG count, ULONG* pIndex) {
    const UCHAR b0 = UCHAR(mCable | kCinSysExStart);
    ULONG i = *pIndex;
    while (count - i >= 3) {
        const UCHAR b1 = pBytes[i], b2 = pBytes[i + 1], b3 = pBytes[i + 2];
        if ((b1 | b2 | b3) >= 0x80) {
            break;
        }
        if (!emit(PacketKind::SysExContinue, b0, b1, b2, b3)) {
            // As after two data bytes taken and the third refused.
            mData[0] = b1;
            mData[1] = b2;
            mCommonCount = 2;
            *pIndex = i + 2;
            return false;
        }
        i += 3;
    }
    *pIndex = i;
    return true;
}

inline bool USBMidiEncoder::encodeByte(UCHAR b) {
    return b < 0x80 ? encodeData(b) : encodeStatus(b);
}

bool USBMidiEncoder::flushSysEx() {
    if (mSysExState == 0) {
        return true;
    }
    const SysExCloseRule& rule = sysExCloseRule(mSysExState, mCommonCount);
    UCHAR bytes[3];
    for (ULONG k = 0; k < 3; ++k) {
        switch (rule.bytes[k]) {
        case CloseByte::Zero: bytes[k] = 0; break;
        case CloseByte::F0: bytes[k] = 0xF0; break;
        case CloseByte::F7: bytes[k] = 0xF7; break;
        case CloseByte::Data0: bytes[k] = mData[0]; break;
        case CloseByte::Data1: bytes[k] = mData[1]; break;
        }
    }
    if (!emit(rule.kind, UCHAR(mCable | rule.cin), bytes[0], bytes[1], bytes[2])) {
        return false;
    }
    mSysExState = 0;
    return true;
}

void USBMidiEncoder::abandonSysEx() {
    mSysExState = 0;
    mCommonCount = 0;
    assertInvariants();
}

// A status byte. Every state change happens only once the byte's packets (a
// closing SysEx packet, a one-byte message) have been accepted, so a refused
// byte leaves the parse state as it found it.
bool USBMidiEncoder::encodeStatus(UCHAR b) {
    const StatusRule& rule = statusRule(b);
    if (rule.action == StatusAction::RealTime) {
        // Real-time bytes may sit anywhere, even inside another message, and
        // change nothing.
        return emit(PacketKind::RealTime, UCHAR(mCable | rule.cin), b, 0, 0);
    }
    if (mSysExState != 0 && !flushSysEx()) {
        return false;
    }
    switch (rule.action) {
    case StatusAction::ChannelMessage:
        mRunningStatus = b;
        mCommonStatus = 0;
        mChanCount = 0;
        mChanNeed = rule.dataBytes;
        assertInvariants();
        return true;
    case StatusAction::SysExBegin:
        mCommonNeed = rule.dataBytes;
        mSysExState = 1;
        break;
    case StatusAction::CommonMessage:
        mCommonNeed = rule.dataBytes;
        break;
    case StatusAction::SingleByte:
        if (!emit(PacketKind::Normal, UCHAR(mCable | rule.cin), b, 0, 0)) {
            return false;
        }
        break;
    case StatusAction::SysExEnd:
        // Closed above if a SysEx was pending; a stray F7 is dropped.
        break;
    case StatusAction::RealTime:
        NT_ASSERT(false);
        break;
    }
    mRunningStatus = 0;
    mCommonStatus = rule.action == StatusAction::CommonMessage ? b : 0;
    mCommonCount = 0;
    assertInvariants();
    return true;
}

bool USBMidiEncoder::emitChannelMessage() {
    const UCHAR third = mChanNeed == 2 ? mData[1] : 0;
    return emit(PacketKind::Normal, UCHAR(mCable | (mRunningStatus >> 4)), mRunningStatus, mData[0], third);
}

bool USBMidiEncoder::emitCommonMessage() {
    if (mCommonNeed == 1) {
        return emit(PacketKind::Normal, UCHAR(mCable | kCinCommon2Bytes), mCommonStatus, mData[0], 0);
    }
    return emit(PacketKind::Normal, UCHAR(mCable | kCinCommon3Bytes), mCommonStatus, mData[0], mData[1]);
}

bool USBMidiEncoder::emitSysExPacket() {
    if (mSysExState == 1) {
        return emit(PacketKind::SysExStart, UCHAR(mCable | kCinSysExStart), 0xF0, mData[0], mData[1]);
    }
    return emit(PacketKind::SysExContinue, UCHAR(mCable | kCinSysExStart), mData[0], mData[1], mData[2]);
}

// A data byte belongs to the channel message, the system common message or
// the SysEx in progress, in that order; with none of them it is dropped. The
// collected count moves on only once a completed packet has been accepted.
bool USBMidiEncoder::encodeData(UCHAR b) {
    if (mRunningStatus != 0) {
        NT_ASSERT(mChanCount < mChanNeed);
        mData[mChanCount] = b;
        if (mChanCount + 1 < mChanNeed) {
            ++mChanCount;
            return true;
        }
        if (!emitChannelMessage()) {
            return false;
        }
        // The running status stays: further data bytes start the next message.
        mChanCount = 0;
        return true;
    }
    if (mCommonStatus != 0) {
        NT_ASSERT(mCommonCount < mCommonNeed);
        mData[mCommonCount] = b;
        if (mCommonCount + 1 < mCommonNeed) {
            ++mCommonCount;
            return true;
        }
        if (!emitCommonMessage()) {
            return false;
        }
        // System common messages have no running status.
        mCommonStatus = 0;
        return true;
    }
    if (mSysExState != 0) {
        // The first SysEx packet carries F0 and two data bytes, every further
        // one three data bytes.
        const ULONG packetData = mSysExState == 1 ? mCommonNeed : 3;
        NT_ASSERT(mCommonCount < packetData);
        mData[mCommonCount] = b;
        if (mCommonCount + 1 < packetData) {
            ++mCommonCount;
            return true;
        }
        if (!emitSysExPacket()) {
            return false;
        }
        mCommonCount = 0;
        mSysExState = 2;
        return true;
    }
    return true;
}

void USBMidiEncoder::assertInvariants() const {
    NT_ASSERT(mSysExState <= 2);
    NT_ASSERT(mSysExState == 0 || (mRunningStatus == 0 && mCommonStatus == 0));
    NT_ASSERT(mRunningStatus == 0 || (mRunningStatus >= 0x80 && mRunningStatus < 0xF0));
    NT_ASSERT(mRunningStatus == 0 || mCommonStatus == 0);
    NT_ASSERT(mCommonCount <= 2);
}
