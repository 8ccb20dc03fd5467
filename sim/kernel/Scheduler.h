// Placeholder of the scheduler's interface to the other parts of the
// simulated kernel; the scheduler itself replaces this file and keeps these
// signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class Kernel;

class Scheduler {
public:
    explicit Scheduler(Kernel& kernel) : mKernel(kernel) {}

    // The IRQL of the calling simulated thread or processor.
    uint8_t currentIrql() const { return 0; }

    // A point where the scheduler may let another simulated thread or
    // processor run (IofCallDriver into a lower driver, for example).
    void schedulingPoint() {}

    // The simulated clock, in 100 ns units since the run began.
    uint64_t now100ns() const { return 0; }

    // Called by the pool before a block goes back: records a misuse if the
    // range holds a set KTIMER, a queued or running KDPC or a held spin lock.
    void onMemoryFreed(const void* base, size_t bytes) {
        (void)base;
        (void)bytes;
    }

    // Who and when, for verifier records: "thread 'pnp' (IRQL 0) at 12.345 ms".
    std::string whereAmI() const { return "unknown"; }

    // Records in the verifier whatever this piece still holds at the end of a run.
    void checkLeaks() {}

private:
    [[maybe_unused]] Kernel& mKernel;
};

} // namespace sim
