// USBMidiEncoder: MIDI byte streams in, USB-MIDI packets out. A table of byte
// streams with the exact packets and kinds they must give (running status,
// system common, SysEx of every closing shape, real-time bytes inside other
// messages, stray bytes), SysEx of every length from 0 to 100 data bytes
// against how the USB MIDI class definition packs them, then refusals by the
// sink and what offering the rest again produces, then the two rule tables
// walked whole.
#include "midi/EncoderTables.h"
#include "support/PacketCheck.h"
#include "EncoderRecorder.h"

#include <gtest/gtest.h>

namespace {

using txq7test::EncoderRecorder;
using txq7test::hexBytes;
using txq7test::Packet;

// N also marks a SysEx that fits whole into one packet, such as F0 01 F7. S, C and E appear only
// when a SysEx is spread over several packets.
constexpr PacketKind N = PacketKind::Normal;
constexpr PacketKind S = PacketKind::SysExStart;
constexpr PacketKind C = PacketKind::SysExContinue;
constexpr PacketKind E = PacketKind::SysExEnd;
constexpr PacketKind R = PacketKind::RealTime;

// The text must hold at least four bytes, since b is indexed without a check. The first byte
// carries the cable in its high half and the code index number in its low half: 39 is cable 3,
// code 9.
Packet pk(const char* hex, PacketKind kind) {
    const auto b = hexBytes(hex);
    return Packet{{b[0], b[1], b[2], b[3]}, kind};
}

struct EncodeCase {
    const char* name;
    ULONG cable;
    const char* input;
    // The complete output in order; an empty list means that the input is consumed without sending
    // anything.
    std::vector<Packet> expected;
};

const EncodeCase kEncodeCases[] = {
    {"RunningStatus", 0, "90 3C 40 3C 00", {pk("09 90 3C 40", N), pk("09 90 3C 00", N)}},
    {"ProgramChange", 0, "C5 07", {pk("0C C5 07 00", N)}},
    {"ChannelPressureRunning", 0, "D3 10 11", {pk("0D D3 10 00", N), pk("0D D3 11 00", N)}},
    {"PitchBend", 0, "E2 00 40", {pk("0E E2 00 40", N)}},
    {"ControlChangeOnCable3", 3, "B1 07 7F", {pk("3B B1 07 7F", N)}},
    {"NoteOnCable3", 3, "90 3C 40", {pk("39 90 3C 40", N)}},
    {"NoteOnCable15", 15, "80 3C 00", {pk("F8 80 3C 00", N)}},
    {"NewStatusDropsPartialMessage", 0, "90 3C 80 3C 00", {pk("08 80 3C 00", N)}},
    {"SysExTwoData", 0, "F0 7E 7F F7", {pk("04 F0 7E 7F", S), pk("05 F7 00 00", E)}},
    {"SysExEmpty", 0, "F0 F7", {pk("06 F0 F7 00", N)}},
    {"SysExOneData", 0, "F0 01 F7", {pk("07 F0 01 F7", N)}},
    {"SysExSixData", 0, "F0 01 02 03 04 05 06 F7",
     {pk("04 F0 01 02", S), pk("04 03 04 05", C), pk("06 06 F7 00", E)}},
    {"SysExFourData", 0, "F0 01 02 03 04 F7", {pk("04 F0 01 02", S), pk("07 03 04 F7", E)}},
    {"SysExFiveData", 0, "F0 01 02 03 04 05 F7",
     {pk("04 F0 01 02", S), pk("04 03 04 05", C), pk("05 F7 00 00", E)}},
    {"SysExClosedByChannelStatus", 0, "F0 01 02 90 3C 40",
     {pk("04 F0 01 02", S), pk("05 F7 00 00", E), pk("09 90 3C 40", N)}},
    {"SysExClosedByNewSysEx", 0, "F0 01 F0 02 F7", {pk("07 F0 01 F7", N), pk("07 F0 02 F7", N)}},
    {"SysExClosedByCommon", 0, "F0 01 02 03 04 F1 05",
     {pk("04 F0 01 02", S), pk("07 03 04 F7", E), pk("02 F1 05 00", N)}},
    {"SysExClosedBySingleByte", 0, "F0 01 02 03 F6",
     {pk("04 F0 01 02", S), pk("06 03 F7 00", E), pk("05 F6 00 00", N)}},
    {"RealTimeInsideNote", 0, "90 3C F8 40", {pk("0F F8 00 00", R), pk("09 90 3C 40", N)}},
    {"RealTimeInsideSysEx", 0, "F0 01 FE 02 03 F7",
     {pk("0F FE 00 00", R), pk("04 F0 01 02", S), pk("06 03 F7 00", E)}},
    {"RealTimeInsideCommon", 0, "F2 10 FA 20", {pk("0F FA 00 00", R), pk("03 F2 10 20", N)}},
    {"UndefinedRealTimeBytesAreSent", 0, "F9 FD FF",
     {pk("0F F9 00 00", R), pk("0F FD 00 00", R), pk("0F FF 00 00", R)}},
    {"CommonOneDataHasNoRunningStatus", 0, "F1 05 06", {pk("02 F1 05 00", N)}},
    {"SongSelect", 0, "F3 01", {pk("02 F3 01 00", N)}},
    {"SongPosition", 0, "F2 10 20", {pk("03 F2 10 20", N)}},
    {"TuneRequest", 0, "F6", {pk("05 F6 00 00", N)}},
    {"UndefinedCommonBytesAreSent", 0, "F4 F5", {pk("05 F4 00 00", N), pk("05 F5 00 00", N)}},
    {"CommonEndsRunningStatus", 0, "90 3C 40 F6 3C 40", {pk("09 90 3C 40", N), pk("05 F6 00 00", N)}},
    {"SystemStatusDropsHalfBuiltMessage", 0, "90 3C F6 40 90 3C F0 01 F7 40",
     {pk("05 F6 00 00", N), pk("07 F0 01 F7", N)}},
    {"ChannelStatusCancelsCommon", 0, "F2 10 90 3C 40", {pk("09 90 3C 40", N)}},
    {"DataWithoutStatusIsDropped", 0, "3C 40", {}},
    {"StrayF7IsDropped", 0, "F7 90 3C 40 F7", {pk("09 90 3C 40", N)}},
    {"StrayF7EndsRunningStatus", 0, "90 3C 40 F7 3C 40", {pk("09 90 3C 40", N)}},
    {"CommonStatusEndsRunningStatus", 0, "90 3C 40 F1 05 3C 40", {pk("09 90 3C 40", N), pk("02 F1 05 00", N)}},
    {"SysExEndsRunningStatus", 0, "90 3C 40 F0 F7 3C 40", {pk("09 90 3C 40", N), pk("06 F0 F7 00", N)}},
    {"SysExEndsPendingCommon", 0, "F1 F0 05 F7", {pk("07 F0 05 F7", N)}},
    {"RealTimeKeepsRunningStatus", 0, "90 3C 40 FE 3E 41",
     {pk("09 90 3C 40", N), pk("0F FE 00 00", R), pk("09 90 3E 41", N)}},
};

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, GivesExactlyTheseWellFormedPackets) {
    const EncodeCase& c = GetParam();
    EncoderRecorder rec(c.cable);
    const auto input = hexBytes(c.input);
    // Dropped bytes count as consumed too, such as a stray F7 or data without a status; otherwise
    // the caller would offer them forever.
    EXPECT_EQ(rec.encode(input), input.size());
    EXPECT_EQ(rec.accepted, c.expected);
    // Checks the form independently of the expected list, so a malformed packet written into a
    // table row would also fail.
    for (const Packet& p : rec.accepted) {
        EXPECT_EQ(txq7test::packetProblem(p.bytes.data(), p.kind), nullptr) << ::testing::PrintToString(p);
    }
}

