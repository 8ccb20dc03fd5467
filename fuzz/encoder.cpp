// Fuzz target for USBMidiEncoder: arbitrary MIDI bytes met by an arbitrary
// refusal pattern. Input layout: byte 0 the cable (low nibble) and the largest
// encode call (high nibble), bytes 1 to 8 a 64-bit pattern of which offered
// packets the sink refuses (used cyclically), the rest the MIDI bytes.
// Checks: a call never consumes more than it was offered, every packet is 4
// bytes on the right cable with a CIN that matches its content and zeros where
// the message leaves bytes unused, a refused packet is the next one offered,
// a refused call stops exactly before the byte that sends the refused packet,
// and the accepted packets equal those of one uninterrupted call and those of
// one call per byte.
#include "midi/USBMidiEncoder.h"
#include "tests/support/PacketCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Offer {
    uint8_t bytes[4];
    PacketKind kind;
    bool operator==(const Offer& o) const { return std::memcmp(bytes, o.bytes, 4) == 0 && kind == o.kind; }
};

struct Run {
    uint64_t refusals = 0; // bit n: refuse the n-th offer (mod 64)
    uint64_t offerCount = 0;
    unsigned cable = 0;
    std::vector<Offer> accepted;
    bool lastRefused = false;
    Offer lastOffer{};
};

void fail(const char* what) {
    std::fprintf(stderr, "encoder fuzz: %s\n", what);
    std::abort();
}

bool sink(PtMidiMsgData* pMsg) {
    Run& run = *reinterpret_cast<Run*>(pMsg->pUSBMidiAdapter);
    if (pMsg->cbPacket != 4) fail("packet is not 4 bytes");
    Offer offer;
    std::memcpy(offer.bytes, pMsg->abPacket, 4);
    offer.kind = pMsg->kind;
    if (const char* problem = txq7test::packetProblem(offer.bytes, offer.kind)) fail(problem);
    if ((offer.bytes[0] >> 4) != run.cable) fail("packet on the wrong cable");
    if (run.lastRefused && !(offer == run.lastOffer)) fail("retry after a refusal gave another packet");
    const bool refuse = (run.refusals >> (run.offerCount++ % 64)) & 1;
    run.lastRefused = refuse;
    run.lastOffer = offer;
    if (!refuse) run.accepted.push_back(offer);
    return !refuse;
}

void printPackets(const char* title, const std::vector<Offer>& packets) {
    std::fprintf(stderr, "%s:\n", title);
    for (const Offer& o : packets) {
        std::fprintf(stderr, "  %02X %02X %02X %02X kind %u\n", o.bytes[0], o.bytes[1], o.bytes[2], o.bytes[3],
                     unsigned(o.kind));
    }
}

// Offers the bytes in calls of at most chunkMax bytes, retrying what is
// refused. With pProducedAt it records, for each accepted packet, the index
// of the byte whose offer sent it (exact with calls of one byte and no
// refusals); with pStopsAt it checks that every refused call stopped exactly
// before the byte that sends the refused packet.
std::vector<Offer> encodeAll(const uint8_t* bytes, size_t count, unsigned cable, uint64_t refusals, size_t chunkMax,
                             std::vector<size_t>* pProducedAt = nullptr,
                             const std::vector<size_t>* pStopsAt = nullptr) {
    Run run;
    run.refusals = refusals;
    run.cable = cable;
    USBMidiEncoder encoder{};
    encoder.init(reinterpret_cast<USBMidiAdapterBase*>(&run), nullptr, &sink, cable);
    size_t offset = 0;
    uint64_t stalls = 0;
    while (offset < count) {
        const ULONG chunk = ULONG(count - offset < chunkMax ? count - offset : chunkMax);
        const size_t acceptedBefore = run.accepted.size();
        const ULONG consumed = encoder.encode(bytes + offset, chunk);
        if (consumed > chunk) fail("consumed more than offered");
        if (pProducedAt != nullptr) pProducedAt->resize(run.accepted.size(), offset);
        if (pStopsAt != nullptr && consumed < chunk) {
            if (run.accepted.size() >= pStopsAt->size()) fail("refused a packet that one call does not send");
            if (offset + consumed != (*pStopsAt)[run.accepted.size()]) fail("a refusal stopped at the wrong byte");
        }
        // Every refusal pattern but all ones lets a packet through within 64
        // offers. A call can send a packet and still consume nothing (a SysEx
        // closed by a status byte whose own packet is then refused).
        stalls = consumed == 0 && run.accepted.size() == acceptedBefore ? stalls + 1 : 0;
        if (stalls > 64) return run.accepted;
        offset += consumed;
    }
    return run.accepted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const unsigned cable = data[0] & 0x0F;
    const size_t chunkMax = 1 + (data[0] >> 4);
    uint64_t refusals = 0;
    std::memcpy(&refusals, data + 1, 8);
    if (refusals == ~uint64_t(0)) refusals = 0;
    const uint8_t* midi = data + 9;
    const size_t count = size - 9;

    const std::vector<Offer> expected = encodeAll(midi, count, cable, 0, count + 1);
    std::vector<size_t> producedAt;
    const std::vector<Offer> oneByOne = encodeAll(midi, count, cable, 0, 1, &producedAt);
    if (!(oneByOne == expected)) {
        printPackets("uninterrupted", expected);
        printPackets("one byte per call", oneByOne);
        fail("one byte per call changed what was sent");
    }
    const std::vector<Offer> got = encodeAll(midi, count, cable, refusals, chunkMax, nullptr, &producedAt);
    if (!(got == expected)) {
        printPackets("uninterrupted", expected);
        printPackets("with refusals", got);
        fail("refusals changed what was sent");
    }
    return 0;
}
