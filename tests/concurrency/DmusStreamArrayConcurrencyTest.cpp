// DmusStreamArray on real threads (run under ThreadSanitizer): two render
// streams of one port feed the same array at DISPATCH_LEVEL from two threads,
// one sending long SysEx messages and the other notes with real-time bytes,
// while a third thread drains the queue as the output pump does. Oracle: each
// stream's packets come out exactly as one uninterrupted encoding of its
// bytes gives them (nothing lost, torn or reordered), and between the SysEx's
// first and last packet only the other stream's real-time packets appear.
// Further tests register streams from several threads at once and check that
// every one got a slot of its own, and release the queue from two threads
// while a stream still sends (the verifier records a double free, the
// sanitizers a write into freed memory).
#include "midi/DmusStreamArray.h"
#include "midi/USBMidiEncoder.h"
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace txq7test;
using Clock = std::chrono::steady_clock;

struct Producer {
    DmusStreamArray* pArray;
    DMusStream* pStream;
    ULONG cable;
    std::vector<UCHAR> bytes;
};

bool toArray(PtMidiMsgData* pMsg) {
    return reinterpret_cast<Producer*>(pMsg->pUSBMidiAdapter)->pArray->onMidiOut(pMsg);
}

// Every packet the encoder gives for the bytes, with nothing refused.
std::vector<uint32_t> referencePackets(const std::vector<UCHAR>& bytes, ULONG cable) {
    static thread_local std::vector<uint32_t>* pOut;
    std::vector<uint32_t> out;
    pOut = &out;
    USBMidiEncoder encoder{};
    encoder.init(nullptr, nullptr,
                 [](PtMidiMsgData* pMsg) {
                     uint32_t word;
                     std::memcpy(&word, pMsg->abPacket, 4);
                     pOut->push_back(word);
                     return true;
                 },
                 cable);
    encoder.encode(bytes.data(), ULONG(bytes.size()));
    return out;
}

std::vector<UCHAR> sysExStream(std::mt19937_64& rng) {
    std::vector<UCHAR> bytes;
    for (int m = 0; m < 40; ++m) {
        bytes.push_back(0xF0);
        for (int i = 0, n = 200 + int(rng() % 1200); i < n; ++i) bytes.push_back(UCHAR(rng() % 0x80));
        bytes.push_back(0xF7);
    }
    return bytes;
}

std::vector<UCHAR> noteStream(std::mt19937_64& rng) {
    std::vector<UCHAR> bytes{0x91};
    for (int i = 0; i < 15000; ++i) {
        bytes.push_back(UCHAR(i % 0x80));
        if (rng() % 5 == 0) bytes.push_back(0xF8); // a clock tick inside the note
        bytes.push_back(UCHAR(rng() % 0x80));
    }
    return bytes;
}

// Offers the producer's bytes until all are taken, retrying what is refused.
void produce(sim::Scheduler& scheduler, Producer& producer, Clock::time_point deadline) {
    USBMidiEncoder encoder{};
    encoder.init(reinterpret_cast<USBMidiAdapterBase*>(&producer), producer.pStream, &toArray, producer.cable);
    size_t offset = 0;
    while (offset < producer.bytes.size() && Clock::now() < deadline) {
        const ULONG chunk = ULONG(std::min<size_t>(producer.bytes.size() - offset, 48));
        ULONG consumed = 0;
        scheduler.runAtIrql(DISPATCH_LEVEL, [&] { consumed = encoder.encode(producer.bytes.data() + offset, chunk); });
        offset += consumed;
        if (consumed < chunk) std::this_thread::yield();
    }
}

class ArrayStress : public RealTimeKernelTest {};

