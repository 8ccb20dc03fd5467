// DMusStream: the IMXF object behind one open DirectMusic pin of one port,
// bound for life to its port index and direction.
//
// - A render stream takes chains of events from the port (PutMessage), keeps
//   them in its backlog mPending and offers their bytes to mEncoder, whose
//   packets go through USBMidiAdapterBase::on_MIDI_SEND_MSG to the render
//   array of the stream's port.
// - A capture stream receives its cable's packets from the transfer engine
//   (onUSBDataArrived), keeps them in mInQueue and asks the port for service
//   with IPortDMus::Notify; the port then calls PutMessage, which decodes the
//   queue into events for the sink.
//
// Concurrency of the input side: onUSBDataArrived runs in the bulk IN
// completion at up to DISPATCH_LEVEL, from the capture array's fan-out, which
// holds the array's lock, so calls for one stream never overlap and none runs
// once the stream has left the array. It is the only producer of mInQueue;
// the decoder (from PutMessage) is the only consumer. It writes only in
// KSSTATE_RUN, which the stream publishes after resetting the queue.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"
#include "dmus/PendingEventList.h"
#include "dmus/RefCounted.h"
#include "midi/MidiQueue.h"
#include "midi/USBMidiEncoder.h"

class DMusMiniport;
class USBMidiAdapterBase;

class DMusStream : public IMXF, public RefCounted {
public:
    // Queues received packets (count a multiple of 4) and notifies the port;
    // a capture stream outside KSSTATE_RUN, or without an allocator, ignores
    // them. What does not fit in mInQueue is dropped with a message.
    void onUSBDataArrived(const UCHAR* pBytes, ULONG count);

    PendingEventList mPending;        // the render backlog with its retry timer
    KSSTATE mState;                   // KSSTATE_STOP at creation
    DMusMiniport* mpMiniport;         // the miniport that made the stream; counted
    USBMidiAdapterBase* mpAdapter;    // the device's adapter; counted
    ULONG mPortIndex;                 // 0-based port index: selects the stream arrays
    UCHAR mIsCapture;                 // 1 capture, 0 render
    PAllocatorMXF mpAllocatorMXF;     // the port's event allocator; counted
    PMXF mpSinkMXF;                   // where capture events go; mpAllocatorMXF while none is connected; not counted
    PMASTERCLOCK mpMasterClock;       // time source for capture events; counted
    PPORTDMUS mpPort;                 // the port; counted
    PSERVICEGROUP mpServiceGroup;     // the stream's own service group, or null

    MidiQueue mInQueue;               // received packets, whole packets only
    UCHAR mInSysEx;                   // the capture decoder's state
    ULONG mInSysExLen;
    UCHAR mInSysExBuf[3];
    ULONG mInMsgLen;
    UCHAR mInMsgBuf[3];
    UCHAR mInRunningStatus;
    ULONG mInMsgNeed;
    USHORT mInChannelGroup;

    UCHAR mRegistered;                // entered in the adapter's stream registry
    USBMidiEncoder mEncoder;          // outgoing encoder; used by render streams

    // The capture decoder (DMusStreamCapture.cpp). drainInQueue turns the
    // queued packets into events for the sink; it is gated by mInDrainBusy,
    // so that calls from two processors never consume mInQueue side by side.
    void drainInQueue();
    // Empties mInQueue and returns the decoder to its initial state: at
    // creation and on entering KSSTATE_RUN, while no drain runs. (The drain
    // gate mInDrainBusy is set to 0 once, at creation.)
    void resetCaptureDecoder();
    // Keeps drains out, for what must not overlap one: resetting the decoder
    // on entering KSSTATE_RUN, connecting or disconnecting the sink.
    // PASSIVE_LEVEL; waits for a running drain (bounded) and returns FALSE,
    // holding nothing, if it did not end in time. releaseCaptureDrain asks
    // the port for the drains that were turned away meanwhile.
    BOOLEAN holdCaptureDrain();
    void releaseCaptureDrain();
    BOOLEAN parseMidiByte(UCHAR b);
    BOOLEAN sendEvent(ULONG size, USHORT group, UCHAR b0, UCHAR b1, UCHAR b2);

    volatile LONG mInDrainBusy;       // drain requests; the caller raising it to 1 drains

private:
    void drainPackets();
    BOOLEAN decodePacket(const UCHAR* pPacket);
    BOOLEAN flushSysExBytes();
    BOOLEAN parseSysExByte(UCHAR b);
    BOOLEAN parseDataByte(UCHAR b);
    void startMessage(UCHAR status, ULONG need, USHORT group);
};
