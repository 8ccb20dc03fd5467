/*
 * Carries a subcommand from its argv to checked run settings. The define functions bind options to
 * the caller's variables, parseCommand fills those variables, and the prepare functions and
 * loadDeviceOrDefault turn them into outputs and a device, so they must be called in that order.
 * Parse errors are printed here and come back as an exit status, while the later steps return
 * false and leave the text in error for the caller to report.
 */
#include "commands/CommandLine.h"

#include "formats/FileBytes.h"
#include "machine/DefaultDevice.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

namespace {

// The first option word the command does not know, or "". CLI11 reports a
// missing required option before an unknown one, yet the unknown one is the
// likelier mistake (a misspelt --packets) and the one worth naming.
std::string unknownOption(const CLI::App& app, int argc, char** argv) {
    for (int n = 1; n < argc; ++n) {
        const std::string word = argv[n];
        if (word == "--") {
            break;
        }
        // Passes over words that cannot be option names: plain values, a lone "-", and negative
        // numbers such as -5.
        if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) {
            continue;
        }
        // Cuts --pcap=x down to --pcap for the lookup; a word without "=" is kept whole, as substr
        // limits the length to what is there.
        const std::string name = word.substr(0, word.find('='));
        bool known = false;
        for (const CLI::Option* pOption : app.get_options()) {
            known = known || pOption->check_name(name);
        }
        if (!known) {
            return word;
        }
    }
    return {};
}

} // namespace

int parseCommand(CLI::App& app, const char* command, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so its handler has to come first; otherwise --help
        // would end as a refusal.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& failure) {
        std::string message = failure.what();
        if (const std::string unknown = unknownOption(app, argc, argv);
            !unknown.empty() && dynamic_cast<const CLI::RequiredError*>(&failure) != nullptr) {
            // Only a missing required option has its message replaced. Other parse errors keep
            // CLI11's own text, even when an unknown word is present.
            message = "The following argument was not expected: " + unknown;
        }
        // CLI11 may break a message over lines and quotes the argument it
        // refuses whole; the caller gets one line of bounded words.
        std::string bounded;
        size_t start = 0;
        // Each word is shortened separately, so one very long argument cannot crowd out the rest
        // of the message. After the last word start is one past the size, which ends the loop.
        while (start < message.size()) {
            size_t end = message.find_first_of(" \n", start);
            end = end == std::string::npos ? message.size() : end;
            bounded += (bounded.empty() ? "" : " ") + sim::shortenedInput(std::string_view(message).substr(start, end - start));
            start = end + 1;
        }
        return refuse(command, bounded + " (see txq7sim " + command + " --help)");
    }
    // No exit status can be used for "go on", because 0 already means that help was printed.
    return -1;
}

// Makes the whole message printable first, as it may quote what the user typed, and returns the
// status so that a caller can refuse and return in one statement.
int refuse(const char* command, const std::string& message) {
    std::fprintf(stderr, "txq7sim %s: %s\n", command, sim::printableText(message).c_str());
    return kExitBadInput;
}

// Has an exit status apart from kExitBadInput, so a script can tell good input that could not be
// run from input that was refused.
int driverNotAvailable(const char* command, const std::string& what) {
    std::fprintf(stderr, "txq7sim %s: inputs are valid, but %s needs the driver on the simulated platform, "
                         "which this build does not have yet\n",
                 command, what.c_str());
    return kExitNotAvailable;
}

CLI::Validator fileName() {
    // CLI11 takes an empty result as acceptance and any other text as the error to report.
    return CLI::Validator([](std::string& name) { return name.empty() ? std::string("empty file name") : std::string(); },
                          "");
}

void defineOutputOptions(CLI::App& app, std::string& pcap, std::string& pcapFormat, std::string& record,
                         std::string& events, const char* pcapOption) {
    // The options keep references to the caller's strings, which must live until the parse is
    // over. An option that is not given leaves its string untouched, and prepareOutputs reads an
    // empty path as an output nobody asked for.
    app.add_option(pcapOption, pcap,
                   "write every USB transfer (the configuration's selection included) to a capture file that "
                   "Wireshark and tshark decode; a real-time run's times are the time of day, a --fast run's the "
                   "simulated clock from 0")
        ->check(fileName());
    app.add_option("--pcap-format", pcapFormat,
                   "usbmon (Linux, link type 220) or usbpcap (Windows, link type 249); default usbmon")
        ->check(CLI::IsMember({"usbmon", "usbpcap"}));
    app.add_option("--record", record,
                   "write the messages each capture pin received as a MIDI file, one track per port, a SysEx as "
                   "one F0 event")
        ->check(fileName());
    app.add_option("--events", events,
                   "write each message received as a JSON line {port, t_ns, cable, group, channel, bytes}: a SysEx "
                   "whole at the time of its last piece, group as the driver gave it, channel 1-16 or null")
        ->check(fileName());
}

