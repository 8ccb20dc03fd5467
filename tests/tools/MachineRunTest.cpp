// txq7sim run as a program with the real driver on the simulated machine:
// probe of every descriptor file and lsusb dump in tests/data (the dump of a
// device shows exactly what its descriptor file shows), a loopback play whose
// recorded file holds the song's notes per port, a capture file that tshark
// decodes into exactly the packets the report counts, injected packets that
// reach the capture pins, and inputs the driver refuses, each ending in one
// line on stderr. While this build's driver has no entry point the tests
// skip, saying so; tshark's test skips without tshark.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "FileBytes.h"
#include "Smf.h"
#include "SoakRun.h"
#include "ToolProcess.h"

namespace txq7sim {
namespace {

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> buffer;
    while (pipe && std::fgets(buffer.data(), int(buffer.size()), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

class TxqSimMachineRun : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-run-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
        if (run({"probe", kDataDir + "/midi-1x1.desc"}).status == 3) {
            GTEST_SKIP() << "this build's driver has no entry point yet";
        }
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

// Per cable, the packets out that the report lists.
std::map<uint32_t, uint64_t> reportedPacketsOut(const std::string& report) {
    std::map<uint32_t, uint64_t> packets;
    std::istringstream lines(report);
    std::string line;
    bool inCables = false;
    while (std::getline(lines, line)) {
        if (line.find("cable") != std::string::npos && line.find("packets out") != std::string::npos) {
            inCables = true;
            continue;
        }
        std::istringstream fields(line);
        uint32_t cable = 0;
        uint64_t out = 0;
        if (inCables && (fields >> cable >> out)) {
            packets[cable] = out;
        } else {
            inCables = false;
        }
    }
    return packets;
}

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

TEST_F(TxqSimMachineRun, InputsTheDriverRefusesEndInOneLineOnStderr) {
    // A device whose only interface is not MIDI: the driver still gets the
    // descriptors; it either fails the start or installs no port.
    const std::string notMidi = "device: 12 01 00 02 00 00 00 40 0a 7c 01 01 00 01 01 02 00 01\n"
                                "config: 09 02 12 00 01 01 00 80 32 09 04 00 00 00 03 00 00 00\n";
    writeFile("hid.desc", std::vector<uint8_t>(notMidi.begin(), notMidi.end()));
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"play", "--device", path("hid.desc")}, "txq7sim play: the driver "},
        {{"play", "--raw", path("note.bin"), "--port", "3"}, "port 3: the device has 2 ports"},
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

} // namespace
} // namespace txq7sim
