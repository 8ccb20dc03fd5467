// The order spin locks are taken in: a lock taken while others are held
// notes "that one, then this one" for each of them, and a pair already seen
// the other way round is an inversion. Two paths that take the same two
// locks in opposite orders deadlock once they meet on two processors; the
// record comes the first time both orders were seen, whether or not they
// ever met. Locks are told apart by address, and a lock in memory that is
// freed is forgotten, so a later lock at the same address starts afresh.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <cstdio>

namespace sim {

namespace {

std::string pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

void Scheduler::noteLockOrder(Context& me, const KSPIN_LOCK* pLock, const void* pCaller) {
    Lock lock(mMutex);
    for (unsigned i = 0; i < me.heldTop; ++i) {
        const HeldLock& held = me.held[i];
        const KSPIN_LOCK* pHeld = held.pLock.load(std::memory_order_relaxed);
        if (pHeld == nullptr || pHeld == pLock) {
            continue; // taking a lock twice is a misuse of its own
        }
        auto reverse = mLockOrder.find({pLock, pHeld});
        if (reverse != mLockOrder.end() && !reverse->second.reported) {
            reverse->second.reported = true;
            mVerifier.record("spinlock.order-inversion",
                             "spin lock " + pointer(pLock) + " taken while holding " + pointer(pHeld) + " (taken by " +
                                 describe(held.site) + ") by " + where(me, pCaller) + "; earlier " +
                                 pointer(pHeld) + " was taken while holding " + pointer(pLock) + ", by " +
                                 describe(reverse->second.taken));
        }
        mLockOrder.try_emplace({pHeld, pLock}, LockOrderEdge{siteOf(me, pCaller), false});
    }
}

bool Scheduler::lockOrderHolds(uintptr_t low, uintptr_t high) const {
    auto inRange = [&](const KSPIN_LOCK* p) {
        uintptr_t address = reinterpret_cast<uintptr_t>(p);
        return address < high && address + sizeof(KSPIN_LOCK) > low;
    };
    for (const auto& [pair, edge] : mLockOrder) {
        if (inRange(pair.first) || inRange(pair.second)) {
            return true;
        }
    }
    return false;
}

void Scheduler::forgetLockOrder(uintptr_t low, uintptr_t high) {
    std::erase_if(mLockOrder, [&](const auto& entry) {
        auto inRange = [&](const KSPIN_LOCK* p) {
            uintptr_t address = reinterpret_cast<uintptr_t>(p);
            return address < high && address + sizeof(KSPIN_LOCK) > low;
        };
        return inRange(entry.first.first) || inRange(entry.first.second);
    });
}

} // namespace sim
