// The scheduler's contexts, threads and runs; the baton and the clock are in
// SchedulerBaton.cpp, the platform objects in Ke*.cpp.
#include "sim/kernel/Scheduler.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Incremented before use, so the first scheduler gets 1 and no two share a number. A thread's
// tCurrentContext counts only while its generation matches, so a pointer cached for an earlier
// scheduler is not followed.
std::atomic<uint64_t> gGeneration{0};

// Schedulers whose run deadlocked leave real threads parked for ever on
// condition variables in their core; the core is kept here, reachable, so it
// outlives them.
std::vector<std::shared_ptr<SchedulerCore>>& graveyard() {
    // Allocated and never deleted: destruction of statics at exit would otherwise free cores whose
    // condition variables detached threads still wait on.
    static auto* pCores = new std::vector<std::shared_ptr<SchedulerCore>>();
    return *pCores;
}
std::mutex gGraveyardMutex;

} // namespace

// The switch has no default, so a compiler that checks enum switches can point out a result added
// without a name; "?" is for a value outside the enum.
const char* toString(RunResult result) {
    switch (result) {
    case RunResult::Finished: return "finished";
    case RunResult::Deadlock: return "deadlock";
    case RunResult::TimeLimit: return "time limit";
    case RunResult::StepLimit: return "step limit";
    }
    return "?";
}

// mMutex is a reference into *mpCore, and members are initialized in the order the class declares
// them, so mpCore must stay declared before mMutex.
Scheduler::Scheduler(Kernel& kernel)
    : mKernel(kernel),
      mVerifier(kernel.verifier()),
      mVirtual(kernel.options().clock == Clock::Virtual),
      mProcessorCount(std::max(1u, kernel.options().processors)),
      mTimeLimit100ns(kernel.options().virtualTimeLimit100ns),
      mStepLimit(kernel.options().stepLimit),
      mGeneration(++gGeneration),
      mInterleave(mVirtual && kernel.options().interleave),
      // Its own stream of the run's seed, apart from the bus's fault plans.
      mInterleaveRandom(kernel.options().seed ^ 0x1A7E'12EA'7E5EEDull),
      mpCore(std::make_shared<SchedulerCore>()),
      mMutex(mpCore->mutex),
      mStart(std::chrono::steady_clock::now()),
      mStartStamp(readStamp()) {
    Lock lock(mMutex);
    // Processors go in before any other context, and freeEndedThreads erases only threads, so
    // contexts[n] stays processor n, which processor(n) relies on.
    for (unsigned n = 0; n < mProcessorCount; ++n) {
        auto pContext = std::make_unique<Context>();
        pContext->id = n;
        pContext->kind = ContextKind::Processor;
        pContext->name = "processor " + std::to_string(n);
        pContext->processor = n;
        pContext->irql = DISPATCH_LEVEL;
        pContext->state = ContextState::Idle;
        pContext->pIdentity = identityFor(pContext->kind, pContext->name);
        // The context lives on the heap, so this reference stays valid after the move and when the
        // vector grows.
        Context& context = *pContext;
        mpCore->contexts.push_back(std::move(pContext));
        context.thread = std::thread([this, &context] { processorMain(context); });
    }
    if (!mVirtual) {
        mClockThread = std::thread([this] { clockMain(); });
    }
    if (mInterleave) {
        // Out of 16: 0 is a fair draw at each step, 12 keeps the last context in three steps of
        // four, 15 in about 94 of 100. The draw takes the first value of the seeded stream, so the
        // same seed gives the same stay.
        static constexpr unsigned kStays[] = {0, 12, 15};
        mInterleaveStayIn16 = kStays[mInterleaveRandom() % 3];
        installInterlockedProbe();
    }
}

Scheduler::~Scheduler() {
    std::vector<Context*> joinable;
    bool stuck = false;
    {
        Lock lock(mMutex);
        mpCore->shutdown = true;
        for (auto& pContext : mpCore->contexts) {
            if (!pContext->thread.joinable()) {
                continue;
            }
            // Decides which threads can be joined. In virtual time only an idle or ended one
            // counts; in real time each one that is not blocked does, as it is expected to return
            // by itself. A blocked thread may wait for something that never comes, and joining it
            // would hang the destructor. Foreign contexts own no std::thread and were skipped
            // above.
            bool parked = pContext->state == ContextState::Idle || pContext->state == ContextState::Ended ||
                          (!mVirtual && pContext->state != ContextState::Blocked);
            if (parked) {
                pContext->cv.notify_all();
                joinable.push_back(pContext.get());
            } else {
                pContext->thread.detach();
                stuck = true;
            }
        }
        mClockCv.notify_all();
    }
    // The joins come after the lock's scope, since a thread on its way out may still need mMutex.
    if (mClockThread.joinable()) {
        mClockThread.join();
    }
    for (Context* pContext : joinable) {
        pContext->thread.join();
    }
    if (stuck) {
        std::lock_guard<std::mutex> guard(gGraveyardMutex);
        graveyard().push_back(mpCore);
    }
}

