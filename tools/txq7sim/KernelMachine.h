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

#include "SimulatedMachine.h"
#include "sim/kernel/Kernel.h"

namespace sim {
class PnpManager;
class PortPin;
class UsbDevice;
class UsbFaultPlan;
class DMusPort;
} // namespace sim

namespace txq7sim {

class KernelMachine final : public SimulatedMachine {
public:
    // The seed drives the bus's fault plans (and anything else the kernel
    // draws at random), so a run repeats exactly.
    explicit KernelMachine(bool realTime, uint64_t seed = 1);
    ~KernelMachine() override;
    KernelMachine(const KernelMachine&) = delete;
    KernelMachine& operator=(const KernelMachine&) = delete;

    bool start(const DeviceDescriptors& device, DeviceModel model, ProbeResult& probe, std::string& error) override;
    bool openPins(std::span<const uint32_t> renderPorts, std::string& error) override;
    void advanceTo(int64_t atNs) override;
    void send(uint32_t port, std::span<const uint8_t> bytes) override;
    void sendAll(std::span<const ScheduledEvent> events, int64_t startNs,
                 const std::function<void(size_t)>& sent) override;
    void deliverIn(std::span<const uint8_t> transfer) override;
    void deliverAllIn(std::span<const std::vector<uint8_t>> transfers) override;
    void finish(int64_t limitNs) override;

    int64_t nowNs() const override;
    std::vector<CapturedEvent> captured() const override;
    std::vector<CapturedTransfer> transfers() const override;
    std::vector<std::string> verifierRecords() const override;
    std::string accountingFault() const override;
    std::vector<RenderCounters> counters() const override;
    bool driverMissing() const override { return mDriverMissing; }

    // The device's fault plan, after start(); and the hits per fault site.
    sim::UsbFaultPlan* faults();
    std::map<std::string, uint64_t> faultHits() const;

private:
    struct Port {
        std::string name;
        sim::DMusPort* pPort = nullptr; // valid while the device is started
        uint32_t renderPin = ~0u;       // pin ids in the port's filter, ~0u when it has none
        uint32_t capturePin = ~0u;
        std::unique_ptr<sim::PortPin> pRender;
        std::unique_ptr<sim::PortPin> pCapture;
    };

    // Runs body as the main simulated thread; false when the machine is
    // stopped or the run did not finish.
    bool run(const std::function<void()>& body);
    void sendNow(uint32_t port, std::span<const uint8_t> bytes);
    int64_t now100ns() const;
    void startOnPnpThread(ProbeResult& probe);
    void readPorts(ProbeResult& probe);
    void waitUntilQuiet(int64_t limitNs);
    void closePins();
    void snapshotCaptured();
    void snapshotCounters();

    bool mRealTime;
    std::unique_ptr<sim::Kernel> mpKernel;
    std::unique_ptr<sim::Kernel::Scope> mpScope;
    std::unique_ptr<sim::UsbDevice> mpDevice;
    std::unique_ptr<sim::PnpManager> mpPnp;
    std::vector<Port> mPorts;
    std::vector<CapturedEvent> mCaptured;
    std::vector<RenderCounters> mCounters; // read from the render streams before they close
    bool mStopped = false;       // a run failed: nothing more is simulated
    bool mDriverLoaded = false;
    bool mDeviceArrived = false; // the device is on the stack (started or not)
    bool mFinished = false;
    bool mDriverMissing = false;
};

} // namespace txq7sim
