// The run's inputs and outputs apart from the driver: the events JSON lines
// (exact text, and valid JSON), the recorded MIDI file (a loopback of the demo
// song recorded and read back gives each port's messages in order, SysEx
// pieces and real-time bytes kept), the split of raw byte streams into events
// (a table, and a seeded property: the events joined give back the stream),
// the packet files of inject, the end-of-run report and the progress line,
// and the files and counts a finished run makes of what it recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <filesystem>
#include <unistd.h>

#include "formats/CapturedEvents.h"
#include "machine/DefaultDevice.h"
#include "machine/DemoSong.h"
#include "formats/FileBytes.h"
#include "formats/RawMidi.h"
#include "report/RunOutputs.h"
#include "report/RunReport.h"
#include "support/Seed.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EventLines, EachEventIsOneJsonLineWithLowercaseHex) {
    CapturedEvent event{2, 123456789012, 1, {0x90, 0x3C, 0x7F}};
    std::string line = formatEventLine(event);
    EXPECT_EQ(line, "{\"port\": 2, \"t_ns\": 123456789012, \"group\": 1, \"bytes\": \"903c7f\"}\n");
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["port"], 2);
    EXPECT_EQ(parsed["t_ns"], 123456789012);
    EXPECT_EQ(parsed["bytes"], "903c7f");
    std::vector<CapturedEvent> two = {event, {1, 0, 1, {0xF8}}};
    EXPECT_EQ(formatEventLines(two), line + "{\"port\": 1, \"t_ns\": 0, \"group\": 1, \"bytes\": \"f8\"}\n");
}

TEST(RecordedSmf, ALoopbackOfTheDemoSongReadsBackAsEachPortsMessages) {
    Smf song = demoSong();
    std::vector<ScheduledEvent> schedule = scheduleSong(song, demoPortMap());
    std::vector<CapturedEvent> captured;
    for (const ScheduledEvent& event : schedule) {
        captured.push_back({event.port, event.timeNs + 1234, 1, event.bytes});
    }
    Smf read;
    std::string error;
    ASSERT_TRUE(readSmf(writeSmf(recordedSmf(captured, 2)), read, error)) << error;
    ASSERT_EQ(read.tracks.size(), 2u);
    for (uint32_t port = 1; port <= 2; ++port) {
        SCOPED_TRACE(port);
        std::vector<ScheduledEvent> sent;
        std::copy_if(schedule.begin(), schedule.end(), std::back_inserter(sent),
                     [port](const ScheduledEvent& e) { return e.port == port; });
        std::vector<SmfEvent> got;
        std::copy_if(read.tracks[port - 1].events.begin(), read.tracks[port - 1].events.end(),
                     std::back_inserter(got), [](const SmfEvent& e) { return e.kind != SmfEventKind::Meta; });
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].bytes, sent[i].bytes) << i;
            EXPECT_LE(std::abs(got[i].timeNs - (sent[i].timeNs + 1234)), kRecordTickNs / 2) << i;
        }
    }
}

TEST(RecordedSmf, SysExPiecesAndSystemBytesKeepEveryByte) {
    std::vector<CapturedEvent> captured = {
        {1, 0, 1, {0xF0, 0x7E, 0x7F}},      // SysEx begins
        {1, 100000, 1, {0xF8}},             // a clock between its pieces
        {1, 200000, 1, {0x09, 0x01, 0xF7}}, // and ends
        {1, 300000, 1, {0xF2, 0x10, 0x20}}, // song position
        {1, 400000, 1, {0x90, 0x3C}},       // a cut message stays as it came
    };
    Smf read;
    std::string error;
    ASSERT_TRUE(readSmf(writeSmf(recordedSmf(captured, 1)), read, error)) << error;
    std::vector<std::pair<SmfEventKind, Bytes>> got;
    for (const SmfEvent& event : read.tracks[0].events) {
        if (event.kind != SmfEventKind::Meta) {
            got.push_back({event.kind, event.bytes});
            EXPECT_EQ(event.tick * kRecordTickNs, uint64_t(event.timeNs));
        }
    }
    std::vector<std::pair<SmfEventKind, Bytes>> expected = {
        {SmfEventKind::SysEx, {0xF0, 0x7E, 0x7F}}, {SmfEventKind::Escape, {0xF8}},
        {SmfEventKind::Escape, {0x09, 0x01, 0xF7}}, {SmfEventKind::Escape, {0xF2, 0x10, 0x20}},
        {SmfEventKind::Escape, {0x90, 0x3C}},
    };
    EXPECT_EQ(got, expected);
}

