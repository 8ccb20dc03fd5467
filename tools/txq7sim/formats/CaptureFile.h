// Capture files of a run's USB transfers that Wireshark and tshark decode as
// USB and, knowing the device's configuration, as USB MIDI: pcap with the
// Linux usbmon header (link type 220) or the USBPcap header (249).
#pragma once

#include <array>
#include <cstdint>
#include <map>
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
    // Added to every time: 0 keeps a run's simulated clock, which starts at
    // 0; a real-time run gives the wall clock's time at its clock's 0, so its
    // capture shows when it happened.
    int64_t clockOffsetNs = 0;
};

// GET_DESCRIPTOR requests for the device and the whole configuration set,
// answered with the device's bytes at atNs: the dissector learns the MIDI
// streaming interface and its endpoints from them.
std::vector<CapturedTransfer> descriptorRequests(const DeviceDescriptors& descriptors, int64_t atNs);

// The whole capture file: a submit record and, once completed, a complete
// record per transfer, sharing its request id, in time order.
std::vector<uint8_t> buildCapture(std::span<const CapturedTransfer> transfers, const CaptureOptions& options);

// A capture written as the transfers happen, as a bus monitor writes it: a
// submit record when a request reaches the bus, a complete record when it
// completes, each appended to out as it comes. Requests are known by a key
// of the caller's (unique while they are pending); a completion without a
// submit first (a request answered at once) writes both.
class CaptureStream {
public:
    explicit CaptureStream(const CaptureOptions& options);
    // The file header.
    void start(std::vector<uint8_t>& out) const;
    void submitted(uint64_t key, const CapturedTransfer& transfer, std::vector<uint8_t>& out);
    void completed(uint64_t key, const CapturedTransfer& transfer, std::vector<uint8_t>& out);

private:
    CaptureOptions mOptions;
    uint64_t mNextId;
    std::map<uint64_t, uint64_t> mPending; // key to the request id both records share
};

} // namespace txq7sim
