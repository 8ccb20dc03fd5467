// Timers and device actions: KeInitializeTimer(Ex), KeSetTimer(Ex),
// KeCancelTimer, KeReadStateTimer, and the callbacks the simulated bus
// schedules on the clock.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

// Turns a platform due time into a deadline on the run's own clock, in 100 ns units. A negative
// value counts from now: -50 at now = 200 gives 250. Zero takes the absolute path and comes out as
// now.
uint64_t Scheduler::deadlineFrom(const LARGE_INTEGER& time) const {
    const uint64_t now = now100ns();
    if (time.QuadPart < 0) {
        return now + static_cast<uint64_t>(-time.QuadPart);
    }
    // Positive: an absolute system time; one already past is due now.
    uint64_t absolute = static_cast<uint64_t>(time.QuadPart);
    // With now = 200, an absolute time of kSystemTimeBase100ns + 150 gives 200, and
    // kSystemTimeBase100ns + 500 gives 500. Testing first also keeps the unsigned subtraction
    // below from wrapping.
    if (absolute <= kSystemTimeBase100ns + now) {
        return now;
    }
    return absolute - kSystemTimeBase100ns;
}

// A timer's record and its place in the due queue change together.
Scheduler::TimerMap::iterator Scheduler::eraseTimer(TimerMap::iterator it) {
    // The key is rebuilt from the record, so the record must still hold the due time and seq it
    // was queued with.
    mDue.erase(DueKey{it->second.due100ns, it->second.seq});
    return mTimers.erase(it);
}

void Scheduler::queueTimer(const KTIMER* pTimer, const TimerRecord& record) {
    // The seq keeps keys distinct when several entries fall due at the same time.
    mDue.emplace(DueKey{record.due100ns, record.seq}, DueItem{DueKind::Timer, pTimer, 0});
}

void Scheduler::initializeTimer(PKTIMER pTimer, TIMER_TYPE type) {
    {
        Lock lock(mMutex);
        auto it = mTimers.find(pTimer);
        if (it != mTimers.end()) {
            mVerifier.record("timer.reinitialized-while-set",
                             "KeInitializeTimer on a set timer, set by " + describe(it->second.site));
            // Dropping the old setting keeps the due queue from expiring a timer whose fields are
            // about to be reset.
            eraseTimer(it);
        }
    }
    pTimer->Header.Type = type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
    pTimer->Header.Absolute = 0;
    pTimer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    pTimer->Header.Inserted = 0;
    pTimer->Header.SignalState = 0;
    // A list head that points to itself is an empty list. signalObject finds waiters by scanning
    // the contexts, not through this list.
    pTimer->Header.WaitListHead.Flink = &pTimer->Header.WaitListHead;
    pTimer->Header.WaitListHead.Blink = &pTimer->Header.WaitListHead;
    pTimer->DueTime.QuadPart = 0;
    pTimer->TimerListEntry.Flink = nullptr;
    pTimer->TimerListEntry.Blink = nullptr;
    pTimer->Dpc = nullptr;
    pTimer->Processor = 0;
    pTimer->Period = 0;
}

bool Scheduler::setTimer(PKTIMER pTimer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC pDpc, const void* pCaller) {
    Context& me = self();
    bool wasSet;
    {
        Lock lock(mMutex);
        NT_ASSERT(periodMs >= 0);
        auto it = mTimers.find(pTimer);
        wasSet = it != mTimers.end();
        // The old due entry has to go before the record is overwritten, or its key could no longer
        // be rebuilt.
        if (wasSet) {
            eraseTimer(it);
        }
        TimerRecord& record = mTimers[pTimer];
        record.due100ns = deadlineFrom(dueTime);
        // One millisecond is 10,000 units, so a period of 5 becomes 50,000. Zero marks a one-shot
        // timer.
        record.period100ns = uint64_t(periodMs) * 10'000u;
        record.pDpc = pDpc;
        record.processor = me.processor;
        record.seq = ++mSeq;
        record.site = siteOf(me, pCaller);
        queueTimer(pTimer, record);
        // Setting a timer clears an earlier expiry, so a wait that starts now lasts until the new
        // one.
        pTimer->Header.SignalState = 0;
        pTimer->Header.Inserted = 1;
        pTimer->DueTime.QuadPart = kSystemTimeBase100ns + record.due100ns;
        pTimer->Dpc = pDpc;
        pTimer->Period = periodMs;
        pTimer->Processor = me.processor;
        // The new entry may be due sooner than whatever a thread waiting on the clock is sleeping
        // for.
        mClockCv.notify_all();
    }
    schedulingPoint();
    return wasSet;
}

