// Plug and Play faults of a soak run, the way users and the platform cause
// them, each drawn from the run's seed through a generator of its own (so a
// seed's other choices stay what they were):
//   Pnp.SurpriseRemoval  the device vanishes while its pins are open and
//       streaming: on a random bulk transfer of either direction, on a
//       request of its start, or while a stream changes state (a PnP thread
//       unplugs it and sends SURPRISE_REMOVAL beside the state change).
//       Every request fails from then on; the application goes on using its
//       open pins for a while, then closes them; then REMOVE.
//   Pnp.StopStart  a rebalance in the middle of the run: QUERY_STOP while
//       pins are open is refused (CANCEL_STOP follows, the device serves
//       on; counted as Pnp.StopRefused); later the application lets its pins go (after the output has
//       drained), the stop goes through, START brings the device back with
//       new subdevices, and the streams planned after it run on them; now
//       and then the device vanishes during that restart.
//   Pnp.SecondDevice  a second device plugged in beside the first (together
//       with it, each arriving on a PnP thread of its own, or once it
//       started), with streams of its own; one of the two vanishes mid-run
//       and is removed while the other keeps streaming, and the other's
//       wire stays checked exactly.
// The checks that go with them: the verifier and the event accounting as in
// every run, the wire up to the removal, and capture streams that stay
// open to the end received every packet their cable brought in, once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/DeviceBuilder.h"
#include "soak/SoakPlan.h"
#include "sim/usb/UsbDevice.h"
#include "sim/usb/UsbFaultPlan.h"

namespace txq7sim {

class KernelMachine;

enum class SoakPnpKind : uint8_t { None, SurpriseRemoval, StopStart, SecondDevice };
enum class SoakRemovalMoment : uint8_t { OnTransfer, DuringStart, DuringStateChange };

struct SoakPnpPlan {
    SoakPnpKind kind = SoakPnpKind::None;
    SoakRemovalMoment moment = SoakRemovalMoment::OnTransfer;
    // OnTransfer and DuringStart: the request that finds the device gone.
    std::optional<sim::UsbFaultRule> unplugRule;
    // DuringStateChange: which of the device's state changes, as a fraction
    // of their number.
    double stateChangeAt = 0;
    // StopStart: when the stop is first asked for and when again, after the
    // application let its pins go; SecondDevice: when it vanishes.
    int64_t atNs = 0;
    int64_t retryNs = 0;
    // StopStart: the request of the restart that finds the device gone.
    std::optional<sim::UsbFaultRule> restartUnplugRule;
    // How long the application keeps using its pins after a removal.
    int64_t lingerNs = 0;
    // What the vanished device's requests get: the host stacks differ.
    sim::UsbGoneStatuses gone;
    DeviceShape secondShape;
    uint64_t secondSeed = 0; // the second device's streams and traffic
    bool secondAtStart = false; // plugged in together with the first, else once it started
    bool removeFirst = false;   // the first device is the one that goes
};

SoakPnpPlan planPnp(uint64_t seed, int64_t spanNs);

// Adds the second device's streams (planned on its ports, numbered from
// firstPort) to the plan, in time order with the first device's actions.
void addSecondDeviceStreams(const SoakPnpPlan& pnp, const std::vector<std::pair<bool, bool>>& ports,
                            uint32_t firstPort, int64_t spanNs, SoakPlan& plan);

// What the runner does with a planned action once the PnP events due before
// it have happened.
enum class SoakActionFate : uint8_t { Perform, Skip, PerformDuringRemoval };

// The runner's part in PnP events: the application letting its pins go.
class SoakPinCloser {
public:
    virtual void closeOpenStreams(uint32_t device) = 0;
    virtual bool anyOpen(uint32_t device) const = 0;

protected:
    ~SoakPinCloser() = default;
};

class SoakPnpEvents {
public:
    SoakPnpEvents(KernelMachine& machine, const SoakPnpPlan& plan, const SoakPlan& streams);

    // open: whether the action's stream is open now.
    SoakActionFate before(const SoakAction& action, bool open, SoakPinCloser& pins);
    // After the last action: what is still due happens now.
    void atEnd(SoakPinCloser& pins);
    // Whether the device vanished during the run (the final removal of
    // every device, which unplugs it too, is not counted).
    bool removed(uint32_t device) const { return mRemoved[device]; }
    // The PnP fault sites that fired, "Pnp.SurpriseRemoval" and the like.
    const std::map<std::string, uint64_t>& hits() const { return mHits; }

private:
    void noticeRemovals();
    void lingerOver(SoakPinCloser& pins, bool now);
    void stopStart(SoakPinCloser& pins);

    KernelMachine& mMachine;
    const SoakPnpPlan& mPlan;
    const SoakPlan& mStreams;
    std::map<std::string, uint64_t> mHits;
    int64_t mStartNs = 0;
    int64_t mRemovedAtNs[2] = {0, 0};
    bool mRemoved[2] = {false, false};
    bool mGone[2] = {false, false};
    bool mStopAsked = false;
    bool mStopDone = false;
    uint32_t mStateChanges = 0; // of device 0's streams, seen so far
    uint32_t mStateChangeToHit = ~0u;
};

// Capture streams open and running from the start: each must have received
// exactly the MIDI bytes of the packets of its cable that its device's
// successful IN transfers brought in before the stream closed, nothing
// twice and nothing left out. Only where that is sound: a loopback device,
// no fault on the way in that could reshape the data, no allocator or pool
// fault, and packets that decode plainly. Counts the streams compared.
struct SoakCaptureStream {
    uint32_t id = 0;      // the machine's stream
    uint32_t device = 0;
    uint8_t cable = 0;
    int64_t closedNs = 0; // INT64_MAX when it stayed open to the end
};
std::optional<std::string> checkCaptureOnce(const KernelMachine& machine, std::span<const SoakCaptureStream> streams,
                                            uint32_t& compared);

// Whether the fault sites leave the data that came in whole enough for
// checkCaptureOnce.
bool captureCheckSound(const std::map<std::string, uint64_t>& hits);

} // namespace txq7sim