INSTANTIATE_TEST_SUITE_P(USBMidiEncoder, EncodeTable, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The packets of F0, n data bytes and F7 as the USB MIDI class definition
// packs them: F0 with two data bytes, then three data bytes per packet, and
// a last packet of one to three bytes ending in F7.
std::vector<Packet> sysExPackets(const std::vector<uint8_t>& data) {
    const size_t n = data.size();
    auto packet = [](uint8_t cin, uint8_t b1, uint8_t b2, uint8_t b3, PacketKind kind) {
        return Packet{{cin, b1, b2, b3}, kind};
    };
    // F0 and F7 share this packet, so its kind is N: no SysEx is left open for a later E to close.
    if (n == 0) return {packet(0x6, 0xF0, 0xF7, 0, N)};
    if (n == 1) return {packet(0x7, 0xF0, data[0], 0xF7, N)};
    std::vector<Packet> out{packet(0x4, 0xF0, data[0], data[1], S)};
    // The start packet took data[0] and data[1]. From here n is at least 2, so the unsigned n - i
    // below cannot wrap.
    size_t i = 2;
    // Takes only full groups of three. With n = 6 it sends data[2] to data[4] and leaves one byte,
    // so the last packet is code 6 with data[5] and F7.
    for (; n - i >= 3; i += 3) out.push_back(packet(0x4, data[i], data[i + 1], data[i + 2], C));
    switch (n - i) {
    case 0: out.push_back(packet(0x5, 0xF7, 0, 0, E)); break;
    case 1: out.push_back(packet(0x6, data[i], 0xF7, 0, E)); break;
    // Two bytes are left, the only remainder besides 0 and 1 once the loop has ended.
    default: out.push_back(packet(0x7, data[i], data[i + 1], 0xF7, E)); break;
    }
    return out;
}

// Runs each length once as a single call and once byte by byte. Both must give the same packets,
// so everything the encoder has collected must survive between calls.
TEST(USBMidiEncoder, SysExOfEveryLengthUpToOneHundredIsPackedThreeBytesAtATime) {
    for (size_t n = 0; n <= 100; ++n) {
        SCOPED_TRACE("data bytes " + std::to_string(n));
        std::vector<uint8_t> data(n);
        // Stays below 0x80, so no data byte is taken for a status. Since 37 is odd, the values
        // repeat only after 128 steps, and a swapped or repeated byte shows at any length tested
        // here.
        for (size_t i = 0; i < n; ++i) data[i] = uint8_t((i * 37 + 1) % 0x80);
        std::vector<uint8_t> input{0xF0};
        input.insert(input.end(), data.begin(), data.end());
        input.push_back(0xF7);
        const std::vector<Packet> expected = sysExPackets(data);

        EncoderRecorder whole;
        EXPECT_EQ(whole.encode(input), input.size());
        EXPECT_EQ(whole.accepted, expected);
        EncoderRecorder byByte;
        for (uint8_t b : input) EXPECT_EQ(byByte.encoder.encode(&b, 1), 1u);
        EXPECT_EQ(byByte.accepted, expected);
    }
}

// The first call consumes both bytes without sending anything, because the encoder keeps the
// status and the first data byte until the message is complete.
TEST(USBMidiEncoder, MessageSplitOverCallsIsSentInTheSecondCall) {
    EncoderRecorder rec;
    EXPECT_EQ(rec.encode(hexBytes("90 3C")), 2u);
    EXPECT_TRUE(rec.accepted.empty());
    EXPECT_EQ(rec.encode(hexBytes("40")), 1u);
    EXPECT_EQ(rec.accepted, std::vector<Packet>{pk("09 90 3C 40", N)});
}

TEST(USBMidiEncoder, CableNumberTakesTheLowEightBitsOfCableTimesSixteen) {
    EncoderRecorder rec(17); // 17 * 16 = 0x110
    rec.encode(hexBytes("F8"));
    EXPECT_EQ(rec.accepted, std::vector<Packet>{pk("1F F8 00 00", R)});
    // The cable is stored already multiplied by 16, so 0x110 is cut to 0x10 and the packets go out
    // on cable 1.
    EXPECT_EQ(rec.encoder.mCable, 0x10);
}

// If a missing sink counted as a refusal, encode would stop at the 40 and return 2. The final
// state of 0 shows that the SysEx was closed as well.
TEST(USBMidiEncoder, WithoutSinkEveryPacketCountsAsAccepted) {
    USBMidiEncoder encoder{};
    encoder.init(nullptr, nullptr, nullptr, 0);
    const auto input = hexBytes("90 3C 40 F0 01 02 03 04 F7 F8");
    EXPECT_EQ(encoder.encode(input.data(), ULONG(input.size())), input.size());
    EXPECT_EQ(encoder.mSysExState, 0u);
}

TEST(USBMidiEncoder, RefusedPacketIsProducedAgainOnRetry) {
    EncoderRecorder rec;
    rec.accept = [](const Packet&) { return false; };
    // Only 90 and 3C are consumed. The byte that completes a refused packet is not, so the caller
    // must offer the input again from the returned count onward.
    EXPECT_EQ(rec.encode(hexBytes("90 3C 40")), 2u);
    ASSERT_EQ(rec.refused, std::vector<Packet>{pk("09 90 3C 40", N)});
    rec.accept = nullptr;
    EXPECT_EQ(rec.encode(hexBytes("40")), 1u);
    EXPECT_EQ(rec.accepted, std::vector<Packet>{pk("09 90 3C 40", N)});
}

TEST(USBMidiEncoder, RefusedSysExCloseStopsBeforeItsStatusByte) {
    EncoderRecorder rec;
    rec.accept = [](const Packet& p) { return p.kind != E; };
    // The start packet leaves with 7F, the third byte. The refused close leaves F7 unconsumed and
    // the SysEx open, so the retry can still produce the E packet.
    EXPECT_EQ(rec.encode(hexBytes("F0 7E 7F F7")), 3u);
    EXPECT_EQ(rec.accepted, std::vector<Packet>{pk("04 F0 7E 7F", S)});
    rec.accept = nullptr;
    EXPECT_EQ(rec.encode(hexBytes("F7")), 1u);
    EXPECT_EQ(rec.accepted, (std::vector<Packet>{pk("04 F0 7E 7F", S), pk("05 F7 00 00", E)}));
}

TEST(USBMidiEncoder, StatusByteWhosePacketIsRefusedAfterTheCloseIsNotClosedTwice) {
    // The close of the SysEx is accepted, the F6 itself refused: offering F6
    // again must send only the F6.
    EncoderRecorder rec;
    // bytes[1] is the first MIDI byte of the packet, so this refuses the F6 packet and lets the
    // closing 05 F7 00 00 through.
    rec.accept = [](const Packet& p) { return p.bytes[1] != 0xF6; };
    // F6 asks for two packets here, the close and its own. The count stays at 3 although the close
    // went out, so the encoder itself has to remember that the SysEx is closed.
    EXPECT_EQ(rec.encode(hexBytes("F0 01 02 F6")), 3u);
    rec.accept = nullptr;
    EXPECT_EQ(rec.encode(hexBytes("F6")), 1u);
    EXPECT_EQ(rec.accepted, (std::vector<Packet>{pk("04 F0 01 02", S), pk("05 F7 00 00", E), pk("05 F6 00 00", N)}));
}

TEST(USBMidiEncoder, RefusedStatusByteLeavesTheRunningStatusInPlace) {
    // A byte that was not consumed has not happened: if the caller gives up on
    // the refused F6 (its event went back on a stop), the running status of
    // the note before it still applies to the data bytes that follow.
    EncoderRecorder rec;
    rec.accept = [](const Packet& p) { return p.bytes[1] != 0xF6; };
    EXPECT_EQ(rec.encode(hexBytes("90 3C 40 F6")), 3u);
    // Compare CommonEndsRunningStatus in the table, where an accepted F6 makes the following data
    // bytes drop out. Here 3E 41 still becomes a note under status 90.
    EXPECT_EQ(rec.encode(hexBytes("3E 41")), 2u);
    EXPECT_EQ(rec.accepted, (std::vector<Packet>{pk("09 90 3C 40", N), pk("09 90 3E 41", N)}));
}

TEST(USBMidiEncoder, RefusedRealTimeByteChangesNothing) {
    EncoderRecorder rec;
    rec.accept = [](const Packet& p) { return p.kind != R; };
    // F0 01 02 has been sent and 03 is waiting when F8 is refused, so four bytes are consumed.
    EXPECT_EQ(rec.encode(hexBytes("F0 01 02 03 F8")), 4u);
    rec.accept = nullptr;
    // After F8 goes out, 04 and 05 join the waiting 03 in one packet. Had the refusal disturbed
    // the collected bytes, 03 would be lost or sent twice.
    EXPECT_EQ(rec.encode(hexBytes("F8 04 05 F7")), 4u);
    EXPECT_EQ(rec.accepted, (std::vector<Packet>{pk("04 F0 01 02", S), pk("0F F8 00 00", R), pk("04 03 04 05", C),
                                                 pk("05 F7 00 00", E)}));
}

TEST(USBMidiEncoder, StatusTableCoversEveryStatusByteByItsRow) {
    // The counter is wider than a byte because a UCHAR would wrap from 0xFF to 0 and the loop
    // would never end.
    for (ULONG b = 0x80; b <= 0xFF; ++b) {
        const StatusRule& rule = statusRule(UCHAR(b));
        SCOPED_TRACE(b);
        // Channel statuses share one row for all sixteen channels: 0x93 finds the row of 0x90,
        // with code 9 and two data bytes. From 0xF0 on, each status byte has a row of its own.
        if (b < 0xF0) {
            EXPECT_EQ(rule.firstStatus, b & 0xF0);
            EXPECT_EQ(rule.action, StatusAction::ChannelMessage);
            EXPECT_EQ(rule.cin, b >> 4);
            // Program change (Cx) and channel pressure (Dx) carry a single data byte.
            EXPECT_EQ(rule.dataBytes, (b >= 0xC0 && b < 0xE0) ? 1 : 2);
        } else {
            EXPECT_EQ(rule.firstStatus, b);
            // Compares both ways: everything from F8 up is real-time, undefined F9 and FD
            // included, and nothing from F0 to F7 is.
            EXPECT_EQ(rule.action == StatusAction::RealTime, b >= 0xF8);
        }
    }
}

TEST(USBMidiEncoder, SysExCloseTableHasOneRowPerStateAndCount) {
    for (const SysExCloseRule& row : kSysExCloseRules) {
        // Compares addresses, not contents, so two rows with the same state and count would fail:
        // the lookup can return only one of them.
        EXPECT_EQ(&sysExCloseRule(row.sysExState, row.dataCount), &row);
        // A packet closing a SysEx always ends in F7, and only state 1 carries F0.
        const ULONG bytes = ULONG(row.cin) - kCinSingleByte + 1;
        // Each code above kCinSingleByte adds one byte, so bytes - 1 is the position of the last
        // MIDI byte in the packet.
        EXPECT_EQ(row.bytes[bytes - 1], CloseByte::F7);
        EXPECT_EQ(row.bytes[0] == CloseByte::F0, row.sysExState == 1);
        // In state 1 the F0 has not been sent yet, so the closing packet holds the whole SysEx and
        // is N. In the other states a start packet has gone before, and E has to end it.
        EXPECT_EQ(row.kind, row.sysExState == 1 ? N : E);
    }
}

} // namespace

