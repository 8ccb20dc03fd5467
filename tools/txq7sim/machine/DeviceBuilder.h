// Descriptors of class-compliant USB MIDI devices of any shape, for the
// default device, the soak's random devices and tests: an optional audio
// control interface, then a MIDI streaming interface with one embedded and
// one external jack per cable and direction, a bulk OUT and a bulk IN
// endpoint (either left out when its direction has no cable), each with its
// class-specific jack list.
#pragma once

#include <cstdint>
#include <random>

#include "formats/DescriptorFile.h"

namespace txq7sim {

struct DeviceShape {
    uint32_t outCables = 2; // host to device: embedded MIDI IN jacks
    uint32_t inCables = 2;  // device to host: embedded MIDI OUT jacks
    bool audioControl = true;
    bool audioEndpoints = true; // 9-byte endpoints with bRefresh and bSynchAddress, else 7
    uint16_t maxPacketBytes = 64;
    uint8_t outEndpoint = 0x01;
    uint8_t inEndpoint = 0x81;
    uint16_t vendorId = 0x7a71;
    uint16_t productId = 0x0122;
    uint16_t bcdUsb = 0x0110;
    uint8_t maxPacketBytes0 = 8;

    bool operator==(const DeviceShape&) const = default;
};

// Cable counts of 0 to 16 each way, at least one cable in all.
DeviceDescriptors buildMidiDevice(const DeviceShape& shape);

// A shape with 1 to 8 cables each way and the other choices drawn at random.
DeviceShape randomDeviceShape(std::mt19937_64& random);

} // namespace txq7sim
