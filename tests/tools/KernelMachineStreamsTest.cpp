// The machine's pins with lives of their own, which the soak drives, on the
// real driver in loopback: two render streams and a capture stream on one
// port, sends before RUN, while running and while paused, and what the
// machine says a stream has surely sent (the bound the soak's render check
// rests on): nothing of what waits in a stream's backlog, everything once
// the pump gave it back.
#include "machine/DeviceBuilder.h"
#include "machine/KernelMachine.h"

#include <gtest/gtest.h>

namespace txq7sim {
namespace {

TEST(KernelMachineStreams, SentBytesFollowWhatTheStreamsPumpsGaveBack) {
    KernelMachine machine(false, 1);
    ProbeResult probe;
    std::string error;
    ASSERT_TRUE(machine.start(buildMidiDevice(DeviceShape{}), DeviceModel::Loopback, probe, error)) << error;
    ASSERT_TRUE(probe.started);
    const uint32_t capture = machine.openStream(1, true);
    const uint32_t a = machine.openStream(1, false);
    const uint32_t b = machine.openStream(1, false);
    ASSERT_NE(capture, ~0u);
    ASSERT_NE(a, ~0u);
    ASSERT_NE(b, ~0u);
    EXPECT_NE(machine.openStream(1, true), ~0u) << "a second capture stream opens as well";
    machine.setStreamState(capture, KSSTATE_RUN);

    const std::vector<uint8_t> note{0x90, 0x3C, 0x40}, noteOff{0x80, 0x3C, 0x00};
    EXPECT_TRUE(machine.sendOn(a, note)); // in KSSTATE_STOP: it waits
    EXPECT_EQ(machine.streamBytesSent(a), 0u);
    machine.setStreamState(b, KSSTATE_RUN);
    EXPECT_TRUE(machine.sendOn(b, note));
    EXPECT_EQ(machine.streamBytesSent(b), 3u);
    machine.setStreamState(a, KSSTATE_RUN); // the way there handed the held note back
    EXPECT_EQ(machine.streamBytesSent(a), 3u);
    machine.setStreamState(b, KSSTATE_PAUSE);
    EXPECT_TRUE(machine.sendOn(b, noteOff));
    EXPECT_EQ(machine.streamBytesSent(b), 3u) << "held while paused";
    EXPECT_FALSE(machine.sendOn(capture, note)) << "capture streams take no sends";

    machine.settle(1'000'000'000);
    EXPECT_EQ(machine.streamCaptured(capture), note) << "b's note came back; a's was handed back unsent";
    machine.closeStream(b);
    EXPECT_EQ(machine.streamBytesSent(b), 6u) << "the close gave the held note back";
    EXPECT_FALSE(machine.sendOn(b, note)) << "closed";
    machine.finish(1'000'000'000);
    EXPECT_TRUE(machine.verifierRecords().empty());
}

} // namespace
} // namespace txq7sim
