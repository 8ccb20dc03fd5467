// What probe prints: the cable counts and pipes the driver found, each port's
// subdevice and filter kind, and the driver's log lines, as text or as one
// JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace txq7sim {

struct ProbePipe {
    uint8_t address = 0;
    uint16_t maxPacketBytes = 0;
};

struct ProbePort {
    std::string name;   // the subdevice's reference name, e.g. "CORVELLAN_TXQ71"
    bool render = false;
    bool capture = false;
};

struct ProbeResult {
    bool started = false;        // StartDevice succeeded
    uint32_t startStatus = 0;    // its NTSTATUS
    uint32_t inCables = 0;
    uint32_t outCables = 0;
    uint32_t cableOffset = 0;      // added to a port's index for the cable it sends on
    std::optional<ProbePipe> inPipe;  // the pipes the driver opened for its data
    std::optional<ProbePipe> outPipe;
    std::vector<ProbePort> ports;
    std::vector<std::string> logLines; // without their line ends
};

// "both", "render" or "capture" (a port has at least one).
const char* filterKind(const ProbePort& port);

std::string formatProbeText(const ProbeResult& result);

// {"started": true, "start_status": "0x00000000", "in_cables": 2, "out_cables": 2,
//  "in_pipe": {"address": "0x81", "max_packet_bytes": 64} or null, "out_pipe": ...,
//  "ports": [{"name": ..., "filter": "both"}], "log": [...]} and a line end.
std::string formatProbeJson(const ProbeResult& result);

} // namespace txq7sim
