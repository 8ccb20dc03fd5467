// Descriptor files: the raw descriptors of a USB device in two lines of
// text, so any real device can be replayed on the simulated bus.
//
//   device: 12 01 00 02 00 00 00 40 0a 7c 01 01 00 01 01 02 00 01
//   config: 09 02 65 00 02 01 00 80 32 09 04 00 ...
//
// `device:` holds the device descriptor, `config:` the whole configuration
// descriptor set as the device returns it for index 0. Bytes are hexadecimal
// pairs; blanks between them are optional. Blank lines and lines starting
// with '#' are ignored, so a file can say what it describes. The bytes are
// taken as they are: a file may describe a malformed device on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct UsbDescriptorSet {
    std::vector<uint8_t> device; // the device descriptor (18 bytes when well formed)
    std::vector<uint8_t> config; // the configuration descriptor set
};

// Parses the text of a descriptor file. On failure returns false and, when
// pError is given, says which line is wrong and why.
bool parseUsbDescriptorText(std::string_view text, UsbDescriptorSet& set, std::string* pError = nullptr);

// Reads and parses a descriptor file.
bool loadUsbDescriptorFile(const std::string& path, UsbDescriptorSet& set, std::string* pError = nullptr);

// Loads a descriptor file or ends the run with the reason: for tests and
// tools whose files are part of the tree.
UsbDescriptorSet loadUsbDescriptorFileOrDie(const std::string& path);

// The two lines of a descriptor file for the set, bytes separated by blanks.
std::string formatUsbDescriptorText(const UsbDescriptorSet& set);

} // namespace sim
