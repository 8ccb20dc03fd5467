// inject --replay: the options that name a capture file and the device in
// it, and reading the transfers to replay from it.
#pragma once

#include <string>

#include "commands/Commands.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace txq7sim {

// --replay and --replay-device; --replay excludes the packets option.
void defineReplayOptions(CLI::App& app, InjectOptions& options, CLI::Option* pPackets);

// Reads the capture and fills the plan's replayed transfers; false with one
// line in error.
bool prepareReplay(const InjectOptions& options, InjectPlan& plan, std::string& error);

// Without --device, a replay runs on the captured device itself when the
// capture holds its descriptors whole.
void useCapturedDevice(const InjectOptions& options, InjectPlan& plan);

} // namespace txq7sim
