// The scheduler's verifier checks on memory and on the end of a run: set
// timers, queued or running DPCs, held spin locks and waited-on objects in
// memory that is being freed, and what is still set, queued or held when the
// run ends.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The 64 bytes hold the longest text: 10 characters of "memory at ", up to 18 for a 64-bit
// pointer, 2 for " (", up to 20 digits and 7 for " bytes)" make 57 plus the terminator.
std::string describeBlock(const void* base, size_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "memory at %p (%zu bytes)", base, bytes);
    return text;
}

std::string pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

// Works in two passes under the mutex: a probe that leaves early for a block holding nothing, then
// a full pass that records each misuse. The mutex is let go in between, so the second pass tests
// every entry again instead of relying on what the probe saw.
void Scheduler::onMemoryFreed(const void* base, size_t bytes) {
    Context& me = self();
    const uintptr_t low = reinterpret_cast<uintptr_t>(base);
    const uintptr_t high = low + bytes;
    auto inRange = [&](const void* p, size_t size) {
        uintptr_t address = reinterpret_cast<uintptr_t>(p);
        // Half-open overlap, so an object only partly inside the block counts too. For a block
        // from 0x1000 to 0x1040, a 16-byte object at 0xFF8 ends at 0x1008 and matches, while one
        // at 0x1040 does not.
        return address < high && address + size > low;
    };
    {
        // Every pool free comes here: find out cheaply whether the block holds
        // anything before putting the misuse into words.
        Lock probe(mMutex);
        bool holdsAny = false;
        for (const auto& entry : mTimers) {
            holdsAny = holdsAny || inRange(entry.first, sizeof(KTIMER));
        }
        // An entry counts here even if its DPC is neither queued nor running, so the full pass may
        // still end without a record.
        for (const auto& entry : mDpcs) {
            holdsAny = holdsAny || inRange(entry.first, sizeof(KDPC));
        }
        for (const auto& pContext : mpCore->contexts) {
            // Looks at all slots, not just those below heldTop, because heldTop belongs to the
            // owning context alone. An empty slot reads as null.
            for (const HeldLock& held : pContext->held) {
                const KSPIN_LOCK* pLock = held.pLock.load(std::memory_order_acquire);
                holdsAny = holdsAny || (pLock != nullptr && inRange(pLock, sizeof(KSPIN_LOCK)));
            }
            holdsAny = holdsAny || (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::Object &&
                                    inRange(pContext->pWaitObject, sizeof(DISPATCHER_HEADER)));
        }
        // Lock-order pairs alone are no misuse: a block that matches nothing else has its pairs
        // forgotten and returns without a record.
        if (!holdsAny && !lockOrderHolds(low, high)) {
            return;
        }
        forgetLockOrder(low, high);
        if (!holdsAny) {
            return;
        }
    }
    const std::string freed = describeBlock(base, bytes) + " freed by " + whereFor(me);
    Lock lock(mMutex);
    for (auto it = mTimers.begin(); it != mTimers.end();) {
        if (inRange(it->first, sizeof(KTIMER))) {
            mVerifier.record("timer.freed-while-set",
                             freed + " holds timer " + pointer(it->first) + ", still set by " + describe(it->second.site));
            // The iterator comes from eraseTimer, so the loop steps forward itself only when the
            // timer is kept.
            it = eraseTimer(it);
        } else {
            ++it;
        }
    }
    // Gathered here and removed after the walk, so the loop over mDpcs does not depend on what
    // removal does to that map.
    std::vector<PKDPC> queued;
    for (auto& [pDpc, record] : mDpcs) {
        if (!inRange(pDpc, sizeof(KDPC))) {
            continue;
        }
        // Queued and running are tested separately: a DPC queued again while its routine runs on
        // another context gives two records.
        if (record.queued) {
            mVerifier.record("dpc.freed-while-queued",
                             freed + " holds DPC " + pointer(pDpc) + ", queued by " + describe(record.site));
            queued.push_back(const_cast<PKDPC>(pDpc));
        }
        // A DPC routine may free its own KDPC; anybody else may not while it runs.
        if (record.pRunningOn != nullptr && record.pRunningOn != &me) {
            mVerifier.record("dpc.freed-while-running", freed + " holds DPC " + pointer(pDpc) + ", running on " +
                                                            record.pRunningOn->name + ", queued by " + describe(record.site));
        }
    }
    for (PKDPC pDpc : queued) {
        removeDpcLocked(pDpc);
    }
    for (auto& pContext : mpCore->contexts) {
        for (HeldLock& held : pContext->held) {
            const KSPIN_LOCK* pLock = held.pLock.load(std::memory_order_acquire);
            if (pLock != nullptr && inRange(pLock, sizeof(KSPIN_LOCK))) {
                mVerifier.record("spinlock.freed-while-held",
                                 freed + " holds spin lock " + pointer(pLock) + ", taken by " + describe(held.site));
                // Forgotten: the owner's release then finds no note and
                // records that instead of touching the freed word.
                held.pLock.store(nullptr, std::memory_order_relaxed);
            }
        }
    }
    // A waiter is only recorded: its state and pWaitObject stay as they are, and nothing here
    // wakes it.
    for (auto& pContext : mpCore->contexts) {
        if (pContext->state == ContextState::Blocked && pContext->waitKind == WaitKind::Object &&
            inRange(pContext->pWaitObject, sizeof(DISPATCHER_HEADER))) {
            mVerifier.record("wait.object-freed", freed + " holds object " + pointer(pContext->pWaitObject) +
                                                      " that " + describe(*pContext));
        }
    }
}

// An allowed leak is matched by the object's address and only silences the record. Timers are
// erased as they are checked, while queued DPCs and held locks are reported and left in place.
void Scheduler::checkLeaks() {
    Lock lock(mMutex);
    for (auto it = mTimers.begin(); it != mTimers.end();) {
        if (!mVerifier.isLeakAllowed(it->first)) {
            mVerifier.record("timer.set-at-end", "timer " + pointer(it->first) +
                                                     " is still set at the end of the run, set by " + describe(it->second.site));
        }
        // Erased whether or not it was recorded, so an allowed timer does not stay set either.
        it = eraseTimer(it);
    }
    for (auto& [pDpc, record] : mDpcs) {
        if (record.queued && !mVerifier.isLeakAllowed(pDpc)) {
            mVerifier.record("dpc.queued-at-end", "DPC " + pointer(pDpc) +
                                                      " is still queued at the end of the run, queued by " + describe(record.site));
        }
    }
    // By address, so the records come in the same order every run.
    std::vector<std::pair<const KSPIN_LOCK*, const HeldLock*>> held;
    for (const auto& pContext : mpCore->contexts) {
        for (const HeldLock& entry : pContext->held) {
            if (const KSPIN_LOCK* pLock = entry.pLock.load(std::memory_order_acquire)) {
                // The slot's address is kept beside the lock's, so the site can still be read
                // after sorting; the mutex stays held until the last record.
                held.emplace_back(pLock, &entry);
            }
        }
    }
    std::sort(held.begin(), held.end());
    for (const auto& [pLock, pEntry] : held) {
        if (!mVerifier.isLeakAllowed(pLock)) {
            mVerifier.record("spinlock.held-at-end", "spin lock " + pointer(pLock) +
                                                         " is still held at the end of the run, taken by " + describe(pEntry->site));
        }
    }
}

} // namespace sim
