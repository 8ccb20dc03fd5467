// A render DMusStream under real concurrency: several port threads put
// chains into one stream at once (at PASSIVE_LEVEL and DISPATCH_LEVEL) while
// a device thread drains the port's render queue, the retry timer's DPC
// fires on a processor, and the port pauses and restarts the stream now and
// then; at the end the stream is destroyed with events possibly still held.
// The oracle: each thread's notes reach the queue in the order it put them
// (a pause hands some back, so each thread's sequence on the wire only ever
// rises), and the allocator gets every event back exactly once, with its
// size. Run under ThreadSanitizer (label concurrency). Seeded chain lengths.
//
// And two render streams of one port sharing its cable: A leaves KSSTATE_RUN
// in the middle of a SysEx while a thread of its own keeps putting real-time
// bytes into it, so that a PutMessage may hold A's pump gate at any moment of
// the state change; then B sends a note. The oracle is the wire: no packet
// but a real-time one ever lands inside an open SysEx. Seeded delays.
#include "dmus/DMusStream.h"

#include "support/EngineHarness.h"
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace txq7test;

namespace {

constexpr unsigned kThreads = 3;
constexpr unsigned kEventsPerThread = 2000;
constexpr unsigned kChainEventsMax = 4;
constexpr unsigned kPauses = 4;

class DMusStreamConcurrency : public RealTimeKernelTest {};

// The device's side of a port's render queue, on a thread of its own: takes
// every packet as it comes, until stopped, and keeps them in order.
class QueueDevice {
public:
    explicit QueueDevice(MidiQueue& queue) : mThread([this, &queue] { drain(queue); }) {}

    std::vector<UCHAR> stop() {
        mTaking.store(false);
        mThread.join();
        return std::move(mWire);
    }

private:
    void drain(MidiQueue& queue) {
        UCHAR packet[4];
        for (;;) {
            const bool last = !mTaking.load();
            while (queue.read(packet, 4) == 4) mWire.insert(mWire.end(), packet, packet + 4);
            if (last) break;
            std::this_thread::yield();
        }
    }

    std::atomic<bool> mTaking{true};
    std::vector<UCHAR> mWire;
    std::thread mThread; // last: it starts once the members it uses exist
};

// An adapter with neither pipe: every accepted packet stays in its port's
// render queue, for the test's device thread to take.
USBMidiAdapterBase* adapterWithoutPipes(FakeBulkBus& bus) {
    AdapterSetup setup;
    setup.withIn = false;
    setup.withOut = false;
    return newTestAdapter(bus.pdo(), setup);
}

// A render stream of port 0 in KSSTATE_RUN, made and stepped there as the port does.
DMusStream* runningRenderStream(USBMidiAdapterBase* pAdapter, sim::DMusPort& port) {
    auto* pStream = new DMusStream(nullptr, pAdapter, 0, 0, FALSE, &port.allocator(), &port, &port.clock());
    pStream->AddRef();
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) pStream->SetState(state);
    return pStream;
}

} // namespace

TEST_F(DMusStreamConcurrency, ConcurrentPutsPausesAndRetriesKeepOrderAndHandEveryEventBackOnce) {
    SCOPED_TRACE(seedTrace());
    sim::DMusPortOptions options;
    options.allocator.events = kThreads * kEventsPerThread + 16;
    sim::DMusPort port(options);
    runMain([&] {
        FakeBulkBus bus;
        USBMidiAdapterBase* pAdapter = adapterWithoutPipes(bus);
        MidiQueue& queue = *pAdapter->mRenderArrays[0].mpOutQ;
        // Almost full from the start, so the first packets are refused and
        // retried.
        const UCHAR filler[4] = {0x0F, 0xFE, 0x00, 0x00};
        while (queue.fill() < kMidiQueueBytes - 64) queue.write(filler, 4);

        DMusStream* pStream = runningRenderStream(pAdapter, port);
        QueueDevice device(queue);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937_64 random(testSeed() + t);
                unsigned next = 0;
                while (next < kEventsPerThread) {
                    std::vector<sim::AppEvent> events;
                    const unsigned length = 1 + unsigned(random() % kChainEventsMax);
                    for (unsigned i = 0; i < length && next < kEventsPerThread; ++i, ++next) {
                        sim::AppEvent event;
                        event.bytes = {uint8_t(0x90 | t), uint8_t(next >> 7), uint8_t(next & 0x7F)};
                        events.push_back(event);
                    }
                    PDMUS_KERNEL_EVENT pChain = port.allocator().buildChain(events);
                    ASSERT_NE(pChain, nullptr);
                    if (t == 0) {
                        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { pStream->PutMessage(pChain); });
                    } else {
                        pStream->PutMessage(pChain);
                    }
                }
            });
        }
        for (unsigned i = 0; i < kPauses; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pStream->SetState(KSSTATE_PAUSE);
            pStream->SetState(KSSTATE_RUN);
        }
        for (std::thread& thread : threads) thread.join();
        // The retry timer sends what the last refusals left.
        LARGE_INTEGER wait = relativeMs(3 * kRenderRetryMs);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        pStream->Release();
        const std::vector<UCHAR> wire = device.stop();

        std::vector<int> last(kThreads, -1);
        for (size_t i = 0; i < wire.size(); i += 4) {
            if (wire[i] == filler[0]) continue;
            ASSERT_EQ(wire[i], 0x09);
            const unsigned t = wire[i + 1] & 0x0F;
            ASSERT_LT(t, kThreads);
            const int sequence = int((unsigned(wire[i + 2]) << 7) | wire[i + 3]);
            ASSERT_GT(sequence, last[t]) << "thread " << t << " out of order";
            last[t] = sequence;
        }
        EXPECT_EQ(port.allocator().eventsOut(), 0u);
        pAdapter->release();
    });
    port.checkAtEnd();
}

