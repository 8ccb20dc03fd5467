#include "commands/CommandRuns.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "Txq7Version.h"
#include "commands/UnplugTime.h"
#include "machine/DefaultDevice.h"

#include "report/LatencyRecorder.h"
#include "report/RunAccounting.h"
#include "report/RunHtml.h"
#include "report/RunOutputs.h"

namespace txq7sim {

namespace {

// The page's histograms take each event's times from due as milliseconds;
// an event that never reached a point has no figure there.
std::vector<HtmlLatency> htmlLatencyOf(const LatencySamples& latency) {
    std::vector<HtmlLatency> ports;
    for (const PortLatencySamples& port : latency.ports) {
        HtmlLatency figures;
        figures.port = port.port;
        for (const LatencySample& sample : port.samples) {
            if (sample.wireNs != kNoTimeNs) {
                figures.dueToWireMs.push_back(double(sample.wireNs - sample.dueNs) / 1e6);
            }
            if (sample.captureNs != kNoTimeNs) {
                figures.dueToCaptureMs.push_back(double(sample.captureNs - sample.dueNs) / 1e6);
            }
        }
        ports.push_back(std::move(figures));
    }
    return ports;
}

int64_t wallNs() {
    // The wall clock only measures the run for its report; it never steers it.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A real-time run's capture shows the time of day things happened at: the
// wall clock's time at the machine's time 0. A virtual-time run keeps its
// simulated clock, from 0.
int64_t captureClockOffsetNs(bool realTime, const SimulatedMachine& machine) {
    if (!realTime) {
        return 0;
    }
    const int64_t epochNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return epochNs - machine.nowNs();
}

int refuseRun(const RunConsole& console, const char* command, const std::string& message) {
    std::fprintf(console.err, "txq7sim %s: %s\n", command, message.c_str());
    return kExitBadInput;
}

// A start that could not run: the driver missing from this build is not the
// input's fault, so it has its own exit status.
int refuseStart(const RunConsole& console, const char* command, const std::string& error,
                const SimulatedMachine& machine) {
    if (machine.driverMissing()) {
        std::fprintf(console.err, "txq7sim %s: inputs are valid, but the run needs the driver, %s\n", command,
                     error.c_str());
        return kExitNotAvailable;
    }
    return refuseRun(console, command, error);
}

bool startDevice(const char* command, const DeviceDescriptors& device, DeviceModel model, SimulatedMachine& machine,
                 ProbeResult& probe, const RunConsole& console, int& status) {
    std::string error;
    if (!machine.start(device, model, probe, error)) {
        status = refuseStart(console, command, error, machine);
        return false;
    }
    if (!probe.started || probe.ports.empty()) {
        char startStatus[16];
        std::snprintf(startStatus, sizeof startStatus, "0x%08x", probe.startStatus);
        status = refuseRun(console, command,
                           probe.started ? std::string("the driver installed no port for this device")
                                         : std::string("the driver did not start the device (status ") +
                                               startStatus + ")");
        machine.finish(0);
        return false;
    }
    return true;
}

// Whether any interface descriptor of the set is audio class, MIDI
// streaming subclass; the walk ends at a descriptor that does not fit.
bool hasMidiStreamingInterface(const std::vector<uint8_t>& config) {
    constexpr uint8_t kInterfaceType = 4;
    constexpr uint8_t kAudioClass = 1;
    constexpr uint8_t kMidiStreamingSubClass = 3;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2 && config[at] <= config.size() - at;
         at += config[at]) {
        if (config[at + 1] == kInterfaceType && config[at] >= 9 && config[at + 5] == kAudioClass &&
            config[at + 6] == kMidiStreamingSubClass) {
            return true;
        }
    }
    return false;
}

// Why the driver serves no MIDI port on the device; empty when it does.
std::string unservedReason(const ProbeResult& probe, const DeviceDescriptors& device) {
    if (!probe.started) {
        char text[96];
        std::snprintf(text, sizeof text, "the driver did not start the device (status 0x%08x)", probe.startStatus);
        return text;
    }
    if (!probe.ports.empty()) {
        return {};
    }
    return hasMidiStreamingInterface(device.config)
               ? "the driver installed no port: the device's MIDI streaming interface gives it no cable and pipe"
               : "the driver serves no MIDI streaming interface on this device: it has none (audio class, "
                 "subclass 3)";
}

// Every port the events use must exist and have a render pin.
bool checkRenderPorts(const PlayPlan& plan, const ProbeResult& probe, std::vector<uint32_t>& ports, std::string& error) {
    const std::vector<uint32_t> used = plan.events.ports();
    for (uint32_t port : used) {
        if (port > probe.ports.size()) {
            error = "port " + std::to_string(port) + ": the device has " + std::to_string(probe.ports.size()) +
                    (probe.ports.size() == 1 ? " port" : " ports");
            return false;
        }
        if (!probe.ports[port - 1].render) {
            error = "port " + std::to_string(port) + " has no render pin (the device has no OUT cable for it)";
            return false;
        }
    }
    ports = used;
    return true;
}

// A run's outputs and its accounting, from before the device starts to its
// end: the machine hands them what it records as it goes, or, keeping its
// records itself, all at the end. Transfers come from the bus's thread and
// events from the run's, so one lock keeps the two in the order they came.
class RunWriting final : public RunListener {
public:
    RunWriting(const RunOutputs& outputs, const DeviceDescriptors& device, bool realTime, SimulatedMachine& machine,
               FILE* monitor)
        : mMachine(machine), mWriter(outputs, device, captureClockOffsetNs(realTime, machine)),
          mHtmlPath(outputs.htmlPath), mStreaming(machine.listen(this)) {
        if (outputs.monitor) {
            mWriter.monitorTo(monitor);
        }
    }
    ~RunWriting() override { mMachine.listen(nullptr); }
    RunWriting(const RunWriting&) = delete;
    RunWriting& operator=(const RunWriting&) = delete;

