// One seeded soak run of the whole system: a random device shape in
// loopback, a render and a capture pin on every port, random traffic on
// every render port (notes under running status, SysEx of random length,
// real-time bytes between messages), and in about half the runs a random
// fault plan on the bulk endpoints (failures, transfers that never complete
// until cancelled, delays, inline completions, short and odd-length reads,
// stray cables 8 to 15, unplug mid-stream). Then the checks: the verifier and
// the event accounting always; and, in a run where no fault fired, per port
// with both directions, that the capture pin received exactly the MIDI bytes
// the render pin was given (with running status written out, as the decoder
// gives each message its status).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PortMap.h"

namespace txq7sim {

struct SoakOutcome {
    bool passed = true;
    std::string failure;     // the first check that failed, in one line
    std::string deviceShape; // "3 out x 2 in, 64-byte packets", for the summary
    uint64_t eventsSent = 0;
    std::map<std::string, uint64_t> faultHits; // per fault site, "BulkIn.Truncate"
};

// The traffic of one run, ports 1..ports, in time order.
std::vector<ScheduledEvent> soakTraffic(std::mt19937_64& random, uint32_t ports, int64_t spanNs);

// The bytes a port's capture pin should receive for what was sent on the
// port: the sent bytes in order, with every channel message's status written
// out.
std::vector<uint8_t> expectedLoopback(const std::vector<ScheduledEvent>& events, uint32_t port);

SoakOutcome soakOnce(uint64_t seed);

} // namespace txq7sim
