// The simulated machine over the real simulation: one sim::Kernel per run,
// a sim::UsbDevice with the chosen device model under the driver, the port
// class's PnP manager loading the driver (its own DriverEntry) and walking
// the device through arrival, start and removal, and the application side
// opening pins on the subdevices the driver registered.
//
// Every operation runs as the main simulated thread of a scheduler run
// (Scheduler::runMain), called from the tool's own thread; a long wait and a
// long list of events or transfers take several runs, each within the
// kernel's limits. Between runs nothing simulated runs on virtual time, so a
// run repeats exactly. A run that ends in a deadlock or a limit leaves its record in the
// verifier and stops the machine: later operations do nothing.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/SimulatedMachine.h"
#include "platform/PortCls.h"
#include "sim/kernel/Kernel.h"
#include "sim/usb/UrbRecord.h"
#include "sim/usb/UsbFaultPlan.h"

class USBMidiAdapterBase;

namespace sim {
struct CapturedEvent;
class EventAllocator;
class Pool;
class PnpManager;
class PortPin;
class UsbDevice;
class DMusPort;
struct UsbGoneStatuses;
} // namespace sim

namespace txq7sim {

class KernelMachine final : public SimulatedMachine {
public:
    // The seed drives the bus's fault plans (and anything else the kernel
    // draws at random, the interleavings when asked for), so a run repeats
    // exactly.
    explicit KernelMachine(bool realTime, uint64_t seed = 1, bool interleave = false);
    ~KernelMachine() override;
    KernelMachine(const KernelMachine&) = delete;
    KernelMachine& operator=(const KernelMachine&) = delete;

    bool start(const DeviceDescriptors& device, DeviceModel model, ProbeResult& probe, std::string& error) override;
    bool openPins(std::span<const uint32_t> renderPorts, std::string& error) override;
    void advanceTo(int64_t atNs) override;
    void send(uint32_t port, std::span<const uint8_t> bytes) override;
    size_t sendAll(const EventSchedule& events, int64_t startNs, const std::function<void(size_t)>& sent) override;
    bool listen(RunListener* pListener) override;
    void deliverIn(std::span<const uint8_t> transfer) override;
    void deliverAllIn(std::span<const TimedTransfer> transfers, int64_t startNs, bool whole) override;
    bool unplug(UnplugSeen& seen) override;
    void finish(int64_t limitNs) override;

    int64_t nowNs() const override;
    std::vector<CapturedEvent> captured() const override;
    std::vector<CapturedTransfer> transfers() const override;
    std::vector<std::string> verifierRecords() const override;
    std::string accountingFault() const override;
    std::vector<RenderCounters> counters() const override;
    std::vector<int64_t> dinTimesNs(uint8_t cable) const override;
    bool driverMissing() const override { return mDriverMissing; }

    // The device's fault plan, after start(); and the hits per fault site.
    sim::UsbFaultPlan* faults();
    std::map<std::string, uint64_t> faultHits() const;

    // Rules the device's fault plan holds from the moment it is plugged in,
    // before the driver asks it anything; call before start().
    void faultAtPlug(std::vector<sim::UsbFaultRule> rules);

    // ---- Pins with lives of their own, for the soak: any number of render
    // and capture pins per port, each opened, moved through its states and
    // closed whenever the caller likes. finish() closes those still open.

    // Opens the port's (1-based) render or capture pin; its number, or ~0u
    // when the port has no such pin or the open failed.
    uint32_t openStream(uint32_t port, bool capture);
    // Moves an open stream to the state through every state between.
    void setStreamState(uint32_t stream, KSSTATE state);
    void closeStream(uint32_t stream);
    // Sends the bytes on an open render stream, one event per message, as
    // sendBytes does; false when the allocator had no event for them (then
    // nothing reached the stream).
    bool sendOn(uint32_t stream, std::span<const uint8_t> bytes);
    // Sends and state changes of several open streams begun at one instant,
    // each on a simulated thread of its own (so on the processors in turn):
    // with seeded interleavings they overlap as calls of separate
    // applications do; in the fixed order each runs until it blocks. A send
    // reports in `accepted` as sendOn returns.
    struct StreamStep {
        uint32_t stream = 0;
        bool send = false;              // else a state change
        KSSTATE state = KSSTATE_RUN;
        std::span<const uint8_t> bytes; // a send's
        bool accepted = false;
    };
    void stepTogether(std::span<StreamStep> steps);
    // Events a render stream accepted that the allocator has not had back:
    // neither sent whole nor handed back.
    size_t streamEventsOut(uint32_t stream);
    // Between runs: a render stream in KSSTATE_RUN whose pushed events wait
    // with nobody to take them up (its pump gate free, its retry timer not
    // set, no stop under way). Only a later call could still send them.
    bool streamStranded(uint32_t stream) const;
    // The bytes of the stream's accepted events before the first one the
    // port's allocator has not had back yet; all its accepted bytes when
    // nothing is out. Between stops only the stream's pump gives events
    // back, and only once their every byte was encoded: asked just before a
    // stop, these are bytes the stream has surely sent.
    uint64_t streamBytesSent(uint32_t stream);
    // The refusals and retries an open render stream has counted so far.
    RenderCounters streamCounters(uint32_t stream) const;
    // What a capture stream received, each event's bytes run together.
    std::vector<uint8_t> streamCaptured(uint32_t stream) const;
    // The same, event by event.
    std::vector<sim::CapturedEvent> streamEvents(uint32_t stream) const;
    // Whether an open capture stream gave the port a service group, without
    // which it never asks to be called.
    bool streamNotifies(uint32_t stream) const;
    // Every URB the bus answered, in the order it answered them.
    std::vector<sim::UrbRecord> urbRecords() const;
    // Runs until nothing has moved for a while (at most limitNs more).
    // True when it came to rest: nothing moved on the bus or into a capture
    // sink for a while, longer than a render stream's retry period.
    bool settle(int64_t limitNs);
    // For fault plans: the kernel's pool and a port's event allocator
    // (null when the port has none, or the device is not started).
    sim::Pool& pool();
    sim::EventAllocator* allocator(uint32_t port);

