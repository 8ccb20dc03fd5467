#include "MachineFactory.h"

#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace txq7sim {

std::unique_ptr<SimulatedMachine> makeSimulatedMachine(const MachineOptions&) {
    // FIXME: the simulated port class has no PnP manager and no port
    // installation yet, so the driver cannot be loaded and started; the
    // machine over sim::Kernel, sim::UsbDevice and the port class belongs
    // here once it can.
    return nullptr;
}

RunConsole commandConsole(bool realTime) {
    RunConsole console;
    console.progress = realTime && isatty(fileno(stdout));
    winsize size{};
    // Without a usable column count, RunConsole's own default width stays.
    if (console.progress && ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        console.width = size.ws_col;
    }
    return console;
}

} // namespace txq7sim
