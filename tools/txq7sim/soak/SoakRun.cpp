#include "soak/SoakRun.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "commands/CommandRuns.h"
#include "machine/DeviceBuilder.h"
#include "machine/KernelMachine.h"
#include "soak/RenderMerge.h"
#include "soak/SoakPlan.h"
#include "soak/SoakWire.h"
#include "report/WireCheck.h"
#include "adapter/DeviceQuirks.h"
#include "sim/kernel/Pool.h"
#include "sim/portcls/EventAllocator.h"

namespace txq7sim {

namespace {

constexpr int64_t kSoakSpanNs = 300'000'000;
constexpr uint32_t kNoStream = ~0u;
// Sends and state changes of different streams due within this long of the
// first of them begin together, each on a thread of its own, as calls of
// separate applications overlap (at most kTogetherMax at once).
constexpr int64_t kTogetherNs = 5'000'000;
constexpr size_t kTogetherMax = 4;

enum class Quirk : uint8_t { None, CableOffset, EndpointCount };

struct SoakDevice {
    DeviceShape shape;
    Quirk quirk = Quirk::None;
    DeviceModel model = DeviceModel::Loopback;
    const char* oddness = nullptr; // what makes the shape odd, if anything
};

// Odd shapes draw from a generator of their own, so that every other choice
// of a seed stays what it was before they existed.
constexpr uint64_t kOddShapeSeedSalt = 0x6f64642d73686170;

// Mostly class-compliant shapes; one run in five a device of the cable
// offset table (its render cables count from 1, so in loopback port n's
// bytes come back on port n+1), one in ten one of the endpoint-count table
// (only its first endpoint is configured).
SoakDevice randomSoakDevice(std::mt19937_64& random, uint64_t seed, bool oddShapes) {
    SoakDevice device{randomDeviceShape(random), Quirk::None};
    std::mt19937_64 odd(seed ^ kOddShapeSeedSalt);
    if (oddShapes && odd() % 4 == 0) {
        device.oddness = makeOddShape(odd, device.shape);
    }
    // One run in five on a device whose cables drain at the MIDI rate: its
    // transfers take long, so queues fill; nothing comes back from it.
    device.model = random() % 5 == 0 ? DeviceModel::Din : DeviceModel::Loopback;
    const uint64_t pick = random() % 10;
    if (pick < 2) {
        const UsbDeviceId& id = kCableOffsetQuirkDevices[random() % std::size(kCableOffsetQuirkDevices)];
        device.shape.vendorId = id.idVendor;
        device.shape.productId = id.idProduct;
        device.quirk = Quirk::CableOffset;
    } else if (pick == 2) {
        const UsbDeviceId& id = kEndpointCountQuirkDevices[random() % std::size(kEndpointCountQuirkDevices)];
        device.shape.vendorId = id.idVendor;
        device.shape.productId = id.idProduct;
        device.quirk = Quirk::EndpointCount;
    }
    return device;
}

std::string shapeText(const SoakDevice& device) {
    const DeviceShape& shape = device.shape;
    const char* quirk = device.quirk == Quirk::CableOffset     ? "cable-offset quirk, "
                        : device.quirk == Quirk::EndpointCount ? "endpoint-count quirk, "
                                                               : "";
    return quirk + std::to_string(shape.outCables) + " out x " + std::to_string(shape.inCables) + " in, " +
           std::to_string(shape.maxPacketBytes) + "-byte packets" + (shape.audioEndpoints ? "" : ", 7-byte endpoints") +
           (device.model == DeviceModel::Din ? ", DIN ports" : "") +
           (device.oddness != nullptr ? std::string(", odd: ") + device.oddness : std::string());
}

SoakOutcome fail(SoakOutcome outcome, std::string why) {
    outcome.passed = false;
    outcome.failure = std::move(why);
    return outcome;
}

// What the run did to each planned stream.
struct StreamRecord {
    uint32_t id = kNoStream; // the machine's, once opened
    bool closed = false;
    bool ranWholeRun = false; // a whole-run capture stream that opened
    KSSTATE state = KSSTATE_STOP;
    RenderStreamHistory history;
};

class SoakRunner {
public:
    SoakRunner(KernelMachine& machine, const SoakPlan& plan, uint8_t cableOffset)
        : mMachine(machine), mPlan(plan), mRecords(plan.streams.size()) {
        for (size_t n = 0; n < plan.streams.size(); ++n) {
            mRecords[n].history.cable = uint8_t(plan.streams[n].port - 1 + cableOffset);
        }
    }

