// Helpers for tests that put a virtual USB device on the simulated bus: the
// descriptor files under tests/data by name, and a small device made from a
// UsbConfigBuilder set.
#pragma once

#include "sim/usb/UsbDescriptorFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace txq7test {

// tests/data/<name> (e.g. "midi-1x1.desc"), loaded; ends the run if missing.
sim::UsbDescriptorSet testDescriptorFile(const std::string& name);

// Every descriptor file under tests/data, sorted by name.
std::vector<std::string> testDescriptorFileNames();

// A device descriptor with these identifiers and the given configuration set.
sim::UsbDescriptorSet usbDescriptors(std::vector<uint8_t> config, uint16_t idVendor = 0x7C0A, uint16_t idProduct = 0x0001);

} // namespace txq7test
