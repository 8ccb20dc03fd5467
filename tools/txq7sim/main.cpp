// txq7sim: runs the driver on the simulated kernel, USB bus and port class.
#include "commands/Demo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/CommandRuns.h"
#include "commands/Commands.h"
#include "machine/MachineFactory.h"

namespace {

// One row serves both the help listing and the dispatch in main, so a new command needs only a row
// here and its function. The function's return value becomes the exit code.
struct Command {
    const char* name;
    const char* summary;
    int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"demo", "run a short scenario on the simulated kernel and print the verifier's verdict", runDemo},
    {"probe", "show what the driver learns from a device file (descriptors or an lsusb -v dump)", txq7sim::runProbe},
    {"play", "play a MIDI file, a raw byte stream or the demo song into a device's ports", txq7sim::runPlay},
    {"inject", "have the device send USB-MIDI packets to the capture pins", txq7sim::runInject},
    {"soak", "seeded random runs of the whole system with faults", txq7sim::runSoak},
};

void printHelp(FILE* out) {
    std::fprintf(out, "usage: txq7sim COMMAND [OPTIONS]\n       txq7sim --version\n\ncommands:\n");
    for (const Command& command : kCommands) {
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    }
    txq7sim::printCommandDetails(out);
}

} // namespace

int main(int argc, char** argv) {
    // The argument count is tested first because argv[1] is no string without arguments. A bare
    // call prints the help to stderr and exits with 2, as an unknown command does; help that was
    // asked for goes to stdout with 0.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        printHelp(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        // The machine is made on virtual time and never started here; it lives until printVersion
        // returns.
        std::unique_ptr<txq7sim::SimulatedMachine> machine = txq7sim::makeSimulatedMachine({false});
        return txq7sim::printVersion(machine.get(), stdout);
    }
    for (const Command& command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            // The command sees its own name as argv[0]: "txq7sim play song.mid" arrives as two
            // arguments, "play" and "song.mid".
            return command.run(argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "txq7sim: unknown command '%s' (see txq7sim --help)\n", argv[1]);
    return 2;
}
