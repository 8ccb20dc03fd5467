// txq7sim probe DEVICE-FILE: what the driver learns from a device.
#include "commands/CommandLine.h"
#include "machine/MachineFactory.h"

namespace txq7sim {

void defineProbeOptions(CLI::App& app, ProbeOptions& options) {
    app.name("txq7sim probe");
    app.description(
        "Loads the driver, plugs the device in, starts it and prints what the driver learned and installed: "
        "cable counts, the IN and OUT pipes it opened, each port's subdevice name and filter kind, and the driver's "
        "log lines. Exits 1, with one line saying why, when the driver did not start the device or installed no "
        "port on it. DEVICE-FILE holds 'device: <hex>' and 'config: <hex>' lines, or the text lsusb -v prints (for "
        "one device, or for a whole machine: the one USB MIDI device in it, or the one --match names).");
    // Required, so the parser refuses a run without a device file; probe does not fall back on the
    // default interface.
    app.add_option("DEVICE-FILE", options.deviceFile, "the device's descriptors")->required()->check(fileName());
    defineMatchOption(app, options.deviceMatch);
    app.add_flag("--json", options.json,
                 "print one JSON object: in_cables, out_cables, ports [{name, filter: both|render|capture}], ...");
    app.add_flag("--descriptors", options.descriptors,
                 "print the device file's bytes (as rebuilt from an lsusb dump) as 'device:' and 'config:' lines and stop "
                 "(no driver run)");
}

int runProbe(int argc, char** argv) {
    ProbeOptions options;
    CLI::App app;
    defineProbeOptions(app, options);
    if (int status = parseCommand(app, "probe", argc, argv); status >= 0) {
        return status;
    }
    DeviceDescriptors device;
    std::string error;
    // The name given here is the command's own, and the same loader serves inject and play, so
    // device files are read alike in all three.
    if (!loadDeviceOrDefault("probe", options.deviceFile, options.deviceMatch, device, error)) {
        return refuse("probe", error);
    }
    // Comes after the load, so an unreadable device file is still refused, and before the machine
    // is made, so the lines print even where the driver is not available. This branch wins when
    // --json is given too.
    if (options.descriptors) {
        // Written with fputs, so a percent sign in the text would not be taken as a format.
        std::fputs(formatDescriptorFile(device).c_str(), stdout);
        return 0;
    }
    std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({});
    if (!machine) {
        return driverNotAvailable("probe", "probing");
    }
    // The false stands where play and inject pass whether they run in real time.
    return runProbePlan(options, device, *machine, commandConsole(false));
}

} // namespace txq7sim
