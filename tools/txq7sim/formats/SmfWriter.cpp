// The Standard MIDI File writer: format and division as given, each event's
// delta from its tick, running status between channel messages of one status.
#include "ToolAssert.h"

#include "ToolLimits.h"
#include "formats/Smf.h"

namespace txq7sim {

namespace {

// Appends the low `bytes` bytes of value, highest first, as the chunk sizes and header fields
// need. The test `i-- > 0` compares before it decrements, so the body sees i down to 0 without the
// unsigned counter wrapping inside the loop.
void putBigEndian(std::vector<uint8_t>& out, uint32_t value, uint32_t bytes) {
    for (uint32_t i = bytes; i-- > 0;) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

// Collects 7-bit groups from the low end, then writes them from the high end, setting bit 7 on all
// but the last. 200 splits into 0x48 and 0x01 and is written as 81 48.
void putVlq(std::vector<uint8_t>& out, uint32_t value) {
    TXQ7SIM_ASSERT(value <= kVlqValueMax);
    uint8_t groups[kVlqBytesMax];
    uint32_t count = 0;
    // A do-while, so that 0 still yields one group and is written as a single 00.
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count-- > 1) {
        out.push_back(groups[count] | 0x80);
    }
    out.push_back(groups[0]);
}

} // namespace

// Ticks are absolute and must not decrease from call to call, since mTick turns them into deltas.
// Nothing may follow an end-of-track event.
void SmfTrackWriter::add(uint64_t tick, SmfEventKind kind, uint8_t metaType, std::span<const uint8_t> bytes) {
    TXQ7SIM_ASSERT(tick >= mTick && !mEnded);
    putVlq(mBody, uint32_t(tick - mTick));
    mTick = tick;
    switch (kind) {
    case SmfEventKind::Channel: {
        TXQ7SIM_ASSERT(bytes.size() == 1 + channelDataBytes(bytes[0]));
        TXQ7SIM_ASSERT(bytes[0] >= 0x80 && bytes[0] < 0xF0);
        // A repeated status byte is left out: 90 3C 40 followed by 90 3C 00 stores only 3C 00 for
        // the second message.
        size_t from = bytes[0] == mRunningStatus ? 1 : 0;
        mBody.insert(mBody.end(), bytes.begin() + from, bytes.end());
        mRunningStatus = bytes[0];
        return;
    }
    case SmfEventKind::SysEx:
        TXQ7SIM_ASSERT(!bytes.empty() && bytes[0] == 0xF0);
        mBody.push_back(0xF0);
        // The length leaves out the leading F0, which is already written ahead of it; F0 7E 01 F7
        // becomes F0 03 7E 01 F7.
        putVlq(mBody, uint32_t(bytes.size() - 1));
        mBody.insert(mBody.end(), bytes.begin() + 1, bytes.end());
        break;
    case SmfEventKind::Escape:
        mBody.push_back(0xF7);
        putVlq(mBody, uint32_t(bytes.size()));
        mBody.insert(mBody.end(), bytes.begin(), bytes.end());
        break;
    case SmfEventKind::Meta:
        mBody.push_back(0xFF);
        mBody.push_back(metaType);
        putVlq(mBody, uint32_t(bytes.size()));
        mBody.insert(mBody.end(), bytes.begin(), bytes.end());
        // Remembered so that appendChunk does not add a second end-of-track event.
        mEnded = metaType == kMetaEndOfTrack;
        break;
    }
    mRunningStatus = 0; // the reader cancels running status after these, so must we
}

void SmfTrackWriter::add(const SmfEvent& event) { add(event.tick, event.kind, event.metaType, event.bytes); }

void SmfTrackWriter::appendChunk(std::vector<uint8_t>& out) const {
    const uint8_t endOfTrack[] = {0x00, 0xFF, kMetaEndOfTrack, 0x00};
    // The size goes out ahead of the body, so the four bytes of a supplied end-of-track event must
    // be counted here.
    const size_t bytes = mBody.size() + (mEnded ? 0 : sizeof endOfTrack);
    putBigEndian(out, 0x4D54726B, 4); // "MTrk"
    putBigEndian(out, uint32_t(bytes), 4);
    out.insert(out.end(), mBody.begin(), mBody.end());
    if (!mEnded) {
        out.insert(out.end(), std::begin(endOfTrack), std::end(endOfTrack));
    }
}

void appendSmfHeader(std::vector<uint8_t>& out, uint16_t format, uint32_t tracks, uint16_t division) {
    TXQ7SIM_ASSERT(tracks <= kSmfTracksMax && (format == 1 || tracks == 1));
    putBigEndian(out, 0x4D546864, 4); // "MThd"
    // The header's length: three fields of two bytes each.
    putBigEndian(out, 6, 4);
    putBigEndian(out, format, 2);
    putBigEndian(out, tracks, 2);
    putBigEndian(out, division, 2);
}

std::vector<uint8_t> writeSmf(const Smf& smf) {
    std::vector<uint8_t> out;
    appendSmfHeader(out, smf.format, uint32_t(smf.tracks.size()), smf.division);
    for (const SmfTrack& track : smf.tracks) {
        // A new writer per track, because delta times and running status start over in each chunk.
        SmfTrackWriter writer;
        for (const SmfEvent& event : track.events) {
            writer.add(event);
        }
        writer.appendChunk(out);
    }
    return out;
}

} // namespace txq7sim
