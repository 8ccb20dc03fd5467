// Reading and writing whole files for the simulator's inputs and outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ToolLimits.h"

namespace txq7sim {

// Reads the whole file at path into bytes. Refuses a directory, a file that
// cannot be opened and one above maxBytes, with one line in error naming it.
bool readFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
                   uint64_t maxBytes = kInputFileBytesMax);

// Writes bytes to path, replacing what was there.
bool writeFileBytes(const std::string& path, std::span<const uint8_t> bytes, std::string& error);
bool writeFileText(const std::string& path, const std::string& text, std::string& error);

// Checks before a run that path can be written later: not a directory, and
// its folder exists. Nothing is created.
bool checkOutputPath(const std::string& path, std::string& error);

} // namespace txq7sim
