// The run's inputs and outputs apart from the driver: the events JSON lines
// (exact text, and valid JSON), the delivered events joined into messages
// and the messages a sent stream holds (tables), the recorded MIDI file (a
// loopback of the demo song recorded and read back gives each port's
// messages in order, a SysEx whole, every other byte kept), the split of raw byte streams into events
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
#include "formats/MidiMessages.h"
#include "formats/RawMidi.h"
#include "report/RunOutputs.h"
#include "report/RunReport.h"
#include "support/Seed.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The channel in a line counts from 1, so status 0x95, with low nibble 5, gives channel 6, while
// port, cable and group print as they are stored. The exact text is compared first because parsing
// alone would hide a change in key order or spacing, and a missing line end.
TEST(EventLines, EachMessageIsOneJsonLineWithItsCableGroupAndChannel) {
    CapturedEvent note{2, 123456789012, 5, {0x95, 0x3C, 0x7F}, 1};
    std::string line = formatEventLine(note);
    EXPECT_EQ(line, "{\"port\": 2, \"t_ns\": 123456789012, \"cable\": 1, \"group\": 5, \"channel\": 6, "
                    "\"bytes\": \"953c7f\"}\n");
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["port"], 2);
    EXPECT_EQ(parsed["t_ns"], 123456789012);
    EXPECT_EQ(parsed["cable"], 1);
    EXPECT_EQ(parsed["group"], 5);
    EXPECT_EQ(parsed["channel"], 6);
    EXPECT_EQ(parsed["bytes"], "953c7f");
    // Messages that belong to no channel say so.
    for (const Bytes& bytes : {Bytes{0xF8}, Bytes{0xF0, 0x01, 0xF7}, Bytes{0x01}}) {
        // The fields go port, time, group, bytes, cable. The three byte strings are a system
        // status, a SysEx and an event with no status at all, and in none of them does the first
        // byte carry a channel nibble.
        nlohmann::json system = nlohmann::json::parse(formatEventLine({1, 0, 0, bytes, 0}));
        EXPECT_TRUE(system["channel"].is_null()) << system;
    }
}

// A port's events as the driver delivers them, at times 1, 2, 3, ... in
// microseconds, joined into messages (bytes and time).
std::vector<std::pair<Bytes, int64_t>> assembled(const std::vector<Bytes>& pieces) {
    MessageAssembler assembler;
    std::vector<CapturedEvent> messages;
    int64_t timeNs = 0;
    for (const Bytes& piece : pieces) {
        // The time also serves as the group: the first piece comes at 1000 ns in group 1, the
        // second at 2000 ns in group 2. An expected time in the tables therefore tells which piece
        // a message took its time from.
        timeNs += 1000;
        assembler.add({1, timeNs, uint32_t(timeNs / 1000), piece, 0}, messages);
    }
    // A SysEx whose F7 has not come is still held inside the assembler. Without the flush the
    // OpenAtTheEnd case would give no message.
    assembler.flush(messages);
    std::vector<std::pair<Bytes, int64_t>> result;
    for (const CapturedEvent& message : messages) {
        result.push_back({message.bytes, message.timeNs});
    }
    return result;
}

