// DmusStreamArray: the SysEx arbitration of a render array walked through a
// table of steps (sender, kind, free space, whether the packet is queued and
// who owns the cable after it), the capture array and a failed queue
// allocation dropping packets, slot filling and removal, the owner released
// by removal, the fan-out order of received packets, the overfull-queue
// message and a second freeOutQ. On the simulated kernel, whose verifier
// checks the array's spin lock and pool block.
#include "midi/DmusStreamArray.h"
#include "support/KernelFixture.h"
#include "support/StreamDoubles.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/Pool.h"

#include <array>

namespace {

using namespace txq7test;

// On the simulated kernel, so that the array's spin lock and pool block are checked.
class StreamArray : public KernelTest {};

DMusStream* const kStreamA = reinterpret_cast<DMusStream*>(uintptr_t(0xA000));
DMusStream* const kStreamB = reinterpret_cast<DMusStream*>(uintptr_t(0xB000));

DMusStream* streamNamed(char name) {
    return name == 'A' ? kStreamA : name == 'B' ? kStreamB : nullptr;
}

PtMidiMsgData message(DMusStream* pStream, PacketKind kind, std::array<UCHAR, 4> bytes) {
    PtMidiMsgData msg{};
    msg.pDMusStream = pStream;
    msg.kind = kind;
    msg.cbPacket = 4;
    std::copy(bytes.begin(), bytes.end(), msg.abPacket);
    return msg;
}

// Leaves exactly freeBytes free in the queue.
void setFree(MidiQueue& queue, ULONG freeBytes) {
    queue.read(nullptr, queue.fill());
    std::vector<UCHAR> filler(kMidiQueueBytes - freeBytes, 0xEE);
    ASSERT_EQ(queue.write(filler.data(), ULONG(filler.size())), filler.size());
}

struct ArbitrationStep {
    char sender;
    PacketKind kind;
    std::array<UCHAR, 4> packet;
    LONG freeBytes; // set before the step; -1 leaves the queue as it is
    bool queued;
    char ownerAfter; // 'A', 'B' or '-' for none
};

// One story, step by step: A's SysEx holds the cable against B's messages
// but not B's real-time bytes, the owner keeps the reserve free for all but
// the end of its SysEx, and that end gives the cable back.
const ArbitrationStep kArbitration[] = {
    {'A', PacketKind::SysExStart, {0x04, 0xF0, 0x7E, 0x7F}, 32768, true, 'A'},
    {'B', PacketKind::Normal, {0x09, 0x90, 0x3C, 0x40}, -1, false, 'A'},
    {'B', PacketKind::SysExStart, {0x04, 0xF0, 0x01, 0x02}, -1, false, 'A'},
    {'B', PacketKind::RealTime, {0x0F, 0xF8, 0x00, 0x00}, -1, true, 'A'},
    {'A', PacketKind::SysExContinue, {0x04, 0x01, 0x02, 0x03}, 256, false, 'A'},
    {'A', PacketKind::SysExContinue, {0x04, 0x01, 0x02, 0x03}, 260, true, 'A'},
    {'A', PacketKind::RealTime, {0x0F, 0xFE, 0x00, 0x00}, 256, false, 'A'},
    {'B', PacketKind::RealTime, {0x0F, 0xFE, 0x00, 0x00}, 4, true, 'A'},
    {'A', PacketKind::SysExEnd, {0x05, 0xF7, 0x00, 0x00}, 4, true, '-'},
    {'B', PacketKind::Normal, {0x09, 0x90, 0x3C, 0x40}, 32768, true, '-'},
    {'B', PacketKind::Normal, {0x07, 0xF0, 0x01, 0xF7}, -1, true, '-'}, // a whole SysEx never takes the cable
    {'A', PacketKind::RealTime, {0x0F, 0xF8, 0x00, 0x00}, 0, false, '-'},
    {'A', PacketKind::Normal, {0x09, 0x90, 0x3C, 0x40}, 4, true, '-'},
};

TEST_F(StreamArray, RenderArrayArbitratesTheCableStepByStep) {
    DmusStreamArray array;
    runMain([&] {
        array.init(true);
        ASSERT_NE(array.mpOutQ, nullptr);
        MidiQueue& queue = *array.mpOutQ;
        for (size_t i = 0; i < std::size(kArbitration); ++i) {
            const ArbitrationStep& step = kArbitration[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.freeBytes >= 0) setFree(queue, ULONG(step.freeBytes));
            const ULONG fillBefore = array.getOutQFill();
            const PtMidiMsgData msg = message(streamNamed(step.sender), step.kind, step.packet);
            EXPECT_EQ(array.onMidiOut(&msg), step.queued);
            EXPECT_EQ(array.mpSysExOwner, streamNamed(step.ownerAfter));
            EXPECT_EQ(array.getOutQFill(), fillBefore + (step.queued ? 4 : 0));
            if (step.queued) {
                const ULONG last = (queue.mWriteIdx - 4) & (kMidiQueueBytes - 1);
                EXPECT_TRUE(std::equal(step.packet.begin(), step.packet.end(), queue.mBuffer + last));
            }
        }
        array.freeOutQ();
    });
}

TEST_F(StreamArray, ArrayWithoutQueueAcceptsAndDropsEveryPacket) {
    runMain([&] {
        DmusStreamArray capture;
        capture.init(false);
        DmusStreamArray failed;
        kernel().pool().failNthAllocation(1);
        failed.init(true);
        for (DmusStreamArray* pArray : {&capture, &failed}) {
            EXPECT_EQ(pArray->mpOutQ, nullptr);
            const PtMidiMsgData start = message(kStreamA, PacketKind::SysExStart, {0x04, 0xF0, 0x01, 0x02});
            EXPECT_TRUE(pArray->onMidiOut(&start));
            EXPECT_EQ(pArray->mpSysExOwner, nullptr);
            EXPECT_TRUE(pArray->onMidiOut(nullptr));
            EXPECT_EQ(pArray->getOutQFill(), 0u);
            pArray->freeOutQ();
        }
    });
}

TEST_F(StreamArray, OverfullQueueIsLoggedAndRefused) {
    DmusStreamArray array;
    runMain([&] {
        array.init(true);
        array.mpOutQ->mFill = LONG(kMidiQueueBytes) + 4; // never happens in operation
        const PtMidiMsgData msg = message(kStreamA, PacketKind::RealTime, {0x0F, 0xF8, 0x00, 0x00});
        EXPECT_FALSE(array.onMidiOut(&msg));
        EXPECT_EQ(kernel().log().count("DmusStreamArray::onMidiOut: mpOutQFree < 0\n"), 1u);
        array.mpOutQ->mFill = 0;
        array.freeOutQ();
    });
}

TEST_F(StreamArray, SeventeenthStreamIsRefusedAndAFreedSlotIsTakenAgain) {
    runMain([&] {
        DmusStreamArray array;
        array.init(false);
        std::array<DMusStream*, kStreamsPerPortMax + 1> streams;
        for (size_t i = 0; i < streams.size(); ++i) streams[i] = reinterpret_cast<DMusStream*>(uintptr_t(0x100 * (i + 1)));
        for (ULONG i = 0; i < kStreamsPerPortMax; ++i) EXPECT_TRUE(array.addStream(streams[i]));
        EXPECT_FALSE(array.addStream(streams[kStreamsPerPortMax]));
        EXPECT_TRUE(array.removeStream(streams[5]));
        EXPECT_FALSE(array.removeStream(streams[5]));
        EXPECT_TRUE(array.addStream(streams[kStreamsPerPortMax]));
        EXPECT_EQ(array.mpStreams[5], streams[kStreamsPerPortMax]);
    });
}

TEST_F(StreamArray, RemovingTheSysExOwnerFreesTheCableEvenWhenItHoldsNoSlot) {
    DmusStreamArray array;
    runMain([&] {
        array.init(true);
        const PtMidiMsgData start = message(kStreamA, PacketKind::SysExStart, {0x04, 0xF0, 0x01, 0x02});
        ASSERT_TRUE(array.onMidiOut(&start));
        const PtMidiMsgData note = message(kStreamB, PacketKind::Normal, {0x09, 0x90, 0x3C, 0x40});
        EXPECT_FALSE(array.onMidiOut(&note));
        EXPECT_FALSE(array.removeStream(kStreamA));
        EXPECT_EQ(array.mpSysExOwner, nullptr);
        EXPECT_TRUE(array.onMidiOut(&note));
        array.freeOutQ();
    });
}

TEST_F(StreamArray, ReceivedPacketsReachTheRegisteredStreamsInSlotOrder) {
    std::vector<const NotifyCountingPort*> order;
    NotifyCountingPort portFirst, portSecond, portGone;
    for (auto* pPort : {&portFirst, &portSecond, &portGone}) pPort->pSequence = &order;
    auto first = makeTestStream(true, &portFirst);
    auto second = makeTestStream(true, &portSecond);
    auto gone = makeTestStream(true, &portGone);
    const UCHAR packets[8] = {0x29, 0x90, 0x3C, 0x40, 0x28, 0x80, 0x3C, 0x00};
    runMain([&] {
        DmusStreamArray array;
        array.init(false);
        // second goes to slot 9 before first goes to slot 2: delivery follows
        // the slots, not the order of registration, and skips streams that left.
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(array.addStream(gone.get()));
        ASSERT_TRUE(array.addStream(second.get()));
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(array.removeStream(gone.get()));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(array.addStream(gone.get()));
        ASSERT_TRUE(array.addStream(first.get()));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(array.removeStream(gone.get()));
        ASSERT_EQ(array.mpStreams[2], first.get());
        ASSERT_EQ(array.mpStreams[9], second.get());
        array.onUSBDataArrived(packets, 8);
    });
    EXPECT_EQ(order, (std::vector<const NotifyCountingPort*>{&portFirst, &portSecond}));
    EXPECT_EQ(drainInput(first.get()), std::vector<UCHAR>(packets, packets + 8));
    EXPECT_EQ(drainInput(second.get()), std::vector<UCHAR>(packets, packets + 8));
    EXPECT_EQ(gone->mInQueue.fill(), 0u);
}

TEST_F(StreamArray, SecondFreeOutQFreesNothing) {
    runMain([&] {
        DmusStreamArray array;
        array.init(true);
        ASSERT_NE(array.mpOutQ, nullptr);
        array.freeOutQ();
        EXPECT_EQ(array.mpOutQ, nullptr);
        array.freeOutQ(); // the verifier would record a double free
        EXPECT_EQ(array.getOutQFill(), 0u);
    });
}

} // namespace
