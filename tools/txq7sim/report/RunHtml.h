// `--html FILE`: one self-contained page that pictures a run. It holds the
// run's figures as JSON and the script and style that draw them as inline
// SVG; it names nothing outside itself, so it opens the same offline, from
// a mail attachment or a CI artefact.
//
// The page shows, on one time axis: the bulk OUT and IN transfers, the
// packets each cable had in them, each port's events sent and received as
// ticks coloured by kind, each port's output queue fill, its render stream's
// refusals and retry-timer firings, the fault sites fired; below, the
// latency histograms. Every mark carries data-count, the number of things
// it stands for: where a lane has more marks than pixels they are binned,
// one mark per bin, and the counts still add up to the run's.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "commands/EventSchedule.h"
#include "formats/CaptureFile.h"
#include "formats/CapturedEvents.h"
#include "machine/SimulatedMachine.h"

namespace txq7sim {

// What the page calls an event's kind, from its status (running status and
// an open SysEx followed per port).
enum class EventKind : uint8_t { Note, Controller, SysEx, RealTime, Other };
inline constexpr size_t kEventKinds = 5;

// Follows one port's byte stream so an event that starts with data bytes
// (running status, a SysEx's later piece) gets the kind it continues.
class EventKindTracker {
public:
    EventKind kindOf(std::span<const uint8_t> bytes);

private:
    uint8_t mRunningStatus = 0;
    bool mInSysEx = false;
};

// Marks of one lane: each spans [startUs, startUs + lengthUs] and stands for
// count things (transfers, packets, events, refusals).
struct HtmlMarks {
    std::vector<int64_t> startUs;
    std::vector<int64_t> lengthUs;
    std::vector<uint64_t> count;
    void add(int64_t start, int64_t length, uint64_t n);
    size_t size() const { return startUs.size(); }
    uint64_t total() const;
};

// A fault site that fired, when, and how often at that time.
struct HtmlFault {
    int64_t timeNs = 0;
    std::string site;
    uint64_t count = 1;
};

// One port's latency figures, in milliseconds: from each event's due time to
// the wire (the completion of the OUT transfer with its last packet), and to
// the capture pin's time stamp of its last byte back.
struct HtmlLatency {
    uint32_t port = 1;
    std::vector<double> dueToWireMs;
    std::vector<double> dueToCaptureMs;
};

// Everything the page draws.
struct HtmlRun {
    std::string title;     // "txq7sim play: song.mid"
    std::string summary;   // the report's verdict line
    int64_t endNs = 0;     // the run's simulated end
    uint32_t portCount = 0;
    uint32_t queueBytes = 0; // an output queue's size, the fill chart's top
    HtmlMarks transfersOut, transfersIn, transfersFailed;
    std::map<uint32_t, HtmlMarks> cableOut, cableIn; // packets per cable
    std::map<uint32_t, std::vector<HtmlMarks>> eventsSent, eventsReceived; // port: one per EventKind
    std::map<uint32_t, std::vector<std::pair<int64_t, uint32_t>>> queueFill; // port: (time ns, bytes)
    std::map<uint32_t, HtmlMarks> refusals, retries;
    std::vector<HtmlFault> faults;
    std::vector<HtmlLatency> latency;
};

// A lane holds at most this many marks in the page; a longer one is binned
// into this many equal spans of the run first (the script bins further to
// the pixels it has). Ten minutes of a busy song (a transfer each way every
// few milliseconds) stay whole, so looking closer still shows each one; a
// fill series keeps each span's highest and last values.
inline constexpr size_t kHtmlLaneMarksMax = 200000;

// Bins marks into at most binsMax equal spans of [0, endUs]: one mark per
// span that had any, spanning it, with their summed count.
HtmlMarks binMarks(const HtmlMarks& marks, int64_t endUs, size_t binsMax);

// The page for the run.
std::string formatRunHtml(const HtmlRun& run);

// Collects a run's picture as the run goes, from the same stream of records
// its other outputs take.
class RunHtmlRecorder final : public RunListener {
public:
    explicit RunHtmlRecorder(std::string title);

    bool wantsSamples() const override { return true; }
    void transferSubmitted(uint64_t key, const CapturedTransfer& transfer) override;
    void transferCompleted(uint64_t key, const CapturedTransfer& transfer) override;
    void eventsCaptured(std::span<const CapturedEvent> events) override;
    void queueSampled(int64_t timeNs, uint32_t port, uint32_t queueBytes) override;
    void countersSampled(int64_t timeNs, const RenderCounters& counters) override;
    void faultsSampled(int64_t timeNs, const std::string& site, uint64_t count) override {
        mRun.faults.push_back({timeNs, site, count});
    }

    // The events the run sent: the first `sent` of the schedule, each at
    // startNs plus its time.
    void eventsSent(const EventSchedule& events, size_t sent, int64_t startNs);
    void setLatency(std::vector<HtmlLatency> latency) { mRun.latency = std::move(latency); }

    // The page, once the run ended at endNs with its verdict line.
    std::string page(uint32_t portCount, int64_t endNs, const std::string& verdict);

private:
    HtmlRun mRun;
    std::map<uint32_t, EventKindTracker> mReceivedKinds;
    std::map<uint32_t, RenderCounters> mLastCounters;
};

} // namespace txq7sim
