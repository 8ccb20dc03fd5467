/*
 * Assembles descriptors as plain bytes for a virtual device to hand out. The adding methods append
 * to one body and return the builder, so calls chain and their order becomes the byte order of the
 * set. build() puts the 9-byte configuration header in front and takes the total length and
 * interface count from what was added, unless an override holds a value. Counts passed in, such as
 * an interface's number of endpoints, are written as given and not compared with the descriptors
 * that follow.
 */
#include "support/UsbConfigBuilder.h"

#include <algorithm>
#include <cassert>

namespace txq7test {

std::vector<uint8_t> usbDeviceDescriptor(uint16_t idVendor, uint16_t idProduct) {
    return {18,   1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(idVendor), uint8_t(idVendor >> 8), uint8_t(idProduct),
            uint8_t(idProduct >> 8), 0x00, 0x01, 1, 2, 0, 1};
}

UsbConfigBuilder& UsbConfigBuilder::interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints,
                                              uint8_t interfaceClass, uint8_t interfaceSubClass) {
    mBody.insert(mBody.end(), {9, 4, number, alternate, numEndpoints, interfaceClass, interfaceSubClass, 0, 0});
    // Alternate settings repeat their interface's number, so only distinct numbers count: 0, 1, 1
    // gives bNumInterfaces 2. Interfaces added through bytes() are not counted.
    if (std::find(mInterfaceNumbers.begin(), mInterfaceNumbers.end(), number) == mInterfaceNumbers.end()) {
        mInterfaceNumbers.push_back(number);
    }
    return *this;
}

UsbConfigBuilder& UsbConfigBuilder::audioControl(uint8_t number) {
    return interface(number, 0, 0, 1, 1);
}

UsbConfigBuilder& UsbConfigBuilder::midiStreaming(uint8_t number, uint8_t numEndpoints) {
    return interface(number, 0, numEndpoints, 1, 3);
}

UsbConfigBuilder& UsbConfigBuilder::endpoint(uint8_t address, uint8_t length, uint16_t maxPacketSize,
                                             uint8_t attributes) {
    assert(length == 7 || length == 9);
    mBody.insert(mBody.end(), {length, 5, address, attributes, uint8_t(maxPacketSize), uint8_t(maxPacketSize >> 8), 0});
    if (length == 9) {
        mBody.insert(mBody.end(), {0, 0});
    }
    return *this;
}

UsbConfigBuilder& UsbConfigBuilder::csEndpoint(uint8_t numJacks) {
    // The length covers four fixed bytes and one per jack: two jacks give 6, 0x25, 1, 2, 1, 2.
    mBody.insert(mBody.end(), {uint8_t(4 + numJacks), 0x25, 1, numJacks});
    for (uint8_t jack = 0; jack < numJacks; ++jack) {
        mBody.push_back(uint8_t(jack + 1));
    }
    return *this;
}

UsbConfigBuilder& UsbConfigBuilder::bytes(std::initializer_list<uint8_t> raw) {
    mBody.insert(mBody.end(), raw);
    return *this;
}

UsbConfigBuilder& UsbConfigBuilder::padTo(size_t totalBytes) {
    // The 9 is the header that build() adds later.
    size_t held = 9 + mBody.size();
    // A gap of one byte can't be filled, since a descriptor needs at least its length and type
    // bytes.
    assert(totalBytes == held || totalBytes >= held + 2);
    while (held < totalBytes) {
        size_t chunk = std::min<size_t>(totalBytes - held, 255);
        // With 256 bytes to fill, a chunk of 255 would leave 1; 253 leaves 3, which the next round
        // can fill.
        if (totalBytes - held - chunk == 1) {
            chunk -= 2; // never leave a single byte over
        }
        mBody.push_back(uint8_t(chunk));
        mBody.push_back(0x24);
        mBody.insert(mBody.end(), chunk - 2, 0);
        held += chunk;
    }
    return *this;
}

UsbConfigBuilder& UsbConfigBuilder::totalLength(uint16_t wTotalLength) {
    mTotalLength = wTotalLength;
    return *this;
}

UsbConfigBuilder& UsbConfigBuilder::numInterfaces(uint8_t bNumInterfaces) {
    mNumInterfaces = bNumInterfaces;
    return *this;
}

std::vector<uint8_t> UsbConfigBuilder::build() const {
    // An override changes only the header field, never the bytes that follow, so a set can claim a
    // length it does not have.
    const uint16_t total = mTotalLength.value_or(uint16_t(9 + mBody.size()));
    const uint8_t interfaces = mNumInterfaces.value_or(uint8_t(mInterfaceNumbers.size()));
    const uint8_t header[] = {9, 2, uint8_t(total), uint8_t(total >> 8), interfaces, 1, 0, 0x80, 50};
    std::vector<uint8_t> set(sizeof header + mBody.size());
    std::copy(std::begin(header), std::end(header), set.begin());
    std::copy(mBody.begin(), mBody.end(), set.begin() + sizeof header);
    return set;
}

} // namespace txq7test
