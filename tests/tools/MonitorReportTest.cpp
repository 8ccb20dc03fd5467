// The live monitor, -q, --version and --report-json, from real runs of the
// program: the monitor decodes each kind of message as a MIDI monitor shows
// it and prints a SysEx whole, one line per message received; a real-time
// play prints its lines while it still runs; -q leaves the verdict line
// alone; --version names the tree's version and the driver's own build
// line; and the JSON report of a play, an inject and a soak validates
// against tools/txq7sim/report.schema.json and says what the text report
// says.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ToolProcess.h"
#include "Txq7Version.h"
#include "formats/FileBytes.h"
#include "formats/MidiMessages.h"
#include "formats/Smf.h"
#include "report/RunReport.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

const std::string kDataDir = TXQ7_TEST_DATA_DIR;
const std::string kSchemaPath = TXQ7_REPORT_SCHEMA_PATH;

TEST(MonitorLine, DecodesEachKindOfMessageAsAMonitorShowsIt) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // Data bytes carry seven bits, low byte first. Pitch bend is shown relative to its centre: 00
    // 40 is 64 * 128 = 8192, shown as 0, and 7F 7F is 16383, shown as 8191. Song position 01 02 is
    // 1 + 2 * 128 = 257. A note on with velocity 0 acts as a note off and is marked so, and a
    // SysEx without its closing F7 is marked as cut off.
    const Case cases[] = {
        {{0x90, 60, 100}, "Note on 60 100"},
        {{0x93, 60, 0}, "Note on (off) 60 0"},
        {{0x80, 60, 64}, "Note off 60 64"},
        {{0xB0, 7, 90}, "Control change 7 90"},
        {{0xC5, 12}, "Program change 12"},
        {{0xA0, 60, 33}, "Polyphonic aftertouch 60 33"},
        {{0xD0, 77}, "Channel aftertouch 77"},
        {{0xE0, 0x00, 0x40}, "Pitch bend 0"},
        {{0xE0, 0x00, 0x00}, "Pitch bend -8192"},
        {{0xE0, 0x7F, 0x7F}, "Pitch bend 8191"},
        {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, "SysEx 6 bytes F0 7E 7F 09 01 F7"},
        {{0xF0, 0x7E, 0x7F}, "SysEx 3 bytes F0 7E 7F (cut off)"},
        {{0xF1, 0x25}, "MTC quarter frame 37"},
        {{0xF2, 0x01, 0x02}, "Song position 257"},
        {{0xF3, 5}, "Song select 5"},
        {{0xF6}, "Tune request"},
        {{0xF8}, "Clock"},
        {{0xFA}, "Start"},
        {{0xFB}, "Continue"},
        {{0xFC}, "Stop"},
        {{0xFE}, "Active sensing"},
        {{0xFF}, "System reset"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeMessage(c.bytes), c.text);
    }
    // Times are held in nanoseconds and shown as seconds with six decimals, so 1'500'000'000
    // becomes 1.500000. The low four bits of the status byte count channels from 0 and the line
    // counts from 1: 0x9A is channel 11.
    CapturedEvent note{2, 1'500'000'000, 1, {0x9A, 60, 100}, 1};
    EXPECT_EQ(formatMonitorLine(note), "     1.500000  port 2  cable 1  ch 11  Note on 60 100");
    // A clock belongs to no channel, so a dash takes the number's place and keeps the columns
    // aligned.
    CapturedEvent clock{1, 250'000, 1, {0xF8}, 0};
    EXPECT_EQ(formatMonitorLine(clock), "     0.000250  port 1  cable 0  ch  -  Clock");
}

// A small JSON Schema validator for what report.schema.json uses: type,
// enum, required, properties, additionalProperties (a schema), items,
// minimum, oneOf and $ref into the document. It says each place that fails.
class SchemaValidator {
public:
    // Keeps the whole schema, because a $ref met at any depth is looked up from the root.
    explicit SchemaValidator(json schema) : mRoot(std::move(schema)) {}

    // An empty result means the value is valid. Each error starts with the path to the place, such
    // as "$.ports[0].port: not of type integer".
    std::vector<std::string> validate(const json& value) const {
        std::vector<std::string> errors;
        check(mRoot, value, "$", errors);
        return errors;
    }

private:
    // Returns the schema itself or, for a $ref, the part it points to, following a chain of
    // references to its end. Whatever stands beside a $ref is ignored. The result refers into
    // existing JSON and is not a copy, so it lives no longer than that JSON does.
    const json& resolve(const json& schema) const {
        if (!schema.contains("$ref")) {
            return schema;
        }
        const std::string ref = schema["$ref"];
        EXPECT_EQ(ref.rfind("#/", 0), 0u) << "only references into the schema: " << ref;
        // Dropping the # turns "#/$defs/x" into the JSON pointer "/$defs/x". at() throws if the
        // schema has no such place.
        return resolve(mRoot.at(json::json_pointer(ref.substr(1))));
    }

    static bool hasType(const json& value, const std::string& type) {
        if (type == "object") return value.is_object();
        if (type == "array") return value.is_array();
        if (type == "string") return value.is_string();
        if (type == "boolean") return value.is_boolean();
        // This goes by how the number was parsed, so 1.5 and even 1.0 are not integers here, while
        // "number" takes both kinds.
        if (type == "integer") return value.is_number_integer();
        if (type == "number") return value.is_number();
        if (type == "null") return value.is_null();
        // An unknown type name fails the test itself, so a mistake in the schema is not taken for
        // a mistake in the report.
        ADD_FAILURE() << "a type the validator does not know: " << type;
        return false;
    }

    // Walks schema and value together, calling itself for options, members and elements, and adds
    // to errors as it goes. It carries on after a failure, so one pass can report several places;
    // only a wrong type ends the walk at that place.
    void check(const json& schemaOrRef, const json& value, const std::string& at,
               std::vector<std::string>& errors) const {
        const json& schema = resolve(schemaOrRef);
        // A keyword this class does not implement would otherwise be skipped silently, and reports
        // would pass without the rule it states. Extending the schema with a new keyword therefore
        // means adding it both here and to the checks below. $ref is not in the list because
        // resolve() has already replaced it.
        for (const auto& [keyword, ignored] : schema.items()) {
            static const std::set<std::string> known = {"$schema", "$id", "$defs", "title", "description", "type",
                                                        "enum", "required", "properties", "additionalProperties",
                                                        "items", "minimum", "oneOf"};
            EXPECT_TRUE(known.count(keyword)) << "a keyword the validator does not know: " << keyword;
        }
        if (schema.contains("oneOf")) {
            size_t matches = 0;
            for (const json& option : schema["oneOf"]) {
                // Each option collects into its own list, since failing one option is no error as
                // long as exactly one other matches. No match and two matches are both errors.
                std::vector<std::string> optionErrors;
                check(option, value, at, optionErrors);
                matches += optionErrors.empty() ? 1 : 0;
            }
            if (matches != 1) {
                errors.push_back(at + ": matches " + std::to_string(matches) + " of oneOf's schemas");
            }
        }
        if (schema.contains("type") && !hasType(value, schema["type"])) {
            errors.push_back(at + ": not of type " + schema["type"].get<std::string>());
            // The later checks assume the right type, and their errors would only repeat this one.
            return;
        }
        if (schema.contains("enum") &&
            std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
            errors.push_back(at + ": " + value.dump() + " is none of " + schema["enum"].dump());
        }
        // The limit itself is allowed: with a minimum of 0, 0 passes and -1 does not. Values that
        // are not numbers are left to the type check.
        if (schema.contains("minimum") && value.is_number() && value.get<double>() < schema["minimum"].get<double>()) {
            errors.push_back(at + ": below " + schema["minimum"].dump());
        }
        if (value.is_object()) {
            for (const json& name : schema.value("required", json::array())) {
                if (!value.contains(name.get<std::string>())) {
                    errors.push_back(at + ": lacks " + name.get<std::string>());
                }
            }
            // A member listed in properties is checked against its own schema and any other
            // against additionalProperties. If the schema has neither for it, the member is
            // accepted unchecked.
            for (const auto& [name, member] : value.items()) {
                if (schema.contains("properties") && schema["properties"].contains(name)) {
                    check(schema["properties"][name], member, at + "." + name, errors);
                } else if (schema.contains("additionalProperties")) {
                    check(schema["additionalProperties"], member, at + "." + name, errors);
                }
            }
        }
        // One schema applies to each element, so an empty array passes.
        if (value.is_array() && schema.contains("items")) {
            for (size_t n = 0; n < value.size(); ++n) {
                check(schema["items"], value[n], at + "[" + std::to_string(n) + "]", errors);
            }
        }
    }

    json mRoot;
};

json loadSchema() {
    const std::string text = readText(kSchemaPath);
    // Names the path when the file is missing or empty; the parse below would then throw without
    // saying which file it was.
    EXPECT_FALSE(text.empty()) << kSchemaPath;
    return json::parse(text);
}

// Comparing the joined text with "" makes a failure print all of the validator's errors, where a
// check of empty() would only say false.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Fixture with a scratch directory named after the process ID, so test processes running side by
// side do not share files. The tool's output is captured there too: the real-time test reads the
// file stdout from it during the run.
class TxqSimMonitorReport : public testing::Test {
protected:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("txq7sim-monitor-" + std::to_string(getpid()));
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string path(const std::string& name) const { return (mDir / name).string(); }
    void writeText(const std::string& name, const std::string& text) const {
        std::string error;
        // A failed write leaves only this function; the test goes on and then runs the tool
        // without a proper input file.
        ASSERT_TRUE(writeFileBytes(path(name), Bytes(text.begin(), text.end()), error)) << error;
    }

    std::filesystem::path mDir;
};

// The channel is two characters wide: a space and a digit, two digits, or a space and a dash for
// messages without a channel.
const std::regex kMonitorLine(R"( *\d+\.\d{6}  port \d+  cable \d+  ch ( \d|\d\d| -)  .+)");

// Monitor lines come before the line "report", which opens the text report, so reading stops
// there. With -q that line is not printed, and the verdict would be counted as a monitor line.
std::vector<std::string> monitorLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line) && line != "report") {
        lines.push_back(line);
    }
    return lines;
}

