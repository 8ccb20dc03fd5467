// The simulated kernel: one object per test or tool run holds every piece of
// simulated state. The only global is the pointer to the current kernel, which
// the run's owner installs (Kernel::Scope) and removes; the platform functions
// the driver calls find their state through it.
//
// Pieces, each in its own pair of files:
//   Verifier   misuse records (Verifier.h)
//   Scheduler  simulated threads and processors, IRQL, virtual or real time,
//              events, waits, timers, DPCs, spin locks (Scheduler.h)
//   Pool       ExAllocatePool* / ExFreePool* with tracking and fault injection (Pool.h)
//   IoManager  IRPs, driver and device objects, references, device stacks,
//              device interfaces (IoManager.h)
//   DebugLog   DbgPrint output, read line by line (DebugLog.h)
#pragma once

#include "sim/kernel/Verifier.h"

#include <memory>

namespace sim {

class Scheduler;
class Pool;
class IoManager;
class DebugLog;

enum class Clock {
    Virtual, // deterministic: time moves only when every simulated thread is blocked
    Real,    // real threads for the processors, real waits
};

struct KernelOptions {
    Clock clock = Clock::Virtual;
    unsigned processors = 2;
    // Limits of one run: exceeding either is reported like a deadlock.
    uint64_t virtualTimeLimit100ns = 3600ull * 10'000'000ull; // one simulated hour
    uint64_t stepLimit = 5'000'000;
    uint64_t seed = 1;
    // Virtual time: instead of the fixed order, a choice drawn from the seed
    // among the contexts that may legally run next (Scheduler.h). The same
    // seed gives the same interleaving.
    bool interleave = false;
};

class Kernel {
public:
    explicit Kernel(const KernelOptions& options = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The kernel the platform functions act on; asserts one is installed.
    static Kernel& current();
    static Kernel* currentOrNull();

    // Installs a kernel as current for the lifetime of the scope.
    class Scope {
    public:
        explicit Scope(Kernel& kernel);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Kernel* mpPrevious;
    };

    const KernelOptions& options() const { return mOptions; }
    Verifier& verifier() { return mVerifier; }
    Scheduler& scheduler() { return *mpScheduler; }
    Pool& pool() { return *mpPool; }
    IoManager& io() { return *mpIo; }
    DebugLog& log() { return *mpLog; }

    // Ends the run: checks for leaks (pool blocks, IRPs, references, strings,
    // set timers, queued DPCs) and records each in the verifier. Call once,
    // after the code under test has finished and what a test left behind on
    // purpose was released.
    void checkLeaks();

private:
    KernelOptions mOptions;
    Verifier mVerifier;
    std::unique_ptr<Scheduler> mpScheduler;
    std::unique_ptr<Pool> mpPool;
    std::unique_ptr<IoManager> mpIo;
    std::unique_ptr<DebugLog> mpLog;
};

} // namespace sim
