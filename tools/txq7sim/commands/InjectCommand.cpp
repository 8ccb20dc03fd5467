// txq7sim inject --packets FILE: the device sends packets to the capture pins.
#include "commands/CommandLine.h"
#include "commands/CommandRuns.h"
#include "formats/FileBytes.h"
#include "machine/MachineFactory.h"

namespace txq7sim {

void defineInjectOptions(CLI::App& app, InjectOptions& options) {
    app.name("txq7sim inject");
    app.description(
        "The device sends the given USB-MIDI event packets on the endpoint of the driver's IN pipe, in transfers "
        "of its maximum packet size, and the capture pins of every port receive them; prints the report.");
    app.add_option("--packets", options.packetFile,
                   "one packet of 8 hex digits per line (cable and code index first), # starts a comment")
        ->required()
        ->check(fileName());
    app.add_option("--device", options.deviceFile,
                   "the device file (default: a class-compliant interface with 2 cables each way)")
        ->check(fileName());
    defineMatchOption(app, options.deviceMatch);
    app.add_flag("--fast", options.fast, "run on virtual time instead of real time");
    defineOutputOptions(app, options.pcapFile, options.pcapFormat, options.recordFile, options.eventsFile);
    defineReportOptions(app, options.reportJsonFile, &options.monitor, &options.quiet);
    defineHtmlOption(app, options.htmlFile);
    app.add_flag("--version", options.version, "print the version and the driver's build line, and exit");
}

bool prepareInject(const InjectOptions& options, InjectPlan& plan, std::string& error) {
    plan = {};
    std::vector<uint8_t> bytes;
    if (!readFileBytes(options.packetFile, bytes, error)) {
        return false;
    }
    std::string detail;
    if (!parsePacketFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), plan.packets,
                         detail)) {
        error = options.packetFile + ": " + detail;
        return false;
    }
    plan.realTime = !options.fast;
    return loadDeviceOrDefault("inject", options.deviceFile, options.deviceMatch, plan.device, error) &&
           prepareOutputs(options.pcapFile, options.pcapFormat, options.recordFile, options.eventsFile, plan.outputs,
                          error) &&
           prepareReportOutputs(options.reportJsonFile, options.monitor, options.quiet, plan.outputs, error) &&
           prepareHtmlOutput(options.htmlFile, plan.outputs, error);
}

int runInject(int argc, char** argv) {
    if (asksVersion(argc, argv)) {
        std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({false});
        return printVersion(machine.get(), stdout);
    }
    InjectOptions options;
    CLI::App app;
    defineInjectOptions(app, options);
    if (int status = parseCommand(app, "inject", argc, argv); status >= 0) {
        return status;
    }
    InjectPlan plan;
    std::string error;
    if (!prepareInject(options, plan, error)) {
        return refuse("inject", error);
    }
    std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({plan.realTime});
    if (!machine) {
        return driverNotAvailable("inject", "injecting " + std::to_string(plan.packets.size()) + " packets");
    }
    return runInjectPlan(plan, *machine, commandConsole(plan.realTime));
}

} // namespace txq7sim
