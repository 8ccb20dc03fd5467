// Spin locks: KeInitializeSpinLock, KeAcquireSpinLockRaiseToDpc (behind the
// KeAcquireSpinLock macro), KeReleaseSpinLock, KeAcquireSpinLockAtDpcLevel
// and KeReleaseSpinLockFromDpcLevel.
//
// The scheduler keeps each held lock's owner, so a lock taken twice by its
// owner or released by another context is recorded instead of hanging or
// silently passing. A contended lock blocks the caller in the scheduler
// until the owner releases it (in virtual time that hands the baton to the
// owner); the lock goes to the waiters in the order they arrived.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

KIRQL Scheduler::acquireSpinLock(PKSPIN_LOCK pLock, bool raise, const void* pCaller) {
    Context& me = self();
    KIRQL old = me.irql.load();
    if (raise) {
        if (old > DISPATCH_LEVEL) {
            mVerifier.record("spinlock.irql", "KeAcquireSpinLock above DISPATCH_LEVEL: " + whereFor(me));
        }
        me.irql = DISPATCH_LEVEL;
    } else if (old < DISPATCH_LEVEL) {
        mVerifier.record("spinlock.irql", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL: " + whereFor(me));
    }
    Lock lock(mMutex);
    LockRecord& record = mLocks[pLock];
    if (record.pOwner == &me) {
        mVerifier.record("spinlock.acquired-twice", "a spin lock acquired again by its owner, " + where(me, pCaller) +
                                                        "; it was taken by " + describe(record.site));
        ++record.depth;
        return old;
    }
    if (record.pOwner != nullptr) {
        // The releaser hands the lock over and wakes us; see releaseSpinLock.
        block(lock, me, WaitKind::SpinLock, pLock, kNoDeadline);
        NT_ASSERT(mLocks[pLock].pOwner == &me);
    } else {
        record.pOwner = &me;
    }
    LockRecord& held = mLocks[pLock];
    held.site = siteOf(me, pCaller);
    me.heldLocks.push_back(pLock);
    __atomic_store_n(pLock, ULONG_PTR(1), __ATOMIC_SEQ_CST);
    return old;
}

void Scheduler::releaseSpinLock(PKSPIN_LOCK pLock, KIRQL newIrql, bool lower) {
    Context& me = self();
    {
        Lock lock(mMutex);
        auto it = mLocks.find(pLock);
        if (it == mLocks.end() || it->second.pOwner != &me) {
            std::string owner = it == mLocks.end() || it->second.pOwner == nullptr
                                    ? "a spin lock nobody holds"
                                    : "a spin lock taken by " + describe(it->second.site);
            mVerifier.record("spinlock.released-by-non-owner", "release of " + owner + "; released by " + whereFor(me));
        } else if (it->second.depth > 0) {
            --it->second.depth;
        } else {
            std::erase(me.heldLocks, pLock);
            Context* pNext = nullptr;
            for (auto& pContext : mpCore->contexts) {
                if (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::SpinLock &&
                    pContext->pWaitObject == pLock && (pNext == nullptr || pContext->waitSeq < pNext->waitSeq)) {
                    pNext = pContext.get();
                }
            }
            if (pNext != nullptr) {
                it->second.pOwner = pNext;
                wake(*pNext, STATUS_SUCCESS);
            } else {
                mLocks.erase(it);
                __atomic_store_n(pLock, ULONG_PTR(0), __ATOMIC_SEQ_CST);
            }
        }
    }
    if (lower) {
        lowerIrql(newIrql);
    } else {
        schedulingPoint();
    }
}

} // namespace sim

using sim::Kernel;

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, ULONG_PTR(0), __ATOMIC_SEQ_CST); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    return Kernel::current().scheduler().acquireSpinLock(SpinLock, true, __builtin_return_address(0));
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    Kernel::current().scheduler().releaseSpinLock(SpinLock, NewIrql, true);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    Kernel::current().scheduler().acquireSpinLock(SpinLock, false, __builtin_return_address(0));
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    Kernel::current().scheduler().releaseSpinLock(SpinLock, 0, false);
}

} // extern "C"
