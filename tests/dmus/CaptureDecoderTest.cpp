// The capture decoder (DMusStream::drainInQueue, parseMidiByte, sendEvent):
// received USB-MIDI packets are queued in a capture stream's mInQueue and
// drained into the simulated port's sink, whose events are compared with the
// expected (cbEvent, bytes, channel group) in tables of cases. Also: every
// Code Index Number, the state kept across calls, failures of the allocator
// and the sink, the stale-SysEx fault, and a seeded round trip through the
// render encoder. Events come from the simulated allocator, so a lost or
// doubly returned event fails the test.
#include "dmus/CaptureDecodeTables.h"
#include "dmus/DMusStream.h"

#include "support/KernelFixture.h"
#include "support/Seed.h"
#include "support/StreamDoubles.h"

#include "midi/USBMidiEncoder.h"
#include "sim/kernel/DebugLog.h"
#include "sim/portcls/CaptureSink.h"
#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
    Bytes bytes; // cbEvent bytes
    uint16_t group;
    bool operator==(const Event& other) const { return bytes == other.bytes && group == other.group; }
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    out << event.bytes.size() << ",";
    for (uint8_t b : event.bytes) {
        char text[4];
        std::snprintf(text, sizeof text, " %02X", b);
        out << text;
    }
    return out << ", group " << event.group;
}

class CaptureDecoderTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        stream = makeTestStream(true, &port, KSSTATE_RUN);
        stream->mpAllocatorMXF = &port.allocator();
        stream->mpSinkMXF = &sink;
        stream->mpMasterClock = &port.clock();
        stream->resetCaptureDecoder();
        stream->mInDrainBusy = 0;
        ASSERT_EQ(PcNewServiceGroup(&stream->mpServiceGroup, nullptr), STATUS_SUCCESS);
    }

    void TearDown() override {
        stream->mpServiceGroup->Release();
        stream->mpServiceGroup = nullptr;
        port.checkAtEnd();
        KernelTest::TearDown();
    }

    void queue(const std::vector<Bytes>& packets) {
        for (const Bytes& packet : packets) {
            ASSERT_EQ(packet.size(), 4u);
            ASSERT_EQ(stream->mInQueue.write(packet.data(), 4), 4u);
        }
    }

    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const sim::CapturedEvent& captured : sink.events()) {
            out.push_back({captured.bytes, captured.channelGroup});
        }
        return out;
    }

    // Single bytes as CIN F packets.
    static std::vector<Bytes> bytePackets(const Bytes& bytes) {
        std::vector<Bytes> packets;
        for (uint8_t b : bytes) {
            packets.push_back({0x0F, b, 0x00, 0x00});
        }
        return packets;
    }

    sim::DMusPort port;
    sim::CaptureSink sink{static_cast<IAllocatorMXF*>(&port.allocator())};
    TestStreamPtr stream;
};

struct DecodeCase {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<Event> events;
};

std::vector<Bytes> cinF(const Bytes& bytes) {
    std::vector<Bytes> packets;
    for (uint8_t b : bytes) {
        packets.push_back({0x0F, b, 0x00, 0x00});
    }
    return packets;
}

