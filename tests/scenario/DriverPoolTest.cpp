// The driver's memory as the platform's pool tools see it: while a device
// streams both ways, every block in the pool carries a tag (the driver's own
// on everything it holds), so none of its memory hides among untagged
// blocks; the simulated pool records any paged allocation on the way.
#include "DriverScenarioHarness.h"

#include "sim/kernel/Pool.h"

#include <gtest/gtest.h>

using namespace txq7test;

TEST_F(DriverScenario, EveryBlockTheDriverHoldsWhileStreamingCarriesTheDriversTag) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-2in-3out.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        auto pCapture = runningPin(*pDevice, 0, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
        auto pRender = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pCapture && pRender);
        ASSERT_TRUE(pRender->pin().sendBytes({0x90, 0x40, 0x7F}));
        sleepMs(20);
        ASSERT_EQ(pCapture->pin().sink().bytes(), (std::vector<uint8_t>{0x90, 0x40, 0x7F}));

        const std::map<uint32_t, size_t> blocks = kernel().pool().liveBlocksByTag(sim::BlockKind::Pool);
        EXPECT_EQ(blocks.count(sim::Pool::kUntaggedTag), 0u) << "untagged blocks in the pool while streaming";
        // At the least the adapter, three miniports, two streams and six
        // transfer buffers.
        const auto ours = blocks.find(kDriverPoolTag);
        ASSERT_NE(ours, blocks.end());
        EXPECT_GE(ours->second, 1u + 3u + 2u + 6u);

        pRender->close();
        pCapture->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}
