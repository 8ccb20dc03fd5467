// The Standard MIDI File reader and writer: files built byte by byte here are
// read back to events and times (running status, SysEx and escapes, tempo
// changes in any track, SMPTE divisions), written files read back equal, and
// a table of hostile files (cut short, lying lengths, absurd quantities,
// huge track counts) each ends in one clear error; random corruptions of a
// valid file never crash or hang the reader.
#include <gtest/gtest.h>

#include <random>

#include "commands/PortMap.h"
#include "support/Seed.h"
#include "formats/Smf.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value high byte first, as MIDI files store their numbers: 6 becomes 00 00 00 06. The
// shift is signed because the loop ends by going below zero, which an unsigned one never does.
void put32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(value >> shift));
    }
}

// Lays out a chunk as type, length and body. Without claimedLength the length is the body's real
// size; any value from 0 up is written instead, while the body stays as given, which is how a test
// makes a chunk lie. -1 can mean "not given" because the parameter is wider than the 32-bit field.
// Type needs at least four characters; only the first four are copied.
Bytes chunk(const char* type, const Bytes& body, int64_t claimedLength = -1) {
    Bytes out(type, type + 4);
    put32(out, claimedLength < 0 ? uint32_t(body.size()) : uint32_t(claimedLength));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body is always six bytes, so the length field reads 6 and its low byte sits at index 7 of
// the result. The track count is whatever the caller says, whether or not such tracks follow.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return chunk("MThd", {uint8_t(format >> 8), uint8_t(format), uint8_t(tracks >> 8), uint8_t(tracks),
                          uint8_t(division >> 8), uint8_t(division)});
}

