#include "report/RunOutputs.h"

#include "formats/FileBytes.h"
#include "report/WireCheck.h"

namespace txq7sim {

bool writeRunOutputs(const RunOutputs& outputs, const RunRecord& record, std::string& error) {
    if (!outputs.pcapPath.empty()) {
        std::vector<CapturedTransfer> transfers = descriptorRequests(record.device, 0);
        transfers.insert(transfers.end(), record.transfers.begin(), record.transfers.end());
        CaptureOptions options;
        options.format = outputs.pcapFormat;
        if (!writeFileBytes(outputs.pcapPath, buildCapture(transfers, options), error)) {
            return false;
        }
    }
    if (!outputs.recordPath.empty() &&
        !writeFileBytes(outputs.recordPath, writeSmf(recordedSmf(record.captured, record.portCount)), error)) {
        return false;
    }
    return outputs.eventsPath.empty() || writeFileText(outputs.eventsPath, formatEventLines(record.captured), error);
}

void summarisePorts(std::span<const ScheduledEvent> sent, std::span<const CapturedEvent> received,
                    uint32_t portCount, RunReport& report) {
    report.ports.assign(portCount, PortCounts{});
    for (uint32_t port = 1; port <= portCount; ++port) {
        report.ports[port - 1].port = port;
    }
    for (const ScheduledEvent& event : sent) {
        if (event.port >= 1 && event.port <= portCount) {
            ++report.ports[event.port - 1].eventsSent;
        }
    }
    for (const CapturedEvent& event : received) {
        if (event.port >= 1 && event.port <= portCount) {
            ++report.ports[event.port - 1].eventsReceived;
        }
    }
}

void summariseWire(std::span<const CapturedTransfer> transfers, RunReport& report) {
    report.cables = countCables(transfers);
    countTransfers(transfers, report.transfersOut, report.transfersIn);
}

} // namespace txq7sim
