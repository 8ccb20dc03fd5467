// txq7sim's outputs from real runs of the program, read by programs of their
// own: SysEx of every length from 1 to 300 data bytes comes back whole, one
// line each in --events and one F0 event each in --record as midicsv reads
// it, and the report's counts of messages sent and received agree; the
// capture holds the SET_CONFIGURATION request the configuration's selection
// became (tshark decodes it) and a --fast run's clock from 0; and a
// real-time play stopped by SIGINT after 3 s of its 10 s keeps the three
// outputs and the report of what it did so far, marked interrupted, exiting
// 130, with a capture on the wall clock. midicsv and tshark are installed by
// tools/install-deps; without one the part that needs it skips, saying so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "ToolProcess.h"
#include "formats/FileBytes.h"
#include "formats/Smf.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

bool have(const char* program) { return std::system((std::string(program) + " --help >/dev/null 2>&1 </dev/null").c_str()) != 127 * 256; }

class TxqSimOutputsRun : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-outputs-run-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string path(const std::string& name) const { return (mDir / name).string(); }

    void writeFile(const std::string& name, const Bytes& bytes) const {
        std::string error;
        ASSERT_TRUE(writeFileBytes(path(name), bytes, error)) << error;
    }

    std::filesystem::path mDir;
};

Bytes hexBytes(const std::string& hex) {
    Bytes bytes;
    for (size_t n = 0; n + 1 < hex.size(); n += 2) {
        bytes.push_back(uint8_t(std::stoul(hex.substr(n, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<nlohmann::json> eventLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// The times of a pcap file's records (nanosecond format).
std::vector<int64_t> captureTimes(const Bytes& file) {
    std::vector<int64_t> times;
    auto little = [&](size_t at) {
        return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
               uint32_t(file[at + 3]) << 24;
    };
    for (size_t at = 24; at + 16 <= file.size(); at += 16 + little(at + 8)) {
        times.push_back(int64_t(little(at)) * 1'000'000'000 + int64_t(little(at + 4)));
    }
    return times;
}

int64_t wallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SysEx of 1 to 300 data bytes, each after a note, as a raw stream: the
// capture side delivers them in pieces of up to three bytes, and every one
// comes back whole.
TEST_F(TxqSimOutputsRun, SysExOfEveryLengthComesBackWholeInTheEventsAndTheRecordedFile) {
    std::vector<Bytes> sysExes;
    Bytes stream;
    for (uint32_t length = 1; length <= 300; ++length) {
        Bytes sysEx{0xF0};
        for (uint32_t n = 0; n < length; ++n) {
            sysEx.push_back(uint8_t((length + n) % 0x80));
        }
        sysEx.push_back(0xF7);
        stream.insert(stream.end(), {0x90, uint8_t(length % 0x80), 0x40});
        stream.insert(stream.end(), sysEx.begin(), sysEx.end());
        sysExes.push_back(sysEx);
    }
    writeFile("sysex.raw", stream);
    Outcome outcome = runTool({"play", "--raw", path("sysex.raw"), "--fast", "--events", path("events.jsonl"),
                               "--record", path("back.mid")},
                              mDir);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(reportedMessages(outcome.out, 1), std::make_pair(uint64_t(600), uint64_t(600)));

    std::vector<Bytes> linesSysEx;
    size_t lines = 0;
    for (const nlohmann::json& line : eventLines(readText(path("events.jsonl")))) {
        ++lines;
        ASSERT_TRUE(line.contains("cable") && line.contains("channel")) << line;
        Bytes bytes = hexBytes(line["bytes"].get<std::string>());
        EXPECT_EQ(line["cable"], 0);
        if (bytes[0] == 0xF0) {
            EXPECT_TRUE(line["channel"].is_null()) << line;
            linesSysEx.push_back(bytes);
        } else {
            EXPECT_EQ(line["channel"], 1) << line;
        }
    }
    EXPECT_EQ(lines, 600u);
    EXPECT_EQ(linesSysEx, sysExes);

    if (!have("midicsv")) {
        GTEST_SKIP() << "midicsv is not installed (tools/install-deps installs it): the recorded file is not read";
    }
    // midicsv's line of an F0 event: track, time, System_exclusive, length,
    // then the bytes after the F0 (its F7 included).
    std::vector<Bytes> recorded;
    std::istringstream csv(commandOutput("midicsv " + shellQuoted(path("back.mid"))));
    std::string line;
    while (std::getline(csv, line)) {
        EXPECT_EQ(line.find("System_exclusive_packet"), std::string::npos) << line;
        size_t at = line.find(", System_exclusive, ");
        if (at == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(at + 20));
        Bytes bytes{0xF0};
        std::string field;
        std::getline(fields, field, ',');
        const size_t length = std::stoul(field);
        while (std::getline(fields, field, ',')) {
            bytes.push_back(uint8_t(std::stoul(field)));
        }
        EXPECT_EQ(bytes.size(), length + 1) << line;
        recorded.push_back(bytes);
    }
    EXPECT_EQ(recorded, sysExes);
}

// The capture of a --fast run: the configuration's selection is there as
// the SET_CONFIGURATION request, for the configuration the device has, and
// the clock starts at 0.
TEST_F(TxqSimOutputsRun, CaptureHoldsTheSetConfigurationRequestAndTheSimulatedClock) {
    Outcome outcome = runTool({"play", "--fast", "--pcap", path("run.pcap")}, mDir);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    Bytes file;
    std::string error;
    ASSERT_TRUE(readFileBytes(path("run.pcap"), file, error)) << error;
    const std::vector<int64_t> times = captureTimes(file);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), 0);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    if (!have("tshark")) {
        GTEST_SKIP() << "tshark is not installed (tools/install-deps installs it): the request is not decoded";
    }
    // The request for the default device's configuration 1, and the
    // record after it its successful completion.
    const std::string request =
        commandOutput("tshark -r " + shellQuoted(path("run.pcap")) +
                      " -Y 'usb.setup.bRequest == 9' -T fields -e frame.number -e usb.urb_type -e usb.bConfigurationValue "
                      "2>/dev/null");
    std::istringstream fields(request);
    int frame = 0;
    std::string type;
    int configuration = 0;
    ASSERT_TRUE(fields >> frame >> type >> configuration) << request;
    EXPECT_EQ(type, "'S'");
    EXPECT_EQ(configuration, 1);
    const std::string completion =
        commandOutput("tshark -r " + shellQuoted(path("run.pcap")) + " -Y 'frame.number == " +
                      std::to_string(frame + 1) + "' -T fields -e usb.urb_type -e usb.urb_status -e _ws.col.Info 2>/dev/null");
    EXPECT_EQ(completion, "'C'\t0\tSET CONFIGURATION Response\n") << completion;
}

// A 10 s song of notes every 100 ms on port 1, played in real time and
// stopped by SIGINT at 3 s: the driver drains, the report says what was sent
// and received so far (all of it came back), each output holds exactly
// that, and the capture's times are the time of day of the run.
TEST_F(TxqSimOutputsRun, SigintInARealTimePlayKeepsTheOutputsAndTheReportSoFar) {
    Smf song;
    song.format = 0;
    song.division = 480; // at 120 beats per minute a tick is 1/960 s
    SmfTrack track;
    for (uint64_t n = 0; n < 100; ++n) {
        track.events.push_back({n * 96, 0, SmfEventKind::Channel, 0, {0x90, uint8_t(40 + n % 40), 0x40}});
        track.events.push_back({n * 96 + 48, 0, SmfEventKind::Channel, 0, {0x80, uint8_t(40 + n % 40), 0x00}});
    }
    song.tracks.push_back(track);
    writeFile("song.mid", writeSmf(song));
    const int64_t startedNs = wallClockNs();
    const int pid = startTool({"play", path("song.mid"), "--pcap", path("run.pcap"), "--events", path("events.jsonl"),
                               "--record", path("back.mid")},
                              mDir);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(pid, SIGINT);
    Outcome outcome = waitTool(pid, mDir);
    const int64_t endedNs = wallClockNs();
    ASSERT_EQ(outcome.status, 130) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("report (interrupted"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("verdict: interrupted"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("verdict: pass"), std::string::npos) << outcome.out;
    const auto [sent, received] = reportedMessages(outcome.out, 1);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 200u);
    EXPECT_EQ(received, sent);

    EXPECT_EQ(eventLines(readText(path("events.jsonl"))).size(), received);
    Bytes midi;
    std::string error;
    ASSERT_TRUE(readFileBytes(path("back.mid"), midi, error)) << error;
    Smf back;
    ASSERT_TRUE(readSmf(midi, back, error)) << error;
    size_t notes = 0;
    for (const SmfEvent& event : back.tracks.at(0).events) {
        notes += event.kind == SmfEventKind::Channel ? 1 : 0;
    }
    EXPECT_EQ(notes, received);

    Bytes capture;
    ASSERT_TRUE(readFileBytes(path("run.pcap"), capture, error)) << error;
    const std::vector<int64_t> times = captureTimes(capture);
    ASSERT_GT(times.size(), 4u); // the enumeration and some transfers
    EXPECT_GE(times.front(), startedNs);
    EXPECT_LE(times.back(), endedNs);
}

} // namespace
} // namespace txq7sim