// ---------------------------------------------------------------- contexts

void Scheduler::bindToThisThread(Context& context) const { tCurrentContext = {mGeneration, &context}; }

// Gives a real thread its context the first time it calls in, and caches it so self() takes the
// short way from then on. It locks mMutex, which is not recursive, so a method must call self()
// before it takes the lock, as join and yield do.
Context& Scheduler::foreignContext() const {
    Lock lock(mMutex);
    auto pContext = std::make_unique<Context>();
    pContext->kind = ContextKind::Foreign;
    pContext->id = static_cast<uint32_t>(mpCore->contexts.size());
    pContext->name = "real thread " + std::to_string(pContext->id);
    pContext->processor = pContext->id % mProcessorCount;
    pContext->state = ContextState::Running;
    pContext->pIdentity = identityFor(pContext->kind, pContext->name);
    Context& context = *pContext;
    mpCore->contexts.push_back(std::move(pContext));
    tCurrentContext = {mGeneration, &context};
    return context;
}

// Map nodes do not move, so the pointer stays good while identities are added, and a Site can
// still name a thread whose context is gone. Two runs that each spawn "main" share one entry.
const ContextIdentity* Scheduler::identityFor(ContextKind kind, const std::string& name) const {
    auto [it, added] = mIdentities.try_emplace({kind, name});
    if (added) {
        it->second.kind = kind;
        it->second.name = name;
    }
    return &it->second;
}

// Contexts of threads that ended go at the end of a run, so a long session
// of runs keeps only what is alive. One that still holds a spin lock stays
// for the leak check to report.
void Scheduler::freeEndedThreads() {
    auto& contexts = mpCore->contexts;
    // The thread must have been joined first: destroying a joinable std::thread terminates the
    // process. run() joins the ended ones before it calls this.
    std::erase_if(contexts, [](const std::unique_ptr<Context>& pContext) {
        return pContext->kind == ContextKind::Thread && pContext->state == ContextState::Ended &&
               !pContext->thread.joinable() && pContext->heldTop == 0;
    });
}

// Needs mMutex held. Processors and foreign contexts number themselves separately, so an id alone
// could match one of them; hence the check of the kind. Null for an id once handed out means the
// thread ended and its context was freed.
Context* Scheduler::findThread(ThreadId thread) const {
    for (auto& pContext : mpCore->contexts) {
        if (pContext->kind == ContextKind::Thread && pContext->id == thread) {
            return pContext.get();
        }
    }
    return nullptr;
}

uint8_t Scheduler::currentIrql() const { return self().irql.load(); }

unsigned Scheduler::currentProcessor() const { return self().processor; }

// Thread ids start at 1, so 0 is free to mean a processor or a real thread.
ThreadId Scheduler::currentThread() const {
    Context& me = self();
    return me.kind == ContextKind::Thread ? me.id : 0;
}

