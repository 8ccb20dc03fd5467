/*
 * Runs the driver on a simulated kernel for scenario tests, taking the interleaving choice from
 * the environment and clearing the driver's globals before each test. Loading the driver creates
 * the PnP manager, and port and pin lookups go through it, so loadDriver must come first. A
 * plugged device is only constructed here; the test itself has the manager announce its arrival,
 * and its ports are looked up after that.
 */
#include "DriverScenarioHarness.h"

#include "support/Seed.h"

#include <cstdlib>

namespace txq7test {

// The suffix is one character counted from '1': index 0 ends in 1, index 1 in 2, and index 8 in 9,
// the last digit.
std::u16string subdeviceName(ULONG port) { return u"CORVELLAN_TXQ7" + std::u16string(1, char16_t(u'1' + port)); }

namespace {

bool interleaving() {
    const char* text = std::getenv("TXQ7_INTERLEAVE");
    // Only the exact text 1 turns this on; unset, empty or "true" leaves it off.
    return text != nullptr && std::string(text) == "1";
}

} // namespace

sim::KernelOptions DriverScenario::kernelOptions() const {
    sim::KernelOptions options = KernelTest::kernelOptions();
    if (interleaving()) {
        options.interleave = true;
        options.seed = testSeed();
    }
    return options;
}

void DriverScenario::TearDown() {
    KernelTest::TearDown();
    // Checked after the base teardown so that failures reported there also get the replay hint.
    if (interleaving() && HasFailure()) {
        ADD_FAILURE() << "in a seeded interleaving: replay with TXQ7_INTERLEAVE=1 TXQ7_SEED=" << testSeed();
    }
}

void DriverScenario::SetUp() {
    KernelTest::SetUp();
    // The driver's globals are zero at load; every test loads it afresh.
    gPendingPdo = nullptr;
    gAddDeviceBusy = 0;
}

void DriverScenario::loadDriver() {
    mpPnp = std::make_unique<sim::PnpManager>(kernel());
    ASSERT_EQ(mpPnp->loadDriver(&DriverEntry), STATUS_SUCCESS);
    atTearDown([this] { mpPnp.reset(); });
}

std::unique_ptr<sim::UsbDevice> DriverScenario::plug(const std::string& file,
                                                     std::unique_ptr<sim::UsbDeviceModel> pModel) {
    return plug(testDescriptorFile(file), std::move(pModel));
}

std::unique_ptr<sim::UsbDevice> DriverScenario::plug(sim::UsbDescriptorSet descriptors,
                                                     std::unique_ptr<sim::UsbDeviceModel> pModel) {
    return std::make_unique<sim::UsbDevice>(kernel(), std::move(descriptors), std::move(pModel));
}

sim::DMusPort* DriverScenario::port(const sim::UsbDevice& device, ULONG index) {
    return mpPnp->findPort(device.pdo(), subdeviceName(index));
}

std::unique_ptr<sim::PortPin> DriverScenario::runningPin(const sim::UsbDevice& device, ULONG index, ULONG pinId,
                                                         const GUID& subFormat) {
    std::unique_ptr<sim::PortPin> pPin;
    sim::DMusPort* pPort = port(device, index);
    EXPECT_NE(pPort, nullptr);
    // EXPECT_NE records the failure but does not return, so this check prevents the null
    // dereference below.
    if (pPort == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(pPort->openPin(pinId, subFormat, &pPin), STATUS_SUCCESS);
    if (pPin != nullptr) {
        pPin->pin().setState(KSSTATE_RUN);
    }
    return pPin;
}

void DriverScenario::sleepMs(int64_t ms) {
    LARGE_INTEGER delay = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

} // namespace txq7test
