// txq7sim play [FILE.mid]: a song or a raw byte stream into a render pin.
#include "commands/CommandLine.h"
#include "commands/CommandRuns.h"
#include "commands/UnplugTime.h"
#include "formats/FileBytes.h"
#include "machine/DemoSong.h"
#include "machine/MachineFactory.h"

#include <signal.h>

#include <atomic>
#include <map>

namespace txq7sim {

// The parser checks what one option can show alone, such as the port range and the model's name.
// Rules that need two options or the song's contents, such as FILE against --raw, are left to
// preparePlay.
void definePlayOptions(CLI::App& app, PlayOptions& options) {
    app.name("txq7sim play");
    app.description(
        "Plays a Standard MIDI File (formats 0 and 1, tempo changes honoured) or a raw MIDI byte stream into "
        "the render pins of a device's ports, then prints a report: MIDI messages sent and received per port (a SysEx counts once) and the "
        "packets its render stream had refused by a full output queue and the firings of its retry timer, "
        "packets and bytes per cable, transfers, simulated and wall time, throughput, the verifier's verdict and "
        "the event accounting, which compares what reached the device, and in loopback what came back, with what "
        "was sent (exit 1 when either failed). Without FILE and --raw it "
        "plays the built-in demo song on virtual time through the default device in loopback. Ctrl-C (SIGINT) "
        "or SIGTERM stops the song: the driver drains and closes its streams, the outputs keep what came back "
        "so far, the report says \"interrupted\" and the exit status is 130 (a second one ends it at once).");
    app.add_option("FILE", options.songFile, "the MIDI file to play")->check(fileName());
    app.add_option("--raw", options.rawFile, "play this file's bytes as a raw MIDI byte stream instead")
        ->check(fileName());
    app.add_option("--port", options.port, "the port (1-based) for events no --map rule takes; default 1")
        ->check(CLI::Range(1u, kPortsMax));
    app.add_option("--map", options.mapRules,
                   "send a track's or a channel's events to a port: track:N=PORT or channel:N=PORT "
                   "(from 1; repeatable; a channel rule wins over a track rule)")
        ->allow_extra_args(false); // one rule each time, so a FILE after it stays the FILE
    app.add_option("--device", options.deviceFile,
                   "the device file (default: a class-compliant interface with 2 cables each way)")
        ->check(fileName());
    defineMatchOption(app, options.deviceMatch);
    app.add_option("--model", options.model,
                   "loopback (OUT cable n back on IN cable n, the default), din (5-pin ports at 3,125 bytes/s) "
                   "or ideal (full-speed bulk, 19 packets of 64 bytes per 1 ms frame)")
        ->check(CLI::IsMember({"loopback", "din", "ideal"}));
    app.add_flag("--fast", options.fast, "run on virtual time (a FILE otherwise plays in real time with a progress bar)");
    defineOutputOptions(app, options.pcapFile, options.pcapFormat, options.recordFile, options.eventsFile);
    defineReportOptions(app, options.reportJsonFile, &options.monitor, &options.quiet);
    defineHtmlOption(app, options.htmlFile);
    app.add_flag("--version", options.version, "print the version and the driver's build line, and exit");
    defineUnplugOption(app, options.unplugAt);
}

namespace {

bool prepareSong(const PlayOptions& options, PlayPlan& plan, std::string& error) {
    // Rules are parsed before the song is read, so a malformed one is refused without opening the
    // file.
    PortMap map;
    map.setDefaultPort(options.port);
    for (const std::string& rule : options.mapRules) {
        if (!map.addRule(rule, error)) {
            return false;
        }
    }
    Smf song;
    if (options.songFile.empty()) {
        song = demoSong();
        // This assignment replaces the whole map, the default port included, so --port has to be
        // set again on the next line.
        map = demoPortMap();
        map.setDefaultPort(options.port);
        plan.songName = "the demo song";
    } else {
        std::vector<uint8_t> bytes;
        if (!readFileBytes(options.songFile, bytes, error)) {
            return false;
        }
        std::string detail;
        if (!readSmf(bytes, song, detail)) {
            error = options.songFile + ": " + detail;
            return false;
        }
        plan.songName = options.songFile;
    }
    // Needs the song's track count, so it waits until the song is loaded. It comes before
    // scheduling, so a rule for a missing track is refused instead of having no effect.
    if (!map.checkTracks(song, error)) {
        return false;
    }
    plan.events = scheduleSong(song, map);
    // Counts ports that rules name even when no event goes there: default port 1 with channel:10=4
    // gives 4.
    plan.highestPort = map.highestPort();
    return true;
}

bool prepareRaw(const PlayOptions& options, PlayPlan& plan, std::string& error) {
    if (!options.mapRules.empty()) {
        error = "--map needs a MIDI file: a raw stream has no tracks or channels to map";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!readFileBytes(options.rawFile, bytes, error)) {
        return false;
    }
    // Without this, an empty file would give a plan with nothing to send.
    if (bytes.empty()) {
        error = options.rawFile + ": no MIDI bytes";
        return false;
    }
    // The offsets are computed in a statement of their own because the next one moves bytes away.
    const std::vector<uint32_t> ends = splitMidiStream(bytes);
    // Every event is due at time 0 on one port, so the stream carries no timing of its own. The
    // buffer is moved, which spares a second copy of a long input.
    plan.events.addStream(0, options.port, std::move(bytes), ends);
    plan.songName = options.rawFile;
    plan.highestPort = options.port;
    return true;
}

// A SysEx still open when the input ends would stay open in the driver
// until the stream stops: it is closed with an F7 after the last event, and
// one warning line says so.
void closeOpenSysEx(PlayPlan& plan) {
    std::map<uint32_t, size_t> open; // port: the event its open SysEx starts in
    // The whole schedule is walked byte by byte, because a SysEx may span several events and
    // events of other ports may lie between them. That is why the open state is kept per port.
    for (size_t n = 0; n < plan.events.size(); ++n) {
        for (uint8_t b : plan.events[n].bytes) {
            // F0 opens, and any other status byte below F8 closes, F7 included. Data bytes and
            // real-time bytes from F8 up change nothing: F0 01 F8 02 at the end of the input is
            // still open, while a following 90 would close it.
            if (b == 0xF0) {
                open[plan.events[n].port] = n;
            } else if (b >= 0x80 && b < 0xF8) {
                open.erase(plan.events[n].port);
            }
        }
    }
    if (open.empty()) {
        return;
    }
    std::string ports;
    // Read once, before anything is appended. An open SysEx implies at least one event, so back()
    // is valid here, and using the last time keeps the schedule from going back.
    const int64_t endNs = plan.events.back().timeNs;
    // The map is sorted by port, so the warning lists the ports rising, for example 1, 3, and the
    // F7 events are appended in that order.
    for (const auto& [port, start] : open) {
        ports += (ports.empty() ? "" : ", ") + std::to_string(port);
        const uint8_t end[] = {0xF7};
        // The track is copied out before add changes the schedule, since a view's bytes are valid
        // only until then. The F7 thus counts for the track its SysEx began in.
        const uint32_t track = plan.events[start].track;
        plan.events.add(endNs, port, track, end);
    }
    plan.warnings.push_back(plan.songName + " ends inside a SysEx (port " + ports +
                            "): closed with an F7 after the last event");
}

} // namespace

bool preparePlay(const PlayOptions& options, PlayPlan& plan, std::string& error) {
    plan = {};
    if (!options.songFile.empty() && !options.rawFile.empty()) {
        error = "give a MIDI file or --raw FILE, not both";
        return false;
    }
    // With both names empty this takes the song path, which then plays the demo.
    bool prepared = options.rawFile.empty() ? prepareSong(options, plan, error) : prepareRaw(options, plan, error);
    if (!prepared || !loadDeviceOrDefault("play", options.deviceFile, options.deviceMatch, plan.device, error) ||
        !prepareOutputs(options.pcapFile, options.pcapFormat, options.recordFile, options.eventsFile, plan.outputs,
                        error) ||
        !prepareReportOutputs(options.reportJsonFile, options.monitor, options.quiet, plan.outputs, error) ||
        !prepareHtmlOutput(options.htmlFile, plan.outputs, error)) {
        return false;
    }
    // Runs for songs and raw streams alike, and before prepareUnplug, so that step is handed the
    // schedule with its closing F7 events.
    closeOpenSysEx(plan);
    if (!prepareUnplug(options.unplugAt, plan, error)) {
        return false;
    }
    // Any value but din and ideal, the default included, means loopback; the parser has already
    // refused other names.
    plan.model = options.model == "din" ? DeviceModel::Din
                 : options.model == "ideal" ? DeviceModel::Ideal
                                            : DeviceModel::Loopback;
    // The built-in default and --fast run on virtual time; a file given plays as it would sound.
    plan.realTime = !options.fast && !(options.songFile.empty() && options.rawFile.empty());
    return true;
}

namespace {

// Set by the first SIGINT or SIGTERM; the handler then gives way to the
// default, so a second one ends the program at once.
std::atomic<bool> gInterrupted{false};

// Runs in signal context, where few operations are allowed: it does one lock-free store and leaves
// all stopping and reporting to the run.
extern "C" void onInterrupt(int) { gInterrupted.store(true); }

void catchInterrupts() {
    // An atomic that used a lock could deadlock when the signal arrives while that lock is held,
    // so such a platform fails to build.
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // SA_RESETHAND puts the signal's default action back when the handler is entered, which is
    // what lets a repeated Ctrl-C end the program.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int runPlay(int argc, char** argv) {
    if (asksVersion(argc, argv)) {
        std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({false});
        return printVersion(machine.get(), stdout);
    }
    PlayOptions options;
    CLI::App app;
    definePlayOptions(app, options);
    if (int status = parseCommand(app, "play", argc, argv); status >= 0) {
        return status;
    }
    PlayPlan plan;
    std::string error;
    if (!preparePlay(options, plan, error)) {
        return refuse("play", error);
    }
    // Warnings go to stderr, so they do not mix with what is printed to stdout.
    for (const std::string& warning : plan.warnings) {
        std::fprintf(stderr, "txq7sim play: warning: %s\n", warning.c_str());
    }
    std::unique_ptr<SimulatedMachine> machine = makeSimulatedMachine({plan.realTime});
    if (!machine) {
        return driverNotAvailable("play", "playing " + plan.songName);
    }
    RunConsole console = commandConsole(plan.realTime);
    // Installed after preparation, so Ctrl-C during file reading still ends the program directly,
    // and before the run, so a signal from here on is recorded in the flag.
    catchInterrupts();
    // The flag has static storage, so the pointer stays valid for the whole run, and a signal that
    // came just before this line is still seen through it.
    console.pInterrupted = &gInterrupted;
    return runPlayPlan(plan, *machine, console);
}

} // namespace txq7sim
