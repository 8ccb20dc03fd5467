// Every verifier check of the scheduler, each proven by a planted misuse: a
// table of {check, what the misuse does}, each row run on a kernel of its
// own, which must end with exactly that record (plus any the row names as
// following from it) and nothing else. The legal neighbours of each misuse
// (a zero time-out at DISPATCH_LEVEL, a DPC freeing its own KDPC) are
// checked to record nothing.
#include "support/KernelFixture.h"

#include <functional>
#include <string>
#include <vector>

using namespace txq7test;

namespace {

// One row of the table. alsoRecorded names records that follow unavoidably from the same misuse; a
// record in neither place fails the row.
struct Misuse {
    const char* check;
    std::function<void(sim::Scheduler&)> plant;
    std::vector<const char*> alsoRecorded = {};
};

// Initialized again by each row that uses it, as it is shared by kernels that follow one another.
// It has static storage so that lambdas without captures can reach it.
KEVENT gSignalled;

// The event is already signalled, so a wait on it could succeed at once. What gets recorded is
// then the IRQL of the call, and no row can hang on it.
void signalledEvent() { KeInitializeEvent(&gSignalled, NotificationEvent, TRUE); }

// A time-out of 0 makes the wait a poll that cannot block; a positive one is a wait that may.
NTSTATUS waitMs(KEVENT& event, int64_t ms) {
    LARGE_INTEGER timeout = relativeMs(ms);
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

VOID emptyRoutine(PKDPC, PVOID, PVOID, PVOID) {}

// The context must be the scheduler. The routine parks while "misuse.dpc" is armed, which keeps
// the DPC running for as long as a row needs.
VOID holdingRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<sim::Scheduler*>(context)->hold("misuse.dpc");
}

// Queues pDpc on processor 1 from there, behind a function that keeps the
// processor held; returns once it is held.
void queueBehindHeldProcessor(sim::Scheduler& s, PKDPC pDpc) {
    // Armed before the function is queued, because the function can run at once and would
    // otherwise pass its hold point.
    s.arm("misuse.busy");
    s.queueOnProcessor(1, [&s, pDpc] {
        // A DPC goes to the queue of the processor that inserts it, hence the call from processor
        // 1. It cannot start until the function around it ends, so it stays queued while that is
        // held.
        KeInsertQueueDpc(pDpc, nullptr, nullptr);
        s.hold("misuse.busy");
    });
    s.waitUntilHeld("misuse.busy");
}

const Misuse kMisuses[] = {
    {"wait.irql",
     [](sim::Scheduler& s) {
         signalledEvent();
         // The IRQL is judged together with the time-out: 10 ms may block and is recorded, though
         // the event is signalled.
         s.runAtIrql(DISPATCH_LEVEL, [] { waitMs(gSignalled, 10); });
     }},
    {"wait.irql",
     [](sim::Scheduler& s) {
         signalledEvent();
         s.runAtIrql(APC_LEVEL, [] { KeWaitForSingleObject(&gSignalled, Executive, KernelMode, FALSE, nullptr); });
     }},
    {"wait.irql",
     [](sim::Scheduler& s) {
         signalledEvent();
         // A poll is legal up to DISPATCH_LEVEL; above it even a zero time-out is recorded.
         s.runAtIrql(HIGH_LEVEL, [] { waitMs(gSignalled, 0); });
     }},
    {"wait.irql",
     [](sim::Scheduler& s) {
         s.runAtIrql(DISPATCH_LEVEL, [] {
             LARGE_INTEGER interval = relativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         });
     }},
    {"wait.irql",
     [](sim::Scheduler& s) {
         // A delay is never a poll: even a zero interval gives the processor up.
         s.runAtIrql(DISPATCH_LEVEL, [] {
             LARGE_INTEGER interval = relativeMs(0);
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         });
     }},
    {"spinlock.held-across-wait",
     [](sim::Scheduler&) {
         signalledEvent();
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         // Holding the spin lock has raised the thread to DISPATCH_LEVEL, so the same wait breaks
         // the IRQL rule too. That is why the row also names wait.irql.
         waitMs(gSignalled, 10);
         KeReleaseSpinLock(&lock, old);
     },
     {"wait.irql"}},
    {"spinlock.acquired-twice",
     [](sim::Scheduler&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KIRQL again;
         KeAcquireSpinLock(&lock, &old);
         // The second acquire is recorded and then returns instead of spinning for ever. It stores
         // DISPATCH_LEVEL in again, so the releases must run in reverse: the last one restores the
         // original level.
         KeAcquireSpinLock(&lock, &again);
         KeReleaseSpinLock(&lock, again);
         KeReleaseSpinLock(&lock, old);
     }},
    {"spinlock.released-by-non-owner",
     [](sim::Scheduler& s) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         // The function runs on processor 1 while main owns the lock. Its release is refused, so
         // main's own release below is still a proper one.
         s.queueOnProcessor(1, [&] { KeReleaseSpinLockFromDpcLevel(&lock); });
         KeReleaseSpinLock(&lock, old);
     }},
    {"spinlock.released-by-non-owner",
     [](sim::Scheduler&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Nobody has taken the lock. The level passed is the one the thread already has, so no
         // IRQL record comes with it.
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
     }},
    {"spinlock.irql",
     [](sim::Scheduler&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The AtDpcLevel routines leave the IRQL alone and count on the caller to be at
         // DISPATCH_LEVEL already; this thread is at PASSIVE_LEVEL.
         KeAcquireSpinLockAtDpcLevel(&lock);
         KeReleaseSpinLockFromDpcLevel(&lock);
     }},
    {"irql.raise-below-current",
     [](sim::Scheduler& s) {
         s.runAtIrql(DISPATCH_LEVEL, [] {
             KIRQL old;
             // Raising to a level below the current one. old receives DISPATCH_LEVEL, so the
             // lowering that follows goes back to where the function began.
             KeRaiseIrql(APC_LEVEL, &old);
             KeLowerIrql(old);
         });
     }},
    {"irql.lower-above-current", [](sim::Scheduler&) { KeLowerIrql(DISPATCH_LEVEL); }, {"irql.thread-ended-raised"}},
    {"irql.thread-ended-raised",
     [](sim::Scheduler&) {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
     }},
    {"dpc.flush-irql", [](sim::Scheduler& s) { s.runAtIrql(APC_LEVEL, [] { KeFlushQueuedDpcs(); }); }},
    {"dpc.irql-changed",
     [](sim::Scheduler& s) { s.queueOnProcessor(1, [] { KeLowerIrql(PASSIVE_LEVEL); }); }},
    {"timer.freed-while-set",
     [](sim::Scheduler& s) {
         KTIMER timer;
         KeInitializeTimer(&timer);
         KeSetTimer(&timer, relativeMs(10), nullptr);
         s.onMemoryFreed(&timer, sizeof timer);
     }},
    {"timer.reinitialized-while-set",
     [](sim::Scheduler&) {
         KTIMER timer;
         KeInitializeTimer(&timer);
         KeSetTimer(&timer, relativeMs(10), nullptr);
         KeInitializeTimer(&timer);
     }},
    {"dpc.freed-while-queued",
     [](sim::Scheduler& s) {
         struct {
             ULONG before;
             KDPC dpc;
         } block;
         KeInitializeDpc(&block.dpc, emptyRoutine, nullptr);
         queueBehindHeldProcessor(s, &block.dpc);
         s.onMemoryFreed(&block, sizeof block);
         s.release("misuse.busy");
     }},
    {"dpc.reinitialized-while-queued",
     [](sim::Scheduler& s) {
         KDPC dpc;
         KeInitializeDpc(&dpc, emptyRoutine, nullptr);
         queueBehindHeldProcessor(s, &dpc);
         KeInitializeDpc(&dpc, emptyRoutine, nullptr);
         s.release("misuse.busy");
     }},
    {"dpc.freed-while-running",
     [](sim::Scheduler& s) {
         KDPC dpc;
         KeInitializeDpc(&dpc, holdingRoutine, &s);
         s.arm("misuse.dpc");
         s.queueOnProcessor(1, [&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); });
         s.waitUntilHeld("misuse.dpc");
         s.onMemoryFreed(&dpc, sizeof dpc);
         s.release("misuse.dpc");
     }},
    {"spinlock.freed-while-held",
     [](sim::Scheduler& s) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         s.onMemoryFreed(&lock, sizeof lock);
         KeLowerIrql(old);
     }},
    {"wait.object-freed",
     [](sim::Scheduler& s) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         sim::ThreadId waiter = s.spawn("waiter", [&] { waitMs(event, 10); });
         s.yield();
         s.onMemoryFreed(&event, sizeof event);
         s.join(waiter);
     }},
    {"timer.set-at-end",
     [](sim::Scheduler&) {
         static KTIMER timer;
         KeInitializeTimer(&timer);
         KeSetTimer(&timer, relativeMs(10), nullptr);
     }},
    {"spinlock.order-inversion",
     [](sim::Scheduler&) {
         // Each order once, never at the same time: no deadlock, yet the
         // two paths would deadlock on two processors.
         KSPIN_LOCK first;
         KSPIN_LOCK second;
         KeInitializeSpinLock(&first);
         KeInitializeSpinLock(&second);
         for (int round = 0; round < 2; ++round) {
             PKSPIN_LOCK pOuter = round == 0 ? &first : &second;
             PKSPIN_LOCK pInner = round == 0 ? &second : &first;
             for (int again = 0; again < 2; ++again) { // recorded once, however often seen
                 KIRQL old;
                 KeAcquireSpinLock(pOuter, &old);
                 KeAcquireSpinLockAtDpcLevel(pInner);
                 KeReleaseSpinLockFromDpcLevel(pInner);
                 KeReleaseSpinLock(pOuter, old);
             }
         }
     }},
    {"spinlock.held-at-end",
     [](sim::Scheduler& s) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         s.runAtIrql(DISPATCH_LEVEL, [] { KeAcquireSpinLockAtDpcLevel(&lock); });
     }},
};

} // namespace

