// The DirectMusic port's event allocator: a fixed pool of DMUS_KERNEL_EVENTs
// and of data buffers, with accounting. Every event handed out must come back
// exactly once; a return of an event that is free, or that never came from
// this pool, is recorded in the verifier at once, and checkBalanced() at the
// end of a run records every event and buffer that never came back.
//
// As on the platform, the allocator tells an event that carries its data
// inline from one that points at a buffer by cbEvent alone: an event of more
// than 8 bytes gives its pbData buffer back with it. An event whose cbEvent
// shrank on the way back therefore leaves its buffer behind, and the end
// check reports it. A package event comes back with the chain it carries.
#pragma once

#include "platform/PortCls.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// One event as it came back, seen before the allocator took it.
struct ReturnedEvent {
    const DMUS_KERNEL_EVENT* pEvent = nullptr;
    uint16_t cbEvent = 0;
    uint16_t flags = 0;
    bool packageEmpty = false; // a package event whose chain was taken out
    uint8_t firstByte = 0;     // the first byte of its data (inline or buffer)
};

// One event as an application builds it: its bytes (inline up to 8, else in
// a buffer from the allocator), or, for a package event, the events it
// carries.
struct AppEvent {
    std::vector<uint8_t> bytes;
    uint16_t channelGroup = 1;
    std::vector<AppEvent> package;
    bool isPackage = false;
};

struct EventAllocatorOptions {
    uint32_t events = 4096;
    uint32_t buffers = 64;
    uint16_t bufferBytes = 4096;
};

class EventAllocator final : public IAllocatorMXF {
public:
    explicit EventAllocator(const EventAllocatorOptions& options = {});
    ~EventAllocator();
    EventAllocator(const EventAllocator&) = delete;
    EventAllocator& operator=(const EventAllocator&) = delete;

    // IUnknown. The owner holds the first reference; the object is not
    // freed by its last Release but by its owner.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMXF: PutMessage takes back a chain of events.
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override;
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pChain) override;
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF pSink) override;
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF pSink) override;

    // IAllocatorMXF.
    NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* ppEvent) override;
    USHORT STDMETHODCALLTYPE GetBufferSize() override;
    NTSTATUS STDMETHODCALLTYPE GetBuffer(PBYTE* ppBuffer) override;
    NTSTATUS STDMETHODCALLTYPE PutBuffer(PBYTE pBuffer) override;

    // Builds an event (or, for several, a chain linked by pNextEvt) as an
    // application would, stamped with `presTime100ns`: inline data up to 8
    // bytes, else a buffer from this allocator. Null when the pool has no
    // event or buffer left (what was taken goes back).
    PDMUS_KERNEL_EVENT build(const AppEvent& event, int64_t presTime100ns = 0);
    PDMUS_KERNEL_EVENT buildChain(const std::vector<AppEvent>& events, int64_t presTime100ns = 0);

    // Faults, all off by default. After `handOuts` more events, GetMessage
    // hands out none (a null event with STATUS_SUCCESS) until unlimitEvents;
    // with a failure status set, GetMessage returns it instead.
    void limitEventsOut(uint32_t handOuts);
    void unlimitEvents();
    void failGetMessage(NTSTATUS status);

    // Each PutMessage call since the allocator was made (or since
    // clearHandBacks), with the events of its chain in chain order; the
    // events of a package are not listed.
    std::vector<std::vector<ReturnedEvent>> handBacks() const;
    void clearHandBacks();

    // Hold point at the start of every PutMessage, before anything is
    // taken back: a test can stop a caller halfway through a hand-back.
    static constexpr const char* kPutMessageHold = "portcls.allocator.put";

    // Counts for tests.
    uint32_t eventsOut() const;
    uint32_t buffersOut() const;
    uint64_t eventsReturned() const;
    // GetMessage calls through the interface (a driver's, not build's) that
    // got no event: a capture stream's messages lost for want of one.
    uint64_t refusedGetMessages() const;
    ULONG references() const;
    const EventAllocatorOptions& options() const { return mOptions; }

    // Records in the verifier every event and buffer still out, and a
    // reference count other than the owner's one. Returns true when clean.
    bool checkBalanced();

private:
    enum class SlotState : uint8_t { Free, Out };
    struct Slot {
        SlotState state = SlotState::Free;
        uint64_t handedOutSeq = 0; // the n-th GetMessage that gave it out
    };

    NTSTATUS takeEvent(PDMUS_KERNEL_EVENT* ppEvent);
    bool ownsEvent(const DMUS_KERNEL_EVENT* pEvent, size_t* pIndex) const;
    bool ownsBuffer(const BYTE* pBuffer, size_t* pIndex) const;
    void takeBackLocked(PDMUS_KERNEL_EVENT pEvent, uint32_t depth);
    void recordHandBackLocked(const DMUS_KERNEL_EVENT* pChain);
    void giveBack(PDMUS_KERNEL_EVENT pChain); // takes back without recording
    void takeBackBufferLocked(PBYTE pBuffer, const char* how);

    EventAllocatorOptions mOptions;
    mutable std::mutex mMutex;
    std::vector<DMUS_KERNEL_EVENT> mEvents;
    std::vector<Slot> mEventSlots;
    std::vector<size_t> mFreeEvents;
    std::vector<BYTE> mBufferBytes;
    std::vector<Slot> mBufferSlots;
    std::vector<size_t> mFreeBuffers;
    uint32_t mEventsOut = 0;
    uint32_t mBuffersOut = 0;
    uint64_t mHandOutsLeft = UINT64_MAX;
    NTSTATUS mGetMessageStatus = STATUS_SUCCESS;
    std::vector<std::vector<ReturnedEvent>> mHandBacks;
    uint64_t mHandedOut = 0;
    uint64_t mReturned = 0;
    uint64_t mRefusedGetMessages = 0;
    LONG volatile mRefCount = 1;
};

} // namespace sim
