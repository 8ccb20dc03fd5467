// Spin locks: KeInitializeSpinLock, KeAcquireSpinLockRaiseToDpc (behind the
// KeAcquireSpinLock macro), KeReleaseSpinLock, KeAcquireSpinLockAtDpcLevel
// and KeReleaseSpinLockFromDpcLevel.
//
// The lock word holds its owner: 0 when free, else the owner's Context with
// kWaitersBit set once somebody blocks on it. Taking a free lock and giving
// back one nobody waits for are one atomic operation each, plus the owner's
// note in its own HeldLock slots (who took it, where and when, for the
// verifier's records); neither takes the scheduler's mutex. The driver takes
// a lock per packet, and its benchmarks should measure the driver rather
// than the simulation's bookkeeping.
//
// A lock taken twice by its owner or released by another context is
// recorded instead of hanging or silently passing. A contended lock blocks
// the caller in the scheduler until the owner releases it (in virtual time
// that hands the baton to the owner); the releaser, seeing the bit, hands the
// lock to the waiters in the order they arrived. Setting the bit, blocking
// and handing over all happen under the scheduler's mutex, so a waiter is
// never missed. The bookkeeping, not the lock word, says who holds a lock for
// the verifier: a lock in memory that was freed is forgotten there, and its
// word is never read again for a release.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr ULONG_PTR kWaitersBit = 1;
static_assert(alignof(Context) > kWaitersBit, "a context's address leaves the waiters bit clear");

ULONG_PTR wordFor(const Context& context) { return reinterpret_cast<ULONG_PTR>(&context); }

ULONG_PTR loadWord(const KSPIN_LOCK* pLock) { return __atomic_load_n(pLock, __ATOMIC_ACQUIRE); }

