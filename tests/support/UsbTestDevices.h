// Helpers for tests that put a virtual USB device on the simulated bus: the
// descriptor files under tests/data by name, and a small device made from a
// UsbConfigBuilder set.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"
#include "sim/usb/UsbDescriptorFile.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace txq7test {

// tests/data/<name> (e.g. "midi-1x1.desc"), loaded; ends the run if missing.
sim::UsbDescriptorSet testDescriptorFile(const std::string& name);

// Every descriptor file under tests/data, sorted by name.
std::vector<std::string> testDescriptorFileNames();

// A device descriptor with these identifiers and the given configuration set.
sim::UsbDescriptorSet usbDescriptors(std::vector<uint8_t> config, uint16_t idVendor = 0x7C0A, uint16_t idProduct = 0x0001);

} // namespace txq7test

namespace txq7test {

// Reads the configuration set of the device behind pPdo into `config` (as a
// driver would, up to 2048 bytes) and selects it with the first alternate
// setting of every interface numbered from 0 up (or of those named), through
// USBD_CreateConfigurationRequestEx and USB::sendAndWait. Returns
// the status and, on success, the pipes in request order. PASSIVE_LEVEL, on
// a simulated thread.
struct UsbSelection {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<USBD_PIPE_INFORMATION> pipes;
    std::vector<USBD_INTERFACE_INFORMATION> interfaces; // headers only
};
UsbSelection selectConfiguration(PDEVICE_OBJECT pPdo, std::vector<uint8_t>& config,
                                 const std::vector<uint8_t>& interfaceNumbers = {});

// Selects the configuration of a device with one bulk OUT and one bulk IN
// pipe (in that order) and returns their handles.
std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> selectOutAndInPipes(PDEVICE_OBJECT pPdo);

} // namespace txq7test