    void run() {
        const int64_t startNs = mMachine.nowNs();
        const std::vector<SoakAction>& actions = mPlan.actions;
        for (size_t first = 0; first < actions.size();) {
            mMachine.advanceTo(startNs + actions[first].timeNs);
            const size_t end = togetherEnd(first);
            if (end == first + 1) {
                perform(actions[first]);
            } else {
                performTogether(first, end);
            }
            lookForStranded();
            first = end;
        }
        // Render streams close first: one that leaves KSSTATE_RUN in the
        // middle of a SysEx sends its closing packet then, and the capture
        // streams are to see it come back.
        for (bool capture : {false, true}) {
            const bool quiet = mMachine.settle(kDrainNsMax);
            if (!capture && quiet) {
                noteUnsentAtRest();
            }
            for (uint32_t n = 0; n < mRecords.size(); ++n) {
                if (mRecords[n].id != kNoStream && !mRecords[n].closed && mPlan.streams[n].capture == capture) {
                    close(n);
                }
            }
        }
    }

    const std::vector<StreamRecord>& records() const { return mRecords; }
    // After any step: a render stream in KSSTATE_RUN that left pushed
    // events to nobody (KernelMachine::streamStranded).
    const std::optional<std::string>& stranded() const { return mStranded; }
    // A render stream still in KSSTATE_RUN at the end that holds events it
    // accepted although the machine came to rest, past its retry period.
    const std::optional<std::string>& unsentAtRest() const { return mUnsentAtRest; }
    uint64_t sends() const { return mSends; }
    uint64_t refusedSends() const { return mRefusedSends; }
    uint32_t opened() const { return mOpened; }
    uint64_t refusals() const { return mRefusals; }
    uint64_t retries() const { return mRetries; }

private:
    static bool mayOverlap(const SoakAction& action) {
        return action.kind == SoakActionKind::Send || action.kind == SoakActionKind::SetState;
    }

    // The end of the run of actions from `first` that begin together: each
    // of another stream (so every stream's own actions keep their order),
    // but for a paused stream's return to KSSTATE_RUN and a send just before
    // or after it: neither hands anything back, so either order sends the
    // same bytes, and the send may find the pump that entering RUN started.
    size_t togetherEnd(size_t first) const {
        const std::vector<SoakAction>& actions = mPlan.actions;
        size_t end = first + 1;
        if (!mayOverlap(actions[first])) {
            return end;
        }
        while (end < actions.size() && end - first < kTogetherMax && mayOverlap(actions[end]) &&
               actions[end].timeNs - actions[first].timeNs <= kTogetherNs) {
            const SoakAction& next = actions[end];
            size_t same = 0;
            const SoakAction* pEarlier = nullptr;
            for (size_t n = first; n < end; ++n) {
                if (actions[n].stream == next.stream) {
                    ++same;
                    pEarlier = &actions[n];
                }
            }
            const SoakAction* pResume = pEarlier != nullptr && pEarlier->kind == SoakActionKind::SetState ? pEarlier : &next;
            const SoakAction* pSend = pResume == pEarlier ? &next : pEarlier;
            const bool resumeAndSend = same == 1 && pSend->kind == SoakActionKind::Send &&
                                       pResume->kind == SoakActionKind::SetState && pResume->state == KSSTATE_RUN &&
                                       mRecords[next.stream].state == KSSTATE_PAUSE;
            if (same != 0 && !resumeAndSend) {
                break;
            }
            ++end;
        }
        return end;
    }

