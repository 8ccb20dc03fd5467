// Where an application receives captured MIDI: the sink a capture stream is
// connected to. Each event handed over is copied (its bytes, channel group,
// flags, presentation time and the moment it arrived) and given back to the
// allocator, as an application that has read it would.
#pragma once

#include "platform/PortCls.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

struct CapturedEvent {
    std::vector<uint8_t> bytes; // cbEvent bytes, inline or from pbData
    uint16_t channelGroup = 0;
    uint16_t flags = 0;
    int64_t presTime100ns = 0;     // the stamp the stream gave it
    uint64_t arrivedAt100ns = 0;   // the simulated clock when the sink took it
};

class CaptureSink final : public IMXF {
public:
    // Events go back to this allocator once copied (the sink holds no
    // reference on it; its owner outlives the sink).
    explicit CaptureSink(PMXF pAllocatorMXF);

    // Hold point at the start of every PutMessage: a test can stop a
    // capture stream's drain halfway through a delivery.
    static constexpr const char* kPutMessageHold = "portcls.sink.put";

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    // Takes a chain, as a DirectMusic sink does.
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pChain) override;
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF pSink) override;
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF pSink) override;

    // Fault: every PutMessage refuses with this status and records nothing;
    // the refused events still go on to the allocator, as every sink of the
    // platform passes on what it is handed, refused or not, so the sender
    // never frees them itself. STATUS_SUCCESS turns it off.
    void refuseWith(NTSTATUS status);

    std::vector<CapturedEvent> events() const;
    // The captured bytes run together, as an application reading MIDI sees them.
    std::vector<uint8_t> bytes() const;
    size_t count() const;
    void clear();
    // The events so far, removed from the sink in one step (nothing that
    // arrives meanwhile is lost), so that a long run need not keep them.
    std::vector<CapturedEvent> take();
    ULONG references() const;

private:
    PMXF mpAllocatorMXF;
    mutable std::mutex mMutex;
    std::vector<CapturedEvent> mEvents;
    NTSTATUS mRefuseStatus = STATUS_SUCCESS;
    LONG volatile mRefCount = 1;
};

} // namespace sim
