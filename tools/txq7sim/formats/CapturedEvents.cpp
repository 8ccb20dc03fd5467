/*
 * Turns received MIDI messages into text lines or into a multi-track MIDI file. The text path
 * formats each event by itself and keeps no state. The recording path sorts each message by its
 * bytes into an event kind, rounds its time to a tick and encodes it at once into the track of its
 * port; file() then puts the header and the finished tracks together.
 */
#include "formats/CapturedEvents.h"

#include <algorithm>
#include <cstdio>

#include "ToolAssert.h"
#include "formats/MidiMessages.h"

namespace txq7sim {

std::string formatEventLine(const CapturedEvent& event) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(event.bytes.size() * 2);
    for (uint8_t byte : event.bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    const uint8_t status = event.bytes.empty() ? 0 : event.bytes[0];
    char channel[8] = "null";
    if (status >= 0x80 && status < 0xF0) {
        std::snprintf(channel, sizeof channel, "%u", (status & 15u) + 1);
    }
    // Only the fields of bounded length go through the fixed buffer. The hex is joined on
    // afterwards, as a SysEx can be of any length.
    char head[160];
    std::snprintf(head, sizeof head,
                  "{\"port\": %u, \"t_ns\": %lld, \"cable\": %u, \"group\": %u, \"channel\": %s, \"bytes\": \"",
                  event.port, static_cast<long long>(event.timeNs), event.cable, event.group, channel);
    return head + hex + "\"}\n";
}

std::string formatEventLines(std::span<const CapturedEvent> events) {
    std::string text;
    for (const CapturedEvent& event : events) {
        text += formatEventLine(event);
    }
    return text;
}

namespace {

SmfEventKind recordedKind(std::span<const uint8_t> bytes) {
    // Needs at least one byte, which RecordedSong::add ensures.
    const uint8_t first = bytes[0];
    if (isWholeSysEx(bytes)) {
        return SmfEventKind::SysEx;
    }
    // The length must match the status exactly: 90 3c 64 is a channel event, while 90 3c alone
    // becomes an escape.
    if (first >= 0x80 && first < 0xF0 && bytes.size() == 1 + channelDataBytes(first) &&
        std::all_of(bytes.begin() + 1, bytes.end(), [](uint8_t b) { return b < 0x80; })) {
        return SmfEventKind::Channel;
    }
    return SmfEventKind::Escape;
}

// Adding half a tick rounds to the nearest: 149999 ns gives tick 1, 150000 ns tick 2. Times below
// zero go to tick 0.
uint64_t recordTick(int64_t timeNs) { return uint64_t(std::max<int64_t>(timeNs, 0) + kRecordTickNs / 2) / kRecordTickNs; }

} // namespace

RecordedSong::RecordedSong(uint32_t portCount) : mTracks(portCount) {
    // The tempo as three bytes, high byte first: 500000 is 07 a1 20. It goes in the first track
    // only, which in a format 1 file holds the tempo for all.
    const uint8_t tempo[] = {uint8_t(kRecordTempoUs >> 16), uint8_t(kRecordTempoUs >> 8), uint8_t(kRecordTempoUs)};
    for (uint32_t port = 1; port <= portCount; ++port) {
        if (port == 1) {
            mTracks[0].add(0, SmfEventKind::Meta, kMetaTempo, tempo);
        }
        const std::string name = "Port " + std::to_string(port);
        mTracks[port - 1].add(0, SmfEventKind::Meta, kMetaTrackName,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
}

void RecordedSong::add(const CapturedEvent& message) {
    TXQ7SIM_ASSERT(message.port >= 1 && message.port <= mTracks.size());
    if (!message.bytes.empty()) {
        // A stamp a little behind the last one (another processor's clock read
        // in real time) goes at the last one's tick.
        SmfTrackWriter& track = mTracks[message.port - 1];
        track.add(std::max(recordTick(message.timeNs), track.tick()), recordedKind(message.bytes), 0, message.bytes);
    }
}

std::vector<uint8_t> RecordedSong::file() const {
    std::vector<uint8_t> out;
    appendSmfHeader(out, 1, uint32_t(mTracks.size()), kRecordTicksPerQuarter);
    for (const SmfTrackWriter& track : mTracks) {
        track.appendChunk(out);
    }
    return out;
}

} // namespace txq7sim
