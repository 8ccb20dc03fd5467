// The scheduler of the simulated kernel: simulated threads and processors,
// IRQL, the clock, events and waits, timers, DPCs, spin locks and hold points.
// The Ke* platform functions (sim/kernel/Ke*.cpp) are thin wrappers over it.
//
// Two clocks (KernelOptions::clock):
//
// Virtual time (default). Deterministic. Every simulated thread and every
// simulated processor is a real thread, but a baton lets exactly one of them
// run at a time; it changes hands only at scheduling points (waits, delays,
// KeInsertQueueDpc, KeSetTimer, KeSetEvent, KeLowerIrql, spin lock release
// or contention, KeStallExecutionProcessor, queueOnProcessor, release of a
// hold, schedulingPoint()). At each one the scheduler
// picks, in this fixed order:
//   1. an idle processor with queued work, lowest number first, unless a
//      thread running on it is at DISPATCH_LEVEL or above (a DPC queued below
//      DISPATCH_LEVEL therefore runs before KeInsertQueueDpc returns, and one
//      queued under a spin lock runs when the lock is released);
//   2. a processor that was interrupted in the middle of its work;
//   3. the ready thread that became ready first (a thread that only passed a
//      scheduling point resumes before any other thread).
// A thread lets other threads run only when it blocks, or when it polls (a
// zero time-out or interval) or yields, which puts it behind them. A
// handover costs a few microseconds of wall time (two real threads meet on
// a condition variable; see bench/SchedulerBench.cpp). Time moves
// only when nothing is ready: the clock jumps to the earliest due timer,
// device action or wait time-out, and they fire in the order they were set.
// If nothing is due while a thread still waits, the run ends with a
// "scheduler.deadlock" verifier record listing every thread's wait; running
// past KernelOptions::virtualTimeLimit100ns or stepLimit ends it likewise.
// Seeded interleavings (KernelOptions::interleave): at each step the next
// runner is drawn from the seed among those that may legally go next, per
// processor: a processor interrupted in its work, else the ready threads on
// it at DISPATCH_LEVEL or above (a raised processor keeps its place), else
// the processor if it has queued work and is not masked (DPCs before
// threads), else its ready threads. Time moves, and settling threads go on,
// as in the fixed order. Each run draws once how often a step keeps the
// context that ran last when that one may go on (never: a fair draw at every
// step; or mostly, so a context let in runs a stretch of its own), and every
// interlocked operation (InterlockedXxx, ReadAcquire) is a scheduling point
// too, there only: the fixed order never stops at one.
// Thread n (0 for the first spawned) runs on processor n % processors;
// timer DPCs run on the processor that set the timer.
// Timers, device actions and wait time-outs wait in one queue by due time
// and ready threads in one by readySeq, so finding the next costs no scan
// of everything pending; the contexts of threads that ended are let go when
// their run is over (what they set or queued still names them).
//
// Real time. Threads and processors run in parallel on real threads; a clock
// thread fires timers and device actions on the real clock. Plain real
// threads may call every platform function too (a stress test's threads act
// as processors by raising their IRQL with runAtIrql()).
//
// Hold points: simulation code marks sites where a test may stop a simulated
// thread or processor halfway through an operation (hold("usb.submit")). A
// test arms a site, runs until something is held there, does other work and
// then releases it, so "A stops while B is halfway" cases are reproducible:
//
//   scheduler.arm("usb.submit");
//   ... start the operation on another thread or processor ...
//   scheduler.waitUntilHeld("usb.submit");
//   ... do B's work ...
//   scheduler.release("usb.submit");
//
// Verifier checks recorded here (each names the context, IRQL, virtual time
// and calling code of the misuse and of where the object was set or taken):
//   wait.irql                    a wait or delay with a non-zero time-out above
//                                PASSIVE_LEVEL, any wait above DISPATCH_LEVEL,
//                                or any delay at DISPATCH_LEVEL or above
//   spinlock.acquired-twice      by its owner
//   spinlock.released-by-non-owner  (or a lock nobody holds)
//   spinlock.held-across-wait    a wait with a non-zero time-out under a lock
//   spinlock.irql                KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL
//   spinlock.order-inversion     two spin locks taken, each while the other was
//                                held, in two places (SchedulerLockOrder.cpp)
//   timer.freed-while-set, dpc.freed-while-queued, dpc.freed-while-running,
//   spinlock.freed-while-held, wait.object-freed   (from onMemoryFreed)
//   timer.reinitialized-while-set, dpc.reinitialized-while-queued
//   irql.raise-below-current, irql.lower-above-current, irql.thread-ended-raised
//   dpc.irql-changed             a DPC returned at another IRQL
//   dpc.flush-irql               KeFlushQueuedDpcs above PASSIVE_LEVEL
//   timer.set-at-end, dpc.queued-at-end, spinlock.held-at-end  (checkLeaks;
//                                Verifier::allowLeak exempts an object)
//   scheduler.deadlock, scheduler.time-limit, scheduler.step-limit
#pragma once