    RunOutputWriter& writer() { return mWriter; }
    // With --html: the page's title, before the device starts.
    void pictureRun(const std::string& title) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHtmlPath.empty()) {
            mpHtml = std::make_unique<RunHtmlRecorder>(title);
        }
    }
    void eventsSent(const EventSchedule& events, size_t sent, int64_t startNs) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpHtml) {
            mpHtml->eventsSent(events, sent, startNs);
        }
    }
    // The latency figures the page's histograms show (none: the page says
    // it has none).
    void setHtmlLatency(std::vector<HtmlLatency> latency) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpHtml) {
            mpHtml->setLatency(std::move(latency));
        }
    }
    // Writes the page, if one was asked for; false with the error.
    bool writeHtml(uint32_t portCount, int64_t endNs, const std::string& verdict, std::string& error) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mpHtml) {
            return true;
        }
        const std::string page = mpHtml->page(portCount, endNs, verdict);
        return writeFileBytes(mHtmlPath, std::vector<uint8_t>(page.begin(), page.end()), error);
    }
    // Once the ports are known, before any MIDI moves: the data accounting
    // takes every bulk transfer and event from now on.
    void startAccounting(const AccountingInput& input) {
        std::lock_guard<std::mutex> lock(mMutex);
        mpAccountant = std::make_unique<RunAccountant>(input);
    }
    // A play's events, followed from due to the wire and back.
    void startLatency(const LatencyInput& input) {
        std::lock_guard<std::mutex> lock(mMutex);
        mpLatency = std::make_unique<LatencyRecorder>(input);
    }
    void sentOnly(size_t events) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpAccountant) {
            mpAccountant->sentOnly(events);
        }
        if (mpLatency) {
            mpLatency->sentOnly(events);
        }
    }
    // Just before the device is pulled.
    void unplugged() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpAccountant) {
            mpAccountant->unplugged();
        }
    }
    void transferSubmitted(uint64_t key, const CapturedTransfer& transfer) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWriter.transferSubmitted(key, transfer);
        if (mpHtml) {
            mpHtml->transferSubmitted(key, transfer);
        }
    }
    void transferCompleted(uint64_t key, const CapturedTransfer& transfer) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWriter.transferCompleted(key, transfer);
        if (mpHtml) {
            mpHtml->transferCompleted(key, transfer);
        }
        if (mpAccountant) {
            mpAccountant->transferCompleted(transfer);
        }
        if (mpLatency) {
            mpLatency->transferCompleted(transfer);
        }
    }
    void eventsCaptured(std::span<const CapturedEvent> events) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWriter.eventsCaptured(events);
        if (mpHtml) {
            mpHtml->eventsCaptured(events);
        }
        if (mpAccountant) {
            mpAccountant->eventsCaptured(events);
        }
        if (mpLatency) {
            mpLatency->eventsCaptured(events);
        }
    }
    bool wantsSamples() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mpHtml != nullptr;
    }
    void queueSampled(int64_t timeNs, uint32_t port, uint32_t queueBytes) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpHtml) {
            mpHtml->queueSampled(timeNs, port, queueBytes);
        }
    }
    void countersSampled(int64_t timeNs, const RenderCounters& counters) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpHtml) {
            mpHtml->countersSampled(timeNs, counters);
        }
    }
    void faultsSampled(int64_t timeNs, const std::string& site, uint64_t count) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mpHtml) {
            mpHtml->faultsSampled(timeNs, site, count);
        }
    }
    // After the machine finished: what it kept goes to the writer and the
    // accounting, which gives its verdict.
    Accounting collect() {
        if (!mStreaming) {
            replayRun(*this, mMachine.transfers(), mMachine.captured());
        }
        mMachine.listen(nullptr);
        std::lock_guard<std::mutex> lock(mMutex);
        return mpAccountant ? mpAccountant->finish() : Accounting{};
    }
    // After collect(): the latency samples, with the 5-pin ports' times.
    LatencySamples latency() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mpLatency ? mpLatency->finish([this](uint8_t cable) { return mMachine.dinTimesNs(cable); })
                         : LatencySamples{};
    }

