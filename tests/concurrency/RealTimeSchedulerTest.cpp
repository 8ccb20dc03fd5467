// The simulated kernel on the real clock, under ThreadSanitizer: plain real
// threads acting as processors at DISPATCH_LEVEL share a spin lock and
// interlocked counters, and nest two spin locks, DPCs queued from several threads all run and
// KeFlushQueuedDpcs waits for them, a timer's DPC wakes a waiting thread, and
// a hold point stops a real thread until released. Correctness is asserted on
// counts and results; ThreadSanitizer checks that the spin lock and the
// interlocked operations order the plain memory accesses they guard.
#include "support/KernelFixture.h"

#include <chrono>
#include <thread>
#include <vector>

using namespace txq7test;

using RealTimeKernel = RealTimeKernelTest;

namespace {

constexpr int kThreads = 4;
constexpr int kIterations = 5000;

} // namespace

TEST_F(RealTimeKernel, RealThreadsAtDispatchLevelShareASpinLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long long guarded = 0; // plain memory: only the spin lock orders it
    LONG volatile interlocked = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
                for (int i = 0; i < kIterations; ++i) {
                    KeAcquireSpinLockAtDpcLevel(&lock);
                    ++guarded;
                    KeReleaseSpinLockFromDpcLevel(&lock);
                    InterlockedIncrement(&interlocked);
                }
            });
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(guarded, kThreads * kIterations);
    EXPECT_EQ(interlocked, kThreads * kIterations);
}

// Half the threads nest an inner lock inside an outer one, half take the
// inner alone, so releases hand the inner lock over while its owner holds a
// second lock, and waiters queue behind owners of either kind.
TEST_F(RealTimeKernel, RealThreadsNestingTwoSpinLocksLoseNoUpdateOfEither) {
    KSPIN_LOCK outer;
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    long long outerGuarded = 0;
    long long innerGuarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const bool nests = t % 2 == 0;
        threads.emplace_back([&, nests] {
            for (int i = 0; i < kIterations; ++i) {
                KIRQL old;
                if (nests) {
                    KeAcquireSpinLock(&outer, &old);
                    ++outerGuarded;
                    KeAcquireSpinLockAtDpcLevel(&inner);
                    ++innerGuarded;
                    KeReleaseSpinLockFromDpcLevel(&inner);
                    KeReleaseSpinLock(&outer, old);
                } else {
                    KeAcquireSpinLock(&inner, &old);
                    ++innerGuarded;
                    KeReleaseSpinLock(&inner, old);
                }
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outerGuarded, kThreads / 2 * kIterations);
    EXPECT_EQ(innerGuarded, kThreads * kIterations);
}

TEST_F(RealTimeKernel, DpcsQueuedFromManyThreadsAllRunBeforeFlushReturns) {
    struct Counter {
        KDPC dpc;
        LONG volatile inserted = 0;
        LONG volatile ran = 0;
        static VOID routine(PKDPC, PVOID context, PVOID, PVOID) {
            InterlockedIncrement(&static_cast<Counter*>(context)->ran);
        }
    };
    std::vector<Counter> counters(kThreads);
    for (Counter& counter : counters) {
        KeInitializeDpc(&counter.dpc, &Counter::routine, &counter);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations / 10; ++i) {
                // Every thread queues every counter's DPC: inserts race.
                for (Counter& counter : counters) {
                    if (KeInsertQueueDpc(&counter.dpc, nullptr, nullptr)) {
                        InterlockedIncrement(&counter.inserted);
                    }
                }
                (void)t;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    KeFlushQueuedDpcs();
    for (Counter& counter : counters) {
        EXPECT_GT(counter.inserted, 0);
        EXPECT_EQ(counter.ran, counter.inserted);
    }
}

TEST_F(RealTimeKernel, TimerDpcWakesAWaitingThread) {
    struct Waker {
        KDPC dpc;
        KTIMER timer;
        KEVENT event;
        static VOID routine(PKDPC, PVOID context, PVOID, PVOID) {
            KeSetEvent(&static_cast<Waker*>(context)->event, 0, FALSE);
        }
    } waker;
    runMain([&] {
        KeInitializeEvent(&waker.event, SynchronizationEvent, FALSE);
        KeInitializeTimer(&waker.timer);
        KeInitializeDpc(&waker.dpc, &Waker::routine, &waker);
        KeSetTimer(&waker.timer, relativeMs(5), &waker.dpc);
        LARGE_INTEGER timeout = relativeMs(10'000);
        EXPECT_EQ(KeWaitForSingleObject(&waker.event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        // A real time-out ends no earlier than asked.
        auto before = std::chrono::steady_clock::now();
        timeout = relativeMs(20);
        EXPECT_EQ(KeWaitForSingleObject(&waker.event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
    });
    KeFlushQueuedDpcs();
}

TEST_F(RealTimeKernel, HoldPointStopsARealThreadUntilReleased) {
    LONG volatile passed = 0;
    scheduler().arm("test.real");
    runMain([&] {
        sim::ThreadId worker = scheduler().spawn("worker", [&] {
            scheduler().hold("test.real");
            InterlockedExchange(&passed, 1);
        });
        scheduler().waitUntilHeld("test.real");
        EXPECT_EQ(InterlockedCompareExchange(&passed, 0, 0), 0);
        scheduler().release("test.real");
        scheduler().join(worker);
        EXPECT_EQ(passed, 1);
    });
}
