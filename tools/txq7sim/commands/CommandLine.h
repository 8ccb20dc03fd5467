// What the subcommands share: parsing with one-line errors, the refusal
// line, and the outputs' options.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "commands/Commands.h"

namespace txq7sim {

// Parses argv into app. Returns -1 when the command should run, otherwise
// the exit status: 0 after printing help, kExitBadInput after one line on stderr.
int parseCommand(CLI::App& app, const char* command, int argc, char** argv);

// "txq7sim COMMAND: message" on stderr; returns kExitBadInput.
int refuse(const char* command, const std::string& message);

// For an option that names a file: refuses an empty name, which would
// otherwise read as the option left out.
CLI::Validator fileName();

// For a command whose run needs the driver on the simulated platform.
int driverNotAvailable(const char* command, const std::string& what);

// --pcap (or pcapOption, where --pcap reads a capture), --pcap-format,
// --record, --events.
void defineOutputOptions(CLI::App& app, std::string& pcap, std::string& pcapFormat, std::string& record,
                         std::string& events, const char* pcapOption = "--pcap");
// --report-json, and with a monitor (play, inject) --monitor and -q.
void defineReportOptions(CLI::App& app, std::string& reportJson, bool* pMonitor, bool* pQuiet);
// Checks --report-json's path and sets the report's outputs.
bool prepareReportOutputs(const std::string& reportJson, bool monitor, bool quiet, RunOutputs& outputs,
                          std::string& error);
// --html, and the check of its path.
void defineHtmlOption(CLI::App& app, std::string& html);
bool prepareHtmlOutput(const std::string& html, RunOutputs& outputs, std::string& error);
bool prepareOutputs(const std::string& pcap, const std::string& pcapFormat, const std::string& record,
                    const std::string& events, RunOutputs& outputs, std::string& error);

} // namespace txq7sim
