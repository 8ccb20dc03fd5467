// The short report at the end of a run, and the exit status it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/Latency.h"
#include "report/UnplugReport.h"

namespace txq7sim {

// The "schema" member of every JSON report, the $id of report.schema.json.
inline constexpr const char* kReportSchemaId = "txq7sim-report-1";

struct PortCounts {
    uint32_t port = 1; // 1-based
    // MIDI messages as applications see them: a SysEx is one message
    // however many events carried it.
    uint64_t messagesSent = 0;
    uint64_t messagesReceived = 0;
    uint64_t refusals = 0; // packets of its render stream the output queue refused for now
    uint64_t retries = 0;  // firings of its render stream's retry timer
    uint64_t unsent = 0;   // events the port could not take: their messages count as sent, never sent
};

struct CableCounts {
    uint32_t cable = 0;
    uint64_t packetsOut = 0;
    uint64_t bytesOut = 0; // MIDI bytes the packets carried
    uint64_t packetsIn = 0;
    uint64_t bytesIn = 0;
};

struct RunReport {
    std::vector<PortCounts> ports;
    std::vector<CableCounts> cables;
    uint64_t transfersOut = 0;
    uint64_t transfersIn = 0;
    int64_t simulatedNs = 0;
    int64_t wallNs = 0;
    std::vector<std::string> verifierRecords; // empty: the verifier found nothing
    std::string accountingFault;              // empty: every event came back once
    // What the run's data accounting compared (RunAccounting.h), and where
    // what reached the device or came back differs from what was sent.
    std::string accountingCompared;
    std::vector<std::string> accountingMismatches;
    bool interrupted = false;                 // stopped by a signal: the counts are those so far
    LatencySamples latency;                   // a play's events from due to wire, capture and 5-pin port
    std::optional<UnplugReport> unplug;       // the device was pulled during the run
};

// The report as text, ending in a verdict line "verdict: pass" or "verdict: FAIL (...)"; an
// interrupted run's report says so in its first line and never passes.
std::string formatReport(const RunReport& report);

// The report's last line alone: "verdict: pass\n" or "verdict: FAIL\n".
std::string formatVerdictLine(const RunReport& report);
// "pass", "FAIL" or "interrupted", and the reasons a verdict is not a pass,
// one line each (empty for a pass).
std::string verdictWord(const RunReport& report);
std::vector<std::string> verdictReasons(const RunReport& report);

// The report as one JSON object of report.schema.json, with a line end:
// command is "play" or "inject".
std::string formatReportJson(const char* command, const RunReport& report);

// 0 when the verifier and the event accounting are clean, what reached the
// device and came back agrees with what was sent, and every event could be
// sent; 1 otherwise.
int reportExitStatus(const RunReport& report);

// The progress line of a real-time run: a bar, elapsed and total time, events
// sent, in width columns at most.
std::string progressLine(int64_t elapsedNs, int64_t totalNs, uint64_t eventsSent, uint64_t eventsTotal,
                         uint32_t width);

} // namespace txq7sim