bool exchangeWord(PKSPIN_LOCK pLock, ULONG_PTR expected, ULONG_PTR desired) {
    return __atomic_compare_exchange_n(pLock, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

} // namespace

HeldLock* Scheduler::findHeld(Context& me, const KSPIN_LOCK* pLock) {
    for (unsigned i = me.heldTop; i-- > 0;) {
        if (me.held[i].pLock.load(std::memory_order_relaxed) == pLock) {
            return &me.held[i];
        }
    }
    return nullptr;
}

void Scheduler::stopForTooManyHeld(const Context& me) const {
    std::fprintf(stderr, "sim: %s holds more than %u spin locks at once\n", whereFor(me).c_str(), kHeldLocksMax);
    std::abort();
}

void Scheduler::noteHeld(Context& me, const KSPIN_LOCK* pLock, const void* pCaller) {
    unsigned slot = 0;
    while (slot < me.heldTop && me.held[slot].pLock.load(std::memory_order_relaxed) != nullptr) {
        ++slot;
    }
    if (slot == kHeldLocksMax) [[unlikely]] {
        stopForTooManyHeld(me);
    }
    HeldLock& held = me.held[slot];
    held.depth = 0;
    held.order = ++me.heldOrder;
    held.site.pWho = me.pIdentity;
    held.site.irql = me.irql.load(std::memory_order_relaxed);
    held.site.stamp = siteStamp();
    held.site.pCaller = pCaller;
    held.site.viaTimer = false;
    // Published last: whoever finds the lock here also finds its site.
    held.pLock.store(pLock, std::memory_order_release);
    if (slot == me.heldTop) {
        ++me.heldTop;
    }
}

void Scheduler::forgetHeld(Context& me, HeldLock& held) {
    held.pLock.store(nullptr, std::memory_order_relaxed);
    while (me.heldTop > 0 && me.held[me.heldTop - 1].pLock.load(std::memory_order_relaxed) == nullptr) {
        --me.heldTop;
    }
}

const HeldLock* Scheduler::findHolder(const KSPIN_LOCK* pLock, const Context** ppOwner) const {
    for (const auto& pContext : mpCore->contexts) {
        for (const HeldLock& held : pContext->held) {
            if (held.pLock.load(std::memory_order_acquire) == pLock) {
                *ppOwner = pContext.get();
                return &held;
            }
        }
    }
    *ppOwner = nullptr;
    return nullptr;
}

void Scheduler::recordSpinLockIrql(Context& me, bool raise) {
    if (raise) {
        mVerifier.record("spinlock.irql", "KeAcquireSpinLock above DISPATCH_LEVEL: " + whereFor(me));
    } else {
        mVerifier.record("spinlock.irql", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL: " + whereFor(me));
    }
}

KIRQL Scheduler::acquireSpinLock(PKSPIN_LOCK pLock, bool raise, const void* pCaller) {
    Context& me = self();
    const KIRQL old = me.irql.load(std::memory_order_relaxed);
    if (raise ? old > DISPATCH_LEVEL : old < DISPATCH_LEVEL) [[unlikely]] {
        recordSpinLockIrql(me, raise);
    }
    if (raise) {
        me.irql.store(DISPATCH_LEVEL, std::memory_order_relaxed);
    }
    if (me.heldTop != 0) {
        noteLockOrder(me, pLock, pCaller); // before taking it: a deadlock is an inversion too
    }
    if (!exchangeWord(pLock, 0, wordFor(me))) [[unlikely]] {
        acquireContended(me, pLock, pCaller);
        return old;
    }
    noteHeld(me, pLock, pCaller);
    return old;
}

void Scheduler::acquireContended(Context& me, PKSPIN_LOCK pLock, const void* pCaller) {
    Lock lock(mMutex);
    for (;;) {
        const ULONG_PTR word = loadWord(pLock);
        if (word == 0) {
            if (exchangeWord(pLock, 0, wordFor(me))) {
                break;
            }
            continue;
        }
        if ((word & ~kWaitersBit) == wordFor(me)) {
            if (HeldLock* pHeld = findHeld(me, pLock)) {
                mVerifier.record("spinlock.acquired-twice", "a spin lock acquired again by its owner, " +
                                                                where(me, pCaller) + "; it was taken by " +
                                                                describe(pHeld->site));
                ++pHeld->depth;
                return;
            }
            break; // a lock forgotten when its memory was freed, taken afresh
        }
        if ((word & kWaitersBit) == 0 && !exchangeWord(pLock, word, word | kWaitersBit)) {
            continue;
        }
        // The releaser hands the lock over and wakes us; see releaseContended.
        block(lock, me, WaitKind::SpinLock, pLock, kNoDeadline);
        NT_ASSERT((loadWord(pLock) & ~kWaitersBit) == wordFor(me));
        break;
    }
    noteHeld(me, pLock, pCaller);
}

void Scheduler::recordReleaseByNonOwner(Context& me, const KSPIN_LOCK* pLock) {
    Lock lock(mMutex);
    const Context* pOwner = nullptr;
    const HeldLock* pOther = findHolder(pLock, &pOwner);
    std::string owner = pOther == nullptr ? "a spin lock nobody holds" : "a spin lock taken by " + describe(pOther->site);
    mVerifier.record("spinlock.released-by-non-owner", "release of " + owner + "; released by " + whereFor(me));
}

void Scheduler::releaseSpinLock(PKSPIN_LOCK pLock, KIRQL newIrql, bool lower) {
    Context& me = self();
    HeldLock* pHeld = findHeld(me, pLock);
    if (pHeld == nullptr) [[unlikely]] {
        recordReleaseByNonOwner(me, pLock);
    } else if (pHeld->depth > 0) [[unlikely]] {
        --pHeld->depth;
    } else {
        forgetHeld(me, *pHeld);
        if (!exchangeWord(pLock, wordFor(me), 0)) [[unlikely]] {
            releaseContended(pLock);
        }
    }
    if (lower) {
        lowerIrql(me, newIrql);
    } else {
        schedulingPoint(me);
    }
}

void Scheduler::releaseContended(PKSPIN_LOCK pLock) {
    Lock lock(mMutex);
    Context* pNext = nullptr;
    bool more = false;
    for (auto& pContext : mpCore->contexts) {
        if (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::SpinLock &&
            pContext->pWaitObject == pLock) {
            more = more || pNext != nullptr;
            if (pNext == nullptr || pContext->waitSeq < pNext->waitSeq) {
                pNext = pContext.get();
            }
        }
    }
    if (pNext == nullptr) {
        __atomic_store_n(pLock, ULONG_PTR(0), __ATOMIC_RELEASE);
        return;
    }
    __atomic_store_n(pLock, wordFor(*pNext) | (more ? kWaitersBit : 0), __ATOMIC_RELEASE);
    wake(*pNext, STATUS_SUCCESS);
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