    // ---- Plug and Play in the middle of a run, for the soak
    // (KernelMachinePnp.cpp). Device 0 is the one start() plugged in;
    // plugSecond adds device 1 beside it, whose ports are numbered after
    // device 0's. The application side opens no pin on a device once it was
    // surprise-removed, as the platform fails every new open of it.

    // Plugs a second device in and starts it; false when it did not start.
    // Its ports' (render, capture) pins go to ports.
    bool plugSecond(const DeviceDescriptors& device, DeviceModel model,
                    std::vector<std::pair<bool, bool>>& ports);
    // Before start(): the second device arrives together with the first,
    // each on a PnP thread of its own.
    void plugSecondAtStart(const DeviceDescriptors& device, DeviceModel model);
    bool secondStarted() const { return mSecondStarted; }
    // The (render, capture) pins of the device's ports.
    std::vector<std::pair<bool, bool>> portPinsOf(uint32_t device) const;
    // The 1-based number of the device's first port, and how many it has.
    uint32_t firstPortOf(uint32_t device) const;
    uint32_t portCountOf(uint32_t device) const;
    // The device that the port (1-based) belongs to.
    uint32_t deviceOfPort(uint32_t port) const;
    // The device vanishes from the bus (sim::UsbDevice::unplug), and what
    // its requests get then.
    void unplug(uint32_t device);
    void setGoneStatuses(uint32_t device, const sim::UsbGoneStatuses& statuses);
    bool unplugged(uint32_t device) const;
    // SURPRISE_REMOVAL on the PnP thread, once, as the platform sends it
    // when the bus reports the device gone; pins stay open.
    void surpriseRemove(uint32_t device);
    bool surpriseRemoved(uint32_t device) const;
    // Moves an open stream to the state while a PnP thread unplugs device 0
    // and sends SURPRISE_REMOVAL; the two run side by side.
    void setStreamStateWhileRemoved(uint32_t stream, KSSTATE state);
    // Closes what is still open on the device's ports, then REMOVE.
    void remove(uint32_t device);
    // A stop of device 0 as the PnP manager's rebalance asks for it:
    // QUERY_STOP, and when refused CANCEL_STOP (the result is false and the
    // device serves on); else STOP, START and its ports read again (true).
    // A START that fails is followed by REMOVE.
    bool stopAndRestart();
    // Restarts that came back without the device starting.
    bool startedAfterStop() const { return mStartedAfterStop; }
    std::vector<CapturedTransfer> transfersOf(uint32_t device) const;
    bool streamOpen(uint32_t stream) const;

private:
    struct Stream {
        uint32_t port = 0; // 1-based
        bool capture = false;
        std::unique_ptr<sim::PortPin> pPin;
        uint64_t acceptedBytes = 0;
        // Events the allocator has not had back: address, first byte's offset.
        std::vector<std::pair<const void*, uint64_t>> out;
    };
    // Takes note of the events each port's allocator got back since the last
    // look, and clears its list of hand-backs.
    void noteReturnedEvents();

    struct Port {
        uint32_t device = 0; // 0 or 1, see plugSecond
        std::string name;
        sim::DMusPort* pPort = nullptr; // valid while the device is started
        uint32_t renderPin = ~0u;       // pin ids in the port's filter, ~0u when it has none
        uint32_t capturePin = ~0u;
        std::unique_ptr<sim::PortPin> pRender;
        std::unique_ptr<sim::PortPin> pCapture;
        uint64_t unsent = 0;    // sends its event pool never had room for
        bool poolStuck = false; // the last send gave up waiting
    };

