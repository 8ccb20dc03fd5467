// The stream object's two data paths, per USB-MIDI packet, on real
// DMusStreams (constructed, run and destroyed as the port does it) over a
// bare adapter whose pipes are closed, so nothing below the queues runs:
//   - render: PutMessage of a chain of 64 three-byte note-ons into a running
//     render stream, through the backlog, the pump, the encoder and
//     on_MIDI_SEND_MSG into the port's output queue, and the finished chain
//     back to the allocator; the allocator double recycles that chain as the
//     next input, so the figure holds the stream's work only (the queue is
//     emptied by a discarding read each round, the device's side); with the
//     output side idle, so every packet's kick runs the pump (which finds
//     the pipe closed), and with a transfer in flight for the whole round,
//     so every kick finds the output busy, as while a stream sends faster
//     than the bus takes it;
//   - capture: onUSBDataArrived of 64 note-on packets into a running capture
//     stream (queue, notify) and the port's PutMessage that decodes them,
//     takes an event per message from the allocator, stamps it and hands it
//     to the sink.
// The simulated kernel runs on the real clock; the allocator, clock and sink
// are the simple doubles of BenchDoubles.h. Callgrind instructions per
// packet: bench/instructions-per-packet.sh.
#include "adapter/USBMidiAdapterBase.h"
#include "dmus/DMusStream.h"
#include "sim/kernel/Kernel.h"
#include "tests/support/RealClockKernel.h"
#include "tests/support/StreamDoubles.h"
#include "tests/support/MxfDoubles.h"
#include "BenchDoubles.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr ULONG kChainPackets = 64;

// An allocator that keeps the chain it is handed back, whole, for the next
// round: the render benchmark's source of events.
class RecyclingAllocator final : public txq7test::AllocatorDouble {
public:
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pChain) override {
        ++handBacks;
        mpReturned = pChain;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* ppEvent) override {
        *ppEvent = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PDMUS_KERNEL_EVENT take() {
        PDMUS_KERNEL_EVENT pChain = mpReturned;
        mpReturned = nullptr;
        return pChain;
    }

    uint64_t handBacks = 0;

private:
    PDMUS_KERNEL_EVENT mpReturned = nullptr;
};

// The adapter as start leaves it, without a device: arrays with their
// queues, closed pipes, so registration starts no reads and the output pump
// submits nothing.
USBMidiAdapterBase* bareAdapter() {
    auto* pAdapter = static_cast<USBMidiAdapterBase*>(ExAllocatePool(NonPagedPool, sizeof(USBMidiAdapterBase)));
    pAdapter->initBase(nullptr);
    for (ULONG i = 0; i < kPortsMax; ++i) {
        pAdapter->mCaptureArrays[i].init(false);
        pAdapter->mRenderArrays[i].init(true);
    }
    pAdapter->mNumInCables = 0;
    pAdapter->mNumOutCables = kPortsMax;
    return pAdapter;
}

void run(DMusStream* pStream) {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) pStream->SetState(state);
}

// Argument: 1 with a transfer in flight, 0 with the output side idle.
void BM_RenderPutMessageToOutputQueue(benchmark::State& state) {
    const bool transferInFlight = state.range(0) != 0;
    state.SetLabel(transferInFlight ? "transfer in flight" : "output idle");
    txq7test::RealClockKernel kernel;
    USBMidiAdapterBase* pAdapter = bareAdapter();
    RecyclingAllocator allocator;
    CountingClock clock;
    txq7test::NotifyCountingPort port;
    auto* pStream = new DMusStream(nullptr, pAdapter, 0, 0, FALSE, &allocator, &port, &clock);
    pStream->AddRef();
    run(pStream);
    std::vector<DMUS_KERNEL_EVENT> events(kChainPackets);
    for (ULONG i = 0; i < kChainPackets; ++i) {
        events[i] = DMUS_KERNEL_EVENT{};
        events[i].cbEvent = 3;
        events[i].uData.abData[0] = 0x90;
        events[i].uData.abData[1] = UCHAR(i & 0x7F);
        events[i].uData.abData[2] = 0x40;
        events[i].pNextEvt = (i + 1 < kChainPackets) ? &events[i + 1] : nullptr;
    }
    allocator.PutMessage(&events[0]);
    MidiQueue& queue = *pAdapter->mRenderArrays[0].mpOutQ;
    if (transferInFlight) {
        pAdapter->addOutBusy(); // the unit a transfer at the bus holds
    }
    for (auto _ : state) {
        pStream->PutMessage(allocator.take());
        queue.read(nullptr, queue.fill());
    }
    if (transferInFlight) {
        pAdapter->dropOutBusy();
    }
    if (allocator.handBacks != uint64_t(state.iterations()) + 1) {
        state.SkipWithError("a chain did not come back whole in one call");
    }
    const double packets = double(state.iterations()) * kChainPackets;
    state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["ns/packet"] =
        benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    pStream->Release();
    allocator.take();
    pAdapter->release();
}

void BM_CaptureUsbDataToSink(benchmark::State& state) {
    txq7test::RealClockKernel kernel;
    USBMidiAdapterBase* pAdapter = bareAdapter();
    FreeListAllocator allocator;
    CountingClock clock;
    CountingSink sink(&allocator);
    txq7test::NotifyCountingPort port;
    auto* pStream = new DMusStream(nullptr, pAdapter, 0, 0, TRUE, &allocator, &port, &clock);
    pStream->AddRef();
    pStream->ConnectOutput(&sink);
    run(pStream);
    std::vector<UCHAR> packets;
    for (ULONG i = 0; i < kChainPackets; ++i) {
        const UCHAR packet[4] = {0x09, UCHAR(0x90 | (i & 0x0F)), UCHAR(i & 0x7F), 0x40};
        packets.insert(packets.end(), packet, packet + 4);
    }
    for (auto _ : state) {
        pStream->onUSBDataArrived(packets.data(), ULONG(packets.size()));
        pStream->PutMessage(nullptr);
    }
    if (sink.events != uint64_t(state.iterations()) * kChainPackets) {
        state.SkipWithError("an event was lost");
    }
    const double total = double(state.iterations()) * kChainPackets;
    state.counters["packets/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["ns/packet"] =
        benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    pStream->DisconnectOutput(nullptr);
    pStream->Release();
    pAdapter->release();
}

} // namespace

BENCHMARK(BM_RenderPutMessageToOutputQueue)->Arg(0)->Arg(1);
BENCHMARK(BM_CaptureUsbDataToSink);
