// Timers and DPCs on virtual time: when a timer's DPC runs and how often,
// what KeSetTimer, KeCancelTimer, KeInsertQueueDpc and KeRemoveQueueDpc
// return, that DPCs run at DISPATCH_LEVEL on the processor they were queued
// for and only once that processor drops below DISPATCH_LEVEL, and that
// KeFlushQueuedDpcs waits for a DPC on a processor that is held.
#include "support/KernelFixture.h"

#include <string>
#include <vector>

using namespace txq7test;

using SimulatedTimers = KernelTest;
using SimulatedDpcs = KernelTest;

namespace {

// A DPC that counts its runs and remembers when, where and at which IRQL.
struct DpcProbe {
    KDPC dpc;
    std::vector<double> runsMs;
    std::vector<ULONG> processors;
    std::vector<KIRQL> irqls;
    PVOID argument1 = nullptr;

    // The DPC stores this probe's address as its context, so a copy would still record into the
    // original. The probe has to stay in place until no timer or queue can reach its DPC.
    DpcProbe() { KeInitializeDpc(&dpc, &DpcProbe::routine, this); }

    static VOID routine(PKDPC, PVOID context, PVOID argument1, PVOID) {
        auto* probe = static_cast<DpcProbe*>(context);
        // Interrupt time counts in units of 100 ns, so 700,000 becomes 70.0 ms. This is when the
        // routine runs, which can be later than the timer's expiry. Virtual time lets the tests
        // compare these values exactly.
        probe->runsMs.push_back(double(KeQueryInterruptTime()) / 10'000.0);
        probe->processors.push_back(KeGetCurrentProcessorNumber());
        probe->irqls.push_back(KeGetCurrentIrql());
        probe->argument1 = argument1;
    }
};

void delayMs(int64_t ms) {
    LARGE_INTEGER interval = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

} // namespace

// The second set at 20 ms replaces the due time of 50 with 20 + 50 = 70. The long delay ends at
// 220, so the last set is due at 230.
TEST_F(SimulatedTimers, TimerSetAgainBeforeItFiresRunsItsDpcOnceAtTheNewTime) {
    runMain([&] {
        DpcProbe probe;
        KTIMER timer;
        KeInitializeTimer(&timer);
        EXPECT_FALSE(KeSetTimer(&timer, relativeMs(50), &probe.dpc));
        delayMs(20);
        EXPECT_TRUE(KeSetTimer(&timer, relativeMs(50), &probe.dpc)) << "the timer was pending";
        // Runs well past both 50 and 70, so a leftover first expiry would show up as an extra
        // entry in runsMs.
        delayMs(200);
        EXPECT_EQ(probe.runsMs, std::vector<double>{70.0});
        EXPECT_EQ(probe.irqls, std::vector<KIRQL>{DISPATCH_LEVEL});
        EXPECT_FALSE(KeSetTimer(&timer, relativeMs(10), &probe.dpc)) << "an expired timer is not pending";
        delayMs(20);
        EXPECT_EQ(probe.runsMs, (std::vector<double>{70.0, 230.0}));
    });
}

TEST_F(SimulatedTimers, CancelRemovesOnlyAPendingTimer) {
    runMain([&] {
        DpcProbe probe;
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relativeMs(30), &probe.dpc);
        delayMs(10);
        // At 10 ms the timer still has 20 ms to go, so the first cancel finds it pending and the
        // second finds nothing to remove.
        EXPECT_TRUE(KeCancelTimer(&timer));
        EXPECT_FALSE(KeCancelTimer(&timer));
        delayMs(100);
        EXPECT_TRUE(probe.runsMs.empty());
        // Cancelling takes the timer out without signalling it; its state is what initialization
        // left.
        EXPECT_FALSE(KeReadStateTimer(&timer));
    });
}

TEST_F(SimulatedTimers, CancelNeitherDequeuesNorWaitsForTheDpcTheExpiryQueued) {
    runMain([&] {
        DpcProbe probe;
        KTIMER timer;
        KeInitializeTimer(&timer);
        // Processor 0 (where main sets the timer) is held busy, so the
        // expiry's DPC waits in its queue.
        scheduler().arm("test.busy");
        scheduler().queueOnProcessor(0, [&] { scheduler().hold("test.busy"); });
        // The timer may be set only after processor 0 is known to be held; otherwise its DPC could
        // run at 10 ms and never be seen waiting.
        scheduler().waitUntilHeld("test.busy");
        KeSetTimer(&timer, relativeMs(10), &probe.dpc);
        // Ends 5 ms after the due time: the timer has expired, but its DPC is still queued behind
        // the held function.
        delayMs(15);
        EXPECT_FALSE(KeCancelTimer(&timer)) << "the timer already expired";
        EXPECT_TRUE(probe.runsMs.empty());
        scheduler().release("test.busy");
        // The time is 15.0 and not 10.0 because the DPC runs at the release. No delay comes before
        // this check, so the DPC must have run by the time release returns.
        EXPECT_EQ(probe.runsMs, std::vector<double>{15.0});
    });
}

// The expiry's DPC is running (held halfway on its processor): cancelling
// the periodic timer removes the next period and returns at once, without
// waiting for the routine, which goes on once released.
TEST_F(SimulatedTimers, CancelDoesNotWaitForTheRunningDpc) {
    // Two counters around the hold tell a routine that has begun from one that has returned, which
    // a single run count could not do.
    struct Held {
        KDPC dpc;
        int started = 0;
        int finished = 0;
        static VOID routine(PKDPC, PVOID pContext, PVOID, PVOID) {
            auto* pHeld = static_cast<Held*>(pContext);
            ++pHeld->started;
            // The static routine has no fixture object to call scheduler() on, so it reaches the
            // scheduler through the current kernel.
            sim::Kernel::current().scheduler().hold("test.timer-dpc");
            ++pHeld->finished;
        }
    };
    runMain([&] {
        Held held;
        KeInitializeDpc(&held.dpc, &Held::routine, &held);
        KTIMER timer;
        KeInitializeTimerEx(&timer, NotificationTimer);
        scheduler().arm("test.timer-dpc");
        // The two times differ in unit: the due time is in 100 ns units, while the period is a
        // plain count of milliseconds.
        KeSetTimerEx(&timer, relativeMs(10), 10, &held.dpc);
        scheduler().waitUntilHeld("test.timer-dpc");
        EXPECT_EQ(nowMs(), 10.0);
        EXPECT_TRUE(KeCancelTimer(&timer)) << "a periodic timer stays set while its DPC runs";
        EXPECT_EQ(held.started, 1);
        EXPECT_EQ(held.finished, 0) << "the cancel returned while the routine was still running";
        scheduler().release("test.timer-dpc");
        // Carries the clock from 10 to 60 ms, across the expiries at 20, 30, 40 and 50 that an
        // uncancelled timer would have had.
        delayMs(50);
        EXPECT_EQ(held.started, 1) << "no period after the cancel";
        EXPECT_EQ(held.finished, 1);
    });
}

TEST_F(SimulatedTimers, NegativeDueTimeIsRelativeAndPositiveIsAbsolute) {
    runMain([&] {
        // Moves the clock off zero, so that a relative time wrongly counted from the start (30)
        // differs from the right one (100 + 30 = 130).
        delayMs(100);
        DpcProbe relative;
        DpcProbe absolute;
        KTIMER relativeTimer;
        KTIMER absoluteTimer;
        KeInitializeTimer(&relativeTimer);
        KeInitializeTimer(&absoluteTimer);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        LARGE_INTEGER at;
        // 30 ms is 300,000 units of 100 ns, added to the current system time to name the same
        // instant as the relative timer's.
        at.QuadPart = now.QuadPart + 30 * 10'000;
        KeSetTimer(&absoluteTimer, at, &absolute.dpc);
        KeSetTimer(&relativeTimer, relativeMs(30), &relative.dpc);
        delayMs(100);
        EXPECT_EQ(relative.runsMs, std::vector<double>{130.0});
        EXPECT_EQ(absolute.runsMs, std::vector<double>{130.0});
        // The DPC's first argument is the low part of the expiry's system time.
        EXPECT_EQ(uintptr_t(absolute.argument1), uintptr_t(uint32_t(at.QuadPart)));
        // An absolute time already past is due at once.
        KeSetTimer(&absoluteTimer, now, &absolute.dpc);
        // The clock stands at 200 and the due time was read at 100, so the DPC is expected at 200,
        // within this short delay.
        delayMs(1);
        EXPECT_EQ(absolute.runsMs, (std::vector<double>{130.0, 200.0}));
    });
}

TEST_F(SimulatedTimers, PeriodicTimerRunsEveryPeriodUntilCancelled) {
    runMain([&] {
        DpcProbe probe;
        KTIMER timer;
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeSetTimerEx(&timer, relativeMs(10), 10, &probe.dpc);
        // Stops between the third expiry at 30 and the fourth at 40, so the expected list does not
        // depend on what happens at a shared instant.
        delayMs(35);
        EXPECT_TRUE(KeCancelTimer(&timer));
        EXPECT_EQ(probe.runsMs, (std::vector<double>{10.0, 20.0, 30.0}));
    });
}

TEST_F(SimulatedTimers, WaitOnATimerEndsWhenItExpires) {
    runMain([&] {
        KTIMER notification;
        KTIMER synchronization;
        KeInitializeTimerEx(&notification, NotificationTimer);
        KeInitializeTimerEx(&synchronization, SynchronizationTimer);
        KeSetTimer(&notification, relativeMs(25), nullptr);
        // Both timers start at 0, so the second wait, begun at 25, lasts 15 ms and ends at 40, not
        // at 65. Neither has a DPC; expiry just signals the timer.
        KeSetTimer(&synchronization, relativeMs(40), nullptr);
        EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(nowMs(), 25.0);
        EXPECT_TRUE(KeReadStateTimer(&notification)) << "a notification timer stays signalled";
        EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(nowMs(), 40.0);
        EXPECT_FALSE(KeReadStateTimer(&synchronization)) << "the wait consumed a synchronization timer";
    });
}

TEST_F(SimulatedDpcs, DpcQueuedBelowDispatchLevelRunsBeforeTheInsertReturns) {
    runMain([&] {
        DpcProbe probe;
        EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));
        // No delay comes before this check: at PASSIVE_LEVEL the insert itself lets the queue
        // drain on the current processor, and the IRQL is back to PASSIVE_LEVEL afterwards.
        EXPECT_EQ(probe.runsMs.size(), 1u);
        EXPECT_EQ(probe.irqls, std::vector<KIRQL>{DISPATCH_LEVEL});
        EXPECT_EQ(probe.processors, std::vector<ULONG>{0});
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST_F(SimulatedDpcs, DpcQueuedUnderASpinLockRunsWhenTheLockIsReleased) {
    runMain([&] {
        DpcProbe probe;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        // Taking the lock raises the IRQL to DISPATCH_LEVEL, which keeps this processor's DPC
        // queue from draining until the lock is released.
        KeAcquireSpinLock(&lock, &old);
        EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));
        // A KDPC can sit in a queue once; inserting it again while it is there returns FALSE and
        // adds no second run.
        EXPECT_FALSE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr)) << "the DPC is queued already";
        EXPECT_TRUE(probe.runsMs.empty()) << "processor 0 is at DISPATCH_LEVEL";
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(probe.runsMs.size(), 1u) << "queued twice, runs once";
        EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr)) << "it can be queued again once it ran";
    });
}

