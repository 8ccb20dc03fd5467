// txq7sim inject run as a program with the real driver: a capture a play
// wrote (in either link type, and as Wireshark saves it, pcapng) replayed
// with --pcap delivers the same events as the play captured, with the same
// spacing, on the captured device itself, and so does one inject wrote with
// --pcap-out; --match chooses the capture's device by bus and address, or
// the --device dump's by VID:PID; a replay sends each captured transfer whole, an odd length too;
// the packets file's time column spaces the events; and packets on cables
// the device lacks warn once per cable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ToolLimits.h"
#include "ToolProcess.h"
#include "formats/CaptureReader.h"
#include "formats/FileBytes.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

// An event without its time, and its time.
struct Event {
    std::string what;
    int64_t timeNs;
};

std::vector<Event> readEvents(const std::string& path) {
    std::vector<Event> events;
    std::istringstream lines(readText(path));
    std::string line;
    while (std::getline(lines, line)) {
        nlohmann::json json = nlohmann::json::parse(line);
        const int64_t timeNs = json["t_ns"].get<int64_t>();
        json.erase("t_ns");
        events.push_back({json.dump(), timeNs});
    }
    return events;
}

class TxqSimReplay : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-replay-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string path(const std::string& name) const { return (mDir / name).string(); }
    Outcome run(const std::vector<std::string>& arguments) const { return runTool(arguments, mDir); }
    void writeText(const std::string& name, const std::string& text) const {
        std::string error;
        ASSERT_TRUE(writeFileText(path(name), text, error)) << error;
    }

    // The bulk IN transfers with data of a capture the tool wrote.
    std::vector<Bytes> inTransfers(const std::string& name) const {
        Bytes file;
        std::string error;
        EXPECT_TRUE(readFileBytes(path(name), file, error)) << error;
        CaptureContents contents;
        EXPECT_TRUE(readCapture(file, contents, error)) << error;
        std::vector<Bytes> transfers;
        for (const CaptureRecord& record : contents.records) {
            if (record.kind == TransferKind::Bulk && record.completion && record.success &&
                (record.endpoint & 0x80) != 0 && !record.data.empty()) {
                transfers.push_back(record.data);
            }
        }
        return transfers;
    }

    std::filesystem::path mDir;
};

void expectSameEventsAndSpacing(const std::vector<Event>& played, const std::vector<Event>& replayed) {
    ASSERT_EQ(played.size(), replayed.size());
    ASSERT_FALSE(played.empty());
    for (size_t n = 0; n < played.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(played[n].what, replayed[n].what);
        EXPECT_EQ(played[n].timeNs - played[0].timeNs, replayed[n].timeNs - replayed[0].timeNs);
    }
}

