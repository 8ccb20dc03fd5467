/*
 * Looks over the records the I/O manager keeps of IRPs, objects and interfaces: it reports what a
 * run leaves behind, drops stale entries and answers counts. The leak check walks the IRP map and
 * then the object map, sending each finding to the verifier as a message. The methods that read or
 * change those maps take the one recursive mutex, so code already holding it may call them.
 */
#include "sim/kernel/IoManager.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"

#include <cstdio>

namespace sim {

IoManager::IoManager(Kernel& kernel) : mKernel(kernel) { KeInitializeSpinLock(&mCancelSpinLock); }

void IoManager::checkIrql(KIRQL highest, const char* operation) const {
    KIRQL irql = mKernel.scheduler().currentIrql();
    if (irql > highest) {
        mKernel.verifier().record("io.irql", std::string(operation) + " at IRQL " + std::to_string(irql) +
                                                 " (at most " + std::to_string(highest) + ") by " +
                                                 mKernel.scheduler().whereAmI());
    }
}

// The pool gives back the memory of whatever is left; nothing here owns any.
IoManager::~IoManager() = default;

void IoManager::checkLeaks() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (const auto& [pIrp, record] : mIrps) {
        // An abandoned IRP was recorded when it was freed too early, and an initialized one lives
        // in its caller's memory, so neither counts as a leak.
        if (record.abandoned || record.origin == IrpOrigin::Initialized ||
            mKernel.verifier().isLeakAllowed(pIrp)) {
            continue;
        }
        // Indexed by the value of IrpState, so the order must follow that enum: Held is 3 and
        // gives "taken back by its owner".
        static constexpr const char* kStateNames[] = {"never sent", "held by a lower driver", "being completed",
                                                      "taken back by its owner", "completed"};
        mKernel.verifier().record("io.irp-leak", describeIrp(pIrp) + " was never freed (" +
                                                     kStateNames[static_cast<int>(record.state)] + ")");
    }
    for (const auto& [pObject, record] : mObjects) {
        // Only references count here: an object that still exists with an empty list is passed
        // over.
        if (record.refs.empty() || mKernel.verifier().isLeakAllowed(pObject)) {
            continue;
        }
        std::string message = std::string(record.kind == ObjectRecord::Kind::Device ? "device object " : "driver object ") +
                              hexAddress(pObject) + " still holds " + std::to_string(record.refs.size()) + " reference(s), taken by";
        for (const auto& [where, pCaller] : record.refs) {
            message += " [" + where + " from " + mKernel.pool().describeCode(pCaller) + "]";
        }
        mKernel.verifier().record("ob.reference-leak", message);
    }
}

std::vector<DeviceInterface> IoManager::deviceInterfaces() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mInterfaces;
}

void IoManager::forgetGone() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // A null physical device marks an interface whose device is gone.
    std::erase_if(mInterfaces, [](const DeviceInterface& entry) { return entry.pPhysicalDevice == nullptr; });
    mGoneIrps.clear();
}

LONG IoManager::referenceCount(const void* pObject) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mObjects.find(pObject);
    // An unknown object also gives 0, so 0 does not prove that the object exists.
    return it == mObjects.end() ? 0 : static_cast<LONG>(it->second.refs.size());
}

size_t IoManager::liveIrpCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mIrps.size();
}

} // namespace sim
