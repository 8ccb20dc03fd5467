// The outgoing MIDI core: the encoder alone with a sink that accepts, on
// the first bytes of the three corpora (bench/corpus: notes with running
// status and real-time bytes; dense controllers and pitch bends; SysEx of 1
// to 512 data bytes), in MIDI bytes and packets per
// second; then onMidiOut alone and the encoder feeding onMidiOut into the
// output queue, each with the array's spin lock taken per packet (the
// simulated kernel's lock). The queue is emptied between rounds, as the
// output pump would.
#include "bench/corpus/Corpus.h"
#include "midi/DmusStreamArray.h"
#include "midi/USBMidiEncoder.h"
#include "sim/kernel/Kernel.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Bytes per round: small enough that the packets of one round fit the queue.
constexpr size_t kRoundBytes = 8 * 1024;

const std::vector<UCHAR>& mix(int64_t which) {
    static const std::vector<UCHAR> mixes[3] = {
        txq7bench::makeCorpus(txq7bench::CorpusKind::Notes, kRoundBytes),
        txq7bench::makeCorpus(txq7bench::CorpusKind::Controllers, kRoundBytes),
        txq7bench::makeCorpus(txq7bench::CorpusKind::SysEx, kRoundBytes),
    };
    return mixes[which];
}

const char* mixName(int64_t which) { return txq7bench::corpusKindName(txq7bench::CorpusKind(which)); }

struct CountingSink {
    uint64_t packets = 0;
    static bool accept(PtMidiMsgData* pMsg) {
        ++reinterpret_cast<CountingSink*>(pMsg->pUSBMidiAdapter)->packets;
        return true;
    }
};

void BM_EncoderAlone(benchmark::State& state) {
    const std::vector<UCHAR>& bytes = mix(state.range(0));
    state.SetLabel(mixName(state.range(0)));
    CountingSink sink;
    USBMidiEncoder encoder{};
    encoder.init(reinterpret_cast<USBMidiAdapterBase*>(&sink), nullptr, &CountingSink::accept, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder.encode(bytes.data(), ULONG(bytes.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    state.counters["packets/s"] = benchmark::Counter(double(sink.packets), benchmark::Counter::kIsRate);
    // Per round, for turning callgrind's instructions per encode call into per packet.
    state.counters["packets/round"] = benchmark::Counter(double(sink.packets), benchmark::Counter::kAvgIterations);
    state.counters["ns/packet"] =
        benchmark::Counter(double(sink.packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncoderAlone)->DenseRange(0, 2);

// A render array over a queue of the benchmark's own, on a simulated kernel
// that the benchmark's thread calls directly (uncontended locks never block).
class RenderArray {
public:
    RenderArray() : mScope(mKernel) {
        mArray.init(false);
        mQueue = std::make_unique<MidiQueue>();
        mQueue->reset();
        mArray.mpOutQ = mQueue.get();
    }
    ~RenderArray() { mArray.mpOutQ = nullptr; }
    DmusStreamArray& array() { return mArray; }
    void drain() { mQueue->read(nullptr, mQueue->fill()); }

    static bool sink(PtMidiMsgData* pMsg) {
        return reinterpret_cast<RenderArray*>(pMsg->pUSBMidiAdapter)->mArray.onMidiOut(pMsg);
    }

private:
    sim::Kernel mKernel;
    sim::Kernel::Scope mScope;
    DmusStreamArray mArray;
    std::unique_ptr<MidiQueue> mQueue;
};

void BM_OnMidiOutAlone(benchmark::State& state) {
    RenderArray render;
    PtMidiMsgData msg{};
    msg.pDMusStream = reinterpret_cast<DMusStream*>(uintptr_t(0xA000));
    msg.cbPacket = 4;
    msg.kind = PacketKind::Normal;
    const UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x40};
    std::copy(packet, packet + 4, msg.abPacket);
    constexpr int kPerRound = 4096;
    for (auto _ : state) {
        for (int i = 0; i < kPerRound; ++i) {
            benchmark::DoNotOptimize(render.array().onMidiOut(&msg));
        }
        render.drain();
    }
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * kPerRound, benchmark::Counter::kIsRate);
    state.counters["ns/packet"] = benchmark::Counter(double(state.iterations()) * kPerRound,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OnMidiOutAlone);

void BM_EncoderIntoQueue(benchmark::State& state) {
    const std::vector<UCHAR>& bytes = mix(state.range(0));
    state.SetLabel(mixName(state.range(0)));
    RenderArray render;
    USBMidiEncoder encoder{};
    encoder.init(reinterpret_cast<USBMidiAdapterBase*>(&render), reinterpret_cast<DMusStream*>(uintptr_t(0xA000)),
                 &RenderArray::sink, 0);
    uint64_t packets = 0;
    for (auto _ : state) {
        const ULONG consumed = encoder.encode(bytes.data(), ULONG(bytes.size()));
        if (consumed != bytes.size()) {
            state.SkipWithError("the queue refused a packet");
            break;
        }
        packets += render.array().getOutQFill() / 4;
        render.drain();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["packets/round"] = benchmark::Counter(double(packets), benchmark::Counter::kAvgIterations);
    state.counters["ns/packet"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncoderIntoQueue)->DenseRange(0, 2);

} // namespace
