// The soak's Plug and Play faults as planned from a seed: the same seed
// gives the same plan, every kind and every moment of a removal comes up
// over a few hundred seeds, a removal on a transfer or during the start
// aims at requests of that kind, and a second device's streams are
// numbered after the first device's ports with every stream's actions
// still in order; and a run whose faults cannot have cost the first
// device's wire anything still has that wire checked whole.
#include "soak/SoakPnp.h"
#include "soak/SoakRun.h"

#include <gtest/gtest.h>

#include <set>

namespace txq7sim {
namespace {

constexpr int64_t kSpanNs = 300'000'000;

TEST(SoakPnp, SeedsGiveEveryKindAndMomentAndRemovalsAimAtTheirRequests) {
    std::set<std::pair<SoakPnpKind, SoakRemovalMoment>> seen;
    std::set<sim::UsbRequestKind> transferKinds;
    std::set<NTSTATUS> pendingStatuses;
    for (uint64_t seed = 1; seed <= 600; ++seed) {
        SCOPED_TRACE(seed);
        const SoakPnpPlan plan = planPnp(seed, kSpanNs);
        const SoakPnpPlan again = planPnp(seed, kSpanNs);
        EXPECT_EQ(plan.kind, again.kind);
        EXPECT_EQ(plan.atNs, again.atNs);
        if (plan.kind == SoakPnpKind::None) {
            continue;
        }
        seen.insert({plan.kind, plan.kind == SoakPnpKind::SurpriseRemoval ? plan.moment : SoakRemovalMoment{}});
        pendingStatuses.insert(plan.gone.pending);
        EXPECT_GE(plan.atNs, 0);
        EXPECT_LT(plan.atNs, kSpanNs);
        EXPECT_GT(plan.lingerNs, 0) << "the application holds its pins a while";
        if (plan.kind != SoakPnpKind::SurpriseRemoval || plan.moment == SoakRemovalMoment::DuringStateChange) {
            EXPECT_FALSE(plan.unplugRule.has_value());
            continue;
        }
        ASSERT_TRUE(plan.unplugRule.has_value());
        EXPECT_EQ(plan.unplugRule->action, sim::UsbFaultAction::Unplug);
        EXPECT_EQ(plan.unplugRule->count, 1u);
        const bool bulk = plan.unplugRule->kind == sim::UsbRequestKind::BulkIn ||
                          plan.unplugRule->kind == sim::UsbRequestKind::BulkOut;
        EXPECT_EQ(bulk, plan.moment == SoakRemovalMoment::OnTransfer);
        if (bulk) {
            transferKinds.insert(plan.unplugRule->kind);
        }
    }
    EXPECT_EQ(seen.size(), 5u) << "three moments of a removal, a stop, a second device";
    EXPECT_EQ(transferKinds.size(), 2u) << "removals on transfers of both directions";
    EXPECT_EQ(pendingStatuses.size(), 3u) << "each way a stack fails what was pending";
}

TEST(SoakPnp, SecondDeviceStreamsFollowTheFirstDevicesPortsAndKeepTheirOrder) {
    SoakPnpPlan pnp;
    pnp.kind = SoakPnpKind::SecondDevice;
    pnp.secondSeed = 7;
    SoakPlan plan;
    std::mt19937_64 random(3);
    planStreams(random, {{true, true}, {true, true}}, kSpanNs, plan);
    const size_t firstStreams = plan.streams.size();
    addSecondDeviceStreams(pnp, {{true, true}, {false, true}, {true, false}}, 3, kSpanNs, plan);
    ASSERT_GT(plan.streams.size(), firstStreams);
    for (size_t n = 0; n < plan.streams.size(); ++n) {
        const SoakStreamPlan& stream = plan.streams[n];
        EXPECT_EQ(stream.device, n < firstStreams ? 0 : 1);
        EXPECT_TRUE(n < firstStreams ? stream.port <= 2 : stream.port >= 3 && stream.port <= 5) << n;
    }
    EXPECT_TRUE(std::is_sorted(plan.actions.begin(), plan.actions.end(),
                               [](const auto& a, const auto& b) { return a.timeNs < b.timeNs; }));
    std::map<uint32_t, std::vector<SoakActionKind>> lives;
    for (const SoakAction& action : plan.actions) {
        lives[action.stream].push_back(action.kind);
    }
    EXPECT_EQ(lives.size(), plan.streams.size());
    for (const auto& [stream, kinds] : lives) {
        EXPECT_EQ(kinds.front(), SoakActionKind::Open) << stream;
    }
}

// The second device going, or a stop that went through after the output
// drained, leaves the first device's wire whole: such a run, like one
// without any fault, must check it whole, not merely up to a fault.
TEST(SoakPnp, RunsWhoseFaultsLeaveTheFirstDevicesWireAloneCheckItWhole) {
    uint32_t whole = 0;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        const SoakPnpPlan pnp = planPnp(seed, kSpanNs);
        const SoakOutcome outcome = soakOnce(seed);
        ASSERT_TRUE(outcome.passed) << outcome.failure;
        // A second device's wire is reported apart, never as the first's.
        EXPECT_EQ(!outcome.secondWire.empty(), pnp.kind == SoakPnpKind::SecondDevice);
        bool harmless = true;
        for (const auto& [site, count] : outcome.faultHits) {
            harmless = harmless && (site == "Pnp.StopStart" || site == "Pnp.StopRefused" ||
                                    (site == "Pnp.SecondDevice" && !pnp.removeFirst));
        }
        if (harmless && outcome.streams > 0 && !outcome.renderGaveUp) {
            EXPECT_TRUE(outcome.renderComplete) << "checked only up to a fault";
            ++whole;
        }
    }
    EXPECT_GT(whole, 10u);
}

} // namespace
} // namespace txq7sim
