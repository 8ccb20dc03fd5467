// The capture decoder's throughput: packets queued in a capture stream's
// mInQueue and drained into events (DMusStream::drainInQueue), in packets per
// second, for three kinds of input: channel messages (one packet per
// message), single bytes (CIN F, a device that sends MIDI byte by byte, with
// running status) and SysEx (three bytes per packet), then the packets the
// encoder makes of the three corpora (bench/corpus). Each iteration queues a
// batch of packets and drains it, so the figures include the queue's write
// and read. The allocator, clock and sink are minimal doubles: a free list of
// events, a counter, and a sink that gives every event straight back.
//
// Instructions per packet (steadier than times across machines):
// bench/instructions-per-packet.sh.
#include "bench/corpus/Corpus.h"
#include "dmus/DMusStream.h"
#include "midi/USBMidiEncoder.h"
#include "tests/support/StreamDoubles.h"
#include "BenchDoubles.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr ULONG kBatchPackets = 1024;
static_assert(kBatchPackets * kMidiPacketBytes <= kMidiQueueBytes, "a batch fits the input queue");

// A capture stream with the decoder's members set as construction and
// SetState(KSSTATE_RUN) set them (the shared raw-memory double): only the
// decoder runs, so no constructor or destructor is needed.
txq7test::TestStreamPtr benchStream(IAllocatorMXF* pAllocator, IMXF* pSink, IMasterClock* pClock) {
    txq7test::TestStreamPtr stream = txq7test::makeTestStream(true, nullptr);
    stream->mpAllocatorMXF = pAllocator;
    stream->mpSinkMXF = pSink;
    stream->mpMasterClock = pClock;
    stream->mpServiceGroup = nullptr;
    return stream;
}

std::vector<UCHAR> channelPackets() {
    std::vector<UCHAR> bytes;
    for (ULONG i = 0; i < kBatchPackets; ++i) {
        UCHAR packet[4] = {0x09, UCHAR(0x90 | (i & 0x0F)), UCHAR(i & 0x7F), 0x40};
        bytes.insert(bytes.end(), packet, packet + 4);
    }
    return bytes;
}

// Note-ons under running status, one byte per packet: 90 k v k v ...
std::vector<UCHAR> singleBytePackets() {
    std::vector<UCHAR> bytes;
    for (ULONG i = 0; i < kBatchPackets; ++i) {
        UCHAR b = (i == 0) ? 0x90 : UCHAR(i & 0x7F);
        UCHAR packet[4] = {0x0F, b, 0x00, 0x00};
        bytes.insert(bytes.end(), packet, packet + 4);
    }
    return bytes;
}

// One long SysEx: a start, continuation packets, and an end.
std::vector<UCHAR> sysExPackets() {
    std::vector<UCHAR> bytes;
    for (ULONG i = 0; i < kBatchPackets; ++i) {
        UCHAR packet[4] = {0x04, UCHAR(i & 0x7F), 0x11, 0x22};
        if (i == 0) {
            packet[1] = 0xF0;
        } else if (i == kBatchPackets - 1) {
            packet[0] = 0x07;
            packet[3] = 0xF7;
        }
        bytes.insert(bytes.end(), packet, packet + 4);
    }
    return bytes;
}

// The first kBatchPackets packets the render encoder makes of a corpus.
std::vector<UCHAR> corpusPackets(txq7bench::CorpusKind kind) {
    static std::vector<UCHAR> sPackets;
    sPackets.clear();
    USBMidiEncoder encoder{};
    encoder.init(nullptr, nullptr,
                 [](PtMidiMsgData* pMsg) {
                     if (sPackets.size() < kBatchPackets * kMidiPacketBytes) {
                         sPackets.insert(sPackets.end(), pMsg->abPacket, pMsg->abPacket + kMidiPacketBytes);
                     }
                     return true;
                 },
                 0);
    // Enough bytes for a batch of packets of any corpus: a SysEx packet
    // carries three bytes, the others at most three.
    const std::vector<uint8_t> bytes = txq7bench::makeCorpus(kind, 8 * kBatchPackets * kMidiPacketBytes);
    encoder.encode(bytes.data(), ULONG(bytes.size()));
    return sPackets;
}

void runDecoder(benchmark::State& state, const std::vector<UCHAR>& batch) {
    if (batch.size() != kBatchPackets * kMidiPacketBytes) {
        state.SkipWithError("the batch is not a whole batch of packets");
        return;
    }
    FreeListAllocator allocator;
    CountingClock clock;
    CountingSink sink(&allocator);
    auto stream = benchStream(&allocator, &sink, &clock);
    for (auto _ : state) {
        stream->mInQueue.write(batch.data(), ULONG(batch.size()));
        stream->drainInQueue();
    }
    if (stream->mInQueue.fill() != 0) {
        state.SkipWithError("the decoder left packets queued");
    }
    double packets = double(state.iterations()) * kBatchPackets;
    state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["events"] = double(sink.events);
}

void BM_DecodeChannelMessages(benchmark::State& state) { runDecoder(state, channelPackets()); }
void BM_DecodeSingleBytes(benchmark::State& state) { runDecoder(state, singleBytePackets()); }
void BM_DecodeSysEx(benchmark::State& state) { runDecoder(state, sysExPackets()); }

void BM_DecodeCorpus(benchmark::State& state, txq7bench::CorpusKind kind) { runDecoder(state, corpusPackets(kind)); }

BENCHMARK(BM_DecodeChannelMessages);
BENCHMARK(BM_DecodeSingleBytes);
BENCHMARK(BM_DecodeSysEx);
BENCHMARK_CAPTURE(BM_DecodeCorpus, notes, txq7bench::CorpusKind::Notes);
BENCHMARK_CAPTURE(BM_DecodeCorpus, controllers, txq7bench::CorpusKind::Controllers);
BENCHMARK_CAPTURE(BM_DecodeCorpus, sysex, txq7bench::CorpusKind::SysEx);

} // namespace
