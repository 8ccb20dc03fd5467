#include "soak/SoakRun.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "commands/CommandRuns.h"
#include "machine/DeviceBuilder.h"
#include "machine/KernelMachine.h"
#include "soak/RenderMerge.h"
#include "soak/SoakCapture.h"
#include "soak/SoakPlan.h"
#include "soak/SoakPnp.h"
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
    bool notifies = true;      // it has a service group
    uint64_t closeFrom100ns = 0; // its close, from and to
    uint64_t closeTo100ns = 0;
    KSSTATE state = KSSTATE_STOP;
    RenderStreamHistory history;
    int64_t closedNs = INT64_MAX;
};

class SoakRunner final : public SoakPinCloser {
public:
    // The cable offset is device 0's; a second device is class-compliant.
    SoakRunner(KernelMachine& machine, const SoakPlan& plan, uint8_t cableOffset)
        : mMachine(machine), mPlan(plan), mRecords(plan.streams.size()) {
        for (size_t n = 0; n < plan.streams.size(); ++n) {
            const uint32_t device = plan.streams[n].device;
            mRecords[n].history.cable =
                uint8_t(plan.streams[n].port - machine.firstPortOf(device) + (device == 0 ? cableOffset : 0));
        }
    }

    // PnP events happen between the actions they fall between.
    void setPnp(SoakPnpEvents* pPnp) { mpPnp = pPnp; }

    void closeOpenStreams(uint32_t device) override {
        for (bool capture : {false, true}) {
            for (uint32_t n = 0; n < mRecords.size(); ++n) {
                if (mRecords[n].id != kNoStream && !mRecords[n].closed && mPlan.streams[n].capture == capture &&
                    mPlan.streams[n].device == device) {
                    close(n);
                }
            }
        }
    }

    bool anyOpen(uint32_t device) const override {
        for (uint32_t n = 0; n < mRecords.size(); ++n) {
            if (mRecords[n].id != kNoStream && !mRecords[n].closed && mPlan.streams[n].device == device) {
                return true;
            }
        }
        return false;
    }

