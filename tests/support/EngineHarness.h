// Helpers of the adapter's unit tests: an adapter set up on a FakeBulkBus as
// device start would leave it (arrays initialised, render queues allocated,
// both bulk pipes open), and packet builders.
#pragma once

#include "adapter/USBMidiAdapterBase.h"

#include "support/FakeBulkBus.h"
#include "support/KernelFixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace txq7test {

struct AdapterSetup {
    bool withIn = true;        // a bulk IN endpoint (capture)
    bool withOut = true;       // a bulk OUT endpoint (render)
    USHORT inPacketBytes = 64; // MaximumPacketSize of the IN endpoint
};

// Allocates and initialises an adapter on pdo, holding one reference (the
// device extension's); release() it to tear it down.
USBMidiAdapterBase* newTestAdapter(PDEVICE_OBJECT pdo, const AdapterSetup& setup = {});

// One USB-MIDI packet: a note-on of the given cable whose data bytes carry n,
// so that tests can follow each packet.
std::vector<uint8_t> notePacket(ULONG cable, uint32_t n);
// Packets of these cables, numbered from first on.
std::vector<uint8_t> packetsOf(const std::vector<ULONG>& cables, uint32_t first = 0);

// Offers notePacket(port of the stream, n) through the per-packet sink, as
// an encoder would; false when the queue refused it for now.
bool sendNotePacket(USBMidiAdapterBase* pAdapter, DMusStream* pStream, uint32_t n);
// Offers packets first .. first + count - 1 in turn, each again after 1 ms
// of kernel time while the queue refuses it (PASSIVE_LEVEL, in runMain);
// returns their bytes in the order they went.
std::vector<uint8_t> sendNotePacketsWaiting(USBMidiAdapterBase* pAdapter, DMusStream* pStream, uint32_t first,
                                            uint32_t count);

// Queues bytes in the render queue of a port, as a render stream would.
void queueRender(USBMidiAdapterBase* pAdapter, ULONG port, const std::vector<uint8_t>& bytes);

// The fixture: a fake bus and an adapter built in the body of runMain.
class AdapterTest : public KernelTest {
protected:
    void build(const AdapterSetup& setup = {}) {
        mpBus = std::make_unique<FakeBulkBus>();
        mpAdapter = newTestAdapter(mpBus->pdo(), setup);
    }
    // Releases the adapter (its last reference), cancelling what the bus holds.
    void teardown() {
        if (mpAdapter != nullptr) {
            mpAdapter->release();
            mpAdapter = nullptr;
        }
        mpBus.reset();
    }
    // A thread that lets the context held at site go on after ms of virtual
    // time, so that the test's own call can begin waiting first.
    sim::ThreadId releaseAfterMs(const std::string& site, int64_t ms) {
        return scheduler().spawn("releaser", [this, site, ms] {
            LARGE_INTEGER delay = relativeMs(ms);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            scheduler().release(site);
        });
    }
    void TearDown() override {
        if (mpAdapter != nullptr || mpBus != nullptr) {
            runMain([&] { teardown(); });
        }
        KernelTest::TearDown();
    }

    std::unique_ptr<FakeBulkBus> mpBus;
    USBMidiAdapterBase* mpAdapter = nullptr;
};

} // namespace txq7test

namespace txq7test {

// A stream as the registry and the input fan-out see it: a port index, a
// direction and an input queue. Free it with freeTestStream once it is
// unregistered.
DMusStream* newTestStream(ULONG port, bool capture);
void freeTestStream(DMusStream* pStream);
// Takes everything the stream's input queue holds.
std::vector<uint8_t> takeReceived(DMusStream* pStream);

} // namespace txq7test