// Packets on two cables, a SysEx spread over three of them with a clock in
// its middle: the monitor shows the clock at once and the SysEx whole, in
// the order an application reading the ports gets them.
TEST_F(TxqSimMonitorReport, InjectMonitorShowsEachMessageOnceAndASysExWhole) {
    // The first byte of a packet holds the cable in its high four bits and the packet's kind in
    // its low four: 1b is cable 1, control change. Kind 4 carries three SysEx bytes, f a single
    // byte and 7 the last three, so the SysEx adds up to 6 bytes and the zeros after f8 are
    // padding.
    writeText("in.txt",
              "09 90 3c 64\n"  // note on, cable 0
              "1b b1 07 5a\n"  // control change 7 90, cable 1, channel 2
              "04 f0 7e 7f\n"  // SysEx starts
              "0f f8 00 00\n"  // a clock inside it
              "07 09 01 f7\n"  // ... and ends
              "0e e0 00 40\n"  // pitch bend centre
              "0c c0 05 00\n"); // program change 5
    Outcome outcome = runTool({"inject", "--packets", path("in.txt"), "--fast", "--monitor"}, mDir);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::vector<std::string> lines = monitorLines(outcome.out);
    std::map<std::string, std::vector<std::string>> perPort; // the order holds within a port
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kMonitorLine)) << line;
        const size_t port = line.find("port ");
        // The key is the text from "port" up to the channel, such as "port 1  cable 0", and the
        // entry is the rest from "ch". The time is left out of the comparison.
        perPort[line.substr(port, line.find("  ch ") - port)].push_back(line.substr(line.find("ch ")));
    }
    // The clock stands before the SysEx although it arrived after its start, because the SysEx is
    // shown only once its last packet is in.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"port 1  cable 0",
         {"ch  1  Note on 60 100", "ch  -  Clock", "ch  -  SysEx 6 bytes F0 7E 7F 09 01 F7", "ch  1  Pitch bend 0",
          "ch  1  Program change 5"}},
        {"port 2  cable 1", {"ch  2  Control change 7 90"}},
    };
    EXPECT_EQ(perPort, expected) << joined(lines);
    EXPECT_NE(outcome.out.find("verdict: pass"), std::string::npos) << outcome.out;
}

