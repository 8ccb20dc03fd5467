// txq7sim soak --seed S: seeded random runs of the whole system.
#include <charconv>

#include "CommandLine.h"

namespace txq7sim {

// The options are bound by reference and filled in when app parses, so options has to outlive that
// parse.
void defineSoakOptions(CLI::App& app, SoakOptions& options) {
    app.name("txq7sim soak");
    app.description(
        "Seeded random runs of the whole system: random device shapes, streams opening, streaming, pausing and "
        "closing on every port, random traffic and fault plans. Each run checks the verifier, the event "
        "accounting, that no SysEx was interleaved on the wire and that every render stream's packets reached "
        "the device as the encoder made them. A failure prints its seed and the command that replays it.");
    // Taken as text: CLI11 would wrap "-1" and values past 64 bits round.
    app.add_option("--seed", options.seedText, "the seed of the first run, 0 to 2^64-1 (the runs use S, S+1, ...)")
        ->required();
    // CLI11 checks the range while parsing, so a count outside it never reaches the code after
    // parseCommand.
    app.add_option("--runs", options.runs, "how many runs; default 10")->check(CLI::Range(1u, 1000000u));
}

// The whole text must be one decimal number. "-1" fails because from_chars takes no minus sign for
// an unsigned type, 18446744073709551616 is out of range, and "12x" leaves the x unread.
bool parseSeed(const std::string& text, uint64_t& seed) {
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), seed);
    return code == std::errc() && end == text.data() + text.size() && !text.empty();
}

int runSoak(int argc, char** argv) {
    SoakOptions options;
    CLI::App app;
    defineSoakOptions(app, options);
    // A status of 0 or more ends the command with that exit status; a negative one means carry on.
    if (int status = parseCommand(app, "soak", argc, argv); status >= 0) {
        return status;
    }
    if (!parseSeed(options.seedText, options.seed)) {
        return refuse("soak", "--seed " + options.seedText + ": expected a number from 0 to 18446744073709551615");
    }
    return driverNotAvailable("soak", "soaking");
}

} // namespace txq7sim
