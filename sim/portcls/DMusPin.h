// The port's side of one open DirectMusic pin, and what an application does
// through it: walk the stream through its states, send MIDI to a render
// stream, receive what a capture stream delivers.
//
// A capture pin is a member of its stream's service group. A service request
// queues the pin's DPC, and the DPC calls PutMessage(NULL) on the stream.
// Those calls come one at a time and never overlap the stream's SetState: a
// gate (mGate) is held by whichever of the two runs; a request that finds
// SetState holding it stays counted, and the state change queues the DPC
// again when it gives the gate back.
//
// The pin does not make the stream: whoever opens it (a test, or the port's
// pin creation) hands over a stream and its service group, each with one
// reference, which the pin gives back at close().
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"
#include "sim/portcls/CaptureSink.h"
#include "sim/portcls/DMusPort.h"

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// Splits a MIDI byte stream into events the way an application's messages
// arrive: each message (with data bytes under running status) one event,
// each real-time byte its own, a SysEx one event per buffer's worth.
std::vector<AppEvent> eventsFromBytes(const std::vector<uint8_t>& bytes, uint16_t bufferBytes);

class DMusPin final : public IServiceSink {
public:
    DMusPin(DMusPort& port, PMXF pStream, PSERVICEGROUP pServiceGroup, bool capture);
    ~DMusPin();
    DMusPin(const DMusPin&) = delete;
    DMusPin& operator=(const DMusPin&) = delete;

    // IServiceSink (owned by the pin's owner; the count only balances).
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    void STDMETHODCALLTYPE RequestService() override;

    // Moves the stream to `state` through every state between, in the
    // platform's order (STOP, ACQUIRE, PAUSE, RUN and back). PASSIVE_LEVEL.
    void setState(KSSTATE state);
    KSSTATE state() const { return mState; }

    // Render: hands the events to the stream as one chain, from the calling
    // thread at `irql` (PASSIVE_LEVEL or DISPATCH_LEVEL). Returns false when
    // the allocator had no event or buffer for them (nothing is sent then).
    bool send(const std::vector<AppEvent>& events, KIRQL irql = PASSIVE_LEVEL);
    bool sendBytes(const std::vector<uint8_t>& bytes, KIRQL irql = PASSIVE_LEVEL);
    // Render, as an application's write reaches the stream through the
    // port: the bytes in events of at most one buffer each (a SysEx of any
    // length in as many as it takes), handed over in chains of at most
    // kWriteChainEventsMax events, each as soon as the allocator gave its
    // events. Returns how many of the bytes the stream was handed; fewer
    // when the pool ran dry, and the rest is the caller's to write again
    // once events have come back.
    static constexpr size_t kWriteChainEventsMax = 16;
    size_t write(std::span<const uint8_t> bytes, KIRQL irql = PASSIVE_LEVEL);

    // Capture: what the stream delivered to the application.
    CaptureSink& sink() { return mSink; }
    uint64_t serviceCalls() const;

    // Stops the stream, disconnects the sink, leaves the service group, waits
    // for the pin's DPC and gives back the stream and group references.
    // PASSIVE_LEVEL; runs once.
    void close();

    PMXF stream() const { return mpStream; }
    PSERVICEGROUP serviceGroup() const { return mpServiceGroup; }

private:
    static VOID serviceDpc(PKDPC pDpc, PVOID pContext, PVOID, PVOID);
    void service();
    void takeGate();
    void giveGate();

    DMusPort& mPort;
    PMXF mpStream;
    PSERVICEGROUP mpServiceGroup;
    bool mCapture;
    bool mClosed = false;
    KSSTATE mState = KSSTATE_STOP;
    CaptureSink mSink;
    KDPC mDpc;
    LONG volatile mGate = 0;
    LONG volatile mRequests = 0;
    LONG volatile mServiceCalls = 0;
    LONG volatile mRefCount = 1;
};

} // namespace sim
