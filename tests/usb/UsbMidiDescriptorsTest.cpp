// The MIDI cable walk over configuration descriptor sets: a table of sets
// built descriptor by descriptor with the cable counts each must give, the
// malformed shapes that must end the walk without reading past the bytes
// held (every set lives in a buffer of exactly its size, so AddressSanitizer
// sees any overrun), and a seeded property run over mutated sets.
#include "midi/Limits.h"
#include "usb/UsbMidiDescriptors.h"

#include "support/Seed.h"
#include "support/UsbConfigBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using txq7test::UsbConfigBuilder;

namespace {

struct Counts {
    ULONG in;
    ULONG out;
};

// Runs the walk on a heap copy of exactly the given size.
Counts walk(const std::vector<uint8_t>& set, Counts start = {0, 0}) {
    auto copy = std::make_unique<UCHAR[]>(set.size());
    std::copy(set.begin(), set.end(), copy.get());
    Counts counts = start;
    countMidiCables(copy.get(), ULONG(set.size()), &counts.in, &counts.out);
    return counts;
}

struct WalkCase {
    const char* name;
    std::vector<uint8_t> set;
    Counts expected;
};

std::vector<WalkCase> walkCases() {
    return {
        {"AudioControlThenMidiStreaming",
         UsbConfigBuilder().audioControl(0).midiStreaming(1, 2).endpoint(0x01).csEndpoint(2).endpoint(0x81).csEndpoint(3).build(),
         {3, 2}},
        {"SevenByteEndpointsCountForOut",
         UsbConfigBuilder().audioControl(0).midiStreaming(1, 2).endpoint(0x01, 7).csEndpoint(2).endpoint(0x81, 7).csEndpoint(3).build(),
         {0, 3}},
        {"CsEndpointOutsideMidiStreamingIsIgnored",
         UsbConfigBuilder().interface(0, 0, 1, 0xFF, 0).endpoint(0x81).csEndpoint(4).build(),
         {0, 0}},
        {"CsEndpointBeforeAnyEndpointCountsForOut",
         UsbConfigBuilder().midiStreaming(0, 0).csEndpoint(5).build(),
         {0, 5}},
        {"LaterCountOfTheSameDirectionReplaces",
         UsbConfigBuilder().midiStreaming(0, 2).endpoint(0x81).csEndpoint(4).csEndpoint(1).build(),
         {1, 0}},
        {"EndpointAddressCarriesAcrossInterfaces",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x82).csEndpoint(2).midiStreaming(1, 0).csEndpoint(6).build(),
         {6, 0}},
        {"AlternateSettingOfAnotherClassEndsMidiStreaming",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x81).interface(0, 1, 1, 1, 2).csEndpoint(7).build(),
         {0, 0}},
        {"JackCountAboveEightIsCapped",
         UsbConfigBuilder().midiStreaming(0, 2).endpoint(0x01).csEndpoint(16).endpoint(0x81).csEndpoint(250).build(),
         {kEndpointCablesMax, kEndpointCablesMax}},
        {"CsEndpointShorterThanFiveIsIgnored",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).bytes({4, 0x25, 1, 3}).build(),
         {0, 0}},
        {"NoInterfacesDeclaredMeansNoWalk",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).numInterfaces(0).build(),
         {0, 0}},
        {"TwoMidiStreamingInterfacesKeepTheLastCounts",
         UsbConfigBuilder().midiStreaming(0, 2).endpoint(0x01).csEndpoint(1).endpoint(0x81).csEndpoint(1)
             .midiStreaming(1, 2).endpoint(0x02).csEndpoint(2).endpoint(0x82).csEndpoint(3).build(),
         {3, 2}},
        // Malformed sets: the walk stops at the bad descriptor and keeps
        // what it counted before it.
        {"ZeroLengthDescriptorEndsTheWalk",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).bytes({0, 0x25, 1, 5, 1}).build(),
         {0, 2}},
        {"OneByteLengthAtTheLastByteEndsTheWalk",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x81).csEndpoint(2).bytes({1}).build(),
         {2, 0}},
        {"DescriptorReachingPastTheEndIsNotRead",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x81).bytes({40, 0x25, 1, 7, 1}).build(),
         {0, 0}},
        {"ShortInterfaceDescriptorEndsMidiStreaming",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).bytes({4, 4, 1, 0}).csEndpoint(3).build(),
         {0, 0}},
        {"ConfigurationDescriptorOfLengthZero",
         [] {
             auto set = UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(3).build();
             set[0] = 0;
             return set;
         }(),
         {0, 0}},
    };
}

} // namespace

