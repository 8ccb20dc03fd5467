// DmusStreamArray: the DirectMusic streams open on one port in one
// direction. The adapter embeds sixteen, a capture and a render array per
// port index.
//
// - A capture array has no queue: it hands the packets received for its
//   cable to every capture stream registered in it (onUSBDataArrived).
// - A render array owns the cable's output queue mpOutQ. Every render stream
//   of the port feeds its encoder's packets into it through onMidiOut, which
//   also arbitrates System Exclusive: while one stream sends a SysEx spanning
//   several packets it owns the cable, the other streams may only add
//   real-time bytes in between, and the owner itself must leave
//   kSysExOwnerReserveBytes of the queue free for them, with every packet
//   but the one that ends its SysEx and gives the cable back.
//
// Locking: one spin lock per array, mLock, taken at DISPATCH_LEVEL, covers
//   - the free-space test, the SysEx owner test and update and the queue
//     write of onMidiOut: several render streams of one port call it at once
//     from different processors, the queue allows one producer only, and the
//     owner's check-then-set must be atomic;
//   - the owner update of removeStream, so no stream can take the cable
//     between the clear and a racing onMidiOut;
//   - slot changes (addStream, removeStream), so two streams registering at
//     once never land in one slot;
//   - the release of the queue (freeOutQ), so no producer touches a queue
//     being freed and two racing releases free it once;
//   - the fan-out of onUSBDataArrived, so once removeStream has returned no
//     delivery to that stream is running or can start from this array.
// Under the lock the array only touches memory, writes queues and lets a
// capture stream notify its port (which queues a DPC); it never waits,
// allocates or calls into a lower driver. An adapter lock, where one is
// held, is taken before this one, never after.
//
// The queue's consumer, the output pump, reads mpOutQ and getOutQFill
// without this lock: the adapter frees the queues only when no pump can run.
#pragma once

#include "platform/Kernel.h"
#include "midi/Limits.h"
#include "midi/MidiPacket.h"
#include "midi/MidiQueue.h"

class DMusStream;

class DmusStreamArray {
public:
    // Empties every slot; with withOutQ, allocates and resets the output
    // queue (a failed allocation leaves mpOutQ null: packets are then dropped).
    // Called before any stream exists.
    void init(bool withOutQ);

    // Frees the output queue once; later calls and a racing second call do nothing.
    void freeOutQ();

    // Stores the stream in the lowest free slot; false when all are taken.
    bool addStream(DMusStream* pStream);

    // Ends the stream's SysEx ownership, then clears the lowest slot holding
    // it; false when no slot did (the ownership ends all the same).
    bool removeStream(DMusStream* pStream);

    // Hands received packets to every registered stream in slot order.
    void onUSBDataArrived(const UCHAR* pBytes, ULONG length);

    // Queues one packet of a render stream: true when queued, or dropped for
    // good (no queue); false when refused for now (queue full, or another
    // stream owns the cable for a SysEx).
    bool onMidiOut(const PtMidiMsgData* pPtMidiMsgData);

    // Bytes held in the output queue; 0 without one.
    ULONG getOutQFill();

    DMusStream* mpStreams[kStreamsPerPortMax]; // registered streams; null marks a free slot
    MidiQueue* mpOutQ;                          // the cable's output queue; render arrays only
    DMusStream* mpSysExOwner;                   // the stream sending a multi-packet SysEx, or null
    KSPIN_LOCK mLock;                           // see the locking notes above

private:
    bool queuePacketLocked(const PtMidiMsgData* pPtMidiMsgData);
};
