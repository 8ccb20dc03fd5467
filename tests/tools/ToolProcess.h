// Runs the txq7sim program (or another of the tree's tools) as a user does,
// for the tools' tests: its exit status and what it printed on each stream.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace txq7sim {

struct Outcome {
    int status; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The text in single quotes for the shell, quotes inside escaped.
std::string shellQuoted(const std::string& text);

// The file's bytes as text; empty when it cannot be read.
std::string readText(const std::string& path);

// What a shell command printed on its standard output.
std::string commandOutput(const std::string& command);

// Runs a program with the arguments and no input; its streams go through
// files in dir.
Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& dir);
// The same for txq7sim.
Outcome runTool(const std::vector<std::string>& arguments, const std::filesystem::path& dir);

// Starts txq7sim with the arguments and no input, its streams going to
// files in dir, and gives its process id (-1 when it could not start)...
int startTool(const std::vector<std::string>& arguments, const std::filesystem::path& dir);
// ... and waits for it to end.
Outcome waitTool(int pid, const std::filesystem::path& dir);

// The row of the port in a play's or inject's text report: the messages
// sent and received; a test failure when the report has none.
std::pair<uint64_t, uint64_t> reportedMessages(const std::string& report, uint32_t port);

// A capture as the tool writes one, for a replay: a note-on of cable 0 in
// one bulk IN transfer from the device at bus:address.
std::vector<uint8_t> oneNoteCapture(uint16_t bus, uint8_t address);

} // namespace txq7sim