// The demo song on virtual time: one line per message received, as many
// as the report counts on each port, every one in the monitor's form.
TEST_F(TxqSimMonitorReport, PlayMonitorPrintsOneLinePerMessageTheReportCounts) {
    Outcome outcome = runTool({"play", "--fast", "--monitor"}, mDir);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::map<uint32_t, uint64_t> perPort;
    for (const std::string& line : monitorLines(outcome.out)) {
        ASSERT_TRUE(std::regex_match(line, kMonitorLine)) << line;
        // stoul stops at the first character that is not a digit, so the text after the port
        // number does no harm; 5 is the length of "port ".
        ++perPort[uint32_t(std::stoul(line.substr(line.find("port ") + 5)))];
    }
    // Without this, a run that printed nothing could agree with a report that counted nothing.
    ASSERT_FALSE(perPort.empty());
    for (uint32_t port = 1; port <= 2; ++port) {
        EXPECT_EQ(perPort[port], reportedMessages(outcome.out, port).second) << "port " << port;
    }
    EXPECT_NE(outcome.out.find("SysEx"), std::string::npos) << "the demo song sends SysEx";
}

// A 6 s song in real time: its first notes are on the monitor while the
// run still goes on, and quiet leaves the verdict line alone at its end.
TEST_F(TxqSimMonitorReport, RealTimeMonitorPrintsWhileThePlayRunsAndQuietKeepsOnlyTheVerdict) {
    Smf song;
    song.format = 0;
    song.division = 480; // at 120 beats per minute a tick is 1/960 s
    SmfTrack track;
    // A note starts every 192 ticks, which is 0.2 s, and lasts 96. The last event is at 29 * 192 +
    // 96 = 5664 ticks, or 5.9 s. Each note has its own key, 40 to 69, so the first one can be told
    // from the rest.
    for (uint64_t n = 0; n < 30; ++n) {
        track.events.push_back({n * 192, 0, SmfEventKind::Channel, 0, {0x90, uint8_t(40 + n), 0x40}});
        track.events.push_back({n * 192 + 96, 0, SmfEventKind::Channel, 0, {0x80, uint8_t(40 + n), 0x00}});
    }
    song.tracks.push_back(track);
    std::string error;
    ASSERT_TRUE(writeFileBytes(path("song.mid"), writeSmf(song), error)) << error;
    const int pid = startTool({"play", path("song.mid"), "--monitor", "-q"}, mDir);
    ASSERT_GT(pid, 0);
    bool seenWhileRunning = false;
    // At most 100 waits of 50 ms, about 5 s, which is shorter than the 5.9 s the song takes.
    for (int tries = 0; tries < 100 && !seenWhileRunning; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        // WNOHANG makes waitpid return 0 at once while the tool still runs; any other result ends
        // the polling without the note having been seen.
        if (waitpid(pid, &status, WNOHANG) != 0) {
            break; // it ended: the lines came only at its end
        }
        seenWhileRunning = readText((mDir / "stdout").string()).find("Note on 40 64") != std::string::npos;
    }
    Outcome outcome = waitTool(pid, mDir);
    EXPECT_TRUE(seenWhileRunning) << outcome.out;
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::vector<std::string> lines;
    std::istringstream stream(outcome.out);
    // Split here and not with monitorLines(), because -q prints no "report" line to stop at and
    // the verdict has to be among the lines.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // 30 notes on, 30 notes off and the verdict make 61.
    ASSERT_EQ(lines.size(), 61u) << outcome.out;
    EXPECT_EQ(lines.back(), "verdict: pass");
    EXPECT_EQ(lines.front().substr(lines.front().find("ch ")), "ch  1  Note on 40 64");
}