private:
    SimulatedMachine& mMachine;
    RunOutputWriter mWriter;
    mutable std::mutex mMutex;
    std::unique_ptr<RunAccountant> mpAccountant;
    std::unique_ptr<LatencyRecorder> mpLatency;
    std::string mHtmlPath;
    std::unique_ptr<RunHtmlRecorder> mpHtml;
    bool mStreaming;
};

// Waits for the unplug's moment, then pulls the device: the ports' pools as
// the machine saw them, the rest of the counts once the wire is known.
std::optional<UnplugReport> unplugDuringPlay(const PlayPlan& plan, int64_t startNs, size_t sent, RunWriting& writing,
                                             SimulatedMachine& machine) {
    machine.advanceTo(startNs + *plan.unplugAtNs);
    if (machine.stopRequested()) {
        return std::nullopt;
    }
    writing.unplugged();
    UnplugSeen seen;
    UnplugReport unplug;
    unplug.requestedNs = *plan.unplugAtNs;
    unplug.songEndNs = plan.events.empty() ? 0 : plan.events.back().timeNs;
    unplug.notPlayed = plan.events.size() - sent;
    if (!machine.unplug(seen)) {
        // A shortened song must not pass for an unplugged one.
        unplug.notPulled = "the simulated machine could not pull the device";
        unplug.atNs = machine.nowNs() - startNs;
        return unplug;
    }
    unplug.atNs = seen.atNs - startNs;
    if (seen.surpriseStatus != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "the driver failed SURPRISE_REMOVAL (status 0x%08x)", seen.surpriseStatus);
        unplug.notPulled = text;
        return unplug;
    }
    for (const UnplugPortSeen& port : seen.ports) {
        unplug.ports.push_back({port.port, 0, 0, port.heldAtUnplug, port.outAfterClose});
    }
    return unplug;
}

// The events each port was sent before the unplug, and of them those the
// device received whole, from the wire's accounting.
void countDelivery(UnplugReport& unplug, const std::vector<PortDelivery>& delivery) {
    for (UnplugPortCounts& port : unplug.ports) {
        for (const PortDelivery& sender : delivery) {
            if (sender.port == port.port) {
                port.accepted = sender.events;
                port.reached = sender.eventsReached;
            }
        }
    }
}

