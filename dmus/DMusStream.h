// DMusStream: the IMXF object behind one open DirectMusic pin of one port,
// bound for life to its port index and direction.
//
// - A render stream takes chains of events from the port (PutMessage), keeps
//   them in its backlog mPending and offers their bytes to mEncoder, whose
//   packets go through USBMidiAdapterBase::on_MIDI_SEND_MSG to the render
//   array of the stream's port. A refused packet leaves the rest of its event
//   first in line, and the backlog's 50 ms timer retries it.
// - A capture stream receives its cable's packets from the transfer engine
//   (onUSBDataArrived), keeps them in mInQueue and asks the port for service
//   with IPortDMus::Notify; the port then calls PutMessage, which decodes the
//   queue into events for the sink.
// While in KSSTATE_RUN a stream is entered in its adapter's stream registry.
//
// Concurrency of the input side: onUSBDataArrived runs in the bulk IN
// completion at up to DISPATCH_LEVEL, from the capture array's fan-out, which
// holds the array's lock, so calls for one stream never overlap and none runs
// once the stream has left the array. It is the only producer of mInQueue;
// the decoder (from PutMessage) is the only consumer. It writes only in
// KSSTATE_RUN, which the stream publishes (release) after resetting the queue,
// and reads mState with acquire.
//
// Concurrency of the render side: PutMessage may come from several port
// threads at once, at PASSIVE_LEVEL or DISPATCH_LEVEL, and the retry DPC at
// DISPATCH_LEVEL. Pushes onto the backlog are lock-free and may overlap; the
// backlog's gate (mPumpBusy) makes one caller at a time the pump, and only
// the pump touches mEncoder. The caller that closes the gate takes up events
// pushed while the pump was finishing. State changes stop the pump through
// the backlog's stop, which never hands back an event a running pump holds.
//
// Serialisation against the port's calls (the port makes SetState,
// ConnectOutput and DisconnectOutput one at a time, at PASSIVE_LEVEL):
//   - the capture drain is gated per stream (mInDrainBusy), and resetting the
//     decoder on entering KSSTATE_RUN and changing the sink both hold the
//     drain off while they work, so neither overlaps a drain from the port's
//     DPC;
//   - leaving KSSTATE_RUN closes a SysEx the stream left open while its
//     stop holds the gate, before the stream leaves the registry;
//   - the last Release stops the backlog for good (no retry DPC queued or
//     running, no pump) before it unregisters, so the stream cannot take SysEx
//     ownership of its cable after it left the registry.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"
#include "dmus/PendingEventList.h"
#include "dmus/RefCounted.h"
#include "midi/MidiQueue.h"
#include "midi/USBMidiEncoder.h"

class DMusMiniport;
class USBMidiAdapterBase;
struct CinActionRule;

class DMusStream : public IMXF, public RefCounted {
public:
    // Queues received packets (count a multiple of 4) and notifies the port;
    // a capture stream outside KSSTATE_RUN, or without an allocator, ignores
    // them. What does not fit in mInQueue is dropped with a message.
    void onUSBDataArrived(const UCHAR* pBytes, ULONG count);

    // Made by the miniport's NewStream with count 0; the caller's AddRef takes
    // the first reference. Takes a reference on each of miniport, adapter,
    // allocator, port and clock that is given, and makes the stream's own
    // service group.
    DMusStream(DMusMiniport* pMiniport, USBMidiAdapterBase* pAdapter, ULONG portIndex, LONG cableOffset,
               BOOLEAN isCapture, PAllocatorMXF pAllocatorMXF, PPORTDMUS pPort, PMASTERCLOCK pMasterClock);
    // PASSIVE_LEVEL (the last Release): every held render event goes back,
    // the stream leaves the registry and every reference is given back.
    ~DMusStream() override;

    // IUnknown.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMXF. SetState and PutMessage always succeed.
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pChain) override;
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF pSinkMXF) override;
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF pSinkMXF) override;

    // Leaving KSSTATE_RUN (run false) hands every held render event back
    // and closes on the wire a SysEx the stream had begun, before it leaves
    // the registry; registration follows run, once per change.
    void setRunning(BOOLEAN run);

    // The render pump, run only by the holder of the backlog's gate.
    void pump();

    // The retry timer's DPC routine; the context is the stream.
    static VOID onRetryTimer(PKDPC pDpc, PVOID pContext, PVOID pArgument1, PVOID pArgument2);

    // mState with acquire ordering, for readers on other processors.
    KSSTATE readState() const;

private:
    void publishState(KSSTATE state);
    void closeSysExOnLeavingRun();
    void pumpOnEnteringRun();
    // Runs the pump while this caller holds the gate, and closes it.
    void pumpWhileHolding();
    // Kicks the adapter's output after packets were queued.
    void kickRenderOutput();
    void releaseReferences();

public:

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

    // What a render stream met on its way out, for whoever watches the
    // driver (a debugger, the simulator's report): packets the output queue
    // refused for now, one per refused offer, and firings of the retry timer.
    // Each costs one interlocked increment where it happens, never on an
    // accepted packet; they only grow (a 32-bit count wraps after 2^31).
    volatile LONG mRenderRefusals;
    volatile LONG mRenderRetries;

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
    // Stamped: the stream has a master clock (checked once per drain).
    template <bool kStamped>
    BOOLEAN decodeRun(const UCHAR* pRun, ULONG packets, ULONG* pDecoded);
    BOOLEAN decodeByte(UCHAR b, BOOLEAN stamped);
    BOOLEAN sendPacketEvent(const UCHAR* pPacket, BOOLEAN stamped);
    // sendEvent in three steps: an event from the allocator, stamped with the
    // clock when there is one (null when none came, *pStatus telling why);
    // its fields; the sink.
    PDMUS_KERNEL_EVENT takeEvent(NTSTATUS* pStatus, BOOLEAN stamped);
    void fillEvent(PDMUS_KERNEL_EVENT pEvent, ULONG size, USHORT group, ULONG data);
    BOOLEAN passEvent(PDMUS_KERNEL_EVENT pEvent);
    // All three; data holds the event's first bytes, byte 0 lowest.
    BOOLEAN deliverEvent(ULONG size, USHORT group, ULONG data, BOOLEAN stamped);
    void reportNoEvent(NTSTATUS status, ULONG size);
    void reportSinkRefusal(NTSTATUS status);
    BOOLEAN flushSysExBytes();
    BOOLEAN parseSysExByte(UCHAR b);
    BOOLEAN parseDataByte(UCHAR b, BOOLEAN stamped);
    void startMessage(UCHAR status, ULONG need, USHORT group);
};
