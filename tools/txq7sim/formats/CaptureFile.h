// Capture files of a run's USB transfers that Wireshark and tshark decode as
// USB and, knowing the device's configuration, as USB MIDI: pcap with the
// Linux usbmon header (link type 220) or the USBPcap header (249).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/DescriptorFile.h"

namespace txq7sim {

enum class TransferKind : uint8_t { Control, Bulk, Interrupt };

enum class TransferStatus : uint8_t {
    Success,
    Cancelled,  // the submitter cancelled it
    Stalled,    // the endpoint refused it
    DeviceGone, // unplugged while pending or before
    Error,      // any other failure
};

// One transfer as the capture shows it; the simulated bus's URB record fills
// these through an adapter of its own.
struct CapturedTransfer {
    int64_t submitNs = 0;
    int64_t completeNs = -1;   // -1: still pending at the end (only the submit is written)
    uint8_t endpoint = 0;      // endpoint address, bit 7 set for IN
    TransferKind kind = TransferKind::Bulk;
    TransferStatus status = TransferStatus::Success;
    uint32_t requestedBytes = 0;  // the buffer length of the request
    std::vector<uint8_t> bytes;   // OUT: what was sent; IN: what came back
    std::array<uint8_t, 8> setup{}; // control transfers only

    bool isIn() const { return (endpoint & 0x80) != 0; }
};

enum class CaptureFormat : uint8_t { Usbmon, Usbpcap };

struct CaptureOptions {
    CaptureFormat format = CaptureFormat::Usbmon;
    uint16_t bus = 1;
    uint8_t deviceAddress = 2;
};

// GET_DESCRIPTOR requests for the device and the whole configuration set,
// answered with the device's bytes at atNs: the dissector learns the MIDI
// streaming interface and its endpoints from them.
std::vector<CapturedTransfer> descriptorRequests(const DeviceDescriptors& descriptors, int64_t atNs);

// The whole capture file: a submit record and, once completed, a complete
// record per transfer, sharing its request id, in time order.
std::vector<uint8_t> buildCapture(std::span<const CapturedTransfer> transfers, const CaptureOptions& options);

} // namespace txq7sim