TEST(MessageAssembler, SysExPiecesBecomeOneMessageAndOtherEventsStayAsDelivered) {
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<std::pair<Bytes, int64_t>> messages;
    };
    // Messages stand in the order they are finished, so a clock inside a SysEx comes out before
    // it. A SysEx takes the time of its last piece: three pieces ending in F7 give 3000. One cut
    // off by a new status at 2000 keeps 1000, the time of the last piece that belonged to it.
    // Bytes behind an F7 in the same piece form a message of their own with that piece's time.
    const Case cases[] = {
        {"SysExInThreePieces", {{0xF0, 0x7E, 0x7F}, {0x09, 0x01, 0x02}, {0x03, 0xF7}},
         {{{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x02, 0x03, 0xF7}, 3000}}},
        {"OnePieceSysEx", {{0xF0, 0xF7}}, {{{0xF0, 0xF7}, 1000}}},
        {"RealTimeInsideComesAtOnce", {{0xF0, 0x01, 0x02}, {0xF8}, {0x03, 0xF7}},
         {{{0xF8}, 2000}, {{0xF0, 0x01, 0x02, 0x03, 0xF7}, 3000}}},
        {"CutOffByANote", {{0xF0, 0x01, 0x02}, {0x90, 0x3C, 0x40}},
         {{{0xF0, 0x01, 0x02}, 1000}, {{0x90, 0x3C, 0x40}, 2000}}},
        {"CutOffByAnotherSysEx", {{0xF0, 0x01}, {0xF0, 0x02, 0xF7}}, {{{0xF0, 0x01}, 1000}, {{0xF0, 0x02, 0xF7}, 2000}}},
        {"OpenAtTheEnd", {{0xF0, 0x01, 0x02}}, {{{0xF0, 0x01, 0x02}, 1000}}},
        {"BytesAfterItsEndStayTogether", {{0xF0, 0x01}, {0x02, 0xF7, 0x05}}, {{{0xF0, 0x01, 0x02, 0xF7}, 2000}, {{0x05}, 2000}}},
        {"StrayDataAndNotes", {{0x01, 0x02}, {0x90, 0x3C, 0x40}, {0xF2, 0x01, 0x02}},
         {{{0x01, 0x02}, 1000}, {{0x90, 0x3C, 0x40}, 2000}, {{0xF2, 0x01, 0x02}, 3000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assembled(c.pieces), c.messages);
    }
    // The whole message keeps the group of its first piece.
    MessageAssembler assembler;
    std::vector<CapturedEvent> messages;
    // The two pieces carry different groups, 7 and 9, so the result shows which one wins. No flush
    // is needed here, as the F7 in the second piece hands the message over.
    assembler.add({1, 0, 7, {0xF0, 0x01, 0x02}, 0}, messages);
    assembler.add({1, 1, 9, {0x03, 0xF7}, 0}, messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].group, 7u);
}

