/*
 * Reduces the latency samples of a play to figures per port and prints them as report text or
 * JSON. Both outputs go through summariseLatency, which runs the same statistics over the wire,
 * capture and 5-pin times, so they show the same numbers. Samples not marked as recorded give an
 * empty text and a JSON null. The text has a table first, then the reasons for missing times, then
 * the 5-pin lines.
 */
#include "report/LatencyFigures.h"

#include <algorithm>
#include <cstdio>

namespace txq7sim {

namespace {

// Nearest rank in sorted delays: the smallest that at least percent of them
// do not exceed.
int64_t nearestRank(const std::vector<int64_t>& sorted, uint32_t percent) {
    // Adding 99 rounds the rank up. Ten delays give rank 5 for 50 percent and rank 10 for 99
    // percent; 200 delays give rank 198 for 99 percent. The list must not be empty, or the index
    // would point outside it.
    const size_t rank = (sorted.size() * percent + 99) / 100;
    return sorted[std::max<size_t>(rank, 1) - 1];
}

// The member pointer picks which of a sample's three times is measured, so one function serves
// every point.
LatencyStats stats(const PortLatencySamples& port, const std::string& unfollowed,
                   int64_t LatencySample::*pointNs) {
    LatencyStats result;
    result.unfollowed = unfollowed;
    std::vector<int64_t> delays;
    for (const LatencySample& sample : port.samples) {
        // The marker is the smallest int64_t, so it must be skipped before the subtraction, which
        // would overflow for a positive due time.
        if (sample.*pointNs == kNoTimeNs) {
            continue;
        }
        const int64_t delay = sample.*pointNs - sample.dueNs;
        delays.push_back(delay);
        // Overwritten for each timed sample, so it ends as the delay of the last event sent that
        // has a time. It has to be taken here, since the sort below loses the sending order.
        result.lastNs = delay;
        // Exactly 10 ms is not late; one nanosecond more is.
        result.late += delay > kLateNs ? 1 : 0;
    }
    result.count = delays.size();
    // A point not followed at all has nothing missing: it was not looked for.
    result.missing = unfollowed.empty() || result.count > 0 ? port.samples.size() - result.count : 0;
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        result.p50Ns = nearestRank(delays, 50);
        result.p99Ns = nearestRank(delays, 99);
        result.maxNs = delays.back();
    }
    return result;
}

// One line of the report at the end of text.
template <class... Values>
void addLine(std::string& text, const char* format, Values... values) {
    // A line keeps at most 511 characters; snprintf cuts off the rest.
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    text += line;
}

// Three decimals keep whole microseconds: 1234567 ns prints as 1.235.
std::string ms(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e6);
    return text;
}

// Four cells: p50, p99, max, later than 10 ms; dashes for no times.
std::string cells(const LatencyStats& stats) {
    // Both branches use the same widths as the heading in formatLatencyText, so the columns line
    // up only while all three agree.
    char text[96];
    if (stats.count == 0) {
        std::snprintf(text, sizeof text, " %9s %9s %9s %6s", "-", "-", "-", "-");
    } else {
        std::snprintf(text, sizeof text, " %9s %9s %9s %6llu", ms(stats.p50Ns).c_str(), ms(stats.p99Ns).c_str(),
                      ms(stats.maxNs).c_str(), static_cast<unsigned long long>(stats.late));
    }
    return text;
}

// A point with fewer times than events says why, once per port; whyNot
// says too why a point has none at all.
void appendGaps(std::string& text, const PortLatency& port, const char* name, const LatencyStats& stats,
                bool whyNot) {
    if (!stats.unfollowed.empty() && (stats.count > 0 || whyNot)) {
        addLine(text, "    port %u %s: %s\n", port.port, name, stats.unfollowed.c_str());
    }
    if (stats.missing > 0) {
        addLine(text, "    port %u %s: %llu of %llu events without a time\n", port.port, name,
               static_cast<unsigned long long>(stats.missing), static_cast<unsigned long long>(port.events));
    }
}