TEST_F(TxqSimMonitorReport, QuietPrintsOnlyTheVerdictLine) {
    Outcome outcome = runTool({"play", "--fast", "-q"}, mDir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "verdict: pass\n");
}

// The version of the tree, and the line the driver's own entry point logs.
TEST_F(TxqSimMonitorReport, VersionNamesTheTreesVersionAndTheDriversBuildLine) {
    // inject gets no --packets here, so --version has to be answered before a command insists on
    // its own arguments.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"play", "--version"}, {"inject", "--version"}}) {
        Outcome outcome = runTool(arguments, mDir);
        EXPECT_EQ(outcome.status, 0) << arguments[0] << outcome.out << outcome.err;
        std::istringstream lines(outcome.out);
        std::string version, build;
        std::getline(lines, version);
        std::getline(lines, build);
        EXPECT_EQ(version, std::string("txq7sim ") + TXQ7_VERSION_STRING);
        // A day below 10 is padded with a space, as __DATE__ writes it, hence the space or digit
        // before the day's last digit.
        EXPECT_TRUE(std::regex_match(build, std::regex(R"(driver: \*\*\* DriverEntry \(MIDI\) built:\w{3} [ \d]\d \d{4} - \d\d:\d\d:\d\d)")))
            << build;
    }
}