TEST(MessageCounter, CountsTheMessagesABytesStreamHoldsWhateverItsPieces) {
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        uint64_t messages;
    };
    // A message counts when it is complete, but a SysEx counts even without its F7. In
    // RunningStatus 90 3C 40 is one note and 3E, joined with the 40 of the next piece, is the
    // second. SystemCommon holds F2 01 02, then F6, then F1 10, then F3 with its 05 from the next
    // piece, which makes 4. After F6 the running status is gone, so 3C 40 adds nothing. Stray
    // data, undefined statuses and an F7 with no SysEx open add nothing either.
    const Case cases[] = {
        {"RunningStatus", {{0x90, 0x3C, 0x40, 0x3E}, {0x40}}, 2},
        {"SysExAcrossPieces", {{0xF0, 0x01}, {0x02}, {0x03, 0xF7}}, 1},
        {"RealTimeInsideANote", {{0x90, 0x3C}, {0xF8}, {0x40}}, 2},
        {"SysExCutOffByANote", {{0xF0, 0x01, 0x90, 0x3C, 0x40}}, 2},
        {"SysExOpenAtTheEnd", {{0xF0, 0x01}}, 1},
        {"NoMessage", {{0x01, 0x02, 0xF4, 0xF5, 0xF9, 0xFD, 0xF7}}, 0},
        {"SystemCommon", {{0xF2, 0x01, 0x02, 0xF6, 0xF1, 0x10, 0xF3}, {0x05}}, 4},
        {"SystemCommonEndsRunningStatus", {{0x90, 0x3C, 0x40, 0xF6, 0x3C, 0x40}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter carries a half-received message from one piece to the next, so each case
        // needs a fresh one.
        MessageCounter counter;
        for (const Bytes& piece : c.pieces) {
            counter.add(piece);
        }
        EXPECT_EQ(counter.messages(), c.messages);
    }
}

// The recorded file of the messages, read back.
Smf recordedAndRead(const std::vector<CapturedEvent>& messages, uint32_t portCount) {
    // The port count fixes the number of tracks, and port n is found in tracks[n - 1]. A failed
    // read is only an EXPECT, because a function that returns a value cannot use ASSERT; callers
    // still get whatever was read.
    RecordedSong song(portCount);
    for (const CapturedEvent& message : messages) {
        song.add(message);
    }
    Smf read;
    std::string error;
    EXPECT_TRUE(readSmf(song.file(), read, error)) << error;
    return read;
}

TEST(RecordedSong, ALoopbackOfTheDemoSongReadsBackAsEachPortsMessages) {
    Smf song = demoSong();
    EventSchedule schedule = scheduleSong(song, demoPortMap());
    // Each port has its own assembler, since an open SysEx on one port must not swallow or be cut
    // off by what arrives on the other. Ports count from 1, hence the index port - 1.
    std::vector<MessageAssembler> assemblers(2);
    std::vector<CapturedEvent> messages;
    for (ScheduledEventView event : schedule) {
        // Every event comes back 1234 ns after it was scheduled, as if the loop took that long.
        // The same shift is added to the expected times below.
        assemblers[event.port - 1].add({event.port, event.timeNs + 1234, 1, event.copyBytes(), 0}, messages);
    }
    Smf read = recordedAndRead(messages, 2);
    ASSERT_EQ(read.tracks.size(), 2u);
    for (uint32_t port = 1; port <= 2; ++port) {
        SCOPED_TRACE(port);
        // What was sent to the port, the SysEx's two events as one message.
        std::vector<std::pair<Bytes, int64_t>> sent;
        for (ScheduledEventView e : schedule) {
            if (e.port != port) {
                continue;
            }
            // An entry that starts with F0 and does not end with F7 is still open, so the next
            // event of the port is appended to it and its time moves to that of the newer piece,
            // the rule the assembler follows too. This holds only while nothing else is scheduled
            // on the port between the pieces of a SysEx.
            if (!sent.empty() && sent.back().first[0] == 0xF0 && sent.back().first.back() != 0xF7) {
                sent.back().first.insert(sent.back().first.end(), e.bytes.begin(), e.bytes.end());
                sent.back().second = e.timeNs;
            } else {
                sent.push_back({e.copyBytes(), e.timeNs});
            }
        }
        std::vector<SmfEvent> got;
        // Meta events in the track, such as its end mark, were never sent to a port, so they are
        // left out before the counts are compared.
        std::copy_if(read.tracks[port - 1].events.begin(), read.tracks[port - 1].events.end(),
                     std::back_inserter(got), [](const SmfEvent& e) { return e.kind != SmfEventKind::Meta; });
        // This must stop the test when the counts differ, because the loop below indexes both
        // lists with one counter.
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].bytes, sent[i].first) << i;
            // The file stores times in whole ticks, so each time is rounded to the nearest one and
            // may be off by half a tick either way, but no more.
            EXPECT_LE(std::abs(got[i].timeNs - (sent[i].second + 1234)), kRecordTickNs / 2) << i;
        }
    }
}

