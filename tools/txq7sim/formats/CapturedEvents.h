// What the capture pins received during a run, and its two outputs: JSON
// lines for `--events` and a Standard MIDI File with one track per port for
// `--record`. Both take messages as an application reads them (see
// formats/MidiMessages.h: a SysEx whole, not in the pieces the driver
// delivers it in).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/Smf.h"

namespace txq7sim {

// One DirectMusic event a capture pin handed to its sink, or one message
// joined from such events.
struct CapturedEvent {
    uint32_t port = 1;   // 1-based
    int64_t timeNs = 0;  // the event's time stamp
    uint32_t group = 1;  // the channel group the driver gave it
    std::vector<uint8_t> bytes; // the first cbEvent bytes
    uint32_t cable = 0;  // the USB-MIDI cable it came in on

    bool operator==(const CapturedEvent&) const = default;
};

// {"port": 1, "t_ns": 1000, "cable": 0, "group": 1, "channel": 1, "bytes": "903c64"}
// and a line end; "channel" (1 to 16) is null for a message that is not a
// channel message.
std::string formatEventLine(const CapturedEvent& event);
std::string formatEventLines(std::span<const CapturedEvent> events);

// Ticks of the recorded file: 120 beats per minute at 5000 ticks per quarter,
// so one tick is 100 microseconds.
inline constexpr uint16_t kRecordTicksPerQuarter = 5000;
inline constexpr uint32_t kRecordTempoUs = 500000;
inline constexpr int64_t kRecordTickNs = 100000;
static_assert(int64_t(kRecordTempoUs) * 1000 / kRecordTicksPerQuarter == kRecordTickNs);

// The recorded file, built as the messages come. Track n holds what port
// n+1 received (ports 1..portCount), named "Port n+1". A channel message
// becomes a channel event, a whole SysEx an F0 event; anything else (real-time
// and system common messages, a SysEx cut off, stray data) becomes an F7
// escape, so the file holds every byte received. Each track keeps only its
// encoded bytes.
class RecordedSong {
public:
    explicit RecordedSong(uint32_t portCount);
    // A port's messages come in time order.
    void add(const CapturedEvent& message);
    std::vector<uint8_t> file() const;

private:
    std::vector<SmfTrackWriter> mTracks;
};

} // namespace txq7sim
