// A render DMusStream under real concurrency: several port threads put
// chains into one stream at once (at PASSIVE_LEVEL and DISPATCH_LEVEL) while
// a device thread drains the port's render queue, the retry timer's DPC
// fires on a processor, and the port pauses and restarts the stream now and
// then; at the end the stream is destroyed with events possibly still held.
// The oracle: each thread's notes reach the queue in the order it put them
// (a pause hands some back, so each thread's sequence on the wire only ever
// rises), and the allocator gets every event back exactly once, with its
// size. Run under ThreadSanitizer (label concurrency). Seeded chain lengths.
#include "dmus/DMusStream.h"

#include "support/EngineHarness.h"
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <atomic>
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

} // namespace

TEST_F(DMusStreamConcurrency, ConcurrentPutsPausesAndRetriesKeepOrderAndHandEveryEventBackOnce) {
    SCOPED_TRACE(seedTrace());
    sim::DMusPortOptions options;
    options.allocator.events = kThreads * kEventsPerThread + 16;
    sim::DMusPort port(options);
    runMain([&] {
        FakeBulkBus bus;
        AdapterSetup setup;
        setup.withIn = false;
        setup.withOut = false;
        USBMidiAdapterBase* pAdapter = newTestAdapter(bus.pdo(), setup);
        MidiQueue& queue = *pAdapter->mRenderArrays[0].mpOutQ;
        // Almost full from the start, so the first packets are refused and
        // retried.
        const UCHAR filler[4] = {0x0F, 0xFE, 0x00, 0x00};
        while (queue.fill() < kMidiQueueBytes - 64) queue.write(filler, 4);

        auto* pStream = new DMusStream(nullptr, pAdapter, 0, 0, FALSE, &port.allocator(), &port, &port.clock());
        pStream->AddRef();
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) pStream->SetState(state);

        std::atomic<bool> putting{true};
        std::vector<UCHAR> wire;
        std::thread device([&] {
            UCHAR packet[4];
            for (;;) {
                const bool last = !putting.load();
                while (queue.read(packet, 4) == 4) wire.insert(wire.end(), packet, packet + 4);
                if (last) break;
                std::this_thread::yield();
            }
        });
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
        putting.store(false);
        device.join();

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