TEST(RecordedSong, AWholeSysExIsOneF0EventAndEveryOtherByteIsKept) {
    std::vector<CapturedEvent> messages = {
        {1, 0, 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, // a whole SysEx
        {1, 100000, 0, {0xF8}},                          // a clock
        {1, 200000, 0, {0xF0, 0x01, 0x02}},              // a SysEx cut off
        {1, 300000, 0, {0xF2, 0x10, 0x20}},              // song position
        {1, 400000, 0, {0x90, 0x3C}},                    // a cut message stays as it came
        {1, 500000, 0, {0x90, 0x3C, 0x40}},              // a note
    };
    Smf read = recordedAndRead(messages, 1);
    std::vector<std::pair<SmfEventKind, Bytes>> got;
    for (const SmfEvent& event : read.tracks[0].events) {
        if (event.kind != SmfEventKind::Meta) {
            got.push_back({event.kind, event.bytes});
            // Every tick has the same length through the whole file, so the time read back is an
            // exact multiple of it and no rounding error builds up along the track.
            EXPECT_EQ(event.tick * kRecordTickNs, uint64_t(event.timeNs));
        }
    }
    // The kind depends on whether the bytes form something the file format can hold directly. A
    // SysEx with both F0 and F7 becomes a SysEx event and a full channel message a Channel event.
    // All else goes into an Escape, which carries raw bytes: written as a channel event, the cut
    // 90 3C would make a reader take the next byte of the file as its missing data.
    std::vector<std::pair<SmfEventKind, Bytes>> expected = {
        {SmfEventKind::SysEx, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, {SmfEventKind::Escape, {0xF8}},
        {SmfEventKind::Escape, {0xF0, 0x01, 0x02}}, {SmfEventKind::Escape, {0xF2, 0x10, 0x20}},
        {SmfEventKind::Escape, {0x90, 0x3C}}, {SmfEventKind::Channel, {0x90, 0x3C, 0x40}},
    };
    EXPECT_EQ(got, expected);
}

// The events splitMidiStream's ends cut the stream into.
std::vector<Bytes> splitEvents(const Bytes& stream) {
    // Each end is the offset just past an event, and the next event begins there. For 90 3C 64 3E
    // 64 40 the ends 3, 5 and 6 give pieces of three, two and one bytes. Bytes past the last end
    // would not show up in the result.
    std::vector<Bytes> events;
    uint32_t begin = 0;
    for (uint32_t end : splitMidiStream(stream)) {
        events.emplace_back(stream.begin() + begin, stream.begin() + end);
        begin = end;
    }
    return events;
}

TEST(SplitMidiStream, StatusBytesSysExAndRealTimeDecideTheEvents) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> events;
    };
    // Unlike the assembler, the split does not join anything across a real-time byte: it becomes
    // an event of its own and the message around it is cut in two, so 90 3C F8 64 gives three
    // events. Under running status an event has data bytes only, as with 3E 64 after a note or 02
    // after C0 01. A data byte with no status before it stands alone, and a message short at the
    // end of the stream is still an event.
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
        EXPECT_EQ(splitEvents(c.stream), c.events);
    }
}

TEST(SplitMidiStream, EventsJoinedGiveBackAnyStream) {
    // The trace puts the seed into any failure message, so that the same 2000 streams can be run
    // again.
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    for (int round = 0; round < 2000; ++round) {
        Bytes stream(random() % 40);
        for (uint8_t& byte : stream) {
            // About a third of the bytes get the high bit set and are statuses from 80 to FF; the
            // others are data below 80. With lengths from 0 to 39 this gives many cut messages,
            // stray data and also empty streams.
            byte = random() % 3 == 0 ? uint8_t(0x80 | random()) : uint8_t(random() & 0x7F);
        }
        const std::vector<uint32_t> ends = splitMidiStream(stream);
        // Together these three checks prove the property without joining anything: the last end is
        // the stream's length, the ends strictly rise, and the first is above 0. So no byte is
        // lost or doubled and no event is empty. An empty stream must give no ends at all.
        ASSERT_EQ(ends.empty() ? 0u : ends.back(), stream.size());
        ASSERT_TRUE(std::adjacent_find(ends.begin(), ends.end(), std::greater_equal<>()) == ends.end());
        ASSERT_TRUE(ends.empty() || ends.front() > 0);
    }
}

