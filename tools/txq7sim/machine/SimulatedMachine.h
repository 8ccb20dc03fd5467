// What a run needs from the simulated Windows machine with the driver loaded
// on it: the one seam between the commands and the simulation, so the
// commands' logic (port checks, timing, outputs, report) is written and
// tested once, and the simulation is adapted to it in one place.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/EventSchedule.h"
#include "commands/PortMap.h"
#include "formats/CaptureFile.h"
#include "formats/CapturedEvents.h"
#include "report/ProbeReport.h"

namespace txq7sim {

// What one port's render stream counted while the run had it open.
struct RenderCounters {
    uint32_t port = 1;     // 1-based
    uint64_t refusals = 0; // packets the output queue refused for now
    uint64_t retries = 0;  // firings of the stream's retry timer
    uint64_t unsent = 0;   // events the port's event pool had no room for, however long the sender waited
};

// A port's event pool around the device's removal (--unplug-at).
struct UnplugPortSeen {
    uint32_t port = 1;          // 1-based, a port whose render pin was open
    uint64_t heldAtUnplug = 0;  // events out of the port's pool when the device went: what the driver held
    uint64_t outAfterClose = 0; // events still out once every pin of the port closed: none may be
};

struct UnplugSeen {
    int64_t atNs = 0; // the machine's clock when the device went
    uint32_t surpriseStatus = 0; // what SURPRISE_REMOVAL returned (an NTSTATUS)
    std::vector<UnplugPortSeen> ports;
};

// Where a machine hands what a run records as the run makes it, so that a
// long run keeps none of it.
class RunListener {
public:
    virtual ~RunListener() = default;
    // A transfer reached the bus; key is the machine's number for it, the
    // same in its completion.
    virtual void transferSubmitted(uint64_t key, const CapturedTransfer& transfer) = 0;
    // A transfer completed; one answered at once comes only here.
    virtual void transferCompleted(uint64_t key, const CapturedTransfer& transfer) = 0;
    // The events the capture pins delivered since the last call, in time
    // order (each port's in the order delivered).
    virtual void eventsCaptured(std::span<const CapturedEvent> events) = 0;
    // Whether the listener takes the samples below: a machine samples
    // nothing for one that does not. Asked as the device starts.
    virtual bool wantsSamples() const { return false; }
    // What a port's render side held or had counted at timeNs, sampled by
    // the machine as the run goes (a port's output queue as each bulk OUT
    // transfer leaves and after each send; its render stream's counts after
    // each send and while the run drains), handed on only when it changed.
    // A listener that draws no picture of the run ignores them.
    virtual void queueSampled(int64_t timeNs, uint32_t port, uint32_t queueBytes) {
        (void)timeNs, (void)port, (void)queueBytes;
    }
    virtual void countersSampled(int64_t timeNs, const RenderCounters& counters) {
        (void)timeNs, (void)counters;
    }
    // A fault site fired count more times since the last look, at about
    // timeNs (the time of the request it was seen at).
    virtual void faultsSampled(int64_t timeNs, const std::string& site, uint64_t count) {
        (void)timeNs, (void)site, (void)count;
    }
};

class SimulatedMachine {
public:
    virtual ~SimulatedMachine() = default;