// What a finished run prints and its exit status; sentMessages holds the
// messages each port was sent (empty for a run that sends nothing).
int finishRun(const char* command, RunWriting& writing, const ProbeResult& probe,
              const std::vector<uint64_t>& sentMessages, bool interrupted, SimulatedMachine& machine,
              int64_t startWallNs, const RunConsole& console, std::optional<UnplugReport> unplug = std::nullopt) {
    Accounting compared = writing.collect();
    if (unplug) {
        countDelivery(*unplug, compared.delivery);
    }
    RunOutputWriter& writer = writing.writer();
    RunReport report;
    const std::vector<uint64_t> received = writer.messagesReceived();
    for (uint32_t port = 1; port <= probe.ports.size(); ++port) {
        PortCounts counts;
        counts.port = port;
        counts.messagesSent = port <= sentMessages.size() ? sentMessages[port - 1] : 0;
        counts.messagesReceived = port <= received.size() ? received[port - 1] : 0;
        report.ports.push_back(counts);
    }
    writer.summariseWire(report);
    for (const RenderCounters& counters : machine.counters()) {
        if (counters.port >= 1 && counters.port <= report.ports.size()) {
            report.ports[counters.port - 1].refusals = counters.refusals;
            report.ports[counters.port - 1].retries = counters.retries;
            report.ports[counters.port - 1].unsent = counters.unsent;
        }
    }
    report.simulatedNs = machine.nowNs();
    report.wallNs = wallNs() - startWallNs;
    report.verifierRecords = machine.verifierRecords();
    report.accountingFault = machine.accountingFault();
    report.interrupted = interrupted;
    report.accountingCompared = std::move(compared.compared);
    report.accountingMismatches = std::move(compared.mismatches);
    report.latency = writing.latency();
    writing.setHtmlLatency(htmlLatencyOf(report.latency));
    report.unplug = std::move(unplug);
    // The report first: a run whose output file cannot be written still
    // shows what it did.
    std::fputs(writer.quiet() ? formatVerdictLine(report).c_str() : formatReport(report).c_str(), console.out);
    std::string error;
    std::string verdict = formatVerdictLine(report);
    while (!verdict.empty() && verdict.back() == '\n') {
        verdict.pop_back();
    }
    if (!writer.close(error) || !writer.writeReportJson(formatReportJson(command, report), error) ||
        !writing.writeHtml(uint32_t(probe.ports.size()), report.simulatedNs, verdict, error)) {
        std::fprintf(console.err, "txq7sim %s: %s\n", command, error.c_str());
        return 1;
    }
    return interrupted ? kExitInterrupted : reportExitStatus(report);
}

} // namespace

bool asksVersion(int argc, char** argv) {
    for (int n = 1; n < argc; ++n) {
        if (std::string_view(argv[n]) == "--version") {
            return true;
        }
    }
    return false;
}

int printVersion(SimulatedMachine* pMachine, FILE* out) {
    std::fprintf(out, "txq7sim %s\n", TXQ7_VERSION_STRING);
    if (pMachine == nullptr) {
        std::fprintf(out, "driver: not in this build\n");
        return 1;
    }
    // The line is the driver's own, logged by its entry point: loading it is
    // the only honest way to show when the driver this tool runs was built.
    ProbeResult probe;
    std::string error;
    pMachine->start(defaultDevice(), DeviceModel::Loopback, probe, error);
    pMachine->finish(0);
    constexpr std::string_view kBuildLine = "*** DriverEntry (MIDI) built:";
    for (const std::string& line : probe.logLines) {
        if (std::string_view(line).starts_with(kBuildLine)) {
            std::fprintf(out, "driver: %s\n", line.c_str());
            return 0;
        }
    }
    std::fprintf(out, "driver: logged no build line%s%s\n", error.empty() ? "" : ": ", error.c_str());
    return 1;
}

int runProbePlan(const ProbeOptions& options, const DeviceDescriptors& device, SimulatedMachine& machine,
                 const RunConsole& console) {
    ProbeResult probe;
    std::string error;
    if (!machine.start(device, DeviceModel::Loopback, probe, error)) {
        return refuseStart(console, "probe", error, machine);
    }
    machine.finish(0);
    std::fputs((options.json ? formatProbeJson(probe) : formatProbeText(probe)).c_str(), console.out);
    std::vector<std::string> records = machine.verifierRecords();
    for (const std::string& record : records) {
        std::fprintf(console.err, "txq7sim probe: verifier: %s\n", record.c_str());
    }
    // A device the driver serves no port of is not a MIDI device to it: the
    // probe's answer is no, whatever else it printed.
    const std::string unserved = unservedReason(probe, device);
    if (!unserved.empty()) {
        std::fprintf(console.err, "txq7sim probe: %s\n", unserved.c_str());
    }
    return records.empty() && unserved.empty() ? 0 : 1;
}

