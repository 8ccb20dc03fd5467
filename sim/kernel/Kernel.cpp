#include "sim/kernel/Kernel.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Every simulated thread and processor of the run reads it, so it is atomic.
std::atomic<Kernel*> gpCurrent{nullptr};

} // namespace

Kernel::Kernel(const KernelOptions& options)
    : mOptions(options),
      mpScheduler(std::make_unique<Scheduler>(*this)),
      mpPool(std::make_unique<Pool>(*this)),
      mpIo(std::make_unique<IoManager>(*this)),
      mpLog(std::make_unique<DebugLog>(*this)) {}

Kernel::~Kernel() {
    // The scheduler goes first: its threads may still reference the others.
    mpScheduler.reset();
    mpIo.reset();
    mpPool.reset();
    mpLog.reset();
}

Kernel& Kernel::current() {
    Kernel* kernel = gpCurrent.load();
    if (kernel == nullptr) {
        std::fprintf(stderr, "sim: a platform function was called with no simulated kernel installed\n");
        std::abort();
    }
    return *kernel;
}

Kernel* Kernel::currentOrNull() { return gpCurrent.load(); }

Kernel::Scope::Scope(Kernel& kernel) : mpPrevious(gpCurrent.exchange(&kernel)) {}

Kernel::Scope::~Scope() { gpCurrent.store(mpPrevious); }

void Kernel::checkLeaks() {
    mpScheduler->checkLeaks();
    mpIo->checkLeaks();
    mpPool->checkLeaks();
    mpLog->checkLeaks();
}

} // namespace sim