TEST(SplitMidiStream, StatusBytesSysExAndRealTimeDecideTheEvents) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> events;
    };
    const Case cases[] = {
        {"RunningStatus", {0x90, 0x3C, 0x64, 0x3E, 0x64, 0x40}, {{0x90, 0x3C, 0x64}, {0x3E, 0x64}, {0x40}}},
        {"ProgramChanges", {0xC0, 0x01, 0x02}, {{0xC0, 0x01}, {0x02}}},
        {"SysEx", {0xF0, 0x01, 0x02, 0xF7, 0x80, 0x3C, 0x00}, {{0xF0, 0x01, 0x02, 0xF7}, {0x80, 0x3C, 0x00}}},
        {"SysExCutByStatus", {0xF0, 0x01, 0x90, 0x3C, 0x64}, {{0xF0, 0x01}, {0x90, 0x3C, 0x64}}},
        {"RealTimeInsideAMessage", {0x90, 0x3C, 0xF8, 0x64}, {{0x90, 0x3C}, {0xF8}, {0x64}}},
        {"RealTimeInsideSysEx", {0xF0, 0x01, 0xFE, 0x02, 0xF7}, {{0xF0, 0x01}, {0xFE}, {0x02, 0xF7}}},
        {"SystemCommon", {0xF2, 0x01, 0x02, 0xF6, 0xF1, 0x10}, {{0xF2, 0x01, 0x02}, {0xF6}, {0xF1, 0x10}}},
        {"StrayData", {0x01, 0x02}, {{0x01}, {0x02}}},
        {"SystemCommonEndsRunningStatus", {0x90, 0x3C, 0x64, 0xF6, 0x3C}, {{0x90, 0x3C, 0x64}, {0xF6}, {0x3C}}},
        {"Empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitMidiStream(c.stream), c.events);
    }
}

TEST(SplitMidiStream, EventsJoinedGiveBackAnyStream) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    for (int round = 0; round < 2000; ++round) {
        Bytes stream(random() % 40);
        for (uint8_t& byte : stream) {
            byte = random() % 3 == 0 ? uint8_t(0x80 | random()) : uint8_t(random() & 0x7F);
        }
        Bytes joined;
        for (const Bytes& event : splitMidiStream(stream)) {
            ASSERT_FALSE(event.empty());
            joined.insert(joined.end(), event.begin(), event.end());
        }
        ASSERT_EQ(joined, stream);
    }
}

