// MidiQueue: the single-producer single-consumer byte ring. A table of
// partial writes and reads on queues filled to given levels (full, nearly
// full, nearly empty, empty, zero counts), the wrap at the end of the
// storage, null sources and destinations, and a seeded comparison against a
// simple model over many random writes and reads.
#include "midi/MidiQueue.h"
#include "support/Seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

// Fills the whole object with 0xA5 before reset(), so a member that reset() left alone would hold
// garbage instead of a lucky zero. Overwriting the object this way is valid only while MidiQueue
// stays a plain struct, without virtual functions or members that own something.
std::unique_ptr<MidiQueue> freshQueue() {
    auto q = std::make_unique<MidiQueue>();
    std::memset(q.get(), 0xA5, sizeof(MidiQueue)); // pool memory is not zeroed
    q->reset();
    return q;
}

// Values count up from first and wrap after 255, so a shift by a multiple of 256 bytes would not
// show in a comparison.
std::vector<UCHAR> pattern(size_t n, UCHAR first = 0) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = UCHAR(first + i);
    return v;
}

struct PartialCase {
    const char* name;
    ULONG held;  // bytes written (and none read) before the operation
    bool isWrite;
    ULONG count;
    // For a write this is the smaller of count and 32768 - held, for a read the smaller of count
    // and held. With 32762 held, a write of 10 finds 6 bytes free, moves 6 and leaves the fill at
    // 32768.
    ULONG expectedMoved;
    ULONG expectedFill;
};

// Each row starts from a reset queue with both indices at 0, so no row splits a copy across the
// end of the storage; the wrap test below does that.
const PartialCase kPartialCases[] = {
    {"WriteIntoFullQueueMovesNothing", 32768, true, 4, 0, 32768},
    {"WriteOfTenWithSixFreeStoresSix", 32762, true, 10, 6, 32768},
    {"WriteIntoEmptyQueueStoresAll", 0, true, 4, 4, 4},
    {"WriteOfZeroMovesNothing", 8, true, 0, 0, 8},
    {"ReadOfFourWithTwoHeldTakesTwo", 2, false, 4, 2, 0},
    {"ReadFromEmptyQueueTakesNothing", 0, false, 4, 0, 0},
    {"ReadOfZeroTakesNothing", 8, false, 0, 0, 8},
    {"ReadOfWholeQueue", 32768, false, 32768, 32768, 0},
};

class MidiQueuePartial : public ::testing::TestWithParam<PartialCase> {};

TEST_P(MidiQueuePartial, MovesWhatFitsOrIsHeld) {
    const PartialCase& c = GetParam();
    auto q = freshQueue();
    const auto before = pattern(c.held);
    // ASSERT, because a wrong starting level would make the expectations below meaningless. With
    // held 0 the vector is empty and data() may be null, and the result must be 0 either way.
    ASSERT_EQ(q->write(before.data(), c.held), c.held);
    // Starts at 0x40 while the held bytes start at 0, so a read that reported bytes without
    // copying them would leave 0x40 in front and fail the comparison.
    std::vector<UCHAR> buffer = pattern(c.count, 0x40);
    const ULONG moved = c.isWrite ? q->write(buffer.data(), c.count) : q->read(buffer.data(), c.count);
    EXPECT_EQ(moved, c.expectedMoved);
    EXPECT_EQ(q->fill(), c.expectedFill);
    if (!c.isWrite) {
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + moved, before.begin()));
    } else if (moved > 0) {
        // What was written comes out after what was there, and only what was written.
        std::vector<UCHAR> all(c.held + moved + 4);
        // Asks for four bytes more than should be there, so a queue that counted refused bytes
        // would return too many.
        ASSERT_EQ(q->read(all.data(), ULONG(all.size())), c.held + moved);
        EXPECT_TRUE(std::equal(all.begin() + c.held, all.begin() + c.held + moved, buffer.begin()));
    }
}

// The row's name becomes part of the test name, so googletest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(MidiQueue, MidiQueuePartial, ::testing::ValuesIn(kPartialCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MidiQueue, WriteAcrossTheEndWrapsToTheStart) {
    auto q = freshQueue();
    std::vector<UCHAR> sink(32766);
    ASSERT_EQ(q->write(sink.data(), 32766), 32766u);
    // Both indices now stand at 32766 with the queue empty, two bytes before the end of the
    // storage.
    ASSERT_EQ(q->read(sink.data(), 32766), 32766u);
    const UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x40};
    EXPECT_EQ(q->write(packet, 4), 4u);
    // 32766 + 4 = 32770, which wraps to 2.
    EXPECT_EQ(q->mWriteIdx, 2u);
    EXPECT_EQ(q->mBuffer[32766], 0x09);
    EXPECT_EQ(q->mBuffer[32767], 0x90);
    EXPECT_EQ(q->mBuffer[0], 0x3C);
    EXPECT_EQ(q->mBuffer[1], 0x40);
    UCHAR out[4] = {};
    EXPECT_EQ(q->read(out, 4), 4u);
    EXPECT_TRUE(std::equal(out, out + 4, packet));
    EXPECT_EQ(q->mReadIdx, 2u);
}

