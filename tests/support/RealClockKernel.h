// A simulated kernel on the real clock, current for the object's lifetime:
// what benchmarks and fuzz targets run the driver's paths on, where virtual
// time and its single baton would only add cost.
#pragma once

#include "sim/kernel/Kernel.h"

namespace txq7test {

inline sim::KernelOptions realClockOptions() {
    sim::KernelOptions options;
    options.clock = sim::Clock::Real;
    return options;
}

struct RealClockKernel {
    RealClockKernel() : kernel(realClockOptions()), scope(kernel) {}
    sim::Kernel kernel;
    sim::Kernel::Scope scope;
};

} // namespace txq7test
