// Fuzzes the lsusb -v dump reader with arbitrary text: it must end in a
// rebuilt device or one error line, never read outside the text, and a
// rebuilt set must always come to the wTotalLength it states. The first
// input bytes also choose a device by IDs, as --match does, so the choice
// among a whole machine's devices is fuzzed too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/lsusb/LsusbDump.h"

namespace {

void check(std::string_view text, txq7sim::LsusbRead& read) {
    txq7sim::DeviceDescriptors descriptors;
    std::string error;
    if (!txq7sim::rebuildFromLsusb(text, read, descriptors, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return;
    }
    if (descriptors.device.size() != descriptors.device[0] || descriptors.config.size() < 4 ||
        descriptors.config.size() != size_t(descriptors.config[2] | descriptors.config[3] << 8) ||
        read.warning.find('\n') != std::string::npos) {
        std::abort();
    }
    if (read.match && (descriptors.device.size() < 12 ||
                       (descriptors.device[8] | descriptors.device[9] << 8) != read.match->vendor ||
                       (descriptors.device[10] | descriptors.device[11] << 8) != read.match->product)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(pData), size);
    txq7sim::LsusbRead read;
    check(text, read);
    if (size >= 4) {
        read.match = txq7sim::UsbIds{uint16_t(pData[0] | pData[1] << 8), uint16_t(pData[2] | pData[3] << 8)};
        check(text, read);
    }
    return 0;
}
