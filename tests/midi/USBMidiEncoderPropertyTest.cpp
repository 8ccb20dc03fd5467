// USBMidiEncoder, seeded property test: random MIDI byte streams (channel
// messages with and without running status, system common messages, SysEx of
// 0 to 100 data bytes, real-time bytes at random places, stray data bytes and
// F7s, truncated messages) are cut at random points into encode calls while
// the sink refuses packets at random. The accepted packets must be exactly
// those of one uninterrupted call that nothing refuses (which in turn must
// equal those of one call per byte), every refused packet must be the next
// one offered, a refused call must stop exactly before the byte that sends
// the refused packet, and every packet must be well formed.
#include "support/PacketCheck.h"
#include "support/Seed.h"
#include "EncoderRecorder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using txq7test::EncoderRecorder;
using txq7test::Packet;

class MidiStreamGenerator {
public:
    explicit MidiStreamGenerator(uint64_t seed) : mRng(seed) {}

    std::vector<uint8_t> stream(size_t messages) {
        std::vector<uint8_t> out;
        for (size_t m = 0; m < messages; ++m) {
            message(out);
        }
        return sprinkleRealTime(out);
    }

private:
    uint32_t below(uint32_t n) { return uint32_t(mRng() % n); }
    uint8_t data() { return uint8_t(below(0x80)); }
    // Usually the right number of data bytes, sometimes one short or one over.
    uint32_t roughly(uint32_t need) { return below(8) == 0 ? below(need + 2) : need; }

    void message(std::vector<uint8_t>& out) {
        switch (below(8)) {
        case 0: case 1: { // channel message with its status
            const uint8_t status = uint8_t(0x80 + below(0x70));
            out.push_back(status);
            const uint32_t need = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
            for (uint32_t i = roughly(need); i > 0; --i) out.push_back(data());
            break;
        }
        case 2: // running status: data bytes only, belonging to whatever came before
            for (uint32_t i = 1 + below(4); i > 0; --i) out.push_back(data());
            break;
        case 3: { // system common
            const uint8_t status = uint8_t(0xF1 + below(3));
            out.push_back(status);
            for (uint32_t i = roughly(status == 0xF2 ? 2 : 1); i > 0; --i) out.push_back(data());
            break;
        }
        case 4: // one-byte system common, defined or not
            out.push_back(uint8_t(0xF4 + below(3)));
            break;
        case 5: case 6: { // SysEx, mostly closed by F7, otherwise by the next status byte
            out.push_back(0xF0);
            for (uint32_t i = below(101); i > 0; --i) out.push_back(data());
            if (below(4) != 0) out.push_back(0xF7);
            break;
        }
        default: // a stray F7
            out.push_back(0xF7);
            break;
        }
    }

    std::vector<uint8_t> sprinkleRealTime(const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out;
        for (uint8_t b : in) {
            if (below(20) == 0) out.push_back(uint8_t(0xF8 + below(8)));
            out.push_back(b);
        }
        return out;
    }

    std::mt19937_64 mRng;
};

std::vector<Packet> encodeUninterrupted(const std::vector<uint8_t>& input, ULONG cable) {
    EncoderRecorder rec(cable);
    EXPECT_EQ(rec.encode(input), input.size());
    return rec.accepted;
}

// For each packet of the input, the index of the byte whose offer sends it,
// found by offering the bytes one call at a time.
std::vector<size_t> producingBytes(const std::vector<uint8_t>& input, ULONG cable, std::vector<Packet>& packets) {
    EncoderRecorder rec(cable);
    std::vector<size_t> producedAt;
    for (size_t i = 0; i < input.size(); ++i) {
        EXPECT_EQ(rec.encoder.encode(&input[i], 1), 1u);
        producedAt.resize(rec.accepted.size(), i);
    }
    packets = rec.accepted;
    return producedAt;
}

TEST(USBMidiEncoderProperty, RandomSplitsAndRefusalsGiveThePacketsOfOneUninterruptedCall) {
    SCOPED_TRACE(txq7test::seedTrace());
    const uint64_t seed = txq7test::testSeed();
    MidiStreamGenerator generator(seed);
    std::mt19937_64 rng(seed ^ 0x5EEDull);

    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ULONG cable = ULONG(rng() % 16);
        const std::vector<uint8_t> input = generator.stream(1 + rng() % 60);
        const std::vector<Packet> expected = encodeUninterrupted(input, cable);
        std::vector<Packet> oneByOne;
        const std::vector<size_t> producedAt = producingBytes(input, cable, oneByOne);
        ASSERT_EQ(oneByOne, expected) << "one byte per call differs from one call";

        // Each offer in order, with whether it was refused.
        std::vector<std::pair<Packet, bool>> offers;
        const uint32_t refusePercent = uint32_t(rng() % 60);
        EncoderRecorder rec(cable);
        rec.accept = [&](const Packet& p) {
            const bool refuse = rng() % 100 < refusePercent;
            offers.emplace_back(p, refuse);
            return !refuse;
        };

        size_t offset = 0;
        for (size_t calls = 0; offset < input.size(); ++calls) {
            ASSERT_LT(calls, 100 * input.size()) << "no progress";
            const ULONG chunk = ULONG(std::min<size_t>(input.size() - offset, 1 + rng() % 24));
            const size_t refusedBefore = rec.refused.size();
            const ULONG consumed = rec.encoder.encode(input.data() + offset, chunk);
            ASSERT_LE(consumed, chunk);
            // A call stops short exactly when a packet was refused, and then at once.
            ASSERT_EQ(consumed < chunk, rec.refused.size() == refusedBefore + 1);
            ASSERT_LE(rec.refused.size(), refusedBefore + 1);
            if (consumed < chunk) {
                // It stops exactly before the byte that sends the refused packet.
                ASSERT_LT(rec.accepted.size(), producedAt.size());
                ASSERT_EQ(offset + consumed, producedAt[rec.accepted.size()]);
            }
            offset += consumed;
        }

        EXPECT_EQ(rec.accepted, expected);
        for (size_t i = 0; i + 1 < offers.size(); ++i) {
            if (offers[i].second) {
                ASSERT_EQ(offers[i + 1].first, offers[i].first) << "offer " << i << " was not offered again first";
            }
        }
        for (const Packet& p : rec.accepted) {
            ASSERT_EQ(txq7test::packetProblem(p.bytes.data(), p.kind), nullptr) << ::testing::PrintToString(p);
            ASSERT_EQ(p.bytes[0] >> 4, cable);
        }
    }
}

} // namespace
