// Fuzz target for configuration discovery: arbitrary device and
// configuration descriptor bytes go through the MIDI cable walk (on a buffer
// of exactly their size) and through the adapter's whole discovery against
// a virtual device on the simulated bus: the descriptor reads, the walk, the
// interface list with the endpoint-count quirk, the configuration request
// and the bus's checks of it. It must never read outside a buffer (ASan),
// never loop (the run's step limit), never report more than eight cables,
// never leave wTotalLength above the bytes it received, and never misuse the
// platform (any verifier record ends the run).
//
// Input: byte 0 is the length of the device descriptor (taken modulo 19),
// then the device descriptor, then the configuration descriptor set.
#include "adapter/USBMidiAdapterBase.h"
#include "usb/UsbMidiDescriptors.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"
#include "sim/kernel/Verifier.h"
#include "sim/usb/UsbDevice.h"
#include "support/AdapterHarness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "discovery fuzz: %s\n", what);
        std::abort();
    }
}

void walkExactCopy(const uint8_t* pData, size_t size) {
    auto copy = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
    std::memcpy(copy.get(), pData, size);
    ULONG in = 0;
    ULONG out = 0;
    countMidiCables(copy.get(), ULONG(size), &in, &out);
    require(in <= kEndpointCablesMax && out <= kEndpointCablesMax, "walk reported more than eight cables");
}

void discover(const uint8_t* pData, size_t size) {
    sim::UsbDescriptorSet set;
    const size_t deviceBytes = size == 0 ? 0 : std::min<size_t>(pData[0] % 19, size - 1);
    if (size > 0) {
        set.device.assign(pData + 1, pData + 1 + deviceBytes);
        set.config.assign(pData + 1 + deviceBytes, pData + size);
    }
    sim::KernelOptions options;
    options.stepLimit = 200'000;
    sim::Kernel kernel(options);
    sim::Kernel::Scope scope(kernel);
    {
        sim::UsbDevice device(kernel, set);
        const sim::RunResult result = kernel.scheduler().runMain([&] {
            USBMidiAdapterBase* pAdapter = txq7test::allocateAdapter();
            pAdapter->init(device.pdo());
            require(pAdapter->mNumInCables <= kEndpointCablesMax && pAdapter->mNumOutCables <= kEndpointCablesMax,
                    "discovery reported more than eight cables");
            const auto* pHeader = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(pAdapter->mConfigData);
            require(pHeader->wTotalLength <= std::min<size_t>(set.config.size(), kConfigDataBytesMax),
                    "wTotalLength left above the bytes received");
            txq7test::freeAdapter(pAdapter);
        });
        require(result == sim::RunResult::Finished, "the run did not finish");
    }
    kernel.checkLeaks();
    if (!kernel.verifier().clean()) {
        std::fprintf(stderr, "%s", kernel.verifier().report().c_str());
        require(false, "the verifier recorded misuses");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    if (size > 4096) {
        return 0;
    }
    if (size > 1) {
        const size_t deviceBytes = std::min<size_t>(pData[0] % 19, size - 1);
        walkExactCopy(pData + 1 + deviceBytes, size - 1 - deviceBytes);
    }
    discover(pData, size);
    return 0;
}