// Reading in runs: a run is the held bytes in one piece from the read
// position, so across the end of the storage it stops there and the next
// run starts at the beginning; the bytes stay held (the producer finds no
// space in them) until consume frees them.
TEST(MidiQueue, RunsStopAtTheEndOfTheStorageAndHoldTheirBytesUntilConsumed) {
    auto q = freshQueue();
    const UCHAR* pRun = nullptr;
    EXPECT_EQ(q->peekRun(&pRun), 0u) << "an empty queue has no run";
    std::vector<UCHAR> filler(kMidiQueueBytes - 8);
    ASSERT_EQ(q->write(filler.data(), ULONG(filler.size())), filler.size());
    ASSERT_EQ(q->read(nullptr, ULONG(filler.size())), filler.size());
    const std::vector<UCHAR> bytes = pattern(16, 0x40);
    ASSERT_EQ(q->write(bytes.data(), 16), 16u);

    ASSERT_EQ(q->peekRun(&pRun), 8u);
    EXPECT_TRUE(std::equal(pRun, pRun + 8, bytes.begin()));
    std::vector<UCHAR> more(kMidiQueueBytes);
    EXPECT_EQ(q->write(more.data(), ULONG(more.size())), kMidiQueueBytes - 16u)
        << "the producer keeps off bytes a run still holds";
    ASSERT_EQ(q->read(nullptr, 0), 0u);
    q->consume(4);
    EXPECT_EQ(q->fill(), kMidiQueueBytes - 4u);
    ASSERT_EQ(q->peekRun(&pRun), 4u);
    EXPECT_TRUE(std::equal(pRun, pRun + 4, bytes.begin() + 4));
    q->consume(4);
    ASSERT_EQ(q->peekRun(&pRun), kMidiQueueBytes - 8u) << "the next run starts at the beginning";
    EXPECT_EQ(pRun, q->mBuffer);
    EXPECT_TRUE(std::equal(pRun, pRun + 8, bytes.begin() + 8));
    q->consume(kMidiQueueBytes - 8);
    EXPECT_EQ(q->fill(), 0u);
    EXPECT_EQ(q->mReadIdx, q->mWriteIdx);
}

TEST(MidiQueue, FullQueueHasEqualIndicesAndReadsBackEverythingInOrder) {
    auto q = freshQueue();
    const auto bytes = pattern(32768, 7);
    ASSERT_EQ(q->write(bytes.data(), 32768), 32768u);
    // Equal indices mean either full or empty, and only the fill count tells the two apart.
    EXPECT_EQ(q->mWriteIdx, q->mReadIdx);
    EXPECT_EQ(q->fill(), 32768u);
    std::vector<UCHAR> out(32768);
    EXPECT_EQ(q->read(out.data(), 32768), 32768u);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(q->mWriteIdx, q->mReadIdx);
    EXPECT_EQ(q->fill(), 0u);
}

// A discarding read must still advance the read index: after four of eight bytes are dropped, a
// read of eight gets the other four, starting with byte 4.
TEST(MidiQueue, NullDestinationDiscardsExactlyWhatAReadWouldTake) {
    auto q = freshQueue();
    const auto bytes = pattern(8);
    ASSERT_EQ(q->write(bytes.data(), 8), 8u);
    EXPECT_EQ(q->read(nullptr, 4), 4u);
    UCHAR out[8] = {};
    EXPECT_EQ(q->read(out, 8), 4u);
    EXPECT_TRUE(std::equal(out, out + 4, bytes.begin() + 4));
}

TEST(MidiQueue, NullSourceMovesNothing) {
    auto q = freshQueue();
    EXPECT_EQ(q->write(nullptr, 4), 0u);
    EXPECT_EQ(q->fill(), 0u);
    EXPECT_EQ(q->mWriteIdx, 0u);
}

TEST(MidiQueue, ResetEmptiesAndZeroesTheStorage) {
    auto q = freshQueue();
    // Bytes 1 to 100, none of them zero, so any that survived the second reset would be seen.
    const auto bytes = pattern(100, 1);
    q->write(bytes.data(), 100);
    q->reset();
    EXPECT_EQ(q->fill(), 0u);
    EXPECT_EQ(q->mWriteIdx, 0u);
    EXPECT_EQ(q->mReadIdx, 0u);
    EXPECT_TRUE(std::all_of(q->mBuffer, q->mBuffer + kMidiQueueBytes, [](UCHAR b) { return b == 0; }));
}

TEST(MidiQueue, RandomWritesAndReadsMatchAByteModel) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 rng(txq7test::testSeed());
    auto q = freshQueue();
    std::deque<UCHAR> model;
    UCHAR next = 0;
    // One and a half times the capacity, so some requests are larger than even an empty queue can
    // store or a full one can supply.
    std::vector<UCHAR> buffer(3 * kMidiQueueBytes / 2);
    for (int step = 0; step < 20000; ++step) {
        // Large steps now and then, so the queue runs full, empty and across its end.
        const ULONG count = ULONG(rng() % 8 == 0 ? rng() % buffer.size() : rng() % 64);
        if (rng() % 2 == 0) {
            for (ULONG i = 0; i < count; ++i) buffer[i] = UCHAR(next + i);
            const ULONG moved = q->write(buffer.data(), count);
            ASSERT_EQ(moved, std::min<size_t>(count, kMidiQueueBytes - model.size()));
            // next advances only for stored bytes. The refused tail is generated again by the next
            // write, so the accepted bytes form one unbroken count.
            for (ULONG i = 0; i < moved; ++i) model.push_back(UCHAR(next++));
        } else {
            const bool discard = rng() % 4 == 0;
            const ULONG moved = q->read(discard ? nullptr : buffer.data(), count);
            ASSERT_EQ(moved, std::min<size_t>(count, model.size()));
            for (ULONG i = 0; i < moved; ++i) {
                if (!discard) {
                    ASSERT_EQ(buffer[i], model.front()) << "byte " << i << " of step " << step;
                }
                model.pop_front();
            }
        }
        ASSERT_EQ(q->fill(), model.size());
        // Holds for a full queue too: a fill of 32768 vanishes in the modulo and the indices are
        // equal.
        ASSERT_EQ(q->mWriteIdx, (q->mReadIdx + model.size()) % kMidiQueueBytes);
    }
}

} // namespace
