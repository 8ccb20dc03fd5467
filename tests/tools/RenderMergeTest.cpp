// The soak's render oracle. The reference encoder against the driver's own
// encoder over seeded random byte streams fed in random pieces (both must
// give the same packets, so a fault in either shows); then the merge check
// on small hand-made wires: streams that alternate whole packets pass, a
// stream's packets out of order, a packet no stream sent, a lost packet, a
// stop that may have dropped bytes and the SysEx a stop closes.
#include "soak/RenderMerge.h"
#include "soak/ReferenceEncoder.h"
#include "midi/EncoderRecorder.h"
#include "support/Seed.h"

#include <gtest/gtest.h>

#include <random>

namespace txq7sim {
namespace {

// One encoder serves the whole stream, because running status and an open SysEx carry over from
// byte to byte. Nothing closes the stream at the end, and the driver's side is not closed either,
// so both treat an unfinished message alike.
std::vector<MidiPacket4> referencePackets(const std::vector<uint8_t>& bytes, uint8_t cable) {
    ReferenceEncoder encoder(cable);
    std::vector<MidiPacket4> out;
    for (uint8_t b : bytes) {
        encoder.put(b, out);
    }
    return out;
}

// Bytes that reach every rule: statuses of every kind (most of them channel
// messages), data bytes, SysEx data in runs.
std::vector<uint8_t> randomMidi(std::mt19937_64& random) {
    std::vector<uint8_t> bytes;
    const size_t length = random() % 300;
    for (size_t n = 0; n < length; ++n) {
        // Of twenty picks twelve give a data byte, four a channel status from 80 to EF, two an F0
        // or F7, and two any status from F1 to FF. The many data bytes let messages complete and
        // running status come into play, while a SysEx is often cut off or ended with none open.
        const uint64_t pick = random() % 20;
        bytes.push_back(pick < 12  ? uint8_t(random() % 0x80)
                        : pick < 16 ? uint8_t(0x80 + random() % 0x70)
                        : pick < 18 ? uint8_t(random() % 2 == 0 ? 0xF0 : 0xF7)
                                    : uint8_t(0xF1 + random() % 15));
    }
    return bytes;
}

TEST(ReferenceEncoder, GivesTheDriverEncodersPacketsForRandomStreamsInRandomPieces) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    for (int round = 0; round < 500; ++round) {
        const std::vector<uint8_t> bytes = randomMidi(random);
        const uint8_t cable = uint8_t(random() % 16);
        txq7test::EncoderRecorder driver(cable);
        for (size_t at = 0; at < bytes.size();) {
            // Pieces are 1 to 8 bytes long, cut to what is left, so messages are split at every
            // possible place. The reference takes single bytes, and equal packets therefore also
            // show that the piece borders do not matter to the driver's encoder.
            const size_t piece = std::min<size_t>(bytes.size() - at, 1 + random() % 8);
            // The encoder returns how many bytes it took. Anything short of the whole piece must
            // stop the test, since the position moves on by the full piece and the rest would be
            // skipped.
            ASSERT_EQ(driver.encoder.encode(bytes.data() + at, ULONG(piece)), piece);
            at += piece;
        }
        std::vector<MidiPacket4> driverPackets;
        for (const txq7test::Packet& packet : driver.accepted) {
            driverPackets.push_back(packet.bytes);
        }
        ASSERT_EQ(referencePackets(bytes, cable), driverPackets) << "round " << round;
    }
}

MidiPacket4 p(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) { return {b0, b1, b2, b3}; }

RenderStreamHistory stream(std::vector<uint8_t> bytes, std::vector<StreamStop> stops = {}) {
    RenderStreamHistory history;
    history.bytes = std::move(bytes);
    history.stops = std::move(stops);
    return history;
}

TEST(RenderMerge, VerdictsOnSmallWires) {
    // The second note relies on running status, yet its packet n2 on the wire carries the status
    // 90 again. The SysEx makes a full packet, s1, and a last one, s2, whose code 6 says that two
    // bytes are left, 03 and F7.
    const RenderStreamHistory notes = stream({0x90, 0x3C, 0x40, 0x3E, 0x40});
    const RenderStreamHistory sysEx = stream({0xF0, 0x01, 0x02, 0x03, 0xF7});
    const MidiPacket4 n1 = p(0x09, 0x90, 0x3C, 0x40), n2 = p(0x09, 0x90, 0x3E, 0x40);
    const MidiPacket4 s1 = p(0x04, 0xF0, 0x01, 0x02), s2 = p(0x06, 0x03, 0xF7, 0x00);
    struct Case {
        const char* what;
        std::vector<RenderStreamHistory> streams;
        std::vector<MidiPacket4> wire;
        MergeEnd end;
        bool passes;
    };
    // A stop holds the bytes certainly sent, the bytes written by then, and whether it came from
    // RUN. With {3, 5, true} the first note is out and 3E 40 may be lost: if it is, 3F 40 has no
    // status to lean on and makes no packet; if not, all three notes appear. With {6, 6, true}
    // nothing is lost, but the open SysEx is closed by 05 F7 00 00. Complete wants every stream
    // used up, while Prefix lets the wire end early.
    const Case cases[] = {
        {"one stream whole", {notes}, {n1, n2}, MergeEnd::Complete, true},
        {"two streams alternating", {notes, sysEx}, {n1, s1, n2, s2}, MergeEnd::Complete, true},
        {"a stream's order kept whatever the other does", {notes, sysEx}, {s1, n2, n1, s2}, MergeEnd::Complete, false},
        {"a packet no stream made", {notes}, {n1, p(0x09, 0x90, 0x3E, 0x41)}, MergeEnd::Complete, false},
        {"a lost last packet", {notes}, {n1}, MergeEnd::Complete, false},
        {"the same start after a fault", {notes}, {n1}, MergeEnd::Prefix, true},
        {"a wrong start after a fault", {notes}, {n2}, MergeEnd::Prefix, false},
        {"another cable's number", {notes}, {p(0x19, 0x90, 0x3C, 0x40), n2}, MergeEnd::Complete, false},
        {"a stop that may have dropped the second note",
         {stream({0x90, 0x3C, 0x40, 0x3E, 0x40}, {{0, 5, true}})}, {n1}, MergeEnd::Complete, true},
        {"a stop after which everything had been sent",
         {stream({0x90, 0x3C, 0x40, 0x3E, 0x40}, {{5, 5, true}})}, {n1}, MergeEnd::Complete, false},
        {"a cut that dropped bytes forgets the running status",
         {stream({0x90, 0x3C, 0x40, 0x3E, 0x40, 0x3F, 0x40}, {{3, 5, true}})},
         {n1, p(0x09, 0x90, 0x3F, 0x40)}, MergeEnd::Complete, false},
        {"so the data bytes after it belong to nothing",
         {stream({0x90, 0x3C, 0x40, 0x3E, 0x40, 0x3F, 0x40}, {{3, 5, true}})}, {n1}, MergeEnd::Complete, true},
        {"a stop that dropped nothing keeps it",
         {stream({0x90, 0x3C, 0x40, 0x3E, 0x40, 0x3F, 0x40}, {{3, 5, true}})},
         {n1, n2, p(0x09, 0x90, 0x3F, 0x40)}, MergeEnd::Complete, true},
        {"a SysEx open at a stop from RUN does not go on after it",
         {stream({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF7}, {{6, 6, true}})},
         {s1, p(0x04, 0x03, 0x04, 0x05), p(0x06, 0x06, 0xF7, 0x00)}, MergeEnd::Complete, false},
        {"and its close is on the wire",
         {stream({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x3C, 0x40}, {{6, 6, true}})},
         {s1, p(0x04, 0x03, 0x04, 0x05), p(0x05, 0xF7, 0x00, 0x00), n1}, MergeEnd::Complete, true},
        {"a stop outside RUN closes nothing",
         {stream({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF7}, {{6, 6, false}})},
         {s1, p(0x04, 0x03, 0x04, 0x05), p(0x06, 0x06, 0xF7, 0x00)}, MergeEnd::Complete, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MergeVerdict verdict = checkRenderMerge(c.wire, c.streams, c.end);
        // A search that gave up has found no mismatch either, so without this check it would look
        // like a pass.
        EXPECT_FALSE(verdict.gaveUp);
        EXPECT_EQ(!verdict.mismatch.has_value(), c.passes) << verdict.mismatch.value_or("passed");
    }
}

TEST(RenderMerge, MismatchNamesThePacketAndWhatEachStreamCouldSendNext) {
    // The wire differs from stream 1 in its last byte alone, 41 for 40, and stream 2 could send
    // its clock first. Both count as candidates, so the message has to list both. It counts
    // packets from 0 and streams from 1.
    const std::vector<RenderStreamHistory> streams{stream({0x90, 0x3C, 0x40}), stream({0xF8})};
    const MergeVerdict verdict = checkRenderMerge(std::vector<MidiPacket4>{p(0x09, 0x90, 0x3C, 0x41)}, streams,
                                                  MergeEnd::Complete);
    ASSERT_TRUE(verdict.mismatch);
    EXPECT_EQ(*verdict.mismatch, "packet 0 (09 90 3c 41) is no stream's next packet; expected 09 90 3c 40 from "
                                 "stream 1, 0f f8 00 00 from stream 2");
}

} // namespace
} // namespace txq7sim
