#include "midi/MidiQueue.h"

namespace {

constexpr ULONG kIndexMask = kMidiQueueBytes - 1;

// Both users move one packet at a time on their hot paths: a copy of known
// size is a single load and store, where a copy of variable size is a call.
inline void copyBytes(UCHAR* pDestination, const UCHAR* pSource, ULONG bytes) {
    if (bytes == kMidiPacketBytes) {
        RtlCopyMemory(pDestination, pSource, kMidiPacketBytes);
    } else {
        RtlCopyMemory(pDestination, pSource, bytes);
    }
}

} // namespace

void MidiQueue::reset() {
    mFill = 0;
    mWriteIdx = 0;
    mReadIdx = 0;
    RtlZeroMemory(mBuffer, sizeof(mBuffer));
}

// At most two passes: up to the end of the storage, then from its start.
// A write that fits in one piece (a render port's packet, nearly always)
// takes the first branch alone.
ULONG MidiQueue::write(const UCHAR* pSource, ULONG count) {
    if (pSource == nullptr) {
        return 0;
    }
    NT_ASSERT(mWriteIdx < kMidiQueueBytes);
    if (count <= kMidiQueueBytes - fill() && count <= kMidiQueueBytes - mWriteIdx) {
        copyBytes(mBuffer + mWriteIdx, pSource, count);
        mWriteIdx = (mWriteIdx + count) & kIndexMask;
        InterlockedExchangeAdd(&mFill, LONG(count));
        return count;
    }
    ULONG total = 0;
    while (count > 0) {
        const ULONG held = fill();
        NT_ASSERT(held <= kMidiQueueBytes);
        const ULONG space = kMidiQueueBytes - held;
        if (space == 0) {
            break;
        }
        NT_ASSERT(mWriteIdx < kMidiQueueBytes);
        const ULONG toEnd = kMidiQueueBytes - mWriteIdx;
        const ULONG run = toEnd < space ? toEnd : space;
        const ULONG moved = run < count ? run : count;
        copyBytes(mBuffer + mWriteIdx, pSource, moved);
        mWriteIdx = (mWriteIdx + moved) & kIndexMask;
        InterlockedExchangeAdd(&mFill, LONG(moved));
        total += moved;
        pSource += moved;
        count -= moved;
    }
    return total;
}

ULONG MidiQueue::peekRun(const UCHAR** ppBytes) const {
    const ULONG held = fill();
    NT_ASSERT(held <= kMidiQueueBytes && mReadIdx < kMidiQueueBytes);
    const ULONG toEnd = kMidiQueueBytes - mReadIdx;
    *ppBytes = mBuffer + mReadIdx;
    return toEnd < held ? toEnd : held;
}

void MidiQueue::consume(ULONG count) {
    NT_ASSERT(count <= kMidiQueueBytes - mReadIdx);
    mReadIdx = (mReadIdx + count) & kIndexMask;
    InterlockedExchangeAdd(&mFill, -LONG(count));
}

// At most two runs: up to the end of the storage, then from its start. The
// bytes are copied out before consume frees their space. A read that finds
// its bytes in one piece (the output pump's packet, nearly always) takes the
// first branch alone.
ULONG MidiQueue::read(UCHAR* pDestination, ULONG count) {
    NT_ASSERT(mReadIdx < kMidiQueueBytes);
    if (count <= fill() && count <= kMidiQueueBytes - mReadIdx) {
        if (pDestination != nullptr) {
            copyBytes(pDestination, mBuffer + mReadIdx, count);
        }
        mReadIdx = (mReadIdx + count) & kIndexMask;
        InterlockedExchangeAdd(&mFill, -LONG(count));
        return count;
    }
    ULONG total = 0;
    while (count > 0) {
        const UCHAR* pRun = nullptr;
        const ULONG run = peekRun(&pRun);
        if (run == 0) {
            break;
        }
        const ULONG moved = run < count ? run : count;
        if (pDestination != nullptr) {
            copyBytes(pDestination, pRun, moved);
            pDestination += moved;
        }
        consume(moved);
        total += moved;
        count -= moved;
    }
    return total;
}