std::vector<Bytes> join(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const DecodeCase kDecodeCases[] = {
    {"NoteOnTakesItsChannelAsGroup",
     {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x93, 0x3C, 0x40}},
     {{{0x90, 0x3C, 0x40}, 0}, {{0x93, 0x3C, 0x40}, 3}}},
    {"TwoByteChannelAndThreeByteCommon",
     {{0x0C, 0xC5, 0x07, 0x00}, {0x03, 0xF2, 0x10, 0x20}},
     {{{0xC5, 0x07}, 5}, {{0xF2, 0x10, 0x20}, 2}}},
    {"ReservedCodesAreSkipped",
     {{0x00, 0x12, 0x34, 0x56}, {0x01, 0x12, 0x34, 0x56}, {0x09, 0x90, 0x3C, 0x40}},
     {{{0x90, 0x3C, 0x40}, 0}}},
    {"SysExPacketsEndedByASingleF7",
     {{0x04, 0xF0, 0x7E, 0x7F}, {0x04, 0x01, 0x02, 0x03}, {0x05, 0xF7, 0x00, 0x00}},
     {{{0xF0, 0x7E, 0x7F}, 0}, {{0x01, 0x02, 0x03}, 1}, {{0xF7}, 0}}},
    {"SysExEndingWithTwoAndThreeBytes",
     {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}, {0x07, 0xF0, 0x01, 0xF7}},
     {{{0xF0, 0x01, 0x02}, 0}, {{0x03, 0xF7}, 3}, {{0xF0, 0x01, 0xF7}, 0}}},
    {"CableNumberIsNotLookedAt",
     {{0x19, 0x90, 0x3C, 0x40}, {0xFC, 0xC1, 0x05, 0x00}},
     {{{0x90, 0x3C, 0x40}, 0}, {{0xC1, 0x05}, 1}}},
    {"SingleBytesWithRunningStatus",
     cinF({0x90, 0x3C, 0x40, 0x3E, 0x40}),
     {{{0x90, 0x3C, 0x40}, 0}, {{0x90, 0x3E, 0x40}, 0}}},
    {"SingleBytesTwoByteRunningStatus",
     cinF({0xC1, 0x05, 0x06}),
     {{{0xC1, 0x05}, 1}, {{0xC1, 0x06}, 1}}},
    {"RealTimeInsideAByteSysExGoesFirst",
     cinF({0xF0, 0x01, 0xF8, 0x02, 0xF7}),
     {{{0xF8}, 0}, {{0xF0, 0x01, 0x02}, 0}, {{0xF7}, 0}}},
    {"RealTimeInsideAMessageGoesFirst",
     cinF({0x90, 0x3C, 0xFE, 0x40}),
     {{{0xFE}, 0}, {{0x90, 0x3C, 0x40}, 0}}},
    {"UndefinedRealTimeDroppedDefinedDelivered",
     join(cinF({0xF9, 0xFD, 0xFE}), {{0x05, 0xF6, 0x00, 0x00}}),
     {{{0xFE}, 0}, {{0xF6}, 0}}},
    {"CommonMessageEndsRunningStatus",
     cinF({0xF1, 0x05, 0x06}),
     {{{0xF1, 0x05}, 0}}},
    {"StatusByteEndsAByteSysExAndIsDropped",
     cinF({0xF0, 0x01, 0x90, 0x3C, 0x40}),
     {{{0xF0, 0x01, 0xF7}, 0}}},
    {"ByteSysExDeliveredThreeAtATime",
     cinF({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}),
     {{{0xF0, 0x01, 0x02}, 0}, {{0x03, 0x04, 0x05}, 0}, {{0xF7}, 0}}},
    // A system common or SysEx status byte ends the channel message being
    // assembled: its data bytes that follow belong to no message.
    {"SysExStatusDropsAHalfBuiltMessage",
     cinF({0x90, 0x3C, 0xF0, 0x01, 0xF7, 0x40}),
     {{{0xF0, 0x01, 0xF7}, 0}}},
    {"TuneRequestDropsAHalfBuiltMessage",
     cinF({0x90, 0x3C, 0xF6, 0x40}),
     {{{0xF6}, 0}}},
    {"CommonMessageReplacesAHalfBuiltMessage",
     cinF({0x90, 0x3C, 0xF1, 0x05, 0x40}),
     {{{0xF1, 0x05}, 0}}},
    {"UndefinedCommonAndStrayF7DropAHalfBuiltMessage",
     cinF({0x90, 0x3C, 0xF4, 0x40, 0x90, 0x3C, 0xF7, 0x40, 0xC2, 0xF5, 0x01}),
     {}},
    {"UndefinedCommonAndStrayF7Dropped",
     cinF({0xF4, 0xF5, 0xF7, 0x3C, 0x90, 0x3C, 0x40}),
     {{{0x90, 0x3C, 0x40}, 0}}},
    // A SysEx begun byte by byte and continued by packets: the bytes the
    // parser still holds go out first, so a later F7 does not carry them.
    {"ParserSysExBytesGoOutBeforeASysExPacket",
     join(cinF({0xF0, 0x01}), {{0x04, 0xF0, 0x10, 0x11}, {0x05, 0xF7, 0x00, 0x00}}),
     {{{0xF0, 0x01}, 0}, {{0xF0, 0x10, 0x11}, 0}, {{0xF7}, 0}}},
    {"ParserSysExBytesGoOutBeforeASysExEndPacket",
     join(cinF({0xF0, 0x01}), {{0x06, 0x02, 0xF7, 0x00}, {0x0F, 0xF7, 0x00, 0x00}}),
     {{{0xF0, 0x01}, 0}, {{0x02, 0xF7}, 2}}},
};

void PrintTo(const DecodeCase& c, std::ostream* pOut) { *pOut << c.name; }

