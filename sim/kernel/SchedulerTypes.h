// The scheduler's own records: one Context per simulated thread, simulated
// processor or plain real thread that calls the platform, and the records of
// set timers, queued DPCs, held spin locks and hold sites. Only the
// scheduler's files use them; they live in their own header so Scheduler.h
// stays readable.
#pragma once

#include "platform/Kernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace sim {

inline constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

// Real-time sites are stamped on every spin lock, timer and DPC, where the
// steady clock costs tens of nanoseconds: the time-stamp counter (constant
// rate on the processors this runs on) costs a few, and a stamp is turned
// into time only when a record needs it (Scheduler::stampTo100ns).
inline uint64_t readStamp() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

enum class ContextKind {
    Thread,    // a simulated PASSIVE thread the scheduler started
    Processor, // a simulated processor that runs DPCs and device actions
    Foreign,   // a plain real thread (the test's own, or one a stress test started)
};

enum class ContextState {
    Ready,   // wants the baton (virtual time) or runs (real time)
    Running, // holds the baton
    Blocked, // waits for something; see WaitKind
    Idle,    // a processor with nothing to do
    Ended,   // a thread whose body returned
};

enum class WaitKind {
    None,
    Object,     // KeWaitForSingleObject on an event or a timer
    Delay,      // KeDelayExecutionThread
    SpinLock,   // a contended spin lock
    FlushDpcs,  // KeFlushQueuedDpcs
    Held,       // parked at an armed hold site
    UntilHeld,  // a test waiting until something reaches a hold site
    Join,       // waiting for a simulated thread to end
    Settle,     // waiting until nothing else can run at this time
};

// One queued piece of DISPATCH_LEVEL work: a KDPC, or a function queued by a
// test or the simulated bus.
struct Work {
    PKDPC pDpc = nullptr;
    std::function<void()> function;
    uint64_t seq = 0; // global order of queueing, also KeFlushQueuedDpcs' bookmark
};

// Who a context is, for reports. Kept apart from the Context: a thread's
// context goes once the thread ended and its run is over, while what it set
// or queued (a periodic timer, say) may outlive it and still has to name it.
// The scheduler keeps one per kind and name, for as long as it lives.
struct ContextIdentity {
    ContextKind kind = ContextKind::Thread;
    std::string name;
};

// Where and when something was set, queued or taken. Kept as raw facts and
// put into words only when a verifier record needs them, because the hot
// paths (every spin lock, timer and DPC) must not format text.
struct Site {
    const ContextIdentity* pWho = nullptr;
    KIRQL irql = 0;
    uint64_t stamp = 0; // the virtual clock, or in real time a cheap counter (Scheduler::stampTo100ns)
    const void* pCaller = nullptr;
    bool viaTimer = false; // a DPC queued by the expiry of a timer set at this site
};

// A spin lock a context holds, in one slot of the context's own small array
// rather than in a map of the scheduler's: taking and releasing an
// uncontended lock then needs no mutex. The owner alone fills and empties a
// slot; anybody may read pLock (to find who holds a lock, or a held lock in
// memory being freed, under the scheduler's mutex) and clear it (a lock
// freed while held is forgotten). The other fields are read by others only
// to word a misuse report.
struct HeldLock {
    std::atomic<const KSPIN_LOCK*> pLock{nullptr};
    unsigned depth = 0; // extra acquisitions by the owner (a misuse, recorded)
    uint64_t order = 0; // higher for a later acquisition
    Site site;
};

// More than any sane nesting of spin locks; a context that takes more stops
// the run with a message.
inline constexpr unsigned kHeldLocksMax = 16;

struct Context {
    uint32_t id = 0; // thread id for threads, processor number for processors
    ContextKind kind = ContextKind::Thread;
    std::string name;
    const ContextIdentity* pIdentity = nullptr;
    unsigned processor = 0; // the processor this context runs on
    std::atomic<uint8_t> irql{PASSIVE_LEVEL};

    // Everything below is guarded by the scheduler's mutex.
    ContextState state = ContextState::Ready;
    int64_t readySeq = 0; // lower runs first among ready threads
    bool go = false;      // the baton was handed to this context
    bool woken = false;
    NTSTATUS wakeStatus = STATUS_SUCCESS;
    WaitKind waitKind = WaitKind::None;
    const void* pWaitObject = nullptr;
    UCHAR waitObjectType = 0; // the dispatcher type, kept for reports on freed objects
    std::string waitSite;
    uint64_t waitSeq = 0;     // order of waiters on one object
    uint64_t deadline100ns = kNoDeadline;
    bool deadlineQueued = false; // virtual time: the deadline is in the scheduler's due queue
    uint64_t flushSeq = 0;    // KeFlushQueuedDpcs: the last DPC it waits for
    bool alertable = false;
    bool alerted = false;

    // The spin locks this context holds; see HeldLock. Only the owner
    // touches heldTop and heldOrder.
    HeldLock held[kHeldLocksMax];
    unsigned heldTop = 0;    // slots at and above it are free
    uint64_t heldOrder = 0;  // acquisitions so far, for HeldLock::order

    // Processors only: the queue of DPCs and functions.
    std::deque<Work> queue;
    bool busy = false; // real time: running a work item

    std::function<void()> body;
    std::thread thread;
    std::condition_variable cv;
};


struct TimerRecord {
    uint64_t due100ns = 0;
    uint64_t period100ns = 0;
    PKDPC pDpc = nullptr;
    unsigned processor = 0;
    uint64_t seq = 0;
    Site site;
};

struct DpcRecord {
    bool queued = false;
    unsigned processor = 0;
    uint64_t seq = 0;
    Context* pRunningOn = nullptr;
    Site site;
};

struct DeviceAction {
    uint64_t due100ns = 0;
    unsigned processor = 0;
    uint64_t seq = 0;
    std::function<void()> function;
};

// The clock's queue: everything that comes due at a time (a set timer, a
// device action, a wait's time-out), by time and then by the order it was
// set, so equal times fire in the order they were armed. Every seq comes
// from the scheduler's one counter, so no two entries share a key.
struct DueKey {
    uint64_t due100ns = 0;
    uint64_t seq = 0;
    friend bool operator<(const DueKey& a, const DueKey& b) {
        return a.due100ns != b.due100ns ? a.due100ns < b.due100ns : a.seq < b.seq;
    }
};

enum class DueKind { Timer, Action, Timeout };

struct DueItem {
    DueKind kind = DueKind::Timer;
    const void* pItem = nullptr; // the KTIMER, or the Context whose wait times out
    uint64_t actionId = 0;       // an action's key in the scheduler's actions
};

struct HoldSite {
    unsigned armed = 0;
    std::vector<Context*> held; // in order of arrival
};

// The context the calling real thread represents, tagged with the scheduler
// generation it belongs to, so a context of a scheduler that is gone never
// answers for a new one. Read on every platform call, hence inline.
struct CurrentContext {
    uint64_t generation = 0;
    Context* pContext = nullptr;
};
inline thread_local CurrentContext tCurrentContext;

// What a stuck thread keeps alive: the contexts and the mutex their
// condition variables wait with. A run that deadlocked leaves real threads
// parked for ever; the scheduler then gives this up instead of destroying
// what they still wait on.
struct SchedulerCore {
    std::mutex mutex;
    bool shutdown = false; // guarded by mutex
    std::vector<std::unique_ptr<Context>> contexts;
};

} // namespace sim
