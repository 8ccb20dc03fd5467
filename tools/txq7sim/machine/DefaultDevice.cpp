/*
 * Builds the fallback device from a shape with its default values.
 */
#include "machine/DefaultDevice.h"

#include "machine/DeviceBuilder.h"

namespace txq7sim {

DeviceDescriptors defaultDevice() { return buildMidiDevice(DeviceShape{}); }

} // namespace txq7sim
