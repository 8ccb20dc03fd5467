// The time each event of a play was due and the times it reached the points
// a run can see: the bulk OUT wire, the capture pin (loopback) and the 5-pin
// port (din). Plain data, one sample per event per port, so that anything
// showing the figures (the report, a histogram) reads the same samples.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace txq7sim {

// A time not known: the point was not reached, or the run cannot see it.
inline constexpr int64_t kNoTimeNs = std::numeric_limits<int64_t>::min();

// Events later than this, due to the last point followed, are counted apart.
inline constexpr int64_t kLateNs = 10'000'000;

// One event, as the machine's clock (nanoseconds) saw it.
struct LatencySample {
    uint64_t event = 0;           // its place in the play's schedule, from 0
    int64_t dueNs = 0;            // the run's start plus the event's time in the song or stream
    int64_t wireNs = kNoTimeNs;   // the bulk OUT transfer holding its last packet completed
    int64_t captureNs = kNoTimeNs; // loopback: the capture pin's time stamp of its last byte back
    int64_t dinNs = kNoTimeNs;    // din: its last byte had left the cable's 5-pin port
};

// A sending port's events in the order sent.
struct PortLatencySamples {
    uint32_t port = 1;  // 1-based
    uint32_t cable = 0; // the USB-MIDI cable its packets go on
    // Why a point has no times on this port ("" when it is followed): the
    // model does not have it, or the matching lost its place.
    std::string wireUnfollowed;
    std::string captureUnfollowed;
    std::string dinUnfollowed;
    uint64_t withoutPacket = 0; // events no packet carried a byte of (bytes the encoder drops)
    std::vector<LatencySample> samples;
};

struct LatencySamples {
    bool recorded = false; // a play: inject and runs that sent nothing have none
    std::vector<PortLatencySamples> ports;
};

} // namespace txq7sim