int runPlayPlan(const PlayPlan& plan, SimulatedMachine& machine, const RunConsole& console) {
    int64_t startWallNs = wallNs();
    RunWriting writing(plan.outputs, plan.device, plan.realTime, machine, console.out);
    writing.pictureRun("txq7sim play: " + plan.songName);
    ProbeResult probe;
    int status = 0;
    if (!startDevice("play", plan.device, plan.model, machine, probe, console, status)) {
        writing.writer().discard();
        return status;
    }
    writing.writer().setPortCount(uint32_t(probe.ports.size()));
    std::vector<uint32_t> ports;
    AccountingInput accounting;
    accounting.pSent = &plan.events;
    accounting.sentEvents = plan.events.size();
    accounting.loopback = plan.model == DeviceModel::Loopback;
    accounting.pProbe = &probe;
    std::string error;
    if (!checkRenderPorts(plan, probe, ports, error) || !machine.openPins(ports, error)) {
        machine.finish(0);
        writing.writer().discard();
        return refuseRun(console, "play", error);
    }
    // An interrupted run's sent events are known only at its end; the
    // accountant reads them only as the wire asks for them, so it is told
    // then.
    writing.startAccounting(accounting);
    int64_t startNs = machine.nowNs();
    writing.startLatency({&plan.events, plan.events.size(), startNs, &probe, plan.model});
    int64_t totalNs = plan.events.empty() ? 0 : plan.events.back().timeNs;
    machine.stopWhen(console.pInterrupted);
    // The monitor's lines and a quiet run's one line leave no room for a bar.
    const bool progress = console.progress && !plan.outputs.monitor && !plan.outputs.quiet;
    const size_t toSend = plan.unplugAtNs ? eventsDueBy(plan.events, *plan.unplugAtNs) : plan.events.size();
    machine.sendAtMost(toSend, plan.unplugAtNs ? startNs + *plan.unplugAtNs : -1);
    const size_t sent = machine.sendAll(plan.events, startNs, [&](size_t count) {
        if (progress) {
            std::fprintf(console.out, "\r%s",
                         progressLine(plan.events.timeNs(count - 1), totalNs, count, plan.events.size(), console.width)
                             .c_str());
            std::fflush(console.out);
        }
    });
    machine.sendAtMost(SIZE_MAX);
    const bool stopped = console.pInterrupted != nullptr && console.pInterrupted->load();
    std::optional<UnplugReport> unplug;
    if (plan.unplugAtNs && !stopped) {
        unplug = unplugDuringPlay(plan, startNs, sent, writing, machine);
    }
    machine.stopWhen(nullptr);
    writing.sentOnly(sent);
    writing.eventsSent(plan.events, sent, startNs);
    const bool interrupted = console.pInterrupted != nullptr && console.pInterrupted->load() &&
                             (plan.unplugAtNs ? !unplug : sent < toSend);
    if (progress) {
        std::fputs("\n", console.out);
    }
    // Stopped or not, the driver drains what it holds and the streams close.
    machine.finish(kDrainNsMax);
    return finishRun("play", writing, probe, messagesSent(plan.events, sent, uint32_t(probe.ports.size())),
                     interrupted, machine, startWallNs, console, std::move(unplug));
}

int runInjectPlan(const InjectPlan& plan, SimulatedMachine& machine, const RunConsole& console) {
    int64_t startWallNs = wallNs();
    RunWriting writing(plan.outputs, plan.device, plan.realTime, machine, console.out);
    writing.pictureRun("txq7sim inject: " + std::to_string(plan.packets.size()) + " packets");
    ProbeResult probe;
    int status = 0;
    if (!startDevice("inject", plan.device, DeviceModel::Loopback, machine, probe, console, status)) {
        writing.writer().discard();
        return status;
    }
    writing.writer().setPortCount(uint32_t(probe.ports.size()));
    std::string error;
    if (!probe.inPipe || probe.inPipe->maxPacketBytes < 4) {
        error = probe.inPipe ? "the bulk IN endpoint's packets of " + std::to_string(probe.inPipe->maxPacketBytes) +
                                   " bytes hold no USB-MIDI packet"
                             : "the device has no bulk IN endpoint";
    }
    if (!error.empty() || !machine.openPins({}, error)) {
        machine.finish(0);
        writing.writer().discard();
        return refuseRun(console, "inject", error);
    }
    const std::vector<TimedTransfer> transfers =
        plan.replay ? plan.replayed : packetTransfers(plan.packets, plan.packetTimesNs, probe.inPipe->maxPacketBytes);
    for (const std::string& warning : missingCableWarnings(transfers, probe.inCables)) {
        std::fprintf(console.err, "txq7sim inject: warning: %s\n", warning.c_str());
    }
    std::vector<uint8_t> sent;
    for (const TimedTransfer& transfer : transfers) {
        sent.insert(sent.end(), transfer.bytes.begin(), transfer.bytes.end());
    }
    AccountingInput accounting;
    accounting.injected = sent;
    accounting.inject = true;
    accounting.pProbe = &probe;
    writing.startAccounting(accounting);
    // A capture's transfers are what the driver's reads got, so each stays
    // one; packets are data the device has ready, which reads take as it
    // comes.
    machine.deliverAllIn(transfers, machine.nowNs(), plan.replay);
    machine.finish(kDrainNsMax);
    return finishRun("inject", writing, probe, {}, false, machine, startWallNs, console);
}

} // namespace txq7sim
