// The render backlog: two event lists, the pump gate, the stop and the retry
// timer. See PendingEventList.h for who may touch what.
#include "dmus/PendingEventList.h"

#include "usb/KernelWait.h"

namespace {

// Events of at most this many bytes carry them inline in uData.abData.
constexpr ULONG kInlineBytesMax = sizeof(PBYTE);

// A leave that finds pushed events and loses the gate again to another caller
// tries this often before it leaves the events to the retry timer.
constexpr ULONG kLeaveRacesMax = 4;

PDMUS_KERNEL_EVENT lastOf(PDMUS_KERNEL_EVENT pChain) {
    while (pChain->pNextEvt != nullptr) {
        pChain = pChain->pNextEvt;
    }
    return pChain;
}

// Reverses a list in place and returns its new head.
PDMUS_KERNEL_EVENT reversed(PDMUS_KERNEL_EVENT pList) {
    PDMUS_KERNEL_EVENT pDone = nullptr;
    while (pList != nullptr) {
        PDMUS_KERNEL_EVENT pNext = pList->pNextEvt;
        pList->pNextEvt = pDone;
        pDone = pList;
        pList = pNext;
    }
    return pDone;
}

} // namespace

void PendingEventList::init(PKDEFERRED_ROUTINE pRoutine, PVOID pContext) {
    KeInitializeDpc(&mRetryDpc, pRoutine, pContext);
    KeInitializeTimer(&mRetryTimer);
    mPumpBusy = 0;
    mpPrivateHead = nullptr;
    mpPushHead = nullptr;
    mStopping = 0;
    mpPartialEvent = nullptr;
    mPartialCbEvent = 0;
    mPartialByPointer = FALSE;
    mpPrivateTail = nullptr;
    mHandedBackUnsent = 0;
}

// The push list is kept newest first, so that a push is one compare-exchange
// of the head and pushes from two processors at once cannot lose each other's
// events. The chain goes in reversed; pop turns the whole list round again,
// which restores arrival order across chains and within each.
void PendingEventList::push(PDMUS_KERNEL_EVENT pChain) {
    if (pChain == nullptr) {
        return;
    }
    PDMUS_KERNEL_EVENT pFirst = pChain;
    PDMUS_KERNEL_EVENT pNewest = reversed(pChain);
    for (;;) {
        PVOID pOld = readPushHead();
        pFirst->pNextEvt = static_cast<PDMUS_KERNEL_EVENT>(pOld);
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&mpPushHead),
                                              pNewest, pOld) == pOld) {
            return;
        }
    }
}

// Walks the chain it puts back, which is one event, or the events of one
// package once: each event costs this walk at most once.
void PendingEventList::pushFront(PDMUS_KERNEL_EVENT pChain) {
    if (pChain == nullptr) {
        return;
    }
    PDMUS_KERNEL_EVENT pLast = lastOf(pChain);
    pLast->pNextEvt = mpPrivateHead;
    if (mpPrivateHead == nullptr) {
        mpPrivateTail = pLast;
    }
    mpPrivateHead = pChain;
}

// The pushed events join the private list at its tail: the push list's
// newest event, its head, becomes the new tail once the list is turned round.
void PendingEventList::takePushed() {
    PDMUS_KERNEL_EVENT pNewest = static_cast<PDMUS_KERNEL_EVENT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&mpPushHead), nullptr));
    if (pNewest == nullptr) {
        return;
    }
    PDMUS_KERNEL_EVENT pOldest = reversed(pNewest);
    if (mpPrivateHead == nullptr) {
        mpPrivateHead = pOldest;
    } else {
        mpPrivateTail->pNextEvt = pOldest;
    }
    mpPrivateTail = pNewest;
}

// Every private event is older than every pushed one, so the push list is
// taken up only once the private list is empty: one interlocked exchange per
// batch of pushes rather than per event, in the same order.
PDMUS_KERNEL_EVENT PendingEventList::pop() {
    if (mpPrivateHead == nullptr) {
        takePushed();
    }
    PDMUS_KERNEL_EVENT pEvent = mpPrivateHead;
    if (pEvent != nullptr) {
        mpPrivateHead = pEvent->pNextEvt;
        pEvent->pNextEvt = nullptr;
        if (mpPrivateHead == nullptr) {
            mpPrivateTail = nullptr;
        }
    }
    return pEvent;
}

