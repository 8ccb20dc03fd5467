// Hold points: named sites in the simulation where a test can stop a
// simulated thread or processor halfway through an operation, do other work,
// and let it go on. An unarmed site costs one atomic load.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

// Set once the first interlocked hold is armed; each kernel then decides
// with one atomic load whether any of its own arms could match.
extern "C" {
TXQ7_INTERLOCKED_PROBE txq7InterlockedProbe = nullptr;
}

namespace {

void probeInterlocked(const volatile VOID* pTarget, BOOLEAN after) {
    if (sim::Kernel* pKernel = sim::Kernel::currentOrNull()) {
        pKernel->scheduler().onInterlocked(pTarget, after != FALSE);
    }
}

} // namespace

namespace sim {

void Scheduler::armInterlocked(const volatile void* target, Edge edge, const std::string& site, unsigned skip) {
    {
        Lock lock(mMutex);
        mInterlockedArms.push_back({target, edge == Edge::After, skip, site});
        ++mInterlockedArmCount;
    }
    installInterlockedProbe();
}

void Scheduler::installInterlockedProbe() {
    __atomic_store_n(&txq7InterlockedProbe, &probeInterlocked, __ATOMIC_RELAXED);
}

// With seeded interleavings every interlocked operation is also a point
// where another processor may get in first, as on the real machine: the
// windows between two of them (a gate's decrement and the look at a list
// after it) then get interleaved too. Only a simulated context of this run
// gives the baton away; the run's owner reading a counter between runs
// passes by.
void Scheduler::onInterlocked(const volatile void* target, bool after) {
    if (mInterleave && !after) {
        const CurrentContext& current = tCurrentContext;
        if (current.generation == mGeneration && current.pContext != nullptr) {
            schedulingPoint(*current.pContext);
        }
    }
    if (mInterlockedArmCount.load() == 0) {
        return;
    }
    std::string site;
    {
        Lock lock(mMutex);
        auto it = mInterlockedArms.begin();
        while (it != mInterlockedArms.end() && (it->target != target || it->after != after)) {
            ++it;
        }
        if (it == mInterlockedArms.end()) {
            return;
        }
        if (it->skip > 0) {
            --it->skip;
            return;
        }
        site = it->site;
        mInterlockedArms.erase(it);
        --mInterlockedArmCount;
        HoldSite& entry = mSites[site];
        if (entry.armed++ == 0) {
            ++mArmedSites;
        }
    }
    hold(site.c_str());
}

void Scheduler::hold(const char* site) {
    if (mArmedSites.load() == 0) {
        return;
    }
    Context& me = self();
    Lock lock(mMutex);
    auto it = mSites.find(site);
    if (it == mSites.end() || it->second.armed == 0) {
        return;
    }
    if (--it->second.armed == 0) {
        --mArmedSites;
    }
    it->second.held.push_back(&me);
    wakeHoldWaiters(it->first);
    me.waitSite = site;
    block(lock, me, WaitKind::Held, nullptr, kNoDeadline);
}

void Scheduler::arm(const std::string& site, unsigned count) {
    Lock lock(mMutex);
    HoldSite& entry = mSites[site];
    if (entry.armed == 0 && count > 0) {
        ++mArmedSites;
    }
    entry.armed += count;
}

void Scheduler::disarm(const std::string& site) {
    Lock lock(mMutex);
    auto it = mSites.find(site);
    if (it != mSites.end() && it->second.armed > 0) {
        it->second.armed = 0;
        --mArmedSites;
    }
}

void Scheduler::waitUntilHeld(const std::string& site) {
    Context& me = self();
    Lock lock(mMutex);
    auto it = mSites.find(site);
    if (it != mSites.end() && !it->second.held.empty()) {
        return;
    }
    me.waitSite = site;
    block(lock, me, WaitKind::UntilHeld, nullptr, kNoDeadline);
}

bool Scheduler::isHeld(const std::string& site) const {
    Lock lock(mMutex);
    auto it = mSites.find(site);
    return it != mSites.end() && !it->second.held.empty();
}

bool Scheduler::release(const std::string& site) {
    {
        Lock lock(mMutex);
        auto it = mSites.find(site);
        if (it == mSites.end() || it->second.held.empty()) {
            return false;
        }
        Context* pHeld = it->second.held.front();
        it->second.held.erase(it->second.held.begin());
        wake(*pHeld, STATUS_SUCCESS);
    }
    // A released processor goes on at once; a released thread when the
    // caller next blocks.
    schedulingPoint();
    return true;
}

void Scheduler::wakeHoldWaiters(const std::string& site) {
    for (auto& pContext : mpCore->contexts) {
        if (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::UntilHeld &&
            pContext->waitSite == site) {
            wake(*pContext, STATUS_SUCCESS);
        }
    }
}

} // namespace sim
