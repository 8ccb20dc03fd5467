#include "support/UsbTestDevices.h"

#include "support/UsbConfigBuilder.h"

#include <algorithm>
#include <filesystem>

namespace txq7test {

sim::UsbDescriptorSet testDescriptorFile(const std::string& name) {
    return sim::loadUsbDescriptorFileOrDie(std::string(TXQ7_TEST_DATA_DIR) + "/" + name);
}

std::vector<std::string> testDescriptorFileNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TXQ7_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".desc") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

sim::UsbDescriptorSet usbDescriptors(std::vector<uint8_t> config, uint16_t idVendor, uint16_t idProduct) {
    sim::UsbDescriptorSet set;
    set.device = usbDeviceDescriptor(idVendor, idProduct);
    set.config = std::move(config);
    return set;
}

} // namespace txq7test
