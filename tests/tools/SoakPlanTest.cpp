// The soak's plan and wire reading on their own: a seed gives one plan
// (streams, lives, traffic, faults) and each stream's actions keep their
// order (open first, close last, sends inside its life); what a loopback
// capture pin must give back for a cable's packets, and when nothing can be
// said (a SysEx left open or interrupted).
#include "soak/SoakPlan.h"
#include "midi/Limits.h"
#include "soak/SoakWire.h"

#include <gtest/gtest.h>

#include <map>

namespace txq7sim {
namespace {

// Faults and streams draw from the same generator, so the order of these two calls is part of what
// a seed means: swapping them would give other plans.
SoakPlan planFor(uint64_t seed) {
    std::mt19937_64 random(seed);
    SoakPlan plan;
    planFaults(random, 4, plan);
    planStreams(random, {{true, true}, {true, false}, {false, true}, {true, true}}, 1'000'000, plan);
    return plan;
}

TEST(SoakPlan, IsTheSameForTheSameSeedAndEveryStreamLivesInOrder) {
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(seed);
        const SoakPlan plan = planFor(seed);
        const SoakPlan again = planFor(seed);
        EXPECT_EQ(plan.streams, again.streams);
        EXPECT_EQ(plan.actions, again.actions);
        // The comparison is on time alone, so actions at the same moment pass in either order.
        EXPECT_TRUE(std::is_sorted(plan.actions.begin(), plan.actions.end(),
                                   [](const auto& a, const auto& b) { return a.timeNs < b.timeNs; }));
        // The plan is sorted by time, so collecting the kinds in plan order gives each stream's
        // life from first to last. A stream enters the map with its first action, so no list is
        // empty and front() below is valid.
        std::map<uint32_t, std::vector<SoakActionKind>> lives;
        for (const SoakAction& action : plan.actions) {
            lives[action.stream].push_back(action.kind);
            // Read as an implication: if the action is a send, its stream must not be a capture
            // stream.
            EXPECT_TRUE(action.kind != SoakActionKind::Send || !plan.streams[action.stream].capture);
        }
        for (const auto& [stream, kinds] : lives) {
            EXPECT_EQ(kinds.front(), SoakActionKind::Open);
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SoakActionKind::Open), 1);
            const auto close = std::find(kinds.begin(), kinds.end(), SoakActionKind::Close);
            // A close is optional, but the first one found must be the last action, which also
            // rules out a second. A stream marked wholeRun must have none.
            EXPECT_TRUE(close == kinds.end() || close + 1 == kinds.end());
            EXPECT_TRUE(!plan.streams[stream].wholeRun || close == kinds.end());
        }
    }
}

