// Reading a capture of USB traffic, as this tool writes it and as a bus
// monitor or Wireshark saves it: classic pcap (either byte order, micro- or
// nanosecond times) or pcapng (either byte order, any time resolution), with
// the Linux usbmon header (link types 220 and 189) or the USBPcap header
// (249). From the records it takes what a replay needs: the bulk IN data
// each device sent, and the descriptors the host read, which tell which
// device is a MIDI device and which of its endpoints carry MIDI.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/CaptureFile.h"
#include "formats/RawMidi.h"

namespace txq7sim {

// A device as the capture names it: usbmon's bus and device numbers, or
// USBPcap's root hub and device address.
struct CaptureDevice {
    uint16_t bus = 0;
    uint16_t address = 0;

    auto operator<=>(const CaptureDevice&) const = default;
};

// "bus 1 device 2".
std::string deviceName(const CaptureDevice& device);

// One link-layer record that the replay can use, decoded: a control
// transfer's submission or completion, or an IN transfer's completion.
struct CaptureRecord {
    int64_t timeNs = 0;
    uint64_t requestId = 0;  // shared by a request's submission and completion
    CaptureDevice device;
    uint8_t endpoint = 0;    // bit 7 set for IN
    TransferKind kind = TransferKind::Bulk;
    bool completion = false; // on its way back from the device
    bool success = false;    // a completion without an error status
    bool cut = false;        // the data holds fewer bytes than the transfer moved
    std::optional<std::array<uint8_t, 8>> setup; // a control request's setup packet
    std::vector<uint8_t> data;
};

struct CaptureContents {
    std::string format;                 // "pcap, usbmon" and the like, for messages
    std::vector<CaptureRecord> records; // in file order
    uint64_t recordsSkipped = 0;        // of link types, transfer kinds or directions a replay has no use for
};

// Reads the whole file. False with one line in error (where in the file and
// what is wrong) for anything that is not a capture of the link types above,
// or that ends or points outside itself.
bool readCapture(std::span<const uint8_t> file, CaptureContents& contents, std::string& error);

struct ReplayChoice {
    CaptureDevice device;
    std::vector<uint8_t> endpoints;  // the endpoints taken
    bool midiStreaming = false;      // known from the captured configuration descriptor
    // The device's descriptors, when the capture holds the device descriptor
    // and the whole configuration set as the host read them.
    std::optional<DeviceDescriptors> descriptors;
    // The completed IN transfers of those endpoints, each whole (an odd
    // length or none at all as it came), at its time since the first.
    std::vector<TimedTransfer> transfers;
};

// Parses "BUS:ADDRESS" or "ADDRESS" in decimal (a bus of up to 3 digits, an
// address of 1-127); an address alone matches on any bus.
bool parseCaptureDevice(const std::string& text, std::optional<uint16_t>& bus, uint16_t& address);

// Chooses the device (the one matched; else the one device that sent bulk
// IN data; else the one of those with a MIDI streaming interface in its
// captured descriptors) and takes its transfers. False with one line naming
// the devices found when the choice is not clear.
bool chooseReplay(const CaptureContents& contents, std::optional<uint16_t> matchBus, std::optional<uint16_t> matchAddress,
                  ReplayChoice& choice, std::string& error);

} // namespace txq7sim