uint64_t Scheduler::now100ns() const {
    if (mVirtual) {
        return mNow100ns.load();
    }
    auto elapsed = std::chrono::steady_clock::now() - mStart;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

std::string Scheduler::whereAmI() const { return whereFor(self()); }

std::string Scheduler::whereFor(const Context& context) const {
    // Every pool allocation asks where it happens: the time in whole and
    // ten-thousandths of a millisecond is the same text as "%.4f" of it,
    // without formatting a double.
    char text[64];
    // For example, 10'007 units give 1 and 7, printed as "1.0007": the zero padding keeps the
    // fraction right.
    const uint64_t now = now100ns();
    std::snprintf(text, sizeof text, " (IRQL %u) at %llu.%04u ms", unsigned(context.irql.load()),
                  static_cast<unsigned long long>(now / 10'000), static_cast<unsigned>(now % 10'000));
    if (context.kind == ContextKind::Processor) {
        return context.name + text;
    }
    return (context.kind == ContextKind::Thread ? "thread '" : "'") + context.name + "'" + text;
}

std::string Scheduler::where(const Context& context, const void* pCaller) const {
    return whereFor(context) + " from " + describeCodeAddress(pCaller);
}

// Notes only pointers, the IRQL and a raw stamp; describe(Site) builds the text later, when a
// message needs it.
Site Scheduler::siteOf(const Context& context, const void* pCaller) const {
    return Site{context.pIdentity, context.irql.load(std::memory_order_relaxed), siteStamp(), pCaller, false};
}

uint64_t Scheduler::stampTo100ns(uint64_t stamp) const {
    if (mVirtual) {
        return stamp;
    }
    // The counter's rate, measured over the run so far.
    const uint64_t nowStamp = readStamp();
    const uint64_t now = now100ns();
    // Avoids a division by zero and an unsigned difference that would wrap. Otherwise the stamp is
    // placed in proportion: with a start of 1000, a stamp of 3000, a counter now at 5000 and 800
    // units elapsed, the result is 2000 * 800 / 4000 = 400.
    if (stamp <= mStartStamp || nowStamp <= mStartStamp) {
        return 0;
    }
    return uint64_t(double(stamp - mStartStamp) * double(now) / double(nowStamp - mStartStamp));
}

std::string Scheduler::describe(const Site& site) const {
    if (site.pWho == nullptr) {
        return "?";
    }
    const ContextIdentity& context = *site.pWho;
    char text[64];
    std::snprintf(text, sizeof text, " (IRQL %u) at %.4f ms", unsigned(site.irql), double(stampTo100ns(site.stamp)) / 10'000.0);
    std::string who = context.kind == ContextKind::Processor ? context.name
                      : context.kind == ContextKind::Thread  ? "thread '" + context.name + "'"
                                                             : "'" + context.name + "'";
    std::string text2 = who + text + " from " + describeCodeAddress(site.pCaller);
    return site.viaTimer ? "the expiry of a timer set by " + text2 : text2;
}

// ---------------------------------------------------------------- threads and runs

ThreadId Scheduler::spawn(std::string name, std::function<void()> body) {
    Lock lock(mMutex);
    NT_ASSERT(!mpCore->shutdown);
    auto pContext = std::make_unique<Context>();
    pContext->kind = ContextKind::Thread;
    pContext->id = ++mThreadCount;
    pContext->name = std::move(name);
    // Ids count from 1, so with two processors threads 1, 2 and 3 run on processors 0, 1 and 0.
    pContext->processor = (pContext->id - 1) % mProcessorCount;
    pContext->body = std::move(body);
    pContext->pIdentity = identityFor(pContext->kind, pContext->name);
    Context& context = *pContext;
    mpCore->contexts.push_back(std::move(pContext));
    // mMutex is still held, so the new thread stops at its first lock in threadMain until its
    // context is listed and context.thread is assigned.
    startThread(context);
    return context.id;
}

void Scheduler::startThread(Context& context) {
    if (mVirtual) {
        // A fresh highest number puts the thread behind those already ready.
        makeReady(context, ++mReadyBackSeq);
    } else {
        context.state = ContextState::Running;
    }
    context.thread = std::thread([this, &context] { threadMain(context); });
}

void Scheduler::threadMain(Context& context) {
    tCurrentContext = {mGeneration, &context};
    Lock lock(mMutex);
    if (mVirtual) {
        // The baton may be handed over before this thread gets here; go remembers it, so the
        // notification cannot be lost. Clearing it makes the next wait need a new handover.
        context.cv.wait(lock, [&] { return context.go; });
        context.go = false;
    }
    // The body runs without mMutex, because the scheduler functions it calls take the lock
    // themselves.
    lock.unlock();
    context.body();
    lock.lock();
    context.body = nullptr;
    if (context.irql.load() != PASSIVE_LEVEL) {
        // Recorded before the reset, since whereFor prints the context's current IRQL.
        mVerifier.record("irql.thread-ended-raised", "a simulated thread ended above PASSIVE_LEVEL: " + whereFor(context));
        context.irql = PASSIVE_LEVEL;
    }
    // Set under the same lock that join() holds while it checks the state, so a joiner either sees
    // Ended or is already blocked and is woken by the loop below.
    context.state = ContextState::Ended;
    for (auto& pOther : mpCore->contexts) {
        if (pOther->state == ContextState::Blocked && pOther->waitKind == WaitKind::Join &&
            pOther->pWaitObject == &context) {
            wake(*pOther, STATUS_SUCCESS);
        }
    }
    if (mVirtual) {
        passBaton(lock, context);
    } else {
        mOwnerCv.notify_all();
    }
}

RunResult Scheduler::run(bool drain) {
    // A simulated thread or processor must not call this: it would wait for a run that cannot end
    // without it. A real thread may, whether or not it has a context yet.
    NT_ASSERT(!(tCurrentContext.generation == mGeneration && tCurrentContext.pContext != nullptr &&
                tCurrentContext.pContext->kind != ContextKind::Foreign));
    Lock lock(mMutex);
    NT_ASSERT(!mRunActive);
    mRunActive = true;
    mRunDone = false;
    mDrain = drain;
    mResult = RunResult::Finished;
    // The limits hold per run.
    mSteps = 0;
    mRunStart100ns = now100ns();
    if (mVirtual) {
        if (Context* pNext = pickNext()) {
            mpRunning = pNext;
            pNext->state = ContextState::Running;
            pNext->go = true;
            pNext->cv.notify_one();
        }
        // If the run was already ended during the pick, mRunDone is set and this returns at once.
        mOwnerCv.wait(lock, [&] { return mRunDone; });
    } else {
        auto limit = std::chrono::steady_clock::now() + std::chrono::nanoseconds(100) * mTimeLimit100ns;
        // An empty queue is not enough: a processor may still be busy with work, and that work may
        // queue more.
        auto idle = [&] {
            if (!allThreadsEnded()) {
                return false;
            }
            for (unsigned n = 0; n < mProcessorCount; ++n) {
                if (!processor(n).queue.empty() || processor(n).busy) {
                    return false;
                }
            }
            return true;
        };
        // On a time-out the predicate is asked once more, so a run that became idle right at the
        // limit still counts as finished.
        if (!mOwnerCv.wait_until(lock, limit, idle)) {
            reportStuck("scheduler.time-limit", "the run passed its time limit");
            mVerifier.fatal("scheduler.time-limit", mVerifier.report());
        }
    }
    mRunActive = false;
    std::vector<Context*> ended;
    for (auto& pContext : mpCore->contexts) {
        if (pContext->kind == ContextKind::Thread && pContext->state == ContextState::Ended &&
            pContext->thread.joinable()) {
            ended.push_back(pContext.get());
        }
    }
    // Joined without mMutex: a context is marked Ended while its thread still has the end of
    // threadMain to run, which uses the lock.
    lock.unlock();
    for (Context* pContext : ended) {
        pContext->thread.join();
    }
    lock.lock();
    freeEndedThreads();
    return mResult;
}

RunResult Scheduler::runMain(std::function<void()> body) {
    spawn("main", std::move(body));
    return run();
}

void Scheduler::join(ThreadId thread) {
    Context& me = self();
    Lock lock(mMutex);
    // Only ids that spawn handed out pass, so a null from findThread below can only mean a thread
    // already freed.
    NT_ASSERT(thread != 0 && thread <= mThreadCount);
    Context* pTarget = findThread(thread);
    NT_ASSERT(pTarget != &me);
    // A thread that is gone ended in an earlier run.
    if (pTarget != nullptr && pTarget->state != ContextState::Ended) {
        block(lock, me, WaitKind::Join, pTarget, kNoDeadline);
    }
}

void Scheduler::alert(ThreadId thread) {
    Lock lock(mMutex);
    NT_ASSERT(thread != 0 && thread <= mThreadCount);
    Context* pTarget = findThread(thread);
    if (pTarget == nullptr) {
        return; // ended in an earlier run: nothing to alert
    }
    bool alertableWait = pTarget->state == ContextState::Blocked && pTarget->alertable &&
                         (pTarget->waitKind == WaitKind::Object || pTarget->waitKind == WaitKind::Delay);
    // A wait that something else has already satisfied keeps its own status; the alert is then
    // remembered in alerted for a later alertable wait.
    if (alertableWait && !pTarget->woken) {
        wake(*pTarget, STATUS_ALERTED);
    } else {
        pTarget->alerted = true;
    }
}

void Scheduler::yield() {
    Context& me = self();
    if (!mVirtual) {
        std::this_thread::yield();
        return;
    }
    Lock lock(mMutex);
    yieldLocked(lock, me);
}

void Scheduler::settle() {
    Context& me = self();
    if (!mVirtual) {
        std::this_thread::yield();
        return;
    }
    Lock lock(mMutex);
    block(lock, me, WaitKind::Settle, nullptr, kNoDeadline);
}

void Scheduler::yieldLocked(Lock& lock, Context& me) {
    // A context without the baton has nothing to hand on, such as a real thread calling outside a
    // run.
    if (!mVirtual || mpRunning != &me) {
        return;
    }
    // Made ready before the baton is passed, so the caller can be picked again when nobody else is
    // ready. With others at 4 and 5, it gets 6 and goes after both.
    makeReady(me, ++mReadyBackSeq);
    passBaton(lock, me);
}

void Scheduler::schedulingPoint() {
    // Tested before self(), so in real time this costs no context lookup and creates no foreign
    // context.
    if (mVirtual) {
        schedulingPoint(self());
    }
}

void Scheduler::schedulingPoint(Context& me) {
    if (!mVirtual) {
        return;
    }
    if (mpRunning.load(std::memory_order_relaxed) != &me) {
        return; // a plain real thread outside a run: nothing else can run
    }
    Lock lock(mMutex);
    preempt(lock, me);
}

} // namespace sim
