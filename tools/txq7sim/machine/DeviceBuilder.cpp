#include "machine/DeviceBuilder.h"

#include "ToolAssert.h"

namespace txq7sim {

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }

uint8_t low(uint32_t value) { return uint8_t(value); }
uint8_t high(uint32_t value) { return uint8_t(value >> 8); }

void appendEndpoint(Bytes& out, const DeviceShape& shape, uint8_t address, const Bytes& jacks) {
    append(out, {uint8_t(shape.audioEndpoints ? 9 : 7), 0x05, address, 0x02, low(shape.maxPacketBytes),
                 high(shape.maxPacketBytes), 0x00});
    if (shape.audioEndpoints) {
        append(out, {0x00, 0x00}); // bRefresh, bSynchAddress
    }
    append(out, {uint8_t(4 + jacks.size()), 0x25, 0x01, uint8_t(jacks.size())});
    out.insert(out.end(), jacks.begin(), jacks.end());
}

// The MIDI streaming interface: header, jacks, endpoints.
Bytes midiStreaming(const DeviceShape& shape, uint8_t interfaceNumber) {
    Bytes jacks;
    Bytes embeddedIn;
    Bytes embeddedOut;
    uint8_t id = 1;
    for (uint32_t i = 0; i < shape.outCables; ++i, id += 2) {
        append(jacks, {0x06, 0x24, 0x02, 0x01, id, 0x00});                      // embedded IN jack
        append(jacks, {0x09, 0x24, 0x03, 0x02, uint8_t(id + 1), 0x01, id, 0x01, 0x00}); // external OUT from it
        embeddedIn.push_back(id);
    }
    for (uint32_t i = 0; i < shape.inCables; ++i, id += 2) {
        append(jacks, {0x06, 0x24, 0x02, 0x02, id, 0x00});                      // external IN jack
        append(jacks, {0x09, 0x24, 0x03, 0x01, uint8_t(id + 1), 0x01, id, 0x01, 0x00}); // embedded OUT from it
        embeddedOut.push_back(uint8_t(id + 1));
    }
    Bytes endpoints;
    if (shape.outCables > 0) {
        appendEndpoint(endpoints, shape, shape.outEndpoint, embeddedIn);
    }
    if (shape.inCables > 0) {
        appendEndpoint(endpoints, shape, shape.inEndpoint, embeddedOut);
    }
    uint32_t endpointCount = (shape.outCables > 0 ? 1 : 0) + (shape.inCables > 0 ? 1 : 0);
    // The class-specific total counts the header and the jack and element
    // descriptors, as the class definition's text says (its example table
    // adds the endpoints too; drivers do not rely on either).
    uint32_t classTotal = uint32_t(7 + jacks.size());
    Bytes out;
    append(out, {0x09, 0x04, interfaceNumber, 0x00, uint8_t(endpointCount), 0x01, 0x03, 0x00, 0x00});
    append(out, {0x07, 0x24, 0x01, 0x00, 0x01, low(classTotal), high(classTotal)});
    out.insert(out.end(), jacks.begin(), jacks.end());
    out.insert(out.end(), endpoints.begin(), endpoints.end());
    return out;
}

} // namespace

DeviceDescriptors buildMidiDevice(const DeviceShape& shape) {
    TXQ7SIM_ASSERT(shape.outCables <= 16 && shape.inCables <= 16 && shape.outCables + shape.inCables > 0);
    DeviceDescriptors descriptors;
    descriptors.device = {0x12, 0x01, low(shape.bcdUsb), high(shape.bcdUsb), 0x00, 0x00, 0x00,
                          shape.maxPacketBytes0, low(shape.vendorId), high(shape.vendorId), low(shape.productId),
                          high(shape.productId), 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
    Bytes body;
    if (shape.audioControl) {
        append(body, {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
        append(body, {0x09, 0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x01}); // header naming interface 1
    }
    Bytes streaming = midiStreaming(shape, shape.audioControl ? 1 : 0);
    body.insert(body.end(), streaming.begin(), streaming.end());
    uint32_t total = uint32_t(9 + body.size());
    TXQ7SIM_ASSERT(total <= 0xFFFF);
    descriptors.config = {0x09, 0x02, low(total), high(total), uint8_t(shape.audioControl ? 2 : 1), 0x01, 0x00,
                          0x80, 0x32};
    descriptors.config.insert(descriptors.config.end(), body.begin(), body.end());
    return descriptors;
}

DeviceShape randomDeviceShape(std::mt19937_64& random) {
    DeviceShape shape;
    shape.outCables = 1 + uint32_t(random() % 8);
    shape.inCables = 1 + uint32_t(random() % 8);
    shape.audioControl = random() % 4 != 0;
    shape.audioEndpoints = random() % 4 != 0;
    shape.maxPacketBytes = random() % 3 == 0 ? 512 : 64;
    shape.outEndpoint = uint8_t(1 + random() % 15);
    shape.inEndpoint = uint8_t(0x80 | (1 + random() % 15));
    shape.productId = uint16_t(0x0200 + shape.outCables * 16 + shape.inCables);
    shape.bcdUsb = shape.maxPacketBytes == 512 ? 0x0200 : 0x0110;
    shape.maxPacketBytes0 = shape.maxPacketBytes == 512 ? 64 : 8;
    return shape;
}

} // namespace txq7sim
