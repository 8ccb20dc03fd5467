// The render backlog of one stream: every DirectMusic event the stream has
// accepted and not yet fully sent, strictly in arrival order, with the
// one-shot timer that retries what the output queue refused.
//
// Two lists. The push list takes new chains from the stream's PutMessage. A
// push links its chain in front of the head with one compare-exchange (the
// list is kept newest first) and a pop takes the whole list by interlocked
// exchange and turns it round, so pushes from several processors at once lose
// nothing and a pop never sees half of a push. The private list holds the
// events in sending order, with a tail pointer so that a pop that appends
// newly pushed events costs the same however long the backlog is; it belongs
// to whoever holds the pump gate (mPumpBusy raised to 1), and to a stop that
// has won the gate. At most one event is partly sent, and it is then the first of
// the private list; the backlog remembers its original size and where its
// bytes lie, because the allocator tells an inline event from one that holds a
// buffer by cbEvent alone, and the event must go back with the size it came
// with.
//
// Serialisation (no lock is taken):
//   - mPumpBusy is the gate. The caller that raises it to 1 runs the pump; a
//     stop keeps the gate it won until both lists are empty and gives it back
//     by interlocked decrement. The caller whose decrement brings it to 0
//     looks at the push list again, so events pushed while the pump was
//     finishing are not stranded there.
//   - Pushes may overlap each other and a pop; only the gate's holder pops.
//   - While mStopping is set the timer is never armed, and new chains go
//     straight back to the allocator.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"
#include "midi/Limits.h"

class PendingEventList {
public:
    // Tries of the stop's wait for the gate: the first plus one after each of
    // at most kStopSleepsMax sleeps of kStopSleepMs.
    static constexpr LONG kStopSleepsMax = 11;
    static constexpr ULONG kStopSleepMs = 50;

    void init(PKDEFERRED_ROUTINE pRoutine, PVOID pContext);

    void push(PDMUS_KERNEL_EVENT pChain);
    void pushFront(PDMUS_KERNEL_EVENT pChain);
    PDMUS_KERNEL_EVENT pop();

    // Starts the one-shot timer anew; does nothing while a stop is under way.
    void armRetry(ULONG ms);

    // Empties the backlog into the allocator (PASSIVE_LEVEL).
    void stop(PMXF pAllocatorMXF);

    // The stop before the owner's memory goes (PASSIVE_LEVEL, after the last
    // reference): afterwards no retry DPC is queued or running, the timer is
    // not set, and every event went back. The backlog stays stopping for good.
    void shutdown(PMXF pAllocatorMXF);

    // The accepting side of the stream's PutMessage: the chain joins the push
    // list, or goes straight back to the allocator while a stop is under way
    // (looked at before and again after the gate is raised, so a chain that
    // races a stop's start is handed back once and never left behind).
    // Returns TRUE when the caller holds the gate as the pump: it runs the
    // pump and then calls leavePump.
    BOOLEAN accept(PDMUS_KERNEL_EVENT pChain, PMXF pAllocatorMXF);

    // The pump's walk over the backlog, run only by the holder of the gate
    // while the stream runs: events are offered in arrival order to
    // encode(data, count), which returns how many bytes it took. The walk
    // stops at the first event not taken whole (its rest stays first in
    // line) or when a stop begins (the event in hand goes back to the front);
    // a package event's chain is sent where the package stood. Finished
    // events go back to the allocator in one call, and the retry timer is
    // armed while anything is left.
    template <class Encode>
    void pumpEvents(PMXF pAllocatorMXF, Encode&& encode);

    // The pump gate. enterPump returns TRUE when the caller runs the pump.
    // Every enterPump is matched by leavePump; leavePump returns TRUE when the
    // caller has taken the gate again because events wait in the push list
    // (takeUpPushed says whether the caller wants them now): it then runs the
    // pump and calls leavePump once more.
    BOOLEAN enterPump();
    BOOLEAN leavePump(BOOLEAN takeUpPushed);

    BOOLEAN isStopping() const;
    BOOLEAN hasPrivateEvents() const { return mpPrivateHead != nullptr; }
    BOOLEAN hasPushedEvents() const;

    // The bytes of an event still to send. They lie in uData.abData when the
    // event arrived with at most 8 bytes, else behind uData.pbData, and stay
    // there when a partly sent event's cbEvent drops to 8 or less.
    PBYTE eventData(PDMUS_KERNEL_EVENT pEvent) const;

    // The pump sent `consumed` bytes of the event and no more: the rest moves
    // to the start of its data and the event goes back to the front of the
    // private list.
    void keepRest(PDMUS_KERNEL_EVENT pEvent, ULONG consumed);

    // The pump is done with the event (sent whole, or a finished package):
    // it gets back the size it arrived with, ready for the allocator.
    void finish(PDMUS_KERNEL_EVENT pEvent);

private:
    void handBack(PMXF pAllocatorMXF, PDMUS_KERNEL_EVENT pChain);
    BOOLEAN waitForGate();
    PVOID readPushHead() const;
    void stopHolding(PMXF pAllocatorMXF, BOOLEAN keepStopping);
    void restorePartial();
    void handBackLists(PMXF pAllocatorMXF, BOOLEAN withPrivate);

public:
    // Members in their documented order; the stream's pump reads mpPrivateHead.
    PDMUS_KERNEL_EVENT mpPrivateHead;
    PDMUS_KERNEL_EVENT volatile mpPushHead;
    LONG volatile mPumpBusy;
    LONG volatile mStopping;
    KTIMER mRetryTimer;
    KDPC mRetryDpc;

    // The one partly sent event, its size when it arrived, and whether its
    // bytes lie behind uData.pbData.
    PDMUS_KERNEL_EVENT mpPartialEvent;
    USHORT mPartialCbEvent;
    BOOLEAN mPartialByPointer;

    PDMUS_KERNEL_EVENT mpPrivateTail; // the last event of the private list; null with it
};

template <class Encode>
void PendingEventList::pumpEvents(PMXF pAllocatorMXF, Encode&& encode) {
    PDMUS_KERNEL_EVENT pDone = nullptr; // finished events, newest first
    PDMUS_KERNEL_EVENT pEvent = pop();
    while (pEvent != nullptr) {
        if (isStopping()) {
            pushFront(pEvent); // the stop hands it back
            break;
        }
        if (pEvent->usFlags & DMUS_KEF_PACKAGE_EVENT) {
            pushFront(pEvent->uData.pPackageEvt);
            pEvent->uData.pPackageEvt = nullptr;
        } else {
            ULONG count = pEvent->cbEvent;
            ULONG taken = encode(eventData(pEvent), count);
            NT_ASSERT(taken <= count);
            if (taken < count) {
                keepRest(pEvent, taken);
                break;
            }
            finish(pEvent);
        }
        pEvent->pNextEvt = pDone;
        pDone = pEvent;
        pEvent = pop();
    }
    if (pDone != nullptr && pAllocatorMXF != nullptr) {
        pAllocatorMXF->PutMessage(pDone);
    }
    if (mpPrivateHead != nullptr) {
        armRetry(kRenderRetryMs);
    }
}