TEST(CountMidiCables, GivesTheCableCountsOfEachSet) {
    for (const WalkCase& c : walkCases()) {
        SCOPED_TRACE(c.name);
        const Counts counts = walk(c.set);
        EXPECT_EQ(counts.in, c.expected.in);
        EXPECT_EQ(counts.out, c.expected.out);
    }
}

TEST(CountMidiCables, CountsNoDescriptorTouchesKeepTheirValue) {
    const auto set = UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x81).csEndpoint(2).build();
    const Counts counts = walk(set, {7, 5});
    EXPECT_EQ(counts.in, 2u);
    EXPECT_EQ(counts.out, 5u);
}

TEST(CountMidiCables, SetsShorterThanAConfigurationDescriptorCountNothing) {
    const auto set = UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).build();
    for (size_t size = 0; size < 9; ++size) {
        SCOPED_TRACE(size);
        const Counts counts = walk(std::vector<uint8_t>(set.begin(), set.begin() + long(size)), {1, 1});
        EXPECT_EQ(counts.in, 1u);
        EXPECT_EQ(counts.out, 1u);
    }
}

TEST(CountMidiCables, OnlyTheBytesGivenAreWalked) {
    // The walk runs over the count of bytes received, not wTotalLength: a
    // set cut short loses the descriptors past the cut, whatever its header
    // claims.
    const auto set = UsbConfigBuilder().midiStreaming(0, 2).endpoint(0x01).csEndpoint(2).endpoint(0x81).csEndpoint(3).build();
    const size_t cut = set.size() - 5; // just before the IN endpoint's class-specific descriptor
    const Counts counts = walk(std::vector<uint8_t>(set.begin(), set.begin() + long(cut)));
    EXPECT_EQ(counts.out, 2u);
    EXPECT_EQ(counts.in, 0u);
}

TEST(CountMidiCables, MutatedSetsNeverGiveMoreThanEightCables) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    const auto cases = walkCases();
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> set = cases[random() % cases.size()].set;
        const int edits = 1 + int(random() % 4);
        for (int edit = 0; edit < edits; ++edit) {
            switch (random() % 3) {
            case 0:
                set[random() % set.size()] = uint8_t(random());
                break;
            case 1:
                if (set.size() > 1) {
                    set.resize(1 + random() % (set.size() - 1));
                }
                break;
            default:
                set.insert(set.begin() + long(random() % set.size()), uint8_t(random()));
                break;
            }
        }
        const Counts counts = walk(set);
        ASSERT_LE(counts.in, kEndpointCablesMax) << "round " << round;
        ASSERT_LE(counts.out, kEndpointCablesMax) << "round " << round;
    }
}

TEST(UsbDescriptorLengthAt, RefusesDescriptorsThatDoNotFit) {
    const UCHAR data[] = {2, 0x24, 9, 4, 0, 0, 0, 0, 0, 0, 1, 0x24};
    const struct {
        ULONG cbData;
        ULONG offset;
        ULONG expected;
    } cases[] = {
        {12, 0, 2},   // a minimal descriptor
        {12, 2, 9},   // a whole interface descriptor
        {10, 2, 0},   // reaches past the bytes held
        {12, 11, 0},  // only one byte left
        {12, 10, 0},  // bLength 1
        {12, 12, 0},  // at the end
        {12, 200, 0}, // beyond the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cbData) + "@" + std::to_string(c.offset));
        EXPECT_EQ(usbDescriptorLengthAt(data, c.cbData, c.offset), c.expected);
    }
}
