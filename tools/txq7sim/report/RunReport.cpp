/*
 * Renders one finished RunReport as text for a reader, as JSON for a program, and as the exit
 * status. The status is the root of the verdict: the verdict line and the verdict word both ask
 * for it first, and look at the interruption only when no fault was found. The list of reasons
 * repeats the same tests in words, so a new kind of failure has to be added to both places. The
 * progress line stands apart and uses only its arguments.
 */
#include "report/RunReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ToolLimits.h"
#include "report/LatencyFigures.h"

namespace txq7sim {

namespace {

// Summed over the ports, because any unsent event at all fails the run.
uint64_t unsentEvents(const RunReport& report) {
    uint64_t unsent = 0;
    for (const PortCounts& port : report.ports) {
        unsent += port.unsent;
    }
    return unsent;
}

// The attribute has the compiler check the arguments against the format, which is parameter 2 with
// its values from 3 on. It stands on a separate declaration because GCC does not accept it in this
// place on a definition.
void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into a fixed buffer, so one call adds at most 511 characters and the rest is cut. Text
// of unknown length, such as a verifier record, is therefore joined with += instead.
void append(std::string& text, const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    text += line;
}

// One line that names what was compared, and under it each difference.
void appendAccounting(std::string& text, const RunReport& report) {
    // Both kinds of finding count: a general fault, and differences between what was compared.
    const bool clean = report.accountingFault.empty() && report.accountingMismatches.empty();
    text += clean ? "  event accounting: clean" : "  event accounting: FAIL";
    text += " (compared: " + (report.accountingCompared.empty() ? std::string() : report.accountingCompared + "; ") +
            "every event back in the port's pool once)\n";
    for (const std::string& mismatch : report.accountingMismatches) {
        text += "    " + mismatch + "\n";
    }
    if (!report.accountingFault.empty()) {
        text += "    " + report.accountingFault + "\n";
    }
}

double seconds(int64_t ns) { return double(ns) / 1e9; }

// Minutes and seconds, rounded down, with no hours: 3725 s gives 62:05. A negative time shows as
// 0:00.
std::string clock(int64_t ns) {
    int64_t total = std::max<int64_t>(ns, 0) / 1000000000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
    return text;
}

} // namespace

std::string formatReport(const RunReport& report) {
    std::string text = report.interrupted ? "report (interrupted: what the run did until it was stopped)\n" : "report\n";
    // The column widths here and in the rows below must stay equal for the table to line up; the
    // same goes for the cable table.
    append(text, "  %-6s %14s %12s %12s %12s\n", "port", "messages sent", "received", "refusals", "retries");
    // Totals gathered while the rows are written, for the transfers line further down.
    uint64_t refusals = 0;
    uint64_t retries = 0;
    for (const PortCounts& port : report.ports) {
        append(text, "  %-6u %14llu %12llu %12llu %12llu\n", port.port, static_cast<unsigned long long>(port.messagesSent),
               static_cast<unsigned long long>(port.messagesReceived), static_cast<unsigned long long>(port.refusals),
               static_cast<unsigned long long>(port.retries));
        refusals += port.refusals;
        retries += port.retries;
    }
    append(text, "  %-6s %12s %12s %12s %12s\n", "cable", "packets out", "bytes out", "packets in", "bytes in");
    // Summed over the cables for the throughput line.
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    for (const CableCounts& cable : report.cables) {
        append(text, "  %-6u %12llu %12llu %12llu %12llu\n", cable.cable,
               static_cast<unsigned long long>(cable.packetsOut), static_cast<unsigned long long>(cable.bytesOut),
               static_cast<unsigned long long>(cable.packetsIn), static_cast<unsigned long long>(cable.bytesIn));
        bytesOut += cable.bytesOut;
        bytesIn += cable.bytesIn;
    }
    append(text, "  transfers: %llu out, %llu in; refusals %llu, retries %llu\n",
           static_cast<unsigned long long>(report.transfersOut), static_cast<unsigned long long>(report.transfersIn),
           static_cast<unsigned long long>(refusals), static_cast<unsigned long long>(retries));
    append(text, "  time: %.3f s simulated, %.3f s wall\n", seconds(report.simulatedNs), seconds(report.wallNs));
    // Without simulated time there is no rate to give, and the division would be by zero. 6000
    // bytes in 2 s give 3000 bytes/s.
    if (report.simulatedNs > 0) {
        double simulated = seconds(report.simulatedNs);
        append(text, "  throughput: %.0f MIDI bytes/s out, %.0f in (simulated time)\n", double(bytesOut) / simulated,
               double(bytesIn) / simulated);
    }
    text += formatLatencyText(report.latency);
    if (report.verifierRecords.empty()) {
        text += "  verifier: clean\n";
    } else {
        append(text, "  verifier: %zu records\n", report.verifierRecords.size());
        for (const std::string& record : report.verifierRecords) {
            text += "    " + record + "\n";
        }
    }
    appendAccounting(text, report);
    if (report.unplug) {
        appendUnplugReport(text, *report.unplug);
    }
    if (uint64_t unsent = unsentEvents(report); unsent > 0) {
        // The sender waits for the port's event pool as an application's
        // write would; events still not taken were lost before the driver.
        append(text, "  unsent: %llu events found the port's event pool empty for %d s\n",
               static_cast<unsigned long long>(unsent), kSendWaitSecondsMax);
    }
    return text + formatVerdictLine(report);
}

// A fault outranks an interruption: a run that was stopped after a verifier record is a FAIL, and
// only one without faults reads as interrupted.
std::string formatVerdictLine(const RunReport& report) {
    return reportExitStatus(report) != 0 ? "verdict: FAIL\n"
           : report.interrupted          ? "verdict: interrupted (no fault so far)\n"
                                         : "verdict: pass\n";
}

// The same choice in the same order as formatVerdictLine(), as a bare word for the JSON; the two
// must stay in step.
std::string verdictWord(const RunReport& report) {
    return reportExitStatus(report) != 0 ? "FAIL" : report.interrupted ? "interrupted" : "pass";
}

// An empty list means a complete run without faults. The reverse does not hold for failure: an
// interruption adds a reason although the exit status stays 0.
std::vector<std::string> verdictReasons(const RunReport& report) {
    std::vector<std::string> reasons;
    for (const std::string& record : report.verifierRecords) {
        reasons.push_back("verifier: " + record);
    }
    for (const std::string& mismatch : report.accountingMismatches) {
        reasons.push_back("event accounting: " + mismatch);
    }
    if (!report.accountingFault.empty()) {
        reasons.push_back("event accounting: " + report.accountingFault);
    }
    if (uint64_t unsent = unsentEvents(report); unsent > 0) {
        reasons.push_back("unsent: " + std::to_string(unsent) + " events found the port's event pool empty");
    }
    if (report.unplug) {
        for (std::string& reason : unplugReasons(*report.unplug)) {
            reasons.push_back(std::move(reason));
        }
    }
    if (report.interrupted) {
        reasons.push_back("interrupted: the counts are those until the run was stopped");
    }
    return reasons;
}

std::string formatReportJson(const char* command, const RunReport& report) {
    // The ordered variant writes the keys in the order they are set here, where the plain json
    // type would sort them.
    nlohmann::ordered_json json;
    json["schema"] = kReportSchemaId;
    json["command"] = command;
    // Set explicitly so that a report without ports has an empty array; an untouched value would
    // be written as null. The cables below need the same.
    json["ports"] = nlohmann::ordered_json::array();
    for (const PortCounts& port : report.ports) {
        // The library reads a braced list of pairs that each begin with a string as an object, so
        // this adds one object per port.
        json["ports"].push_back({{"port", port.port},
                                 {"messages_sent", port.messagesSent},
                                 {"messages_received", port.messagesReceived},
                                 {"refusals", port.refusals},
                                 {"retries", port.retries},
                                 {"unsent", port.unsent}});
    }
    json["cables"] = nlohmann::ordered_json::array();
    for (const CableCounts& cable : report.cables) {
        json["cables"].push_back({{"cable", cable.cable},
                                  {"packets_out", cable.packetsOut},
                                  {"bytes_out", cable.bytesOut},
                                  {"packets_in", cable.packetsIn},
                                  {"bytes_in", cable.bytesIn}});
    }
    json["transfers"] = {{"out", report.transfersOut}, {"in", report.transfersIn}};
    json["time"] = {{"simulated_ns", report.simulatedNs}, {"wall_ns", report.wallNs}};
    json["verifier"] = report.verifierRecords;
    // All three keys are written even when nothing was found: the mismatches are then an empty
    // array and the fault an empty string.
    json["accounting"] = {{"compared", report.accountingCompared},
                          {"mismatches", report.accountingMismatches},
                          {"fault", report.accountingFault}};
    // A play or inject arms no fault plan: the object is there so that a
    // reader handles soak's reports and these alike.
    json["faults_fired"] = nlohmann::ordered_json::object();
    json["latency"] = latencyJson(report.latency);
    json["interrupted"] = report.interrupted;
    // The key is left out when there was no unplug, so its presence tells a reader whether one was
    // part of the run.
    if (report.unplug) {
        json["unplug"] = unplugJson(*report.unplug);
    }
    json["verdict"] = verdictWord(report);
    json["reasons"] = verdictReasons(report);
    // Indented by two spaces. The strings in the report must be valid UTF-8, as dump() throws on
    // others by default.
    return json.dump(2) + "\n";
}

// 0 for a run without faults, else 1. Refusals, retries, latency and an interruption do not count
// as faults, and a report without an unplug passes that test.
int reportExitStatus(const RunReport& report) {
    return report.verifierRecords.empty() && report.accountingFault.empty() && report.accountingMismatches.empty() &&
                   unsentEvents(report) == 0 && (!report.unplug || unplugReasons(*report.unplug).empty())
               ? 0
               : 1;
}

std::string progressLine(int64_t elapsedNs, int64_t totalNs, uint64_t eventsSent, uint64_t eventsTotal,
                         uint32_t width) {
    std::string tail = " " + clock(elapsedNs) + " / " + clock(totalNs) + "  " + std::to_string(eventsSent) + "/" +
                       std::to_string(eventsTotal) + " events";
    // The bar gets what the tail and the two brackets leave, at most 40 cells. With a tail of 27
    // characters a width of 80 gives 40 cells and a width of 50 gives 21; at 39 or less there is
    // no bar. The test also keeps the unsigned subtraction from wrapping.
    uint32_t barWidth = width > tail.size() + 12 ? uint32_t(std::min<size_t>(width - tail.size() - 2, 40)) : 0;
    std::string bar;
    if (barWidth > 0) {
        // Clamped because a run can outlast its planned time, and filled above barWidth would wrap
        // the count of dots below. A total of 0 counts as done.
        double done = totalNs > 0 ? std::clamp(double(elapsedNs) / double(totalNs), 0.0, 1.0) : 1.0;
        // Rounded down, so the last cell fills only at the end: half of 21 cells shows 10.
        uint32_t filled = uint32_t(done * barWidth);
        bar = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
    }
    std::string line = bar + tail;
    // Without a bar the tail alone can still be too wide, and is cut at the right so that the line
    // keeps to width.
    return line.size() > width ? line.substr(0, width) : line;
}

} // namespace txq7sim
