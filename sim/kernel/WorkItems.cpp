// Work items: IoAllocateWorkItem, IoQueueWorkItem and IoFreeWorkItem.
//
// As on the platform, a queued item's routine runs later on a system worker
// thread at PASSIVE_LEVEL, and the I/O manager holds a reference on the
// item's device object from the queueing to the routine's return, so the
// object stays while the routine runs. Here every queued item gets a
// simulated thread of its own ("worker"), which ends with the routine; the
// queue type only says which of the platform's queues it would go to.
//
// The item's memory comes from the pool (BlockKind::WorkItem): the pool's
// fault injection refuses it as it refuses any other block of that kind, and
// one never freed is the pool's leak. The worker takes everything it needs
// before the routine runs and touches nothing of the item afterwards, so the
// routine may free its own item, as the platform allows.
#include "sim/kernel/IoManager.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

namespace {

constexpr uint32_t kWorkItemTag = 0x6B726F57; // "Work"

// What the driver holds a pointer to; the I/O manager's record says the rest.
struct WorkItemBlock {
    PDEVICE_OBJECT pDevice;
};

const char* stateName(uint8_t state) {
    static constexpr const char* kNames[] = {"idle", "queued", "running"};
    return kNames[state];
}

} // namespace

IoManager::WorkItemRecord* IoManager::findWorkItem(PIO_WORKITEM pItem, const char* operation, const char* hint) {
    auto it = mWorkItems.find(pItem);
    if (it == mWorkItems.end()) {
        mKernel.verifier().record("io.workitem-unknown", std::string(operation) + " on " + hexAddress(pItem) +
                                                             ", not a live work item" + hint + ", by " +
                                                             mKernel.scheduler().whereAmI());
        return nullptr;
    }
    return &it->second;
}

PIO_WORKITEM IoManager::allocateWorkItem(PDEVICE_OBJECT pDevice, const void* pCaller) {
    checkIrql(DISPATCH_LEVEL, "IoAllocateWorkItem");
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (findLiveDevice(pDevice) == nullptr) {
            mKernel.verifier().record("io.unknown-device", "IoAllocateWorkItem for " + hexAddress(pDevice) +
                                                               ", not a live device object, by " +
                                                               mKernel.scheduler().whereAmI());
            return nullptr;
        }
    }
    auto* pBlock = static_cast<WorkItemBlock*>(
        mKernel.pool().allocate(sizeof(WorkItemBlock), kWorkItemTag, BlockKind::WorkItem, pCaller));
    if (pBlock == nullptr) {
        return nullptr;
    }
    pBlock->pDevice = pDevice;
    PIO_WORKITEM pItem = reinterpret_cast<PIO_WORKITEM>(pBlock);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    WorkItemRecord& record = mWorkItems[pItem];
    record.pDevice = pDevice;
    record.serial = ++mWorkItemSerial;
    record.allocatedAt = mKernel.scheduler().whereAmI();
    record.pCaller = pCaller;
    return pItem;
}

void IoManager::queueWorkItem(PIO_WORKITEM pItem, PIO_WORKITEM_ROUTINE pRoutine, WORK_QUEUE_TYPE queueType,
                              PVOID pContext, const void* pCaller) {
    (void)queueType;
    checkIrql(DISPATCH_LEVEL, "IoQueueWorkItem");
    PDEVICE_OBJECT pDevice = nullptr;
    uint64_t serial = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        WorkItemRecord* pRecord = findWorkItem(pItem, "IoQueueWorkItem", "");
        if (pRecord == nullptr) {
            return;
        }
        WorkItemRecord& record = *pRecord;
        if (record.state == WorkItemRecord::State::Queued) {
            mKernel.verifier().record("io.workitem-queued-twice",
                                      "the work item " + hexAddress(pItem) + " allocated by " + record.allocatedAt +
                                          " was queued again before its routine began, by " +
                                          mKernel.scheduler().whereAmI());
            return;
        }
        record.state = WorkItemRecord::State::Queued;
        pDevice = record.pDevice;
        serial = record.serial;
    }
    referenceObject(pDevice, pCaller);
    mKernel.scheduler().spawn("worker", [this, pItem, serial, pRoutine, pContext, pDevice] {
        runWorkItem(pItem, serial, pRoutine, pContext, pDevice);
    });
}

void IoManager::runWorkItem(PIO_WORKITEM pItem, uint64_t serial, PIO_WORKITEM_ROUTINE pRoutine, PVOID pContext,
                            PDEVICE_OBJECT pDevice) {
    // Where a test stops a queued item before its routine begins.
    mKernel.scheduler().hold("io.workitem");
    bool live = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mWorkItems.find(pItem);
        live = it != mWorkItems.end() && it->second.serial == serial;
        if (live) {
            it->second.state = WorkItemRecord::State::Running;
        }
    }
    // An item freed while queued (recorded then) would run its routine on
    // freed memory on the platform; here the routine does not run at all.
    if (live) {
        pRoutine(pDevice, pContext);
        if (mKernel.scheduler().currentIrql() != PASSIVE_LEVEL) {
            mKernel.verifier().record("io.workitem-irql", "a work item routine returned at IRQL " +
                                                              std::to_string(mKernel.scheduler().currentIrql()) +
                                                              ": " + mKernel.scheduler().whereAmI());
        }
        // The routine may have freed the item, or queued it again: only the
        // same item, not queued anew, goes idle.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mWorkItems.find(pItem);
        if (it != mWorkItems.end() && it->second.serial == serial &&
            it->second.state == WorkItemRecord::State::Running) {
            it->second.state = WorkItemRecord::State::Idle;
        }
    }
    dereferenceObject(pDevice, nullptr);
}

void IoManager::freeWorkItem(PIO_WORKITEM pItem, const void* pCaller) {
    checkIrql(DISPATCH_LEVEL, "IoFreeWorkItem");
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        const WorkItemRecord* pRecord = findWorkItem(pItem, "IoFreeWorkItem", " (freed twice?)");
        if (pRecord == nullptr) {
            return;
        }
        if (pRecord->state == WorkItemRecord::State::Queued) {
            // Its routine is still to come and would run on freed memory.
            mKernel.verifier().record("io.workitem-freed-while-queued",
                                      "the work item " + hexAddress(pItem) + " allocated by " + pRecord->allocatedAt +
                                          " was freed before its routine ran, by " + mKernel.scheduler().whereAmI());
        }
        mWorkItems.erase(pItem);
    }
    mKernel.pool().free(pItem, 0, BlockKind::WorkItem, pCaller);
}

size_t IoManager::liveWorkItemCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mWorkItems.size();
}

void IoManager::checkWorkItemsOf(PDEVICE_OBJECT pDevice) {
    for (const auto& [pItem, record] : mWorkItems) {
        if (record.pDevice != pDevice) {
            continue;
        }
        mKernel.verifier().record("io.workitem-outlives-device",
                                  "device " + hexAddress(pDevice) + " was deleted while the work item " +
                                      hexAddress(pItem) + " allocated for it by " + record.allocatedAt + " from " +
                                      mKernel.pool().describeCode(record.pCaller) + " is still allocated (" +
                                      stateName(uint8_t(record.state)) + ")");
    }
}

} // namespace sim

extern "C" PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    return sim::Kernel::current().io().allocateWorkItem(DeviceObject, __builtin_return_address(0));
}

extern "C" VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context) {
    sim::Kernel::current().io().queueWorkItem(IoWorkItem, WorkerRoutine, QueueType, Context,
                                              __builtin_return_address(0));
}

extern "C" VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    sim::Kernel::current().io().freeWorkItem(IoWorkItem, __builtin_return_address(0));
}