#include "sim/kernel/SchedulerTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace sim {

class Kernel;
class Verifier;

enum class RunResult {
    Finished,  // every simulated thread ended and no DPC or function is queued
    Deadlock,  // something waits and nothing can satisfy it
    TimeLimit, // virtual time ran past the run's limit
    StepLimit, // the run took more scheduling decisions than its limit
};
const char* toString(RunResult result);

using ThreadId = uint32_t;

class Scheduler {
public:
    explicit Scheduler(Kernel& kernel);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // ---- interface to the other parts of the simulated kernel

    // The IRQL of the calling simulated thread, processor or real thread.
    uint8_t currentIrql() const;

    // A point where the scheduler may let another simulated thread or
    // processor run (IofCallDriver into a lower driver, for example).
    void schedulingPoint();

    // The clock, in 100 ns units since the run began.
    uint64_t now100ns() const;

    // Called by the pool before a block goes back: records a misuse if the
    // range holds a set KTIMER, a queued or running KDPC or a held spin lock,
    // and forgets them so the simulation never touches the freed memory.
    void onMemoryFreed(const void* base, size_t bytes);

    // Who and when, for verifier records: "thread 'pnp' (IRQL 0) at 12.345 ms".
    std::string whereAmI() const;

    // Records timers still set, DPCs or functions still queued and spin
    // locks still held.
    void checkLeaks();

    // ---- threads and runs

    // Creates a simulated PASSIVE_LEVEL thread; it starts at the next run (or
    // at once in real time, or when the caller next blocks within a run).
    ThreadId spawn(std::string name, std::function<void()> body);

    // Called by the run's owner (a test fixture or txq7sim, never a simulated
    // thread): runs until every simulated thread ended and no DPC or function
    // is queued. Timers and device actions still pending then are left (the
    // leak check reports set timers). With drain set, time keeps advancing
    // until no timer or device action is left either.
    RunResult run(bool drain = false);

    // spawn("main", body), then run().
    RunResult runMain(std::function<void()> body);

    // From a simulated thread: waits until the thread ended.
    void join(ThreadId thread);

    // Alerts a thread: its alertable wait or delay (now or the next one)
    // returns STATUS_ALERTED.
    void alert(ThreadId thread);

    // The calling simulated thread (0 when the caller is none).
    ThreadId currentThread() const;

    // Lets every other ready thread run before the caller continues.
    void yield();

    // From a simulated thread: returns once every other thread is blocked and
    // every processor idle, before the clock moves on (virtual time): what
    // the caller started has run as far as it can at this instant. In real
    // time it only yields.
    void settle();

    // ---- IRQL and processors

    // Runs fn on the calling thread at irql (at or above the current IRQL)
    // and returns to the previous IRQL, which is a scheduling point.
    void runAtIrql(uint8_t irql, const std::function<void()>& fn);

    // Queues fn to run at DISPATCH_LEVEL on a processor, after what is queued
    // there already. A scheduling point.
    void queueOnProcessor(unsigned processor, std::function<void()> fn);

    // A device action: fn runs at DISPATCH_LEVEL on the processor once the
    // clock reaches at100ns. Returns an id for cancelAction().
    uint64_t scheduleAction(uint64_t at100ns, unsigned processor, std::function<void()> fn);
    // Removes an action that has not become due; false if it had or is unknown.
    bool cancelAction(uint64_t actionId);

    unsigned processorCount() const { return mProcessorCount; }
    unsigned currentProcessor() const;

    // ---- hold points

    // Called by simulation code at a named site: parks the caller there when
    // the site is armed, until a test releases it.
    void hold(const char* site);
    // The next `count` arrivals at site are held.
    void arm(const std::string& site, unsigned count = 1);
    void disarm(const std::string& site);
    // From a simulated thread: blocks until something is held at site.
    void waitUntilHeld(const std::string& site);
    bool isHeld(const std::string& site) const;
    // Lets the first context held at site go on; false if none was held.
    bool release(const std::string& site);

    // Interlocked hold points, for windows no scheduling point reaches: the
    // next interlocked operation (InterlockedXxx, ReadAcquire) on target,
    // after `skip` others on it, holds its caller at site, just before the
    // operation or just after it. Then waitUntilHeld and release as above.
    enum class Edge { Before, After };
    void armInterlocked(const volatile void* target, Edge edge, const std::string& site, unsigned skip = 0);
    // Called through the platform's interlocked probe: the interlocked holds,
    // and with seeded interleavings a scheduling point before each operation.
    void onInterlocked(const volatile void* target, bool after);