void defineReportOptions(CLI::App& app, std::string& reportJson, bool* pMonitor, bool* pQuiet) {
    app.add_option("--report-json", reportJson,
                   "write the report (its tables, the faults fired, the verdict and its reasons) as one JSON object; "
                   "its schema is tools/txq7sim/report.schema.json")
        ->check(fileName());
    // A null pointer leaves the flag undefined for that command, so its help does not list it and
    // the parser does not know it.
    if (pMonitor != nullptr) {
        app.add_flag("--monitor", *pMonitor,
                     "print each message a capture pin receives as it arrives, one line each: time, port, cable, "
                     "channel and the message decoded (a SysEx whole)");
    }
    if (pQuiet != nullptr) {
        app.add_flag("-q,--quiet", *pQuiet, "print only the report's verdict line");
    }
}

bool prepareReportOutputs(const std::string& reportJson, bool monitor, bool quiet, RunOutputs& outputs,
                          std::string& error) {
    // The path is checked before anything is stored, so a false return leaves outputs unchanged.
    if (!reportJson.empty() && !checkOutputPath(reportJson, error)) {
        return false;
    }
    outputs.reportJsonPath = reportJson;
    outputs.monitor = monitor;
    outputs.quiet = quiet;
    return true;
}

void defineHtmlOption(CLI::App& app, std::string& html) {
    app.add_option("--html", html,
                   "write one self-contained page picturing the run (open it in a browser, offline): the bulk "
                   "transfers and each cable's packets over time, the events sent and received by kind, each "
                   "output queue's fill, refusals and retry-timer firings, the faults fired and the latency "
                   "histograms; drag across the timeline to look closer")
        ->check(fileName());
}

bool prepareHtmlOutput(const std::string& html, RunOutputs& outputs, std::string& error) {
    if (!html.empty() && !checkOutputPath(html, error)) {
        return false;
    }
    outputs.htmlPath = html;
    return true;
}

bool prepareOutputs(const std::string& pcap, const std::string& pcapFormat, const std::string& record,
                    const std::string& events, RunOutputs& outputs, std::string& error) {
    // All three paths are checked before the first is stored: with a good pcap path and a bad
    // record path, neither is set, and error tells of the record path.
    for (const std::string* path : {&pcap, &record, &events}) {
        if (!path->empty() && !checkOutputPath(*path, error)) {
            return false;
        }
    }
    outputs.pcapPath = pcap;
    // Anything but "usbpcap" selects usbmon, including the empty text of an option left out. A
    // misspelt format does not get this far, since the option's check admits just the two names.
    outputs.pcapFormat = pcapFormat == "usbpcap" ? CaptureFormat::Usbpcap : CaptureFormat::Usbmon;
    outputs.recordPath = record;
    outputs.eventsPath = events;
    return true;
}

bool loadDeviceOrDefault(const char* command, const std::string& path, const std::string& match,
                         DeviceDescriptors& device, std::string& error) {
    if (path.empty()) {
        // Without a device file there is nothing to match against, so the option is refused rather
        // than silently ignored in favour of the default device.
        if (!match.empty()) {
            error = "--match chooses a device of a device file; give one with --device";
            return false;
        }
        device = defaultDevice();
        return true;
    }
    std::string warning;
    if (!loadDeviceFile(path, device, error, match, &warning)) {
        return false;
    }
    // A warning is printed at once and the device is still used, whereas a failed load prints
    // nothing here and hands its error back.
    if (!warning.empty()) {
        std::fprintf(stderr, "txq7sim %s: warning: %s\n", command, sim::printableText(warning).c_str());
    }
    return true;
}

void defineMatchOption(CLI::App& app, std::string& match) {
    // The text is not checked at this point; loadDeviceOrDefault passes it to loadDeviceFile as
    // typed.
    app.add_option("--match", match,
                   "VID:PID in hex: the device to take from an lsusb -v dump of several devices (by default "
                   "the one USB MIDI device among them)");
}

// Prints each command's help from the same define functions that set up its parser, so the two
// cannot drift apart. Nothing is parsed: the option structs merely give the definitions something
// to bind to.
void printCommandDetails(FILE* out) {
    ProbeOptions probe;
    PlayOptions play;
    InjectOptions inject;
    SoakOptions soak;
    // The size must match the define calls below. A new command needs another element and its own
    // call, as an element without one would print a help text with no options of its own.
    CLI::App apps[4];
    defineProbeOptions(apps[0], probe);
    definePlayOptions(apps[1], play);
    defineInjectOptions(apps[2], inject);
    defineSoakOptions(apps[3], soak);
    for (CLI::App& app : apps) {
        std::fprintf(out, "\n%s", app.help().c_str());
    }
}

} // namespace txq7sim
