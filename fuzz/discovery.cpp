// Fuzz target for configuration discovery: arbitrary device and
// configuration descriptor bytes go through the MIDI cable walk (on a buffer
// of exactly their size) and through the adapter's whole discovery against
// a virtual device on the simulated bus: the descriptor reads, the walk, the
// interface list with the endpoint-count quirk, the configuration request
// and the bus's checks of it, then the adapter's teardown. It must never
// read outside a buffer (ASan), never loop (the run's step limit), never
// report more than eight cables, never leave wTotalLength above the bytes it
// received, and never misuse the platform (any verifier record ends the run).
//
// Two ways through the adapter, chosen by a hash of the input so that an
// input always takes the same one:
//   - most inputs: the device answers every request inside IofCallDriver,
//     and discovery and teardown run on the fuzzer's own thread, with no
//     simulated thread and no run: every decision the bytes steer (how much
//     is read, the walk, the interface list, the request and the bus's
//     checks of it, the pipes kept) is the same code;
//   - one input in kWholeStartEvery: the adapter is set up and torn down on
//     a simulated thread, every request pends and completes from a device
//     action on the simulated clock, as in a real start. This is the way
//     that finds faults of the waits and of the completion order.
//
// Input: byte 0 is the length of the device descriptor (taken modulo 19),
// then the device descriptor, then the configuration descriptor set.
#include "adapter/USBMidiAdapterBase.h"
#include "usb/UsbMidiDescriptors.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"
#include "sim/kernel/Verifier.h"
#include "sim/usb/UsbDevice.h"
#include "support/AdapterHarness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The machine checks the pool blocks each input freed itself, and all an
// input frees fits many times over in 16 MB; the default 256 MB quarantine
// only makes every allocation come from memory gone cold. ASAN_OPTIONS
// still overrides it.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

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

// The whole start costs some ten times the inline way (a simulated thread,
// and a handover between real threads at every wait and completion).
constexpr uint32_t kWholeStartEvery = 128;

// One simulated machine (kernel, processors, pool, I/O manager) serves every
// input: building and ending one per input cost far more than discovery
// itself. Each input plugs in a device of its own, and the machine is
// checked after each as a fresh one would be at its end: nothing left
// allocated, referenced, set or queued, every freed block unwritten, no
// verifier record. So a fault stops the run on the input that caused it,
// and nothing one input did reaches the next.
struct Machine {
    static sim::KernelOptions options() {
        sim::KernelOptions options;
        options.stepLimit = 200'000; // per run, so per input
        return options;
    }
    sim::Kernel kernel{options()};
    sim::Kernel::Scope scope{kernel};
};

sim::Kernel& machine() {
    // Never destroyed: it lives as long as the fuzzing process.
    static Machine* pMachine = new Machine;
    return pMachine->kernel;
}

void requireMachineClean(sim::Kernel& kernel) {
    kernel.pool().emptyQuarantine();
    kernel.checkLeaks();
    if (!kernel.verifier().clean()) {
        std::fprintf(stderr, "%s", kernel.verifier().report().c_str());
        require(false, "the verifier recorded misuses");
    }
    // What the machine keeps of an input that was clean: the log, the
    // registration of the device it removed, the notes on its freed IRPs.
    kernel.log().clear();
    kernel.io().forgetGone();
}

// FNV-1a: which way an input takes.
uint32_t hashOf(const uint8_t* pData, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ pData[i]) * 16777619u;
    }
    return hash;
}

// Set-up and teardown of one adapter on the device, with the checks of what
// discovery left.
void setUpAndTearDown(sim::UsbDevice& device) {
    USBMidiAdapterBase* pAdapter = txq7test::allocateAdapter();
    pAdapter->init(device.pdo());
    require(pAdapter->mNumInCables <= kEndpointCablesMax && pAdapter->mNumOutCables <= kEndpointCablesMax,
            "discovery reported more than eight cables");
    const auto* pHeader = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(pAdapter->mConfigData);
    require(pHeader->wTotalLength <= std::min<size_t>(device.descriptors().config.size(), kConfigDataBytesMax),
            "wTotalLength left above the bytes received");
    txq7test::freeAdapter(pAdapter);
}

void discover(const uint8_t* pData, size_t size) {
    sim::UsbDescriptorSet set;
    const size_t deviceBytes = size == 0 ? 0 : std::min<size_t>(pData[0] % 19, size - 1);
    if (size > 0) {
        set.device.assign(pData + 1, pData + 1 + deviceBytes);
        set.config.assign(pData + 1 + deviceBytes, pData + size);
    }
    sim::Kernel& kernel = machine();
    {
        sim::UsbDevice device(kernel, set);
        if (hashOf(pData, size) % kWholeStartEvery == 0) {
            const sim::RunResult result = kernel.scheduler().runMain([&] { setUpAndTearDown(device); });
            require(result == sim::RunResult::Finished, "the run did not finish");
        } else {
            for (sim::UsbRequestKind kind : {sim::UsbRequestKind::DeviceDescriptor,
                                             sim::UsbRequestKind::ConfigDescriptor,
                                             sim::UsbRequestKind::SelectConfiguration}) {
                device.faults().add({.kind = kind, .action = sim::UsbFaultAction::CompleteInline});
            }
            setUpAndTearDown(device);
        }
    }
    requireMachineClean(kernel);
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