bool Scheduler::cancelTimer(PKTIMER pTimer) {
    Lock lock(mMutex);
    auto it = mTimers.find(pTimer);
    // A one-shot timer that has expired is no longer in the map and yields false; a periodic one
    // stays there between expiries and yields true. The signal state is left as it is.
    if (it == mTimers.end()) {
        return false;
    }
    eraseTimer(it);
    pTimer->Header.Inserted = 0;
    return true;
}

// The timer is due: it becomes signalled, releases its waiters and queues its
// DPC on the processor that set it (unless that DPC is queued already).
void Scheduler::expireTimer(PKTIMER pTimer) {
    // Works on the maps without locking, so the caller must already hold mMutex.
    auto it = mTimers.find(pTimer);
    NT_ASSERT(it != mTimers.end());
    // A copy, because the DPC below needs the due time of this expiry after the record has been
    // erased or moved on.
    TimerRecord record = it->second;
    if (record.period100ns != 0) {
        mDue.erase(DueKey{record.due100ns, record.seq});
        // The next expiry counts from the previous due time, not from now, so lateness does not
        // add up: due 1,000 with period 50,000 gives 51,000.
        it->second.due100ns += record.period100ns;
        it->second.seq = ++mSeq;
        queueTimer(pTimer, it->second);
    } else {
        eraseTimer(it);
        pTimer->Header.Inserted = 0;
    }
    // Must precede signalObject, which clears the state again when a synchronization timer
    // releases a waiter.
    pTimer->Header.SignalState = 1;
    signalObject(&pTimer->Header);
    if (record.pDpc != nullptr) {
        Site queuedBy = record.site;
        queuedBy.viaTimer = true;
        LARGE_INTEGER expiry;
        expiry.QuadPart = LONGLONG(kSystemTimeBase100ns + record.due100ns);
        // The DPC receives the expiry as system time in two halves, low part first. Going through
        // uint32_t keeps the high half from being sign-extended.
        queueDpcLocked(record.pDpc, record.processor, reinterpret_cast<PVOID>(uintptr_t(expiry.u.LowPart)),
                       reinterpret_cast<PVOID>(uintptr_t(uint32_t(expiry.u.HighPart))),
                       queuedBy);
    }
}

uint64_t Scheduler::scheduleAction(uint64_t at100ns, unsigned processorNumber, std::function<void()> fn) {
    NT_ASSERT(processorNumber < mProcessorCount);
    Lock lock(mMutex);
    // One number serves as id, map key and queue tie-breaker, which lets cancelAction find the
    // action by id alone.
    uint64_t id = ++mSeq;
    DeviceAction& action = mActions[id];
    action.due100ns = at100ns;
    action.processor = processorNumber;
    action.seq = id;
    action.function = std::move(fn);
    mDue.emplace(DueKey{at100ns, id}, DueItem{DueKind::Action, nullptr, id});
    mClockCv.notify_all();
    return id;
}

bool Scheduler::cancelAction(uint64_t actionId) {
    Lock lock(mMutex);
    auto it = mActions.find(actionId);
    if (it == mActions.end()) {
        return false;
    }
    mDue.erase(DueKey{it->second.due100ns, it->second.seq});
    mActions.erase(it);
    return true;
}

} // namespace sim

using sim::Kernel;

extern "C" {

VOID KeInitializeTimer(PKTIMER Timer) { Kernel::current().scheduler().initializeTimer(Timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) { Kernel::current().scheduler().initializeTimer(Timer, Type); }

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    // The return address is taken here, in the exported function, so the recorded site is the code
    // that called it. Period 0 makes the timer one-shot.
    return Kernel::current().scheduler().setTimer(Timer, DueTime, 0, Dpc, __builtin_return_address(0)) ? TRUE
                                                                                                       : FALSE;
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    return Kernel::current().scheduler().setTimer(Timer, DueTime, Period, Dpc, __builtin_return_address(0))
               ? TRUE
               : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) { return Kernel::current().scheduler().cancelTimer(Timer) ? TRUE : FALSE; }

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    // Reads without the mutex and, unlike a wait, does not consume a synchronization timer's
    // signal.
    return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_SEQ_CST) != 0 ? TRUE : FALSE;
}

} // extern "C"
