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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/SimulatedMachine.h"
#include "platform/PortCls.h"
#include "sim/kernel/Kernel.h"
#include "sim/usb/UrbRecord.h"
#include "sim/usb/UsbFaultPlan.h"

namespace sim {
class EventAllocator;
class Pool;
class PnpManager;
class PortPin;
class UsbDevice;
class DMusPort;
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
    void deliverAllIn(std::span<const std::vector<uint8_t>> transfers) override;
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
    // Runs until nothing has moved for a while (at most limitNs more).
    // True when it came to rest: nothing moved on the bus or into a capture
    // sink for a while, longer than a render stream's retry period.
    bool settle(int64_t limitNs);
    // For fault plans: the kernel's pool and a port's event allocator
    // (null when the port has none, or the device is not started).
    sim::Pool& pool();
    sim::EventAllocator* allocator(uint32_t port);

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
    void sendNow(uint32_t port, std::span<const uint8_t> bytes);
    // From a simulated thread: builds the events of bytes and puts them to
    // an open render stream; false when the allocator had none.
    bool putOn(uint32_t stream, std::span<const uint8_t> bytes);
    int64_t now100ns() const;
    void startOnPnpThread(ProbeResult& probe);
    void readPorts(ProbeResult& probe);
    bool waitUntilQuiet(int64_t limitNs);
    void closePins();
    void snapshotCaptured();
    // Hands what the capture pins received since the last look to the listener.
    void drainCaptured();
    // A wait of the main simulated thread that, in real time, looks at the
    // stop flag at least every kStopLookMs.
    void delayUnlessStopped(int64_t interval100ns);
    void snapshotCounters();

    // Hands the bus's records on, as transfers, to the run's listener.
    class UrbForwarder final : public sim::UrbListener {
    public:
        RunListener* pListener = nullptr;
        void submitted(const sim::UrbRecord& record) override;
        void completed(const sim::UrbRecord& record) override;
    };

    bool mRealTime;
    DeviceModel mModel = DeviceModel::Loopback;
    UrbForwarder mUrbForwarder;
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
};

} // namespace txq7sim