TEST_F(ArrayStress, TwoRenderStreamsLoseNoPacketTearNoneAndNeverInterleaveTheSysEx) {
    SCOPED_TRACE(seedTrace());
    std::mt19937_64 rng(testSeed());
    DmusStreamArray array;
    Producer sysEx{&array, reinterpret_cast<DMusStream*>(uintptr_t(0xA000)), 0, sysExStream(rng)};
    Producer notes{&array, reinterpret_cast<DMusStream*>(uintptr_t(0xB000)), 1, noteStream(rng)};
    std::vector<uint32_t> drained;

    runMain([&] {
        array.init(true);
        ASSERT_NE(array.mpOutQ, nullptr);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::atomic<int> producing{2};
        auto producerBody = [&](Producer& producer) {
            produce(scheduler(), producer, deadline);
            producing.fetch_sub(1);
        };
        std::thread a(producerBody, std::ref(sysEx));
        std::thread b(producerBody, std::ref(notes));
        std::thread pump([&] {
            // The pump: the queue's only consumer, 4 bytes at a time, lock-free.
            for (;;) {
                const bool last = producing.load() == 0;
                bool any = false;
                scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
                    UCHAR packet[4];
                    while (array.getOutQFill() >= 4 && array.mpOutQ->read(packet, 4) == 4) {
                        uint32_t word;
                        std::memcpy(&word, packet, 4);
                        drained.push_back(word);
                        any = true;
                    }
                });
                if (last && !any) break;
                if (!any) std::this_thread::yield();
            }
        });
        a.join();
        b.join();
        pump.join();
        array.freeOutQ();
    });

    std::vector<uint32_t> perCable[2];
    bool sysExOpen = false;
    for (size_t i = 0; i < drained.size(); ++i) {
        const UCHAR b0 = UCHAR(drained[i] & 0xFF), b1 = UCHAR((drained[i] >> 8) & 0xFF);
        const ULONG cable = b0 >> 4, cin = b0 & 0x0F;
        ASSERT_LT(cable, 2u) << "packet " << i << " is torn";
        perCable[cable].push_back(drained[i]);
        if (cable == 0) {
            if (cin == kCinSysExStart && b1 == 0xF0) sysExOpen = true;
            if (cin >= kCinSingleByte && cin <= kCinSysExEnd3Bytes) sysExOpen = false;
        } else if (sysExOpen) {
            ASSERT_EQ(cin, kCinRealTime) << "packet " << i << " of the note stream inside the SysEx";
        }
    }
    EXPECT_EQ(perCable[0], referencePackets(sysEx.bytes, 0));
    EXPECT_EQ(perCable[1], referencePackets(notes.bytes, 1));
}

TEST_F(ArrayStress, StreamsRegisteringAtOnceEachGetASlotOfTheirOwn) {
    DmusStreamArray array;
    runMain([&] {
        array.init(false);
        constexpr int kThreads = 4;
        constexpr int kPerThread = int(kStreamsPerPortMax) / kThreads;
        for (int round = 0; round < 200; ++round) {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) std::this_thread::yield();
                    for (int k = 0; k < kPerThread; ++k) {
                        auto* pStream = reinterpret_cast<DMusStream*>(uintptr_t(0x1000 * (t * kPerThread + k + 1)));
                        EXPECT_TRUE(array.addStream(pStream));
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            std::set<DMusStream*> distinct(std::begin(array.mpStreams), std::end(array.mpStreams));
            ASSERT_EQ(distinct.size(), kStreamsPerPortMax) << "round " << round;
            ASSERT_EQ(distinct.count(nullptr), 0u);
            for (DMusStream* pStream : distinct) ASSERT_TRUE(array.removeStream(pStream));
        }
    });
}

TEST_F(ArrayStress, QueueReleasedTwiceWhileAStreamSendsIsFreedOnceAndNotWrittenAfter) {
    runMain([&] {
        PtMidiMsgData msg{};
        msg.pDMusStream = reinterpret_cast<DMusStream*>(uintptr_t(0xA000));
        msg.cbPacket = 4;
        msg.kind = PacketKind::Normal;
        const UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x40};
        std::copy(packet, packet + 4, msg.abPacket);
        for (int round = 0; round < 100; ++round) {
            DmusStreamArray array;
            array.init(true);
            ASSERT_NE(array.mpOutQ, nullptr);
            std::atomic<bool> go{false};
            std::thread sender([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 2000; ++i) {
                    // Queued before the release or dropped after it; never refused.
                    EXPECT_TRUE(array.onMidiOut(&msg));
                }
            });
            auto release = [&] {
                while (!go.load()) std::this_thread::yield();
                array.freeOutQ();
            };
            std::thread first(release), second(release);
            go.store(true);
            sender.join();
            first.join();
            second.join();
            ASSERT_EQ(array.mpOutQ, nullptr);
        }
    });
}

} // namespace
