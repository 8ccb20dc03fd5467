// The kernel's core services the driver uses: IRQL, events and waits, thread
// delays, timers, DPCs, spin locks, processor queries, the system clock and
// interlocked operations. Declarations only; the simulation implements them
// (sim/kernel/Ke*.cpp). Layouts are the x64 ones and are asserted below.
//
// What the platform exposes as a macro on x64 (KeRaiseIrql over KfRaiseIrql,
// KeAcquireSpinLock over KeAcquireSpinLockRaiseToDpc) is a macro here too,
// so driver code written against these names compiles against both.
#pragma once

#include "platform/decl/Types.h"

extern "C" {

// ---------------------------------------------------------------- IRQL

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql(VOID);
KIRQL KfRaiseIrql(KIRQL NewIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// ---------------------------------------------------------------- modes, reasons

typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode = 2 } MODE;

typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage = 1,
    PageIn = 2,
    PoolAllocation = 3,
    DelayExecution = 4,
    Suspended = 5,
    UserRequest = 6,
} KWAIT_REASON;

typedef LONG KPRIORITY;

// ---------------------------------------------------------------- dispatcher objects

// The object types a dispatcher header carries in Type (the values the
// platform uses), so a wait knows whether it waits on an event or a timer.
#define EventNotificationObject 0
#define EventSynchronizationObject 1
#define TimerNotificationObject 8
#define TimerSynchronizationObject 9
#define DpcObject 19

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24, "x64 layout");

// ---------------------------------------------------------------- events

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24, "x64 layout");

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// ---------------------------------------------------------------- waits and delays

// Timeout and Interval are in 100 ns units: negative is relative to now,
// positive is an absolute system time, zero polls. A null Timeout waits
// without a limit.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---------------------------------------------------------------- DPCs

struct _KDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    SINGLE_LIST_ENTRY DpcListEntry;
    KAFFINITY ProcessorHistory;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;
static_assert(sizeof(KDPC) == 64, "x64 layout");
static_assert(offsetof(KDPC, DeferredRoutine) == 24, "x64 layout");

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
VOID KeFlushQueuedDpcs(VOID);

// ---------------------------------------------------------------- timers

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    ULONG Processor;
    LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;
static_assert(sizeof(KTIMER) == 64, "x64 layout");

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime as for waits; Period in milliseconds (0 for a one-shot timer).
// Both return TRUE when the timer was pending before the call.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------- spin locks

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------- processors and clocks

ULONG KeGetCurrentProcessorNumber(VOID);
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
// System time: 100 ns units since 1 January 1601 (UTC).
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Interrupt time: 100 ns units since the system started.
ULONGLONG KeQueryInterruptTime(VOID);

// ---------------------------------------------------------------- interlocked operations

// Full barriers, as on the platform; real atomics, so ThreadSanitizer sees
// every one of them.
//
// Not a platform export: the simulation sets this probe while a test has
// asked to stop the caller just before or just after an interlocked
// operation on a chosen address, so the window between two such operations
// (where no scheduling point lies) can be reproduced. Null otherwise.
typedef VOID (*TXQ7_INTERLOCKED_PROBE)(const volatile VOID* Target, BOOLEAN After);
extern TXQ7_INTERLOCKED_PROBE txq7InterlockedProbe;

FORCEINLINE VOID txq7ProbeInterlocked(const volatile VOID* Target, BOOLEAN After) {
    TXQ7_INTERLOCKED_PROBE probe = __atomic_load_n(&txq7InterlockedProbe, __ATOMIC_RELAXED);
    if (probe != NULL) {
        probe(Target, After);
    }
}

FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    txq7ProbeInterlocked(Addend, FALSE);
    LONG result = __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Addend, TRUE);
    return result;
}

FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    txq7ProbeInterlocked(Addend, FALSE);
    LONG result = __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Addend, TRUE);
    return result;
}

FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    txq7ProbeInterlocked(Target, FALSE);
    LONG result = __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Target, TRUE);
    return result;
}

// A load with acquire ordering: what the writer stored before its
// interlocked update of Source is visible after it. On x64 a plain load.
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    txq7ProbeInterlocked(Source, FALSE);
    LONG result = __atomic_load_n(Source, __ATOMIC_ACQUIRE);
    txq7ProbeInterlocked(Source, TRUE);
    return result;
}

FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    txq7ProbeInterlocked(Addend, FALSE);
    LONG result = __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Addend, TRUE);
    return result;
}

FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    txq7ProbeInterlocked(Destination, FALSE);
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Destination, TRUE);
    return Comperand;
}

FORCEINLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    txq7ProbeInterlocked(Destination, FALSE);
    LONG result = __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Destination, TRUE);
    return result;
}

FORCEINLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    txq7ProbeInterlocked(Destination, FALSE);
    LONG result = __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Destination, TRUE);
    return result;
}

FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    txq7ProbeInterlocked(Target, FALSE);
    PVOID result = __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Target, TRUE);
    return result;
}

FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                    PVOID Comperand) {
    txq7ProbeInterlocked(Destination, FALSE);
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    txq7ProbeInterlocked(Destination, TRUE);
    return Comperand;
}

} // extern "C"
