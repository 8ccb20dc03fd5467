// txq7sim run as a program with the real driver on the simulated machine:
// probe of every descriptor file and lsusb dump in tests/data (the dump of a
// device shows exactly what its descriptor file shows), a loopback play whose
// recorded file holds the song's notes per port, a capture file that tshark
// decodes into exactly the packets the report counts, injected packets that
// reach the capture pins, the render stream's refusals and retries when a
// burst fills the output queue, a song whose rest outlasts one scheduler run,
// and inputs the driver refuses, each ending in one line on stderr. While this build's driver has no entry point the tests
// skip, saying so; tshark's test skips without tshark.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "ToolProcess.h"
#include "formats/DescriptorFile.h"
#include "formats/FileBytes.h"
#include "formats/Smf.h"
#include "soak/SoakRun.h"

namespace txq7sim {
namespace {

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

class TxqSimMachineRun : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-run-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string path(const std::string& name) const { return (mDir / name).string(); }

    std::string read(const std::string& file) const { return readText(file); }

    Outcome run(const std::vector<std::string>& arguments) const { return runTool(arguments, mDir); }

    nlohmann::json probeJson(const std::string& file) const {
        Outcome outcome = run({"probe", "--json", file});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        nlohmann::json json = nlohmann::json::parse(outcome.out, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << outcome.out;
        return json;
    }

    void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string error;
        ASSERT_TRUE(writeFileBytes(path(name), bytes, error)) << error;
    }

    std::filesystem::path mDir;
};

// A table of the report, found by a word of its header line: each row's
// first number (port or cable) and the numbers after it.
std::map<uint32_t, std::vector<uint64_t>> reportTable(const std::string& report, const std::string& header) {
    std::map<uint32_t, std::vector<uint64_t>> rows;
    std::istringstream lines(report);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.find(header) != std::string::npos) {
            inTable = true;
            continue;
        }
        std::istringstream fields(line);
        uint32_t key = 0;
        if (!inTable || !(fields >> key)) {
            inTable = false;
            continue;
        }
        for (uint64_t value = 0; fields >> value;) {
            rows[key].push_back(value);
        }
    }
    return rows;
}

// Per cable, the packets out that the report lists.
std::map<uint32_t, uint64_t> reportedPacketsOut(const std::string& report) {
    std::map<uint32_t, uint64_t> packets;
    for (const auto& [cable, row] : reportTable(report, "packets out")) {
        packets[cable] = row.at(0);
    }
    return packets;
}