    // ---- the platform functions' bodies (sim/kernel/Ke*.cpp)

    KIRQL raiseIrql(KIRQL irql);
    void lowerIrql(KIRQL irql);

    void setEvent(PRKEVENT pEvent);
    NTSTATUS waitForObject(PVOID pObject, bool alertable, const LARGE_INTEGER* pTimeout);
    NTSTATUS delayExecution(bool alertable, const LARGE_INTEGER* pInterval);

    void initializeTimer(PKTIMER pTimer, TIMER_TYPE type);
    bool setTimer(PKTIMER pTimer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC pDpc, const void* pCaller);
    bool cancelTimer(PKTIMER pTimer);

    void initializeDpc(PRKDPC pDpc);
    bool insertDpc(PRKDPC pDpc, PVOID argument1, PVOID argument2, const void* pCaller);
    bool removeQueuedDpc(PRKDPC pDpc);
    void flushDpcs();

    KIRQL acquireSpinLock(PKSPIN_LOCK pLock, bool raise, const void* pCaller);
    void releaseSpinLock(PKSPIN_LOCK pLock, KIRQL newIrql, bool lower);

    void stallProcessor(ULONG microseconds);

    // System time of the run's start, in 100 ns units since 1601: fixed in
    // virtual time, so runs repeat exactly.
    static constexpr uint64_t kSystemTimeBase100ns = 134'124'480'000'000'000ull; // 2026-01-01

private:
    using Lock = std::unique_lock<std::mutex>;

    Context& self() const {
        const CurrentContext& current = tCurrentContext;
        if (current.generation == mGeneration && current.pContext != nullptr) [[likely]] {
            return *current.pContext;
        }
        return foreignContext();
    }
    // The bodies behind lowerIrql and schedulingPoint, for a caller that
    // knows its context already.
    void lowerIrql(Context& me, KIRQL irql);
    [[gnu::cold, gnu::noinline]] void recordLowerAboveCurrent(const Context& me, KIRQL irql);
    void schedulingPoint(Context& me);
    void bindToThisThread(Context& context) const;
    static void installInterlockedProbe();
    const ContextIdentity* identityFor(ContextKind kind, const std::string& name) const; // mutex held
    void freeEndedThreads(); // mutex held
    Context& foreignContext() const;
    Context& processor(unsigned n) const { return *mpCore->contexts[n]; }
    Context* findThread(ThreadId thread) const;
    std::string describe(const Context& context) const;
    std::string describeWait(const Context& context) const;
    std::string whereFor(const Context& context) const;
    std::string where(const Context& context, const void* pCaller) const;
    Site siteOf(const Context& context, const void* pCaller) const;
    uint64_t siteStamp() const { return mVirtual ? mNow100ns.load(std::memory_order_relaxed) : readStamp(); }
    uint64_t stampTo100ns(uint64_t stamp) const;
    std::string describe(const Site& site) const;
    uint64_t deadlineFrom(const LARGE_INTEGER& time) const;
    bool isVirtual() const { return mVirtual; }

    // The baton (virtual time) and blocking (both clocks).
    NTSTATUS block(Lock& lock, Context& me, WaitKind kind, const void* pObject, uint64_t deadline100ns);
    void wake(Context& context, NTSTATUS status);
    void makeReady(Context& context, int64_t readySeq);
    void preempt(Lock& lock, Context& me);
    void yieldLocked(Lock& lock, Context& me);
    void passBaton(Lock& lock, Context& me);
    Context* pickNext();
    Context* pickFixed();
    Context* pickInterleaved();
    void takeReadyThread(Context& thread);
    bool advanceTime();
    bool wakeSettled();
    void endRun(RunResult result);
    bool processorMasked(const Context& processorContext) const;
    bool allThreadsEnded() const;
    void reportStuck(const char* check, const std::string& headline);

    // Firing what is due.
    using TimerMap = std::map<const KTIMER*, TimerRecord>;
    TimerMap::iterator eraseTimer(TimerMap::iterator it);
    void queueTimer(const KTIMER* pTimer, const TimerRecord& record);
    uint64_t nextDue() const;
    void fireDue();
    void expireTimer(PKTIMER pTimer);
    void signalObject(DISPATCHER_HEADER* pHeader);
    void queueWork(Context& processorContext, Work work);
    bool queueDpcLocked(PKDPC pDpc, unsigned processorNumber, PVOID argument1, PVOID argument2,
                        const Site& queuedBy);
    bool removeDpcLocked(PRKDPC pDpc);
    void wakeFlushWaiters();
    void wakeHoldWaiters(const std::string& site);

    // Thread bodies.
    void threadMain(Context& context);
    void processorMain(Context& context);
    void clockMain();
    void runWork(Lock& lock, Context& me, Work& work);
    void startThread(Context& context);

