// Reading and writing whole files for the simulator's inputs and outputs.
#pragma once

#include <cstdint>
#include <cstdio>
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

// A file written as a run produces it. The first failure (the open, a
// write, the close) is kept and later writes do nothing; close() reports it.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Nothing happens when path is empty: the output was not asked for.
    void open(const std::string& path);
    bool isOpen() const { return mpFile != nullptr; }
    void write(std::span<const uint8_t> bytes);
    void write(const std::string& text);
    // Flushes and closes; false with one line in error (the path and why).
    bool close(std::string& error);

private:
    std::string mPath;
    FILE* mpFile = nullptr;
    std::string mError;
};

// Checks before a run that path can be written later: not a directory, and
// its folder exists. Nothing is created.
bool checkOutputPath(const std::string& path, std::string& error);

} // namespace txq7sim
