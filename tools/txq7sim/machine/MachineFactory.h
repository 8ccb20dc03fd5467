// Makes the simulated machine a command runs on.
#pragma once

#include <memory>

#include "commands/CommandRuns.h"
#include "machine/SimulatedMachine.h"

namespace txq7sim {

struct MachineOptions {
    bool realTime = false; // real threads and the wall clock, else virtual time
};

// Null while this build cannot run the driver end to end on the simulated
// platform; the commands then say so and exit with kExitNotAvailable.
std::unique_ptr<SimulatedMachine> makeSimulatedMachine(const MachineOptions& options);

// The console of a command run: the progress line only in real time on a terminal.
RunConsole commandConsole(bool realTime);

} // namespace txq7sim
