// play --unplug-at: the times a user writes and the ones refused, the
// accounting of a wire that an unplug cut short (the start of what was sent
// passes, anything else fails), and real runs that pull the device in the
// middle of a song, at its start, after its end and in real time: the counts
// add up (sent before + handed back unsent = accepted), every event is back
// in its pool, the verifier is clean and the run passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ToolProcess.h"
#include "commands/Commands.h"
#include "commands/UnplugTime.h"
#include "formats/FileBytes.h"
#include "formats/Smf.h"
#include "report/RunAccounting.h"
#include "sim/usb/InputText.h"

namespace txq7sim {
namespace {

using nlohmann::json;

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

TEST(UnplugTime, ReadsSecondsAndMillisecondsAsAUserWritesThem) {
    struct Case {
        const char* text;
        int64_t ns;
    };
    const Case cases[] = {
        {"1.5s", 1'500'000'000},  {"250ms", 250'000'000}, {"2", 2'000'000'000},
        {"0", 0},                 {".5s", 500'000'000},   {"0.000000001s", 1},
        {"1.25ms", 1'250'000},    {"86400s", 86'400'000'000'000}, {"3.100", 3'100'000'000},
    };
    for (const Case& c : cases) {
        int64_t ns = -1;
        std::string error;
        EXPECT_TRUE(parseUnplugTime(c.text, ns, error)) << c.text << ": " << error;
        EXPECT_EQ(ns, c.ns) << c.text;
    }
}

TEST(UnplugTime, RefusesWhatIsNotATimeWithOneLineNamingIt) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "--unplug-at '': expected a time from the song's start such as 1.5s, 250ms or 2"},
        {"-1s", "'-1s': expected a time"},
        {"+1s", "'+1s': expected a time"},
        {"1.5 s", "'1.5 s': expected a time"},
        {" 1s", "' 1s': expected a time"},
        {"1e3", "'1e3': expected a time"},
        {"1.5m", "'1.5m': expected a time"},
        {"2min", "'2min': expected a time"},
        {"1S", "'1S': expected a time"},
        {"s", "'s': expected a time"},
        {".", "'.': expected a time"},
        {"1..5s", "'1..5s': expected a time"},
        {"0x10", "'0x10': expected a time"},
        {"nan", "'nan': expected a time"},
        {"86400.000000001s", "more than a day"},
        {"86400001ms", "more than a day"},
        {"99999999999999999999s", "more than a day"},
        {"0.0000000001s", "finer than a nanosecond"},
        {"1.0000001ms", "finer than a nanosecond"},
        {"1s\x01\x1b[2J", "'1s\\x01\\x1B[2J': expected a time"},
        {std::string(500, '7'), "'" + std::string(60, '7') + "...': more than a day"},
    };
    for (const Case& c : cases) {
        int64_t ns = 0;
        std::string error;
        EXPECT_FALSE(parseUnplugTime(c.text, ns, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << sim::printableText(c.text) << ": " << error;
        EXPECT_LT(error.size(), 200u) << error;
    }
}

// ---- The accounting of a wire the unplug cut short.

// Two events on port 1 (cable 0), their packets as the device would take them.
struct Wire {
    EventSchedule sent{{0, 1, 0, {0x90, 0x3C, 0x64}}, {0, 1, 0, {0x80, 0x3C, 0x00}},
                       {0, 1, 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}};
    ProbeResult probe;
    Wire() {
        probe.started = true;
        probe.ports = {{"one", true, true}};
    }
    static CapturedTransfer out(std::vector<uint8_t> bytes, TransferStatus status = TransferStatus::Success) {
        CapturedTransfer transfer;
        transfer.endpoint = 0x01;
        transfer.completeNs = 1;
        transfer.status = status;
        transfer.bytes = std::move(bytes);
        return transfer;
    }
};

const std::vector<uint8_t> kNoteOn = {0x09, 0x90, 0x3C, 0x64};
const std::vector<uint8_t> kNoteOff = {0x08, 0x80, 0x3C, 0x00};
const std::vector<uint8_t> kSysExStart = {0x04, 0xF0, 0x7E, 0x7F};

std::vector<uint8_t> joinedBytes(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// After an unplug the wire may stop anywhere in what was sent, the OUT
// transfer pending then fails with the device gone, and what reached the
// device may not come back: none of that fails. A packet that differs, one
// more than was sent, a failure of another kind or one before the unplug,
// and a byte back that was never sent still do. Events whose packets all
// reached the device are counted, the rest is not.
TEST(UnplugAccounting, TheWireMayStopEarlyButNeverDiffer) {
    struct Case {
        const char* name;
        bool unplugged; // told before the transfers
        std::vector<CapturedTransfer> transfers;
        std::vector<std::vector<uint8_t>> back; // bytes the capture pin received
        const char* mismatch;                   // empty: clean
        uint64_t reached;
    };
    const Case cases[] = {
        {"nothing reached the device", true, {Wire::out(kNoteOn, TransferStatus::DeviceGone)}, {}, "", 0},
        {"one event, then the device went", true,
         {Wire::out(kNoteOn), Wire::out(kNoteOff, TransferStatus::DeviceGone)}, {{0x90, 0x3C, 0x64}}, "", 1},
        {"part of a SysEx", true, {Wire::out(joinedBytes({kNoteOn, kNoteOff, kSysExStart}))}, {}, "", 2},
        {"cancelled at the close", true,
         {Wire::out(joinedBytes({kNoteOn, kNoteOff})), Wire::out(kSysExStart, TransferStatus::Cancelled)},
         {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}}, "", 2},
        {"a packet that differs", true, {Wire::out(kNoteOff)}, {}, "packet 1 is 08 80 3c 00, not 09 90 3c 64", 0},
        {"a packet twice", true, {Wire::out(kNoteOn), Wire::out(kNoteOn)}, {}, "packet 2 is 09 90 3c 64", 1},
        {"a byte back that was never sent", true, {Wire::out(kNoteOn)}, {{0x90, 0x3C, 0x65}}, "then byte 3 differs", 1},
        {"a bus error is no unplug", true, {Wire::out(kNoteOn, TransferStatus::Error)}, {},
         "an OUT transfer failed", 0},
        {"without the unplug a short wire fails", false, {Wire::out(kNoteOn)}, {{0x90, 0x3C, 0x64}},
         "the device received 1 packet on cable 0", 1},
        {"without the unplug the device gone fails", false, {Wire::out(kNoteOn, TransferStatus::DeviceGone)}, {},
         "an OUT transfer failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        AccountingInput input;
        input.pSent = &wire.sent;
        input.sentEvents = wire.sent.size();
        input.pProbe = &wire.probe;
        input.loopback = true;
        RunAccountant accountant(input);
        if (c.unplugged) {
            accountant.unplugged();
        }
        for (const CapturedTransfer& transfer : c.transfers) {
            accountant.transferCompleted(transfer);
        }
        std::vector<CapturedEvent> back;
        for (const std::vector<uint8_t>& bytes : c.back) {
            back.push_back({1, 2, 1, bytes, 0});
        }
        accountant.eventsCaptured(back);
        const Accounting result = accountant.finish();
        std::string mismatches;
        for (const std::string& line : result.mismatches) {
            mismatches += line + "\n";
        }
        if (*c.mismatch == '\0') {
            EXPECT_EQ(mismatches, "");
        } else {
            EXPECT_NE(mismatches.find(c.mismatch), std::string::npos) << mismatches;
        }
        ASSERT_EQ(result.delivery.size(), 1u);
        EXPECT_EQ(result.delivery[0].port, 1u);
        EXPECT_EQ(result.delivery[0].events, 3u);
        EXPECT_EQ(result.delivery[0].eventsReached, c.reached);
    }
}

// ---- Real runs of the program.

class TxqSimUnplugRun : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-unplug-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
        // A note on each of two channels every 100 ms from 0 to 1.9 s; with
        // channel 2 mapped to port 2 each port gets 20 events.
        Smf song;
        song.format = 0;
        song.division = 480; // at 120 beats per minute a tick is 1/960 s
        SmfTrack track;
        for (uint64_t n = 0; n < kEventsPerPort; ++n) {
            track.events.push_back({n * 96, 0, SmfEventKind::Channel, 0, {0x90, uint8_t(40 + n), 0x40}});
            track.events.push_back({n * 96, 0, SmfEventKind::Channel, 0, {0x91, uint8_t(40 + n), 0x40}});
        }
        song.tracks.push_back(track);
        std::string error;
        ASSERT_TRUE(writeFileBytes(path("song.mid"), writeSmf(song), error)) << error;
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string path(const std::string& name) const { return (mDir / name).string(); }
    json readJson(const std::string& name) const {
        const std::string text = readText(path(name));
        EXPECT_FALSE(text.empty()) << name;
        return text.empty() ? json() : json::parse(text);
    }

    static constexpr uint64_t kEventsPerPort = 20;
    std::filesystem::path mDir;
};

// The device pulled at its start, between events, at an event's moment and
// after the song: the events due until then are accepted; those whose
// packets were still on their way at the moment (due at it) are handed back
// unsent, the rest reached the device and came back; the driver is clean.
TEST_F(TxqSimUnplugRun, TheCountsAddUpAndTheDriverIsCleanWhereverTheDeviceGoes) {
    struct Case {
        const char* time;
        uint64_t accepted; // per port
        uint64_t sentBefore;
        bool afterTheSong;
    };
    const Case cases[] = {
        {"0", 1, 0, false},       // the first events only, still on their way
        {"250ms", 3, 3, false},   // between events
        {"1s", 11, 10, false},    // at the moment of the eleventh
        {"1.05s", 11, 11, false},
        {"5", 20, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        Outcome outcome = runTool({"play", path("song.mid"), "--map", "channel:2=2", "--fast", "--unplug-at", c.time,
                                   "--report-json", path("run.json")},
                                  mDir);
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find("  unplug at "), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find("verifier: clean"), std::string::npos) << outcome.out;
        EXPECT_TRUE(outcome.out.ends_with("verdict: pass\n")) << outcome.out;
        EXPECT_EQ(outcome.err.find("comes after the song's last event") != std::string::npos, c.afterTheSong)
            << outcome.err;
        const json report = readJson("run.json");
        EXPECT_EQ(report["verdict"], "pass");
        EXPECT_EQ(report["verifier"], json::array());
        EXPECT_EQ(report["accounting"]["mismatches"], json::array());
        EXPECT_EQ(report["accounting"]["fault"], "");
        const json& unplug = report["unplug"];
        ASSERT_TRUE(unplug.is_object()) << report.dump(2);
        EXPECT_EQ(unplug["not_played"], 2 * (kEventsPerPort - c.accepted));
        ASSERT_EQ(unplug["ports"].size(), 2u);
        for (uint32_t port = 1; port <= 2; ++port) {
            const json& counts = unplug["ports"][port - 1];
            EXPECT_EQ(counts["port"], port);
            EXPECT_EQ(counts["accepted"], c.accepted) << counts.dump();
            EXPECT_EQ(counts["sent_before"], c.sentBefore) << counts.dump();
            EXPECT_EQ(counts["unsent"], c.accepted - c.sentBefore) << counts.dump();
            EXPECT_EQ(counts["out_after_close"], 0) << counts.dump();
            // In loopback what reached the device came back, 100 ms ahead of
            // the unplug or more.
            EXPECT_EQ(report["ports"][port - 1]["messages_received"], c.sentBefore);
            EXPECT_EQ(report["ports"][port - 1]["messages_sent"], c.accepted);
        }
    }
}

// The device model that holds data back (5-pin ports at 3,125 bytes/s) with
// more than it can take at once: the driver holds events when the device
// goes, and hands every one back.
TEST_F(TxqSimUnplugRun, EventsTheDriverHeldWhenTheDeviceWentAllComeBack) {
    std::vector<uint8_t> raw;
    for (int n = 0; n < 15000; ++n) { // 45,000 bytes: more than the driver's output queue holds
        raw.insert(raw.end(), {0x90, uint8_t(n % 100), 0x40});
    }
    std::string error;
    ASSERT_TRUE(writeFileBytes(path("notes.bin"), raw, error)) << error;
    Outcome outcome = runTool({"play", "--raw", path("notes.bin"), "--model", "din", "--fast", "--unplug-at", "1s",
                               "--report-json", path("run.json")},
                              mDir);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json unplug = readJson("run.json")["unplug"];
    ASSERT_EQ(unplug["ports"].size(), 1u);
    const json& counts = unplug["ports"][0];
    // The sender waits for room in the full pool; the removal ends the
    // wait, at its time: what the port had not taken is not played.
    EXPECT_EQ(unplug["requested_ns"], 1'000'000'000);
    EXPECT_GE(unplug["at_ns"].get<int64_t>(), 1'000'000'000) << unplug.dump();
    EXPECT_LT(unplug["at_ns"].get<int64_t>(), 1'002'000'000) << unplug.dump();
    EXPECT_EQ(outcome.out.find("(asked for at"), std::string::npos) << outcome.out;
    const uint64_t accepted = counts["accepted"].get<uint64_t>();
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 15000u) << counts.dump();
    EXPECT_EQ(unplug["not_played"].get<uint64_t>(), 15000u - accepted);
    EXPECT_GT(counts["held_at_unplug"].get<uint64_t>(), 0u) << counts.dump();
    EXPECT_EQ(counts["out_after_close"], 0);
    EXPECT_EQ(counts["sent_before"].get<uint64_t>() + counts["unsent"].get<uint64_t>(), accepted);
    // Until then the device took 3,125 bytes a second and its 64-byte
    // buffer, with one transfer of 4 KB on its way.
    EXPECT_GT(counts["sent_before"].get<uint64_t>(), 0u) << counts.dump();
    EXPECT_LE(counts["sent_before"].get<uint64_t>() * 3, 3125u + 64 + 4096) << unplug.dump();
}

TEST_F(TxqSimUnplugRun, BadTimesEndInOneLineAndExitTwo) {
    for (const std::string& time : {std::string("soon"), std::string("-1s"), std::string("2h"), std::string(""),
                                    std::string(100'000, '9'), std::string("1s\x1b[2J")}) {
        SCOPED_TRACE(sim::printableText(time.substr(0, 80)));
        Outcome outcome = runTool({"play", "--unplug-at", time}, mDir);
        EXPECT_EQ(outcome.status, kExitBadInput);
        EXPECT_TRUE(outcome.err.starts_with("txq7sim play: --unplug-at '")) << outcome.err.substr(0, 300);
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
        EXPECT_LT(outcome.err.size(), 300u);
        EXPECT_TRUE(std::all_of(outcome.err.begin(), outcome.err.end() - 1,
                                [](char c) { return c >= 0x20 && c < 0x7F; }));
        EXPECT_EQ(outcome.out, "");
    }
    Outcome missing = runTool({"play", "--unplug-at"}, mDir);
    EXPECT_EQ(missing.status, kExitBadInput);
    EXPECT_NE(missing.err.find("--unplug-at"), std::string::npos) << missing.err;
    Outcome help = runTool({"play", "--help"}, mDir);
    EXPECT_NE(help.out.find("--unplug-at TIME"), std::string::npos) << help.out;
}

// In real time the song stops at the unplug, well before its end; the
// monitor shows what came back and -q leaves the verdict alone.
TEST_F(TxqSimUnplugRun, RealTimeUnplugStopsTheSongThere) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = runTool({"play", path("song.mid"), "--map", "channel:2=2", "--unplug-at", "350ms", "--monitor",
                               "-q", "--report-json", path("run.json")},
                              mDir);
    const auto wall = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // 1.9 s of song; the unplug, the removal and the drain take well under that.
    EXPECT_LT(wall, std::chrono::milliseconds(1500));
    const json report = readJson("run.json");
    const json& counts = report["unplug"]["ports"][0];
    EXPECT_EQ(counts["accepted"], 4) << counts.dump(); // due at 0, 100, 200 and 300 ms
    EXPECT_EQ(counts["out_after_close"], 0);
    EXPECT_EQ(counts["unsent"].get<uint64_t>() + counts["sent_before"].get<uint64_t>(), 4u);
    EXPECT_GE(report["unplug"]["at_ns"].get<int64_t>(), 350'000'000);
    // Every message the monitor showed is one of those that came back.
    const size_t lines = std::count(outcome.out.begin(), outcome.out.end(), '\n');
    EXPECT_EQ(lines - 1, report["ports"][0]["messages_received"].get<uint64_t>() +
                             report["ports"][1]["messages_received"].get<uint64_t>())
        << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("\nverdict: pass\n")) << outcome.out;
}

} // namespace
} // namespace txq7sim
