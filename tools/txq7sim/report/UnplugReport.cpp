/*
 * Turns one UnplugReport into indented text lines or a JSON object, and derives the reasons that
 * keep the run from passing. The text writer takes its pool verdict from unplugReasons, so the two
 * cannot disagree, while the JSON carries the raw counts and notPulled without a verdict. The
 * functions only read the report and keep no state, so they can be called in any order.
 */
#include "report/UnplugReport.h"

#include <cstdio>

#include "commands/UnplugTime.h"

namespace txq7sim {

namespace {

// A real-time unplug comes a little after its time, as every wait does
// (the sender looks at the time every SimulatedMachine::kStopLookMs); the
// report shows the time asked for when they are this far apart.
constexpr int64_t kUnplugLateNs = 10'000'000;

} // namespace

void appendUnplugReport(std::string& text, const UnplugReport& unplug) {
    // Text in notPulled doubles as the flag: it ends the section after one line, which shows
    // requestedNs rather than atNs and has no table or pool verdict.
    if (!unplug.notPulled.empty()) {
        text += "  unplug at " + unplugTimeText(unplug.requestedNs) + " of the song: FAIL, " + unplug.notPulled + "\n";
        return;
    }
    text += "  unplug at " + unplugTimeText(unplug.atNs) + " of the song" +
            (unplug.atNs > unplug.songEndNs ? " (after its last event)" : "") +
            ": the device vanished, SURPRISE_REMOVAL succeeded with the pins open, the pins closed; REMOVE comes as the run ends\n";
    // The limit of 10 ms is inclusive: 4 ms late adds nothing, 10 ms late adds the line.
    if (unplug.atNs - unplug.requestedNs >= kUnplugLateNs) {
        text += "    (asked for at " + unplugTimeText(unplug.requestedNs) + ")\n";
    }
    char line[160];
    std::snprintf(line, sizeof line, "    %-6s %10s %14s %20s %16s\n", "port", "accepted", "sent before",
                  "handed back unsent", "driver held");
    text += line;
    for (const UnplugPortCounts& port : unplug.ports) {
        // The casts make the arguments match %llu whatever type uint64_t is on the platform. The
        // widths repeat those of the heading, so the two formats must change together.
        std::snprintf(line, sizeof line, "    %-6u %10llu %14llu %20llu %16llu\n", port.port,
                      static_cast<unsigned long long>(port.accepted), static_cast<unsigned long long>(port.reached),
                      static_cast<unsigned long long>(port.unsent()),
                      static_cast<unsigned long long>(port.heldAtUnplug));
        text += line;
    }
    text += "    not played: " + std::to_string(unplug.notPlayed) + " events due after the unplug\n";
    // notPulled is empty past the early return, so a reason here can only be a port with events
    // still out of its pool.
    const std::vector<std::string> reasons = unplugReasons(unplug);
    text += reasons.empty() ? "    pool once the pins closed: clean (compared per port: the events out of its pool, "
                              "which must be none)\n"
                            : "    pool once the pins closed: FAIL\n";
    for (const std::string& reason : reasons) {
        text += "      " + reason + "\n";
    }
}

nlohmann::ordered_json unplugJson(const UnplugReport& unplug) {
    nlohmann::ordered_json json;
    json["at_ns"] = unplug.atNs;
    json["requested_ns"] = unplug.requestedNs;
    json["song_end_ns"] = unplug.songEndNs;
    json["not_played"] = unplug.notPlayed;
    json["not_pulled"] = unplug.notPulled;
    json["ports"] = nlohmann::ordered_json::array();
    for (const UnplugPortCounts& port : unplug.ports) {
        // Each inner pair begins with a string, which makes the JSON library build an object from
        // the braces instead of nested arrays.
        json["ports"].push_back({{"port", port.port},
                                 {"accepted", port.accepted},
                                 {"sent_before", port.reached},
                                 {"unsent", port.unsent()},
                                 {"held_at_unplug", port.heldAtUnplug},
                                 {"out_after_close", port.outAfterClose}});
    }
    return json;
}

std::vector<std::string> unplugReasons(const UnplugReport& unplug) {
    std::vector<std::string> reasons;
    if (!unplug.notPulled.empty()) {
        reasons.push_back("unplug: " + unplug.notPulled);
    }
    for (const UnplugPortCounts& port : unplug.ports) {
        if (port.outAfterClose != 0) {
            reasons.push_back("unplug: port " + std::to_string(port.port) + ": " +
                              std::to_string(port.outAfterClose) + (port.outAfterClose == 1 ? " event" : " events") +
                              " still out of the port's pool after its pins closed");
        }
    }
    return reasons;
}

} // namespace txq7sim