// The header's track count is taken from trackBodies, so the two always agree here; a test that
// wants them to differ joins header() and chunk() itself. Bodies go in untouched, so one that
// should be valid must already have passed through withEnd().
Bytes file(uint16_t format, uint16_t division, const std::vector<Bytes>& trackBodies) {
    Bytes out = header(format, uint16_t(trackBodies.size()), division);
    for (const Bytes& body : trackBodies) {
        Bytes track = chunk("MTrk", body);
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

// A delta time of 0, then meta event 2F with a length of 0.
const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

// Takes its body by value, so the caller's own copy stays without the ending.
Bytes withEnd(Bytes body) {
    body.insert(body.end(), kEndOfTrack.begin(), kEndOfTrack.end());
    return body;
}

// These three builders take absolute ticks, not deltas, and leave the event's time at 0 for
// assignTimes() to fill in.
SmfEvent channel(uint64_t tick, Bytes bytes) { return {tick, 0, SmfEventKind::Channel, 0, std::move(bytes)}; }
SmfEvent meta(uint64_t tick, uint8_t type, Bytes bytes) { return {tick, 0, SmfEventKind::Meta, type, std::move(bytes)}; }
SmfEvent endOfTrack(uint64_t tick) { return meta(tick, kMetaEndOfTrack, {}); }

TEST(SmfReader, RunningStatusSysExAndEscapesBecomeWholeEvents) {
    Bytes body = withEnd({
        0x00, 0x90, 0x3C, 0x64,       // note on
        0x60, 0x3C, 0x00,             // running status: note on, velocity 0
        0x00, 0xC1, 0x05,             // program change, one data byte
        0x00, 0x05,                   // running status program change
        0x00, 0xF0, 0x03, 0x7E, 0x01, 0xF7, // SysEx: F0 and its three bytes
        0x00, 0xF7, 0x01, 0xF8,       // escape: a real-time byte
        0x00, 0x80, 0x3C, 0x40,       // full status again after the escape
    });
    Smf smf;
    std::string error;
    ASSERT_TRUE(readSmf(file(0, 96, {body}), smf, error)) << error;
    ASSERT_EQ(smf.tracks.size(), 1u);
    const std::vector<SmfEvent>& events = smf.tracks[0].events;
    // Seven events are written above; the eighth is End of Track, which the reader keeps as an
    // event of its own.
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[1].bytes, (Bytes{0x90, 0x3C, 0x00}));
    EXPECT_EQ(events[1].tick, 0x60u);
    EXPECT_EQ(events[3].bytes, (Bytes{0xC1, 0x05}));
    EXPECT_EQ(events[4].kind, SmfEventKind::SysEx);
    // The length 3 in the file counts only the bytes after F0, yet the event starts with F0, so
    // its bytes are the whole message as sent.
    EXPECT_EQ(events[4].bytes, (Bytes{0xF0, 0x7E, 0x01, 0xF7}));
    EXPECT_EQ(events[5].kind, SmfEventKind::Escape);
    // An escape's leading F7 only marks it in the file and is not part of what it sends, so the
    // event holds the payload alone.
    EXPECT_EQ(events[5].bytes, (Bytes{0xF8}));
    EXPECT_EQ(events[7].kind, SmfEventKind::Meta);
    EXPECT_EQ(events[7].metaType, kMetaEndOfTrack);
}

TEST(SmfReader, RunningStatusDoesNotSurviveAMetaOrSysExEvent) {
    // One text event and one SysEx, each complete in itself, so that the only thing wrong with the
    // file is the data byte 3C that comes after with no status before it.
    for (Bytes between : {Bytes{0x00, 0xFF, 0x01, 0x01, 'x'}, Bytes{0x00, 0xF0, 0x01, 0xF7}}) {
        Bytes body = {0x00, 0x90, 0x3C, 0x64};
        body.insert(body.end(), between.begin(), between.end());
        body.insert(body.end(), {0x00, 0x3C, 0x00});
        Smf smf;
        std::string error;
        EXPECT_FALSE(readSmf(file(0, 96, {withEnd(body)}), smf, error));
        EXPECT_NE(error.find("without a running status"), std::string::npos) << error;
    }
}

TEST(SmfReader, TempoChangesInAnyTrackGiveEachEventItsTime) {
    // 480 ticks per quarter: 500 ms per quarter until tick 960, then 250 ms;
    // the tempo change sits in the second track and still rules the third.
    Bytes conductor = withEnd({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    // The delta 87 40 is 7 * 128 + 64 = 960 ticks, and the tempo 03 D0 90 is 250,000 microseconds
    // per quarter.
    Bytes tempoTrack = withEnd({0x87, 0x40, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90});
    Bytes notes = withEnd({0x83, 0x60, 0x90, 0x3C, 0x64,   // tick 480
                           0x83, 0x60, 0x3C, 0x00,         // tick 960
                           0x83, 0x60, 0x3C, 0x64});       // tick 1440
    Smf smf;
    std::string error;
    ASSERT_TRUE(readSmf(file(1, 480, {conductor, tempoTrack, notes}), smf, error)) << error;
    const std::vector<SmfEvent>& events = smf.tracks[2].events;
    EXPECT_EQ(events[0].timeNs, 500'000'000);
    EXPECT_EQ(events[1].timeNs, 1'000'000'000);
    // The first 960 ticks take 1 s at the old tempo; the last 480 are one quarter at the new one,
    // 250 ms more. A reader applying tempo only within its own track would give 1.5 s.
    EXPECT_EQ(events[2].timeNs, 1'250'000'000);
}

TEST(SmfReader, SmpteDivisionsCountTicksInFrames) {
    struct Case {
        uint16_t division;
        uint32_t ticks;
        int64_t ns;
    };
    // The division's high byte is the frame rate as a negative number and its low byte the ticks
    // per frame: E7 is -25 and 28 is 40. E3, -29, stands for 30000/1001 frames a second, so 30
    // frames take 1.001 s.
    const Case cases[] = {
        {0xE728, 1000, 1'000'000'000}, // 25 frames of 40 ticks: one tick is 1 ms
        {0xE250, 2400, 1'000'000'000}, // 30 frames of 80 ticks
        {0xE302, 60, 1'001'000'000},   // 29.97 frames of 2 ticks: 60 ticks are 30 frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.division);
        // The delta is always written in two bytes, which holds up to 16383 ticks: 1000 becomes 87
        // 68. For 60 the first byte is 80, a leading zero that a reader must still accept.
        Bytes body = {uint8_t(0x80 | (c.ticks >> 7)), uint8_t(c.ticks & 0x7F), 0x90, 0x3C, 0x64};
        Smf smf;
        std::string error;
        ASSERT_TRUE(readSmf(file(0, c.division, {withEnd(body)}), smf, error)) << error;
        EXPECT_EQ(smf.tracks[0].events[0].timeNs, c.ns);
    }
}

TEST(SmfReader, UnknownChunksAreSkippedAndBytesAfterEndOfTrackIgnored) {
    // The header promises one track although two chunks follow: a chunk of an unknown type does
    // not count as a track.
    Bytes out = header(1, 1, 96);
    Bytes alien = chunk("XFIH", {1, 2, 3});
    Bytes body = withEnd({0x00, 0x90, 0x3C, 0x64});
    body.insert(body.end(), {0x55, 0x66}); // junk after End of Track
    // The chunk is built after the junk is added, so its length covers the two extra bytes and the
    // reader meets them inside the track, not between chunks.
    Bytes track = chunk("MTrk", body);
    out.insert(out.end(), alien.begin(), alien.end());
    out.insert(out.end(), track.begin(), track.end());
    Smf smf;
    std::string error;
    ASSERT_TRUE(readSmf(out, smf, error)) << error;
    EXPECT_EQ(smf.tracks[0].events.size(), 2u);
}

// The message is only a piece of the expected error, so the rest of the wording may change without
// breaking the table.
struct HostileCase {
    const char* name;
    Bytes bytes;
    const char* message;
};

std::vector<HostileCase> hostileCases() {
    Bytes valid = file(0, 96, {withEnd({0x00, 0x90, 0x3C, 0x64})});
    // The track's body is 8 bytes, four of note and four of End of Track; cutting 3 leaves the 5
    // that the expected message names.
    Bytes truncated(valid.begin(), valid.end() - 3);
    Bytes headerLies = header(0, 1, 96);
    // Index 7 is the low byte of the MThd length, which now says 255 instead of 6.
    headerLies[7] = 0xFF;
    Bytes trackLies = header(0, 1, 96);
    Bytes lyingTrack = chunk("MTrk", {0x00, 0x90, 0x3C, 0x64}, 0x7FFFFFFF);
    trackLies.insert(trackLies.end(), lyingTrack.begin(), lyingTrack.end());
    Bytes hugeCount = header(1, 0xFFFF, 96);
    Bytes promised = header(1, 3, 96);
    Bytes oneTrack = chunk("MTrk", withEnd({}));
    promised.insert(promised.end(), oneTrack.begin(), oneTrack.end());
    // With a division of 1, every delta here is 268,435,455 quarters. The first, at the default
    // 500 ms, is already far over a day; each later one, at the slowest tempo a file can state,
    // adds about 4.5e18 ns, so a plain 64-bit sum would overflow at the fourth.
    Bytes longDeltas;
    for (int i = 0; i < 600; ++i) {
        longDeltas.insert(longDeltas.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF});
    }
    // Bodies without withEnd() are meant to fail before an ending could matter. In MetaLengthLies
    // the length 8F FF FF 7F claims 33,554,431 bytes where one follows, and EA in the last SMPTE
    // case is -22, not a frame rate the format knows.
    return {
        {"Empty", {}, "not a MIDI file"},
        {"NotMidi", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E', 0, 0}, "not a MIDI file"},
        {"HeaderCutShort", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0}, "cut short"},
        {"HeaderLengthLies", headerLies, "MThd header says"},
        {"FormatTwo", file(2, 96, {withEnd({})}), "format 2"},
        {"NoTracks", header(1, 0, 96), "0 tracks"},
        {"FormatZeroWithTwoTracks", file(0, 96, {withEnd({}), withEnd({})}), "format 0 file with 2 tracks"},
        {"HugeTrackCount", hugeCount, "65535 tracks"},
        {"FewerTracksThanPromised", promised, "names 3 tracks but the file holds 1"},
        {"Truncated", truncated, "says 8 bytes but the file holds 5"},
        {"TrackLengthLies", trackLies, "says 2147483647 bytes"},
        {"EventCutByChunkEnd", file(0, 96, {{0x00, 0x90, 0x3C}}), "runs past the end of its chunk"},
        {"DeltaCutByChunkEnd", file(0, 96, {{0x81}}), "runs past the end of its chunk"},
        {"FiveByteQuantity", file(0, 96, {{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 0x3C, 0x64}}), "longer than 4 bytes"},
        {"MetaLengthLies", file(0, 96, {{0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F, 'a'}}), "meta event at"},
        {"SysExLengthLies", file(0, 96, {{0x00, 0xF0, 0x7F, 0x01, 0xF7}}), "SysEx event at"},
        {"DataWithoutStatus", file(0, 96, {withEnd({0x00, 0x3C, 0x64})}), "without a running status"},
        {"StatusWhereDataBelongs", file(0, 96, {withEnd({0x00, 0x90, 0x3C, 0x90})}), "where data belongs"},
        {"RealTimeStatusInTrack", file(0, 96, {withEnd({0x00, 0xF8})}), "not an event a MIDI file can hold"},
        {"TempoOfTwoBytes", file(0, 96, {withEnd({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1})}), "not 3"},
        {"DivisionZero", file(0, 0, {withEnd({})}), "division of 0"},
        {"SmpteOfTwentyTwoFrames", file(0, 0xEA10, {withEnd({})}), "SMPTE division"},
        {"SongLongerThanADay", file(0, 1, {longDeltas}), "longer than 24 hours"},
    };
}

TEST(SmfReader, HostileFilesEndInOneClearError) {
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        Smf smf;
        std::string error;
        EXPECT_FALSE(readSmf(c.bytes, smf, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The message must fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(SmfReader, RandomCorruptionsOfAValidFileNeverCrash) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    Bytes valid = file(1, 96, {withEnd({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}),
                               withEnd({0x00, 0x90, 0x3C, 0x64, 0x10, 0x3C, 0x00, 0x00, 0xF0, 0x02, 0x01, 0xF7,
                                        0x00, 0xF7, 0x01, 0xFA, 0x81, 0x00, 0xB0, 0x07, 0x64})});
    for (int round = 0; round < 5000; ++round) {
        // Each round starts from the valid file again, so damage does not pile up and most of the
        // structure survives to lead the reader deep into its parsing.
        Bytes bytes = valid;
        int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            switch (random() % 3) {
            case 0: bytes[random() % bytes.size()] = uint8_t(random()); break;
            case 1: bytes.resize(random() % bytes.size()); break;
            default: bytes.insert(bytes.begin() + long(random() % (bytes.size() + 1)), uint8_t(random())); break;
            }
            // A cut can leave nothing, and the next change would then take a remainder by zero.
            // The round goes on with the empty file, itself an input worth reading.
            if (bytes.empty()) {
                break;
            }
        }
        Smf smf;
        std::string error;
        // Some changes leave a file that is still valid, so success is allowed; a failure must say
        // why.
        if (!readSmf(bytes, smf, error)) {
            ASSERT_FALSE(error.empty());
        }
    }
}

// Shared by the writer and schedule tests. The tempo halves in speed at tick 960, two note-offs
// share tick 480 so that their order can be checked, and the event at tick 2,000,000 follows one
// at 600, which takes a three-byte delta.
Smf sampleSong() {
    Smf smf;
    smf.format = 1;
    smf.division = 480;
    SmfTrack conductor;
    conductor.events = {meta(0, kMetaTempo, {0x07, 0xA1, 0x20}), meta(960, kMetaTempo, {0x0F, 0x42, 0x40}),
                        endOfTrack(1920)};
    SmfTrack notes;
    notes.events = {channel(0, {0xC0, 0x10}), channel(0, {0x90, 0x3C, 0x64}), channel(240, {0x90, 0x40, 0x64}),
                    channel(480, {0x80, 0x3C, 0x40}), channel(480, {0x80, 0x40, 0x40}),
                    {600, 0, SmfEventKind::SysEx, 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                    {600, 0, SmfEventKind::Escape, 0, {0xFC}},
                    channel(2000000, {0xE0, 0x00, 0x40}), endOfTrack(2000000)};
    smf.tracks = {conductor, notes};
    return smf;
}

TEST(SmfWriter, WrittenFilesReadBackEqual) {
    Smf format0;
    format0.format = 0;
    // The tick 0x200000 below is 2^21, the smallest delta that needs four bytes, the longest a
    // file may use.
    format0.division = 0xE728;
    format0.tracks = {SmfTrack{{channel(0, {0x90, 0x3C, 0x64}), channel(0x200000, {0x80, 0x3C, 0x00}),
                                endOfTrack(0x200000)}}};
    for (Smf original : {sampleSong(), format0}) {
        std::string error;
        // The reader gives events their times, while the hand-built ones have 0; this gives the
        // original its times too before the two are compared. The loop copies each song because
        // assignTimes() changes it.
        ASSERT_TRUE(assignTimes(original, error)) << error;
        Smf read;
        ASSERT_TRUE(readSmf(writeSmf(original), read, error)) << error;
        EXPECT_EQ(read, original);
    }
}

TEST(SmfWriter, UsesRunningStatusAndAddsAMissingEndOfTrack) {
    Smf smf;
    smf.format = 0;
    smf.division = 96;
    smf.tracks = {SmfTrack{{channel(0, {0x90, 0x3C, 0x64}), channel(0, {0x90, 0x3E, 0x64})}}};
    // The second note loses its 90, since the status is unchanged, and the last four bytes are the
    // End of Track the song did not have.
    Bytes expected = file(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x00, 0x3E, 0x64, 0x00, 0xFF, 0x2F, 0x00}});
    EXPECT_EQ(writeSmf(smf), expected);
}

TEST(PortMap, ChannelRulesWinOverTrackRulesOverTheDefault) {
    PortMap map;
    std::string error;
    // Rules count tracks and channels from 1, while portFor() takes the track's index from 0 and a
    // status byte holds the channel from 0. So track:2 applies to portFor(1, ...) and channel:10
    // to status 99.
    ASSERT_TRUE(map.addRule("track:2=3", error)) << error;
    ASSERT_TRUE(map.addRule("channel:10=4", error)) << error;
    map.setDefaultPort(2);
    SmfEvent drum = channel(0, {0x99, 0x24, 0x64});
    SmfEvent piano = channel(0, {0x90, 0x3C, 0x64});
    SmfEvent sysex{0, 0, SmfEventKind::SysEx, 0, {0xF0, 0xF7}};
    // The drum event matches both rules; the piano, on channel 1, only the track's. A SysEx has no
    // channel, so just the track rule can apply to it.
    EXPECT_EQ(map.portFor(1, drum), 4u);
    EXPECT_EQ(map.portFor(1, piano), 3u);
    EXPECT_EQ(map.portFor(1, sysex), 3u);
    EXPECT_EQ(map.portFor(0, piano), 2u);
    EXPECT_EQ(map.highestPort(), 4u);
    Smf oneTrack;
    oneTrack.tracks.resize(1);
    // The rule for track 2 names a track that a song of one does not have.
    EXPECT_FALSE(map.checkTracks(oneTrack, error));
    EXPECT_NE(error.find("the song has 1 tracks"), std::string::npos) << error;
}

TEST(PortMap, MalformedRulesAreRefused) {
    // Covers missing parts, a misspelt or absent keyword, numbers outside their range (track 0,
    // channel 17, ports 0 and 9) and text left over after a number, as in 2x.
    const char* rules[] = {"", "track", "track:1", "track:=2", "track:1=", "trak:1=2", "track:0=1",
                           "channel:17=1", "channel:1=9", "channel:1=0", "track:1=2x", "track:-1=2", "1=2"};
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        PortMap map;
        std::string error;
        EXPECT_FALSE(map.addRule(rule, error));
        EXPECT_NE(error.find("--map"), std::string::npos) << error;
    }
}

TEST(ScheduleSong, MergesTracksInTimeOrderWithoutMetaEvents) {
    Smf smf = sampleSong();
    std::string error;
    ASSERT_TRUE(assignTimes(smf, error)) << error;
    PortMap map;
    ASSERT_TRUE(map.addRule("channel:1=2", error));
    EventSchedule schedule = scheduleSong(smf, map);
    // The second track's nine events less its End of Track; the first track holds only meta events
    // and adds none.
    ASSERT_EQ(schedule.size(), 8u);
    EXPECT_EQ(schedule[0].copyBytes(), (Bytes{0xC0, 0x10}));
    EXPECT_EQ(schedule[0].port, 2u);
    EXPECT_EQ(schedule[2].timeNs, 250'000'000); // tick 240 at 500 ms per quarter
    EXPECT_EQ(schedule[3].copyBytes(), (Bytes{0x80, 0x3C, 0x40})); // note-offs keep their file order
    // The map has only a channel rule, which cannot match a SysEx, so this is the default port of
    // a map where none was set.
    EXPECT_EQ(schedule[5].port, 1u);                         // SysEx follows its track
    for (size_t i = 1; i < schedule.size(); ++i) {
        // Equal times are allowed, as several events share a tick.
        EXPECT_LE(schedule[i - 1].timeNs, schedule[i].timeNs);
    }
}

} // namespace
} // namespace txq7sim
