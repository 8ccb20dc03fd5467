// MidiQueue: the 32 KiB byte ring that carries USB-MIDI packets between the
// USB side and the streams: a stream's input queue (mInQueue) and a render
// port's output queue (DmusStreamArray::mpOutQ).
//
// One producer and one consumer may run at the same time, on different
// processors at up to DISPATCH_LEVEL, without a lock. The producer alone
// moves mWriteIdx and raises mFill; the consumer alone moves mReadIdx and
// lowers mFill. Each copies its bytes before the interlocked update of mFill
// that hands them over, so whatever value of mFill a side reads can only
// understate what it may touch. All 32768 bytes are usable: full and empty
// both have mWriteIdx == mReadIdx and are told apart by mFill alone.
// Two producers, or two consumers, must be serialised by the owner.
//
// The structure has no constructor: its owner provides the memory (inline in
// a stream, or one non-paged block per render port) and calls reset before
// first use, and again only while neither side runs.
#pragma once

#include "platform/Kernel.h"
#include "midi/Limits.h"

struct MidiQueue {
    // Empties the queue and zeroes its storage.
    void reset();
    // Copies in as many of count bytes as fit; a null source moves nothing.
    ULONG write(const UCHAR* pSource, ULONG count);
    // Copies in one packet the caller has seen room for (fill() at most
    // kMidiQueueBytes - kMidiPacketBytes), in a queue that only ever holds
    // whole packets, so it never wraps inside the packet.
    void writePacket(const UCHAR* pPacket) {
        NT_ASSERT(fill() <= kMidiQueueBytes - kMidiPacketBytes && mWriteIdx % kMidiPacketBytes == 0);
        RtlCopyMemory(mBuffer + mWriteIdx, pPacket, kMidiPacketBytes);
        mWriteIdx = (mWriteIdx + kMidiPacketBytes) & (kMidiQueueBytes - 1);
        InterlockedExchangeAdd(&mFill, LONG(kMidiPacketBytes));
    }
    // Takes out up to count bytes; a null destination discards them.
    ULONG read(UCHAR* pDestination, ULONG count);
    // The consumer's view of the held bytes that lie in one piece from the
    // read position, up to the end of the storage: points *ppBytes at them
    // in place and returns their count, 0 when the queue is empty (one
    // acquire of mFill). They stay held, and the producer keeps off them,
    // until consume frees them; a consumer that reads in runs pays the fill
    // update once per run instead of once per packet.
    ULONG peekRun(const UCHAR** ppBytes) const;
    // Frees count bytes at the read position, at most what the last peekRun
    // returned (one interlocked subtraction).
    void consume(ULONG count);
    // Bytes held, as the caller's side may rely on.
    ULONG fill() const { return ULONG(ReadAcquire(&mFill)); }

    volatile LONG mFill;            // bytes held, 0 to kMidiQueueBytes; interlocked updates only
    UCHAR mBuffer[kMidiQueueBytes]; // the ring storage
    ULONG mWriteIdx;                // next byte to write; the producer's
    ULONG mReadIdx;                 // next byte to read; the consumer's
};
static_assert(offsetof(MidiQueue, mBuffer) == 4, "mFill first, then the storage");
static_assert(sizeof(MidiQueue) == 4 + kMidiQueueBytes + 8, "no padding");
