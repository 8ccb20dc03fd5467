// The run's page: its figures as JSON in the sections the script draws.
#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "report/RunHtml.h"
#include "report/RunHtmlScript.h"

namespace txq7sim {

namespace {

using Json = nlohmann::ordered_json;

// name is the text a reader sees, in the legend and in a mark's unit; cls goes into the class
// string of the event marks. eventSection indexes the table by EventKind's value, so a new kind
// needs its row at the same position: a missing last row would hold null pointers, from which no
// std::string can be built.
struct KindStyle {
    const char* name;
    const char* cls;
    const char* color;
};

// In EventKind's order.
constexpr KindStyle kKindStyles[kEventKinds] = {
    {"note", "note", "#1f77b4"},
    {"controller", "controller", "#2ca02c"},
    {"SysEx", "sysex", "#9467bd"},
    {"real-time", "realtime", "#d62728"},
    {"other", "other", "#7f7f7f"},
};

// The lanes and the legend take their colours from the same constants, so changing one here keeps
// both in step.
constexpr const char* kOutColor = "#ff7f0e";
constexpr const char* kInColor = "#17becf";
constexpr const char* kFailedColor = "#d62728";
constexpr const char* kRefusalColor = "#d62728";
constexpr const char* kRetryColor = "#e6a100";
constexpr const char* kFaultColor = "#000000";
constexpr const char* kFillColor = "#8c564b";

constexpr int64_t kNsPerUs = 1000;

// Writes the marks as one flat array, three numbers to a mark: start, length, count. Marks (10, 5,
// 1) and (40, 0, 2) become 10, 5, 1, 40, 0, 2. Binning comes first, so the array holds at most
// three times kHtmlLaneMarksMax numbers. cls may hold several class names, separated by spaces.
Json part(const HtmlMarks& marks, int64_t endUs, const std::string& cls, const char* color, const std::string& unit) {
    const HtmlMarks binned = binMarks(marks, endUs, kHtmlLaneMarksMax);
    Json flat = Json::array();
    for (size_t n = 0; n < binned.size(); ++n) {
        flat.push_back(binned.startUs[n]);
        flat.push_back(binned.lengthUs[n]);
        flat.push_back(binned.count[n]);
    }
    return Json{{"cls", cls}, {"color", color}, {"unit", unit}, {"m", std::move(flat)}};
}

// A lane can hold several parts, each with its own class, colour and unit, as the five event kinds
// of a port do. The parts are taken by value and moved on, which spares copying long mark arrays.
Json lane(const std::string& label, Json parts) {
    return Json{{"label", label}, {"parts", std::move(parts)}};
}

Json section(const char* name, Json lanes, const char* empty) {
    // Copied, not moved: lanes is asked below whether it is empty. The text for an empty section
    // is written only if there is no lane at all; a lane without marks still counts as one.
    Json out{{"name", name}, {"lanes", lanes}};
    if (lanes.empty()) {
        out["empty"] = empty;
    }
    return out;
}

Json transferSection(const HtmlRun& run, int64_t endUs) {
    Json lanes = Json::array();
    lanes.push_back(lane("OUT transfers", Json::array({part(run.transfersOut, endUs, "transfer out", kOutColor,
                                                            "OUT transfers")})));
    lanes.push_back(lane("IN transfers", Json::array({part(run.transfersIn, endUs, "transfer in", kInColor,
                                                           "IN transfers")})));
    // The OUT and IN lanes are there even without marks, so the section is never empty; this third
    // lane appears only once a transfer was recorded as unsuccessful.
    if (run.transfersFailed.size() != 0) {
        lanes.push_back(lane("unsuccessful", Json::array({part(run.transfersFailed, endUs, "transfer-failed",
                                                               kFailedColor, "unsuccessful transfers")})));
    }
    return section("Bulk transfers", std::move(lanes), "");
}

Json cableSection(const HtmlRun& run, int64_t endUs) {
    Json lanes = Json::array();
    // direction is a C string, so the comparisons below go through std::string to compare the text
    // and not the pointers. Cable 2 of the OUT map gets the classes "cable out c2" and the unit
    // "packets on OUT cable 2".
    for (auto [pCables, direction] : {std::pair{&run.cableOut, "out"}, std::pair{&run.cableIn, "in"}}) {
        for (const auto& [cable, marks] : *pCables) {
            const std::string name = std::string(direction == std::string("out") ? "OUT" : "IN") + " cable " +
                                     std::to_string(cable);
            lanes.push_back(lane(name, Json::array({part(marks, endUs, std::string("cable ") + direction + " c" + std::to_string(cable),
                                                         direction == std::string("out") ? kOutColor : kInColor,
                                                         "packets on " + name)})));
        }
    }
    return section("Packets per cable", std::move(lanes), "no MIDI packets moved");
}

Json eventSection(const HtmlRun& run, int64_t endUs) {
    Json lanes = Json::array();
    // Ports count from 1. Each has its sent lane directly before its received one, and a direction
    // without events gets no lane.
    for (uint32_t port = 1; port <= run.portCount; ++port) {
        for (auto [pEvents, direction] : {std::pair{&run.eventsSent, "sent"}, std::pair{&run.eventsReceived,
                                                                                          "received"}}) {
            const auto found = pEvents->find(port);
            if (found == pEvents->end()) {
                continue;
            }
            Json parts = Json::array();
            for (size_t kind = 0; kind < kEventKinds; ++kind) {
                // Relies on the vector holding kEventKinds entries, as the recorder makes it;
                // whoever else fills an HtmlRun must size it the same way. A kind without events
                // becomes a part with no marks.
                parts.push_back(part(found->second[kind], endUs,
                                     std::string("event ") + direction + " " + kKindStyles[kind].cls,
                                     kKindStyles[kind].color,
                                     std::string(kKindStyles[kind].name) + " events " + direction));
            }
            lanes.push_back(lane("port " + std::to_string(port) + " " + direction, std::move(parts)));
        }
    }
    return section("Events (note, controller, SysEx, real-time, other)", std::move(lanes), "no events");
}

Json fillSection(const HtmlRun& run, int64_t endUs) {
    Json fills = Json::array();
    for (const auto& [port, samples] : run.queueFill) {
        // A port nothing was sent to keeps an empty queue: it gets no chart.
        const bool held = std::any_of(samples.begin(), samples.end(), [](const auto& s) { return s.second != 0; });
        // A port that was sent events keeps its chart even if each sample found its queue empty.
        if (port > run.portCount || (!held && run.eventsSent.count(port) == 0)) {
            continue;
        }
        // Binned by the highest and the last fill of each span: a peak is
        // never lost, and the value held after the span stays right.
        const bool binned = samples.size() > kHtmlLaneMarksMax;
        // A run of ten minutes has endUs 600000000, so a span is 600000000 / 200000 + 1 = 3001 us.
        // A sample at 7000 us then falls in span 2 and is drawn at 6002 us.
        const int64_t binUs = endUs / int64_t(kHtmlLaneMarksMax) + 1;
        Json flat = Json::array();
        // The inner loop advances n. Its first sample always matches the bin just computed from
        // it, so each round takes at least one and the loop ends. Samples must be in time order,
        // or one span would come out as several groups.
        for (size_t n = 0; n < samples.size();) {
            // Without binning the microsecond itself is the group, so samples at 1000100 ns and
            // 1000900 ns still share one point in time.
            const int64_t bin = binned ? samples[n].first / kNsPerUs / binUs : samples[n].first / kNsPerUs;
            uint32_t highest = 0;
            uint32_t last = 0;
            for (; n < samples.size() &&
                   (binned ? samples[n].first / kNsPerUs / binUs : samples[n].first / kNsPerUs) == bin;
                 ++n) {
                highest = std::max(highest, samples[n].second);
                last = samples[n].second;
            }
            const int64_t atUs = binned ? bin * binUs : bin;
            flat.push_back(atUs);
            flat.push_back(highest);
            // Fills of 10, 40 and 25 in one group give two points at the same time, 40 and then
            // 25. If the last fill is the highest, one point says both.
            if (last != highest) {
                flat.push_back(atUs);
                flat.push_back(last);
            }
        }
        fills.push_back(Json{{"label", "port " + std::to_string(port) + " queue"}, {"color", kFillColor},
                             {"s", std::move(flat)}});
    }
    // Built by hand because section decides emptiness by the lanes, and here these are always
    // empty: the charts are in fills. The lanes key stays so that the section has the same shape
    // as the others.
    Json out{{"name", "Output queue fill"}, {"lanes", Json::array()}, {"fills", std::move(fills)}};
    if (out["fills"].empty()) {
        out["empty"] = "no output queue held anything";
    }
    return out;
}

Json renderSection(const HtmlRun& run, int64_t endUs) {
    Json lanes = Json::array();
    for (uint32_t port = 1; port <= run.portCount; ++port) {
        const auto refused = run.refusals.find(port);
        const auto retried = run.retries.find(port);
        // Stands in for a port that has no entry in a map, so each port up to portCount gets its
        // lane and the section is empty only when there are no ports. Being const, it has the same
        // type as the map's value in the conditional, so no marks are copied.
        const HtmlMarks none;
        lanes.push_back(lane("port " + std::to_string(port) + " refusals, retries",
                             Json::array({part(refused != run.refusals.end() ? refused->second : none, endUs,
                                               "refusal", kRefusalColor, "packets refused"),
                                          part(retried != run.retries.end() ? retried->second : none, endUs, "retry",
                                               kRetryColor, "retry-timer firings")})));
    }
    return section("Refusals and retry-timer firings", std::move(lanes), "no render stream");
}

Json faultSection(const HtmlRun& run, int64_t endUs) {
    // The faults come as one list over all sites; the map splits them into a lane per site, sorted
    // by name. Firings of one site at different times stay separate marks, each with its own
    // count.
    std::map<std::string, HtmlMarks> sites;
    for (const HtmlFault& fault : run.faults) {
        sites[fault.site].add(fault.timeNs / kNsPerUs, 0, fault.count);
    }
    Json lanes = Json::array();
    for (const auto& [site, marks] : sites) {
        lanes.push_back(lane(site, Json::array({part(marks, endUs, "fault", kFaultColor, "firings of " + site)})));
    }
    return section("Fault sites fired", std::move(lanes), "no fault fired");
}

Json legend() {
    Json keys = Json::array();
    auto key = [&](const char* name, const char* color) { keys.push_back(Json{{"name", name}, {"color", color}}); };
    key("OUT", kOutColor);
    key("IN", kInColor);
    // Taken from the table, so the kinds appear in EventKind's order with the colours their marks
    // have.
    for (const KindStyle& kind : kKindStyles) {
        key(kind.name, kind.color);
    }
    key("refusal", kRefusalColor);
    key("retry", kRetryColor);
    key("fault", kFaultColor);
    key("queue fill", kFillColor);
    return keys;
}

struct Escape {
    char c;
    const char* as;
};

// Replaces in a single pass and never looks at its own output again, so the ampersand that begins
// a replacement is not escaped a second time.
std::string escaped(const std::string& text, std::span<const Escape> escapes) {
    std::array<const char*, 256> as{};
    for (const Escape& e : escapes) {
        // The cast matters here and in the lookup below: where char is signed, a byte from 0x80 up
        // would be a negative index. Such bytes, the parts of a UTF-8 character, have no entry and
        // are copied as they are.
        as[uint8_t(e.c)] = e.as;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (const char* pAs = as[uint8_t(c)]) {
            out += pAs;
        } else {
            out += c;
        }
    }
    return out;
}

// Text of the run's own (a file name, a fault site) goes into the page as
// text only: besides markup, the characters that could make it read as a
// reference to something outside the page are written as character
// references, so nothing in it even looks like one.
constexpr Escape kHtmlEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"},  {'>', "&gt;"},  {'"', "&quot;"}, {'/', "&#47;"},
                                   {':', "&#58;"}, {'=', "&#61;"}, {'(', "&#40;"}, {'@', "&#64;"}};

// JSON inside a script element. Its structure uses none of these
// characters, so they only occur in strings, where their escaped forms mean
// the same: "</" can then not end the element early, and no string looks
// like a reference.
constexpr Escape kScriptEscapes[] = {{'/', "\\/"}, {'=', "\\u003d"}, {'(', "\\u0028"}, {'@', "\\u0040"}};

} // namespace