    void performTogether(size_t first, size_t end) {
        std::vector<KernelMachine::StreamStep> steps;
        std::vector<const SoakAction*> performed;
        for (size_t n = first; n < end; ++n) {
            const SoakAction& action = mPlan.actions[n];
            StreamRecord& record = mRecords[action.stream];
            if (record.id == kNoStream || record.closed) {
                continue;
            }
            if (action.kind == SoakActionKind::SetState) {
                noteStateChange(action, record);
            }
            steps.push_back({record.id, action.kind == SoakActionKind::Send, action.state, action.bytes});
            performed.push_back(&action);
        }
        mMachine.stepTogether(steps);
        for (size_t n = 0; n < steps.size(); ++n) {
            if (steps[n].send) {
                noteSend(*performed[n], steps[n].accepted);
            }
        }
    }

    // Before a state change: one short of KSSTATE_RUN is a stop.
    void noteStateChange(const SoakAction& action, StreamRecord& record) {
        // The pin steps through every state between, and each one short
        // of KSSTATE_RUN is a stop that hands the held events back; only
        // PAUSE to RUN passes none.
        if (!mPlan.streams[action.stream].capture && action.state != record.state &&
            (action.state != KSSTATE_RUN || record.state != KSSTATE_PAUSE)) {
            noteStop(record);
        }
        record.state = action.state;
    }

    void noteSend(const SoakAction& action, bool accepted) {
        if (accepted) {
            StreamRecord& record = mRecords[action.stream];
            record.history.bytes.insert(record.history.bytes.end(), action.bytes.begin(), action.bytes.end());
            ++mSends;
        } else {
            ++mRefusedSends;
        }
    }

    void lookForStranded() {
        for (uint32_t n = 0; n < mRecords.size() && !mStranded; ++n) {
            const StreamRecord& record = mRecords[n];
            if (record.id != kNoStream && !record.closed && mMachine.streamStranded(record.id)) {
                mStranded = "stream " + std::to_string(n) + " (port " + std::to_string(mPlan.streams[n].port) +
                            ") in KSSTATE_RUN left pushed events with its pump gate free and no retry set, at " +
                            std::to_string(mMachine.nowNs() / 1000) + " us";
            }
        }
    }

    void noteUnsentAtRest() {
        for (uint32_t n = 0; n < mRecords.size() && !mUnsentAtRest; ++n) {
            const StreamRecord& record = mRecords[n];
            if (record.id == kNoStream || record.closed || record.state != KSSTATE_RUN || mPlan.streams[n].capture) {
                continue;
            }
            if (const size_t out = mMachine.streamEventsOut(record.id); out != 0) {
                mUnsentAtRest = "stream " + std::to_string(n) + " (port " + std::to_string(mPlan.streams[n].port) +
                            ") in KSSTATE_RUN holds " + std::to_string(out) +
                            " accepted events unsent after the machine came to rest";
            }
        }
    }

    void perform(const SoakAction& action) {
        StreamRecord& record = mRecords[action.stream];
        const bool capture = mPlan.streams[action.stream].capture;
        if (action.kind == SoakActionKind::Open) {
            record.id = mMachine.openStream(mPlan.streams[action.stream].port, capture);
            mOpened += record.id != kNoStream ? 1 : 0;
            record.ranWholeRun = record.id != kNoStream && mPlan.streams[action.stream].wholeRun;
            return;
        }
        if (record.id == kNoStream || record.closed) {
            return;
        }
        switch (action.kind) {
        case SoakActionKind::SetState:
            noteStateChange(action, record);
            mMachine.setStreamState(record.id, action.state);
            break;
        case SoakActionKind::Send:
            noteSend(action, mMachine.sendOn(record.id, action.bytes));
            break;
        case SoakActionKind::Close:
            close(action.stream);
            break;
        case SoakActionKind::Open:
            break;
        }
    }

    // Before a render stream leaves KSSTATE_RUN (or is closed): the bounds
    // of what it will turn out to have sent.
    void noteStop(StreamRecord& record) {
        record.history.stops.push_back(
            {mMachine.streamBytesSent(record.id), record.history.bytes.size(), record.state == KSSTATE_RUN});
    }

    void close(uint32_t index) {
        StreamRecord& record = mRecords[index];
        // Also from KSSTATE_STOP: the stream's end hands back what it holds.
        if (!mPlan.streams[index].capture) {
            noteStop(record);
        }
        const RenderCounters counters = mMachine.streamCounters(record.id);
        mRefusals += counters.refusals;
        mRetries += counters.retries;
        mMachine.closeStream(record.id);
        record.closed = true;
    }

