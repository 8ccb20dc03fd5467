// The part of a play's report that says what an unplug (--unplug-at) did:
// per port, the events it accepted before the device went, how many of them
// reached the device and how many the driver handed back unsent, and whether
// every event was back in the port's pool once its pins closed. An unplugged
// run's verdict judges the driver, not delivery: what the unplug kept from
// the device is counted here, never a reason to fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace txq7sim {

struct UnplugPortCounts {
    uint32_t port = 1;
    uint64_t accepted = 0;      // events sent to its render pin before the unplug
    uint64_t reached = 0;       // of them, those whose every packet reached the device before it went
    uint64_t heldAtUnplug = 0;  // events out of the port's pool when the device went
    uint64_t outAfterClose = 0; // events still out once its pins closed: each one leaked
    uint64_t unsent() const { return accepted - reached; }
};

struct UnplugReport {
    int64_t atNs = 0;       // from the song's start, when it happened
    int64_t requestedNs = 0; // --unplug-at; in real time atNs comes a little later
    int64_t songEndNs = 0;  // the song's last event
    uint64_t notPlayed = 0; // events due after the unplug, never sent
    std::vector<UnplugPortCounts> ports;
    std::string notPulled; // why the device could not be pulled: the run then fails
};

// The report's lines, indented as its other lines are.
void appendUnplugReport(std::string& text, const UnplugReport& unplug);
// report.schema.json's "unplug" object.
nlohmann::ordered_json unplugJson(const UnplugReport& unplug);
// What keeps the run from a pass, one line each: a device that was not
// pulled, an event still out of a port's pool after its pins closed.
std::vector<std::string> unplugReasons(const UnplugReport& unplug);

} // namespace txq7sim
