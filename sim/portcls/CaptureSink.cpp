/*
 * Ends a chain of music events: each event is copied into a list for later reading, then the whole
 * chain is passed on to the allocator given at construction. One mutex guards both the list and
 * the status that makes the sink refuse chains. A refused chain leaves nothing in the list but is
 * still passed on.
 */
#include "sim/portcls/CaptureSink.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

namespace {

// A chain longer than this loops.
constexpr size_t kChainEventsMax = 1u << 20;

} // namespace

CaptureSink::CaptureSink(PMXF pAllocatorMXF) : mpAllocatorMXF(pAllocatorMXF) {}

NTSTATUS CaptureSink::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMXF)) {
        *ppInterface = static_cast<IMXF*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CaptureSink::AddRef() { return static_cast<ULONG>(__atomic_add_fetch(&mRefCount, 1, __ATOMIC_SEQ_CST)); }
// Reaching zero destroys nothing, so the object's lifetime is up to whoever created it.
ULONG CaptureSink::Release() { return static_cast<ULONG>(__atomic_sub_fetch(&mRefCount, 1, __ATOMIC_SEQ_CST)); }
ULONG CaptureSink::references() const { return static_cast<ULONG>(__atomic_load_n(&mRefCount, __ATOMIC_SEQ_CST)); }

NTSTATUS CaptureSink::SetState(KSSTATE) { return STATUS_SUCCESS; }
NTSTATUS CaptureSink::ConnectOutput(PMXF) { return STATUS_UNSUCCESSFUL; }
NTSTATUS CaptureSink::DisconnectOutput(PMXF) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CaptureSink::PutMessage(PDMUS_KERNEL_EVENT pChain) {
    Kernel::current().scheduler().hold(kPutMessageHold);
    // Read once, after the hold, so all events of a chain share one arrival time and it includes
    // any time spent held.
    uint64_t now = Kernel::current().scheduler().now100ns();
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        status = mRefuseStatus;
    }
    if (status == STATUS_SUCCESS) {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t walked = 0;
        for (PDMUS_KERNEL_EVENT pEvent = pChain; pEvent != nullptr && walked < kChainEventsMax;
             pEvent = pEvent->pNextEvt, ++walked) {
            CapturedEvent captured;
            const BYTE* pData = SHORT_EVT(pEvent) ? pEvent->uData.abData : pEvent->uData.pbData;
            // A package event, or one without a data pointer, is still listed, with empty bytes.
            if (!PACKAGE_EVT(pEvent) && pData != nullptr) {
                captured.bytes.assign(pData, pData + pEvent->cbEvent);
            }
            captured.channelGroup = pEvent->usChannelGroup;
            captured.flags = pEvent->usFlags;
            captured.presTime100ns = pEvent->ullPresTime100ns;
            captured.arrivedAt100ns = now;
            mEvents.push_back(std::move(captured));
        }
    }
    // Outside the lock: the allocator is another object with its own. A
    // refused chain goes there too: it was handed over all the same.
    if (pChain != nullptr && mpAllocatorMXF != nullptr) {
        // The copies above must be complete by now, since the chain belongs to the allocator from
        // here on.
        mpAllocatorMXF->PutMessage(pChain);
    }
    return status;
}

// Stays in force for every later chain until set again; STATUS_SUCCESS makes the sink accept once
// more.
void CaptureSink::refuseWith(NTSTATUS status) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRefuseStatus = status;
}

std::vector<CapturedEvent> CaptureSink::events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

// Joins the bytes in arrival order without marking where events end: 90 3C followed by 40 gives 90
// 3C 40.
std::vector<uint8_t> CaptureSink::bytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint8_t> all;
    for (const CapturedEvent& event : mEvents) {
        all.insert(all.end(), event.bytes.begin(), event.bytes.end());
    }
    return all;
}

size_t CaptureSink::count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
}

// Reads and empties under one lock, so an event arriving meanwhile is kept for the next call;
// events() followed by clear() could lose it.
std::vector<CapturedEvent> CaptureSink::take() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<CapturedEvent> taken;
    taken.swap(mEvents);
    return taken;
}

} // namespace sim