    KernelMachine& mMachine;
    const SoakPlan& mPlan;
    std::vector<StreamRecord> mRecords;
    uint64_t mSends = 0;
    uint64_t mRefusedSends = 0;
    uint32_t mOpened = 0;
    uint64_t mRefusals = 0;
    uint64_t mRetries = 0;
    std::optional<std::string> mStranded;
    std::optional<std::string> mUnsentAtRest;
};

void armBeforePlug(KernelMachine& machine, const SoakPlan& plan) {
    machine.faultAtPlug(plan.plugFaults);
    if (plan.pool.failNth != 0) {
        machine.pool().failNthAllocation(plan.pool.failNth);
    }
    if (plan.pool.failSize != 0) {
        machine.pool().failAllocationsOfSize(plan.pool.failSize);
    }
}

void armWhileStarted(KernelMachine& machine, const SoakPlan& plan) {
    for (const sim::UsbFaultRule& rule : plan.streamFaults) {
        machine.faults()->add(rule);
    }
    if (plan.allocatorPort != 0) {
        if (sim::EventAllocator* pAllocator = machine.allocator(plan.allocatorPort)) {
            pAllocator->limitEventsOut(plan.allocatorEvents);
        }
    }
}

// Whether anything that fired could have lost packets on their way out.
bool outLossPossible(const std::map<std::string, uint64_t>& hits, const OutWire& wire) {
    if (wire.cutShort) {
        return true;
    }
    for (const auto& [site, count] : hits) {
        const bool harmless = site == "BulkOut.Delay" || site == "BulkOut.CompleteInline" ||
                              (site.rfind("BulkIn.", 0) == 0 && site != "BulkIn.Unplug") ||
                              site == "Allocator.NoEvent";
        if (!harmless) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> checkRenderWire(const SoakRunner& runner, const OutWire& wire, MergeEnd end,
                                           bool& gaveUp) {
    std::map<uint8_t, std::vector<RenderStreamHistory>> byCable;
    for (const StreamRecord& record : runner.records()) {
        if (record.id != kNoStream && !record.history.bytes.empty()) {
            byCable[record.history.cable].push_back(record.history);
        }
    }
    for (const auto& [cable, packets] : wire.cables) {
        if (!byCable.contains(cable)) {
            return "cable " + std::to_string(cable) + " carries " + std::to_string(packets.size()) +
                   " packets that no render stream sent";
        }
    }
    for (const auto& [cable, streams] : byCable) {
        const auto found = wire.cables.find(cable);
        const std::vector<MidiPacket4> none;
        const MergeVerdict verdict = checkRenderMerge(found == wire.cables.end() ? none : found->second, streams, end);
        gaveUp = gaveUp || verdict.gaveUp;
        if (verdict.mismatch) {
            return "cable " + std::to_string(cable) + ", " + std::to_string(streams.size()) + " render streams: " +
                   *verdict.mismatch;
        }
    }
    return std::nullopt;
}

std::optional<std::string> checkLoopback(const KernelMachine& machine, const SoakRunner& runner,
                                         const SoakPlan& plan, const OutWire& wire, uint32_t& compared) {
    for (size_t n = 0; n < plan.streams.size(); ++n) {
        const StreamRecord& record = runner.records()[n];
        const uint32_t port = plan.streams[n].port;
        if (!record.ranWholeRun || port == plan.allocatorPort) {
            continue;
        }
        // In loopback what went out on cable c comes back on cable c, the
        // capture cable of port c + 1.
        const auto found = wire.cables.find(uint8_t(port - 1));
        const std::vector<MidiPacket4> none;
        const std::optional<std::vector<uint8_t>> expected =
            plainLoopbackBytes(found == wire.cables.end() ? none : found->second);
        if (!expected) {
            continue;
        }
        ++compared;
        const std::vector<uint8_t> received = machine.streamCaptured(record.id);
        if (received != *expected) {
            auto [pExpected, pReceived] =
                std::mismatch(expected->begin(), expected->end(), received.begin(), received.end());
            return "port " + std::to_string(port) + " captured " + std::to_string(received.size()) +
                   " bytes, its cable carried " + std::to_string(expected->size()) + ", first difference at " +
                   std::to_string(pExpected - expected->begin());
        }
    }
    return std::nullopt;
}

} // namespace

SoakOutcome soakOnce(uint64_t seed, bool oddShapes, bool interleave) {
    std::mt19937_64 random(seed);
    const SoakDevice device = randomSoakDevice(random, seed, oddShapes);
    SoakOutcome outcome;
    outcome.deviceShape = shapeText(device);
    SoakPlan plan;
    planFaults(random, std::max(device.shape.outCables, device.shape.inCables), plan);

    KernelMachine machine(false, seed, interleave);
    armBeforePlug(machine, plan);
    ProbeResult probe;
    std::string error;
    if (!machine.start(buildMidiDevice(device.shape), device.model, probe, error)) {
        return fail(outcome, error);
    }
    std::vector<std::pair<bool, bool>> ports;
    for (const ProbePort& port : probe.ports) {
        ports.emplace_back(port.render, port.capture);
    }
    if (probe.started) {
        armWhileStarted(machine, plan);
        planStreams(random, ports, kSoakSpanNs, plan);
    }
    SoakRunner runner(machine, plan, device.quirk == Quirk::CableOffset ? 1 : 0);
    runner.run();
    machine.finish(kDrainNsMax);

    outcome.eventsSent = runner.sends();
    outcome.streams = runner.opened();
    outcome.refusals = runner.refusals();
    outcome.retries = runner.retries();
    outcome.faultHits = machine.faultHits();
    const sim::PoolCounters pool = machine.pool().counters();
    if (pool.failedAllocations != 0) {
        outcome.faultHits[plan.pool.failNth != 0 ? "Pool.FailNth" : "Pool.FailSize"] += pool.failedAllocations;
    }
    if (runner.refusedSends() != 0) {
        outcome.faultHits["Allocator.NoEvent"] += runner.refusedSends();
    }

    const std::vector<std::string> records = machine.verifierRecords();
    if (!records.empty()) {
        return fail(outcome, "verifier: " + records.front());
    }
    if (std::string fault = machine.accountingFault(); !fault.empty()) {
        return fail(outcome, "event accounting: " + fault);
    }
    if (runner.stranded()) {
        return fail(outcome, "render: " + *runner.stranded());
    }
    // Only where nothing could have held them legitimately: no fault fired
    // (a transfer kept at the bus, a pool that failed the queue).
    if (runner.unsentAtRest() && outcome.faultHits.empty()) {
        return fail(outcome, "render: " + *runner.unsentAtRest());
    }
    const std::vector<CapturedTransfer> transfers = machine.transfers();
    const OutWire wire = readOutWire(transfers);
    std::vector<CapturedTransfer> readable;
    for (const CapturedTransfer& transfer : transfers) {
        if (!transfer.isIn() && transfer.kind == TransferKind::Bulk && transfer.status != TransferStatus::Success) {
            break; // what follows a lost transfer may hold the rest of a SysEx it cut
        }
        readable.push_back(transfer);
    }
    if (std::optional<std::string> interleaved = firstInterleavedSysEx(readable)) {
        return fail(outcome, "wire: " + *interleaved);
    }
    const MergeEnd end = outLossPossible(outcome.faultHits, wire) || pool.failedAllocations != 0 ? MergeEnd::Prefix
                                                                                                  : MergeEnd::Complete;
    if (std::optional<std::string> mismatch = checkRenderWire(runner, wire, end, outcome.renderGaveUp)) {
        return fail(outcome, "render: " + *mismatch);
    }
    outcome.renderComplete = end == MergeEnd::Complete && !outcome.renderGaveUp;
    outcome.renderPrefix = end == MergeEnd::Prefix && !outcome.renderGaveUp;
    if (outcome.faultHits.empty() && probe.inPipe && device.model == DeviceModel::Loopback) {
        if (std::optional<std::string> mismatch = checkLoopback(machine, runner, plan, wire, outcome.loopbackPorts)) {
            return fail(outcome, "loopback: " + *mismatch);
        }
    }
    return outcome;
}

} // namespace txq7sim
