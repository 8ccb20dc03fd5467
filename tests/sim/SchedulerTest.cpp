// The scheduler itself on virtual time: the fixed order in which simulated
// threads hand a claim over, identical across runs; spin lock contention
// between a thread and a processor and among several waiters, locks released
// out of order, and a held lock in freed memory; hold points stopping a thread or a
// processor halfway; and runs that cannot end reported with every context's
// state instead of hanging (deadlock, virtual-time limit, step limit).
#include "support/KernelFixture.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace txq7test;

using SimulatedScheduler = KernelTest;

namespace {

// Blocks the calling thread on virtual time, so the caller must be at PASSIVE_LEVEL.
void delayMs(int64_t ms) {
    LARGE_INTEGER interval = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Labels an event with whole milliseconds since start; interrupt time counts 100 ns units, 10,000
// to a millisecond. Taking the difference lets a second run, which starts at a later clock time,
// give the same text.
std::string at(const char* what, ULONGLONG start) {
    return std::string(what) + " " + std::to_string((KeQueryInterruptTime() - start) / 10'000);
}

// Two threads poll a claim every 20 ms and each holds it twice for 30 ms:
// the log fixes who gets it when.
std::vector<std::string> pollingHandover(sim::Scheduler& scheduler) {
    std::vector<std::string> log;
    const ULONGLONG start = KeQueryInterruptTime();
    LONG volatile claim = 0;
    auto worker = [&](const char* name) {
        // The name is copied because the returned function outlives this call. The claim and the
        // log are taken by reference and live in pollingHandover, which joins both threads before
        // it returns.
        return [&, name] {
            for (int round = 0; round < 2; ++round) {
                // The exchange returns the old value: 0 means this thread has just taken the
                // claim, 1 that the other still holds it.
                while (InterlockedCompareExchange(&claim, 1, 0) != 0) {
                    delayMs(20);
                }
                log.push_back(at(name, start));
                delayMs(30);
                InterlockedExchange(&claim, 0);
                // Without this pause the worker would go round and take the claim again in the
                // same millisecond in which it gave it up.
                delayMs(1);
            }
        };
    };
    // Spawn order matters: a runs first at time 0 and finds the claim free, so b begins by
    // polling.
    sim::ThreadId a = scheduler.spawn("a", worker("a"));
    sim::ThreadId b = scheduler.spawn("b", worker("b"));
    scheduler.join(a);
    scheduler.join(b);
    return log;
}

} // namespace

TEST_F(SimulatedScheduler, PollingThreadsHandAClaimOverInAFixedOrder) {
    std::vector<std::string> first;
    runMain([&] { first = pollingHandover(scheduler()); });
    // a claims at 0 and releases at 30; b polls at 0 and 20, so a, back from
    // its 1 ms pause, takes the claim again at 31 before b's poll at 40; b
    // gets it at 80 and, after its own pause, again at 111.
    EXPECT_EQ(first, (std::vector<std::string>{"a 0", "a 31", "b 80", "b 111"}));
    // b's second claim at 111 ms, its 30 ms of holding and the final 1 ms pause make 142.
    EXPECT_EQ(nowMs(), 142.0);
    std::vector<std::string> second;
    // The clock goes on from the first run, so the times match because they are measured from each
    // run's own start.
    runMain([&] { second = pollingHandover(scheduler()); });
    EXPECT_EQ(second, first) << "the same scenario runs the same way again";
}

TEST_F(SimulatedScheduler, ThreadsSharingATimeRunInTheOrderTheirWaitsBegan) {
    runMain([&] {
        std::vector<std::string> log;
        for (const char* name : {"x", "y", "z"}) {
            // name is captured by copy, since the loop variable has moved on by the time the
            // thread runs.
            scheduler().spawn(name, [&, name] {
                delayMs(10);
                log.push_back(name);
            });
        }
        // Main's 20 ms outlast the threads' 10 ms, so they have finished with log before it is
        // read and before it goes away.
        delayMs(20);
        EXPECT_EQ(log, (std::vector<std::string>{"x", "y", "z"}));
    });
}

TEST_F(SimulatedScheduler, ContendedSpinLockGoesToTheWaiterWhenReleased) {
    runMain([&] {
        std::vector<std::string> log;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // Processor 1 starts at once and spins, because main holds the lock. Main carries on while
        // it does.
        scheduler().queueOnProcessor(1, [&] {
            KeAcquireSpinLockAtDpcLevel(&lock);
            log.push_back("processor 1 has the lock");
            KeReleaseSpinLockFromDpcLevel(&lock);
        });
        log.push_back("main releases");
        KeReleaseSpinLock(&lock, old);
        // Nothing waits between the release and this check: the waiter gets the lock and runs as
        // part of the release.
        EXPECT_EQ(log, (std::vector<std::string>{"main releases", "processor 1 has the lock"}));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST_F(SimulatedScheduler, ContendedSpinLockGoesToItsWaitersInTheOrderTheyArrived) {
    runMain([&] {
        std::vector<std::string> log;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        std::vector<sim::ThreadId> waiters;
        for (const char* name : {"a", "b", "c"}) {
            waiters.push_back(scheduler().spawn(name, [&log, &lock, name] {
                KIRQL oldIrql;
                KeAcquireSpinLock(&lock, &oldIrql);
                log.push_back(name);
                KeReleaseSpinLock(&lock, oldIrql);
            }));
            scheduler().settle(); // it spins on the lock before the next one starts
        }
        log.push_back("main releases");
        KeReleaseSpinLock(&lock, old);
        for (sim::ThreadId waiter : waiters) {
            scheduler().join(waiter);
        }
        // Each release with others still waiting hands the lock on; the last
        // one leaves it free for an uncontended taker.
        EXPECT_EQ(log, (std::vector<std::string>{"main releases", "a", "b", "c"}));
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    });
}

TEST_F(SimulatedScheduler, ThreadOfAnEarlierRunIsGoneYetStillNamedByTheTimerItLeftSet) {
    // A run's ended threads are let go when it ends; what they set still
    // names them (under AddressSanitizer a report that read the gone thread
    // would fail here), and joining or alerting one is harmless.
    static KTIMER timer;
    sim::ThreadId setter = 0;
    runMain([&] {
        setter = scheduler().spawn("setter", [] {
            KeInitializeTimer(&timer);
            KeSetTimer(&timer, relativeMs(10'000), nullptr);
        });
        scheduler().join(setter);
    });
    runMain([&] {
        scheduler().join(setter);
        scheduler().alert(setter);
    });
    kernel().checkLeaks();
    EXPECT_NE(verifier().report().find("set by thread 'setter'"), std::string::npos) << verifier().report();
    EXPECT_TRUE(verifier().consume("timer.set-at-end"));
}

TEST_F(SimulatedScheduler, SpinLocksTakenHandOverHandNeverRunOutOfRoomForTheirOwner) {
    runMain([&] {
        std::vector<KSPIN_LOCK> locks(100);
        for (KSPIN_LOCK& lock : locks) {
            KeInitializeSpinLock(&lock);
        }
        // Each release is of the older of two held locks, never the last taken.
        KIRQL old;
        KeAcquireSpinLock(&locks[0], &old);
        for (size_t i = 1; i < locks.size(); ++i) {
            // The IRQL is already at DISPATCH_LEVEL from the first acquire, so the steps in
            // between use the routines that leave it alone. The first lock's old level is kept for
            // the last release.
            KeAcquireSpinLockAtDpcLevel(&locks[i]);
            // At most two locks are held at a time. If the owner's bookkeeping dropped an entry
            // just for the lock taken last, a hundred steps would pile up stale ones.
            KeReleaseSpinLockFromDpcLevel(&locks[i - 1]);
        }
        KeReleaseSpinLock(&locks.back(), old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST_F(SimulatedScheduler, SpinLockFreedWhileHeldIsForgottenAndItsReleaseTouchesNoFreedMemory) {
    runMain([&] {
        constexpr ULONG kTag = 0x6b636f4cu;
        // The lock lives in the simulated pool rather than on the stack, so that a touch after the
        // free can be noticed.
        auto* pLock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), kTag));
        ASSERT_NE(pLock, nullptr);
        KeInitializeSpinLock(pLock);
        KIRQL old;
        KeAcquireSpinLock(pLock, &old);
        ExFreePoolWithTag(pLock, kTag);
        expectVerifierRecord("spinlock.freed-while-held");
        // The release reads nothing of the freed block (AddressSanitizer) and
        // writes nothing into it (the pool's check of freed memory).
        KeReleaseSpinLock(pLock, old);
        // The earlier record has been consumed, so the one left comes from the release. To the
        // scheduler the freed lock has no owner any more.
        const std::vector<sim::VerifierRecord> records = verifier().records();
        ASSERT_EQ(records.size(), 1u) << verifier().report();
        EXPECT_EQ(records[0].check, "spinlock.released-by-non-owner");
        EXPECT_NE(records[0].message.find("a spin lock nobody holds"), std::string::npos) << records[0].message;
        // The records were read directly instead of through expectVerifierRecord, so they have to
        // be cleared by hand.
        verifier().clear();
        // Even a refused release restores the caller's IRQL.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST_F(SimulatedScheduler, HoldPointStopsAThreadHalfwayUntilReleased) {
    runMain([&] {
        std::vector<std::string> log;
        scheduler().arm("test.halfway");
        sim::ThreadId worker = scheduler().spawn("worker", [&] {
            log.push_back("worker starts");
            scheduler().hold("test.halfway");
            log.push_back("worker finishes");
            scheduler().hold("test.halfway"); // armed once: passes
        });
        // Lets the worker run until it stands at the hold point, so what follows is sure to happen
        // in the middle of its work.
        scheduler().waitUntilHeld("test.halfway");
        EXPECT_TRUE(scheduler().isHeld("test.halfway"));
        delayMs(100); // time passes; the worker stays where it is
        log.push_back("main works while the worker is halfway");
        EXPECT_TRUE(scheduler().release("test.halfway"));
        // A second release finds nobody held and says so by returning false.
        EXPECT_FALSE(scheduler().release("test.halfway"));
        scheduler().join(worker);
        EXPECT_EQ(log, (std::vector<std::string>{"worker starts", "main works while the worker is halfway",
                                                 "worker finishes"}));
    });
}

// Between two interlocked operations there is no scheduling point, so only an
// interlocked hold can put another party's work into that window.
TEST_F(SimulatedScheduler, InterlockedHoldStopsTheCallerAtTheChosenOperation) {
    runMain([&] {
        LONG volatile gate = 0;
        LONG volatile other = 0;
        LONG seenByMain = -1;
        // The last argument is the number of operations on the address to let pass. With 1, the
        // first increment goes by and the worker stops right after the second.
        scheduler().armInterlocked(&gate, sim::Scheduler::Edge::After, "test.gate", 1);
        // Three operations pass: the worker's two increments and main's ReadAcquire. The fourth,
        // the exchange, is held before it takes effect. Adding or removing an interlocked access
        // to gate moves the hold.
        scheduler().armInterlocked(&gate, sim::Scheduler::Edge::Before, "test.gate-before", 3);
        sim::ThreadId worker = scheduler().spawn("worker", [&] {
            InterlockedIncrement(&other); // another address: passes
            InterlockedIncrement(&gate);  // skipped
            InterlockedIncrement(&gate);  // held just after it
            InterlockedExchange(&gate, 10); // before-arm, skip 3 reached here: held before it
        });
        scheduler().waitUntilHeld("test.gate");
        seenByMain = ReadAcquire(&gate); // main's own operation counts toward the before-arm
        EXPECT_EQ(seenByMain, 2);
        EXPECT_EQ(ReadAcquire(&other), 1);
        EXPECT_TRUE(scheduler().release("test.gate"));
        scheduler().waitUntilHeld("test.gate-before");
        // Still 2, which shows that the worker stands before the exchange and not after it.
        EXPECT_EQ(gate, 2);
        EXPECT_TRUE(scheduler().release("test.gate-before"));
        scheduler().join(worker);
        EXPECT_EQ(gate, 10);
    });
}

TEST_F(SimulatedScheduler, HeldProcessorRunsNothingElseUntilReleased) {
    runMain([&] {
        std::vector<std::string> log;
        scheduler().arm("test.completion");
        scheduler().queueOnProcessor(1, [&] {
            log.push_back("completion starts");
            scheduler().hold("test.completion");
            log.push_back("completion ends");
        });
        scheduler().waitUntilHeld("test.completion");
        // Processor 1 is held in the middle of a function, so this waits in its queue.
        scheduler().queueOnProcessor(1, [&] { log.push_back("next work on processor 1"); });
        // Runs at once, although main is a thread: work queued on a processor goes ahead of
        // threads.
        scheduler().queueOnProcessor(0, [&] { log.push_back("work on processor 0"); });
        scheduler().release("test.completion");
        // By the time release has returned, processor 1 has finished the held function and the
        // work queued behind it.
        EXPECT_EQ(log, (std::vector<std::string>{"completion starts", "work on processor 0", "completion ends",
                                                 "next work on processor 1"}));
    });
}

TEST_F(SimulatedScheduler, SettleLetsEverythingRunAsFarAsItCanWithoutMovingTheClock) {
    runMain([&] {
        std::vector<std::string> log;
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        scheduler().spawn("chain", [&] {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            // The function runs on processor 1 before this call returns, which puts its line in
            // the log ahead of the thread's own.
            scheduler().queueOnProcessor(1, [&] { log.push_back("DPC after the wake"); });
            log.push_back("thread woke");
            delayMs(5);
            log.push_back("thread after its delay");
        });
        // Gives the thread time to reach its wait, so that KeSetEvent wakes it instead of finding
        // nobody there.
        delayMs(1);
        KeSetEvent(&go, 0, FALSE);
        EXPECT_TRUE(log.empty()) << "the woken thread waits for main to block";
        // Runs what is ready until nothing can go on without the clock: the thread stops in its 5
        // ms delay, so its third line is missing and the time is still 1 ms.
        scheduler().settle();
        EXPECT_EQ(log, (std::vector<std::string>{"DPC after the wake", "thread woke"}));
        EXPECT_EQ(nowMs(), 1.0);
        // Takes the clock past the thread's delay, which also lets it finish before log and go
        // leave the scope.
        delayMs(10);
        EXPECT_EQ(log.size(), 3u);
    });
}

TEST_F(SimulatedScheduler, RunAtIrqlRaisesForTheFunctionOnly) {
    runMain([&] {
        KIRQL inside = 0;
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { inside = KeGetCurrentIrql(); });
        EXPECT_EQ(inside, DISPATCH_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
        EXPECT_EQ(old, PASSIVE_LEVEL);
        // The call returns the level before it, APC_LEVEL, while old still holds PASSIVE_LEVEL
        // from the first raise. One lowering to old therefore undoes both.
        EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
        KeLowerIrql(old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

TEST_F(SimulatedScheduler, DeadlockIsReportedWithEveryThreadsWait) {
    // Both events are declared outside the run, since the threads that wait on them are still
    // waiting when it ends and its report is read.
    KEVENT never;
    KEVENT alsoNever;
    // Neither wait has a time-out and no timer is set, so moving the clock could not help; the run
    // ends as a deadlock instead of at the time limit.
    runMainExpecting(sim::RunResult::Deadlock, [&] {
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeInitializeEvent(&alsoNever, SynchronizationEvent, FALSE);
        scheduler().spawn("pnp", [&] { KeWaitForSingleObject(&alsoNever, Executive, KernelMode, FALSE, nullptr); });
        // A thread that has already ended, to prove that the report lists it too and not just
        // those that are stuck.
        scheduler().spawn("done", [] {});
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    std::vector<sim::VerifierRecord> records = verifier().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].check, "scheduler.deadlock");
    const std::string& message = records[0].message;
    EXPECT_NE(message.find("thread 'main' (IRQL 0) waits for notification event"), std::string::npos) << message;
    EXPECT_NE(message.find("thread 'pnp' (IRQL 0) waits for synchronization event"), std::string::npos) << message;
    EXPECT_NE(message.find("without a time-out"), std::string::npos) << message;
    EXPECT_NE(message.find("thread 'done' (IRQL 0) ended"), std::string::npos) << message;
    EXPECT_NE(message.find("processor 1 (IRQL 2) is idle"), std::string::npos) << message;
    verifier().clear();
}

TEST_F(SimulatedScheduler, LocksTakenInOppositeOrdersAreReportedAsADeadlock) {
    static KSPIN_LOCK adapterLock;
    static KSPIN_LOCK arrayLock;
    runMainExpecting(sim::RunResult::Deadlock, [&] {
        KeInitializeSpinLock(&adapterLock);
        KeInitializeSpinLock(&arrayLock);
        scheduler().arm("test.between-locks");
        scheduler().queueOnProcessor(1, [&] {
            KeAcquireSpinLockAtDpcLevel(&arrayLock);
            scheduler().hold("test.between-locks");
            KeAcquireSpinLockAtDpcLevel(&adapterLock);
        });
        scheduler().waitUntilHeld("test.between-locks");
        KIRQL old;
        KeAcquireSpinLock(&adapterLock, &old);
        scheduler().release("test.between-locks");
        KeAcquireSpinLock(&arrayLock, &old);
    });
    // The second order is an inversion as soon as it is tried.
    expectVerifierRecord("spinlock.order-inversion");
    std::vector<sim::VerifierRecord> records = verifier().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].check, "scheduler.deadlock");
    EXPECT_NE(records[0].message.find("thread 'main' (IRQL 2) spins on spin lock"), std::string::npos)
        << records[0].message;
    EXPECT_NE(records[0].message.find("held by processor 1"), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find("processor 1 (IRQL 2) spins on spin lock"), std::string::npos)
        << records[0].message;
    EXPECT_NE(records[0].message.find("held by main"), std::string::npos) << records[0].message;
    verifier().clear();
    // Both stay held: the leak check names them too.
    expectVerifierRecordAtEnd("spinlock.held-at-end");
    expectVerifierRecordAtEnd("spinlock.held-at-end");
}

class SimulatedSchedulerLimits : public KernelTest {
protected:
    // Small limits, so that runs without an end are cut off quickly. They must stay above what one
    // legal run here uses, 900 ms and 4000 yields.
    sim::KernelOptions kernelOptions() const override {
        sim::KernelOptions options;
        options.virtualTimeLimit100ns = 10'000'000; // 1 s
        options.stepLimit = 10'000;
        return options;
    }
};

TEST_F(SimulatedSchedulerLimits, ThreadThatDelaysForEverEndsAtTheTimeLimit) {
    runMainExpecting(sim::RunResult::TimeLimit, [&] {
        for (;;) {
            delayMs(100);
        }
    });
    expectVerifierRecord("scheduler.time-limit");
    // The clock stops on the limit itself, at the end of the tenth delay.
    EXPECT_EQ(nowMs(), 1000.0);
}

// A retry timer whose DPC sets it again each time, while a thread waits for
// a result that never comes: the clock always has something due, so only
// the time limit ends the run.
TEST_F(SimulatedSchedulerLimits, TimerThatReArmsForEverEndsAtTheTimeLimit) {
    struct Retry {
        KTIMER timer;
        KDPC dpc;
        int runs = 0;
        // A static member, as a DPC routine takes no object; the Retry comes in through the
        // context given to KeInitializeDpc.
        static VOID routine(PKDPC, PVOID pContext, PVOID, PVOID) {
            auto* pRetry = static_cast<Retry*>(pContext);
            ++pRetry->runs;
            // The timer has expired and is no longer set when its DPC runs, so it can be set again
            // here, 50 ms from now.
            KeSetTimer(&pRetry->timer, relativeMs(50), &pRetry->dpc);
        }
    };
    // Static, because the timer is still set when the run is cut off and refers to the DPC in the
    // same object.
    static Retry retry;
    static KEVENT never;
    runMainExpecting(sim::RunResult::TimeLimit, [&] {
        KeInitializeTimer(&retry.timer);
        KeInitializeDpc(&retry.dpc, &Retry::routine, &retry);
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeSetTimer(&retry.timer, relativeMs(50), &retry.dpc);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    std::vector<sim::VerifierRecord> records = verifier().records();
    ASSERT_EQ(records.size(), 1u) << verifier().report();
    EXPECT_EQ(records[0].check, "scheduler.time-limit");
    EXPECT_NE(records[0].message.find("thread 'main'"), std::string::npos) << records[0].message;
    verifier().clear();
    EXPECT_EQ(nowMs(), 1000.0);
    EXPECT_EQ(retry.runs, 20); // at 50, 100, ... 1000 ms: what is due at the limit still runs
    // The last DPC run has set the timer once more, so it has to be named as left on purpose.
    leaveBehind(&retry.timer);
}

TEST_F(SimulatedSchedulerLimits, LivelockEndsAtTheStepLimit) {
    runMainExpecting(sim::RunResult::StepLimit, [&] {
        for (;;) {
            // A yield leaves the clock where it is, so the time limit would never come into reach
            // and the steps have to be counted.
            scheduler().yield();
        }
    });
    std::vector<sim::VerifierRecord> records = verifier().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].check, "scheduler.step-limit");
    EXPECT_NE(records[0].message.find("thread 'main' (IRQL 0) is ready"), std::string::npos) << records[0].message;
    verifier().clear();
}

TEST_F(SimulatedSchedulerLimits, EachRunHasItsOwnLimits) {
    // Three runs add up to 2700 ms and 12,000 yields, beyond both limits of 1000 ms and 10,000
    // steps. They can finish only if each run counts from its own start.
    for (int run = 0; run < 3; ++run) {
        runMain([&] {
            delayMs(900);
            for (int i = 0; i < 4000; ++i) {
                scheduler().yield();
            }
        });
    }
    EXPECT_EQ(nowMs(), 2700.0);
}

// The number of simulated processors is an option: threads spread over them
// in spawn order, each processor runs the DPCs queued on it at
// DISPATCH_LEVEL, and a single processor runs everything.
TEST(SimulatedProcessors, CountIsSettableAndThreadsAndDpcsSpreadOverThem) {
    struct Case {
        unsigned processors;
        // Threads are dealt out in turn, starting with main on processor 0: with three processors
        // the fourth thread is back on 0.
        std::vector<ULONG> threadProcessors; // of main and three spawned threads
    };
    const Case kCases[] = {
        {1, {0, 0, 0, 0}},
        {2, {0, 1, 0, 1}},
        {3, {0, 1, 2, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.processors << " processors");
        sim::KernelOptions options;
        options.processors = c.processors;
        sim::Kernel kernel(options);
        sim::Kernel::Scope scope(kernel);
        EXPECT_EQ(kernel.scheduler().processorCount(), c.processors);
        // 99 is a processor number that no case has, so a thread that did not run would show.
        std::vector<ULONG> threadProcessors(4, 99);
        std::vector<ULONG> dpcProcessors;
        std::vector<KIRQL> dpcIrqls;
        // What a DPC needs to report where it ran: its context points to the probe, and the probe
        // to the shared result lists.
        struct Probe {
            KDPC dpc;
            std::vector<ULONG>* pProcessors;
            std::vector<KIRQL>* pIrqls;
        };
        // Sized once and not grown afterwards. Growing would move the KDPC objects and the
        // contexts that point to them.
        std::vector<Probe> probes(4);
        auto routine = [](PKDPC, PVOID pContext, PVOID, PVOID) {
            auto* pProbe = static_cast<Probe*>(pContext);
            pProbe->pProcessors->push_back(KeGetCurrentProcessorNumber());
            pProbe->pIrqls->push_back(KeGetCurrentIrql());
        };
        // Each thread fills its own probe completely before it queues the DPC, because the routine
        // may run at once.
        auto body = [&](size_t index) {
            threadProcessors[index] = KeGetCurrentProcessorNumber();
            probes[index].pProcessors = &dpcProcessors;
            probes[index].pIrqls = &dpcIrqls;
            KeInitializeDpc(&probes[index].dpc, routine, &probes[index]);
            KeInsertQueueDpc(&probes[index].dpc, nullptr, nullptr);
        };
        sim::RunResult result = kernel.scheduler().runMain([&] {
            std::vector<sim::ThreadId> threads;
            for (size_t index = 1; index < 4; ++index) {
                threads.push_back(kernel.scheduler().spawn("worker", [&, index] { body(index); }));
            }
            body(0);
            for (sim::ThreadId thread : threads) {
                kernel.scheduler().join(thread);
            }
            ULONG ranOn = 99;
            kernel.scheduler().queueOnProcessor(c.processors - 1, [&] { ranOn = KeGetCurrentProcessorNumber(); });
            // Read straight after queueing: the function has already run, even when its processor
            // is the one main is on.
            EXPECT_EQ(ranOn, c.processors - 1);
        });
        EXPECT_EQ(result, sim::RunResult::Finished) << kernel.verifier().report();
        EXPECT_EQ(threadProcessors, c.threadProcessors);
        // The test does not fix the order in which the DPCs ran, so both lists are sorted and just
        // the number per processor is compared.
        std::vector<ULONG> sortedDpcs = dpcProcessors;
        std::vector<ULONG> sortedThreads = c.threadProcessors;
        std::sort(sortedDpcs.begin(), sortedDpcs.end());
        std::sort(sortedThreads.begin(), sortedThreads.end());
        EXPECT_EQ(sortedDpcs, sortedThreads) << "each DPC runs on the processor of the thread that queued it";
        EXPECT_EQ(dpcIrqls, std::vector<KIRQL>(4, DISPATCH_LEVEL));
        // This test builds its kernels itself, without the fixture, and so has to make the end
        // check on its own.
        kernel.checkLeaks();
        EXPECT_TRUE(kernel.verifier().clean()) << kernel.verifier().report();
    }
}