TEST_F(SimulatedDpcs, RemovedDpcNeverRuns) {
    runMain([&] {
        DpcProbe probe;
        // The raised IRQL keeps the DPC in the queue between insert and remove. At PASSIVE_LEVEL
        // it would run inside the insert, leaving nothing to remove.
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
            KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
            EXPECT_TRUE(KeRemoveQueueDpc(&probe.dpc));
            EXPECT_FALSE(KeRemoveQueueDpc(&probe.dpc));
        });
        EXPECT_TRUE(probe.runsMs.empty());
    });
}

TEST_F(SimulatedDpcs, DpcRunsOnTheProcessorItWasQueuedFrom) {
    runMain([&] {
        DpcProbe probe;
        // The second simulated thread runs on processor 1.
        sim::ThreadId second = scheduler().spawn("second", [&] {
            EXPECT_EQ(KeGetCurrentProcessorNumber(), 1u);
            KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
        });
        scheduler().join(second);
        EXPECT_EQ(probe.processors, std::vector<ULONG>{1});
        // 99 matches neither expected value, so the checks below fail if the function has not run
        // by then.
        ULONG ranOn = 99;
        KIRQL ranAt = 99;
        scheduler().queueOnProcessor(1, [&] {
            ranOn = KeGetCurrentProcessorNumber();
            ranAt = KeGetCurrentIrql();
        });
        EXPECT_EQ(ranOn, 1u);
        EXPECT_EQ(ranAt, DISPATCH_LEVEL);
    });
}

