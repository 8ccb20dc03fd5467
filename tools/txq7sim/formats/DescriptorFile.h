// A device file: the descriptor bytes of one USB device, as the two-line text
// `device: <hex>` / `config: <hex>` (spaces between bytes allowed) or as the
// text `lsusb -v` prints for the device, rebuilt into those bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace txq7sim {

struct DeviceDescriptors {
    std::vector<uint8_t> device; // the 18-byte device descriptor
    std::vector<uint8_t> config; // the configuration descriptor set, wTotalLength bytes

    bool operator==(const DeviceDescriptors&) const = default;
};

// The two-line form, lowercase hex with a space between bytes; written and
// read by the simulated bus's own descriptor-file functions.
std::string formatDescriptorFile(const DeviceDescriptors& descriptors);

// Reads the two-line form: each line once, hex digits in pairs, `#` comment
// lines and blank lines allowed. Only the text's form is checked here: bytes
// that make inconsistent descriptors still load, so the driver meets them.
bool parseDescriptorFile(std::string_view text, DeviceDescriptors& descriptors, std::string& error);

// Reads a device file of either form (an `lsusb -v` dump is recognised by its
// "Device Descriptor:" line). match, when not empty, is `VID:PID` in hex: the
// device to take from a dump of several, which a device of either form must
// be. A dump whose blocks outside the MIDI function kept only their place
// sets warning to one line. Errors and the warning name the file.
bool loadDeviceFile(const std::string& path, DeviceDescriptors& descriptors, std::string& error,
                    const std::string& match = {}, std::string* pWarning = nullptr);

} // namespace txq7sim
