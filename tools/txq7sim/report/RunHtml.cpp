/*
 * Gathers the records of a run into lanes of marks, the figures the page is drawn from. The
 * recorder's callbacks add to one HtmlRun as records arrive; mark times are cut from nanoseconds
 * to microseconds, while queue samples and faults keep nanoseconds. A byte-stream tracker per
 * receiving port and the last counters per port outlive a callback, so those records must come in
 * order. eventsSent instead walks the schedule in one call with trackers of its own. page fills in
 * the last fields and formats what has been gathered, so it comes after the rest.
 */
#include "report/RunHtml.h"

#include <algorithm>
#include <optional>

#include "midi/Limits.h"
#include "report/WireCheck.h"

namespace txq7sim {

namespace {

constexpr int64_t kNsPerUs = 1000;

// Takes a status byte, never a data byte: anything below 0xB0 counts as a note. So 0x95 is Note,
// 0xB3 Controller, 0xE0 and 0xF1 Other.
EventKind statusKind(uint8_t status) {
    if (status >= 0xF8) {
        return EventKind::RealTime;
    }
    if (status == 0xF0 || status == 0xF7) {
        return EventKind::SysEx;
    }
    if (status < 0xB0) {
        return EventKind::Note; // note off, note on, key pressure
    }
    return status < 0xC0 ? EventKind::Controller : EventKind::Other;
}

// Sizes the port's vector on first use, so that each kind has a lane, if an empty one, and
// eventSection can index by kind without a check.
std::vector<HtmlMarks>& kindLanes(std::map<uint32_t, std::vector<HtmlMarks>>& lanes, uint32_t port) {
    std::vector<HtmlMarks>& kinds = lanes[port];
    kinds.resize(kEventKinds);
    return kinds;
}

} // namespace

EventKind EventKindTracker::kindOf(std::span<const uint8_t> bytes) {
    // The kind is the first message's in the event; the state follows every
    // byte, so the next event starting with data continues the right one.
    std::optional<EventKind> kind;
    for (uint8_t b : bytes) {
        std::optional<EventKind> now;
        if (b >= 0xF8) {
            now = EventKind::RealTime;
        } else if (b >= 0x80) {
            // Real-time bytes never get here, so one inside a SysEx or between running-status
            // messages leaves the state alone. 0xF7 closes the SysEx and is itself still of kind
            // SysEx.
            mInSysEx = b == 0xF0;
            mRunningStatus = b < 0xF0 ? b : 0; // system common messages cancel running status
            now = statusKind(b);
        } else {
            // After 90 3C 40, an event of just 3E 40 is a Note by running status; after F0 01, an
            // event 02 F7 is SysEx.
            now = mInSysEx ? EventKind::SysEx : mRunningStatus != 0 ? statusKind(mRunningStatus) : EventKind::Other;
        }
        if (!kind) {
            kind = now;
        }
    }
    return kind.value_or(EventKind::Other);
}

// The three vectors grow together: index n in each is the same mark.
void HtmlMarks::add(int64_t start, int64_t length, uint64_t n) {
    startUs.push_back(start);
    lengthUs.push_back(std::max<int64_t>(length, 0));
    count.push_back(n);
}

uint64_t HtmlMarks::total() const {
    uint64_t sum = 0;
    for (uint64_t n : count) {
        sum += n;
    }
    return sum;
}

HtmlMarks binMarks(const HtmlMarks& marks, int64_t endUs, size_t binsMax) {
    if (marks.size() <= binsMax || binsMax == 0) {
        return marks;
    }
    int64_t last = endUs;
    for (int64_t start : marks.startUs) {
        last = std::max(last, start);
    }
    // The + 1 keeps the highest index below binsMax: with last 1000 and 3 bins, binUs is 334 and
    // 1000 / 334 is bin 2. It also keeps the divisor from being zero.
    const int64_t binUs = last / int64_t(binsMax) + 1;
    std::vector<uint64_t> counts(binsMax, 0);
    for (size_t n = 0; n < marks.size(); ++n) {
        // A mark counts wholly in the bin its start falls in, whatever its length; a negative
        // start goes to bin 0.
        counts[size_t(std::max<int64_t>(marks.startUs[n], 0) / binUs)] += marks.count[n];
    }
    HtmlMarks binned;
    for (size_t bin = 0; bin < binsMax; ++bin) {
        if (counts[bin] != 0) {
            binned.add(int64_t(bin) * binUs, binUs, counts[bin]);
        }
    }
    return binned;
}

RunHtmlRecorder::RunHtmlRecorder(std::string title) {
    mRun.title = std::move(title);
    mRun.queueBytes = kMidiQueueBytes;
}

void RunHtmlRecorder::transferSubmitted(uint64_t, const CapturedTransfer&) {
    // A transfer is drawn from its submit to its completion, both known then.
}

void RunHtmlRecorder::transferCompleted(uint64_t, const CapturedTransfer& transfer) {
    if (transfer.kind != TransferKind::Bulk) {
        return;
    }
    // An OUT transfer spans its time on the wire, from submit to completion.
    // An IN transfer waits at the bus until the device has something to
    // send: it is drawn when its bytes came back, else its long waits would
    // cover the lane.
    const bool drawnWhole = !transfer.isIn() && transfer.status == TransferStatus::Success;
    const int64_t startUs = (drawnWhole ? transfer.submitNs : transfer.completeNs) / kNsPerUs;
    const int64_t lengthUs = drawnWhole ? (transfer.completeNs - transfer.submitNs) / kNsPerUs : 0;
    uint64_t out = 0;
    uint64_t in = 0;
    countTransfers(std::span(&transfer, 1), out, in);
    if (out + in == 0) {
        mRun.transfersFailed.add(startUs, lengthUs, 1);
        return;
    }
    (in != 0 ? mRun.transfersIn : mRun.transfersOut).add(startUs, lengthUs, 1);
    // One transfer can carry several cables: 3 packets on cable 0 and 2 on cable 1 give one
    // transfer mark of count 1 and two cable marks of counts 3 and 2.
    for (const CableCounts& counts : countCables(std::span(&transfer, 1))) {
        const uint64_t packets = transfer.isIn() ? counts.packetsIn : counts.packetsOut;
        if (packets != 0) {
            (transfer.isIn() ? mRun.cableIn : mRun.cableOut)[counts.cable].add(startUs, lengthUs, packets);
        }
    }
}

void RunHtmlRecorder::eventsCaptured(std::span<const CapturedEvent> events) {
    for (const CapturedEvent& event : events) {
        const EventKind kind = mReceivedKinds[event.port].kindOf(event.bytes);
        kindLanes(mRun.eventsReceived, event.port)[size_t(kind)].add(event.timeNs / kNsPerUs, 0, 1);
    }
}

void RunHtmlRecorder::queueSampled(int64_t timeNs, uint32_t port, uint32_t queueBytes) {
    mRun.queueFill[port].emplace_back(timeNs, queueBytes);
}

// The counters are running totals, so a mark gets the rise since the port's previous sample:
// refusals 3, then 5, adds a mark of 2. A total that did not rise adds none.
void RunHtmlRecorder::countersSampled(int64_t timeNs, const RenderCounters& counters) {
    RenderCounters& last = mLastCounters[counters.port];
    const int64_t atUs = timeNs / kNsPerUs;
    if (counters.refusals > last.refusals) {
        mRun.refusals[counters.port].add(atUs, 0, counters.refusals - last.refusals);
    }
    if (counters.retries > last.retries) {
        mRun.retries[counters.port].add(atUs, 0, counters.retries - last.retries);
    }
    last = counters;
}

void RunHtmlRecorder::eventsSent(const EventSchedule& events, size_t sent, int64_t startNs) {
    std::map<uint32_t, EventKindTracker> kinds;
    for (size_t n = 0; n < std::min(sent, events.size()); ++n) {
        const ScheduledEventView event = events[n];
        const EventKind kind = kinds[event.port].kindOf(event.bytes);
        kindLanes(mRun.eventsSent, event.port)[size_t(kind)].add((startNs + event.timeNs) / kNsPerUs, 0, 1);
    }
}

std::string RunHtmlRecorder::page(uint32_t portCount, int64_t endNs, const std::string& verdict) {
    mRun.portCount = portCount;
    mRun.endNs = endNs;
    mRun.summary = verdict;
    return formatRunHtml(mRun);
}

} // namespace txq7sim