    void recordWaitMisuse(Context& me, const LARGE_INTEGER* pTimeout, const char* what, KIRQL pollIrqlMax);

    // Spin locks (KeSpinLocks.cpp): the owner's own notes, and the paths
    // that need the mutex.
    static HeldLock* findHeld(Context& me, const KSPIN_LOCK* pLock);
    void noteHeld(Context& me, const KSPIN_LOCK* pLock, const void* pCaller);
    static void forgetHeld(Context& me, HeldLock& held);
    const HeldLock* findHolder(const KSPIN_LOCK* pLock, const Context** ppOwner) const; // mutex held
    void acquireContended(Context& me, PKSPIN_LOCK pLock, const void* pCaller);
    void releaseContended(PKSPIN_LOCK pLock);
    [[gnu::cold, gnu::noinline]] void recordSpinLockIrql(Context& me, bool raise);
    [[gnu::cold, gnu::noinline]] void recordReleaseByNonOwner(Context& me, const KSPIN_LOCK* pLock);
    [[noreturn, gnu::cold, gnu::noinline]] void stopForTooManyHeld(const Context& me) const;

    // Lock order (SchedulerLockOrder.cpp).
    [[gnu::noinline]] void noteLockOrder(Context& me, const KSPIN_LOCK* pLock, const void* pCaller);
    bool lockOrderHolds(uintptr_t low, uintptr_t high) const; // mutex held
    void forgetLockOrder(uintptr_t low, uintptr_t high);      // mutex held

    Kernel& mKernel;
    Verifier& mVerifier;
    const bool mVirtual;
    const unsigned mProcessorCount;
    const uint64_t mTimeLimit100ns;
    const uint64_t mStepLimit;
    const uint64_t mGeneration; // tells this scheduler's contexts from a previous one's
    const bool mInterleave;
    std::mt19937_64 mInterleaveRandom;
    // Out of 16, how often a step keeps the context that ran last when it
    // may go on (drawn per run: 0, a fair draw at every step, or a long stay).
    unsigned mInterleaveStayIn16 = 0;
    std::vector<Context*> mCandidates; // pickInterleaved's, kept to save allocations

    std::shared_ptr<SchedulerCore> mpCore;
    std::mutex& mMutex;

    // Guarded by mMutex. (mpRunning is also read without it, by a context
    // asking whether it holds the baton: the baton comes to a context only
    // while that context is parked, so the answer cannot change under it.)
    std::atomic<Context*> mpRunning{nullptr};
    bool mRunActive = false;
    bool mRunDone = false;
    bool mDrain = false;
    RunResult mResult = RunResult::Finished;
    std::condition_variable mOwnerCv;
    std::condition_variable mClockCv;
    uint32_t mThreadCount = 0;
    int64_t mReadyBackSeq = 0;
    int64_t mReadyFrontSeq = 0;
    uint64_t mSeq = 0;
    uint64_t mSteps = 0;           // in this run
    uint64_t mRunStart100ns = 0;   // when this run began
    std::map<const KTIMER*, TimerRecord> mTimers;
    std::map<const KDPC*, DpcRecord> mDpcs;
    std::set<uint64_t> mOutstandingWork; // seqs of queued or running work
    std::map<uint64_t, DeviceAction> mActions;
    // Every set timer and device action, and in virtual time every wait
    // with a time-out, by when it comes due: the next one is the first.
    std::map<DueKey, DueItem> mDue;
    // Virtual time: the ready threads by readySeq, the first runs next.
    std::map<int64_t, Context*> mReadyThreads;
    // Pairs of spin locks seen taken one while the other was held: {held,
    // then taken}, with where the second was taken.
    struct LockOrderEdge {
        Site taken;
        bool reported = false; // its inversion, once
    };
    std::map<std::pair<const KSPIN_LOCK*, const KSPIN_LOCK*>, LockOrderEdge> mLockOrder;
    // One identity per kind and name (see ContextIdentity).
    mutable std::map<std::pair<ContextKind, std::string>, ContextIdentity> mIdentities;
    std::map<std::string, HoldSite> mSites;
    std::atomic<unsigned> mArmedSites{0};
    struct InterlockedArm {
        const volatile void* target;
        bool after;
        unsigned skip;
        std::string site;
    };
    std::vector<InterlockedArm> mInterlockedArms; // guarded by mMutex
    std::atomic<unsigned> mInterlockedArmCount{0};

    std::atomic<uint64_t> mNow100ns{0}; // virtual clock
    std::chrono::steady_clock::time_point mStart;
    uint64_t mStartStamp = 0; // real time: the site stamp taken with mStart
    std::thread mClockThread; // real time only
};

} // namespace sim
