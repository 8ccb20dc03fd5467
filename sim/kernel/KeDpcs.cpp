// DPCs and other DISPATCH_LEVEL work on the simulated processors:
// KeInitializeDpc, KeInsertQueueDpc, KeRemoveQueueDpc, KeFlushQueuedDpcs,
// and the functions tests and the simulated bus queue.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

void Scheduler::initializeDpc(PRKDPC pDpc) {
    Lock lock(mMutex);
    auto it = mDpcs.find(pDpc);
    if (it != mDpcs.end() && it->second.queued) {
        mVerifier.record("dpc.reinitialized-while-queued",
                         "KeInitializeDpc on a queued DPC, queued by " + describe(it->second.site));
        removeDpcLocked(pDpc);
    }
}

bool Scheduler::insertDpc(PRKDPC pDpc, PVOID argument1, PVOID argument2, const void* pCaller) {
    Context& me = self();
    {
        Lock lock(mMutex);
        if (!queueDpcLocked(pDpc, me.processor, argument1, argument2, siteOf(me, pCaller))) {
            return false;
        }
    }
    schedulingPoint();
    return true;
}

bool Scheduler::queueDpcLocked(PKDPC pDpc, unsigned processorNumber, PVOID argument1, PVOID argument2,
                               const Site& queuedBy) {
    DpcRecord& record = mDpcs[pDpc];
    if (record.queued) {
        return false;
    }
    record.queued = true;
    record.processor = processorNumber;
    record.seq = ++mSeq;
    record.site = queuedBy;
    pDpc->SystemArgument1 = argument1;
    pDpc->SystemArgument2 = argument2;
    pDpc->DpcData = &record; // non-null while queued, as on the platform
    Work work;
    work.pDpc = pDpc;
    work.seq = record.seq;
    queueWork(processor(processorNumber), std::move(work));
    return true;
}

bool Scheduler::removeQueuedDpc(PRKDPC pDpc) {
    Lock lock(mMutex);
    return removeDpcLocked(pDpc);
}

bool Scheduler::removeDpcLocked(PRKDPC pDpc) {
    auto it = mDpcs.find(pDpc);
    if (it == mDpcs.end() || !it->second.queued) {
        return false;
    }
    auto& queue = processor(it->second.processor).queue;
    for (auto work = queue.begin(); work != queue.end(); ++work) {
        if (work->pDpc == pDpc) {
            mOutstandingWork.erase(work->seq);
            queue.erase(work);
            break;
        }
    }
    it->second.queued = false;
    pDpc->DpcData = nullptr;
    if (it->second.pRunningOn == nullptr) {
        mDpcs.erase(it);
    }
    wakeFlushWaiters();
    return true;
}

void Scheduler::flushDpcs() {
    Context& me = self();
    if (me.irql.load() != PASSIVE_LEVEL) {
        mVerifier.record("dpc.flush-irql", "KeFlushQueuedDpcs above PASSIVE_LEVEL: " + whereFor(me));
    }
    // The queued DPCs normally run at this scheduling point already; a
    // processor that is held or masked keeps the caller waiting.
    schedulingPoint();
    Lock lock(mMutex);
    if (mOutstandingWork.empty()) {
        return;
    }
    me.flushSeq = mSeq;
    if (*mOutstandingWork.begin() <= me.flushSeq) {
        block(lock, me, WaitKind::FlushDpcs, nullptr, kNoDeadline);
    }
}

void Scheduler::queueOnProcessor(unsigned processorNumber, std::function<void()> fn) {
    NT_ASSERT(processorNumber < mProcessorCount);
    {
        Lock lock(mMutex);
        Work work;
        work.function = std::move(fn);
        work.seq = ++mSeq;
        queueWork(processor(processorNumber), std::move(work));
    }
    schedulingPoint();
}

// Runs one work item on processor `me`; called and returns with the mutex held.
void Scheduler::runWork(Lock& lock, Context& me, Work& work) {
    PKDPC pDpc = work.pDpc;
    PKDEFERRED_ROUTINE pRoutine = nullptr;
    PVOID arguments[3] = {};
    if (pDpc != nullptr) {
        // Taken while dequeuing, as the platform does: once the DPC is off
        // the queue another processor may queue it again with new arguments.
        DpcRecord& record = mDpcs[pDpc];
        record.queued = false;
        record.pRunningOn = &me;
        pDpc->DpcData = nullptr;
        pRoutine = pDpc->DeferredRoutine;
        arguments[0] = pDpc->DeferredContext;
        arguments[1] = pDpc->SystemArgument1;
        arguments[2] = pDpc->SystemArgument2;
    }
    lock.unlock();
    me.irql = DISPATCH_LEVEL;
    if (pDpc != nullptr) {
        pRoutine(pDpc, arguments[0], arguments[1], arguments[2]);
    } else {
        work.function();
        work.function = nullptr;
    }
    lock.lock();
    if (me.irql.load() != DISPATCH_LEVEL) {
        mVerifier.record("dpc.irql-changed", "a DPC or processor function returned at another IRQL than "
                                             "DISPATCH_LEVEL: " + whereFor(me));
        me.irql = DISPATCH_LEVEL;
    }
    if (pDpc != nullptr) {
        // The routine may have freed its own KDPC (legal once it runs), so
        // only the record is touched here.
        auto it = mDpcs.find(pDpc);
        if (it != mDpcs.end() && it->second.pRunningOn == &me) {
            it->second.pRunningOn = nullptr;
            if (!it->second.queued) {
                mDpcs.erase(it);
            }
        }
    }
    mOutstandingWork.erase(work.seq);
    wakeFlushWaiters();
}

} // namespace sim

using sim::Kernel;

extern "C" {

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Kernel::current().scheduler().initializeDpc(Dpc);
    Dpc->Type = DpcObject;
    Dpc->Importance = 1; // medium importance
    Dpc->Number = 0;
    Dpc->DpcListEntry.Next = nullptr;
    Dpc->ProcessorHistory = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    return Kernel::current().scheduler().insertDpc(Dpc, SystemArgument1, SystemArgument2,
                                                    __builtin_return_address(0))
               ? TRUE
               : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    return Kernel::current().scheduler().removeQueuedDpc(Dpc) ? TRUE : FALSE;
}

VOID KeFlushQueuedDpcs(VOID) { Kernel::current().scheduler().flushDpcs(); }

} // extern "C"