void PendingEventList::armRetry(ULONG ms) {
    // A stop cancels the timer; arming it behind the stop's back would let
    // the DPC run on a stream that is being torn down.
    if (isStopping()) {
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns
    KeSetTimer(&mRetryTimer, due, &mRetryDpc);
}

// An interlocked read: the head is changed by other processors at any time.
PVOID PendingEventList::readPushHead() const {
    return InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(const_cast<PDMUS_KERNEL_EVENT volatile*>(&mpPushHead)), nullptr, nullptr);
}

BOOLEAN PendingEventList::hasPushedEvents() const { return readPushHead() != nullptr; }

BOOLEAN PendingEventList::takeHandedBackUnsent() {
    if (ReadAcquire(&mHandedBackUnsent) == 0) {
        return FALSE;
    }
    return InterlockedExchange(&mHandedBackUnsent, 0) != 0;
}

BOOLEAN PendingEventList::accept(PDMUS_KERNEL_EVENT pChain, PMXF pAllocatorMXF) {
    if (pChain == nullptr) {
        return FALSE;
    }
    if (isStopping()) {
        handBack(pAllocatorMXF, pChain);
        return FALSE;
    }
    LONG n = InterlockedIncrement(&mPumpBusy);
    if (isStopping()) {
        // The stop began meanwhile and may already have taken the push list.
        handBack(pAllocatorMXF, pChain);
    } else {
        push(pChain);
    }
    if (n == 1) {
        return TRUE;
    }
    return leavePump(TRUE);
}

BOOLEAN PendingEventList::enterPump() {
    if (InterlockedIncrement(&mPumpBusy) == 1) {
        return TRUE;
    }
    return leavePump(TRUE);
}

// The caller whose decrement brings the gate to 0 is the last one out; events
// pushed while the pump was finishing (after its last pop) would wait in the
// push list until some later PutMessage, perhaps for ever, so it takes them up
// itself by winning the gate again. If another caller wins it first, that one
// is in the pump section now and its own leave looks again.
BOOLEAN PendingEventList::leavePump(BOOLEAN takeUpPushed) {
    for (ULONG race = 0; race < kLeaveRacesMax; ++race) {
        if (InterlockedDecrement(&mPumpBusy) != 0) {
            return FALSE;
        }
        if (!takeUpPushed || isStopping() || !hasPushedEvents()) {
            return FALSE;
        }
        if (InterlockedIncrement(&mPumpBusy) == 1) {
            return TRUE;
        }
    }
    // Lost the gate race too often: the events are not stranded, the retry
    // timer's DPC takes them up.
    if (InterlockedDecrement(&mPumpBusy) == 0) {
        armRetry(kRenderRetryMs);
    }
    return FALSE;
}

PBYTE PendingEventList::eventData(PDMUS_KERNEL_EVENT pEvent) const {
    BOOLEAN byPointer = (pEvent == mpPartialEvent) ? mPartialByPointer
                                                   : (pEvent->cbEvent > kInlineBytesMax);
    return byPointer ? pEvent->uData.pbData : pEvent->uData.abData;
}

void PendingEventList::keepRest(PDMUS_KERNEL_EVENT pEvent, ULONG consumed) {
    NT_ASSERT(consumed < pEvent->cbEvent);
    NT_ASSERT(mpPartialEvent == nullptr || mpPartialEvent == pEvent);
    PBYTE pData = eventData(pEvent);
    if (mpPartialEvent == nullptr) {
        mpPartialEvent = pEvent;
        mPartialCbEvent = pEvent->cbEvent;
        mPartialByPointer = pEvent->cbEvent > kInlineBytesMax;
    }
    USHORT rest = static_cast<USHORT>(pEvent->cbEvent - consumed);
    // Forward copy: the two ranges may overlap.
    for (USHORT i = 0; i < rest; ++i) {
        pData[i] = pData[consumed + i];
    }
    pEvent->cbEvent = rest;
    pushFront(pEvent);
}

