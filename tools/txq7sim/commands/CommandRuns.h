// The runs of probe, play and inject on a simulated machine: from a checked
// plan to the outputs, the report and the exit status.
#pragma once

#include <atomic>
#include <cstdio>

#include "commands/Commands.h"
#include "machine/SimulatedMachine.h"

namespace txq7sim {

// Where a run prints: the report and probe's result to out, problems to err;
// the progress line goes to out only when it is a terminal.
struct RunConsole {
    FILE* out = stdout;
    FILE* err = stderr;
    bool progress = false; // real time on a terminal
    uint32_t width = 80;
    // Set by a signal handler to stop a play early (null: nothing stops it):
    // the run then drains, writes its outputs, reports what it did so far and
    // exits with kExitInterrupted.
    const std::atomic<bool>* pInterrupted = nullptr;
};

// How long a run may go on after its last event while output is still on
// its way: a slow device (a DIN port at 3125 bytes/s) may take this long to
// take the 32 KB its output queue and a full event pool hold, and more; a
// run normally ends as soon as the machine has been quiet for 200 ms.
inline constexpr int64_t kDrainNsMax = 60ll * 1000 * 1000 * 1000;

// What --version prints: the version, and the build line the driver logs
// when it loads, from its DriverEntry run on the simulated kernel (pMachine
// null: a build without the driver, which says so). 0, or 1 when the driver
// did not log it.
int printVersion(SimulatedMachine* pMachine, FILE* out);
// Whether the arguments ask for --version, which a command answers before
// it reads any other option.
bool asksVersion(int argc, char** argv);

int runProbePlan(const ProbeOptions& options, const DeviceDescriptors& device, SimulatedMachine& machine,
                 const RunConsole& console);
int runPlayPlan(const PlayPlan& plan, SimulatedMachine& machine, const RunConsole& console);
int runInjectPlan(const InjectPlan& plan, SimulatedMachine& machine, const RunConsole& console);

} // namespace txq7sim