TEST_F(SimulatedDpcs, FlushReturnsOnlyWhenEveryQueuedDpcRan) {
    runMain([&] {
        DpcProbe probe;
        std::vector<std::string> order;
        scheduler().arm("test.dpc");
        // The function runs at DISPATCH_LEVEL on processor 1, so the DPC it inserts stays queued
        // there while the hold lasts.
        scheduler().queueOnProcessor(1, [&] {
            KeInsertQueueDpc(&probe.dpc, nullptr, nullptr); // queued behind this function on processor 1
            scheduler().hold("test.dpc");
        });
        scheduler().waitUntilHeld("test.dpc");
        sim::ThreadId flusher = scheduler().spawn("flusher", [&] {
            KeFlushQueuedDpcs();
            // Records whether the DPC had run at the moment the flush returned, so a flush that
            // came back early leaves a different string.
            order.push_back(probe.runsMs.empty() ? "flushed before the DPC ran" : "flushed");
        });
        // Gives the flusher time to reach the flush; without this delay an empty order could just
        // mean that the thread had not started.
        delayMs(10);
        EXPECT_TRUE(order.empty()) << "the flush must wait for the DPC behind the held processor";
        scheduler().release("test.dpc");
        scheduler().join(flusher);
        EXPECT_EQ(order, std::vector<std::string>{"flushed"});
        KeFlushQueuedDpcs(); // nothing queued: returns at once
    });
}

