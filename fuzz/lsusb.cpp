// Fuzzes the lsusb -v dump reader with arbitrary text: it must end in a
// rebuilt device or one error line, never read outside the text, and a
// rebuilt set must always come to the wTotalLength it states.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/lsusb/LsusbDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    txq7sim::DeviceDescriptors descriptors;
    std::string error;
    std::string_view text(reinterpret_cast<const char*>(pData), size);
    if (!txq7sim::rebuildFromLsusb(text, descriptors, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    if (descriptors.device.size() != descriptors.device[0] || descriptors.config.size() < 4 ||
        descriptors.config.size() != size_t(descriptors.config[2] | descriptors.config[3] << 8)) {
        std::abort();
    }
    return 0;
}
