// Who runs next: the baton of virtual time, blocking and waking in both
// clocks, time advance, and the end of a run (finished, deadlock, limits).
#include "sim/kernel/Scheduler.h"

#include "sim/kernel/Kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Parks the calling context until wake() supplies a status, which becomes the return value. The
// caller holds the lock. In virtual time the wait is a baton hand-over, and the time-out is an
// entry in mDue that fireDue() finds; in real time the context sleeps on its own condition
// variable and times itself out, so mDue never hears of it.
NTSTATUS Scheduler::block(Lock& lock, Context& me, WaitKind kind, const void* pObject, uint64_t deadline100ns) {
    // Virtual time can only block the context that holds the baton: a plain
    // real thread (the test's own, outside a run) has nobody to wake it.
    if (mVirtual && mpRunning != &me) {
        std::fprintf(stderr, "sim: %s would block outside a simulated thread; in virtual time run the code with "
                             "Scheduler::runMain or spawn (KernelTest::runMain in tests)\n",
                     whereFor(me).c_str());
        std::abort();
    }
    me.waitKind = kind;
    me.pWaitObject = pObject;
    me.deadline100ns = deadline100ns;
    // The number makes the mDue key unique when two contexts share a deadline, and lets
    // wakeSettled() find the longest waiter. It comes from the same counter that numbers queued
    // work.
    me.waitSeq = ++mSeq;
    me.woken = false;
    me.state = ContextState::Blocked;
    if (mVirtual) {
        if (deadline100ns != kNoDeadline) {
            mDue.emplace(DueKey{deadline100ns, me.waitSeq}, DueItem{DueKind::Timeout, &me, 0});
            me.deadlineQueued = true;
        }
        passBaton(lock, me);
    } else {
        // The loop absorbs spurious wakeups: only wake() sets woken, so a bare return from the
        // condition variable just waits again.
        while (!me.woken) {
            if (deadline100ns == kNoDeadline) {
                me.cv.wait(lock);
                continue;
            }
            // Deadlines count 100 ns units from mStart, so 10,000 means 1 ms after it.
            auto until = mStart + std::chrono::nanoseconds(100) * deadline100ns;
            // Another thread may call wake() after the time-out but before the lock is taken back.
            // Its status then stands, and testing woken avoids a second wake(), which would trip
            // the assertion there.
            if (me.cv.wait_until(lock, until) == std::cv_status::timeout && !me.woken) {
                wake(me, kind == WaitKind::Delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
            }
        }
        // wake() left the state at Ready. In virtual time passBaton() turns that into Running;
        // here no baton is handed over, so the context does it itself.
        me.state = ContextState::Running;
    }
    me.waitKind = WaitKind::None;
    me.pWaitObject = nullptr;
    me.deadline100ns = kNoDeadline;
    me.waitSite.clear();
    return me.wakeStatus;
}

// Ends a wait exactly once and makes the context eligible to run; it doesn't run it. In virtual
// time the context goes on when pickNext() chooses it, in real time when its thread gets the lock.
void Scheduler::wake(Context& context, NTSTATUS status) {
    NT_ASSERT(context.state == ContextState::Blocked && !context.woken);
    context.woken = true;
    context.wakeStatus = status;
    // The entry must go while deadline100ns and waitSeq still hold the values it was filed under.
    // Left behind, it would fire later on a context that is no longer in this wait. This also
    // removes the entry when fireDue() itself is the caller.
    if (context.deadlineQueued) {
        mDue.erase(DueKey{context.deadline100ns, context.waitSeq});
        context.deadlineQueued = false;
    }
    makeReady(context, ++mReadyBackSeq);
    if (!mVirtual) {
        context.cv.notify_one();
    }
}

void Scheduler::makeReady(Context& context, int64_t readySeq) {
    context.state = ContextState::Ready;
    context.readySeq = readySeq;
    // Only threads in virtual time enter the ordered queue. Processors are found by their state in
    // the pick functions, and in real time the operating system chooses who runs.
    if (mVirtual && context.kind == ContextKind::Thread) {
        mReadyThreads.emplace(readySeq, &context);
    }
}

void Scheduler::preempt(Lock& lock, Context& me) {
    if (mpRunning != &me) {
        return; // a plain real thread outside a run: nothing else can run
    }
    // Front numbers count down while wake() counts up, and the lowest goes first. From counters at
    // 0, two wakes give 1 and 2 and a preemption gives -1, so under the fixed order a preempted
    // thread resumes before the other ready threads and yields only to processors.
    makeReady(me, --mReadyFrontSeq);
    passBaton(lock, me);
}

// Gives the baton to whatever pickNext() selects and parks the caller until it comes back. The
// caller must have set its own new state first (Ready, Blocked, Idle or Ended), because the choice
// depends on it and may fall on the caller itself.
void Scheduler::passBaton(Lock& lock, Context& me) {
    Context* pNext = pickNext();
    // No go flag here: the caller isn't going to wait, and a flag left set would let its next wait
    // fall straight through.
    if (pNext == &me) {
        mpRunning = &me;
        me.state = ContextState::Running;
        return;
    }
    if (pNext != nullptr) {
        mpRunning = pNext;
        pNext->state = ContextState::Running;
        pNext->go = true;
        pNext->cv.notify_one();
    }
    // An ended context has nothing to come back to, so its real thread returns instead of parking.
    if (me.state == ContextState::Ended) {
        return;
    }
    // Only the core is read while parked: a context stuck in a deadlocked
    // run may outlive the scheduler, never the core.
    SchedulerCore* pCore = mpCore.get();
    // The go flag is set under the lock, so a hand-over that precedes the wait isn't lost.
    // Shutdown releases only an Idle context; one in the middle of a wait must not return from it
    // as if it had been woken.
    me.cv.wait(lock, [pCore, &me] { return me.go || (pCore->shutdown && me.state == ContextState::Idle); });
    me.go = false;
}

// Tries the cheapest progress first: fire what is due now, pick a context, release one settling
// thread, and only then move the clock. Null means that endRun() has already been called.
Context* Scheduler::pickNext() {
    for (;;) {
        // Every turn of the loop counts, including those that only move time, so a run whose
        // timers keep firing without end is stopped too. With a limit of 1000, turn 1001 ends the
        // run.
        if (++mSteps > mStepLimit) {
            reportStuck("scheduler.step-limit", "the run took more scheduling steps than its limit");
            endRun(RunResult::StepLimit);
            return nullptr;
        }
        fireDue();
        if (Context* pNext = mInterleave ? pickInterleaved() : pickFixed()) {
            return pNext;
        }
        if (wakeSettled()) {
            continue;
        }
        if (!advanceTime()) {
            return nullptr;
        }
    }
}

// The one picked runs: every caller makes it the baton's holder, so a
// picked thread leaves the ready queue.
void Scheduler::takeReadyThread(Context& thread) { mReadyThreads.erase(thread.readySeq); }

Context* Scheduler::pickFixed() {
    // Queued work goes first, lowest processor number first. The Idle test keeps new work from a
    // processor that is blocked or preempted inside an earlier piece.
    for (unsigned n = 0; n < mProcessorCount; ++n) {
        Context& p = processor(n);
        if (p.state == ContextState::Idle && !p.queue.empty() && !processorMasked(p)) {
            return &p;
        }
    }
    // A Ready processor was woken or preempted in the middle of its work. It isn't in
    // mReadyThreads, so its state is the only sign of it.
    for (unsigned n = 0; n < mProcessorCount; ++n) {
        if (processor(n).state == ContextState::Ready) {
            return &processor(n);
        }
    }
    if (mReadyThreads.empty()) {
        return nullptr;
    }
    Context* pFirst = mReadyThreads.begin()->second;
    takeReadyThread(*pFirst);
    return pFirst;
}

// The candidates of each processor, in the order of the comment in
// Scheduler.h, then one of them all drawn from the seed.
Context* Scheduler::pickInterleaved() {
    mCandidates.clear();
    for (unsigned n = 0; n < mProcessorCount; ++n) {
        Context& p = processor(n);
        if (p.state == ContextState::Ready) {
            mCandidates.push_back(&p);
            continue;
        }
        const size_t before = mCandidates.size();
        for (const auto& [seq, pThread] : mReadyThreads) {
            if (pThread->processor == n && pThread->irql.load() >= DISPATCH_LEVEL) {
                mCandidates.push_back(pThread);
            }
        }
        // Ready threads at DISPATCH_LEVEL or above shut out this processor's queued work and its
        // lower threads, so those aren't offered.
        if (mCandidates.size() != before) {
            continue;
        }
        if (p.state == ContextState::Idle && !p.queue.empty() && !processorMasked(p)) {
            mCandidates.push_back(&p);
            continue;
        }
        for (const auto& [seq, pThread] : mReadyThreads) {
            if (pThread->processor == n) {
                mCandidates.push_back(pThread);
            }
        }
    }
    if (mCandidates.empty()) {
        return nullptr;
    }
    // A run that keeps the context that just ran for a while gives the one
    // it let in a stretch of its own: a whole call can then land inside a
    // window of another, which a fair draw at every step rarely allows.
    Context* pPrevious = mpRunning.load(std::memory_order_relaxed);
    // mpRunning still names the context giving up the baton, as passBaton() changes it only after
    // the pick. With a setting of 12, that context is kept in 12 of 16 draws, and the even draw
    // that follows otherwise may still hit it: with two candidates it goes on about 7 times in 8.
    // A lone candidate uses up no random number.
    const bool stay = mInterleaveStayIn16 != 0 && mCandidates.size() > 1 &&
                      std::find(mCandidates.begin(), mCandidates.end(), pPrevious) != mCandidates.end() &&
                      mInterleaveRandom() % 16 < mInterleaveStayIn16;
    Context* pNext = stay ? pPrevious
                          : mCandidates[mCandidates.size() == 1 ? 0 : mInterleaveRandom() % mCandidates.size()];
    if (pNext->kind == ContextKind::Thread) {
        takeReadyThread(*pNext);
    }
    return pNext;
}

// Nothing can run at this time: the first thread waiting for that goes on
// (one at a time, so two settling threads each see the other blocked).
bool Scheduler::wakeSettled() {
    Context* pFirst = nullptr;
    for (auto& pContext : mpCore->contexts) {
        // The lowest waitSeq began waiting first.
        if (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::Settle &&
            (pFirst == nullptr || pContext->waitSeq < pFirst->waitSeq)) {
            pFirst = pContext.get();
        }
    }
    if (pFirst == nullptr) {
        return false;
    }
    wake(*pFirst, STATUS_SUCCESS);
    return true;
}

// Called when nothing can run at the present time. Either moves the clock to the next due entry
// and returns true, or ends the run and returns false.
bool Scheduler::advanceTime() {
    bool quiet = allThreadsEnded();
    for (unsigned n = 0; n < mProcessorCount && quiet; ++n) {
        quiet = processor(n).state == ContextState::Idle && processor(n).queue.empty();
    }
    // Tested before the deadlock case, because a finished run may have nothing due either. With
    // mDrain set, pending timers and actions keep the run going after the last thread has ended.
    if (quiet && (!mDrain || (mTimers.empty() && mActions.empty()))) {
        endRun(RunResult::Finished);
        return false;
    }
    const uint64_t next = nextDue();
    if (next == kNoDeadline) {
        reportStuck("scheduler.deadlock", "no simulated thread can run and nothing is scheduled");
        endRun(RunResult::Deadlock);
        return false;
    }
    // The limit counts from the start of this run, not from time zero. With a start of 50,000 and
    // a limit of 100,000, an entry due at 150,000 still fires and one at 150,001 ends the run. The
    // clock stays put then, so the report shows the last time reached.
    if (next - mRunStart100ns > mTimeLimit100ns) {
        reportStuck("scheduler.time-limit", "the run reached its virtual-time limit");
        endRun(RunResult::TimeLimit);
        return false;
    }
    if (next > mNow100ns.load()) {
        mNow100ns = next;
    }
    return true;
}

void Scheduler::endRun(RunResult result) {
    mResult = result;
    mRunDone = true;
    // With no holder, a later block() in virtual time aborts and preempt() returns at once.
    // Contexts still parked are not woken; only the owner is.
    mpRunning = nullptr;
    mOwnerCv.notify_all();
}

bool Scheduler::processorMasked(const Context& processorContext) const {
    for (auto& pContext : mpCore->contexts) {
        // A blocked or merely ready thread masks its processor as well: what counts is its IRQL,
        // not whether it runs.
        if (pContext->kind == ContextKind::Thread && pContext->processor == processorContext.id &&
            pContext->state != ContextState::Ended && pContext->irql.load() >= DISPATCH_LEVEL) {
            return true;
        }
    }
    return false;
}

bool Scheduler::allThreadsEnded() const {
    for (auto& pContext : mpCore->contexts) {
        if (pContext->kind == ContextKind::Thread && pContext->state != ContextState::Ended) {
            return false;
        }
    }
    return true;
}

void Scheduler::reportStuck(const char* check, const std::string& headline) {
    char at[48];
    // 10,000 units of 100 ns make 1 ms, so four decimals show the time exactly: 12,345 prints as
    // 1.2345 ms.
    std::snprintf(at, sizeof at, " at %.4f ms:", double(now100ns()) / 10'000.0);
    std::string message = headline + at;
    for (auto& pContext : mpCore->contexts) {
        message += "\n    " + describe(*pContext);
    }
    mVerifier.record(check, message);
}

// ---------------------------------------------------------------- firing what is due

uint64_t Scheduler::nextDue() const { return mDue.empty() ? kNoDeadline : mDue.begin()->first.due100ns; }

void Scheduler::fireDue() {
    const uint64_t now = now100ns();
    while (!mDue.empty() && mDue.begin()->first.due100ns <= now) {
        // Copied, because handling the item removes its map entry. The loop looks at the first
        // entry afresh each time, so each case has to get its own entry out of the way or the loop
        // would not end.
        const DueItem item = mDue.begin()->second;
        switch (item.kind) {
        case DueKind::Timer:
            expireTimer(const_cast<PKTIMER>(static_cast<const KTIMER*>(item.pItem)));
            break;
        case DueKind::Action: {
            mDue.erase(mDue.begin());
            auto it = mActions.find(item.actionId);
            NT_ASSERT(it != mActions.end());
            Work work;
            work.function = std::move(it->second.function);
            // Numbered when it fires, not when it was scheduled, so it sorts after work queued in
            // the meantime.
            work.seq = ++mSeq;
            Context& target = processor(it->second.processor);
            // The function and the processor are read out above, since erasing invalidates the
            // iterator. The action itself runs later, on the target processor.
            mActions.erase(it);
            queueWork(target, std::move(work));
            break;
        }
        case DueKind::Timeout: {
            Context& context = *const_cast<Context*>(static_cast<const Context*>(item.pItem));
            wake(context, context.waitKind == WaitKind::Delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
            break;
        }
        }
    }
}

void Scheduler::queueWork(Context& processorContext, Work work) {
    mOutstandingWork.insert(work.seq);
    processorContext.queue.push_back(std::move(work));
    // In virtual time no signal is needed: pickNext() sees the filled queue and hands the
    // processor the baton.
    if (!mVirtual) {
        processorContext.cv.notify_one();
    }
}

void Scheduler::wakeFlushWaiters() {
    for (auto& pContext : mpCore->contexts) {
        if (pContext->state != ContextState::Blocked || pContext->waitKind != WaitKind::FlushDpcs ||
            pContext->woken) {
            continue;
        }
        // The lowest outstanding number decides. With 7 and 9 outstanding, a waiter with flushSeq
        // 6 is released, while one with 8 waits until 7 is gone; 9 doesn't hold it up.
        if (mOutstandingWork.empty() || *mOutstandingWork.begin() > pContext->flushSeq) {
            wake(*pContext, STATUS_SUCCESS);
        }
    }
}

// ---------------------------------------------------------------- the real threads behind processors

void Scheduler::processorMain(Context& me) {
    bindToThisThread(me);
    Lock lock(mMutex);
    if (mVirtual) {
        me.cv.wait(lock, [&] { return me.go || mpCore->shutdown; });
        me.go = false;
        while (!mpCore->shutdown) {
            // The mask is tested again before each piece, as threads may have run and raised their
            // IRQL while the last one was under way. Work held back stays queued for a later pick.
            while (!me.queue.empty() && !processorMasked(me)) {
                Work work = std::move(me.queue.front());
                me.queue.pop_front();
                runWork(lock, me, work);
            }
            me.state = ContextState::Idle;
            passBaton(lock, me);
        }
        return;
    }
    for (;;) {
        me.cv.wait(lock, [&] { return !me.queue.empty() || mpCore->shutdown; });
        // Shutdown alone doesn't end the loop: work already queued is still run, and the thread
        // leaves once the queue is empty.
        if (me.queue.empty()) {
            return;
        }
        Work work = std::move(me.queue.front());
        me.queue.pop_front();
        // Covers the time when the queue is already empty but its last piece still runs. It is
        // cleared before the owner is notified, so the owner finds the processor really at rest.
        me.busy = true;
        runWork(lock, me, work);
        me.busy = false;
        if (me.queue.empty()) {
            mOwnerCv.notify_all();
        }
    }
}

// Fires timers and actions in real time, sleeping in between until the earliest is due. Every
// wakeup, even a spurious one, goes back through fireDue() and computes the next due time again.
void Scheduler::clockMain() {
    Lock lock(mMutex);
    while (!mpCore->shutdown) {
        fireDue();
        const uint64_t next = nextDue();
        if (next == kNoDeadline) {
            mClockCv.wait(lock);
        } else {
            mClockCv.wait_until(lock, mStart + std::chrono::nanoseconds(100) * next);
        }
    }
}

// ---------------------------------------------------------------- describing contexts

std::string Scheduler::describe(const Context& context) const {
    std::string text = whereFor(context);
    // Drops the location from the first " at " on; without one, find() gives npos and the whole
    // text stays.
    text = text.substr(0, text.find(" at "));
    switch (context.state) {
    case ContextState::Ready: return text + " is ready";
    case ContextState::Running: return text + " runs";
    case ContextState::Idle: return text + " is idle";
    case ContextState::Ended: return text + " ended";
    case ContextState::Blocked: return text + " " + describeWait(context);
    }
    return text;
}

std::string Scheduler::describeWait(const Context& context) const {
    char text[160];
    const void* p = context.pWaitObject;
    std::string until = " without a time-out";
    if (context.deadline100ns != kNoDeadline) {
        std::snprintf(text, sizeof text, " until %.4f ms", double(context.deadline100ns) / 10'000.0);
        // Copied into a string because the buffer is used again below.
        until = text;
    }
    switch (context.waitKind) {
    case WaitKind::Object: {
        // The type comes from the context and the pointer is only printed, so the waited-for
        // object itself isn't read.
        UCHAR type = context.waitObjectType;
        const char* name = type == EventNotificationObject        ? "notification event"
                           : type == EventSynchronizationObject   ? "synchronization event"
                           : type == TimerNotificationObject      ? "notification timer"
                           : type == TimerSynchronizationObject   ? "synchronization timer"
                                                                  : "object";
        std::snprintf(text, sizeof text, "waits for %s %p", name, p);
        return text + until;
    }
    case WaitKind::Delay: return "delays" + until;
    case WaitKind::SpinLock: {
        const Context* pOwner = nullptr;
        // For this kind pWaitObject must be a KSPIN_LOCK, and for Join a Context: the casts rely
        // on what was passed to block().
        findHolder(static_cast<const KSPIN_LOCK*>(p), &pOwner);
        std::string owner = pOwner != nullptr ? pOwner->name : "nobody";
        std::snprintf(text, sizeof text, "spins on spin lock %p held by ", p);
        return text + owner;
    }
    case WaitKind::FlushDpcs: return "waits in KeFlushQueuedDpcs for queued DPCs";
    case WaitKind::Held: return "is held at '" + context.waitSite + "'";
    case WaitKind::UntilHeld: return "waits until something is held at '" + context.waitSite + "'";
    case WaitKind::Settle: return "waits until nothing else can run";
    case WaitKind::Join: return "waits for thread '" + static_cast<const Context*>(p)->name + "' to end";
    case WaitKind::None: break;
    }
    return "is blocked";
}

} // namespace sim
