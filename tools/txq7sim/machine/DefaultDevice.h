// The device a run uses when none is given: a class-compliant USB MIDI
// interface with two cables each way behind an audio control interface.
#pragma once

#include "formats/DescriptorFile.h"

namespace txq7sim {

DeviceDescriptors defaultDevice();

} // namespace txq7sim
