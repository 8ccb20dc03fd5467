// txq7sim soak --seed S: seeded random runs of the whole system.
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "commands/CommandLine.h"
#include "formats/FileBytes.h"
#include "report/RunReport.h"
#include "soak/SoakRun.h"

namespace txq7sim {

void defineSoakOptions(CLI::App& app, SoakOptions& options) {
    app.name("txq7sim soak");
    app.description(
        "Seeded random runs of the whole system: random device shapes, streams opening, streaming, pausing and "
        "closing on every port, random traffic and fault plans. Each run checks the verifier, the event "
        "accounting, that no SysEx was interleaved on the wire, that every render stream's packets reached "
        "the device as the encoder made them and that no running stream is left holding events nobody will "
        "send, and on a loopback device, faults or none, that the reads took what went out in order and that "
        "each capture stream received its cable's packets from them, nothing twice, nothing out of order, "
        "nothing missing but what a fault or its close accounts for. Calls of different streams due within a "
        "few milliseconds begin together, each on a thread of its own. A failure prints its seed and the "
        "command that replays it.");
    // Taken as text: CLI11 would wrap "-1" and values past 64 bits round.
    app.add_option("--seed", options.seedText, "the seed of the first run, 0 to 2^64-1 (the runs use S, S+1, ...)")
        ->required();
    // At least one run is required, so the final comparison of passed with runs cannot succeed on
    // an empty soak.
    app.add_option("--runs", options.runs, "how many runs; default 10")->check(CLI::Range(1u, 1000000u));
    // The name after the exclamation mark clears the same field, so each switch can be given
    // either way; the replay line depends on the negative spelling.
    app.add_flag("--odd-shapes,!--no-odd-shapes", options.oddShapes,
                 "one run in four on an odd device: no cable one way, 9 to 16 cables, two MIDI interfaces, an "
                 "alternate setting, an interrupt endpoint, packets of 0, 8, 16 or 1023 bytes, or a descriptor a "
                 "walk must stop at (on by default; --no-odd-shapes keeps every run on a well-formed device)");
    app.add_flag("--interleave,!--no-interleave", options.interleave,
                 "let the seed also choose which simulated thread or processor runs next among those that may "
                 "(on by default; --no-interleave runs them in the fixed order)");
    // Null stands where play and inject pass their monitor and quiet fields; runSoak likewise
    // passes false for both.
    defineReportOptions(app, options.reportJsonFile, nullptr, nullptr);
}

// Accepts one decimal number that fills the whole text. Here -1 has no digit to start with, 12x
// stops at the x, and 18446744073709551616 is out of range, so all three are refused rather than
// turned into another seed.
bool parseSeed(const std::string& text, uint64_t& seed) {
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), seed);
    return code == std::errc() && end == text.data() + text.size() && !text.empty();
}