// What the capture pin of the port received, every event's bytes in order.
std::vector<uint8_t> receivedBytes(const std::string& eventLines, int port) {
    std::vector<uint8_t> bytes;
    std::istringstream lines(eventLines);
    std::string line;
    while (std::getline(lines, line)) {
        nlohmann::json json = nlohmann::json::parse(line);
        if (json["port"].get<int>() != port) {
            continue;
        }
        const std::string hex = json["bytes"].get<std::string>();
        for (size_t n = 0; n + 1 < hex.size(); n += 2) {
            bytes.push_back(uint8_t(std::stoul(hex.substr(n, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// The offset in a configuration descriptor set of the n-th descriptor of the
// type (0-based), found by walking bLength.
size_t descriptorAt(const std::vector<uint8_t>& config, uint8_t type, int n) {
    for (size_t offset = 0; offset + 1 < config.size() && config[offset] != 0; offset += config[offset]) {
        if (config[offset + 1] == type && n-- == 0) {
            return offset;
        }
    }
    ADD_FAILURE() << "no descriptor of type " << int(type);
    return 0;
}

// The one-cable device of tests/data with one change to its descriptors.
DeviceDescriptors changedDevice(const std::function<void(DeviceDescriptors&)>& change) {
    DeviceDescriptors device;
    std::string error;
    EXPECT_TRUE(loadDeviceFile(kDataDir + "/midi-1x1.desc", device, error)) << error;
    change(device);
    return device;
}

constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kClassEndpoint = 0x25;

TEST_F(TxqSimMachineRun, ProbeShowsTheCablesAndPortsTheDriverInstalled) {
    struct Case {
        const char* file;
        unsigned in;
        unsigned out;
        std::vector<std::string> filters;
    };
    const Case cases[] = {
        {"midi-1x1.desc", 1, 1, {"both"}},
        {"midi-2in-3out.desc", 2, 3, {"both", "both", "render"}},
        {"midi-8x8.desc", 8, 8, std::vector<std::string>(8, "both")},
        {"composite-audio-midi.desc", 2, 2, {"both", "both"}},
        {"lsusb/class-2x2.desc", 2, 2, {"both", "both"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        nlohmann::json json = probeJson(kDataDir + "/" + c.file);
        EXPECT_EQ(json["started"], true);
        EXPECT_EQ(json["in_cables"], c.in);
        EXPECT_EQ(json["out_cables"], c.out);
        ASSERT_EQ(json["ports"].size(), c.filters.size());
        for (size_t n = 0; n < c.filters.size(); ++n) {
            EXPECT_EQ(json["ports"][n]["name"], "CORVELLAN_TXQ7" + std::to_string(n + 1));
            EXPECT_EQ(json["ports"][n]["filter"], c.filters[n]);
        }
        EXPECT_FALSE(json["log"].empty()); // at least the entry's build line
    }
}

// A port is offered only with the pins of the directions the driver can move
// data on. An endpoint whose packets are 0 bytes is no pipe at all: the ports
// its cables would have got keep only the other direction, a port left with
// neither is not installed, and a device left with no port fails to start
// (probe shows it, with the log line saying why).
TEST_F(TxqSimMachineRun, ProbeOffersNoPinOfADirectionWhosePipeCannotMoveData) {
    struct Case {
        const char* what;
        const char* file;
        std::vector<int> zeroPacketEndpoints; // by their order in the set
        bool started;
        std::vector<std::string> filters;
        const char* logLine = nullptr;
    };
    const Case cases[] = {
        {"1x1, OUT packets of 0 bytes", "midi-1x1.desc", {0}, true, {"capture"}},
        {"1x1, IN packets of 0 bytes", "midi-1x1.desc", {1}, true, {"render"}},
        {"1x1, both of 0 bytes", "midi-1x1.desc", {0, 1}, false, {},
         "createUSBMidiAdapter - no port can move data, the start fails"},
        {"2 in 3 out, OUT packets of 0 bytes", "midi-2in-3out.desc", {0}, true, {"capture", "capture"},
         "createUSBMidiAdapter - 1 of 3 ports have no usable pipe either way, from port 3 on not installed"},
        {"2 in 3 out, IN packets of 0 bytes", "midi-2in-3out.desc", {1}, true, {"render", "render", "render"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceDescriptors device;
        std::string error;
        ASSERT_TRUE(loadDeviceFile(kDataDir + "/" + c.file, device, error)) << error;
        for (int n : c.zeroPacketEndpoints) {
            const size_t endpoint = descriptorAt(device.config, kEndpoint, n);
            device.config[endpoint + 4] = 0;
            device.config[endpoint + 5] = 0;
        }
        const std::string text = formatDescriptorFile(device);
        writeFile("changed.desc", std::vector<uint8_t>(text.begin(), text.end()));
        Outcome outcome = run({"probe", "--json", path("changed.desc")});
        EXPECT_EQ(outcome.status, c.started ? 0 : 1) << outcome.err;
        nlohmann::json json = nlohmann::json::parse(outcome.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << outcome.out;
        EXPECT_EQ(json["started"], c.started);
        std::vector<std::string> filters;
        for (const nlohmann::json& port : json["ports"]) {
            filters.push_back(port["filter"]);
        }
        EXPECT_EQ(filters, c.filters);
        if (c.logLine != nullptr) {
            EXPECT_NE(json["log"].dump().find(c.logLine), std::string::npos) << json["log"].dump();
        }
    }
}

// A device whose vendor-specific interfaces with bulk endpoints of their
// own come before its MIDI streaming interface: probe shows the MIDI
// interface's pipes, which the driver opened, and a loopback song comes back
// whole on both ports.
TEST_F(TxqSimMachineRun, MidiInterfaceAfterVendorInterfacesPlaysThroughItsOwnEndpoints) {
    const std::string device = kDataDir + "/midi-after-vendor-interfaces.desc";
    nlohmann::json json = probeJson(device);
    EXPECT_EQ(json["in_pipe"]["address"], "0x81");
    EXPECT_EQ(json["out_pipe"]["address"], "0x01");
    EXPECT_EQ(json["ports"].size(), 2u);

    // The demo song plays on both ports; the accounting compares what came
    // back on each with what it sent.
    Outcome outcome = run({"play", "--fast", "--device", device});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("event accounting: clean"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("verdict: pass"), std::string::npos) << outcome.out;
}

TEST_F(TxqSimMachineRun, ProbeOfAnLsusbDumpShowsWhatItsDescriptorFileShows) {
    for (const auto& entry : std::filesystem::directory_iterator(kDataDir + "/lsusb")) {
        if (entry.path().extension() != ".lsusb") {
            continue;
        }
        std::filesystem::path desc = entry.path();
        desc.replace_extension(".desc");
        if (!std::filesystem::exists(desc)) {
            desc = std::filesystem::path(kDataDir) / entry.path().filename().replace_extension(".desc");
        }
        if (!std::filesystem::exists(desc)) {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(probeJson(entry.path().string()), probeJson(desc.string()));
    }
}

TEST_F(TxqSimMachineRun, LoopbackPlayRecordsTheNotesOfTheSongOnEachPort) {
    Smf song;
    song.format = 1;
    song.division = 96;
    song.tracks = {SmfTrack{{{0, 0, SmfEventKind::Channel, 0, {0x90, 0x3C, 0x64}},
                             {48, 0, SmfEventKind::Channel, 0, {0x80, 0x3C, 0x00}},
                             {96, 0, SmfEventKind::Channel, 0, {0x92, 0x43, 0x50}}}},
                   SmfTrack{{{24, 0, SmfEventKind::Channel, 0, {0x91, 0x40, 0x64}},
                             {72, 0, SmfEventKind::Channel, 0, {0x81, 0x40, 0x00}}}}};
    writeFile("song.mid", writeSmf(song));
    Outcome outcome = run({"play", path("song.mid"), "--fast", "--map", "track:2=2", "--record", path("rec.mid")});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("verdict: pass"), std::string::npos) << outcome.out;

    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(readFileBytes(path("rec.mid"), bytes, error)) << error;
    Smf recorded;
    ASSERT_TRUE(readSmf(bytes, recorded, error)) << error;
    ASSERT_GE(recorded.tracks.size(), 2u);
    for (size_t track = 0; track < 2; ++track) {
        SCOPED_TRACE(track);
        std::vector<std::vector<uint8_t>> sent, received;
        for (const SmfEvent& event : song.tracks[track].events) {
            sent.push_back(event.bytes);
        }
        for (const SmfEvent& event : recorded.tracks[track].events) {
            if (event.kind == SmfEventKind::Channel) {
                received.push_back(event.bytes);
            }
        }
        EXPECT_EQ(received, sent);
    }
}

TEST_F(TxqSimMachineRun, CaptureFileDecodesToExactlyThePacketsTheReportCounts) {
    if (std::system("tshark --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed (tools/install-deps installs it)";
    }
    // The demo song: notes, running status and SysEx on both cables.
    Outcome outcome = run({"play", "--pcap", path("run.pcap")});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::map<uint32_t, uint64_t> reported = reportedPacketsOut(outcome.out);
    ASSERT_FALSE(reported.empty()) << outcome.out;

    // Every bulk OUT submit's packets, as tshark decodes them.
    std::string fields = commandOutput("tshark -r " + shellQuoted(path("run.pcap")) +
                                       " -Y 'usb.transfer_type == 3 && usb.endpoint_address.direction == 0 && "
                                       "usb.urb_type == 83' -T fields -e usbaudio.midi.cable_number 2>/dev/null");
    std::map<uint32_t, uint64_t> decoded;
    std::istringstream lines(fields);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream cables(line);
        std::string cable;
        while (std::getline(cables, cable, ',')) {
            if (!cable.empty()) {
                ++decoded[uint32_t(std::stoul(cable, nullptr, 0))];
            }
        }
    }
    for (auto& [cable, count] : reported) {
        EXPECT_EQ(decoded[cable], count) << "cable " << cable;
    }
    EXPECT_EQ(decoded.size(), reported.size());
}

TEST_F(TxqSimMachineRun, InjectedPacketsReachTheCapturePinOfTheirCable) {
    const std::string packets = "# a note on cable 0, its end, a note on cable 1\n09903c64\n08803c00\n19914540\n";
    writeFile("packets.txt", std::vector<uint8_t>(packets.begin(), packets.end()));
    Outcome outcome = run({"inject", "--packets", path("packets.txt"), "--fast", "--events", path("events.jsonl")});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::vector<std::pair<int, std::string>> events;
    std::istringstream lines(read(path("events.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
        nlohmann::json json = nlohmann::json::parse(line);
        events.push_back({json["port"].get<int>(), json["bytes"].get<std::string>()});
        EXPECT_GT(json["t_ns"].get<int64_t>(), 0);
    }
    EXPECT_EQ(events, (std::vector<std::pair<int, std::string>>{{1, "903c64"}, {1, "803c00"}, {2, "914540"}}));
}

// The render stream's own counts in the report. A SysEx far longer than the
// cable's output queue, put at one instant, fills the queue long before the
// first transfer completes: the queue refuses, the events behind the SysEx
// are refused as they come, and the retry timer sends the rest once the
// device has taken some. Loopback shows every byte came through in order. A
// few notes never meet a full queue: nothing refused, no timer fired.
TEST_F(TxqSimMachineRun, ReportCountsTheRefusalsAndRetriesOfAFullOutputQueueAndLosesNothing) {
    std::vector<uint8_t> burst{0xF0};
    for (uint32_t n = 0; n < 60000; ++n) {
        burst.push_back(uint8_t(n % 0x80));
    }
    burst.insert(burst.end(), {0xF7, 0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00});
    const std::vector<uint8_t> notes{0x90, 0x3C, 0x40, 0x91, 0x40, 0x40, 0x80, 0x3C, 0x00, 0x81, 0x40, 0x00};
    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
        bool pressure;
    };
    const Case cases[] = {{"burst", burst, true}, {"notes", notes, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = path(std::string(c.name) + ".bin");
        const std::string events = path(std::string(c.name) + ".jsonl");
        writeFile(std::string(c.name) + ".bin", c.bytes);
        Outcome outcome = run({"play", "--raw", input, "--fast", "--events", events});
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        // Events sent, received, refusals, retries.
        std::vector<uint64_t> row = reportTable(outcome.out, "messages sent")[1];
        ASSERT_EQ(row.size(), 4u) << outcome.out;
        if (c.pressure) {
            EXPECT_GT(row[2], 0u) << outcome.out;
            EXPECT_GT(row[3], 0u) << outcome.out;
        } else {
            EXPECT_EQ(row[2], 0u) << outcome.out;
            EXPECT_EQ(row[3], 0u) << outcome.out;
        }
        EXPECT_NE(outcome.out.find("refusals " + std::to_string(row[2]) + ", retries " + std::to_string(row[3])),
                  std::string::npos)
            << "the totals are the one port's counts\n"
            << outcome.out;
        EXPECT_EQ(receivedBytes(read(events), 1), c.bytes);
    }
}

// An output file that cannot be written fails the run in one line naming
// the command, after the report, which still shows what the run did.
TEST_F(TxqSimMachineRun, UnwritableOutputFailsTheRunAfterItsReport) {
    Outcome outcome = run({"play", "--fast", "--pcap", "/dev/full"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "txq7sim play: /dev/full: No space left on device\n");
    EXPECT_NE(outcome.out.find("verdict: pass"), std::string::npos) << outcome.out;
}

// More events at one instant than the port's event pool holds: the sender
// waits for events to come back, as an application's write would, and
// leaves part of the pool to the capture side, so nothing is lost on either
// side; on a DIN port the run goes on until its slow transfers have taken
// everything. Neither report shows an unsent event.
TEST_F(TxqSimMachineRun, MoreEventsAtOneInstantThanThePoolHoldsAllReachTheWireAndComeBack) {
    constexpr uint32_t kNotes = 20000;
    std::vector<uint8_t> notes;
    for (uint32_t n = 0; n < kNotes; ++n) {
        notes.insert(notes.end(), {uint8_t(0x90 | n % 16), uint8_t(n % 0x80), 0x40});
    }
    writeFile("flood.bin", notes);
    for (const char* model : {"loopback", "din"}) {
        SCOPED_TRACE(model);
        const std::string events = path(std::string(model) + ".jsonl");
        Outcome outcome = run({"play", "--raw", path("flood.bin"), "--fast", "--model", model, "--events", events});
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(reportTable(outcome.out, "packets out")[0][0], kNotes) << outcome.out;
        EXPECT_EQ(outcome.out.find("unsent"), std::string::npos) << outcome.out;
        if (std::string(model) == "loopback") {
            EXPECT_EQ(receivedBytes(read(events), 1), notes);
        }
    }
}

// The slowest tempo a file can set with one tick per quarter note: a rest of
// 300 ticks lasts 83 minutes, longer than any one scheduler run may take, and
// still plays through on virtual time, the note's end arriving after it.
// A raw stream of one SysEx of 1 MiB, larger than the port's whole event
// pool, that never ends: the port hands it over in parts, the input's end
// closes it with one warning line, and every byte reaches the device and
// comes back.
TEST_F(TxqSimMachineRun, RawSysExLongerThanTheEventPoolWithoutF7PlaysWhole) {
    std::vector<uint8_t> sysEx = {0xF0};
    for (size_t n = 0; n < (size_t(1) << 20); ++n) {
        sysEx.push_back(uint8_t(n % 0x7F));
    }
    writeFile("long.syx", sysEx);
    Outcome outcome = run({"play", "--raw", path("long.syx"), "--fast"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "txq7sim play: warning: " + path("long.syx") +
                               " ends inside a SysEx (port 1): closed with an F7 after the last event\n");
    EXPECT_NE(outcome.out.find("event accounting: clean"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("1048578"), std::string::npos) << "F0, the data and F7 on the wire\n" << outcome.out;
}

TEST_F(TxqSimMachineRun, SongWithARestLongerThanAnHourPlaysThrough) {
    Smf song;
    song.format = 0;
    song.division = 1;
    song.tracks = {SmfTrack{{{0, 0, SmfEventKind::Meta, kMetaTempo, {0xFF, 0xFF, 0xFF}},
                             {0, 0, SmfEventKind::Channel, 0, {0x90, 0x3C, 0x64}},
                             {300, 0, SmfEventKind::Channel, 0, {0x80, 0x3C, 0x00}}}}};
    writeFile("rest.mid", writeSmf(song));
    Outcome outcome = run({"play", path("rest.mid"), "--fast", "--events", path("rest.jsonl")});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("verifier: clean"), std::string::npos) << outcome.out;
    std::vector<int64_t> times;
    std::istringstream lines(read(path("rest.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
        times.push_back(nlohmann::json::parse(line)["t_ns"].get<int64_t>());
    }
    ASSERT_EQ(times.size(), 2u) << outcome.out;
    EXPECT_GT(times[1] - times[0], 300 * 16'777'215'000ll - 1'000'000'000) << "the rest, give or take the wire";
}

// Descriptors whose bytes load but do not agree with each other go to the
// driver as they are; it makes what it can of them, and the run ends with
// the verifier clean. Where no pipe could carry a byte, the driver refuses
// the start (it does not take MIDI it cannot move); elsewhere the event
// accounting is clean.
TEST_F(TxqSimMachineRun, InconsistentDescriptorsArePlayedToTheDriverWhichSurvivesThem) {
    struct Case {
        const char* what;
        std::function<void(DeviceDescriptors&)> change;
        bool refused = false; // no pipe can carry data: the start fails rather than take MIDI it cannot move
    };
    constexpr bool kRefused = true;
    const Case cases[] = {
        {"wTotalLength past the end", [](DeviceDescriptors& d) { d.config[2] = 0xFF; }},
        {"wTotalLength short of the MIDI interface", [](DeviceDescriptors& d) { d.config[2] = 0x20; }, kRefused},
        {"more endpoints than the interface holds",
         [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kInterface, 1) + 4] = 5; }, kRefused},
        {"IN endpoint of packet size 0",
         [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kEndpoint, 1) + 4] = 0; }},
        {"IN endpoint's packets too small for a USB-MIDI packet",
         [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kEndpoint, 1) + 4] = 3; }},
        {"IN endpoint at the OUT endpoint's address",
         [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kEndpoint, 1) + 2] = 0x01; }},
        {"interrupt endpoints",
         [](DeviceDescriptors& d) {
             d.config[descriptorAt(d.config, kEndpoint, 0) + 3] = 0x03;
             d.config[descriptorAt(d.config, kEndpoint, 1) + 3] = 0x03;
         },
         kRefused},
        {"a jack list of 255 on the IN endpoint",
         [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kClassEndpoint, 1) + 3] = 0xFF; }},
        {"more interfaces than the configuration holds", [](DeviceDescriptors& d) { d.config[4] = 9; }},
        {"a device descriptor cut to 8 bytes", [](DeviceDescriptors& d) { d.device.resize(8); }},
    };
    writeFile("note.bin", {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = formatDescriptorFile(changedDevice(c.change));
        writeFile("changed.desc", std::vector<uint8_t>(text.begin(), text.end()));
        Outcome outcome = run({"play", "--raw", path("note.bin"), "--fast", "--device", path("changed.desc")});
        if (c.refused) {
            EXPECT_EQ(outcome.status, 2) << outcome.out << outcome.err;
            EXPECT_EQ(outcome.err, "txq7sim play: the driver did not start the device (status 0xc000009a)\n");
            continue;
        }
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find("verifier: clean"), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find("event accounting: clean"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(TxqSimMachineRun, InputsTheDriverRefusesEndInOneLineOnStderr) {
    // A device whose only interface is not MIDI: the driver still gets the
    // descriptors; it either fails the start or installs no port.
    const std::string notMidi = "device: 12 01 00 02 00 00 00 40 0a 7c 01 01 00 01 01 02 00 01\n"
                                "config: 09 02 12 00 01 01 00 80 32 09 04 00 00 00 03 00 00 00\n";
    writeFile("hid.desc", std::vector<uint8_t>(notMidi.begin(), notMidi.end()));
    // The same for descriptors that stop the driver's walk (a bLength of 0
    // inside the MIDI streaming interface), and for an OUT endpoint that
    // names no jack, so no cable goes out.
    auto writeChanged = [&](const char* name, const std::function<void(DeviceDescriptors&)>& change) {
        const std::string text = formatDescriptorFile(changedDevice(change));
        writeFile(name, std::vector<uint8_t>(text.begin(), text.end()));
    };
    writeChanged("blength0.desc", [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, 0x24, 2)] = 0; });
    writeChanged("nojack.desc", [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kClassEndpoint, 0) + 3] = 0; });
    // An OUT endpoint of packet size 0 is not used, so it is as if it had
    // no cable.
    writeChanged("out0.desc", [](DeviceDescriptors& d) { d.config[descriptorAt(d.config, kEndpoint, 0) + 4] = 0; });
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"play", "--device", path("hid.desc")}, "txq7sim play: the driver "},
        {{"play", "--raw", path("note.bin"), "--port", "3"}, "port 3: the device has 2 ports"},
        {{"play", "--raw", path("note.bin"), "--device", path("blength0.desc")},
         "txq7sim play: the driver installed no port for this device"},
        {{"play", "--raw", path("note.bin"), "--device", path("nojack.desc")},
         "txq7sim play: port 1 has no render pin (the device has no OUT cable for it)"},
        {{"play", "--raw", path("note.bin"), "--device", path("out0.desc")},
         "txq7sim play: port 1 has no render pin (the device has no OUT cable for it)"},
        {{"play", "--raw", path("note.bin"), "--device", kDataDir + "/midi-1x1.desc", "--port", "2"},
         "port 2: the device has 1 port"},
    };
    writeFile("note.bin", {0x90, 0x3C, 0x64});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome outcome = run(c.arguments);
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
}

TEST_F(TxqSimMachineRun, ShortSoakPassesAndNamesEachRunsSeed) {
    Outcome outcome = run({"soak", "--seed", "7", "--runs", "3"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    for (const char* line : {"run 1 seed 7: ", "run 2 seed 8: ", "run 3 seed 9: ", "soak: 3 of 3 runs passed", "fault sites fired:"}) {
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
    }
}

// Odd device shapes are part of every soak unless turned off, and a failing
// run's replay command says so only when they were off.
TEST_F(TxqSimMachineRun, SoakRunsOddShapesUnlessTurnedOff) {
    // Seed 40 draws a device with no OUT cable.
    Outcome odd = run({"soak", "--seed", "40", "--runs", "1"});
    EXPECT_EQ(odd.status, 0) << odd.out << odd.err;
    EXPECT_NE(odd.out.find("odd: no cable one way"), std::string::npos) << odd.out;
    Outcome plain = run({"soak", "--seed", "40", "--runs", "1", "--no-odd-shapes"});
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find("odd:"), std::string::npos) << plain.out;
}

} // namespace
} // namespace txq7sim
