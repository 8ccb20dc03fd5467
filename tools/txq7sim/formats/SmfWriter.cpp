// The Standard MIDI File writer: format and division as given, each event's
// delta from its tick, running status between channel messages of one status.
#include "ToolAssert.h"

#include "ToolLimits.h"
#include "formats/Smf.h"

namespace txq7sim {

namespace {

void putBigEndian(std::vector<uint8_t>& out, uint32_t value, uint32_t bytes) {
    for (uint32_t i = bytes; i-- > 0;) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

void putVlq(std::vector<uint8_t>& out, uint32_t value) {
    TXQ7SIM_ASSERT(value <= kVlqValueMax);
    uint8_t groups[kVlqBytesMax];
    uint32_t count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count-- > 1) {
        out.push_back(groups[count] | 0x80);
    }
    out.push_back(groups[0]);
}

void putEvent(std::vector<uint8_t>& out, const SmfEvent& event, uint8_t& runningStatus) {
    switch (event.kind) {
    case SmfEventKind::Channel: {
        TXQ7SIM_ASSERT(event.bytes.size() == 1 + channelDataBytes(event.bytes[0]));
        TXQ7SIM_ASSERT(event.bytes[0] >= 0x80 && event.bytes[0] < 0xF0);
        size_t from = event.bytes[0] == runningStatus ? 1 : 0;
        out.insert(out.end(), event.bytes.begin() + from, event.bytes.end());
        runningStatus = event.bytes[0];
        return;
    }
    case SmfEventKind::SysEx:
        TXQ7SIM_ASSERT(!event.bytes.empty() && event.bytes[0] == 0xF0);
        out.push_back(0xF0);
        putVlq(out, uint32_t(event.bytes.size() - 1));
        out.insert(out.end(), event.bytes.begin() + 1, event.bytes.end());
        break;
    case SmfEventKind::Escape:
        out.push_back(0xF7);
        putVlq(out, uint32_t(event.bytes.size()));
        out.insert(out.end(), event.bytes.begin(), event.bytes.end());
        break;
    case SmfEventKind::Meta:
        out.push_back(0xFF);
        out.push_back(event.metaType);
        putVlq(out, uint32_t(event.bytes.size()));
        out.insert(out.end(), event.bytes.begin(), event.bytes.end());
        break;
    }
    runningStatus = 0; // the reader cancels running status after these, so must we
}

void putTrack(std::vector<uint8_t>& out, const SmfTrack& track) {
    std::vector<uint8_t> body;
    uint64_t tick = 0;
    uint8_t runningStatus = 0;
    bool ended = false;
    for (const SmfEvent& event : track.events) {
        TXQ7SIM_ASSERT(event.tick >= tick && !ended);
        putVlq(body, uint32_t(event.tick - tick));
        tick = event.tick;
        putEvent(body, event, runningStatus);
        ended = event.kind == SmfEventKind::Meta && event.metaType == kMetaEndOfTrack;
    }
    if (!ended) {
        const uint8_t endOfTrack[] = {0x00, 0xFF, kMetaEndOfTrack, 0x00};
        body.insert(body.end(), std::begin(endOfTrack), std::end(endOfTrack));
    }
    putBigEndian(out, 0x4D54726B, 4); // "MTrk"
    putBigEndian(out, uint32_t(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
}

} // namespace

std::vector<uint8_t> writeSmf(const Smf& smf) {
    TXQ7SIM_ASSERT(smf.tracks.size() <= kSmfTracksMax && (smf.format == 1 || smf.tracks.size() == 1));
    std::vector<uint8_t> out;
    putBigEndian(out, 0x4D546864, 4); // "MThd"
    putBigEndian(out, 6, 4);
    putBigEndian(out, smf.format, 2);
    putBigEndian(out, uint32_t(smf.tracks.size()), 2);
    putBigEndian(out, smf.division, 2);
    for (const SmfTrack& track : smf.tracks) {
        putTrack(out, track);
    }
    return out;
}

} // namespace txq7sim
