// --unplug-at TIME: when a play pulls the device, measured on the simulated
// clock from the song's start (which follows the wall clock in real time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/EventSchedule.h"

namespace CLI {
class App;
}

namespace txq7sim {

struct PlayPlan;

// play's --unplug-at option.
void defineUnplugOption(CLI::App& app, std::optional<std::string>& unplugAt);
// Reads --unplug-at (if given) into the plan, whose events are
// known; a time after the song's last event adds a warning that says the
// whole song is sent and the device pulled after it, at that time.
bool prepareUnplug(const std::optional<std::string>& unplugAt, PlayPlan& plan, std::string& error);

// A time as a user writes it: a decimal number of seconds with an optional
// unit, "1.5s", "250ms", "2" (seconds), ".5s". False with one line in error
// (the text quoted, bounded and escaped) for anything else: a sign, a blank,
// an exponent, another unit, more than nanosecond precision, or a time
// beyond a day.
bool parseUnplugTime(const std::string& text, int64_t& ns, std::string& error);

// The time as the report shows it: "1.5 s", "250 ms", "0 s".
std::string unplugTimeText(int64_t ns);

// How many of the schedule's events are due at or before atNs: those a play
// sends before it pulls the device.
size_t eventsDueBy(const EventSchedule& events, int64_t atNs);

} // namespace txq7sim
