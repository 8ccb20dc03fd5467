// The subcommands probe, play, inject and soak: their options, the checks of
// every input before a run, and the plan each hands to the run. A command
// line that is wrong, or an input that cannot be read, ends with one line on
// stderr ("txq7sim COMMAND: what is wrong") and exit status kExitBadInput.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/EventSchedule.h"
#include "commands/PortMap.h"
#include "formats/CaptureFile.h"
#include "formats/DescriptorFile.h"
#include "formats/RawMidi.h"

namespace CLI {
class App;
}

namespace txq7sim {

inline constexpr int kExitBadInput = 2;
// The command was understood but cannot run in this build yet.
inline constexpr int kExitNotAvailable = 3;
// A play stopped by SIGINT or SIGTERM, as shells report a program ended by
// Ctrl-C.
inline constexpr int kExitInterrupted = 130;

enum class DeviceModel : uint8_t { Loopback, Din, Ideal };

// What every run writes besides its report.
struct RunOutputs {
    std::string pcapPath;
    CaptureFormat pcapFormat = CaptureFormat::Usbmon;
    std::string recordPath;
    std::string eventsPath;
    std::string reportJsonPath; // the report as one JSON object (report.schema.json)
    std::string htmlPath;       // a page picturing the run (report/RunHtml.h)
    bool monitor = false;       // each message received as a line on stdout as it comes
    bool quiet = false;         // of the report, only its verdict line
};

struct ProbeOptions {
    std::string deviceFile;
    std::string deviceMatch;
    bool json = false;
    bool descriptors = false;
};

struct PlayOptions {
    std::string songFile;
    std::string rawFile;
    uint32_t port = 1;
    std::vector<std::string> mapRules;
    std::string deviceFile;
    std::string deviceMatch;
    std::string model = "loopback";
    bool fast = false;
    std::string pcapFile;
    std::string pcapFormat = "usbmon";
    std::string recordFile;
    std::string eventsFile;
    std::string reportJsonFile;
    std::string htmlFile;
    bool monitor = false;
    bool quiet = false;
    bool version = false;
    std::optional<std::string> unplugAt; // --unplug-at TIME, as given
};

// Everything a play run needs, read and checked.
struct PlayPlan {
    std::string songName;                // the file, or "demo song"
    EventSchedule events;                // in time order, ports 1-based
    uint32_t highestPort = 1;            // to check against the ports the driver installs
    DeviceDescriptors device;
    DeviceModel model = DeviceModel::Loopback;
    bool realTime = false;
    RunOutputs outputs;
    std::vector<std::string> warnings; // one line each, printed before the run
    // When the device is pulled, from the song's start: the events due up to
    // then are sent, the rest never is.
    std::optional<int64_t> unplugAtNs;
};

struct InjectOptions {
    std::string packetFile;
    std::string replayFile; // --pcap: a capture whose device's bulk IN transfers are sent instead
    std::string deviceFile;
    std::string deviceMatch; // VID:PID of the --device dump, or [BUS:]ADDRESS of the capture's device
    bool fast = false;
    std::string pcapFile; // --pcap-out: the run's own capture
    std::string pcapFormat = "usbmon";
    std::string recordFile;
    std::string eventsFile;
    std::string reportJsonFile;
    std::string htmlFile;
    bool monitor = false;
    bool quiet = false;
    bool version = false;
};

struct InjectPlan {
    std::vector<UsbMidiPacket> packets;
    std::vector<int64_t> packetTimesNs; // one per packet
    // A replay's transfers, sent as they are instead of the packets.
    std::vector<TimedTransfer> replayed;
    bool replay = false;
    std::optional<DeviceDescriptors> capturedDevice; // the replayed device's own, from the capture
    DeviceDescriptors device;
    bool realTime = false;
    RunOutputs outputs;
};

struct SoakOptions {
    std::string seedText;
    uint64_t seed = 0;
    uint32_t runs = 10;
    bool oddShapes = true; // one run in four on a device of an odd shape
    bool interleave = true; // seeded interleavings of the simulated threads and processors
    std::string reportJsonFile;
};

// Option tables, also used to print each command's help.
void defineProbeOptions(CLI::App& app, ProbeOptions& options);
void definePlayOptions(CLI::App& app, PlayOptions& options);
void defineInjectOptions(CLI::App& app, InjectOptions& options);
void defineSoakOptions(CLI::App& app, SoakOptions& options);

// Reads and checks the inputs the options name; false with one line in error.
bool preparePlay(const PlayOptions& options, PlayPlan& plan, std::string& error);
bool prepareInject(const InjectOptions& options, InjectPlan& plan, std::string& error);
// A device file's warning, if it has one, goes to stderr as
// "txq7sim COMMAND: warning: ..." before the run.
bool loadDeviceOrDefault(const char* command, const std::string& path, const std::string& match,
                         DeviceDescriptors& device, std::string& error);
// The --match option of the commands that read a device file.
void defineMatchOption(CLI::App& app, std::string& match);
// A decimal seed of 64 bits, nothing else.
bool parseSeed(const std::string& text, uint64_t& seed);

int runProbe(int argc, char** argv);
int runPlay(int argc, char** argv);
int runInject(int argc, char** argv);
int runSoak(int argc, char** argv);

// Every subcommand's usage and options, for `txq7sim --help`.
void printCommandDetails(FILE* out);

} // namespace txq7sim
