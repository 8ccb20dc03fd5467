// Hold points: named sites in the simulation where a test can stop a
// simulated thread or processor halfway through an operation, do other work,
// and let it go on. An unarmed site costs one atomic load.
#include "sim/kernel/Scheduler.h"

namespace sim {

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
