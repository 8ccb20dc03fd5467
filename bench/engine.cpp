// The transfer engine's hot loops, per USB-MIDI packet:
//   - the input split: one received buffer split into runs by cable and
//     handed to the capture arrays, each with one running capture stream
//     (its queue is emptied between rounds), for a full-speed 64-byte read
//     and a 4096-byte one, with every packet on one cable, runs of four, and
//     the cables taking turns packet by packet;
//   - the pump's gathering of one 4096-byte transfer from the eight render
//     queues, all cables busy or one alone.
// The arrays' spin locks are the simulated kernel's, on the real clock, so
// the input figures include the simulation's lock bookkeeping per run.
// Callgrind instructions per packet: bench/instructions-per-packet.sh.
#include "adapter/InputSplit.h"
#include "adapter/OutputGather.h"
#include "dmus/DMusStream.h"
#include "midi/DmusStreamArray.h"
#include "sim/kernel/Kernel.h"
#include "tests/support/RealClockKernel.h"
#include "tests/support/StreamDoubles.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

std::vector<UCHAR> packetsWithRuns(ULONG bytes, ULONG runPackets) {
    std::vector<UCHAR> data(bytes);
    for (ULONG i = 0; i < bytes / 4; ++i) {
        const ULONG cable = runPackets == 0 ? 0 : (i / runPackets) % kPortsMax;
        data[4 * i] = UCHAR((cable << 4) | 0x9);
        data[4 * i + 1] = 0x90;
        data[4 * i + 2] = UCHAR(i & 0x7F);
        data[4 * i + 3] = 0x40;
    }
    return data;
}

// Arguments: read bytes, packets per run (0: one cable throughout).
void BM_InputSplit(benchmark::State& state) {
    txq7test::RealClockKernel kernel;
    const ULONG bytes = ULONG(state.range(0));
    const std::vector<UCHAR> data = packetsWithRuns(bytes, ULONG(state.range(1)));
    std::vector<DmusStreamArray> arrays(kPortsMax);
    std::vector<txq7test::TestStreamPtr> streams;
    for (ULONG port = 0; port < kPortsMax; ++port) {
        arrays[port].init(false);
        streams.push_back(txq7test::makeTestStream(true, nullptr));
        streams.back()->mPortIndex = port;
        streams.back()->mpServiceGroup = nullptr; // no port to notify
        arrays[port].addStream(streams.back().get());
    }
    ULONG delivered = 0;
    for (auto _ : state) {
        delivered += splitInputByCable(data.data(), bytes, arrays.data());
        if (streams[0]->mInQueue.fill() > kMidiQueueBytes / 2) {
            state.PauseTiming();
            for (auto& pStream : streams) {
                pStream->mInQueue.read(nullptr, pStream->mInQueue.fill());
            }
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(delivered);
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations()) * (bytes / 4), benchmark::Counter::kIsRate);
    state.counters["ns/packet"] = benchmark::Counter(double(state.iterations()) * (bytes / 4),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InputSplit)
    ->Args({64, 0})
    ->Args({64, 4})
    ->Args({64, 1})
    ->Args({4096, 0})
    ->Args({4096, 4})
    ->Args({4096, 1});

// Argument: cables with packets queued (1 or 8).
void BM_PumpGather(benchmark::State& state) {
    txq7test::RealClockKernel kernel;
    const ULONG cables = ULONG(state.range(0));
    std::vector<DmusStreamArray> arrays(kPortsMax);
    for (DmusStreamArray& array : arrays) {
        array.init(true);
    }
    std::vector<UCHAR> buffer(kTransferBytesMax);
    const std::vector<UCHAR> refill = packetsWithRuns(kTransferBytesMax, 0);
    ULONG gathered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (ULONG i = 0; i < cables; ++i) {
            arrays[i].mpOutQ->write(refill.data(), kTransferBytesMax / cables);
        }
        state.ResumeTiming();
        gathered += gatherRenderPackets(arrays.data(), buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations()) * (kTransferBytesMax / 4), benchmark::Counter::kIsRate);
    state.counters["ns/packet"] = benchmark::Counter(double(state.iterations()) * (kTransferBytesMax / 4),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (DmusStreamArray& array : arrays) {
        array.freeOutQ();
    }
    benchmark::DoNotOptimize(gathered);
}
BENCHMARK(BM_PumpGather)->Arg(1)->Arg(8);

} // namespace