// The percentile and maximum keys are left out when there are no times, so a reader must check
// count before looking for them. Zero would look like a real delay.
nlohmann::ordered_json statsJson(const LatencyStats& stats, bool withLast) {
    nlohmann::ordered_json json = {{"followed", stats.unfollowed.empty()},
                                   {"reason", stats.unfollowed},
                                   {"count", stats.count},
                                   {"missing", stats.missing},
                                   {"later_than_10ms", stats.late}};
    if (stats.count > 0) {
        json["p50_ns"] = stats.p50Ns;
        json["p99_ns"] = stats.p99Ns;
        json["max_ns"] = stats.maxNs;
        if (withLast) {
            json["last_ns"] = stats.lastNs;
        }
    }
    return json;
}

} // namespace

std::vector<PortLatency> summariseLatency(const LatencySamples& samples) {
    std::vector<PortLatency> ports;
    for (const PortLatencySamples& port : samples.ports) {
        PortLatency summary;
        summary.port = port.port;
        summary.cable = port.cable;
        summary.events = port.samples.size();
        summary.withoutPacket = port.withoutPacket;
        summary.wire = stats(port, port.wireUnfollowed, &LatencySample::wireNs);
        summary.capture = stats(port, port.captureUnfollowed, &LatencySample::captureNs);
        summary.din = stats(port, port.dinUnfollowed, &LatencySample::dinNs);
        ports.push_back(summary);
    }
    return ports;
}

std::string formatLatencyText(const LatencySamples& samples) {
    // An empty string lets a run without a play add nothing to its report.
    if (!samples.recorded) {
        return {};
    }
    const std::vector<PortLatency> ports = summariseLatency(samples);
    std::string text = "  latency after due, ms (wire: the OUT transfer with the event's last packet completed; "
                       "capture: its last byte's time stamp on the capture pin)\n";
    addLine(text, "  %-6s %8s %9s %9s %9s %6s %9s %9s %9s %6s\n", "port", "events", "wire p50", "p99", "max", ">10ms",
           "capt p50", "p99", "max", ">10ms");
    for (const PortLatency& port : ports) {
        addLine(text, "  %-6u %8llu%s%s\n", port.port, static_cast<unsigned long long>(port.events),
               cells(port.wire).c_str(), cells(port.capture).c_str());
    }
    // The gaps come in a second pass so that they do not break up the table rows.
    for (const PortLatency& port : ports) {
        appendGaps(text, port, "wire", port.wire, true);
        appendGaps(text, port, "capture", port.capture, true);
        // Only the din model has 5-pin ports: the others need not say so.
        appendGaps(text, port, "5-pin port", port.din, port.din.missing > 0);
        if (port.withoutPacket > 0) {
            addLine(text, "    port %u: %llu events had no byte a packet carries (data bytes with no status)\n",
                   port.port, static_cast<unsigned long long>(port.withoutPacket));
        }
    }
    for (const PortLatency& port : ports) {
        // The 5-pin figures have no table column and appear only for ports with at least one such
        // time.
        if (port.din.count > 0) {
            addLine(text,
                   "  5-pin port %u (cable %u): its last byte out after due p50 %s, p99 %s, max %s ms; %s ms at "
                   "the last event; %llu later than 10 ms\n",
                   port.port, port.cable, ms(port.din.p50Ns).c_str(), ms(port.din.p99Ns).c_str(),
                   ms(port.din.maxNs).c_str(), ms(port.din.lastNs).c_str(),
                   static_cast<unsigned long long>(port.din.late));
        }
    }
    return text;
}

nlohmann::ordered_json latencyJson(const LatencySamples& samples) {
    if (!samples.recorded) {
        // A null rather than an empty port list tells a run without latency records from a
        // recorded one with no ports.
        return nullptr;
    }
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const PortLatency& port : summariseLatency(samples)) {
        ports.push_back({{"port", port.port},
                         {"cable", port.cable},
                         {"events", port.events},
                         {"without_packet", port.withoutPacket},
                         {"wire", statsJson(port.wire, false)},
                         {"capture", statsJson(port.capture, false)},
                         {"din", statsJson(port.din, true)}});
    }
    // The threshold goes out with the figures, so a reader can tell what the late counts were
    // measured against.
    return {{"late_ns", kLateNs}, {"ports", ports}};
}

} // namespace txq7sim