TEST(SchedulerVerifier, EveryPlantedMisuseIsRecorded) {
    for (const Misuse& misuse : kMisuses) {
        SCOPED_TRACE(misuse.check);
        sim::Kernel kernel;
        sim::Kernel::Scope scope(kernel);
        // A misuse is recorded and the run carries on, so each row must still finish.
        EXPECT_EQ(kernel.scheduler().runMain([&] { misuse.plant(kernel.scheduler()); }), sim::RunResult::Finished);
        // Comes after the run, since the "at-end" checks report here, and before consume, which
        // looks for their records.
        kernel.checkLeaks();
        // consume takes the record out, so clean at the end proves that nothing beyond the named
        // records was left.
        EXPECT_TRUE(kernel.verifier().consume(misuse.check)) << kernel.verifier().report();
        for (const char* also : misuse.alsoRecorded) {
            EXPECT_TRUE(kernel.verifier().consume(also)) << also;
        }
        EXPECT_TRUE(kernel.verifier().clean()) << kernel.verifier().report();
    }
}

TEST(SchedulerVerifier, DpcQueuedAtTheEndIsRecorded) {
    // Queued from a plain thread outside any run, so no processor runs it.
    sim::Kernel kernel;
    sim::Kernel::Scope scope(kernel);
    // Static so that it outlives the kernel, which still has it queued when this function ends.
    static KDPC dpc;
    KeInitializeDpc(&dpc, emptyRoutine, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    kernel.checkLeaks();
    EXPECT_TRUE(kernel.verifier().consume("dpc.queued-at-end")) << kernel.verifier().report();
    EXPECT_TRUE(kernel.verifier().clean()) << kernel.verifier().report();
}

using SchedulerVerifierNeighbours = KernelTest;

TEST_F(SchedulerVerifierNeighbours, LegalUsesRecordNothing) {
    runMain([&] {
        signalledEvent();
        // A poll at DISPATCH_LEVEL, even under a spin lock, is allowed.
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(waitMs(gSignalled, 0), STATUS_SUCCESS);
        KeReleaseSpinLock(&lock, old);
        // A DPC routine may free the memory of its own KDPC.
        struct FreesItself {
            KDPC dpc;
            static VOID routine(PKDPC pDpc, PVOID, PVOID, PVOID) {
                sim::Kernel::current().scheduler().onMemoryFreed(pDpc, sizeof(KDPC));
            }
        } owner;
        KeInitializeDpc(&owner.dpc, &FreesItself::routine, nullptr);
        KeInsertQueueDpc(&owner.dpc, nullptr, nullptr);
        // Cancelled timers and run DPCs leave nothing behind.
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relativeMs(10), nullptr);
        KeCancelTimer(&timer);
        scheduler().onMemoryFreed(&timer, sizeof timer);
        // Nested locks in one order, however often; and a pair whose memory
        // was freed is forgotten, so new locks at the same addresses may be
        // taken the other way round.
        struct Pair {
            KSPIN_LOCK outer;
            KSPIN_LOCK inner;
        } pair;
        auto nest = [](PKSPIN_LOCK pOuter, PKSPIN_LOCK pInner) {
            KIRQL outerOld;
            KeAcquireSpinLock(pOuter, &outerOld);
            KeAcquireSpinLockAtDpcLevel(pInner);
            KeReleaseSpinLockFromDpcLevel(pInner);
            KeReleaseSpinLock(pOuter, outerOld);
        };
        KeInitializeSpinLock(&pair.outer);
        KeInitializeSpinLock(&pair.inner);
        nest(&pair.outer, &pair.inner);
        nest(&pair.outer, &pair.inner);
        scheduler().onMemoryFreed(&pair, sizeof pair);
        nest(&pair.inner, &pair.outer);
    });
}

TEST_F(SchedulerVerifierNeighbours, TimerLeftSetOnPurposeIsNotALeak) {
    static KTIMER timer;
    runMain([&] {
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relativeMs(10'000), nullptr);
    });
    // Names the timer as left on purpose. It is static because it stays set after the run, with 10
    // s still to go.
    leaveBehind(&timer);
}