// The validator finds what is wrong: it is not a check that passes anything.
TEST(ReportSchema, ValidatorRefusesAReportMissingAFieldOrOfAWrongType) {
    const SchemaValidator validator(loadSchema());
    const json good = {{"schema", "txq7sim-report-1"}, {"command", "inject"},
                       {"ports", json::array({{{"port", 1}, {"messages_sent", 0}, {"messages_received", 3},
                                               {"refusals", 0}, {"retries", 0}, {"unsent", 0}}})},
                       {"cables", json::array()}, {"transfers", {{"out", 0}, {"in", 1}}},
                       {"time", {{"simulated_ns", 5}, {"wall_ns", 7}}}, {"verifier", json::array()},
                       {"accounting", {{"compared", "x"}, {"mismatches", json::array()}, {"fault", ""}}},
                       {"faults_fired", json::object()}, {"interrupted", false}, {"verdict", "pass"},
                       {"reasons", json::array()}};
    // The unchanged report has to pass first; only then does a refusal below come from the one
    // thing that was changed.
    EXPECT_EQ(joined(validator.validate(good)), "");
    struct Mutation {
        const char* pointer;
        json value; // null: removed
    };
    // Between them the cases remove a required member, break an enum, go below a minimum and give
    // wrong types. Changing /command alone must also be refused, so the schema has to tie the
    // command's name to the rest of the report. /latency is absent from the good report and is
    // added.
    const Mutation mutations[] = {
        {"/verdict", nullptr},
        {"/verdict", "ok"},
        {"/ports/0/messages_received", -1},
        {"/ports/0/port", "1"},
        {"/time/wall_ns", 1.5},
        {"/faults_fired", {{"BulkIn.Truncate", "3"}}},
        {"/command", "soak"},
        {"/reasons", "none"},
        {"/latency", "none"},
        {"/latency", {{"late_ns", 10000000}, {"ports", json::array({{{"port", 1}}})}}},
    };
    for (const Mutation& mutation : mutations) {
        json bad = good;
        const json::json_pointer pointer(mutation.pointer);
        if (mutation.value.is_null()) {
            // Removal goes through the parent object, because a JSON pointer names a member but
            // cannot erase it.
            bad[pointer.parent_pointer()].erase(pointer.back());
        } else {
            // Writing through the pointer creates a member that is not there yet, which the
            // /latency cases need.
            bad[pointer] = mutation.value;
        }
        EXPECT_FALSE(validator.validate(bad).empty()) << mutation.pointer << " = " << mutation.value.dump();
    }
}

json readJson(const std::string& path) {
    const std::string text = readText(path);
    EXPECT_FALSE(text.empty()) << path;
    // Parsing empty text would throw, so a missing or empty file gives a null value after the
    // failed check.
    return text.empty() ? json() : json::parse(text);
}

