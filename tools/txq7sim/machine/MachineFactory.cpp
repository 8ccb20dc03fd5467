/*
 * Builds the kernel-backed machine for a command and sets up the console its run reports to,
 * measuring the terminal when progress is shown.
 */
#include "machine/MachineFactory.h"

#include "machine/KernelMachine.h"

#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace txq7sim {

std::unique_ptr<SimulatedMachine> makeSimulatedMachine(const MachineOptions& options) {
    return std::make_unique<KernelMachine>(options.realTime);
}

RunConsole commandConsole(bool realTime) {
    RunConsole console;
    console.progress = realTime && isatty(fileno(stdout));
    winsize size{};
    // Without a usable column count the console keeps its default width.
    if (console.progress && ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        console.width = size.ws_col;
    }
    return console;
}

} // namespace txq7sim
