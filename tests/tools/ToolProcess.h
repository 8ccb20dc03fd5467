// Runs the txq7sim program (or another of the tree's tools) as a user does,
// for the tools' tests: its exit status and what it printed on each stream.
#pragma once

#include <filesystem>
#include <string>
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

// Runs a program with the arguments and no input; its streams go through
// files in dir.
Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& dir);
// The same for txq7sim.
Outcome runTool(const std::vector<std::string>& arguments, const std::filesystem::path& dir);

} // namespace txq7sim