// The packet's code says how many of its three bytes count: 0x0C gives C1 05 and drops the
// padding, 0x0F gives one byte. No value at all is expected once a SysEx is left open or something
// else comes between its packets, which differs from an empty byte list.
TEST(SoakWire, LoopbackBytesOnlyWhereADecoderMustGiveExactlyThem) {
    using P = MidiPacket4;
    struct Case {
        const char* what;
        std::vector<P> packets;
        std::optional<std::vector<uint8_t>> expected;
    };
    const Case cases[] = {
        {"messages", {P{0x09, 0x90, 0x3C, 0x40}, P{0x0C, 0xC1, 0x05, 0x00}, P{0x0F, 0xF8, 0, 0}},
         std::vector<uint8_t>{0x90, 0x3C, 0x40, 0xC1, 0x05, 0xF8}},
        {"a SysEx", {P{0x04, 0xF0, 0x01, 0x02}, P{0x06, 0x03, 0xF7, 0x00}},
         std::vector<uint8_t>{0xF0, 0x01, 0x02, 0x03, 0xF7}},
        {"a short SysEx and a single byte", {P{0x06, 0xF0, 0xF7, 0x00}, P{0x05, 0xF6, 0x00, 0x00}},
         std::vector<uint8_t>{0xF0, 0xF7, 0xF6}},
        {"a SysEx left open", {P{0x04, 0xF0, 0x01, 0x02}}, std::nullopt},
        {"a real-time byte inside a SysEx", {P{0x04, 0xF0, 0x01, 0x02}, P{0x0F, 0xF8, 0, 0}, P{0x05, 0xF7, 0, 0}},
         std::nullopt},
        {"a note inside a SysEx", {P{0x04, 0xF0, 0x01, 0x02}, P{0x09, 0x90, 0x3C, 0x40}, P{0x05, 0xF7, 0, 0}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plainLoopbackBytes(c.packets), c.expected);
    }
}

// The first transfer carries two packets, split by the high nibble of their first byte into cable
// 0 and cable 1. The IN transfer is passed over and not counted. The failed one ends the reading,
// so the good transfer after it adds nothing and the count stays at 1.
TEST(SoakWire, ReadsEachCableUpToTheFirstOutTransferThatFailed) {
    std::vector<CapturedTransfer> transfers(4);
    transfers[0].endpoint = 0x01;
    transfers[0].bytes = {0x09, 0x90, 0x3C, 0x40, 0x19, 0x90, 0x3C, 0x40};
    transfers[1].endpoint = 0x81; // IN: not the wire out
    transfers[1].bytes = {0x09, 0x90, 0x3C, 0x40};
    transfers[2].endpoint = 0x01;
    transfers[2].status = TransferStatus::Error;
    transfers[2].bytes = {0x08, 0x80, 0x3C, 0x00};
    transfers[3].endpoint = 0x01;
    transfers[3].bytes = {0x08, 0x80, 0x3C, 0x00};
    const OutWire wire = readOutWire(transfers);
    EXPECT_TRUE(wire.cutShort);
    EXPECT_EQ(wire.transfers, 1u);
    ASSERT_EQ(wire.cables.size(), 2u);
    EXPECT_EQ(wire.cables.at(0), (std::vector<MidiPacket4>{{0x09, 0x90, 0x3C, 0x40}}));
    EXPECT_EQ(wire.cables.at(1), (std::vector<MidiPacket4>{{0x19, 0x90, 0x3C, 0x40}}));
}

// A stalled write is sent again after the pipe's reset, so it loses
// nothing: the wire goes on past it. Output gives up after kStallResetsMax
// resets without a good write, and a stall never followed by a good write
// may have lost its packets: both cut the wire short.
TEST(SoakWire, StalledOutTransfersAreSkippedUnlessOutputGaveUpAfterThem) {
    const std::vector<uint8_t> note = {0x09, 0x90, 0x3C, 0x40};
    auto wireOf = [&](const std::vector<TransferStatus>& statuses) {
        std::vector<CapturedTransfer> transfers(statuses.size());
        for (size_t n = 0; n < statuses.size(); ++n) {
            transfers[n].endpoint = 0x01;
            transfers[n].status = statuses[n];
            transfers[n].bytes = statuses[n] == TransferStatus::Success ? note : std::vector<uint8_t>{};
        }
        return readOutWire(transfers);
    };
    using enum TransferStatus;
    struct Case {
        const char* what;
        std::vector<TransferStatus> statuses;
        bool cutShort;
        size_t transfers;
    };
    std::vector<TransferStatus> gaveUp(kStallResetsMax + 1, Stalled);
    gaveUp.insert(gaveUp.begin(), Success);
    gaveUp.push_back(Success);
    std::vector<TransferStatus> recovered(kStallResetsMax, Stalled);
    recovered.insert(recovered.begin(), Success);
    recovered.push_back(Success);
    const Case cases[] = {
        {"one stall, then good writes", {Success, Stalled, Success, Success}, false, 3},
        {"as many stalls as resets, then a good write", recovered, false, 2},
        {"a stall past the last reset", gaveUp, true, 1},
        {"a stall at the end", {Success, Stalled}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OutWire wire = wireOf(c.statuses);
        EXPECT_EQ(wire.cutShort, c.cutShort);
        EXPECT_EQ(wire.transfers, c.transfers);
    }
}

} // namespace
} // namespace txq7sim
