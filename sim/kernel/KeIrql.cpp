// IRQL, processors and clocks: KeGetCurrentIrql, KfRaiseIrql (behind the
// KeRaiseIrql macro), KeLowerIrql, KeRaiseIrqlToDpcLevel,
// KeGetCurrentProcessorNumber, KeStallExecutionProcessor, KeQuerySystemTime
// and KeQueryInterruptTime.
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

namespace sim {

KIRQL Scheduler::raiseIrql(KIRQL irql) {
    Context& me = self();
    KIRQL old = me.irql.load(std::memory_order_relaxed);
    if (irql < old) {
        mVerifier.record("irql.raise-below-current", "KeRaiseIrql to IRQL " + std::to_string(irql) + " from " +
                                                         whereFor(me));
        return old; // the platform would stop here; the simulation keeps the IRQL it had
    }
    // Only the context itself writes its IRQL; others read it under the
    // scheduler's mutex (virtual time) or only to describe it.
    me.irql.store(irql, std::memory_order_relaxed);
    return old;
}

void Scheduler::lowerIrql(KIRQL irql) { lowerIrql(self(), irql); }

void Scheduler::recordLowerAboveCurrent(const Context& me, KIRQL irql) {
    mVerifier.record("irql.lower-above-current", "KeLowerIrql to IRQL " + std::to_string(irql) + " from " +
                                                     whereFor(me));
}

void Scheduler::lowerIrql(Context& me, KIRQL irql) {
    if (irql > me.irql.load(std::memory_order_relaxed)) [[unlikely]] {
        recordLowerAboveCurrent(me, irql);
    }
    me.irql.store(irql, std::memory_order_relaxed);
    // DPCs queued for this processor while it was at DISPATCH_LEVEL run now.
    if (mVirtual) {
        schedulingPoint(me);
    }
}

void Scheduler::runAtIrql(uint8_t irql, const std::function<void()>& fn) {
    KIRQL old = raiseIrql(irql);
    fn();
    lowerIrql(old);
}

void Scheduler::stallProcessor(ULONG microseconds) {
    if (mVirtual) {
        // A busy wait: virtual time does not move for it, but others may run.
        schedulingPoint();
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

} // namespace sim

using sim::Kernel;

extern "C" {

KIRQL KeGetCurrentIrql(VOID) { return Kernel::current().scheduler().currentIrql(); }

KIRQL KfRaiseIrql(KIRQL NewIrql) { return Kernel::current().scheduler().raiseIrql(NewIrql); }

VOID KeLowerIrql(KIRQL NewIrql) { Kernel::current().scheduler().lowerIrql(NewIrql); }

KIRQL KeRaiseIrqlToDpcLevel(VOID) { return Kernel::current().scheduler().raiseIrql(DISPATCH_LEVEL); }

ULONG KeGetCurrentProcessorNumber(VOID) { return Kernel::current().scheduler().currentProcessor(); }

VOID KeStallExecutionProcessor(ULONG MicroSeconds) { Kernel::current().scheduler().stallProcessor(MicroSeconds); }

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart =
        LONGLONG(sim::Scheduler::kSystemTimeBase100ns + Kernel::current().scheduler().now100ns());
}

ULONGLONG KeQueryInterruptTime(VOID) { return Kernel::current().scheduler().now100ns(); }

} // extern "C"
