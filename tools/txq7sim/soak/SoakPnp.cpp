#include "soak/SoakPnp.h"

#include <algorithm>
#include <random>

#include "commands/CommandRuns.h"
#include "machine/KernelMachine.h"
#include "soak/SoakWire.h"

namespace txq7sim {

namespace {

// PnP faults draw from a generator of their own, so that every other choice
// of a seed stays what it was before they existed.
constexpr uint64_t kPnpSeedSalt = 0x706e702d72656d76;
// The longest an application goes on using its pins after the device went.
constexpr uint64_t kLingerNsMax = 50'000'000;
// How long after a refused stop the rebalance is asked for again.
constexpr uint64_t kStopRetryNsMax = 60'000'000;

// The requests a start makes of the device.
constexpr sim::UsbRequestKind kStartRequests[] = {sim::UsbRequestKind::DeviceDescriptor,
                                                  sim::UsbRequestKind::ConfigDescriptor,
                                                  sim::UsbRequestKind::SelectConfiguration};

uint64_t below(std::mt19937_64& random, uint64_t bound) { return bound == 0 ? 0 : random() % bound; }

sim::UsbFaultRule unplugOn(sim::UsbRequestKind kind, uint32_t skip) {
    sim::UsbFaultRule rule;
    rule.kind = kind;
    rule.action = sim::UsbFaultAction::Unplug;
    rule.skip = skip;
    rule.count = 1;
    return rule;
}

} // namespace

SoakPnpPlan planPnp(uint64_t seed, int64_t spanNs) {
    std::mt19937_64 random(seed ^ kPnpSeedSalt);
    SoakPnpPlan plan;
    // One run in three: a third of those each kind.
    if (below(random, 3) != 0) {
        return plan;
    }
    plan.lingerNs = int64_t(1'000'000 + below(random, kLingerNsMax));
    switch (below(random, 3)) {
    case 0: break; // the hub's codes for all
    case 1: // the host controller aborts what was pending
        plan.gone.pending = STATUS_CANCELLED;
        plan.gone.pendingUsbd = USBD_STATUS_CANCELED;
        break;
    default: // a later stack's code for a device that is no more
        plan.gone.pending = plan.gone.later = STATUS_NO_SUCH_DEVICE;
        break;
    }
    // Within the first two thirds, so that streams planned after it run.
    plan.atNs = int64_t(below(random, uint64_t(spanNs / 3 * 2)));
    switch (below(random, 3)) {
    case 0: {
        plan.kind = SoakPnpKind::SurpriseRemoval;
        const uint64_t moment = below(random, 4);
        if (moment < 2) {
            // A run makes a few dozen writes, and reads stay pending until
            // data comes: within the first ones of either direction.
            plan.moment = SoakRemovalMoment::OnTransfer;
            const bool out = moment == 0;
            plan.unplugRule = unplugOn(out ? sim::UsbRequestKind::BulkOut : sim::UsbRequestKind::BulkIn,
                                       uint32_t(below(random, out ? 40 : 12)));
        } else if (moment == 2) {
            plan.moment = SoakRemovalMoment::DuringStart;
            plan.unplugRule = unplugOn(kStartRequests[below(random, std::size(kStartRequests))],
                                       uint32_t(below(random, 2)));
        } else {
            plan.moment = SoakRemovalMoment::DuringStateChange;
            plan.stateChangeAt = double(below(random, 1000)) / 1000.0;
        }
        break;
    }
    case 1:
        plan.kind = SoakPnpKind::StopStart;
        plan.retryNs = int64_t(below(random, kStopRetryNsMax));
        if (below(random, 4) == 0) {
            plan.restartUnplugRule = unplugOn(kStartRequests[below(random, std::size(kStartRequests))], 0);
        }
        break;
    default:
        plan.kind = SoakPnpKind::SecondDevice;
        plan.secondShape = randomDeviceShape(random);
        plan.secondSeed = random();
        plan.secondAtStart = below(random, 2) == 0;
        plan.removeFirst = below(random, 3) == 0;
        break;
    }
    return plan;
}

void addSecondDeviceStreams(const SoakPnpPlan& pnp, const std::vector<std::pair<bool, bool>>& ports,
                            uint32_t firstPort, int64_t spanNs, SoakPlan& plan) {
    std::mt19937_64 random(pnp.secondSeed);
    SoakPlan second;
    planStreams(random, ports, spanNs, second);
    const uint32_t base = uint32_t(plan.streams.size());
    for (SoakStreamPlan stream : second.streams) {
        stream.port += firstPort - 1;
        stream.device = 1;
        plan.streams.push_back(stream);
    }
    for (SoakAction action : second.actions) {
        action.stream += base;
        plan.actions.push_back(std::move(action));
    }
    std::stable_sort(plan.actions.begin(), plan.actions.end(),
                     [](const SoakAction& a, const SoakAction& b) { return a.timeNs < b.timeNs; });
}

SoakPnpEvents::SoakPnpEvents(KernelMachine& machine, const SoakPnpPlan& plan, const SoakPlan& streams)
    : mMachine(machine), mPlan(plan), mStreams(streams), mStartNs(machine.nowNs()) {
    if (plan.kind == SoakPnpKind::SurpriseRemoval && plan.moment == SoakRemovalMoment::DuringStateChange) {
        uint32_t changes = 0;
        for (const SoakAction& action : streams.actions) {
            changes += action.kind == SoakActionKind::SetState && streams.streams[action.stream].device == 0 ? 1 : 0;
        }
        mStateChangeToHit = uint32_t(plan.stateChangeAt * changes);
    }
    // A device that went during its start, or on the first transfers the
    // start of the streams made, is noticed before anything else happens.
    noticeRemovals();
}

void SoakPnpEvents::noticeRemovals() {
    for (uint32_t device = 0; device < 2; ++device) {
        if (mRemoved[device] || !mMachine.unplugged(device)) {
            continue;
        }
        // The bus has reported the device gone: the PnP manager tells the
        // stack, and the application learns of it only a while later.
        mRemoved[device] = true;
        mRemovedAtNs[device] = mMachine.nowNs();
        mMachine.surpriseRemove(device);
        ++mHits[mPlan.kind == SoakPnpKind::SecondDevice ? "Pnp.SecondDevice" : "Pnp.SurpriseRemoval"];
    }
}

void SoakPnpEvents::lingerOver(SoakPinCloser& pins, bool now) {
    for (uint32_t device = 0; device < 2; ++device) {
        if (!mRemoved[device] || mGone[device] ||
            (!now && mMachine.nowNs() < mRemovedAtNs[device] + mPlan.lingerNs)) {
            continue;
        }
        pins.closeOpenStreams(device);
        mMachine.remove(device);
        mGone[device] = true;
    }
}

void SoakPnpEvents::stopStart(SoakPinCloser& pins) {
    const int64_t atNs = mMachine.nowNs() - mStartNs;
    if (mStopDone || atNs < mPlan.atNs) {
        return;
    }
    if (!mStopAsked && mPlan.restartUnplugRule) {
        // Only a start asks for descriptors and configurations.
        mMachine.faults()->add(*mPlan.restartUnplugRule);
    }
    if (!mStopAsked) {
        // With pins open the port class refuses; the stack serves on. With
        // none, what the last ones sent (a closing packet) leaves first: a
        // stop cancels the write in flight, and the soak checks the wire
        // whole.
        mStopAsked = true;
        if (!pins.anyOpen(0)) {
            mMachine.settle(kDrainNsMax);
        }
        if (mMachine.stopAndRestart()) {
            mStopDone = true;
            ++mHits["Pnp.StopStart"];
        } else {
            ++mHits["Pnp.StopRefused"];
        }
        return;
    }
    if (atNs < mPlan.atNs + mPlan.retryNs) {
        return;
    }
    // The application lets its pins go once what it sent has left, and the
    // stop goes through once what the closes sent has left too.
    mStopDone = true;
    mMachine.settle(kDrainNsMax);
    pins.closeOpenStreams(0);
    mMachine.settle(kDrainNsMax);
    if (mMachine.stopAndRestart()) {
        ++mHits["Pnp.StopStart"];
    }
}

SoakActionFate SoakPnpEvents::before(const SoakAction& action, bool open, SoakPinCloser& pins) {
    noticeRemovals();
    lingerOver(pins, false);
    if (mPlan.kind == SoakPnpKind::StopStart) {
        stopStart(pins);
    }
    const uint32_t leaving = mPlan.removeFirst ? 0 : 1;
    if (mPlan.kind == SoakPnpKind::SecondDevice && mMachine.secondStarted() && !mRemoved[leaving] &&
        mMachine.nowNs() - mStartNs >= mPlan.atNs) {
        mMachine.unplug(leaving);
        noticeRemovals();
    }
    const uint32_t device = mStreams.streams[action.stream].device;
    if (mGone[device] || (action.kind == SoakActionKind::Open && mMachine.surpriseRemoved(device))) {
        return SoakActionFate::Skip;
    }
    if (mPlan.kind == SoakPnpKind::SurpriseRemoval && mPlan.moment == SoakRemovalMoment::DuringStateChange &&
        action.kind == SoakActionKind::SetState && device == 0 && mStateChanges++ >= mStateChangeToHit && open &&
        !mRemoved[0]) {
        mRemoved[0] = true;
        mRemovedAtNs[0] = mMachine.nowNs();
        ++mHits["Pnp.SurpriseRemoval"];
        return SoakActionFate::PerformDuringRemoval;
    }
    return SoakActionFate::Perform;
}

void SoakPnpEvents::atEnd(SoakPinCloser& pins) {
    noticeRemovals();
    lingerOver(pins, true);
}

bool captureCheckSound(const std::map<std::string, uint64_t>& hits) {
    // Faults that leave what came in whole: a read that failed or waited
    // moves nothing the transfers do not show. A read kept at the bus while
    // later ones complete (NeverComplete, IgnoreCancel, LateCancel) is
    // another matter: the driver hands reads on in the order it submitted
    // them, so it holds the later reads' data until the kept one ends, which
    // only a stop brings about; no host controller completes one endpoint's
    // transfers out of order, and the check cannot tell what was held.
    static const char* const kHarmless[] = {"BulkIn.Fail", "BulkIn.Delay", "BulkIn.CompleteInline", "BulkIn.Unplug"};
    for (const auto& hit : hits) {
        const std::string& site = hit.first;
        const bool inSide = site.rfind("BulkIn.", 0) == 0;
        const bool harmless = std::find_if(std::begin(kHarmless), std::end(kHarmless), [&](const char* pName) {
                                  return site == pName;
                              }) != std::end(kHarmless);
        if ((inSide && !harmless) || site.rfind("Pool.", 0) == 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> checkCaptureOnce(const KernelMachine& machine, std::span<const SoakCaptureStream> streams,
                                            uint32_t& compared) {
    std::map<uint32_t, std::vector<CapturedTransfer>> byDevice;
    for (const SoakCaptureStream& stream : streams) {
        if (!byDevice.contains(stream.device)) {
            byDevice[stream.device] = machine.transfersOf(stream.device);
        }
        std::vector<MidiPacket4> packets;
        for (const CapturedTransfer& transfer : byDevice[stream.device]) {
            if (transfer.kind != TransferKind::Bulk || !transfer.isIn() || transfer.status != TransferStatus::Success ||
                transfer.completeNs < 0 || transfer.completeNs >= stream.closedNs) {
                continue;
            }
            for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
                const MidiPacket4 packet{transfer.bytes[at], transfer.bytes[at + 1], transfer.bytes[at + 2],
                                         transfer.bytes[at + 3]};
                if (packet[0] >> 4 == stream.cable) {
                    packets.push_back(packet);
                }
            }
        }
        const std::optional<std::vector<uint8_t>> expected = plainLoopbackBytes(packets);
        if (!expected) {
            continue;
        }
        ++compared;
        const std::vector<uint8_t> received = machine.streamCaptured(stream.id);
        if (received != *expected) {
            auto [pExpected, pReceived] =
                std::mismatch(expected->begin(), expected->end(), received.begin(), received.end());
            return "device " + std::to_string(stream.device) + " cable " + std::to_string(stream.cable) +
                   ": a capture stream received " + std::to_string(received.size()) +
                   " bytes, its IN transfers brought " + std::to_string(expected->size()) +
                   (received.size() > expected->size() ? " (something came twice)" : "") +
                   ", first difference at " + std::to_string(pExpected - expected->begin());
        }
    }
    return std::nullopt;
}

} // namespace txq7sim