namespace {

constexpr unsigned kLeaveTrials = 150;
constexpr unsigned kLeaveDelayUsMax = 300;
constexpr unsigned kOwnPutters = 2;
constexpr uint32_t kLeavePoolEvents = 1u << 16;

// How many packets on the wire are neither real-time nor part of a SysEx,
// yet lie inside one that is open.
unsigned packetsInsideOpenSysEx(const std::vector<UCHAR>& wire) {
    bool open = false;
    unsigned inside = 0;
    for (size_t i = 0; i + 4 <= wire.size(); i += 4) {
        const UCHAR cin = wire[i] & 0x0F;
        if (cin == 0x0F) {
            continue; // real-time: allowed anywhere
        }
        if (cin == 0x04) {
            open = true; // a SysEx starts or continues
        } else if (cin >= 0x05 && cin <= 0x07) {
            open = false; // a SysEx ends (or a one-byte common message, never inside one here)
        } else if (open) {
            ++inside;
        }
    }
    return inside;
}

} // namespace

TEST_F(DMusStreamConcurrency, StreamLeavingRunInASysExWhileItsOwnPutsRaceNeverLeavesItOpenForAnotherStream) {
    SCOPED_TRACE(seedTrace());
    // Room for what A's own putters pile up while it is paused.
    sim::DMusPortOptions options;
    options.allocator.events = kLeavePoolEvents;
    sim::DMusPort port(options);
    runMain([&] {
        FakeBulkBus bus;
        USBMidiAdapterBase* pAdapter = adapterWithoutPipes(bus);
        MidiQueue& queue = *pAdapter->mRenderArrays[0].mpOutQ;
        DMusStream* pA = runningRenderStream(pAdapter, port);
        DMusStream* pB = runningRenderStream(pAdapter, port);
        // False when the pool had no event left.
        auto put = [&](DMusStream* pStream, const std::vector<uint8_t>& bytes) {
            sim::AppEvent event;
            event.bytes = bytes;
            PDMUS_KERNEL_EVENT pEvent = port.allocator().build(event);
            if (pEvent != nullptr) pStream->PutMessage(pEvent);
            return pEvent != nullptr;
        };
        QueueDevice device(queue);
        std::mt19937_64 random(testSeed());
        unsigned notesPut = 0;
        for (unsigned trial = 0; trial < kLeaveTrials; ++trial) {
            pA->SetState(KSSTATE_RUN);
            put(pA, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05});
            std::atomic<bool> putting{true};
            std::vector<std::thread> own;
            for (unsigned t = 0; t < kOwnPutters; ++t) {
                own.emplace_back([&] {
                    while (putting.load()) put(pA, {0xF8});
                });
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % kLeaveDelayUsMax));
            pA->SetState(KSSTATE_PAUSE);
            putting.store(false);
            for (std::thread& thread : own) thread.join();
            notesPut += put(pB, {0x90, 0x3C, 0x40}) ? 1 : 0;
        }
        // B's notes refused while a SysEx held the cable go out at the retry.
        LARGE_INTEGER wait = relativeMs(3 * kRenderRetryMs);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        pA->Release();
        pB->Release();
        const std::vector<UCHAR> wire = device.stop();

        EXPECT_EQ(packetsInsideOpenSysEx(wire), 0u) << "another stream's packets landed inside an open SysEx";
        unsigned notes = 0;
        for (size_t i = 0; i + 4 <= wire.size(); i += 4) notes += wire[i] == 0x09 ? 1 : 0;
        EXPECT_GT(notesPut, 0u);
        EXPECT_EQ(notes, notesPut) << "every note of B reached the wire";
        EXPECT_EQ(port.allocator().eventsOut(), 0u);
        pAdapter->release();
    });
    port.checkAtEnd();
}
