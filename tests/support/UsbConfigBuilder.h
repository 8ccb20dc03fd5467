// Builds USB descriptors for tests: a device descriptor, and a configuration
// descriptor set assembled descriptor by descriptor, with wTotalLength and
// bNumInterfaces filled in unless a test sets them on purpose.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace txq7test {

// An 18-byte device descriptor with the given identifiers.
std::vector<uint8_t> usbDeviceDescriptor(uint16_t idVendor, uint16_t idProduct);

class UsbConfigBuilder {
public:
    // A standard interface descriptor (9 bytes).
    UsbConfigBuilder& interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t interfaceClass,
                                uint8_t interfaceSubClass);
    // An audio control interface without endpoints.
    UsbConfigBuilder& audioControl(uint8_t number);
    // A MIDI streaming interface (audio class, subclass 3).
    UsbConfigBuilder& midiStreaming(uint8_t number, uint8_t numEndpoints);
    // A bulk endpoint descriptor of 9 bytes (audio class) or 7 (standard).
    UsbConfigBuilder& endpoint(uint8_t address, uint8_t length = 9, uint16_t maxPacketSize = 64,
                               uint8_t attributes = 2);
    // A class-specific MIDI endpoint descriptor with numJacks jack IDs.
    UsbConfigBuilder& csEndpoint(uint8_t numJacks);
    // Any bytes, as they are.
    UsbConfigBuilder& bytes(std::initializer_list<uint8_t> raw);
    // Class-specific interface descriptors that bring the set to exactly
    // totalBytes (at least 2 more than it holds, or exactly what it holds).
    UsbConfigBuilder& padTo(size_t totalBytes);

    // Overrides of the header fields that build() fills in.
    UsbConfigBuilder& totalLength(uint16_t wTotalLength);
    UsbConfigBuilder& numInterfaces(uint8_t bNumInterfaces);

    // The set: configuration descriptor, then everything added, in order.
    std::vector<uint8_t> build() const;

private:
    std::vector<uint8_t> mBody;
    std::vector<uint8_t> mInterfaceNumbers;
    std::optional<uint16_t> mTotalLength;
    std::optional<uint8_t> mNumInterfaces;
};

} // namespace txq7test
