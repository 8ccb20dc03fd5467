#include "commands/CommandRuns.h"

#include <algorithm>
#include <chrono>

#include "report/RunOutputs.h"

namespace txq7sim {

namespace {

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

// A run's outputs, from before the device starts to its end: the machine
// hands them what it records as it goes, or, keeping its records itself,
// all at the end.
class RunWriting {
public:
    RunWriting(const RunOutputs& outputs, const DeviceDescriptors& device, bool realTime, SimulatedMachine& machine)
        : mMachine(machine), mWriter(outputs, device, captureClockOffsetNs(realTime, machine)),
          mStreaming(machine.listen(&mWriter)) {}
    ~RunWriting() { mMachine.listen(nullptr); }
    RunWriting(const RunWriting&) = delete;
    RunWriting& operator=(const RunWriting&) = delete;

    RunOutputWriter& writer() { return mWriter; }
    // After the machine finished: what it kept goes to the writer.
    void collect() {
        if (!mStreaming) {
            replayRun(mWriter, mMachine.transfers(), mMachine.captured());
        }
        mMachine.listen(nullptr);
    }

private:
    SimulatedMachine& mMachine;
    RunOutputWriter mWriter;
    bool mStreaming;
};

// What a finished run prints and its exit status; sentMessages holds the
// messages each port was sent (empty for a run that sends nothing).
int finishRun(const char* command, RunWriting& writing, const ProbeResult& probe,
              const std::vector<uint64_t>& sentMessages, bool interrupted, SimulatedMachine& machine,
              int64_t startWallNs, const RunConsole& console) {
    writing.collect();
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
    // The report first: a run whose output file cannot be written still
    // shows what it did.
    std::fputs(formatReport(report).c_str(), console.out);
    std::string error;
    if (!writer.close(error)) {
        std::fprintf(console.err, "txq7sim %s: %s\n", command, error.c_str());
        return 1;
    }
    return interrupted ? kExitInterrupted : reportExitStatus(report);
}

} // namespace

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
    return records.empty() ? 0 : 1;
}

int runPlayPlan(const PlayPlan& plan, SimulatedMachine& machine, const RunConsole& console) {
    int64_t startWallNs = wallNs();
    RunWriting writing(plan.outputs, plan.device, plan.realTime, machine);
    ProbeResult probe;
    int status = 0;
    if (!startDevice("play", plan.device, plan.model, machine, probe, console, status)) {
        writing.writer().discard();
        return status;
    }
    writing.writer().setPortCount(uint32_t(probe.ports.size()));
    std::vector<uint32_t> ports;
    std::string error;
    if (!checkRenderPorts(plan, probe, ports, error) || !machine.openPins(ports, error)) {
        machine.finish(0);
        writing.writer().discard();
        return refuseRun(console, "play", error);
    }
    int64_t startNs = machine.nowNs();
    int64_t totalNs = plan.events.empty() ? 0 : plan.events.back().timeNs;
    machine.stopWhen(console.pInterrupted);
    const size_t sent = machine.sendAll(plan.events, startNs, [&](size_t count) {
        if (console.progress) {
            std::fprintf(console.out, "\r%s",
                         progressLine(plan.events.timeNs(count - 1), totalNs, count, plan.events.size(), console.width)
                             .c_str());
            std::fflush(console.out);
        }
    });
    machine.stopWhen(nullptr);
    const bool interrupted = sent < plan.events.size() && console.pInterrupted != nullptr && console.pInterrupted->load();
    if (console.progress) {
        std::fputs("\n", console.out);
    }
    // Stopped or not, the driver drains what it holds and the streams close.
    machine.finish(kDrainNsMax);
    return finishRun("play", writing, probe, messagesSent(plan.events, sent, uint32_t(probe.ports.size())),
                     interrupted, machine, startWallNs, console);
}

int runInjectPlan(const InjectPlan& plan, SimulatedMachine& machine, const RunConsole& console) {
    int64_t startWallNs = wallNs();
    RunWriting writing(plan.outputs, plan.device, plan.realTime, machine);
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
    machine.deliverAllIn(packetTransfers(plan.packets, probe.inPipe->maxPacketBytes));
    machine.finish(kDrainNsMax);
    return finishRun("inject", writing, probe, {}, false, machine, startWallNs, console);
}

} // namespace txq7sim
