// Events, waits and delays: KeInitializeEvent, KeSetEvent, KeClearEvent,
// KeResetEvent, KeReadStateEvent, KeWaitForSingleObject and
// KeDelayExecutionThread, with alerts.
//
// An event's state lives in its own DISPATCHER_HEADER, as on the platform, so
// an event in freed memory fails under AddressSanitizer; the scheduler keeps
// only who waits on what.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <algorithm>

namespace sim {

namespace {

LONG readState(const DISPATCHER_HEADER* pHeader) {
    return __atomic_load_n(&pHeader->SignalState, __ATOMIC_SEQ_CST);
}

void writeState(DISPATCHER_HEADER* pHeader, LONG state) {
    __atomic_store_n(&pHeader->SignalState, state, __ATOMIC_SEQ_CST);
}

bool isSynchronization(const DISPATCHER_HEADER* pHeader) {
    return pHeader->Type == EventSynchronizationObject || pHeader->Type == TimerSynchronizationObject;
}

bool isNonZero(const LARGE_INTEGER* pTimeout) { return pTimeout == nullptr || pTimeout->QuadPart != 0; }

} // namespace

// The object just became signalled: a notification object releases every
// waiter and stays signalled; a synchronization object releases the first
// waiter and is consumed by it.
void Scheduler::signalObject(DISPATCHER_HEADER* pHeader) {
    std::vector<Context*> waiters;
    for (auto& pContext : mpCore->contexts) {
        if (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::Object &&
            pContext->pWaitObject == pHeader) {
            waiters.push_back(pContext.get());
        }
    }
    std::sort(waiters.begin(), waiters.end(), [](Context* a, Context* b) { return a->waitSeq < b->waitSeq; });
    for (Context* pWaiter : waiters) {
        wake(*pWaiter, STATUS_WAIT_0);
        if (isSynchronization(pHeader)) {
            writeState(pHeader, 0);
            return;
        }
    }
}

void Scheduler::setEvent(PRKEVENT pEvent) {
    // An event that is signalled has nobody blocked on it: a waiter blocks
    // only after finding it clear, and setting it wakes the waiters, both
    // under the mutex. Setting it again then changes nothing and needs no
    // mutex; the exchange of 1 for 1 still hands the setter's earlier writes
    // to a waiter that later finds the event signalled, as the mutex would.
    LONG signalled = 1;
    if (__atomic_compare_exchange_n(&pEvent->Header.SignalState, &signalled, 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        schedulingPoint();
        return;
    }
    {
        Lock lock(mMutex);
        writeState(&pEvent->Header, 1);
        signalObject(&pEvent->Header);
    }
    schedulingPoint();
}

// pollIrqlMax is the highest IRQL a zero time-out is allowed at: DISPATCH_LEVEL
// for a wait on an object, which then only tests it, but APC_LEVEL for a
// delay, which gives the processor up even for a zero interval.
void Scheduler::recordWaitMisuse(Context& me, const LARGE_INTEGER* pTimeout, const char* what, KIRQL pollIrqlMax) {
    KIRQL irql = me.irql.load();
    if (irql > pollIrqlMax || (irql > PASSIVE_LEVEL && isNonZero(pTimeout))) {
        mVerifier.record("wait.irql", std::string(what) +
                                          (isNonZero(pTimeout) ? " with a non-zero time-out" : " polling") +
                                          " above the level it is allowed at: " + whereFor(me));
    }
    if (!isNonZero(pTimeout)) {
        return;
    }
    // The caller's own notes: the lock it took last.
    const HeldLock* pLast = nullptr;
    for (unsigned i = 0; i < me.heldTop; ++i) {
        const HeldLock& held = me.held[i];
        if (held.pLock.load(std::memory_order_relaxed) != nullptr && (pLast == nullptr || held.order > pLast->order)) {
            pLast = &held;
        }
    }
    if (pLast != nullptr) {
        mVerifier.record("spinlock.held-across-wait", std::string(what) + " while holding a spin lock taken by " +
                                                          describe(pLast->site) + "; the wait is by " + whereFor(me));
    }
}

NTSTATUS Scheduler::waitForObject(PVOID pObject, bool alertable, const LARGE_INTEGER* pTimeout) {
    Context& me = self();
    recordWaitMisuse(me, pTimeout, "KeWaitForSingleObject", DISPATCH_LEVEL);
    auto* pHeader = static_cast<DISPATCHER_HEADER*>(pObject);
    NT_ASSERT(pHeader->Type == EventNotificationObject || pHeader->Type == EventSynchronizationObject ||
              pHeader->Type == TimerNotificationObject || pHeader->Type == TimerSynchronizationObject);
    Lock lock(mMutex);
    if (readState(pHeader) != 0) {
        if (isSynchronization(pHeader)) {
            writeState(pHeader, 0);
        }
        return STATUS_SUCCESS;
    }
    if (alertable && me.alerted) {
        me.alerted = false;
        return STATUS_ALERTED;
    }
    if (pTimeout != nullptr && pTimeout->QuadPart == 0) {
        // A poll that fails lets every other ready context run first, as
        // the other processors would meanwhile, so a polling caller cannot
        // starve the one it polls for.
        yieldLocked(lock, me);
        return STATUS_TIMEOUT;
    }
    me.alertable = alertable;
    me.waitObjectType = pHeader->Type;
    NTSTATUS status = block(lock, me, WaitKind::Object, pHeader, pTimeout ? deadlineFrom(*pTimeout) : kNoDeadline);
    me.alertable = false;
    if (status == STATUS_ALERTED) {
        me.alerted = false;
    }
    return status;
}

NTSTATUS Scheduler::delayExecution(bool alertable, const LARGE_INTEGER* pInterval) {
    Context& me = self();
    NT_ASSERT(pInterval != nullptr);
    recordWaitMisuse(me, pInterval, "KeDelayExecutionThread", APC_LEVEL);
    Lock lock(mMutex);
    if (alertable && me.alerted) {
        me.alerted = false;
        return STATUS_ALERTED;
    }
    if (pInterval->QuadPart == 0) {
        yieldLocked(lock, me);
        return STATUS_SUCCESS;
    }
    me.alertable = alertable;
    NTSTATUS status = block(lock, me, WaitKind::Delay, nullptr, deadlineFrom(*pInterval));
    me.alertable = false;
    if (status == STATUS_ALERTED) {
        me.alerted = false;
    }
    return status;
}

} // namespace sim

using sim::Kernel;

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    __atomic_store_n(&Event->Header.SignalState, State ? 1 : 0, __ATOMIC_SEQ_CST);
    Event->Header.WaitListHead.Flink = &Event->Header.WaitListHead;
    Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    LONG previous = __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST);
    Kernel::current().scheduler().setEvent(Event);
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) { __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST); }

LONG KeResetEvent(PRKEVENT Event) { return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST); }

LONG KeReadStateEvent(PRKEVENT Event) { return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST); }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    return Kernel::current().scheduler().waitForObject(Object, Alertable != FALSE, Timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    return Kernel::current().scheduler().delayExecution(Alertable != FALSE, Interval);
}

} // extern "C"
