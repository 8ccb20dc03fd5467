/*
 * Keeps a fixed pool of events and data buffers, hands them out, takes them back, and reports to
 * the verifier what comes back wrongly or not at all. Each event and buffer has a slot that is
 * Free or Out, and free lists hold the indexes of the free ones. GetMessage() and GetBuffer() draw
 * from the pool and PutMessage() returns whole chains; build() and buildChain() use the same pool
 * to turn AppEvents into chains. Methods ending in Locked expect the caller to hold mMutex.
 * checkBalanced() belongs at the end of a run, once everything should be back.
 */
#include "sim/portcls/EventAllocator.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <cstring>

namespace sim {

namespace {

// Package events nest; a chain deeper than this is a loop.
constexpr uint32_t kPackageDepthMax = 64;
// Hand-backs remembered for tests; a long run keeps only the first ones.
constexpr size_t kHandBacksKept = 100000;

std::string eventName(const DMUS_KERNEL_EVENT* pEvent) {
    char text[64];
    std::snprintf(text, sizeof text, "event %p", static_cast<const void*>(pEvent));
    return text;
}

} // namespace

EventAllocator::EventAllocator(const EventAllocatorOptions& options)
    : mOptions(options),
      mEvents(options.events),
      mEventSlots(options.events),
      mBufferBytes(size_t{options.buffers} * options.bufferBytes),
      mBufferSlots(options.buffers) {
    mFreeEvents.reserve(options.events);
    // Filled from the highest index down so that the list, used as a stack, gives slot 0 first: 3
    // events are pushed as 2, 1, 0.
    for (size_t i = options.events; i-- > 0;) {
        mFreeEvents.push_back(i);
    }
    mFreeBuffers.reserve(options.buffers);
    for (size_t i = options.buffers; i-- > 0;) {
        mFreeBuffers.push_back(i);
    }
}

EventAllocator::~EventAllocator() = default;

NTSTATUS EventAllocator::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMXF) || IsEqualGUID(iid, IID_IAllocatorMXF)) {
        *ppInterface = static_cast<IAllocatorMXF*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG EventAllocator::AddRef() { return static_cast<ULONG>(__atomic_add_fetch(&mRefCount, 1, __ATOMIC_SEQ_CST)); }

ULONG EventAllocator::Release() {
    LONG count = __atomic_sub_fetch(&mRefCount, 1, __ATOMIC_SEQ_CST);
    if (count < 0) {
        Kernel::current().verifier().record("portcls.allocator-release",
                                            "the event allocator was released more often than referenced");
    }
    return static_cast<ULONG>(count);
}

ULONG EventAllocator::references() const { return static_cast<ULONG>(__atomic_load_n(&mRefCount, __ATOMIC_SEQ_CST)); }

NTSTATUS EventAllocator::SetState(KSSTATE) { return STATUS_SUCCESS; }
NTSTATUS EventAllocator::ConnectOutput(PMXF) { return STATUS_UNSUCCESSFUL; }
NTSTATUS EventAllocator::DisconnectOutput(PMXF) { return STATUS_UNSUCCESSFUL; }

// Only this entry counts refusals; build() calls takeEvent() directly, so its failures stay out of
// the number. takeEvent() has dropped the mutex by the time it is taken again here, as one thread
// cannot lock a std::mutex twice.
NTSTATUS EventAllocator::GetMessage(PDMUS_KERNEL_EVENT* ppEvent) {
    const NTSTATUS status = takeEvent(ppEvent);
    if (ppEvent != nullptr && *ppEvent == nullptr) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRefusedGetMessages;
    }
    return status;
}

uint64_t EventAllocator::refusedGetMessages() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefusedGetMessages;
}