    // Runs body as the main simulated thread; false when the machine is
    // stopped or the run did not finish.
    bool run(const std::function<void()>& body);
    // False when a stop ended the wait for the pool before any byte was taken.
    bool sendNow(uint32_t port, std::span<const uint8_t> bytes);
    // From a simulated thread: builds the events of bytes and puts them to
    // an open render stream; false when the allocator had none.
    bool putOn(uint32_t stream, std::span<const uint8_t> bytes);
    int64_t now100ns() const;
    void startOnPnpThread(ProbeResult& probe);
    void readPorts(ProbeResult& probe);
    // Appends the device's registered subdevices to mPorts.
    void appendPorts(uint32_t device, ProbeResult& probe);
    sim::UsbDevice* usbDevice(uint32_t device) const;
    // The first device's (0) or the second one's flag.
    bool& arrivedFlag(uint32_t device) { return device == 0 ? mDeviceArrived : mSecondArrived; }
    bool& surpriseRemovedFlag(uint32_t device) { return device == 0 ? mSurpriseRemoved : mSecondSurpriseRemoved; }
    // On the PnP thread: SURPRISE_REMOVAL when the device went away and has
    // not had it yet, then REMOVE; its ports are gone afterwards.
    void removeOnPnpThread(uint32_t device);
    void forgetPorts(uint32_t device);
    void makeSecond(const DeviceDescriptors& device, DeviceModel model);
    void arriveSecond();
    bool waitUntilQuiet(int64_t limitNs);
    void closePins();
    void snapshotCaptured();
    // Hands what the capture pins received since the last look to the listener.
    void drainCaptured();
    // A wait of the main simulated thread that, in real time, looks at the
    // stop flag at least every kStopLookMs.
    void delayUnlessStopped(int64_t interval100ns);
    void snapshotCounters();

    // Samples for the listener, from the bus's thread: each port's output
    // queue as a bulk OUT transfer is submitted (the output pump is running
    // then, so the queues are there; it is read without a lock, as the
    // queue's consumer reads it), and the fault plan's hits as any request
    // is submitted or completes (a fault fires as its request comes in);
    // the main simulated thread samples the queues after each send too.
    // Attached while the device is started, detached before anything stops
    // it (a stop frees the queues); the lock keeps a sample from racing the
    // detach.
    class BusSampler {
    public:
        // Faults fired before the attach go to the listener at once.
        void attach(const USBMidiAdapterBase* pAdapter, uint32_t portCount, const sim::UsbFaultPlan* pFaults,
                    RunListener* pListener, int64_t timeNs);
        // The queues go before the device stops; the faults once it is gone.
        void detachQueues();
        void detach();
        void sampleQueues(RunListener* pListener, int64_t timeNs);
        void sampleFaults(RunListener* pListener, int64_t timeNs);
        bool active() const { return mActive.load(std::memory_order_acquire); }

    private:
        std::atomic<bool> mActive{false}; // attached for a listener that wants samples
        std::mutex mMutex;
        const USBMidiAdapterBase* mpAdapter = nullptr;
        const sim::UsbFaultPlan* mpFaults = nullptr;
        std::vector<uint32_t> mLast; // per port, ~0u before the first sample
        std::map<std::string, uint64_t> mHits; // per fault site, as last handed on
    };

    // Hands the bus's records on, as transfers, to the run's listener.
    class UrbForwarder final : public sim::UrbListener {
    public:
        RunListener* pListener = nullptr;
        BusSampler* pSampler = nullptr;
        void submitted(const sim::UrbRecord& record) override;
        void completed(const sim::UrbRecord& record) override;
    };

    // On the main simulated thread: the output queues and the render
    // streams' counts, to the listener when they changed.
    void sampleRender();

    bool mRealTime;
    DeviceModel mModel = DeviceModel::Loopback;
    BusSampler mBusSampler;
    UrbForwarder mUrbForwarder;
    std::vector<RenderCounters> mSampledCounters; // the last counts handed on, per port
    std::unique_ptr<sim::Kernel> mpKernel;
    std::unique_ptr<sim::Kernel::Scope> mpScope;
    std::unique_ptr<sim::UsbDevice> mpDevice;
    std::unique_ptr<sim::PnpManager> mpPnp;
    std::vector<Port> mPorts;
    std::vector<CapturedEvent> mCaptured;
    std::vector<Stream> mStreams;
    std::vector<sim::UsbFaultRule> mPlugFaults;
    std::vector<RenderCounters> mCounters; // read from the render streams before they close
    uint8_t mInEndpoint = 0;     // the endpoint of the driver's IN pipe: where injected packets go
    bool mStopped = false;       // a run failed: nothing more is simulated
    bool mDriverLoaded = false;
    bool mDeviceArrived = false; // the device is on the stack (started or not)
    bool mFinished = false;
    bool mDriverMissing = false;
    bool mSurpriseRemoved = false; // unplug() sent SURPRISE_REMOVAL
    bool mPinsClosed = false;      // unplug() closed the pins and read their counters
    bool mStartedAfterStop = true;
    // The second device, when plugSecond was called.
    std::unique_ptr<sim::UsbDevice> mpSecond;
    bool mSecondArrived = false;
    bool mSecondStarted = false;
    bool mSecondSurpriseRemoved = false;
};

} // namespace txq7sim