class CaptureDecodeTable : public CaptureDecoderTest, public ::testing::WithParamInterface<DecodeCase> {};

} // namespace

TEST_P(CaptureDecodeTable, GivesTheExpectedEvents) {
    const DecodeCase& c = GetParam();
    runMain([&] {
        queue(c.packets);
        stream->drainInQueue();
    });
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(stream->mInQueue.fill(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureDecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Every Code Index Number once, as packet x 91 22 33: the size of the event
// agrees with the USB MIDI class definition's size for that code, and the
// group is byte 1's channel except for the three-byte SysEx end.
TEST_F(CaptureDecoderTest, EveryCodeIndexNumberGivesTheClassDefinitionsSize) {
    const int kClassBytes[16] = {-1, -1, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    for (UCHAR cin = 0; cin < 16; ++cin) {
        SCOPED_TRACE("CIN " + std::to_string(cin));
        sink.clear();
        runMain([&] {
            stream->resetCaptureDecoder();
            // A data byte for the single-byte codes would be dropped; use FE.
            UCHAR b1 = (cin == 5 || cin == 0xF) ? 0xFE : 0x91;
            queue({{UCHAR(0x30 | cin), b1, 0x22, 0x33}});
            stream->drainInQueue();
        });
        std::vector<Event> got = events();
        if (kClassBytes[cin] < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(int(got[0].bytes.size()), kClassBytes[cin]);
        uint16_t group = (cin == 7 || cin == 5 || cin == 0xF) ? 0 : 1;
        EXPECT_EQ(got[0].group, group);
    }
}

TEST_F(CaptureDecoderTest, MessagesSpreadOverCallsAreAssembled) {
    runMain([&] {
        queue(bytePackets({0x90}));
        stream->drainInQueue();
        queue(bytePackets({0x3C}));
        stream->drainInQueue();
        queue(bytePackets({0x40, 0xF0}));
        stream->drainInQueue();
        queue(bytePackets({0x01, 0xF7}));
        stream->drainInQueue();
    });
    EXPECT_EQ(events(), (std::vector<Event>{{{0x90, 0x3C, 0x40}, 0}, {{0xF0, 0x01, 0xF7}, 0}}));
}

TEST_F(CaptureDecoderTest, EventsCarryTheMasterClockAndAreMarkedComplete) {
    runMain([&] {
        LARGE_INTEGER wait = relativeMs(3);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        queue({{0x09, 0x90, 0x3C, 0x40}});
        stream->drainInQueue();
    });
    auto captured = sink.events();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].presTime100ns, 30'000);
    EXPECT_EQ(captured[0].flags, DMUS_KEF_EVENT_COMPLETE);
}

// A stream without a master clock (none was given) still delivers every
// message, by packet and by byte; only the stamp is missing.
TEST_F(CaptureDecoderTest, WithoutAMasterClockEveryMessageStillGoesOut) {
    stream->mpMasterClock = nullptr;
    runMain([&] {
        queue({{0x09, 0x90, 0x3C, 0x40}, {0x0F, 0xFE, 0x00, 0x00}, {0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}});
        queue(bytePackets({0xC1, 0x05}));
        stream->drainInQueue();
    });
    EXPECT_EQ(events(), (std::vector<Event>{{{0x90, 0x3C, 0x40}, 0},
                                            {{0xFE}, 0},
                                            {{0xF0, 0x01, 0x02}, 0},
                                            {{0x03, 0xF7}, 3},
                                            {{0xC1, 0x05}, 1}}));
}

// No free event while the third of five packets is delivered: that packet is
// lost with the message, the drain stops, and the next call delivers the
// fourth and fifth.
TEST_F(CaptureDecoderTest, NoFreeEventLosesThatPacketAndLeavesTheRestQueued) {
    runMain([&] {
        queue({{0x09, 0x90, 0x01, 0x40}, {0x09, 0x90, 0x02, 0x40}, {0x09, 0x90, 0x03, 0x40},
               {0x09, 0x90, 0x04, 0x40}, {0x09, 0x90, 0x05, 0x40}});
        port.allocator().limitEventsOut(2);
        stream->drainInQueue();
        EXPECT_EQ(events().size(), 2u);
        EXPECT_EQ(stream->mInQueue.fill(), 8u);
        EXPECT_TRUE(kernel().log().contains("DMusStream::sendEvent(3 bytes) - no free event\n"));
        port.allocator().unlimitEvents();
        stream->drainInQueue();
    });
    std::vector<Event> got = events();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].bytes[1], 0x04);
    EXPECT_EQ(got[3].bytes[1], 0x05);
}

// The decoder reads the queue in runs up to the end of its storage: five
// packets that straddle it come out in order, and a delivery that fails on
// either side of the end loses that packet only, the rest staying queued.
TEST_F(CaptureDecoderTest, PacketsAcrossTheQueuesEndDecodeInOrderAndAFailureLosesOnlyItsOwn) {
    for (uint32_t failing : {1u, 3u}) {
        SCOPED_TRACE("no free event for packet " + std::to_string(failing + 1));
        sink.clear();
        runMain([&] {
            stream->resetCaptureDecoder();
            std::vector<UCHAR> filler(kMidiQueueBytes - 2 * kMidiPacketBytes);
            ASSERT_EQ(stream->mInQueue.write(filler.data(), ULONG(filler.size())), filler.size());
            ASSERT_EQ(stream->mInQueue.read(nullptr, ULONG(filler.size())), filler.size());
            queue({{0x09, 0x90, 0x01, 0x40}, {0x09, 0x90, 0x02, 0x40}, {0x09, 0x90, 0x03, 0x40},
                   {0x09, 0x90, 0x04, 0x40}, {0x09, 0x90, 0x05, 0x40}});
            port.allocator().limitEventsOut(failing);
            stream->drainInQueue();
            EXPECT_EQ(stream->mInQueue.fill(), (4 - failing) * kMidiPacketBytes);
            port.allocator().unlimitEvents();
            stream->drainInQueue();
        });
        std::vector<UCHAR> keys;
        for (const Event& event : events()) {
            keys.push_back(event.bytes[1]);
        }
        std::vector<UCHAR> expected;
        for (UCHAR key = 1; key <= 5; ++key) {
            if (key != failing + 1) {
                expected.push_back(key);
            }
        }
        EXPECT_EQ(keys, expected);
    }
}

TEST_F(CaptureDecoderTest, AllocatorErrorIsLoggedAndStopsTheDrain) {
    runMain([&] {
        queue({{0x09, 0x90, 0x01, 0x40}, {0x09, 0x90, 0x02, 0x40}});
        port.allocator().failGetMessage(STATUS_INSUFFICIENT_RESOURCES);
        stream->drainInQueue();
        port.allocator().failGetMessage(STATUS_SUCCESS);
        EXPECT_TRUE(kernel().log().contains("mpAllocatorMXF->GetMessage returned C000009A\n"));
        EXPECT_EQ(stream->mInQueue.fill(), 4u);
    });
    EXPECT_TRUE(events().empty());
}

// A sink that refuses an event still owns it and passes it on to the
// allocator itself, as the platform's sinks do: the stream must not hand it
// back as well (the verifier records an event handed back twice, and the
// port's end check an event lost). The drain stops with the packets behind
// the refused one queued.
TEST_F(CaptureDecoderTest, RefusedEventReachesTheAllocatorOnceThroughTheSink) {
    runMain([&] {
        queue({{0x09, 0x90, 0x01, 0x40}, {0x09, 0x90, 0x02, 0x40}});
        sink.refuseWith(STATUS_UNSUCCESSFUL);
        stream->drainInQueue();
        EXPECT_TRUE(kernel().log().contains("mpSinkMXF->PutMessage returned C0000001\n"));
        EXPECT_EQ(port.allocator().eventsOut(), 0u);
        EXPECT_EQ(stream->mInQueue.fill(), 4u);
        sink.refuseWith(STATUS_SUCCESS);
        stream->drainInQueue();
    });
    EXPECT_EQ(events(), (std::vector<Event>{{{0x90, 0x02, 0x40}, 0}}));
}

// A drain entered while another runs on the same stream (the port calling
// from two processors) does not consume beside it: the running drain takes
// the request and drains again.
TEST_F(CaptureDecoderTest, DrainEnteredDuringADrainLeavesItToTheRunningOne) {
    runMain([&] {
        queue({{0x09, 0x90, 0x01, 0x40}});
        stream->mInDrainBusy = 1; // a drain is running elsewhere
        stream->drainInQueue();
        EXPECT_EQ(stream->mInQueue.fill(), 4u) << "the second caller does not read the queue";
        EXPECT_EQ(stream->mInDrainBusy, 2);
        stream->resetCaptureDecoder();
    });
    EXPECT_TRUE(events().empty());
}

// A state change or a sink change holds drains out: it waits for the drain
// that runs (here held inside the sink), a drain asked for meanwhile is
// turned away, and the release asks the port to call again.
TEST_F(CaptureDecoderTest, HoldWaitsForTheRunningDrainAndReleaseAsksForTheOnesTurnedAway) {
    runMain([&] {
        queue({{0x09, 0x90, 0x01, 0x40}, {0x09, 0x90, 0x02, 0x40}});
        scheduler().arm(sim::CaptureSink::kPutMessageHold);
        sim::ThreadId drainer = scheduler().spawn("drain", [&] { stream->drainInQueue(); });
        scheduler().waitUntilHeld(sim::CaptureSink::kPutMessageHold);
        bool held = false;
        sim::ThreadId holder = scheduler().spawn("hold", [&] { held = stream->holdCaptureDrain(); });
        LARGE_INTEGER wait = relativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_FALSE(held) << "waits while the drain runs";
        scheduler().release(sim::CaptureSink::kPutMessageHold);
        scheduler().join(drainer);
        scheduler().join(holder);
        ASSERT_TRUE(held);
        queue({{0x09, 0x90, 0x03, 0x40}});
        stream->drainInQueue(); // turned away
        EXPECT_EQ(stream->mInQueue.fill(), 4u);
        uint64_t notifiesBefore = port.notifications();
        stream->releaseCaptureDrain();
        EXPECT_EQ(port.notifications(), notifiesBefore + 1);
        EXPECT_EQ(stream->mInDrainBusy, 0);
        stream->drainInQueue();
    });
    EXPECT_EQ(events().size(), 3u);
}

// Seeded round trip: a random MIDI stream (channel messages with running
// status, system common, real-time between messages, SysEx of any length)
// through the render encoder into packets, through the decoder into events,
// gives back the stream with running status written out.
TEST_F(CaptureDecoderTest, EncodedStreamsDecodeBackToTheSameMessages) {
    SCOPED_TRACE(seedTrace());
    std::mt19937_64 random(testSeed());
    static std::vector<Bytes> sPackets;
    auto sinkFn = [](PtMidiMsgData* pData) -> bool {
        sPackets.push_back(Bytes(pData->abPacket, pData->abPacket + 4));
        return true;
    };
    for (int round = 0; round < 200; ++round) {
        Bytes input, expected;
        UCHAR running = 0;
        for (int message = 0; message < 20; ++message) {
            switch (random() % 6) {
            case 0:
            case 1: { // channel message, with running status half the time
                UCHAR status = UCHAR(0x80 + (random() % 7) * 0x10 + random() % 16);
                if (running != 0 && random() % 2 == 0) {
                    status = running;
                } else {
                    input.push_back(status);
                }
                running = status;
                expected.push_back(status);
                int data = channelMessageBytes(status) - 1;
                for (int i = 0; i < data; ++i) {
                    UCHAR b = UCHAR(random() % 128);
                    input.push_back(b);
                    expected.push_back(b);
                }
                break;
            }
            case 2: { // system common
                static const UCHAR kCommon[] = {0xF1, 0xF2, 0xF3, 0xF6};
                UCHAR status = kCommon[random() % 4];
                Bytes message = {status};
                for (int i = 0; i < (status == 0xF2 ? 2 : status == 0xF6 ? 0 : 1); ++i) {
                    message.push_back(UCHAR(random() % 128));
                }
                input.insert(input.end(), message.begin(), message.end());
                expected.insert(expected.end(), message.begin(), message.end());
                running = 0;
                break;
            }
            case 3: { // real-time between messages
                static const UCHAR kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF};
                UCHAR b = kRealTime[random() % 6];
                input.push_back(b);
                expected.push_back(b);
                break;
            }
            default: { // SysEx
                Bytes message = {0xF0};
                int length = int(random() % 24);
                for (int i = 0; i < length; ++i) {
                    message.push_back(UCHAR(random() % 128));
                }
                message.push_back(0xF7);
                input.insert(input.end(), message.begin(), message.end());
                expected.insert(expected.end(), message.begin(), message.end());
                running = 0;
                break;
            }
            }
        }
        sPackets.clear();
        USBMidiEncoder encoder;
        encoder.init(nullptr, nullptr, sinkFn, 0);
        ASSERT_EQ(encoder.encode(input.data(), ULONG(input.size())), input.size());
        sink.clear();
        runMain([&] {
            queue(sPackets);
            stream->drainInQueue();
        });
        EXPECT_EQ(sink.bytes(), expected) << "round " << round;
        if (HasFailure()) {
            break;
        }
    }
}