TEST_F(SimulatedDpcs, DeviceActionRunsAtDispatchLevelOnItsProcessorWhenDue) {
    runMain([&] {
        double ranMs = 0;
        ULONG ranOn = 99;
        KIRQL ranAt = 0;
        // Due times here are in 100 ns units, so 5 * 10'000 is 5 ms; the second argument is the
        // processor.
        scheduler().scheduleAction(5 * 10'000, 1, [&] {
            ranMs = nowMs();
            ranOn = KeGetCurrentProcessorNumber();
            ranAt = KeGetCurrentIrql();
        });
        // Due at 7 ms, inside the 10 ms delay below, so an action that survived its cancel would
        // be caught.
        uint64_t cancelled = scheduler().scheduleAction(7 * 10'000, 0, [&] { ADD_FAILURE() << "cancelled action ran"; });
        EXPECT_TRUE(scheduler().cancelAction(cancelled));
        delayMs(10);
        EXPECT_EQ(ranMs, 5.0);
        EXPECT_EQ(ranOn, 1u);
        EXPECT_EQ(ranAt, DISPATCH_LEVEL);
        EXPECT_FALSE(scheduler().cancelAction(cancelled));
    });
}

TEST_F(SimulatedTimers, TimersAndDeviceActionsDueAtOneTimeFireInTheOrderTheyWereSet) {
    // Everything is due at 10 ms on processor 0, so the DPCs and actions run
    // there in the order they fired. The periodic timer was set first, but
    // its expiry at 5 ms set it again behind the others; the re-set timer
    // went behind the ones set after it; the cancelled ones never fire.
    runMain([&] {
        std::vector<std::string> order;
        struct Logged {
            KDPC dpc;
            KTIMER timer;
            std::vector<std::string>* pOrder;
            const char* name;
            static VOID routine(PKDPC, PVOID context, PVOID, PVOID) {
                auto* self = static_cast<Logged*>(context);
                self->pOrder->push_back(self->name);
            }
            // Stores the object's own address in its DPC, so it must be called on the object in
            // its final place, after the aggregate initialization below.
            void init() {
                KeInitializeDpc(&dpc, &Logged::routine, this);
                KeInitializeTimer(&timer);
            }
        };
        Logged periodic{{}, {}, &order, "periodic"};
        Logged reset{{}, {}, &order, "reset"};
        Logged first{{}, {}, &order, "first"};
        Logged cancelled{{}, {}, &order, "cancelled"};
        Logged last{{}, {}, &order, "last"};
        for (Logged* p : {&periodic, &reset, &first, &cancelled, &last}) {
            p->init();
        }
        // The expected order holds for one queue: the timers' DPCs go to the processor that sets
        // them, and the actions name processor 0.
        ASSERT_EQ(KeGetCurrentProcessorNumber(), 0u);
        KeSetTimerEx(&periodic.timer, relativeMs(5), 5, &periodic.dpc);
        KeSetTimer(&reset.timer, relativeMs(10), &reset.dpc);
        KeSetTimer(&first.timer, relativeMs(10), &first.dpc);
        scheduler().scheduleAction(10 * 10'000, 0, [&] { order.push_back("action"); });
        uint64_t dropped = scheduler().scheduleAction(10 * 10'000, 0, [&] { order.push_back("cancelled action"); });
        KeSetTimer(&cancelled.timer, relativeMs(10), &cancelled.dpc);
        // Setting the timer again gives up its place ahead of "first" and puts it behind the
        // action, though the due time is still 10 ms.
        KeSetTimer(&reset.timer, relativeMs(10), &reset.dpc);
        KeSetTimer(&last.timer, relativeMs(10), &last.dpc);
        EXPECT_TRUE(KeCancelTimer(&cancelled.timer));
        EXPECT_TRUE(scheduler().cancelAction(dropped));
        // Ends at 11 ms, after the shared instant but before the periodic timer's third expiry at
        // 15.
        delayMs(11);
        EXPECT_TRUE(KeCancelTimer(&periodic.timer));
        // The first "periodic" is the expiry at 5 ms. The other five entries all come from 10 ms,
        // with "periodic" last because it was set again at 5, after the rest had been set at 0.
        EXPECT_EQ(order, (std::vector<std::string>{"periodic", "first", "action", "reset", "last", "periodic"}));
    });
}
