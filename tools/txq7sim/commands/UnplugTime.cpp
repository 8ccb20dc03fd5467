/*
 * Turns the text of --unplug-at into nanoseconds with integer arithmetic, stores it in the play
 * plan and counts the scheduled events due by a given moment. prepareUnplug runs the parser first
 * and then compares its result with the last event's time to decide on a warning. eventsDueBy
 * stands apart from the parsing and relies on a schedule whose times are in order.
 */
#include "commands/UnplugTime.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "ToolLimits.h"
#include "commands/Commands.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;

} // namespace

bool parseUnplugTime(const std::string& text, int64_t& ns, std::string& error) {
    const std::string quoted = "--unplug-at " + sim::quotedInput(text);
    // Set before any parsing, so the plain false returns below already carry this message; success
    // clears it at the end.
    error = quoted + ": expected a time from the song's start such as 1.5s, 250ms or 2 (seconds)";
    size_t at = 0;
    // Whole units: at most a day's worth of digits, so the sums below stay
    // far from overflowing before the bound is checked.
    int64_t whole = 0;
    size_t wholeDigits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (++wholeDigits > 12) {
            error = quoted + ": more than a day (the longest song plays 24 h)";
            return false;
        }
        whole = whole * 10 + (text[at++] - '0');
    }
    std::string fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += text[at++];
        }
    }
    // Digits on either side of the point are enough: "2." and ".5" pass, while "." and "s" fail
    // here.
    if (wholeDigits == 0 && fraction.empty()) {
        return false;
    }
    const std::string unit = text.substr(at);
    int64_t scale = 0;
    if (unit.empty() || unit == "s") {
        scale = kNsPerSecond;
    } else if (unit == "ms") {
        scale = kNsPerMs;
    } else {
        return false;
    }
    int64_t part = 0;
    int64_t step = scale;
    for (char digit : fraction) {
        // Each digit is worth a tenth of the one before: "1.5s" adds 5 * 100'000'000. With ms the
        // step reaches 0 at the seventh digit, where only zeros may follow.
        step /= 10;
        if (step == 0) {
            if (digit != '0') {
                error = quoted + ": finer than a nanosecond";
                return false;
            }
            continue;
        }
        part += (digit - '0') * step;
    }
    // The division comes first, so the product is formed only once whole is known to fit. A time
    // equal to kSongNsMax passes.
    if (whole > kSongNsMax / scale || whole * scale + part > kSongNsMax) {
        error = quoted + ": more than a day (the longest song plays 24 h)";
        return false;
    }
    ns = whole * scale + part;
    error.clear();
    return true;
}

std::string unplugTimeText(int64_t ns) {
    char text[48];
    // Zero goes to the seconds branch. Six significant digits round for display, so 999'999'999 ns
    // reads "1000 ms".
    if (ns != 0 && ns < kNsPerSecond) {
        std::snprintf(text, sizeof text, "%.6g ms", double(ns) / double(kNsPerMs));
    } else {
        std::snprintf(text, sizeof text, "%.9g s", double(ns) / double(kNsPerSecond));
    }
    return text;
}

void defineUnplugOption(CLI::App& app, std::optional<std::string>& unplugAt) {
    app.add_option("--unplug-at", unplugAt,
                   "pull the device at TIME from the song's start (1.5s, 250ms, 2): the events due until then are "
                   "sent, the device vanishes, the driver gets SURPRISE_REMOVAL with the pins open, the pins close "
                   "and REMOVE follows; the report says how many events reached the device before and how many were "
                   "handed back unsent, and the verdict judges the driver (nothing leaked or returned twice, the "
                   "verifier clean), not delivery")
        ->type_name("TIME");
}

bool prepareUnplug(const std::optional<std::string>& unplugAt, PlayPlan& plan, std::string& error) {
    if (!unplugAt) {
        return true;
    }
    int64_t ns = 0;
    if (!parseUnplugTime(*unplugAt, ns, error)) {
        return false;
    }
    plan.unplugAtNs = ns;
    // A plan without events ends at 0, so any later time brings the warning.
    const int64_t endNs = plan.events.empty() ? 0 : plan.events.back().timeNs;
    if (ns > endNs) {
        plan.warnings.push_back("--unplug-at " + unplugTimeText(ns) + " comes after the song's last event (at " +
                                unplugTimeText(endNs) + "): the whole song is sent, and the device is pulled at " +
                                unplugTimeText(ns) + ", after it");
    }
    return true;
}

size_t eventsDueBy(const EventSchedule& events, int64_t atNs) {
    // Times never go back: the first event due later ends the run of them.
    size_t low = 0;
    size_t high = events.size();
    // Events before low are due and those from high on are not. With times 0, 10, 10, 20 and atNs
    // 10, low goes to 3, then high to 3, and 3 is returned.
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (events.timeNs(middle) <= atNs) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

} // namespace txq7sim
