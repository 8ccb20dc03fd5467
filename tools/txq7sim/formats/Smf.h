// Standard MIDI Files (formats 0 and 1) in memory, with a reader that treats
// the file as hostile input and a writer that produces what the reader reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace txq7sim {

enum class SmfEventKind : uint8_t {
    Channel, // a channel voice message, status byte included
    SysEx,   // an F0 event: F0 and the bytes that follow it on the wire
    Escape,  // an F7 event: bytes sent as they are (a SysEx continuation, real-time bytes)
    Meta,    // an FF event: metaType and its data, never sent
};

inline constexpr uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr uint8_t kMetaTempo = 0x51;
inline constexpr uint8_t kMetaTrackName = 0x03;

struct SmfEvent {
    uint64_t tick = 0;   // absolute, in the file's ticks
    int64_t timeNs = 0;  // from the tempo map; set by the reader and by assignTimes
    SmfEventKind kind = SmfEventKind::Channel;
    uint8_t metaType = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const SmfEvent&) const = default;
};

struct SmfTrack {
    std::vector<SmfEvent> events; // in tick order

    bool operator==(const SmfTrack&) const = default;
};

struct Smf {
    uint16_t format = 1;
    // Ticks per quarter note when the top bit is clear; otherwise SMPTE: the
    // high byte is minus the frames per second, the low byte ticks per frame.
    uint16_t division = 480;
    std::vector<SmfTrack> tracks;

    bool operator==(const Smf&) const = default;
};

// Reads file into smf and gives every event its time. On any fault (a
// truncated file, a chunk or event that reaches past its end, a variable-length
// quantity over 4 bytes, more tracks promised than held, limits exceeded)
// returns false with one line in error saying what and where.
bool readSmf(std::span<const uint8_t> file, Smf& smf, std::string& error);

// Writes smf as a file: running status between channel messages of one
// status, End of Track added where a track lacks it. Events must be in tick
// order and well formed (checked by assertion).
std::vector<uint8_t> writeSmf(const Smf& smf);

// One track's chunk, written as its events come (in tick order): a long
// recording keeps its encoded bytes, not its events.
class SmfTrackWriter {
public:
    void add(uint64_t tick, SmfEventKind kind, uint8_t metaType, std::span<const uint8_t> bytes);
    void add(const SmfEvent& event);
    uint64_t tick() const { return mTick; } // of the last event
    // The MTrk chunk, End of Track added where the track lacks it.
    void appendChunk(std::vector<uint8_t>& out) const;

private:
    std::vector<uint8_t> mBody;
    uint64_t mTick = 0;
    uint8_t mRunningStatus = 0;
    bool mEnded = false;
};

// The MThd chunk.
void appendSmfHeader(std::vector<uint8_t>& out, uint16_t format, uint32_t tracks, uint16_t division);

// Sets every event's timeNs from the tempo events of all tracks. Fails when
// the division is invalid or the song lasts longer than kSongNsMax.
bool assignTimes(Smf& smf, std::string& error);

// The data bytes a channel message with this status carries (1 or 2).
uint32_t channelDataBytes(uint8_t status);

} // namespace txq7sim
