// txq7sim soak --seed S: seeded random runs of the whole system.
#include "CommandLine.h"

namespace txq7sim {

void defineSoakOptions(CLI::App& app, SoakOptions& options) {
    app.name("txq7sim soak");
    app.description(
        "Seeded random runs of the whole system: random device shapes, streams opening, streaming, pausing and "
        "closing on every port, random traffic and fault plans. Each run checks the verifier, the event "
        "accounting, that no SysEx was interleaved on the wire and that every render stream's packets reached "
        "the device as the encoder made them. A failure prints its seed and the command that replays it.");
    app.add_option("--seed", options.seed, "the seed of the first run (the runs use S, S+1, ...)")->required();
    app.add_option("--runs", options.runs, "how many runs; default 10")->check(CLI::Range(1u, 1000000u));
}

int runSoak(int argc, char** argv) {
    SoakOptions options;
    CLI::App app;
    defineSoakOptions(app, options);
    if (int status = parseCommand(app, "soak", argc, argv); status >= 0) {
        return status;
    }
    return driverNotAvailable("soak", "soaking");
}

} // namespace txq7sim