// An empty pool or a used-up limit yields STATUS_SUCCESS with a null event, so callers must test
// the pointer as well as the status. A status set by failGetMessage() comes first and takes
// nothing from the pool.
NTSTATUS EventAllocator::takeEvent(PDMUS_KERNEL_EVENT* ppEvent) {
    if (ppEvent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    *ppEvent = nullptr;
    if (mGetMessageStatus != STATUS_SUCCESS) {
        return mGetMessageStatus;
    }
    if (mFreeEvents.empty() || mHandOutsLeft == 0) {
        return STATUS_SUCCESS; // no free event
    }
    // UINT64_MAX stands for no limit and must not be counted down.
    if (mHandOutsLeft != UINT64_MAX) {
        --mHandOutsLeft;
    }
    size_t index = mFreeEvents.back();
    mFreeEvents.pop_back();
    Slot& slot = mEventSlots[index];
    slot.state = SlotState::Out;
    slot.handedOutSeq = ++mHandedOut;
    ++mEventsOut;
    DMUS_KERNEL_EVENT* pEvent = &mEvents[index];
    // Clears the 0xDD left by an earlier return; pNextEvt, usFlags and cbEvent start at zero,
    // which build() relies on when it gives up halfway.
    std::memset(pEvent, 0, sizeof *pEvent);
    pEvent->cbStruct = sizeof(DMUS_KERNEL_EVENT);
    *ppEvent = pEvent;
    return STATUS_SUCCESS;
}

USHORT EventAllocator::GetBufferSize() { return mOptions.bufferBytes; }

NTSTATUS EventAllocator::GetBuffer(PBYTE* ppBuffer) {
    if (ppBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    *ppBuffer = nullptr;
    if (mFreeBuffers.empty()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t index = mFreeBuffers.back();
    mFreeBuffers.pop_back();
    mBufferSlots[index].state = SlotState::Out;
    mBufferSlots[index].handedOutSeq = ++mHandedOut;
    ++mBuffersOut;
    *ppBuffer = &mBufferBytes[index * mOptions.bufferBytes];
    return STATUS_SUCCESS;
}

NTSTATUS EventAllocator::PutBuffer(PBYTE pBuffer) {
    std::lock_guard<std::mutex> lock(mMutex);
    takeBackBufferLocked(pBuffer, "PutBuffer");
    return STATUS_SUCCESS;
}

NTSTATUS EventAllocator::PutMessage(PDMUS_KERNEL_EVENT pChain) {
    // Held before the mutex is taken, so a thread parked here does not block others using the
    // pool.
    Kernel::current().scheduler().hold(kPutMessageHold);
    std::lock_guard<std::mutex> lock(mMutex);
    // Recorded first, because takeBackLocked() overwrites the events.
    recordHandBackLocked(pChain);
    takeBackLocked(pChain, 0);
    return STATUS_SUCCESS;
}

void EventAllocator::recordHandBackLocked(const DMUS_KERNEL_EVENT* pChain) {
    if (mHandBacks.size() >= kHandBacksKept) {
        return;
    }
    std::vector<ReturnedEvent> handBack;
    // No slot changes state during this walk, so a looping chain would go on looking valid; the
    // size test ends it.
    for (const DMUS_KERNEL_EVENT* pEvent = pChain; pEvent != nullptr && handBack.size() <= mEvents.size();
         pEvent = pEvent->pNextEvt) {
        size_t index = 0;
        if (!ownsEvent(pEvent, &index) || mEventSlots[index].state != SlotState::Out) {
            break; // takeBackLocked records what is wrong with it
        }
        ReturnedEvent returned;
        returned.pEvent = pEvent;
        returned.cbEvent = pEvent->cbEvent;
        returned.flags = pEvent->usFlags;
        returned.packageEmpty = PACKAGE_EVT(pEvent) && pEvent->uData.pPackageEvt == nullptr;
        const BYTE* pData = SHORT_EVT(pEvent) ? pEvent->uData.abData : pEvent->uData.pbData;
        // A package keeps a pointer in uData, not MIDI data, so its first byte is reported as 0,
        // as is that of an event with no bytes.
        returned.firstByte = (!PACKAGE_EVT(pEvent) && pData != nullptr && pEvent->cbEvent > 0) ? pData[0] : 0;
        handBack.push_back(returned);
    }
    mHandBacks.push_back(std::move(handBack));
}

std::vector<std::vector<ReturnedEvent>> EventAllocator::handBacks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandBacks;
}

void EventAllocator::clearHandBacks() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandBacks.clear();
}

bool EventAllocator::ownsEvent(const DMUS_KERNEL_EVENT* pEvent, size_t* pIndex) const {
    const DMUS_KERNEL_EVENT* pFirst = mEvents.data();
    if (pEvent < pFirst || pEvent >= pFirst + mEvents.size()) {
        return false;
    }
    *pIndex = static_cast<size_t>(pEvent - pFirst);
    return true;
}

bool EventAllocator::ownsBuffer(const BYTE* pBuffer, size_t* pIndex) const {
    const BYTE* pFirst = mBufferBytes.data();
    if (pBuffer < pFirst || pBuffer >= pFirst + mBufferBytes.size()) {
        return false;
    }
    size_t offset = static_cast<size_t>(pBuffer - pFirst);
    // Only the start of a buffer counts: with 20-byte buffers offset 40 is buffer 2, and 45 is
    // refused.
    if (offset % mOptions.bufferBytes != 0) {
        return false;
    }
    *pIndex = offset / mOptions.bufferBytes;
    return true;
}

// Walks a chain handed back, event by event; the events of a package come
// back with it. The walk is bounded: a chain can hold each event once, so a
// longer one loops through an event handed back twice.
void EventAllocator::takeBackLocked(PDMUS_KERNEL_EVENT pEvent, uint32_t depth) {
    Verifier& verifier = Kernel::current().verifier();
    // An event stays Out until its package is back, so the state check does not stop a package
    // that contains itself; the depth limit ends that recursion.
    if (depth > kPackageDepthMax) {
        verifier.record("portcls.allocator-package-depth", "package events nested deeper than the pool allows");
        return;
    }
    for (size_t walked = 0; pEvent != nullptr; ++walked) {
        if (walked > mEvents.size()) {
            verifier.record("portcls.allocator-chain-loop", "a chain handed back to the allocator loops");
            return;
        }
        size_t index = 0;
        if (!ownsEvent(pEvent, &index)) {
            verifier.record("portcls.allocator-foreign-event",
                            eventName(pEvent) + " handed back to the allocator never came from it");
            return; // its links cannot be trusted either
        }
        // Read before the event is overwritten below.
        PDMUS_KERNEL_EVENT pNext = pEvent->pNextEvt;
        Slot& slot = mEventSlots[index];
        // Checked before the flags and uData are used, since an event already returned holds only
        // filler. Stopping here leaves the rest of the chain as it was; the events walked before
        // it stay returned.
        if (slot.state != SlotState::Out) {
            verifier.record("portcls.allocator-double-return",
                            eventName(pEvent) + " (handed out as #" + std::to_string(slot.handedOutSeq) +
                                ") was handed back to the allocator twice");
            return;
        }
        // Packages first: their cbEvent is 0 when built here, which would pass for a short event
        // and leave the inner chain behind. For other events cbEvent alone decides whether pbData
        // is a buffer to reclaim.
        if (PACKAGE_EVT(pEvent)) {
            takeBackLocked(pEvent->uData.pPackageEvt, depth + 1);
        } else if (!SHORT_EVT(pEvent)) {
            takeBackBufferLocked(pEvent->uData.pbData, "an event's pbData");
        }
        // Poison what the holder might still read, as the platform reuses it.
        std::memset(pEvent, 0xDD, sizeof *pEvent);
        slot.state = SlotState::Free;
        mFreeEvents.push_back(index);
        --mEventsOut;
        ++mReturned;
        pEvent = pNext;
    }
}

// A null pointer is reported as foreign, so an event too long for inline data must carry a buffer.
void EventAllocator::takeBackBufferLocked(PBYTE pBuffer, const char* how) {
    Verifier& verifier = Kernel::current().verifier();
    size_t index = 0;
    if (pBuffer == nullptr || !ownsBuffer(pBuffer, &index)) {
        verifier.record("portcls.allocator-foreign-buffer",
                        std::string("a buffer handed back through ") + how + " never came from the allocator");
        return;
    }
    Slot& slot = mBufferSlots[index];
    if (slot.state != SlotState::Out) {
        verifier.record("portcls.allocator-buffer-double-return",
                        std::string("a buffer was handed back twice (through ") + how + ")");
        return;
    }
    slot.state = SlotState::Free;
    mFreeBuffers.push_back(index);
    --mBuffersOut;
}

// Takes and drops the mutex in its steps, so it must not be called with it held. On failure it
// returns null with everything it took given back.
PDMUS_KERNEL_EVENT EventAllocator::build(const AppEvent& event, int64_t presTime100ns) {
    PDMUS_KERNEL_EVENT pEvent = nullptr;
    if (takeEvent(&pEvent) != STATUS_SUCCESS || pEvent == nullptr) {
        return nullptr;
    }
    pEvent->usChannelGroup = event.channelGroup;
    pEvent->ullPresTime100ns = presTime100ns;
    if (event.isPackage) {
        PDMUS_KERNEL_EVENT pInner = event.package.empty() ? nullptr : buildChain(event.package, presTime100ns);
        if (!event.package.empty() && pInner == nullptr) {
            giveBack(pEvent);
            return nullptr;
        }
        pEvent->usFlags = DMUS_KEF_PACKAGE_EVENT;
        pEvent->uData.pPackageEvt = pInner;
        return pEvent;
    }
    NT_ASSERT(event.bytes.size() <= mOptions.bufferBytes);
    pEvent->cbEvent = static_cast<USHORT>(event.bytes.size());
    // Data no wider than a pointer travels inside the event: on a 64-bit build a 3-byte note sits
    // in abData, while a 20-byte SysEx piece needs a buffer.
    if (SHORT_EVT(pEvent)) {
        if (!event.bytes.empty()) {
            std::memcpy(pEvent->uData.abData, event.bytes.data(), event.bytes.size());
        }
        return pEvent;
    }
    PBYTE pBuffer = nullptr;
    if (GetBuffer(&pBuffer) != STATUS_SUCCESS || pBuffer == nullptr) {
        // With the length still set, the event would look as if it owned a buffer, and its null
        // pbData would be reported as foreign.
        pEvent->cbEvent = 0;
        giveBack(pEvent);
        return nullptr;
    }
    std::memcpy(pBuffer, event.bytes.data(), event.bytes.size());
    pEvent->uData.pbData = pBuffer;
    return pEvent;
}

// All or nothing: when one event fails, those already linked go back. An empty list also gives
// null, so send() and build() check for that first. ppLink is the pointer to fill next, pHead at
// first and then the last event's pNextEvt.
PDMUS_KERNEL_EVENT EventAllocator::buildChain(const std::vector<AppEvent>& events, int64_t presTime100ns) {
    PDMUS_KERNEL_EVENT pHead = nullptr;
    PDMUS_KERNEL_EVENT* ppLink = &pHead;
    for (const AppEvent& event : events) {
        PDMUS_KERNEL_EVENT pEvent = build(event, presTime100ns);
        if (pEvent == nullptr) {
            if (pHead != nullptr) {
                giveBack(pHead);
            }
            return nullptr;
        }
        *ppLink = pEvent;
        ppLink = &pEvent->pNextEvt;
    }
    return pHead;
}

// The path for chains that were never sent: no hold point and no hand-back record, so handBacks()
// shows only what came through PutMessage(). eventsReturned() still counts them.
void EventAllocator::giveBack(PDMUS_KERNEL_EVENT pChain) {
    std::lock_guard<std::mutex> lock(mMutex);
    takeBackLocked(pChain, 0);
}

// Limits hand-outs from now on, not events out at once: after a limit of 2, two more events can be
// taken, and returning them does not allow a third. build() is held to it too.
void EventAllocator::limitEventsOut(uint32_t handOuts) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandOutsLeft = handOuts;
}