TEST(PacketFile, OnePacketPerLineWithComments) {
    std::vector<UsbMidiPacket> packets;
    std::string error;
    // One text covers the freedoms of the format: a line that is only a comment, an empty line,
    // bytes set apart by blanks, a comment behind a packet, either case of hex digits, a carriage
    // return before the line end, and a last line without one.
    ASSERT_TRUE(parsePacketFile("# note on, cable 1\n19903c64\n\n09 80 3c 00  # off\r\n0FF8000A", packets, error))
        << error;
    std::vector<UsbMidiPacket> expected = {{0x19, 0x90, 0x3C, 0x64}, {0x09, 0x80, 0x3C, 0x00}, {0x0F, 0xF8, 0x00, 0x0A}};
    EXPECT_EQ(packets, expected);
    // One bad line refuses the whole text, even when good packets stand before it, and the message
    // gives its line counted from 1. A text with no packets is an error as well, whether it is
    // empty or holds just a comment.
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

// The optional time column: relative (+), absolute (with or without @) and
// mixed, lines without a time at the time of the line before, old files
// without any at 0; a time that goes back, a bad unit or one past a day is
// refused on its line.
TEST(PacketFile, LinesMayStartWithARelativeOrAbsoluteTime) {
    struct Case {
        const char* text;
        std::vector<int64_t> timesNs;
    };
    // Relative times add up from the time before: +5ms, +5ms and +250us give 5,000,000, then
    // 10,000,000, then 10,250,000 ns. An absolute time replaces the running one, and a later +
    // counts on from there, so 1.5s followed by +7ns gives 1,500,000,007. Equal times are allowed,
    // as +1.5ms and @0.0015s show.
    const Case cases[] = {
        {"09903c64\n08803c00", {0, 0}},
        {"+5ms 09903c64\n+5ms 08803c00\n+250us 19914540", {5'000'000, 10'000'000, 10'250'000}},
        {"1.250s 09903c64\n@1.5s 08803c00\n2s 19914540", {1'250'000'000, 1'500'000'000, 2'000'000'000}},
        {"1s 09903c64\n+10ms 08803c00\n19914540\n1.5s 09 80 3c 00 # off\n+7ns 0FF8000A",
         {1'000'000'000, 1'010'000'000, 1'010'000'000, 1'500'000'000, 1'500'000'007}},
        {"+1.5ms\t09903c64\n@0.0015s 08803c00", {1'500'000, 1'500'000}},
        {"+2ms\n09903c64\n# a time alone moves the lines after it", {2'000'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<UsbMidiPacket> packets;
        std::vector<int64_t> times;
        std::string error;
        ASSERT_TRUE(parsePacketFile(c.text, packets, error, &times)) << error;
        EXPECT_EQ(times, c.timesNs);
        EXPECT_EQ(packets.size(), c.timesNs.size());
        // The first packet is the same in every case, which shows that a time in front, set off by
        // a blank, a tab or a line end, leaves the packet's bytes alone.
        EXPECT_EQ(packets[0], (UsbMidiPacket{0x09, 0x90, 0x3C, 0x64}));
    }
    const std::pair<const char*, const char*> bad[] = {
        {"2s 09903c64\n1s 08803c00", "line 2: '1s' is earlier than the line before, at 2000000000 ns"},
        {"5xs 09903c64", "line 1: '5xs' is not a time"},
        {"+ms 09903c64", "line 1: '+ms' is not a time"},
        {"+1.ms 09903c64", "line 1: '+1.ms' is not a time"},
        {"+-1ms 09903c64", "line 1: '+-1ms' is not a time"},
        {"5m 09903c64", "line 1: '5m 09903c64' is not a packet of 8 hex digits"},
        {"86401s 09903c64", "line 1: '86401s' is not a time"},
        {"86000s 09903c64\n+1000s 08803c00", "line 2: the packets run on past 24 hours"},
        {"99999999999999999999s 09903c64", "line 1: '99999999999999999999s' is not a time"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        std::vector<UsbMidiPacket> packets;
        std::string error;
        // The times are not asked for here, yet a bad time is still refused: the column is checked
        // even when the caller wants the packets alone.
        EXPECT_FALSE(parsePacketFile(text, packets, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

// Packets of one time share transfers; a new time starts a new transfer.
TEST(PacketFile, TransfersStartAgainAtEachNewTime) {
    const std::vector<UsbMidiPacket> packets(5, UsbMidiPacket{0x09, 0x90, 0x3C, 0x64});
    const std::vector<int64_t> times = {0, 0, 0, 7, 7};
    // At 4 bytes a packet and 8 bytes a transfer, the three packets at 0 fill one transfer and
    // half of another. That second one stays at 4 bytes, as its free half must not take a packet
    // due at 7.
    const std::vector<TimedTransfer> transfers = packetTransfers(packets, times, 8);
    std::vector<std::pair<int64_t, size_t>> shape;
    for (const TimedTransfer& transfer : transfers) {
        shape.push_back({transfer.atNs, transfer.bytes.size()});
    }
    EXPECT_EQ(shape, (std::vector<std::pair<int64_t, size_t>>{{0, 8}, {0, 4}, {7, 8}}));
}

// One warning per cable the device lacks, with the count of its packets; a
// rest of fewer than 4 bytes is no packet.
TEST(PacketFile, PacketsOnCablesTheDeviceLacksGiveOneWarningPerCable) {
    // The cable is the high nibble of a packet's first byte: 0x59 is cable 5, 0x1F cable 1 and
    // 0x2F cable 2. Cable 5 comes up twice in the first transfer and once in the second, hence 3
    // packets in one warning. The list goes by cable number and not by arrival, so cable 2 stands
    // first although it was seen last.
    const std::vector<TimedTransfer> transfers = {
        {0, {0x59, 0x90, 0x3C, 0x64, 0x09, 0x90, 0x3C, 0x64, 0x59, 0x80, 0x3C, 0x00}},
        {5, {0x59, 0x90, 0x3C, 0x64, 0x1F, 0xF8, 0x00, 0x00, 0x2F, 0xF8, 0x00, 0x00, 0xF0}},
        {6, {}},
    };
    EXPECT_EQ(missingCableWarnings(transfers, 2),
              (std::vector<std::string>{"1 packet on cable 2, which the device lacks (it has 2 IN cables)",
                                        "3 packets on cable 5, which the device lacks (it has 2 IN cables)"}));
    // Cables count from 0, so a device with one cable has only cable 0 and the packet on cable 1
    // is now reported too.
    EXPECT_EQ(missingCableWarnings(transfers, 1).front(),
              "1 packet on cable 1, which the device lacks (it has 1 IN cable)");
    // A nibble cannot name more than 16 cables, so with 16 present no packet can be on a missing
    // one.
    EXPECT_TRUE(missingCableWarnings(transfers, 16).empty());
}

TEST(PacketFile, TransfersHoldWholePacketsUpToTheMaximumPacketSize) {
    std::vector<UsbMidiPacket> packets(17, UsbMidiPacket{0x09, 0x90, 0x3C, 0x64});
    // 17 packets are 68 bytes, which makes 64 and a rest of 4. With no times given, all packets
    // count as due together and only the size splits them.
    std::vector<TimedTransfer> transfers = packetTransfers(packets, {}, 64);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].bytes.size(), 64u);
    EXPECT_EQ(transfers[1].bytes.size(), 4u);
    EXPECT_EQ(packetTransfers(packets, {}, 10)[0].bytes.size(), 8u); // two whole packets fit 10 bytes
}

TEST(RunReportText, ShowsTheCountsAndFailsOnAnyVerifierRecordOrAccountingFault) {
    RunReport report;
    // A port row holds the port, events sent, events received, refusals and retries. The counts
    // differ on port 1, 120 against 118, so that swapped columns would show in the text.
    report.ports = {{1, 120, 118, 3, 2}, {2, 40, 40, 0, 0}};
    report.cables = {{0, 120, 340, 118, 330}, {1, 40, 120, 40, 120}};
    report.transfersOut = 9;
    report.transfersIn = 14;
    report.simulatedNs = 2'000'000'000;
    report.wallNs = 50'000'000;
    std::string text = formatReport(report);
    EXPECT_NE(text.find("  1                 120          118            3            2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  2                  40           40            0            0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("transfers: 9 out, 14 in; refusals 3, retries 2"), std::string::npos) << text;
    EXPECT_NE(text.find("time: 2.000 s simulated, 0.050 s wall"), std::string::npos) << text;
    // The rates divide the bytes of all cables by simulated time, not wall time: 340 + 120 over 2
    // s is 230 out, and 330 + 120 over 2 s is 225 in.
    EXPECT_NE(text.find("throughput: 230 MIDI bytes/s out, 225 in"), std::string::npos) << text;
    EXPECT_NE(text.find("verdict: pass"), std::string::npos) << text;
    // This passes although port 1 received 2 events fewer than it sent. The verdict does not
    // compare the columns itself; a shortfall fails the run only when it is handed over as an
    // accounting fault.
    EXPECT_EQ(reportExitStatus(report), 0);
    // Each failing report is a copy of the passing one with a single thing changed, so each cause
    // is shown to be enough by itself to turn the status to 1.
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
    // The time given is past the total, 9 s of 8 s, and the bar must still stop at full, with no
    // '.' left in it.
    std::string done = progressLine(9'000'000'000, 8'000'000'000, 100, 100, 80);
    EXPECT_EQ(done.find('.'), std::string::npos) << done;
    // The width is a hard limit, down to 0, where the line has to be empty, and 10, where the
    // times and counts cannot all fit.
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
    EventSchedule schedule = scheduleSong(song, demoPortMap());
    uint32_t channels = 0;
    for (ScheduledEventView event : schedule) {
        // Events that start with a data byte, such as the second piece of a SysEx, and system
        // messages have no channel nibble and must not set a bit.
        if (event.bytes[0] >= 0x80 && event.bytes[0] < 0xF0) {
            channels |= 1u << (event.bytes[0] & 15);
            EXPECT_EQ(event.port, (event.bytes[0] & 15) == 9 ? 2u : 1u);
        }
    }
    // Bits 0, 1, 2 and 9 are set: four channels, of which the one with nibble 9 goes to port 2 and
    // the others to port 1.
    EXPECT_EQ(channels, 0b1000000111u);
    EXPECT_EQ(schedule[0].bytes[0], 0xF0); // the SysEx comes first
    // Four bars at 120 beats per minute, four at 132, and the last note-off.
    EXPECT_GT(schedule.back().timeNs, 15'000'000'000);
    EXPECT_LT(schedule.back().timeNs, 16'000'000'000);
}

// The writer fed as a machine feeds it: the capture in the order things
// happened, one event line per message, the recorded file with the SysEx
// whole, and the counts of the report; the messages sent count SysEx once.
TEST(RunOutputs, WhatARunRecordsBecomesTheFilesAskedForAndTheReportsCounts) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("txq7sim-outputs-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    CapturedTransfer out;
    out.endpoint = 0x01;
    out.bytes = {0x09, 0x90, 0x3C, 0x64, 0x19, 0x99, 0x24, 0x64};
    out.submitNs = 1000;
    out.completeNs = 2000;
    // The IN transfer carries the same two packets, one on cable 0 and one on cable 1. It was
    // submitted first, at 500, but completes last, at 3000, so submit order and completion order
    // differ and the capture check below can tell them apart.
    CapturedTransfer in = out;
    in.endpoint = 0x81;
    in.submitNs = 500;
    in.completeNs = 3000;
    const std::vector<CapturedTransfer> transfers = {out, in};
    const std::vector<CapturedEvent> captured = {{1, 3000, 0, {0x90, 0x3C, 0x64}, 0},
                                                 {2, 3000, 9, {0x99, 0x24, 0x64}, 1},
                                                 {2, 4000, 0, {0xF0, 0x01, 0x02}, 1},
                                                 {2, 5000, 0, {0x03, 0xF7}, 1}};
    RunOutputs outputs;
    outputs.pcapPath = (dir / "run.pcap").string();
    outputs.recordPath = (dir / "run.mid").string();
    outputs.eventsPath = (dir / "run.jsonl").string();
    RunOutputWriter writer(outputs, defaultDevice(), 0);
    writer.setPortCount(2);
    // The port count is set before the events go in, and the counts are taken from the writer
    // before it is closed. The files are read only after close has reported success.
    replayRun(writer, transfers, captured);
    RunReport report;
    writer.summariseWire(report);
    // Port 2 gets three events but two messages, the note and the SysEx made of two pieces.
    EXPECT_EQ(writer.messagesReceived(), (std::vector<uint64_t>{1, 2}));
    std::string error;
    ASSERT_TRUE(writer.close(error)) << error;

    std::vector<uint8_t> pcap;
    ASSERT_TRUE(readFileBytes(outputs.pcapPath, pcap, error)) << error;
    // Request ids follow the submits: the IN read went first.
    std::vector<CapturedTransfer> expected = descriptorRequests(defaultDevice(), 0);
    // The capture starts with the requests that fetch the descriptors, and the recorded transfers
    // follow in submit order, the IN one ahead of the OUT one.
    expected.insert(expected.end(), {in, out});
    EXPECT_EQ(pcap, buildCapture(expected, CaptureOptions{}));
    std::vector<uint8_t> midi;
    ASSERT_TRUE(readFileBytes(outputs.recordPath, midi, error)) << error;
    Smf recorded;
    ASSERT_TRUE(readSmf(midi, recorded, error)) << error;
    ASSERT_EQ(recorded.tracks.size(), 2u);
    // One event stands ahead of the port's note in its track, which puts the SysEx at index 2.
    EXPECT_EQ(recorded.tracks[1].events[2].kind, SmfEventKind::SysEx);
    EXPECT_EQ(recorded.tracks[1].events[2].bytes, (Bytes{0xF0, 0x01, 0x02, 0x03, 0xF7}));
    std::vector<uint8_t> lines;
    ASSERT_TRUE(readFileBytes(outputs.eventsPath, lines, error)) << error;
    // The joined SysEx carries 5000, the time of its second piece, in the events file.
    const std::vector<CapturedEvent> messages = {captured[0], captured[1], {2, 5000, 0, {0xF0, 0x01, 0x02, 0x03, 0xF7}, 1}};
    EXPECT_EQ(std::string(lines.begin(), lines.end()), formatEventLines(messages));

    // The descriptor requests in the capture are not counted here: the report shows just the one
    // transfer each way that the run recorded.
    EXPECT_EQ(report.transfersOut, 1u);
    EXPECT_EQ(report.transfersIn, 1u);
    ASSERT_EQ(report.cables.size(), 2u);
    EXPECT_EQ(report.cables[1].packetsIn, 1u);
    // On port 2 the five events hold a note-on, a SysEx in two pieces and a note-off, three
    // messages. The second argument is how many events from the front were really sent; with 2 the
    // SysEx and the note-off drop out.
    EventSchedule sent = {{0, 1, 0, {0x90, 0x3C, 0x64}}, {0, 2, 0, {0x99, 0x24, 0x64}}, {0, 2, 0, {0xF0, 0x01, 0x02}},
                          {0, 2, 0, {0x03, 0xF7}}, {0, 2, 0, {0x89, 0x24, 0x00}}};
    EXPECT_EQ(messagesSent(sent, sent.size(), 2), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(messagesSent(sent, 2, 2), (std::vector<uint64_t>{1, 1})); // an interrupted run sent two events
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace txq7sim
