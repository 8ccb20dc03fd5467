// DMusStream::onUSBDataArrived, the capture stream's input entry: which
// streams queue received packets and notify the port (a table over
// direction, state, allocator and service group), and what an overrun of
// the input queue keeps, drops and logs. Run on the simulated kernel for its
// debug log, with a port double that counts Notify calls.
#include "support/KernelFixture.h"
#include "support/StreamDoubles.h"

#include "sim/kernel/DebugLog.h"

namespace {

using namespace txq7test;

const char kOverrun[] = "DMusStream::onUSBDataArrived - InQueue overrun\n";

struct InputCase {
    const char* name;
    bool capture;
    KSSTATE state;
    bool withAllocator;
    bool withServiceGroup;
    bool queues;
    bool notifies;
};

const InputCase kInputCases[] = {
    {"RunningCaptureQueuesAndNotifies", true, KSSTATE_RUN, true, true, true, true},
    {"StoppedCaptureIgnores", true, KSSTATE_STOP, true, true, false, false},
    {"AcquiredCaptureIgnores", true, KSSTATE_ACQUIRE, true, true, false, false},
    {"PausedCaptureIgnores", true, KSSTATE_PAUSE, true, true, false, false},
    {"RenderStreamIgnores", false, KSSTATE_RUN, true, true, false, false},
    {"CaptureWithoutAllocatorIgnores", true, KSSTATE_RUN, false, true, false, false},
    {"CaptureWithoutServiceGroupQueuesSilently", true, KSSTATE_RUN, true, false, true, false},
};

class StreamInput : public KernelTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(StreamInput, QueuesAndNotifiesOnlyARunningCaptureStream) {
    const InputCase& c = GetParam();
    NotifyCountingPort port;
    auto stream = makeTestStream(c.capture, &port, c.state);
    if (!c.withAllocator) stream->mpAllocatorMXF = nullptr;
    if (!c.withServiceGroup) stream->mpServiceGroup = nullptr;
    const UCHAR packets[8] = {0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00};
    runMain([&] { stream->onUSBDataArrived(packets, 8); });
    EXPECT_EQ(stream->mInQueue.fill(), c.queues ? 8u : 0u);
    EXPECT_EQ(port.notifies.load(), c.notifies ? 1 : 0);
    if (c.notifies) {
        EXPECT_EQ(port.pLastGroup, fakeServiceGroup());
    }
    EXPECT_EQ(kernel().log().count(kOverrun), 0u);
}

INSTANTIATE_TEST_SUITE_P(DMusStream, StreamInput, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, InputOverrunKeepsWhatFitsLogsOnceAndStillNotifies) {
    NotifyCountingPort port;
    auto stream = makeTestStream(true, &port);
    std::vector<UCHAR> filler(kMidiQueueBytes - 8, 0x0F);
    ASSERT_EQ(stream->mInQueue.write(filler.data(), ULONG(filler.size())), filler.size());
    const UCHAR packets[12] = {0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00, 0x0F, 0xF8, 0x00, 0x00};
    runMain([&] { stream->onUSBDataArrived(packets, 12); });
    EXPECT_EQ(kernel().log().count(kOverrun), 1u);
    EXPECT_EQ(port.notifies.load(), 1);
    const std::vector<UCHAR> held = drainInput(stream.get());
    ASSERT_EQ(held.size(), size_t(kMidiQueueBytes));
    // The first two packets are kept whole, the third dropped whole.
    EXPECT_TRUE(std::equal(held.end() - 8, held.end(), packets));
}

} // namespace
