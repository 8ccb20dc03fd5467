// The fixture of the stream object's tests: real DMusStreams made the way the
// miniport's NewStream makes them, on the simulated DirectMusic port (its
// allocator with accounting, its clock) and an adapter on the fake bus. The
// adapter has no IN endpoint, so registration starts no reads; with
// `withOut` false it has no OUT pipe either and every accepted packet stays
// in its port's render queue, where a test reads it back in order.
#pragma once

#include "dmus/DMusStream.h"

#include "support/EngineHarness.h"
#include "support/KernelFixture.h"

#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace txq7test {

using Bytes = std::vector<uint8_t>;

// Packets written out one after the other, as a queue or the wire holds them.
inline Bytes packets(std::initializer_list<Bytes> list) {
    Bytes all;
    for (const Bytes& packet : list) all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

// Completes every write the bus holds.
inline void completeWrites(FakeBulkBus& bus) {
    while (bus.heldOut() > 0) bus.completeOut();
}

// Everything the writes carried, in order.
inline Bytes wireOf(FakeBulkBus& bus) {
    Bytes wire;
    for (const Bytes& write : bus.writes()) wire.insert(wire.end(), write.begin(), write.end());
    return wire;
}

class StreamTest : public KernelTest {
protected:
    void TearDown() override {
        if (mpAdapter != nullptr || mpBus != nullptr) {
            runMain([&] { teardown(); });
        }
        port.checkAtEnd();
        KernelTest::TearDown();
    }

    // In the body of runMain.
    void build(bool withOut = false) {
        mpBus = std::make_unique<FakeBulkBus>();
        AdapterSetup setup;
        setup.withIn = false;
        setup.withOut = withOut;
        mpAdapter = newTestAdapter(mpBus->pdo(), setup);
    }
    void teardown() {
        if (mpAdapter != nullptr) {
            mpAdapter->release();
            mpAdapter = nullptr;
        }
        if (mpBus != nullptr) {
            mpBus->cancelAllHeld();
        }
        mpBus.reset();
    }

    // A stream with one reference, as NewStream hands it to the port.
    DMusStream* newStream(bool capture = false, ULONG portIndex = 0) {
        auto* pStream = new DMusStream(nullptr, mpAdapter, portIndex, 0, capture ? TRUE : FALSE,
                                       &port.allocator(), &port, &port.clock());
        EXPECT_NE(pStream, nullptr);
        pStream->AddRef();
        return pStream;
    }
    DMusStream* runningStream(ULONG portIndex = 0) {
        DMusStream* pStream = newStream(false, portIndex);
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            pStream->SetState(state);
        }
        return pStream;
    }

    PDMUS_KERNEL_EVENT event(const Bytes& bytes) {
        sim::AppEvent app;
        app.bytes = bytes;
        PDMUS_KERNEL_EVENT pEvent = port.allocator().build(app);
        EXPECT_NE(pEvent, nullptr);
        return pEvent;
    }
    PDMUS_KERNEL_EVENT chain(const std::vector<Bytes>& events) {
        std::vector<sim::AppEvent> apps;
        for (const Bytes& bytes : events) {
            sim::AppEvent app;
            app.bytes = bytes;
            apps.push_back(app);
        }
        PDMUS_KERNEL_EVENT pChain = port.allocator().buildChain(apps);
        EXPECT_NE(pChain, nullptr);
        return pChain;
    }

    MidiQueue& outQueue(ULONG portIndex = 0) { return *mpAdapter->mRenderArrays[portIndex].mpOutQ; }
    // Takes everything the port's render queue holds, in order.
    Bytes takeQueued(ULONG portIndex = 0) {
        Bytes bytes(outQueue(portIndex).fill());
        if (!bytes.empty()) {
            outQueue(portIndex).read(bytes.data(), ULONG(bytes.size()));
        }
        return bytes;
    }
    // Fills the render queue with filler packets until freeBytes are left.
    void leaveFree(ULONG freeBytes, ULONG portIndex = 0) {
        const UCHAR filler[4] = {0x0F, 0xFE, 0x00, 0x00};
        while (kMidiQueueBytes - outQueue(portIndex).fill() > freeBytes) {
            ASSERT_EQ(outQueue(portIndex).write(filler, 4), 4u);
        }
    }
    static void sleepFor(int64_t ms) {
        LARGE_INTEGER interval = relativeMs(ms);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    sim::DMusPort port;
    std::unique_ptr<FakeBulkBus> mpBus;
    USBMidiAdapterBase* mpAdapter = nullptr;
};

} // namespace txq7test
