/*
 * Turns a DeviceShape into the raw bytes of a USB device descriptor and its configuration set, and
 * draws shapes at random. Each MIDI streaming interface is assembled on its own, with the jack ids
 * noted while the jacks are written so that the endpoints can name them. The interfaces are then
 * joined into one body, and the configuration header goes in front last, because it holds the
 * total length and the interface count. A random shape starts out ordinary; a separate step then
 * bends it in one way.
 */
#include "machine/DeviceBuilder.h"

#include "ToolAssert.h"

namespace txq7sim {

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }

// USB descriptors store 16-bit fields low byte first: 512 (0x0200) becomes 0x00, 0x02.
uint8_t low(uint32_t value) { return uint8_t(value); }
uint8_t high(uint32_t value) { return uint8_t(value >> 8); }

void appendEndpoint(Bytes& out, const DeviceShape& shape, uint8_t address, const Bytes& jacks) {
    append(out, {uint8_t(shape.audioEndpoints ? 9 : 7), 0x05, address, 0x02, low(shape.maxPacketBytes),
                 high(shape.maxPacketBytes), 0x00});
    if (shape.audioEndpoints) {
        append(out, {0x00, 0x00}); // bRefresh, bSynchAddress
    }
    // The length covers four fixed bytes plus one per jack id, so two jacks give 6. This
    // descriptor has to follow its endpoint directly, since position alone ties the two together.
    append(out, {uint8_t(4 + jacks.size()), 0x25, 0x01, uint8_t(jacks.size())});
    out.insert(out.end(), jacks.begin(), jacks.end());
}

// The MIDI streaming interface: header, jacks, endpoints.
Bytes midiStreaming(const DeviceShape& shape, uint8_t interfaceNumber, uint8_t alternate = 0) {
    Bytes jacks;
    Bytes embeddedIn;
    Bytes embeddedOut;
    uint8_t id = 1;
    // The id runs on through both loops, two per cable, so no jack id repeats within the
    // interface. With two cables each way, the OUT cables take 1 to 4 and the IN cables 5 to 8.
    for (uint32_t i = 0; i < shape.outCables; ++i, id += 2) {
        append(jacks, {0x06, 0x24, 0x02, 0x01, id, 0x00});                      // embedded IN jack
        append(jacks, {0x09, 0x24, 0x03, 0x02, uint8_t(id + 1), 0x01, id, 0x01, 0x00}); // external OUT from it
        embeddedIn.push_back(id);
    }
    for (uint32_t i = 0; i < shape.inCables; ++i, id += 2) {
        append(jacks, {0x06, 0x24, 0x02, 0x02, id, 0x00});                      // external IN jack
        append(jacks, {0x09, 0x24, 0x03, 0x01, uint8_t(id + 1), 0x01, id, 0x01, 0x00}); // embedded OUT from it
        // An endpoint lists embedded jacks only. Here that is the second jack of the pair, while
        // for OUT cables it is the first.
        embeddedOut.push_back(uint8_t(id + 1));
    }
    Bytes endpoints;
    if (shape.outCables > 0) {
        appendEndpoint(endpoints, shape, shape.outEndpoint, embeddedIn);
    }
    if (shape.inCables > 0) {
        appendEndpoint(endpoints, shape, shape.inEndpoint, embeddedOut);
    }
    if (shape.interruptEndpoint) {
        append(endpoints, {0x07, 0x05, 0x8F, 0x03, 0x08, 0x00, 0x0A});
    }
    // Must agree with the endpoints appended above; the class-specific descriptors among them do
    // not count.
    uint32_t endpointCount =
        (shape.outCables > 0 ? 1 : 0) + (shape.inCables > 0 ? 1 : 0) + (shape.interruptEndpoint ? 1 : 0);
    // The class-specific total counts the header and the jack and element
    // descriptors, as the class definition's text says (its example table
    // adds the endpoints too; drivers do not rely on either).
    uint32_t classTotal = uint32_t(7 + jacks.size());
    Bytes out;
    append(out, {0x09, 0x04, interfaceNumber, alternate, uint8_t(endpointCount), 0x01, 0x03, 0x00, 0x00});
    append(out, {0x07, 0x24, 0x01, 0x00, 0x01, low(classTotal), high(classTotal)});
    out.insert(out.end(), jacks.begin(), jacks.end());
    out.insert(out.end(), endpoints.begin(), endpoints.end());
    return out;
}

} // namespace

