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
//   - Every hand-back of events not sent (by a stop, or of a chain put during
//     one) raises mHandedBackUnsent; the gate's holder takes it down
//     (takeHandedBackUnsent) before it sends again, so the stream can forget
//     how its encoder was reading bytes that will now never follow.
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
    // Moves the push list, in arrival order, to the private list's tail.
    void takePushed();

    // Starts the one-shot timer anew; does nothing while a stop is under way.
    void armRetry(ULONG ms);

    // Empties the backlog into the allocator (PASSIVE_LEVEL).
    void stop(PMXF pAllocatorMXF);

    // The same, and once the stop has won the gate (and so owns what only the
    // pump may touch), whileHolding runs before the gate is given back, with
    // the stop still under way. When the stop gives up on a stuck pump,
    // whileHolding does not run.
    template <class WhileHolding>
    void stop(PMXF pAllocatorMXF, WhileHolding&& whileHolding);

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
    // line), or when a stop begins or mayRun() says the stream may no longer
    // send (asked before every event: a pump held past a stop's wait must
    // not send once the stream has left the state that allows it); the event
    // in hand then goes back to the front. A package event's chain is sent
    // where the package stood. Finished events go back to the allocator in
    // one call, and the retry timer is armed while anything is left.
    template <class MayRun, class Encode>
    void pumpEvents(PMXF pAllocatorMXF, MayRun&& mayRun, Encode&& encode);

    // The pump gate. enterPump returns TRUE when the caller runs the pump.
    // Every enterPump is matched by leavePump; leavePump returns TRUE when the
    // caller has taken the gate again because events wait in the push list
    // (takeUpPushed says whether the caller wants them now): it then runs the
    // pump and calls leavePump once more.
    BOOLEAN enterPump();
    BOOLEAN leavePump(BOOLEAN takeUpPushed);

    BOOLEAN isStopping() const { return ReadAcquire(&mStopping) != 0; }
    BOOLEAN hasPrivateEvents() const { return mpPrivateHead != nullptr; }
    BOOLEAN hasPushedEvents() const;

    // TRUE once after events went back unsent (see above); for the gate's holder.
    BOOLEAN takeHandedBackUnsent();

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
    // How a stop began: another was under way, or it won the gate, or it
    // gave up waiting for a stuck pump.
    enum class StopStart { AlreadyUnderWay, HoldingGate, WithoutGate };

    void handBack(PMXF pAllocatorMXF, PDMUS_KERNEL_EVENT pChain);
    BOOLEAN waitForGate();
    PVOID readPushHead() const;
    StopStart beginStop(PMXF pAllocatorMXF);
    void endStop(StopStart start, BOOLEAN keepStopping);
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
    LONG volatile mHandedBackUnsent;  // see takeHandedBackUnsent
};

template <class WhileHolding>
void PendingEventList::stop(PMXF pAllocatorMXF, WhileHolding&& whileHolding) {
    const StopStart start = beginStop(pAllocatorMXF);
    if (start == StopStart::AlreadyUnderWay) {
        return;
    }
    if (start == StopStart::HoldingGate) {
        whileHolding();
    }
    endStop(start, FALSE);
}

template <class MayRun, class Encode>
void PendingEventList::pumpEvents(PMXF pAllocatorMXF, MayRun&& mayRun, Encode&& encode) {
    PDMUS_KERNEL_EVENT pDone = nullptr; // finished events, newest first
    PDMUS_KERNEL_EVENT pEvent = pop();
    while (pEvent != nullptr) {
        if (isStopping() || !mayRun()) {
            pushFront(pEvent); // a stop hands it back, or it waits for the next run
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
    if (pEvent != nullptr) {
        // A pass that stops early leaves no pushed events behind its back, as
        // one that pops to the end does not: a leave finding some would take
        // the gate again and retry at once, for as long as the queue refuses.
        takePushed();
    }
    if (pDone != nullptr && pAllocatorMXF != nullptr) {
        pAllocatorMXF->PutMessage(pDone);
    }
    if (mpPrivateHead != nullptr) {
        armRetry(kRenderRetryMs);
    }
}
