// The miniport's limit of 16 live streams per direction under real
// concurrency (label concurrency, run under ThreadSanitizer): threads ask for
// more render streams than the limit at once, and release some while others
// still ask. The oracle: live streams never exceed 16 and the count always
// equals the streams alive.
#include "support/KernelFixture.h"

#include "dmus/DMusMiniport.h"
#include "midi/Limits.h"
#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace txq7test;

namespace {

constexpr int kThreads = 6;
// Were every call granted, one thread would take 40 streams and release 13 (rounds 2, 5, ... 38),
// holding 27 at the end, so even a thread running alone runs into the limit of 16.
constexpr int kRoundsEach = 40;

class MiniportStreamLimit : public RealTimeKernelTest {};

} // namespace

TEST_F(MiniportStreamLimit, RacingNewStreamCallsNeverGoPastTheLimit) {
    sim::DMusPort port;
    runMain([&] {
        PUNKNOWN pUnknown = nullptr;
        ASSERT_EQ(DMusMiniport::create(&pUnknown, nullptr), STATUS_SUCCESS);
        PMINIPORTDMUS pMiniportDMus = nullptr;
        ASSERT_EQ(pUnknown->QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&pMiniportDMus)),
                  STATUS_SUCCESS);
        auto* pMiniport = static_cast<DMusMiniport*>(pMiniportDMus);
        ASSERT_EQ(pMiniport->Init(nullptr, nullptr, &port, nullptr), STATUS_SUCCESS);
        std::atomic<int> live{0};
        std::atomic<int> mostLive{0};
        std::vector<sim::ThreadId> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(scheduler().spawn("newstream", [&] {
                std::vector<PMXF> mine;
                for (int round = 0; round < kRoundsEach; ++round) {
                    PMXF pStream = nullptr;
                    const NTSTATUS status =
                        pMiniport->NewStream(&pStream, nullptr, NonPagedPool, 0, DMUS_STREAM_MIDI_RENDER, nullptr,
                                             nullptr, &port.allocator(), &port.clock(), nullptr);
                    if (status == STATUS_SUCCESS) {
                        // Counted only after the stream exists, and uncounted before its Release,
                        // so live can lag behind the true number but not exceed it: a peak above
                        // the limit is a real excess.
                        const int now = ++live;
                        int seen = mostLive.load();
                        // A failed exchange reloads seen. With now 9 and seen 7, if another thread
                        // stores 10 first, seen becomes 10 and the loop ends without lowering the
                        // peak.
                        while (now > seen && !mostLive.compare_exchange_weak(seen, now)) {
                        }
                        mine.push_back(pStream);
                    } else {
                        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
                    }
                    // Runs after a refused round too, so slots keep opening while other threads
                    // ask.
                    if (round % 3 == 2 && !mine.empty()) {
                        --live;
                        mine.back()->Release();
                        mine.pop_back();
                    }
                }
                // Whatever is still held goes back before the thread ends, which is why the
                // miniport's own count must be 0 after the joins.
                for (PMXF pStream : mine) {
                    --live;
                    pStream->Release();
                }
            }));
        }
        for (sim::ThreadId thread : threads) {
            scheduler().join(thread);
        }
        EXPECT_LE(mostLive.load(), int(kStreamsPerPortMax));
        EXPECT_EQ(pMiniport->mRenderStreams, 0);
        pMiniport->Release();
    });
    port.checkAtEnd();
}
