// The transfer engine on real threads under ThreadSanitizer: two plain
// threads acting as processors complete bulk IN reads at DISPATCH_LEVEL at
// the same time, while a PASSIVE_LEVEL thread registers and unregisters
// capture streams, and render packets stream out through the pump with the
// writes completed from a third thread. The fake bus fills reads in the
// order they reached it, with numbered packets of two cables.
//
// Half the visiting streams are destroyed right after they unregister.
// Oracle: a stream that stayed registered receives its cable's packets
// complete and in order; a stream that came and went receives an in-order
// run of consecutive packets; nothing reaches a stream after its
// unregistration returned; the OUT wire carries every render packet once, in
// order. Traffic is bounded; the seed (TXQ7_SEED) picks read sizes and cables.
#include "support/EngineHarness.h"

#include "dmus/DMusStream.h"
#include "midi/MidiPacket.h"
#include "support/Seed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

using namespace txq7test;

namespace {

constexpr uint32_t kPacketsPerCable = 6000; // fits a stream's 32 KiB input queue
constexpr ULONG kCables = 2;
constexpr uint32_t kRenderPackets = 3000;

// The packet numbers a stream received, checked to be whole packets of its cable.
std::vector<uint32_t> numbersOf(const std::vector<uint8_t>& bytes, ULONG cable) {
    std::vector<uint32_t> numbers;
    EXPECT_EQ(bytes.size() % 4, 0u);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        EXPECT_EQ(ULONG(bytes[i] >> 4), cable);
        numbers.push_back((uint32_t(bytes[i + 1] & 0x0F) << 14) | (uint32_t(bytes[i + 2]) << 7) | bytes[i + 3]);
    }
    return numbers;
}

bool consecutive(const std::vector<uint32_t>& numbers) {
    for (size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] != numbers[i - 1] + 1) {
            return false;
        }
    }
    return true;
}

// What the device sends: numbered packets of cables 0 and 1 in a seeded
// mix, a seeded number per read.
class DeviceSource {
public:
    explicit DeviceSource(uint64_t seed) : mRandom(seed) {}

    std::vector<uint8_t> next(ULONG capacity) {
        std::vector<uint8_t> bytes;
        const uint32_t wanted = std::uniform_int_distribution<uint32_t>(0, capacity / 4)(mRandom);
        for (uint32_t i = 0; i < wanted && !done(); ++i) {
            ULONG cable = std::uniform_int_distribution<ULONG>(0, kCables - 1)(mRandom);
            if (mSent[cable].load() == kPacketsPerCable) {
                cable = 1 - cable;
            }
            auto packet = notePacket(cable, mSent[cable].fetch_add(1));
            bytes.insert(bytes.end(), packet.begin(), packet.end());
        }
        return bytes;
    }
    // Read by every completer; next() runs under the bus's lock.
    bool done() const { return mSent[0].load() == kPacketsPerCable && mSent[1].load() == kPacketsPerCable; }

private:
    std::mt19937_64 mRandom;
    std::atomic<uint32_t> mSent[kCables] = {0, 0};
};

} // namespace

using TransferEngineConcurrency = RealTimeKernelTest;

