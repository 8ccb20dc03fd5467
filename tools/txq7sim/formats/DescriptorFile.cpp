#include "formats/DescriptorFile.h"

#include "formats/FileBytes.h"
#include "formats/lsusb/LsusbDump.h"
#include "sim/usb/UsbDescriptorFile.h"

namespace txq7sim {

std::string formatDescriptorFile(const DeviceDescriptors& descriptors) {
    return sim::formatUsbDescriptorText({descriptors.device, descriptors.config});
}

bool parseDescriptorFile(std::string_view text, DeviceDescriptors& descriptors, std::string& error) {
    sim::UsbDescriptorSet set;
    if (!sim::parseUsbDescriptorText(text, set, &error)) {
        return false;
    }
    descriptors = {std::move(set.device), std::move(set.config)};
    return true;
}

bool loadDeviceFile(const std::string& path, DeviceDescriptors& descriptors, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readFileBytes(path, bytes, error)) {
        return false;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string detail;
    bool ok = text.find("Device Descriptor:") != std::string_view::npos
                  ? rebuildFromLsusb(text, descriptors, detail)
                  : parseDescriptorFile(text, descriptors, detail);
    if (!ok) {
        error = path + ": " + detail;
    }
    return ok;
}

} // namespace txq7sim
