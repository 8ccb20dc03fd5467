// The latency samples of a play as the report shows them: per port and per
// point followed (wire, capture, 5-pin port), the 50th and 99th percentile
// and the largest delay after due, and the events later than 10 ms.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "report/Latency.h"

namespace txq7sim {

struct LatencyStats {
    std::string unfollowed; // why this point has no times here; "" when followed
    uint64_t count = 0;     // events with a time at this point
    uint64_t missing = 0;   // events without one, though the point is followed
    // Nearest rank over the delays (time minus due): the smallest delay
    // that at least p percent of the events have; 0 when count is 0.
    int64_t p50Ns = 0;
    int64_t p99Ns = 0;
    int64_t maxNs = 0;
    int64_t lastNs = 0;     // the delay of the last event with a time: how far behind the point ended
    uint64_t late = 0;      // events with a delay over kLateNs
};

struct PortLatency {
    uint32_t port = 1;
    uint32_t cable = 0;
    uint64_t events = 0;
    uint64_t withoutPacket = 0;
    LatencyStats wire;
    LatencyStats capture;
    LatencyStats din;
};

std::vector<PortLatency> summariseLatency(const LatencySamples& samples);

// The report's latency table, its notes and, under din, the 5-pin lines;
// empty when no samples were recorded.
std::string formatLatencyText(const LatencySamples& samples);

// The "latency" member of --report-json: null when none were recorded.
nlohmann::ordered_json latencyJson(const LatencySamples& samples);

} // namespace txq7sim