std::string formatRunHtml(const HtmlRun& run) {
    // At least 1, so a run that ended within its first microsecond still has a time axis with some
    // length.
    const int64_t endUs = std::max<int64_t>(run.endNs / kNsPerUs, 1);
    Json data;
    data["title"] = run.title;
    data["endUs"] = endUs;
    data["queueBytes"] = run.queueBytes;
    data["legend"] = legend();
    data["sections"] = Json::array({transferSection(run, endUs), cableSection(run, endUs), eventSection(run, endUs),
                                    fillSection(run, endUs), renderSection(run, endUs), faultSection(run, endUs)});
    Json latency = Json::array();
    for (const HtmlLatency& port : run.latency) {
        latency.push_back(Json{{"port", port.port}, {"wire", port.dueToWireMs}, {"capture", port.dueToCaptureMs}});
    }
    data["latency"] = std::move(latency);
    // Compact, with non-ASCII text left as UTF-8. The replace handler puts U+FFFD where a string
    // is not valid UTF-8, as a file name may be; the default handler would throw and there would
    // be no page.
    const std::string json = data.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string title = escaped(run.title, kHtmlEscapes);
    // The title and the summary are read as HTML, the figures as the raw content of a script
    // element, where character references are not decoded; hence the two escape tables. The script
    // comes last, so the data and the elements before it are already parsed when it runs.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
           "</title>\n<style>" + kRunHtmlStyle + "</style>\n</head>\n<body>\n<h1>" + title +
           "</h1>\n<p id=\"summary\">" + escaped(run.summary, kHtmlEscapes) +
           "</p>\n<div id=\"controls\"><button id=\"whole\">whole run</button><button id=\"out\">zoom out</button>"
           "<span id=\"range\"></span><span class=\"hint\">drag across the timeline to look closer; hover a mark "
           "for what it stands for</span></div>\n<div id=\"legend\"></div>\n<div id=\"plot\"><svg id=\"timeline\">"
           "</svg></div>\n<h2>Latency</h2>\n<div id=\"latency\"></div>\n<script type=\"application/json\" "
           "id=\"run-data\">" +
           escaped(json, kScriptEscapes) + "</script>\n<script>" + kRunHtmlScript + "</script>\n</body>\n</html>\n";
}

} // namespace txq7sim