DeviceDescriptors buildMidiDevice(const DeviceShape& shape) {
    // A USB MIDI packet has four bits for the cable number, hence 16 at most.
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
    // Serves as the next free interface number and, at the end, as the count in the configuration
    // header. Without audio control, the streaming interface is number 0.
    uint8_t interfaces = shape.audioControl ? 1 : 0;
    Bytes streaming = midiStreaming(shape, interfaces++);
    body.insert(body.end(), streaming.begin(), streaming.end());
    if (shape.secondStreaming) {
        DeviceShape second = shape;
        // Steps to the next endpoint number within 1 to 15: 3 gives 4, and 15 wraps to 1, never
        // reaching control endpoint 0.
        second.outEndpoint = uint8_t(shape.outEndpoint % 15 + 1);
        second.inEndpoint = uint8_t(0x80 | ((shape.inEndpoint & 0x0F) % 15 + 1));
        streaming = midiStreaming(second, interfaces++);
        body.insert(body.end(), streaming.begin(), streaming.end());
    }
    if (shape.alternateSetting) {
        DeviceShape last = shape;
        // The alternate setting repeats the last interface, so it needs the endpoint numbers that
        // interface was given.
        if (shape.secondStreaming) {
            last.outEndpoint = uint8_t(shape.outEndpoint % 15 + 1);
            last.inEndpoint = uint8_t(0x80 | ((shape.inEndpoint & 0x0F) % 15 + 1));
        }
        // The interface number is reused and the count left alone, as a setting is not a further
        // interface.
        streaming = midiStreaming(last, uint8_t(interfaces - 1), 1);
        body.insert(body.end(), streaming.begin(), streaming.end());
    }
    // Nine bytes are for the configuration header. A broken tail adds the 4 bytes really present,
    // so the total stays true and only the tail's own length byte lies.
    uint32_t total = uint32_t(9 + body.size());
    if (shape.brokenTail == DeviceShape::BrokenTail::ZeroLength) {
        append(body, {0x00, 0x24, 0x01, 0x00});
        total += 4;
    } else if (shape.brokenTail == DeviceShape::BrokenTail::PastTheSet) {
        append(body, {0x20, 0x24, 0x01, 0x00}); // says 32 bytes, 4 are there
        total += 4;
    }
    TXQ7SIM_ASSERT(total <= 0xFFFF);
    descriptors.config = {0x09, 0x02, low(total), high(total), interfaces, 0x01, 0x00, 0x80, 0x32};
    descriptors.config.insert(descriptors.config.end(), body.begin(), body.end());
    return descriptors;
}

// The order of the draws is part of the result: adding or moving one changes the shapes a given
// seed yields.
DeviceShape randomDeviceShape(std::mt19937_64& random) {
    DeviceShape shape;
    shape.outCables = 1 + uint32_t(random() % 8);
    shape.inCables = 1 + uint32_t(random() % 8);
    shape.audioControl = random() % 4 != 0;
    shape.audioEndpoints = random() % 4 != 0;
    shape.maxPacketBytes = random() % 3 == 0 ? 512 : 64;
    shape.outEndpoint = uint8_t(1 + random() % 15);
    shape.inEndpoint = uint8_t(0x80 | (1 + random() % 15));
    // Puts the cable counts in the last two hex digits: 3 out and 2 in give 0x0232.
    shape.productId = uint16_t(0x0200 + shape.outCables * 16 + shape.inCables);
    // Bulk packets of 512 bytes belong to high speed, so the USB version and the control packet
    // size follow the packet size.
    shape.bcdUsb = shape.maxPacketBytes == 512 ? 0x0200 : 0x0110;
    shape.maxPacketBytes0 = shape.maxPacketBytes == 512 ? 64 : 8;
    return shape;
}

// Changes the shape in place and leaves the other fields, the product id included, as they were.
// The returned text is a literal, so the caller frees nothing.
const char* makeOddShape(std::mt19937_64& random, DeviceShape& shape) {
    switch (random() % 9) {
    case 0:
        (random() % 2 == 0 ? shape.outCables : shape.inCables) = 0;
        return "no cable one way";
    // 9 plus 0 to 7 stays within the 16 cables buildMidiDevice accepts.
    case 1:
        (random() % 2 == 0 ? shape.outCables : shape.inCables) = 9 + uint32_t(random() % 8);
        return "9 to 16 cables";
    case 2:
        shape.secondStreaming = true;
        return "two MIDI interfaces";
    case 3:
        shape.alternateSetting = true;
        return "an alternate setting";
    case 4:
        shape.interruptEndpoint = true;
        return "an interrupt endpoint";
    case 5: {
        constexpr uint16_t kSizes[] = {8, 16, 1023};
        shape.maxPacketBytes = kSizes[random() % 3];
        return "odd packet size";
    }
    case 6:
        shape.maxPacketBytes = 0;
        return "0-byte packets";
    case 7:
        shape.brokenTail = DeviceShape::BrokenTail::ZeroLength;
        return "a descriptor of length 0";
    default:
        shape.brokenTail = DeviceShape::BrokenTail::PastTheSet;
        return "a descriptor past the set";
    }
}

} // namespace txq7sim
