// Descriptors of class-compliant USB MIDI devices of any shape, for the
// default device, the soak's random devices and tests: an optional audio
// control interface, then a MIDI streaming interface with one embedded and
// one external jack per cable and direction, a bulk OUT and a bulk IN
// endpoint (either left out when its direction has no cable), each with its
// class-specific jack list. The odd shapes real devices and broken ones
// have are options, all off by default.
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
    // A second MIDI streaming interface after the first, with the same
    // cables on endpoints of its own (the first one's numbers plus 1).
    bool secondStreaming = false;
    // Alternate setting 1 of the (last) MIDI streaming interface, with the
    // same endpoints, after setting 0.
    bool alternateSetting = false;
    // An interrupt IN endpoint inside the MIDI streaming interface, after its
    // bulk endpoints (address 0x8F).
    bool interruptEndpoint = false;
    // A class-specific descriptor at the end of the set that a walk must not
    // follow: one whose bLength is 0, or one that runs past the set.
    enum class BrokenTail : uint8_t { None, ZeroLength, PastTheSet } brokenTail = BrokenTail::None;

    bool operator==(const DeviceShape&) const = default;
};

// Cable counts of 0 to 16 each way, at least one cable in all.
DeviceDescriptors buildMidiDevice(const DeviceShape& shape);

// A shape with 1 to 8 cables each way and the other choices drawn at random.
DeviceShape randomDeviceShape(std::mt19937_64& random);

// Makes the shape odd in one way drawn at random: no cable in one direction,
// 9 to 16 cables on an endpoint, two MIDI streaming interfaces, an alternate
// setting, an interrupt endpoint in the MIDI interface, packets of 8, 16,
// 1023 or 0 bytes, or a class descriptor a walk must stop at. Returns what
// it did, in a few words.
const char* makeOddShape(std::mt19937_64& random, DeviceShape& shape);

} // namespace txq7sim
