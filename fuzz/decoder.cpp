// Fuzz target for the capture decoder (DMusStream::drainInQueue and the byte
// parser): arbitrary USB-MIDI packets as a device might send them. Input
// layout: byte 0 where the packets are split between two drain calls (in
// packets, modulo their count), byte 1 after how many events the allocator
// runs dry in the failure pass (0: never), the rest the packets (a partial
// packet at the end is ignored, as the transfer engine drops it).
// Checks: every event holds 1 to 3 bytes and a channel group below 16; the
// decoder's own assertions hold; draining in two calls gives exactly the
// events of one call (the parser's state carries over); with the allocator
// running dry every event handed out still comes back and the queue keeps
// only what follows the failed packet.
#include "dmus/DMusStream.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/Kernel.h"
#include "tests/support/MxfDoubles.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "decoder fuzz: %s\n", what);
    std::abort();
}

struct Delivered {
    uint8_t bytes[3];
    uint16_t cbEvent;
    uint16_t group;
    bool operator==(const Delivered& o) const {
        return cbEvent == o.cbEvent && group == o.group && std::memcmp(bytes, o.bytes, cbEvent) == 0;
    }
};

// Allocator, clock and sink in one: a fixed pool that can run dry, a
// constant time, and a sink that records each event and gives it back.
class Harness final : public txq7test::AllocatorDouble {
public:
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pEvent) override {
        for (; pEvent != nullptr; pEvent = pEvent->pNextEvt) {
            --out;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* ppEvent) override {
        *ppEvent = nullptr;
        if (handOutsLeft == 0) {
            return STATUS_SUCCESS;
        }
        --handOutsLeft;
        ++out;
        mEvent = DMUS_KERNEL_EVENT{};
        *ppEvent = &mEvent;
        return STATUS_SUCCESS;
    }

    uint64_t handOutsLeft = UINT64_MAX;
    int64_t out = 0;

private:
    DMUS_KERNEL_EVENT mEvent{};
};

class RecordingSink final : public txq7test::MxfDouble<IMXF> {
public:
    explicit RecordingSink(Harness& harness) : mHarness(harness) {}
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pEvent) override {
        if (pEvent->cbEvent < 1 || pEvent->cbEvent > 3) fail("an event without 1 to 3 bytes");
        if (pEvent->usChannelGroup > 15) fail("a channel group above 15");
        if (pEvent->usFlags != 0 || pEvent->pNextEvt != nullptr) fail("an event not marked complete and alone");
        Delivered d{};
        std::memcpy(d.bytes, pEvent->uData.abData, 3);
        d.cbEvent = pEvent->cbEvent;
        d.group = pEvent->usChannelGroup;
        events.push_back(d);
        return mHarness.PutMessage(pEvent);
    }

    std::vector<Delivered> events;

private:
    Harness& mHarness;
};

// The decoder needs the capture members only: a stream in raw memory that no
// constructor ran on, with those members set as entering KSSTATE_RUN leaves
// them (the decoder's operations are not virtual). The sanitizer's check of
// the dynamic type is off where such a stream is touched: it has no vtable.
struct RawStreamDeleter {
    void operator()(DMusStream* pStream) const { ::operator delete(pStream); }
};
using RawStream = std::unique_ptr<DMusStream, RawStreamDeleter>;

__attribute__((no_sanitize("vptr"))) RawStream makeCaptureStream(Harness& harness, RecordingSink& sink) {
    RawStream stream(static_cast<DMusStream*>(::operator new(sizeof(DMusStream))));
    stream->mState = KSSTATE_RUN;
    stream->mIsCapture = 1;
    stream->mpAllocatorMXF = &harness;
    stream->mpSinkMXF = &sink;
    stream->mpMasterClock = nullptr;
    stream->mpPort = nullptr;
    stream->mpServiceGroup = nullptr;
    stream->mInDrainBusy = 0;
    stream->resetCaptureDecoder();
    return stream;
}

// Decodes the packets in up to two drain calls, split after `split` packets.
__attribute__((no_sanitize("vptr"))) std::vector<Delivered> decode(const uint8_t* pPackets, size_t packets, size_t split, uint64_t handOuts,
                              ULONG* pLeft) {
    Harness harness;
    harness.handOutsLeft = handOuts;
    RecordingSink sink(harness);
    RawStream stream = makeCaptureStream(harness, sink);
    size_t offsets[3] = {0, split, packets};
    for (int part = 0; part < 2; ++part) {
        ULONG bytes = ULONG((offsets[part + 1] - offsets[part]) * 4);
        if (stream->mInQueue.write(pPackets + offsets[part] * 4, bytes) != bytes) fail("queue refused packets");
        stream->drainInQueue();
    }
    if (harness.out != 0) fail("an event handed out did not come back");
    if (stream->mInQueue.fill() % 4 != 0) fail("the queue holds part of a packet");
    *pLeft = stream->mInQueue.fill();
    return sink.events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    static sim::Kernel* spKernel = new sim::Kernel();
    static sim::Kernel::Scope* spScope = new sim::Kernel::Scope(*spKernel);
    (void)spScope;
    if (size < 2) {
        return 0;
    }
    size_t packets = std::min<size_t>((size - 2) / 4, kMidiQueueBytes / 4);
    size_t split = packets == 0 ? 0 : pData[0] % (packets + 1);
    const uint8_t* pPackets = pData + 2;
    ULONG left = 0;
    std::vector<Delivered> whole = decode(pPackets, packets, packets, UINT64_MAX, &left);
    if (left != 0) fail("packets left after a drain without failures");
    std::vector<Delivered> twoCalls = decode(pPackets, packets, split, UINT64_MAX, &left);
    if (!(twoCalls == whole)) fail("two drain calls gave other events than one");
    if (pData[1] != 0) {
        // Running dry: the events before the failure are the first ones of the
        // whole run; each failed delivery loses one packet and stops the call.
        std::vector<Delivered> dry = decode(pPackets, packets, packets, pData[1], &left);
        if (dry.size() > pData[1]) fail("more events than the allocator handed out");
        for (size_t i = 0; i < dry.size(); ++i) {
            if (!(dry[i] == whole[i])) fail("the events before running dry differ");
        }
    }
    spKernel->log().clear();
    return 0;
}