void EventAllocator::unlimitEvents() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandOutsLeft = UINT64_MAX;
}

// Stays in force until set to STATUS_SUCCESS, and makes build() return null as well.
void EventAllocator::failGetMessage(NTSTATUS status) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGetMessageStatus = status;
}

uint32_t EventAllocator::eventsOut() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEventsOut;
}

uint32_t EventAllocator::buffersOut() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffersOut;
}

uint64_t EventAllocator::eventsReturned() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReturned;
}

bool EventAllocator::checkBalanced() {
    Verifier& verifier = Kernel::current().verifier();
    std::lock_guard<std::mutex> lock(mMutex);
    bool clean = true;
    for (size_t i = 0; i < mEventSlots.size(); ++i) {
        if (mEventSlots[i].state == SlotState::Out) {
            verifier.record("portcls.allocator-event-lost",
                            eventName(&mEvents[i]) + " (handed out as #" +
                                std::to_string(mEventSlots[i].handedOutSeq) + ") never came back");
            clean = false;
        }
    }
    // A 20-byte event whose cbEvent was lowered to 3 comes back as a short one, so its buffer
    // stays Out and shows up here.
    for (size_t i = 0; i < mBufferSlots.size(); ++i) {
        if (mBufferSlots[i].state == SlotState::Out) {
            verifier.record("portcls.allocator-buffer-lost",
                            "a data buffer (handed out as #" + std::to_string(mBufferSlots[i].handedOutSeq) +
                                ") never came back: an event of more than 8 bytes returned with a smaller cbEvent?");
            clean = false;
        }
    }
    if (references() != 1) {
        verifier.record("portcls.allocator-references",
                        "the event allocator holds " + std::to_string(references()) +
                            " references at the end of the run, not its owner's one");
        clean = false;
    }
    return clean;
}

} // namespace sim