// The JSON of a real play, inject and soak validates, and says what the
// text report and the exit status say.
TEST_F(TxqSimMonitorReport, JsonReportsOfRealRunsValidateAndAgreeWithTheText) {
    const SchemaValidator validator(loadSchema());

    Outcome play = runTool({"play", "--fast", "--report-json", path("play.json")}, mDir);
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    const json playReport = readJson(path("play.json"));
    EXPECT_EQ(joined(validator.validate(playReport)), "");
    EXPECT_EQ(playReport["command"], "play");
    EXPECT_EQ(playReport["verdict"], "pass");
    EXPECT_EQ(playReport["reasons"], json::array());
    // The loop below indexes the array by port - 1, and reading past the end of a const array is
    // undefined, so the size is asserted first.
    ASSERT_EQ(playReport["ports"].size(), 2u);
    for (uint32_t port = 1; port <= 2; ++port) {
        EXPECT_EQ(playReport["ports"][port - 1]["messages_received"].get<uint64_t>(),
                  reportedMessages(play.out, port).second);
    }

    // Every event of the demo reached the wire and came back, and the text's
    // latency row shows the JSON's figures.
    ASSERT_TRUE(playReport["latency"].is_object()) << playReport.dump(2);
    ASSERT_EQ(playReport["latency"]["ports"].size(), 2u);
    for (const json& port : playReport["latency"]["ports"]) {
        const uint64_t events = port["events"];
        EXPECT_GT(events, 0u);
        // A count equal to the events sent, with none missing, means that each event was seen at
        // that point.
        for (const char* point : {"wire", "capture"}) {
            EXPECT_EQ(port[point]["followed"], true) << point << port.dump();
            EXPECT_EQ(port[point]["count"], events) << point << port.dump();
            EXPECT_EQ(port[point]["missing"], 0) << point << port.dump();
        }
        EXPECT_EQ(port["din"]["followed"], false);
        char row[160];
        const auto ms = [&](const char* point, const char* figure) { return port[point][figure].get<double>() / 1e6; };
        // Rebuilds the text report's row from the JSON figures, nanoseconds turned into
        // milliseconds, and looks for it character by character. A change to the widths or
        // decimals of that table has to be made here as well. At these widths the row takes 92
        // characters, well within the buffer.
        std::snprintf(row, sizeof row, "  %-6u %8llu %9.3f %9.3f %9.3f %6llu %9.3f %9.3f %9.3f %6llu\n",
                      port["port"].get<uint32_t>(), static_cast<unsigned long long>(events), ms("wire", "p50_ns"),
                      ms("wire", "p99_ns"), ms("wire", "max_ns"),
                      static_cast<unsigned long long>(port["wire"]["later_than_10ms"].get<uint64_t>()),
                      ms("capture", "p50_ns"), ms("capture", "p99_ns"), ms("capture", "max_ns"),
                      static_cast<unsigned long long>(port["capture"]["later_than_10ms"].get<uint64_t>()));
        EXPECT_NE(play.out.find(row), std::string::npos) << row << play.out;
    }

    // Two packets on cable 0 and one on cable 1. Port numbers start at 1, so port 1 receives 2
    // messages and port 2 receives 1.
    writeText("in.txt", "09 90 3c 64\n08 80 3c 00\n19 91 3c 64\n");
    Outcome inject = runTool({"inject", "--packets", path("in.txt"), "--fast", "--report-json", path("inject.json")},
                             mDir);
    ASSERT_EQ(inject.status, 0) << inject.out << inject.err;
    const json injectReport = readJson(path("inject.json"));
    EXPECT_EQ(joined(validator.validate(injectReport)), "");
    EXPECT_EQ(injectReport["command"], "inject");
    EXPECT_EQ(injectReport["ports"][0]["messages_received"], 2);
    EXPECT_EQ(injectReport["ports"][1]["messages_received"], 1);
    EXPECT_TRUE(injectReport["latency"].is_null()) << "inject sends no events";

    // Seeds from 1: among four runs a fault plan fires.
    Outcome soak = runTool({"soak", "--seed", "1", "--runs", "4", "--report-json", path("soak.json")}, mDir);
    const json soakReport = readJson(path("soak.json"));
    EXPECT_EQ(joined(validator.validate(soakReport)), "");
    EXPECT_EQ(soakReport["command"], "soak");
    EXPECT_EQ(soakReport["runs"].size(), 4u);
    // A soak may end either way, so its status is not asserted. JSON and exit status must agree in
    // both directions: pass exactly when the status is 0, and no reasons exactly then.
    EXPECT_EQ(soakReport["verdict"] == "pass", soak.status == 0) << soak.out;
    EXPECT_EQ(soakReport["reasons"].empty(), soak.status == 0) << soak.out;
    // The text says "none" exactly when the JSON map is empty; otherwise the loop below looks for
    // each site with the same count in the text.
    EXPECT_EQ(soak.out.find("fault sites fired: none") == std::string::npos, !soakReport["faults_fired"].empty())
        << soak.out;
    for (const auto& [site, count] : soakReport["faults_fired"].items()) {
        EXPECT_TRUE(std::regex_search(soak.out, std::regex("  " + site + " +" + std::to_string(count.get<uint64_t>()) + "\n")))
            << site << " " << count << "\n" << soak.out;
    }
}