    // Loads the driver, plugs the device in with its model and starts it;
    // fills what the driver learned and installed. False (with a reason)
    // only when the simulation cannot run at all: a start the driver fails
    // is reported in probe.
    virtual bool start(const DeviceDescriptors& device, DeviceModel model, ProbeResult& probe,
                       std::string& error) = 0;
    // Opens and runs a render pin on each port of renderPorts (1-based) and a
    // capture pin on every port that has one.
    virtual bool openPins(std::span<const uint32_t> renderPorts, std::string& error) = 0;
    // Lets simulated time run to atNs: at once on virtual time, in step with
    // the wall clock in real time.
    virtual void advanceTo(int64_t atNs) = 0;
    // Sends one event's bytes on the port's render pin now.
    virtual void send(uint32_t port, std::span<const uint8_t> bytes) = 0;
    // Sends each event at startNs plus its time, in order, as advanceTo and
    // send would, and calls sent(n) once the n-th has gone. A machine may
    // send many in one go. Stops early once the stop flag is set; gives the
    // number of events sent.
    virtual size_t sendAll(const EventSchedule& events, int64_t startNs, const std::function<void(size_t)>& sent) {
        size_t n = 0;
        for (; n < sendCount(events) && !stopRequested(); ++n) {
            const ScheduledEventView event = events[n];
            advanceTo(startNs + event.timeNs);
            send(event.port, event.bytes);
            sent(n + 1);
        }
        return n;
    }
    // From the next start on, hands what the run records to the listener
    // as it is made, and keeps none of it for captured() and transfers();
    // null stops that. False when this machine only keeps its records.
    virtual bool listen(RunListener* pListener) {
        (void)pListener;
        return false;
    }
    // A flag another thread (a signal handler) sets to end the sending
    // early: the machine looks at it between events and, in real time, at
    // least every kStopLookMs while it waits.
    void stopWhen(const std::atomic<bool>* pStop) { mpStop = pStop; }
    bool stopRequested() const {
        return (mpStop != nullptr && mpStop->load(std::memory_order_relaxed)) ||
               (mSendUntilNs >= 0 && nowNs() > mSendUntilNs);
    }
    // From now on sendAll sends at most the first `events` of a schedule, and
    // none after the machine's clock passed atNs (-1: no time), which ends a
    // wait for a full event pool too, as the device's removal ends an
    // application's blocked write; an event of which nothing was taken then
    // is not sent.
    void sendAtMost(size_t events, int64_t atNs = -1) {
        mSendLimit = events;
        mSendUntilNs = atNs;
    }
    size_t sendCount(const EventSchedule& events) const { return std::min(events.size(), mSendLimit); }
    // The device is pulled now, as a user pulls its cable: it vanishes from
    // the bus (what is pending fails, and so does every later request), the
    // driver gets SURPRISE_REMOVAL while the pins are still open, and the
    // pins close as an application closes them on the removal; finish()
    // then sends REMOVE. False when this machine cannot pull its device.
    virtual bool unplug(UnplugSeen& seen) {
        (void)seen;
        return false;
    }
    // The device sends the bytes as one bulk IN transfer.
    virtual void deliverIn(std::span<const uint8_t> transfer) = 0;
    // The device sends each at startNs plus its time, in order, as advanceTo
    // and deliverIn would; a machine may deliver many in one go. Stops early
    // once the stop flag is set. whole: each is one read's data, as a
    // capture shows it; otherwise the device holds the bytes and each read
    // takes what fits, as a device streams data it has ready.
    virtual void deliverAllIn(std::span<const TimedTransfer> transfers, int64_t startNs, bool whole) {
        (void)whole;
        for (size_t n = 0; n < transfers.size() && !stopRequested(); ++n) {
            advanceTo(startNs + transfers[n].atNs);
            deliverIn(transfers[n].bytes);
        }
    }
    // Runs until nothing is left to do (at most limitNs more), then closes
    // the pins and removes the device, so the verifier sees the whole life.
    virtual void finish(int64_t limitNs) = 0;

    virtual int64_t nowNs() const = 0;
    virtual std::vector<CapturedEvent> captured() const = 0;
    virtual std::vector<CapturedTransfer> transfers() const = 0;
    virtual std::vector<std::string> verifierRecords() const = 0;
    virtual std::string accountingFault() const = 0; // empty: every event came back once
    // One entry per render pin the run opened, in port order.
    virtual std::vector<RenderCounters> counters() const = 0;
    // Under the din model: when each MIDI byte of the cable had left its
    // 5-pin port, in the order the cable carried them; empty otherwise.
    virtual std::vector<int64_t> dinTimesNs(uint8_t cable) const {
        (void)cable;
        return {};
    }
    // True when start() failed because this build's driver has no working
    // entry point yet: the command then says what is missing.
    virtual bool driverMissing() const { return false; }

    static constexpr int64_t kStopLookMs = 20;

private:
    const std::atomic<bool>* mpStop = nullptr;
    size_t mSendLimit = SIZE_MAX;
    int64_t mSendUntilNs = -1;
};

} // namespace txq7sim