    void run() {
        const int64_t startNs = mMachine.nowNs();
        const std::vector<SoakAction>& actions = mPlan.actions;
        for (size_t first = 0; first < actions.size();) {
            mMachine.advanceTo(startNs + actions[first].timeNs);
            // A Plug and Play fault looks at each action on its own (it may
            // pull the device beside it), so such a run keeps them apart.
            const size_t end = mpPnp != nullptr ? first + 1 : togetherEnd(first);
            if (end == first + 1) {
                const SoakAction& action = actions[first];
                const StreamRecord& record = mRecords[action.stream];
                const SoakActionFate fate =
                    mpPnp != nullptr ? mpPnp->before(action, record.id != kNoStream && !record.closed, *this)
                                     : SoakActionFate::Perform;
                if (fate != SoakActionFate::Skip) {
                    perform(action, fate == SoakActionFate::PerformDuringRemoval);
                }
            } else {
                performTogether(first, end);
            }
            lookForStranded();
            first = end;
        }
        if (mpPnp != nullptr) {
            mpPnp->atEnd(*this);
        }
        // Render streams close first: one that leaves KSSTATE_RUN in the
        // middle of a SysEx sends its closing packet then, and the capture
        // streams are to see it come back.
        for (bool capture : {false, true}) {
            const bool quiet = mMachine.settle(kDrainNsMax);
            mSettled100ns = uint64_t(mMachine.nowNs() / 100);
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
    // When the run last settled, before its capture streams closed.
    uint64_t settled100ns() const { return mSettled100ns; }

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

    void perform(const SoakAction& action, bool duringRemoval) {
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
            if (duringRemoval) {
                mMachine.setStreamStateWhileRemoved(record.id, action.state);
            } else {
                mMachine.setStreamState(record.id, action.state);
            }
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
        record.notifies = mMachine.streamNotifies(record.id);
        record.closeFrom100ns = uint64_t(mMachine.nowNs() / 100);
        mMachine.closeStream(record.id);
        record.closeTo100ns = uint64_t(mMachine.nowNs() / 100);
        record.closed = true;
        record.closedNs = mMachine.nowNs();
    }

    KernelMachine& mMachine;
    const SoakPlan& mPlan;
    std::vector<StreamRecord> mRecords;
    uint64_t mSends = 0;
    uint64_t mRefusedSends = 0;
    uint32_t mOpened = 0;
    uint64_t mRefusals = 0;
    uint64_t mRetries = 0;
    uint64_t mSettled100ns = 0;
    SoakPnpEvents* mpPnp = nullptr;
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
    if (plan.pool.irpFailNth != 0) {
        machine.pool().failNthOfKind(sim::BlockKind::Irp, plan.pool.irpFailNth);
    }
    if (plan.pool.irpFailSize != 0) {
        machine.pool().failSizeOfKind(sim::BlockKind::Irp, plan.pool.irpFailSize);
    }
}

// The allocations the pool's plans refused, by fault site.
void notePoolHits(const sim::PoolCounters& pool, const SoakPlan& plan, std::map<std::string, uint64_t>& hits) {
    if (const uint64_t failed = pool.failedByKind[size_t(sim::BlockKind::Pool)]; failed != 0) {
        hits[plan.pool.failNth != 0 ? "Pool.FailNth" : "Pool.FailSize"] += failed;
    }
    if (const uint64_t failed = pool.failedByKind[size_t(sim::BlockKind::Irp)]; failed != 0) {
        hits[plan.pool.irpFailNth != 0 ? "Pool.IrpFailNth" : "Pool.IrpFailSize"] += failed;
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
        // A stalled write goes again after the reset; where output gave up
        // instead, the wire says so (cutShort).
        const bool harmless = site == "BulkOut.Delay" || site == "BulkOut.CompleteInline" ||
                              site == "BulkOut.Stall" || (site.rfind("BulkIn.", 0) == 0 && site != "BulkIn.Unplug") ||
                              site == "Allocator.NoEvent" ||
                              // The second device's removal leaves the first one's wire alone, and the
                              // soak lets the output drain before a stop goes through.
                              site == "Pnp.SecondDevice" || site == "Pnp.StopStart" || site == "Pnp.StopRefused";
        if (!harmless) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> checkRenderWire(const SoakRunner& runner, const SoakPlan& plan, uint32_t device,
                                           const OutWire& wire, MergeEnd end, bool& gaveUp) {
    std::map<uint8_t, std::vector<RenderStreamHistory>> byCable;
    for (size_t n = 0; n < runner.records().size(); ++n) {
        const StreamRecord& record = runner.records()[n];
        if (record.id != kNoStream && !record.history.bytes.empty() && plan.streams[n].device == device) {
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

// Per port whose capture stream ran the whole run, whether its event
// allocator refused a capture stream an event; read before the device goes.
std::map<uint32_t, bool> allocatorRefusals(KernelMachine& machine, const SoakRunner& runner, const SoakPlan& plan) {
    std::map<uint32_t, bool> refused;
    for (size_t n = 0; n < plan.streams.size(); ++n) {
        if (runner.records()[n].ranWholeRun) {
            const sim::EventAllocator* pAllocator = machine.allocator(plan.streams[n].port);
            refused[plan.streams[n].port] = pAllocator != nullptr && pAllocator->refusedGetMessages() != 0;
        }
    }
    return refused;
}

// The loopback, faults or none (SoakCapture.h): the reads against the
// looped-back bytes, then each whole-run capture stream against its reads.
std::optional<std::string> checkLoopback(const KernelMachine& machine, const SoakRunner& runner,
                                         const SoakPlan& plan, const FaultHits& hits,
                                         const std::map<uint32_t, bool>& refused, uint32_t& compared) {
    const std::vector<sim::UrbRecord> urbs = machine.urbRecords();
    if (std::optional<std::string> wrong = checkLoopbackWire(urbs, hits, runner.settled100ns())) {
        return "wire: " + *wrong;
    }
    for (size_t n = 0; n < plan.streams.size(); ++n) {
        const StreamRecord& record = runner.records()[n];
        // The reads are the first device's: a second device's streams have
        // their own wire, checked once by checkCaptureOnce.
        if (!record.ranWholeRun || plan.streams[n].device != 0) {
            continue;
        }
        const uint32_t port = plan.streams[n].port;
        const auto found = refused.find(port);
        const CaptureStreamView view{port, record.closeFrom100ns, record.closeTo100ns,
                                     found != refused.end() && found->second, record.notifies,
                                     machine.streamEvents(record.id)};
        const CaptureCheck check = checkCaptureStream(urbs, hits, view);
        if (check.verdict == CaptureVerdict::Mismatch) {
            return check.mismatch;
        }
        compared += check.verdict == CaptureVerdict::Match ? 1 : 0;
    }
    return std::nullopt;
}

// The first failed OUT transfer ends what can be read of the wire: what
// follows it may hold the rest of a SysEx it cut.
std::optional<std::string> checkNoInterleavedSysEx(const std::vector<CapturedTransfer>& transfers) {
    std::vector<CapturedTransfer> readable;
    for (const CapturedTransfer& transfer : transfers) {
        const bool outBulk = !transfer.isIn() && transfer.kind == TransferKind::Bulk;
        if (outBulk && transfer.status == TransferStatus::Stalled) {
            continue; // its packets go again in the next good transfer
        }
        if (outBulk && transfer.status != TransferStatus::Success) {
            break; // what follows a lost transfer may hold the rest of a SysEx it cut
        }
        readable.push_back(transfer);
    }
    return firstInterleavedSysEx(readable);
}

// The second device's wire: up to its removal, or whole when it stayed.
std::optional<std::string> checkSecondDevice(const KernelMachine& machine, const SoakRunner& runner,
                                             const SoakPlan& plan, MergeEnd end, bool& gaveUp) {
    const std::vector<CapturedTransfer> transfers = machine.transfersOf(1);
    if (std::optional<std::string> interleaved = checkNoInterleavedSysEx(transfers)) {
        return "second device's wire: " + *interleaved;
    }
    if (std::optional<std::string> mismatch =
            checkRenderWire(runner, plan, 1, readOutWire(transfers), end, gaveUp)) {
        return "second device's render: " + *mismatch;
    }
    return std::nullopt;
}

std::vector<SoakCaptureStream> wholeRunCaptures(const KernelMachine& machine, const SoakRunner& runner,
                                                const SoakPlan& plan) {
    std::vector<SoakCaptureStream> out;
    for (size_t n = 0; n < plan.streams.size(); ++n) {
        const StreamRecord& record = runner.records()[n];
        const SoakStreamPlan& stream = plan.streams[n];
        if (record.ranWholeRun && stream.port != plan.allocatorPort) {
            out.push_back({record.id, stream.device, uint8_t(stream.port - machine.firstPortOf(stream.device)),
                           record.closedNs});
        }
    }
    return out;
}

// A removal on a transfer is armed once the device started (one during
// its start goes with the plug-time faults).
void armPnpWhileStarted(KernelMachine& machine, const SoakPnpPlan& pnp) {
    machine.setGoneStatuses(0, pnp.gone);
    if (pnp.kind == SoakPnpKind::SurpriseRemoval && pnp.moment == SoakRemovalMoment::OnTransfer) {
        machine.faults()->add(*pnp.unplugRule);
    }
}

} // namespace

SoakOutcome soakOnce(uint64_t seed, bool oddShapes, bool interleave) {
    std::mt19937_64 random(seed);
    const SoakDevice device = randomSoakDevice(random, seed, oddShapes);
    SoakOutcome outcome;
    outcome.deviceShape = shapeText(device);
    SoakPlan plan;
    planFaults(random, std::max(device.shape.outCables, device.shape.inCables), plan);
    planIrpFaults(seed, plan);
    const SoakPnpPlan pnp = planPnp(seed, kSoakSpanNs);
    if (pnp.kind == SoakPnpKind::SurpriseRemoval && pnp.moment == SoakRemovalMoment::DuringStart) {
        plan.plugFaults.push_back(*pnp.unplugRule);
    }

    KernelMachine machine(false, seed, interleave);
    armBeforePlug(machine, plan);
    if (pnp.kind == SoakPnpKind::SecondDevice && pnp.secondAtStart) {
        machine.plugSecondAtStart(buildMidiDevice(pnp.secondShape), DeviceModel::Loopback);
    }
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
        armPnpWhileStarted(machine, pnp);
        planStreams(random, ports, kSoakSpanNs, plan);
        std::vector<std::pair<bool, bool>> secondPorts;
        const bool second = pnp.kind == SoakPnpKind::SecondDevice &&
                            (pnp.secondAtStart ? machine.secondStarted()
                                               : machine.plugSecond(buildMidiDevice(pnp.secondShape),
                                                                    DeviceModel::Loopback, secondPorts));
        if (second) {
            machine.setGoneStatuses(1, pnp.gone);
            addSecondDeviceStreams(pnp, machine.portPinsOf(1), machine.firstPortOf(1), kSoakSpanNs, plan);
        }
    }
    SoakRunner runner(machine, plan, device.quirk == Quirk::CableOffset ? 1 : 0);
    SoakPnpEvents pnpEvents(machine, pnp, plan);
    if (pnp.kind != SoakPnpKind::None) {
        runner.setPnp(&pnpEvents);
    }
    runner.run();
    const std::map<uint32_t, bool> refused = allocatorRefusals(machine, runner, plan);
    machine.finish(kDrainNsMax);

    outcome.eventsSent = runner.sends();
    outcome.streams = runner.opened();
    outcome.refusals = runner.refusals();
    outcome.retries = runner.retries();
    outcome.faultHits = machine.faultHits();
    const sim::PoolCounters pool = machine.pool().counters();
    notePoolHits(pool, plan, outcome.faultHits);
    if (runner.refusedSends() != 0) {
        outcome.faultHits["Allocator.NoEvent"] += runner.refusedSends();
    }
    for (const auto& [site, count] : pnpEvents.hits()) {
        outcome.faultHits[site] += count;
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
    if (std::optional<std::string> interleaved = checkNoInterleavedSysEx(transfers)) {
        return fail(outcome, "wire: " + *interleaved);
    }
    // A device that went away took what was queued for it along.
    const MergeEnd end = outLossPossible(outcome.faultHits, wire) || pool.failedAllocations != 0 || pnpEvents.removed(0)
                             ? MergeEnd::Prefix
                             : MergeEnd::Complete;
    if (std::optional<std::string> mismatch = checkRenderWire(runner, plan, 0, wire, end, outcome.renderGaveUp)) {
        return fail(outcome, "render: " + *mismatch);
    }
    const MergeEnd secondEnd =
        pnpEvents.removed(1) || pool.failedAllocations != 0 ? MergeEnd::Prefix : MergeEnd::Complete;
    if (std::optional<std::string> mismatch =
            checkSecondDevice(machine, runner, plan, secondEnd, outcome.renderGaveUp)) {
        return fail(outcome, *mismatch);
    }
    if (pnp.kind == SoakPnpKind::SecondDevice) {
        outcome.secondWire = secondEnd == MergeEnd::Complete ? "whole" : "up to its removal";
    }
    if (captureCheckSound(outcome.faultHits) && pool.failedAllocations == 0) {
        if (std::optional<std::string> mismatch =
                checkCaptureOnce(machine, wholeRunCaptures(machine, runner, plan), outcome.captureStreamsOnce)) {
            return fail(outcome, "capture: " + *mismatch);
        }
    }
    outcome.renderComplete = end == MergeEnd::Complete && !outcome.renderGaveUp;
    outcome.renderPrefix = end == MergeEnd::Prefix && !outcome.renderGaveUp;
    // A removal of the first device ends its loopback where the device went,
    // and a stop and restart cancels its reads and opens new pins: only the
    // check that nothing came twice (above) holds across either.
    const bool pnpCutFirst = pnpEvents.removed(0) || outcome.faultHits.count("Pnp.StopStart") != 0;
    if (probe.started && probe.inPipe && device.model == DeviceModel::Loopback && !pnpCutFirst) {
        if (std::optional<std::string> mismatch =
                checkLoopback(machine, runner, plan, outcome.faultHits, refused, outcome.loopbackPorts)) {
            return fail(outcome, "loopback: " + *mismatch);
        }
    }
    return outcome;
}

} // namespace txq7sim
