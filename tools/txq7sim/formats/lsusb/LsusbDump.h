// Rebuilds a device's descriptor bytes from the text `lsusb -v` prints for
// it: the device, configuration, interface association, interface and
// endpoint blocks, the audio control and audio streaming blocks of an audio
// function, and the MIDI streaming blocks (header, jacks, elements, the
// class-specific endpoint with its jack list). Every field is taken from the
// dump and written at its place; each descriptor must come to its bLength and
// the set to the configuration's wTotalLength.
#pragma once

#include <string>
#include <string_view>

#include "formats/DescriptorFile.h"

namespace txq7sim {

// Fails with one line naming the dump's line for: text that is not one
// device's dump, a block of any other descriptor (another class's, or one
// lsusb could not decode), a field missing or out of range (a dump cut
// short), a descriptor whose fields do not come to its bLength, and a set
// whose length differs from its wTotalLength.
bool rebuildFromLsusb(std::string_view text, DeviceDescriptors& descriptors, std::string& error);

} // namespace txq7sim
