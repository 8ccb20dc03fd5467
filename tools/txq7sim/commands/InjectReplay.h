// inject --pcap: the options that name a capture file and the device in it,
// and reading the transfers to replay from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/Commands.h"

namespace CLI {
class App;
} // namespace CLI

namespace txq7sim {

// --pcap (the capture to replay) and --match, which chooses a device of
// either the --device dump or the capture.
void defineReplayOptions(CLI::App& app, InjectOptions& options);

// What inject's --match chooses: VID:PID (four hex digits each) a device of
// the --device dump, ADDRESS or BUS:ADDRESS (decimal) the capture's device.
struct InjectMatch {
    std::string dumpMatch; // VID:PID, for the device file
    std::optional<uint16_t> bus;
    std::optional<uint16_t> address;
};

// Checks that the options name one input, that --match has one of its
// forms and fits it; false with one line in error.
bool readInjectInputs(const InjectOptions& options, InjectMatch& match, std::string& error);

// Reads the capture and fills the plan's replayed transfers; false with one
// line in error.
bool prepareReplay(const InjectOptions& options, const InjectMatch& match, InjectPlan& plan, std::string& error);

// Without --device, a replay runs on the captured device itself when the
// capture holds its descriptors whole.
void useCapturedDevice(const InjectOptions& options, InjectPlan& plan);

} // namespace txq7sim
