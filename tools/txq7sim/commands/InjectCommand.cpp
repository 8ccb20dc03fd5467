// txq7sim inject --packets FILE (or --pcap CAPTURE): the device sends
// packets (or a capture's transfers) to the capture pins.
#include "commands/CommandLine.h"
#include "commands/CommandRuns.h"
#include "commands/InjectReplay.h"
#include "formats/FileBytes.h"
#include "machine/MachineFactory.h"

namespace txq7sim {

// CLI11 keeps references to the fields bound here, so options must outlive the parse. Neither
// input is marked required: readInjectInputs refuses a run that names neither --packets nor
// --pcap, or both.
void defineInjectOptions(CLI::App& app, InjectOptions& options) {
    app.name("txq7sim inject");
    app.description(
        "The device sends the given USB-MIDI event packets on the endpoint of the driver's IN pipe, in transfers "
        "of its maximum packet size (or the bulk IN transfers of a capture's MIDI device, as they were), and the "
        "capture pins of every port receive them; prints the report.");
    app.add_option("--packets", options.packetFile,
                   "one packet of 8 hex digits per line (cable and code index first), # starts a comment; a "
                   "line may start with its time, +5ms after the line before or 1.250s from the start")
        ->check(fileName());
    app.add_option("--device", options.deviceFile,
                   "the device file (default: a class-compliant interface with 2 cables each way)")
        ->check(fileName());
    defineReplayOptions(app, options);
    app.add_flag("--fast", options.fast, "run on virtual time instead of real time");
    // The last argument names the capture output --pcap-out, because --pcap is taken here by the
    // input to replay.
    defineOutputOptions(app, options.pcapFile, options.pcapFormat, options.recordFile, options.eventsFile,
                        "--pcap-out");
    defineReportOptions(app, options.reportJsonFile, &options.monitor, &options.quiet);
    defineHtmlOption(app, options.htmlFile);
    app.add_flag("--version", options.version, "print the version and the driver's build line, and exit");
}

bool prepareInject(const InjectOptions& options, InjectPlan& plan, std::string& error) {
    // Cleared first, so a reused plan carries no packets or captured device over from an earlier
    // call.
    plan = {};
    InjectMatch match;
    if (!readInjectInputs(options, match, error)) {
        return false;
    }
    if (!options.replayFile.empty()) {
        if (!prepareReplay(options, match, plan, error)) {
            return false;
        }
    } else {
        std::vector<uint8_t> bytes;
        if (!readFileBytes(options.packetFile, bytes, error)) {
            return false;
        }
        std::string detail;
        // The view borrows bytes for this call. On failure the file's name goes in front of
        // detail, so the user sees which input was refused.
        if (!parsePacketFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), plan.packets,
                             detail, &plan.packetTimesNs)) {
            error = options.packetFile + ": " + detail;
            return false;
        }
    }
    plan.realTime = !options.fast;
    // dumpMatch is empty unless --match had the VID:PID form, so a capture address is not passed
    // on as a device file match.
    if (!loadDeviceOrDefault("inject", options.deviceFile, match.dumpMatch, plan.device, error)) {
        return false;
    }
    // Must follow the load above, which fills plan.device: in the other order the default
    // interface would replace the captured device.
    useCapturedDevice(options, plan);
    // Outputs are prepared once the inputs are accepted, and the chain stops at the first refusal,
    // so error holds that message.
    return prepareOutputs(options.pcapFile, options.pcapFormat, options.recordFile, options.eventsFile, plan.outputs,
                          error) &&
           prepareReportOutputs(options.reportJsonFile, options.monitor, options.quiet, plan.outputs, error) &&
           prepareHtmlOutput(options.htmlFile, plan.outputs, error);
}

int runInject(int argc, char** argv) {
    // Answered before parsing, so the version prints without an input being named.
    if (asksVersion(argc, argv)) {
        std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({false});
        return printVersion(machine.get(), stdout);
    }
    InjectOptions options;
    CLI::App app;
    defineInjectOptions(app, options);
    // A status of 0 or more ends the program with that value; a negative one means the run goes
    // on.
    if (int status = parseCommand(app, "inject", argc, argv); status >= 0) {
        return status;
    }
    InjectPlan plan;
    std::string error;
    if (!prepareInject(options, plan, error)) {
        return refuse("inject", error);
    }
    // Made after the plan is accepted, so a wrong option is reported the same way whether or not
    // the driver is available.
    std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({plan.realTime});
    if (!machine) {
        return driverNotAvailable("inject", plan.replay ? "replaying " + std::to_string(plan.replayed.size()) + " transfers"
                                                        : "injecting " + std::to_string(plan.packets.size()) + " packets");
    }
    return runInjectPlan(plan, *machine, commandConsole(plan.realTime));
}

} // namespace txq7sim