TEST_F(TransferEngineConcurrency, CompletionsOnTwoProcessorsWhileStreamsComeAndGo) {
    SCOPED_TRACE(seedTrace());
    FakeBulkBus bus;
    USBMidiAdapterBase* pAdapter = newTestAdapter(bus.pdo());
    DMusStream* pStayers[kCables];
    for (ULONG cable = 0; cable < kCables; ++cable) {
        pStayers[cable] = newTestStream(cable, true);
        pAdapter->registerStream(pStayers[cable]);
    }
    DMusStream* pRender = newTestStream(0, false);
    pAdapter->registerStream(pRender);

    DeviceSource source(testSeed());
    std::atomic<bool> inputDone{false};
    std::atomic<bool> outputDone{false};
    auto completer = [&] {
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
            uint32_t reads = 0;
            while (!inputDone.load()) {
                bool moved = bus.completeOldestIn([&](ULONG capacity) { return source.next(capacity); });
                // Giving way after every read, and pausing now and then,
                // lets the registering thread come and go many times while
                // the data flows.
                if (moved && ++reads % 4 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                } else {
                    std::this_thread::yield();
                }
                if (source.done()) {
                    inputDone.store(true);
                }
            }
        });
    };
    // The source is shared by both completers; completeOldestIn calls it
    // under the bus's lock, so data follows the order of the reads.
    std::thread processor0(completer);
    std::thread processor1(completer);

    std::thread writer([&] {
        while (!outputDone.load()) {
            if (bus.heldOut() > 0) {
                scheduler().runAtIrql(DISPATCH_LEVEL, [&] { bus.completeOut(); });
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::thread producer([&] {
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] {
            for (uint32_t n = 0; n < kRenderPackets;) {
                PtMidiMsgData message{};
                message.pUSBMidiAdapter = pAdapter;
                message.pDMusStream = pRender;
                auto packet = notePacket(0, n);
                std::copy(packet.begin(), packet.end(), message.abPacket);
                message.cbPacket = 4;
                message.kind = PacketKind::Normal;
                if (USBMidiAdapterBase::on_MIDI_SEND_MSG(&message)) {
                    ++n;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    });

    // Streams that come and go, checked at once after each unregistration.
    struct Visitor {
        DMusStream* pStream;
        ULONG cable;
        ULONG fillAtExit;
    };
    std::vector<Visitor> visitors;
    std::mt19937_64 random(testSeed() ^ 0x5eed);
    size_t destroyed = 0;
    while (!inputDone.load()) {
        const ULONG cable = ULONG(random() % kCables);
        DMusStream* pStream = newTestStream(cable, true);
        pAdapter->registerStream(pStream);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
        pAdapter->unregisterStream(pStream);
        if (random() % 2 == 0) {
            // Destroyed at once, as a closing pin's stream is: a delivery
            // still running would write into freed memory (ASan).
            std::vector<uint32_t> numbers = numbersOf(takeReceived(pStream), cable);
            EXPECT_TRUE(consecutive(numbers));
            freeTestStream(pStream);
            ++destroyed;
        } else {
            visitors.push_back({pStream, cable, pStream->mInQueue.fill()});
        }
    }
    RecordProperty("destroyed", int(destroyed));
    processor0.join();
    processor1.join();
    producer.join();

    // Let the last render packets leave.
    for (int i = 0; i < 20000; ++i) {
        size_t sent = 0;
        for (const auto& write : bus.writes()) {
            sent += write.size() / 4;
        }
        if (sent == kRenderPackets) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    outputDone.store(true);
    writer.join();

    for (ULONG cable = 0; cable < kCables; ++cable) {
        pAdapter->unregisterStream(pStayers[cable]);
        std::vector<uint32_t> numbers = numbersOf(takeReceived(pStayers[cable]), cable);
        ASSERT_EQ(numbers.size(), kPacketsPerCable) << "cable " << cable;
        EXPECT_TRUE(consecutive(numbers)) << "cable " << cable;
        EXPECT_EQ(numbers.front(), 0u);
        freeTestStream(pStayers[cable]);
    }
    size_t visitorsThatReceived = 0;
    for (const Visitor& visitor : visitors) {
        EXPECT_EQ(visitor.pStream->mInQueue.fill(), visitor.fillAtExit) << "delivered after unregistration";
        std::vector<uint32_t> numbers = numbersOf(takeReceived(visitor.pStream), visitor.cable);
        EXPECT_TRUE(consecutive(numbers));
        visitorsThatReceived += numbers.empty() ? 0 : 1;
        freeTestStream(visitor.pStream);
    }
    RecordProperty("visitors", int(visitors.size()));
    RecordProperty("visitorsThatReceived", int(visitorsThatReceived));

    std::vector<uint8_t> wire;
    for (const auto& write : bus.writes()) {
        EXPECT_LE(write.size(), 4096u);
        wire.insert(wire.end(), write.begin(), write.end());
    }
    std::vector<uint32_t> sent = numbersOf(wire, 0);
    ASSERT_EQ(sent.size(), kRenderPackets);
    EXPECT_TRUE(consecutive(sent));

    pAdapter->unregisterStream(pRender);
    freeTestStream(pRender);
    pAdapter->release();
}