// An unplugged play's JSON validates and holds the unplug; one without
// --unplug-at has none.
TEST_F(TxqSimMonitorReport, JsonReportOfAnUnpluggedPlayValidatesAndHoldsTheUnplug) {
    const SchemaValidator validator(loadSchema());
    Outcome play = runTool({"play", "--fast", "--unplug-at", "1.5s", "--report-json", path("unplug.json")}, mDir);
    // An unplug that was asked for is no failure: the run still has to end with status 0.
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    const json report = readJson(path("unplug.json"));
    EXPECT_EQ(joined(validator.validate(report)), "");
    ASSERT_TRUE(report.contains("unplug")) << report.dump(2);
    EXPECT_EQ(report["unplug"]["requested_ns"], 1'500'000'000);
    EXPECT_EQ(report["unplug"]["ports"].size(), 2u);
    // Shows that the schema really looks inside the unplug part: with one required field gone from
    // one port, the report must be refused.
    json broken = report;
    broken["unplug"]["ports"][0].erase("unsent");
    EXPECT_FALSE(validator.validate(broken).empty());

    Outcome plain = runTool({"play", "--fast", "-q", "--report-json", path("plain.json")}, mDir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Without an unplug the member is left out altogether; a null in its place would fail here.
    EXPECT_FALSE(readJson(path("plain.json")).contains("unplug"));
}

// A report with something wrong says FAIL in its JSON, with a reason for
// each thing, and an interrupted one never says pass.
TEST(ReportJson, AFailingOrInterruptedReportNeverSaysPassAndGivesItsReasons) {
    const SchemaValidator validator(loadSchema());
    struct Case {
        const char* name;
        void (*spoil)(RunReport&);
        const char* verdict;
        const char* reason; // the start of the one reason it gives
    };
    // Each case spoils one thing in an otherwise empty report. An interruption has a verdict of
    // its own and is not a FAIL.
    const Case cases[] = {
        {"verifier", [](RunReport& r) { r.verifierRecords = {"spin lock held at return"}; }, "FAIL",
         "verifier: spin lock held at return"},
        {"mismatch", [](RunReport& r) { r.accountingMismatches = {"port 1: 3 bytes missing"}; }, "FAIL",
         "event accounting: port 1: 3 bytes missing"},
        {"pool", [](RunReport& r) { r.accountingFault = "port 1: 2 events never came back"; }, "FAIL",
         "event accounting: port 1: 2 events never came back"},
        {"unsent", [](RunReport& r) { r.ports[0].unsent = 4; }, "FAIL", "unsent: 4 events"},
        {"interrupted", [](RunReport& r) { r.interrupted = true; }, "interrupted", "interrupted"},
        {"event out after an unplug",
         [](RunReport& r) {
             r.unplug = UnplugReport{1'000, 1'000, 5'000, 3, {{1, 4, 2, 1, 1}}};
         },
         "FAIL", "unplug: port 1: 1 event still out of the port's pool after its pins closed"},
    };
    for (const Case& c : cases) {
        RunReport report;
        // One port with default counts, added before spoil runs, because the unsent case writes to
        // ports[0].
        report.ports.push_back(PortCounts{});
        c.spoil(report);
        const json j = json::parse(formatReportJson("play", report));
        EXPECT_EQ(joined(validator.validate(j)), "") << c.name;
        EXPECT_EQ(j["verdict"], c.verdict) << c.name;
        // One fault must give one reason, neither none nor two. The size is asserted because the
        // next check reads element 0.
        ASSERT_EQ(j["reasons"].size(), 1u) << c.name << j.dump();
        EXPECT_EQ(j["reasons"][0].get<std::string>().rfind(c.reason, 0), 0u) << c.name << j.dump();
        // The text's verdict line is made from the same report and has to open with the same
        // verdict as the JSON; more may follow it on the line.
        EXPECT_EQ(formatVerdictLine(report).rfind(std::string("verdict: ") + c.verdict, 0), 0u) << c.name;
    }
}

} // namespace
} // namespace txq7sim
