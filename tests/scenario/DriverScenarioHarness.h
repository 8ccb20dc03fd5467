// The whole driver on the simulated machine, on virtual time: the PnP
// manager loads the driver through its DriverEntry, virtual USB devices
// arrive and are started, applications open the registered subdevices by
// name and move MIDI through their pins, and devices leave again.
#pragma once

#include "support/KernelFixture.h"
#include "support/UsbTestDevices.h"

#include "adapter/DriverEntry.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PnpManager.h"
#include "sim/portcls/PortPin.h"
#include "sim/usb/UsbDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace txq7test {

// Pin numbers of the filter that renders and captures, and of the
// render-only filter (whose render pins are numbered alike).
constexpr ULONG kMidiRenderPin = 0;
constexpr ULONG kDMusRenderPin = 1;
constexpr ULONG kCapturePinOfBoth = 4;

std::u16string subdeviceName(ULONG port);

// With TXQ7_INTERLEAVE=1 in the environment the scenarios run in seeded
// interleavings (sim::KernelOptions::interleave) drawn from TXQ7_SEED, and a
// failure names both, which replay the same interleaving.
class DriverScenario : public KernelTest {
protected:
    sim::KernelOptions kernelOptions() const override;
    void SetUp() override;
    void TearDown() override;

    // In the body of runMain: loads the driver.
    void loadDriver();
    // A virtual device from a descriptor file with the given model.
    std::unique_ptr<sim::UsbDevice> plug(const std::string& file,
                                         std::unique_ptr<sim::UsbDeviceModel> pModel =
                                             std::make_unique<sim::UsbLoopbackDevice>());
    std::unique_ptr<sim::UsbDevice> plug(sim::UsbDescriptorSet descriptors,
                                         std::unique_ptr<sim::UsbDeviceModel> pModel);
    sim::DMusPort* port(const sim::UsbDevice& device, ULONG index);
    // Opens a pin and puts it in KSSTATE_RUN; fails the test if it cannot.
    std::unique_ptr<sim::PortPin> runningPin(const sim::UsbDevice& device, ULONG index, ULONG pinId,
                                             const GUID& subFormat);
    void sleepMs(int64_t ms);

    sim::PnpManager& pnp() { return *mpPnp; }

    std::unique_ptr<sim::PnpManager> mpPnp;
};

} // namespace txq7test
