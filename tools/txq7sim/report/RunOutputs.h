// The end of a run: what it recorded becomes the files the options asked for
// (capture, recorded MIDI file, event lines) and the counts of its report.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/PortMap.h"
#include "formats/CaptureFile.h"
#include "formats/CapturedEvents.h"
#include "report/RunReport.h"

namespace txq7sim {

struct RunRecord {
    DeviceDescriptors device;
    uint32_t portCount = 0;
    std::vector<CapturedTransfer> transfers; // from the bus's URB record, in completion order
    std::vector<CapturedEvent> captured;     // what the capture pins received
};

// Writes every output whose path is set. The capture starts with the
// enumeration's descriptor requests at time 0, so the dissector knows the
// device before the driver's first transfer.
bool writeRunOutputs(const RunOutputs& outputs, const RunRecord& record, std::string& error);

// The report's per-port rows (ports 1..portCount) and its wire counts.
void summarisePorts(std::span<const ScheduledEvent> sent, std::span<const CapturedEvent> received,
                    uint32_t portCount, RunReport& report);
void summariseWire(std::span<const CapturedTransfer> transfers, RunReport& report);

} // namespace txq7sim
