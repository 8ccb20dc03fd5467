// What the capture pins received during a run, and its two outputs: JSON
// lines for `--events` and a Standard MIDI File with one track per port for
// `--record`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/Smf.h"

namespace txq7sim {

// One DirectMusic event a capture pin handed to its sink.
struct CapturedEvent {
    uint32_t port = 1;   // 1-based
    int64_t timeNs = 0;  // the event's time stamp
    uint32_t group = 1;  // the channel group
    std::vector<uint8_t> bytes; // the first cbEvent bytes

    bool operator==(const CapturedEvent&) const = default;
};

// {"port": 1, "t_ns": 1000, "group": 1, "bytes": "903c64"} and a line end.
std::string formatEventLine(const CapturedEvent& event);
std::string formatEventLines(std::span<const CapturedEvent> events);

// Ticks of the recorded file: 120 beats per minute at 5000 ticks per quarter,
// so one tick is 100 microseconds.
inline constexpr uint16_t kRecordTicksPerQuarter = 5000;
inline constexpr uint32_t kRecordTempoUs = 500000;
inline constexpr int64_t kRecordTickNs = 100000;
static_assert(int64_t(kRecordTempoUs) * 1000 / kRecordTicksPerQuarter == kRecordTickNs);

// Track n holds what port n+1 received (ports 1..portCount), named "Port n+1".
// Channel messages become channel events; SysEx pieces become an F0 event and
// F7 continuations; anything else (real-time and system common bytes, stray
// data) becomes an F7 escape, so the file holds every byte received.
Smf recordedSmf(std::span<const CapturedEvent> events, uint32_t portCount);

} // namespace txq7sim
