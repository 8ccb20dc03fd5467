// Rebuilds a device's descriptor bytes from the text `lsusb -v` prints, as
// people post it: one device's dump or a whole machine's, indented or quoted
// in a mail, with lsusb's warnings and remarks between the fields. The
// device, configuration, interface association, interface and endpoint
// blocks and the MIDI streaming interface are rebuilt field by field and
// must come out exactly; descriptors lsusb showed as raw bytes
// ("** UNRECOGNIZED:") are taken as they are; blocks of other classes are
// rebuilt from their fields' names, or keep their place (with one warning)
// where the text cannot give their bytes. The set must come to the
// configuration's wTotalLength.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/DescriptorFile.h"

namespace txq7sim {

// A device chosen by its vendor and product IDs, as `VID:PID` in hex.
struct UsbIds {
    uint16_t vendor;
    uint16_t product;
};
bool parseUsbIds(std::string_view text, UsbIds& ids);

struct LsusbRead {
    std::optional<UsbIds> match; // the device to take from a dump of several
    std::string warning;         // set to one line when a block kept only its place
};

// Fails with one line, naming the dump's line where there is one, for: text
// that is not a dump, several devices without one USB MIDI device among
// them (or none or several that match), a block of the MIDI streaming
// interface or a standard one whose fields are missing, out of range or do
// not come to its bLength, a block whose length the text does not give, and
// a set whose length differs from its wTotalLength.
bool rebuildFromLsusb(std::string_view text, LsusbRead& read, DeviceDescriptors& descriptors, std::string& error);
bool rebuildFromLsusb(std::string_view text, DeviceDescriptors& descriptors, std::string& error);

} // namespace txq7sim