TEST(PacketFile, OnePacketPerLineWithComments) {
    std::vector<UsbMidiPacket> packets;
    std::string error;
    ASSERT_TRUE(parsePacketFile("# note on, cable 1\n19903c64\n\n09 80 3c 00  # off\r\n0FF8000A", packets, error))
        << error;
    std::vector<UsbMidiPacket> expected = {{0x19, 0x90, 0x3C, 0x64}, {0x09, 0x80, 0x3C, 0x00}, {0x0F, 0xF8, 0x00, 0x0A}};
    EXPECT_EQ(packets, expected);
    const std::pair<const char*, const char*> bad[] = {
        {"0990", "line 1: '0990' is not a packet"}, {"19903c64\n19903c6", "line 2:"},
        {"19903c6g", "line 1:"},                   {"19903c6400", "line 1:"},
        {"# nothing\n", "no packets"},             {"", "no packets"},
        {"+1903c64", "line 1:"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parsePacketFile(text, packets, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

TEST(PacketFile, TransfersHoldWholePacketsUpToTheMaximumPacketSize) {
    std::vector<UsbMidiPacket> packets(17, UsbMidiPacket{0x09, 0x90, 0x3C, 0x64});
    std::vector<Bytes> transfers = packetTransfers(packets, 64);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].size(), 64u);
    EXPECT_EQ(transfers[1].size(), 4u);
    EXPECT_EQ(packetTransfers(packets, 10)[0].size(), 8u); // two whole packets fit 10 bytes
}

TEST(RunReportText, ShowsTheCountsAndFailsOnAnyVerifierRecordOrAccountingFault) {
    RunReport report;
    report.ports = {{1, 120, 118, 3, 2}, {2, 40, 40, 0, 0}};
    report.cables = {{0, 120, 340, 118, 330}, {1, 40, 120, 40, 120}};
    report.transfersOut = 9;
    report.transfersIn = 14;
    report.simulatedNs = 2'000'000'000;
    report.wallNs = 50'000'000;
    std::string text = formatReport(report);
    EXPECT_NE(text.find("  1               120          118            3            2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  2                40           40            0            0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("transfers: 9 out, 14 in; refusals 3, retries 2"), std::string::npos) << text;
    EXPECT_NE(text.find("time: 2.000 s simulated, 0.050 s wall"), std::string::npos) << text;
    EXPECT_NE(text.find("throughput: 230 MIDI bytes/s out, 225 in"), std::string::npos) << text;
    EXPECT_NE(text.find("verdict: pass"), std::string::npos) << text;
    EXPECT_EQ(reportExitStatus(report), 0);
    RunReport leaked = report;
    leaked.verifierRecords = {"pool block of 64 bytes left at the end of the run"};
    EXPECT_EQ(reportExitStatus(leaked), 1);
    EXPECT_NE(formatReport(leaked).find("    pool block of 64 bytes"), std::string::npos);
    RunReport lost = report;
    lost.accountingFault = "2 events never came back";
    EXPECT_EQ(reportExitStatus(lost), 1);
    EXPECT_NE(formatReport(lost).find("verdict: FAIL"), std::string::npos);
    EXPECT_EQ(text.find("unsent"), std::string::npos) << text;
    RunReport unsent = report;
    unsent.ports[1].unsent = 7;
    EXPECT_EQ(reportExitStatus(unsent), 1);
    EXPECT_NE(formatReport(unsent).find("  unsent: 7 events found the port's event pool empty for 60 s\nverdict: FAIL"),
              std::string::npos)
        << formatReport(unsent);
}

TEST(ProgressLine, FitsItsWidthAndFillsWithTime) {
    std::string half = progressLine(4'000'000'000, 8'000'000'000, 50, 100, 80);
    EXPECT_NE(half.find("0:04 / 0:08  50/100 events"), std::string::npos) << half;
    EXPECT_NE(half.find("[####"), std::string::npos) << half;
    std::string done = progressLine(9'000'000'000, 8'000'000'000, 100, 100, 80);
    EXPECT_EQ(done.find('.'), std::string::npos) << done;
    for (uint32_t width : {0u, 10u, 30u, 200u}) {
        EXPECT_LE(progressLine(1, 2, 3, 4, width).size(), width);
    }
}

TEST(DemoSong, IsAShortFourChannelSongOnTwoPortsThatSurvivesAFile) {
    Smf song = demoSong();
    Smf read;
    std::string error;
    ASSERT_TRUE(readSmf(writeSmf(song), read, error)) << error;
    EXPECT_EQ(read, song);
    std::vector<ScheduledEvent> schedule = scheduleSong(song, demoPortMap());
    uint32_t channels = 0;
    for (const ScheduledEvent& event : schedule) {
        if (event.bytes[0] >= 0x80 && event.bytes[0] < 0xF0) {
            channels |= 1u << (event.bytes[0] & 15);
            EXPECT_EQ(event.port, (event.bytes[0] & 15) == 9 ? 2u : 1u);
        }
    }
    EXPECT_EQ(channels, 0b1000000111u);
    EXPECT_EQ(schedule.front().bytes[0], 0xF0); // the SysEx comes first
    // Four bars at 120 beats per minute, four at 132, and the last note-off.
    EXPECT_GT(schedule.back().timeNs, 15'000'000'000);
    EXPECT_LT(schedule.back().timeNs, 16'000'000'000);
}

TEST(RunOutputs, ARunsRecordBecomesTheFilesAskedForAndTheReportsCounts) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("txq7sim-outputs-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    RunRecord record;
    record.device = defaultDevice();
    record.portCount = 2;
    CapturedTransfer out;
    out.endpoint = 0x01;
    out.bytes = {0x09, 0x90, 0x3C, 0x64, 0x19, 0x99, 0x24, 0x64};
    out.submitNs = 1000;
    out.completeNs = 2000;
    CapturedTransfer in = out;
    in.endpoint = 0x81;
    in.submitNs = 500;
    in.completeNs = 3000;
    record.transfers = {out, in};
    record.captured = {{1, 3000, 1, {0x90, 0x3C, 0x64}}, {2, 3000, 1, {0x99, 0x24, 0x64}}};
    RunOutputs outputs;
    outputs.pcapPath = (dir / "run.pcap").string();
    outputs.recordPath = (dir / "run.mid").string();
    outputs.eventsPath = (dir / "run.jsonl").string();
    std::string error;
    ASSERT_TRUE(writeRunOutputs(outputs, record, error)) << error;

    std::vector<uint8_t> pcap;
    ASSERT_TRUE(readFileBytes(outputs.pcapPath, pcap, error)) << error;
    CaptureOptions options;
    std::vector<CapturedTransfer> expected = descriptorRequests(record.device, 0);
    expected.insert(expected.end(), record.transfers.begin(), record.transfers.end());
    EXPECT_EQ(pcap, buildCapture(expected, options));
    std::vector<uint8_t> midi;
    ASSERT_TRUE(readFileBytes(outputs.recordPath, midi, error)) << error;
    Smf recorded;
    ASSERT_TRUE(readSmf(midi, recorded, error)) << error;
    EXPECT_EQ(recorded.tracks.size(), 2u);
    std::vector<uint8_t> lines;
    ASSERT_TRUE(readFileBytes(outputs.eventsPath, lines, error)) << error;
    EXPECT_EQ(std::string(lines.begin(), lines.end()), formatEventLines(record.captured));

    RunReport report;
    std::vector<ScheduledEvent> sent = {{0, 1, 0, {0x90, 0x3C, 0x64}}, {0, 2, 0, {0x99, 0x24, 0x64}},
                                        {0, 2, 0, {0x89, 0x24, 0x00}}};
    summarisePorts(sent, record.captured, 2, report);
    summariseWire(record.transfers, report);
    ASSERT_EQ(report.ports.size(), 2u);
    EXPECT_EQ(report.ports[1].port, 2u);
    EXPECT_EQ(report.ports[1].eventsSent, 2u);
    EXPECT_EQ(report.ports[1].eventsReceived, 1u);
    EXPECT_EQ(report.transfersOut, 1u);
    EXPECT_EQ(report.transfersIn, 1u);
    ASSERT_EQ(report.cables.size(), 2u);
    EXPECT_EQ(report.cables[1].packetsIn, 1u);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace txq7sim