void PendingEventList::finish(PDMUS_KERNEL_EVENT pEvent) {
    if (pEvent == mpPartialEvent) {
        restorePartial();
    }
}

void PendingEventList::restorePartial() {
    if (mpPartialEvent != nullptr) {
        mpPartialEvent->cbEvent = mPartialCbEvent;
        mpPartialEvent = nullptr;
        mPartialCbEvent = 0;
        mPartialByPointer = FALSE;
    }
}

// Only events that were never sent, or not whole, come back this way: the
// pump hands its finished events back itself.
void PendingEventList::handBack(PMXF pAllocatorMXF, PDMUS_KERNEL_EVENT pChain) {
    if (pChain == nullptr) {
        return;
    }
    InterlockedExchange(&mHandedBackUnsent, 1);
    if (pAllocatorMXF != nullptr) {
        pAllocatorMXF->PutMessage(pChain);
    }
}

// Tries to win the gate: the first try and one after each of at most
// kStopSleepsMax sleeps. Above PASSIVE_LEVEL the sleeps return at once.
BOOLEAN PendingEventList::waitForGate() {
    for (LONG sleeps = 0;; ++sleeps) {
        if (InterlockedIncrement(&mPumpBusy) == 1) {
            return TRUE;
        }
        InterlockedDecrement(&mPumpBusy);
        if (sleeps == kStopSleepsMax) {
            return FALSE;
        }
        sleepMs(static_cast<LONG>(kStopSleepMs));
    }
}

void PendingEventList::stop(PMXF pAllocatorMXF) {
    stop(pAllocatorMXF, [] {});
}

// Empties the backlog and returns with the stop under way, holding the gate
// when it could win it.
PendingEventList::StopStart PendingEventList::beginStop(PMXF pAllocatorMXF) {
    if (InterlockedExchange(&mStopping, 1) != 0) {
        return StopStart::AlreadyUnderWay;
    }
    KeCancelTimer(&mRetryTimer);
    BOOLEAN ownsGate = waitForGate();
    // A pump that looked at mStopping just before it was set may have armed
    // the timer after the cancel above; it did so before it gave the gate up.
    KeCancelTimer(&mRetryTimer);
    // Without the gate the private list belongs to the pump that still runs;
    // it stays in the backlog for the next stop or the shutdown. The push
    // list is safe to take either way, as pushes and pops swap it whole.
    handBackLists(pAllocatorMXF, ownsGate);
    return ownsGate ? StopStart::HoldingGate : StopStart::WithoutGate;
}

void PendingEventList::endStop(StopStart start, BOOLEAN keepStopping) {
    if (start == StopStart::HoldingGate) {
        InterlockedDecrement(&mPumpBusy);
    }
    if (!keepStopping) {
        InterlockedExchange(&mStopping, 0);
    }
}

void PendingEventList::shutdown(PMXF pAllocatorMXF) {
    // The backlog stays stopping for good: a retry DPC that still runs leaves
    // the pump at once and arms nothing.
    const StopStart start = beginStop(pAllocatorMXF);
    if (start != StopStart::AlreadyUnderWay) {
        endStop(start, TRUE);
    }
    for (int round = 0; round < 2; ++round) {
        KeCancelTimer(&mRetryTimer);
        KeFlushQueuedDpcs();
    }
    // No pump can run any more: whatever a stop had to leave goes back now.
    handBackLists(pAllocatorMXF, TRUE);
}

// The private list (only for the gate's holder), partly sent event restored
// to its size, in one call; then the push list in a second.
void PendingEventList::handBackLists(PMXF pAllocatorMXF, BOOLEAN withPrivate) {
    if (withPrivate) {
        restorePartial();
        PDMUS_KERNEL_EVENT pPrivate = mpPrivateHead;
        mpPrivateHead = nullptr;
        mpPrivateTail = nullptr;
        handBack(pAllocatorMXF, pPrivate);
    }
    handBack(pAllocatorMXF, static_cast<PDMUS_KERNEL_EVENT>(InterlockedExchangePointer(
                                reinterpret_cast<PVOID volatile*>(&mpPushHead), nullptr)));
}