// The demo song's loopback play writes its capture; its replay on the same
// device delivers the events the play's capture pins got, in order, spaced
// alike, whichever link type the capture has and when Wireshark's tools
// saved it again as pcapng.
TEST_F(TxqSimReplay, AReplayedCaptureOfAPlayDeliversTheSameEvents) {
    // Without tshark only the pcapng step is left out, for every format.
    const bool haveTshark = std::system("tshark --version >/dev/null 2>&1") == 0;
    for (const char* format : {"usbmon", "usbpcap"}) {
        SCOPED_TRACE(format);
        const std::string capture = path(std::string("play-") + format + ".pcap");
        Outcome play = run({"play", "--fast", "--pcap", capture, "--pcap-format", format, "--events",
                            path("played.jsonl"), "-q"});
        ASSERT_EQ(play.status, 0) << play.out << play.err;
        Outcome replay = run({"inject", "--pcap", capture, "--fast", "--events", path("replayed.jsonl"), "-q"});
        ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
        EXPECT_EQ(replay.err, "");
        EXPECT_EQ(replay.out, "verdict: pass\n");
        const std::vector<Event> played = readEvents(path("played.jsonl"));
        expectSameEventsAndSpacing(played, readEvents(path("replayed.jsonl")));
        if (!haveTshark) {
            continue;
        }
        const std::string saved = path(std::string("saved-") + format + ".pcapng");
        ASSERT_EQ(std::system(("tshark -r " + shellQuoted(capture) + " -F pcapng -w " + shellQuoted(saved) +
                               " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        ASSERT_EQ(readText(saved).substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
        replay = run({"inject", "--pcap", saved, "--fast", "--events", path("resaved.jsonl"), "-q"});
        ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
        expectSameEventsAndSpacing(played, readEvents(path("resaved.jsonl")));
    }
    if (!haveTshark) {
        GTEST_SKIP() << "tshark is not installed: the pcapng case needs it (tools/install-deps)";
    }
}

// What an inject writes with --pcap-out replays with --pcap to the same
// events, spaced alike.
TEST_F(TxqSimReplay, AnInjectsOwnCaptureReplaysToTheSameEvents) {
    writeText("timed.txt", "09903c64\n+10ms 08803c00\n0.025s 19914540\n+1ms 18814000\n");
    Outcome inject = run({"inject", "--packets", path("timed.txt"), "--fast", "--pcap-out", path("inject.pcap"),
                          "--events", path("injected.jsonl"), "-q"});
    ASSERT_EQ(inject.status, 0) << inject.out << inject.err;
    Outcome replay = run({"inject", "--pcap", path("inject.pcap"), "--fast", "--events", path("replayed.jsonl"), "-q"});
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(replay.out, "verdict: pass\n");
    const std::vector<Event> injected = readEvents(path("injected.jsonl"));
    ASSERT_EQ(injected.size(), 4u);
    expectSameEventsAndSpacing(injected, readEvents(path("replayed.jsonl")));
}

// --match names the capture's device as BUS:ADDRESS or ADDRESS, and with a
// --device dump chooses its device by VID:PID while the capture's one
// device is replayed.
TEST_F(TxqSimReplay, MatchChoosesTheCapturesDeviceOrTheDumpsDevice) {
    std::string error;
    ASSERT_TRUE(writeFileBytes(path("bus3.pcap"), oneNoteCapture(3, 5), error)) << error;
    const std::string dump = std::string(TXQ7_TEST_DATA_DIR) + "/lsusb/whole-machine.lsusb";
    for (const std::vector<std::string>& match : std::vector<std::vector<std::string>>{
             {"--match", "3:5"}, {"--match", "5"}, {"--match", "003:005"}, {"--match", "7c0a:0b01", "--device", dump},
             {"--match", "7C0A:0B01", "--device", dump}}) {
        SCOPED_TRACE(match[1]);
        std::vector<std::string> arguments = {"inject", "--pcap", path("bus3.pcap"), "--fast", "--events",
                                              path("events.jsonl"), "-q"};
        arguments.insert(arguments.end(), match.begin(), match.end());
        Outcome replay = run(arguments);
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(replay.out, "verdict: pass\n") << replay.err;
        EXPECT_EQ(readEvents(path("events.jsonl")).size(), 1u);
    }
}

// Each captured transfer reaches the driver as one read, as the device sent
// it: an odd length stays odd and is not merged with the next, however
// close they come; the run's own capture shows the same transfers.
TEST_F(TxqSimReplay, EachCapturedTransferIsSentWhole) {
    std::vector<CapturedTransfer> transfers;
    const std::vector<Bytes> sent = {{0x09, 0x90, 0x3C, 0x64, 0x09},
                                     {0x08, 0x80, 0x3C, 0x00},
                                     {0x19, 0x91, 0x40, 0x50, 0x18, 0x81, 0x40, 0x00}};
    int64_t atNs = 1'000'000;
    for (const Bytes& bytes : sent) {
        CapturedTransfer in;
        in.submitNs = atNs - 500;
        in.completeNs = atNs;
        in.endpoint = 0x81;
        in.requestedBytes = 64;
        in.bytes = bytes;
        transfers.push_back(in);
        atNs += 100; // closer than the device takes to send one
    }
    std::string error;
    ASSERT_TRUE(writeFileBytes(path("odd.pcap"), buildCapture(transfers, {}), error)) << error;
    Outcome replay = run({"inject", "--pcap", path("odd.pcap"), "--fast", "--pcap-out", path("out.pcap"), "-q"});
    EXPECT_EQ(replay.out, "verdict: pass\n") << replay.err;
    EXPECT_EQ(inTransfers("out.pcap"), sent);
}

// Without --device the replay runs on the captured device itself, whose
// descriptors the capture holds: a play on port 8 of an 8-cable device
// comes back on port 8, with no warning of a missing cable; the default
// device, which has 2 cables, would have lost it.
TEST_F(TxqSimReplay, AReplayRunsOnTheCapturedDeviceWhenTheCaptureHoldsItsDescriptors) {
    std::string error;
    ASSERT_TRUE(writeFileBytes(path("notes.bin"), Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}, error)) << error;
    Outcome play = run({"play", "--fast", "--raw", path("notes.bin"), "--port", "8", "--device",
                        std::string(TXQ7_TEST_DATA_DIR) + "/midi-8x8.desc", "--pcap", path("eight.pcap"), "--events",
                        path("played.jsonl"), "-q"});
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    Outcome replay = run({"inject", "--pcap", path("eight.pcap"), "--fast", "--events", path("replayed.jsonl")});
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(replay.err, "");
    const std::vector<Event> played = readEvents(path("played.jsonl"));
    ASSERT_EQ(played.size(), 2u);
    EXPECT_NE(played[0].what.find("\"port\":8"), std::string::npos) << played[0].what;
    expectSameEventsAndSpacing(played, readEvents(path("replayed.jsonl")));
}

// A capture may be larger than other inputs: one of 20 MB, mostly OUT data
// the replay has no use for, replays its one IN transfer.
TEST_F(TxqSimReplay, ACaptureLargerThanOtherInputsReplays) {
    std::vector<CapturedTransfer> transfers;
    for (int n = 0; n < 360; ++n) {
        CapturedTransfer out;
        out.submitNs = out.completeNs = 1000 * n;
        out.endpoint = 0x02;
        out.bytes.assign(60000, 0x09);
        transfers.push_back(out);
    }
    CapturedTransfer in;
    in.submitNs = in.completeNs = 400'000;
    in.endpoint = 0x81;
    in.requestedBytes = 64;
    in.bytes = {0x09, 0x90, 0x3C, 0x64};
    transfers.push_back(in);
    const Bytes file = buildCapture(transfers, {});
    ASSERT_GT(file.size(), kInputFileBytesMax);
    std::string error;
    ASSERT_TRUE(writeFileBytes(path("large.pcap"), file, error)) << error;
    Outcome replay = run({"inject", "--pcap", path("large.pcap"), "--fast", "--events", path("events.jsonl"), "-q"});
    EXPECT_EQ(replay.out, "verdict: pass\n") << replay.err;
    EXPECT_EQ(readEvents(path("events.jsonl")).size(), 1u);
}

// The time column spaces the packets' events on the simulated clock, and
// packets on cables the device lacks give one warning per cable.
TEST_F(TxqSimReplay, PacketTimesSpaceTheEventsAndMissingCablesWarnOncePerCable) {
    writeText("timed.txt",
              "09903c64\n+10ms 08803c00\n0.025s 19914540 # cable 1\n+1ms 59903c64\n59803c00\n+1ms 79903c64\n"
              "59903c64\n");
    Outcome outcome = run({"inject", "--packets", path("timed.txt"), "--fast", "--events", path("events.jsonl")});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err,
              "txq7sim inject: warning: 3 packets on cable 5, which the device lacks (it has 2 IN cables)\n"
              "txq7sim inject: warning: 1 packet on cable 7, which the device lacks (it has 2 IN cables)\n");
    const std::vector<Event> events = readEvents(path("events.jsonl"));
    ASSERT_EQ(events.size(), 3u) << readText(path("events.jsonl"));
    EXPECT_EQ(events[1].timeNs - events[0].timeNs, 10'000'000);
    EXPECT_EQ(events[2].timeNs - events[0].timeNs, 25'000'000);
}

} // namespace
} // namespace txq7sim