// encodeEvent is encode for one render event: for every three-byte event,
// after any kind of message in progress, with the first packet it offers
// accepted or refused, it takes the same bytes, offers the same packets and
// leaves the state in which the next bytes come out the same.
TEST(USBMidiEncoder, EncodeEventMatchesEncodeForEveryThreeByteEvent) {
    const std::vector<std::string> prefixes = {"", "90 3C", "C5", "F0 01", "F0 01 02 03", "F2 01", "F8"};
    const std::vector<std::pair<uint8_t, uint8_t>> dataPairs = {{0x3C, 0x40}, {0x00, 0x7F}, {0x80, 0x40}, {0x3C, 0xF7}};
    for (const std::string& prefix : prefixes) {
        std::vector<unsigned> firstBytes = {0x00, 0x40, 0x7F};
        for (unsigned status = 0x80; status <= 0xFF; ++status) {
            firstBytes.push_back(status);
        }
        for (unsigned status : firstBytes) {
            for (const auto& [x, y] : dataPairs) {
                for (bool refuseFirst : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "prefix '" << prefix << "' event " << std::hex << status << " "
                                                    << unsigned(x) << " " << unsigned(y) << " refused " << refuseFirst);
                    const std::vector<uint8_t> event = {uint8_t(status), x, y};
                    EncoderRecorder general, event3;
                    general.encode(hexBytes(prefix));
                    event3.encode(hexBytes(prefix));
                    for (EncoderRecorder* rec : {&general, &event3}) {
                        rec->accept = [refuseFirst, offers = 0](const Packet&) mutable {
                            return !(refuseFirst && offers++ == 0);
                        };
                    }
                    EXPECT_EQ(event3.encoder.encodeEvent(event.data(), 3), general.encode(event));
                    const auto after = hexBytes("3C 40 F7 91 01 02");
                    general.encode(after);
                    event3.encode(after);
                    EXPECT_EQ(event3.accepted, general.accepted);
                    EXPECT_EQ(event3.refused, general.refused);
                }
            }
        }
    }
}
