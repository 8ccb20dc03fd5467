// MidiQueue throughput: 4-byte packets written and read one at a time (how
// the output queue is used), and whole 4096-byte transfers (how an input
// queue fills), in bytes per second.
#include "midi/MidiQueue.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

std::unique_ptr<MidiQueue> freshQueue() {
    auto q = std::make_unique<MidiQueue>();
    q->reset();
    return q;
}

void BM_QueuePacketWriteRead(benchmark::State& state) {
    auto q = freshQueue();
    const UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x40};
    UCHAR out[4];
    // Keep the queue half full so both sides work across the ring's end.
    std::vector<UCHAR> half(kMidiQueueBytes / 2);
    q->write(half.data(), ULONG(half.size()));
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) {
            q->write(packet, 4);
            q->read(out, 4);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 4);
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * 256, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuePacketWriteRead);

void BM_QueueTransferWriteRead(benchmark::State& state) {
    auto q = freshQueue();
    std::vector<UCHAR> in(4096, 0x5A), out(4096);
    for (auto _ : state) {
        q->write(in.data(), 4096);
        q->read(out.data(), 4096);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_QueueTransferWriteRead);

} // namespace