namespace {

// Runs seeds S, S+1, ...: one line per run, a replay command per failure,
// and a summary.
int soakRuns(const SoakOptions& options) {
    uint32_t passed = 0;
    uint32_t complete = 0, prefix = 0, gaveUp = 0, loopback = 0, captureOnce = 0;
    uint64_t refusals = 0, retries = 0;
    // Sorted by site name, so the fault list comes out in the same order whatever order the runs
    // met the sites in.
    std::map<std::string, uint64_t> hits;
    // The ordered type keeps keys as they are inserted, so the report reads in the order written
    // below.
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    for (uint32_t n = 0; n < options.runs; ++n) {
        // Starting at 18446744073709551615, the second run gets seed 0.
        const uint64_t seed = options.seed + n; // wraps past 2^64-1, as the help says S, S+1, ...
        SoakOutcome outcome = soakOnce(seed, options.oddShapes, options.interleave);
        // Recognised by its wording alone, so this text must stay the same as the one soakOnce
        // puts into failure. The soak ends here without a summary or a report, since the result
        // says nothing about the driver's behaviour.
        if (!outcome.passed && outcome.failure.find("entry point this build does not have") != std::string::npos) {
            return driverNotAvailable("soak", "soaking");
        }
        // The first device's wire; a second device's is named apart.
        std::string wire = outcome.renderComplete ? "wire whole"
                           : outcome.renderPrefix ? "wire up to a fault"
                           : outcome.renderGaveUp ? "wire not followed"
                                                  : "wire unchecked";
        if (!outcome.secondWire.empty()) {
            wire += ", second device's wire " + outcome.secondWire;
        }
        // The 64-bit counts are cast because uint64_t is not the same type on every platform,
        // while %llu expects unsigned long long.
        std::printf("run %u seed %llu: %s, %u streams, %llu sends, %s, %u loopback ports: %s\n", n + 1,
                    static_cast<unsigned long long>(seed), outcome.deviceShape.c_str(), outcome.streams,
                    static_cast<unsigned long long>(outcome.eventsSent), wire.c_str(), outcome.loopbackPorts,
                    outcome.passed ? "pass" : ("FAIL: " + outcome.failure).c_str());
        if (!outcome.passed) {
            // A run depends on its seed and the two switches passed to soakOnce, so the command
            // repeats them and needs one run. A switch is printed only when it is off, because
            // both are on by default.
            std::printf("  replay: txq7sim soak --seed %llu --runs 1%s%s\n", static_cast<unsigned long long>(seed),
                        options.oddShapes ? "" : " --no-odd-shapes", options.interleave ? "" : " --no-interleave");
        }
        // A list of pairs that each start with a string becomes a JSON object, so each run is one
        // object in the array.
        runs.push_back({{"run", n + 1},
                        {"seed", std::to_string(seed)}, // as text: a reader's numbers may hold less than 64 bits
                        {"device", outcome.deviceShape},
                        {"streams", outcome.streams},
                        {"sends", outcome.eventsSent},
                        {"wire", wire},
                        {"loopback_ports", outcome.loopbackPorts},
                        {"refusals", outcome.refusals},
                        {"retries", outcome.retries},
                        {"faults_fired", outcome.faultHits},
                        {"passed", outcome.passed},
                        {"failure", outcome.failure}});
        passed += outcome.passed ? 1 : 0;
        // Each flag is counted by itself, while the wire text above names just the first one set,
        // in the order whole, up to a fault, not followed.
        complete += outcome.renderComplete ? 1 : 0;
        prefix += outcome.renderPrefix ? 1 : 0;
        gaveUp += outcome.renderGaveUp ? 1 : 0;
        loopback += outcome.loopbackPorts;
        captureOnce += outcome.captureStreamsOnce;
        refusals += outcome.refusals;
        retries += outcome.retries;
        // Adding through the index creates a site at 0 the first time it appears, so hits holds
        // the sites some run reported.
        for (const auto& [site, count] : outcome.faultHits) {
            hits[site] += count;
        }
    }
    // The summary is printed before the report is written, so the results are on the console even
    // when that write fails.
    std::printf("soak: %u of %u runs passed\n", passed, options.runs);
    std::printf("render streams checked against the whole wire in %u runs, up to a fault in %u, not followed in %u; "
                "%u loopback ports compared\n",
                complete, prefix, gaveUp, loopback);
    std::printf("capture streams checked against their device's IN transfers: %u\n", captureOnce);
    std::printf("render packets refused for now %llu, retries %llu\n", static_cast<unsigned long long>(refusals),
                static_cast<unsigned long long>(retries));
    std::printf("fault sites fired:%s\n", hits.empty() ? " none" : "");
    for (const auto& [site, count] : hits) {
        // The name is padded to 26 characters to line the counts up; a longer one pushes its count
        // to the right.
        std::printf("  %-26s %llu\n", site.c_str(), static_cast<unsigned long long>(count));
    }
    if (!options.reportJsonFile.empty()) {
        nlohmann::ordered_json json;
        json["schema"] = kReportSchemaId;
        json["command"] = "soak";
        json["runs"] = runs;
        json["render_checks"] = {{"whole", complete}, {"up_to_fault", prefix}, {"not_followed", gaveUp},
                                 {"loopback_ports", loopback}, {"capture_streams_once", captureOnce}};
        json["refusals"] = refusals;
        json["retries"] = retries;
        json["faults_fired"] = hits;
        // The same comparison decides the exit status below, so the verdict and the status agree
        // whenever the report could be written.
        json["verdict"] = passed == options.runs ? "pass" : "FAIL";
        std::vector<std::string> reasons;
        // Reasons are rebuilt from the stored runs, for example: run 3 seed 7: and the failure.
        // The types asked for must match what was stored above: the seed is text there, and
        // reading it as text would throw if it were stored as a number.
        for (const nlohmann::ordered_json& run : runs) {
            if (!run["passed"].get<bool>()) {
                reasons.push_back("run " + std::to_string(run["run"].get<uint32_t>()) + " seed " +
                                  run["seed"].get<std::string>() + ": " + run["failure"].get<std::string>());
            }
        }
        json["reasons"] = reasons;
        const std::string text = json.dump(2) + "\n";
        std::string error;
        // A report that cannot be written makes the status 1 even when all runs passed, so a
        // script does not take a missing report for success.
        if (!writeFileBytes(options.reportJsonFile, std::vector<uint8_t>(text.begin(), text.end()), error)) {
            std::fprintf(stderr, "txq7sim soak: %s\n", error.c_str());
            return 1;
        }
    }
    return passed == options.runs ? 0 : 1;
}

} // namespace

int runSoak(int argc, char** argv) {
    SoakOptions options;
    CLI::App app;
    defineSoakOptions(app, options);
    if (int status = parseCommand(app, "soak", argc, argv); status >= 0) {
        return status;
    }
    // Filled by the check below and not handed on: soakRuns writes the report itself from the file
    // name in options.
    RunOutputs reportOutputs;
    // The seed is still text after the parse, so this is where options.seed gets its value;
    // soakRuns relies on it.
    if (!parseSeed(options.seedText, options.seed)) {
        return refuse("soak", "--seed " + options.seedText + ": expected a number from 0 to 18446744073709551615");
    }
    std::string error;
    // Checked before the first run, so a refused report option does not surface at the end of a
    // long soak.
    if (!prepareReportOutputs(options.reportJsonFile, false, false, reportOutputs, error)) {
        return refuse("soak", error);
    }
    return soakRuns(options);
}

} // namespace txq7sim
