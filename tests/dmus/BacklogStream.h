// A render stream cut down to what its backlog serves, for the backlog's
// tests: the accepting PutMessage, the retry DPC and the pump, wired to a
// PendingEventList the way DMusStream wires them, with an encoder that takes
// bytes while the output queue has room (room is counted in bytes here) and
// records what it took.
#pragma once

#include "dmus/PendingEventList.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"
#include "sim/portcls/EventAllocator.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace txq7test {

class BacklogStream {
public:
    // Hold point inside the encoder, for a test that stops a pump halfway.
    static constexpr const char* kEncodeHold = "test.backlog.encode";

    explicit BacklogStream(sim::EventAllocator& allocator) : mAllocator(allocator) {
        mList.init(&BacklogStream::onRetryTimer, this);
    }

    // The render branch of PutMessage.
    void putMessage(PDMUS_KERNEL_EVENT pChain) {
        if (mList.accept(pChain, &mAllocator)) {
            runPump();
        }
    }

    void stop() { mList.stop(&mAllocator); }
    void shutdown() { mList.shutdown(&mAllocator); }

    PendingEventList& list() { return mList; }

    // What the output queue takes before it refuses.
    uint64_t room = std::numeric_limits<uint64_t>::max();
    // The stream's state: only a running stream's pump takes events.
    bool running = true;

    std::vector<uint8_t> sent;
    std::vector<double> retryTimesMs; // when the retry DPC ran
    unsigned pumpRuns = 0;

private:
    void runPump() {
        do {
            pump();
        } while (mList.leavePump(running ? TRUE : FALSE));
    }

    void pump() {
        ++pumpRuns;
        if (!running) {
            return;
        }
        mList.pumpEvents(&mAllocator, [this] { return running; }, [this](PBYTE pData, ULONG count) -> ULONG {
            sim::Kernel::current().scheduler().hold(kEncodeHold);
            ULONG taken = static_cast<ULONG>(std::min<uint64_t>(count, room));
            sent.insert(sent.end(), pData, pData + taken);
            room -= taken;
            return taken;
        });
    }

    static VOID onRetryTimer(PKDPC, PVOID pContext, PVOID, PVOID) {
        auto* pStream = static_cast<BacklogStream*>(pContext);
        pStream->retryTimesMs.push_back(double(sim::Kernel::current().scheduler().now100ns()) / 10'000.0);
        if (!pStream->mList.hasPrivateEvents() && !pStream->mList.hasPushedEvents()) {
            return;
        }
        if (pStream->mList.enterPump()) {
            pStream->runPump();
        }
    }

    sim::EventAllocator& mAllocator;
    PendingEventList mList;
};

} // namespace txq7test
