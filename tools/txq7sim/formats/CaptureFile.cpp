/*
 * Serializes USB transfers into little-endian pcap bytes, either from a finished list or piece by
 * piece as requests happen. Both ways go through makeRecord, which picks the usbmon or USBPcap
 * header by the format option, and appendRecord, which puts the pcap record header in front.
 * buildCapture sorts its records by time, whereas CaptureStream writes them in the order of the
 * calls and remembers each pending request's id under the caller's key. With the stream, start has
 * to come before the first record, since it writes the file header.
 */
#include "formats/CaptureFile.h"

#include <algorithm>

#include "ToolAssert.h"
#include "formats/PcapFormat.h"

namespace txq7sim {

namespace {

// Declared in the file header and also enforced by appendRecord, so the two have to stay the same
// number.
inline constexpr uint32_t kSnapLengthBytes = 0x40000;
inline constexpr uint16_t kUsbpcapControlHeaderBytes = 28;
inline constexpr uint64_t kFirstRequestId = 0xFFFF888000001000ull;
inline constexpr uint64_t kRequestIdStep = 0x100;

// Writes the lowest byte first whatever the host's order: 0x1234 in 2 bytes becomes 34 12. More
// than 8 bytes would shift a 64-bit value by its full width, which is undefined, hence the
// assertion.
void put(std::vector<uint8_t>& out, uint64_t value, uint32_t bytes) {
    TXQ7SIM_ASSERT(bytes <= 8);
    for (uint32_t i = 0; i < bytes; ++i) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

// Status codes each header uses for the outcomes (Linux errno values for
// usbmon, USBD_STATUS values for USBPcap).
struct StatusCodes {
    TransferStatus status;
    int32_t usbmon;
    uint32_t usbd;
};

constexpr StatusCodes kStatusCodes[] = {
    {TransferStatus::Success, 0, 0x00000000},
    {TransferStatus::Cancelled, -2, 0xC0010000},    // -ENOENT, USBD_STATUS_CANCELED
    {TransferStatus::Stalled, -32, 0xC0000004},     // -EPIPE, USBD_STATUS_STALL_PID
    {TransferStatus::DeviceGone, -108, 0xC0007000}, // -ESHUTDOWN, USBD_STATUS_DEVICE_GONE
    {TransferStatus::Error, -71, 0xC0000011},       // -EPROTO, USBD_STATUS_XACT_ERROR
};

// Looks the status up by value, so the order of the table is free, but a new TransferStatus needs
// a row there or it ends in the assertion.
const StatusCodes& codesFor(TransferStatus status) {
    for (const StatusCodes& codes : kStatusCodes) {
        if (codes.status == status) {
            return codes;
        }
    }
    TXQ7SIM_ASSERT(!"every status has codes");
    return kStatusCodes[0];
}

uint8_t usbmonTransferType(TransferKind kind) {
    return kind == TransferKind::Control ? 2 : kind == TransferKind::Bulk ? 3 : 1;
}

// timeNs already includes the clock offset; sorting and the pcap record header both use it as it
// is.
struct Record {
    int64_t timeNs;
    std::vector<uint8_t> bytes; // the link-layer header and data
};

// One usbmon record: the 64-byte header of the memory-mapped interface, then data.
Record usbmonRecord(const CapturedTransfer& transfer, uint64_t id, bool complete, const CaptureOptions& options) {
    int64_t timeNs = (complete ? transfer.completeNs : transfer.submitNs) + options.clockOffsetNs;
    bool control = transfer.kind == TransferKind::Control;
    // Data travels in the submit record when sent and in the complete record when received.
    bool carries = complete == transfer.isIn();
    // An IN submit gives the size of the buffer, its completion what arrived: a 64-byte request
    // answered with 4 bytes writes length 64 with 0 captured, then 4 with 4.
    uint32_t length = complete ? uint32_t(transfer.bytes.size())
                               : (transfer.isIn() ? transfer.requestedBytes : uint32_t(transfer.bytes.size()));
    uint32_t captured = carries ? uint32_t(transfer.bytes.size()) : 0;
    Record record{timeNs, {}};
    std::vector<uint8_t>& out = record.bytes;
    put(out, id, 8);
    out.push_back(complete ? 'C' : 'S');
    out.push_back(usbmonTransferType(transfer.kind));
    out.push_back(transfer.endpoint);
    out.push_back(options.deviceAddress);
    put(out, options.bus, 2);
    // A flag of 0 means present here, for the setup packet as for the data below; any other
    // character means absent.
    out.push_back(control && !complete ? 0 : '-');                  // setup present
    out.push_back(carries ? 0 : (transfer.isIn() ? '<' : '>'));     // data present
    put(out, uint64_t(timeNs / 1000000000), 8);
    // Division drops what is finer than a microsecond: 1'500'000'999 ns gives 1 s and 500'000 us.
    // The pcap record header keeps the nanoseconds.
    put(out, uint32_t(timeNs % 1000000000 / 1000), 4);
    put(out, uint32_t(complete ? codesFor(transfer.status).usbmon : -115), 4); // -EINPROGRESS
    put(out, length, 4);
    put(out, captured, 4);
    // Other records write eight zeros instead, so that the fields after the setup packet keep
    // their offsets.
    for (uint8_t byte : control && !complete ? transfer.setup : std::array<uint8_t, 8>{}) {
        out.push_back(byte);
    }
    out.insert(out.end(), 16, 0); // interval, start frame, transfer flags, iso descriptors
    TXQ7SIM_ASSERT(out.size() == kUsbmonMmappedHeaderBytes);
    if (carries) {
        out.insert(out.end(), transfer.bytes.begin(), transfer.bytes.end());
    }
    return record;
}

// One USBPcap record: the packed header (one byte more for control stages), then data.
Record usbpcapRecord(const CapturedTransfer& transfer, uint64_t id, bool complete, const CaptureOptions& options) {
    bool control = transfer.kind == TransferKind::Control;
    bool carries = complete == transfer.isIn();
    std::vector<uint8_t> data;
    // USBPcap has no header field for the setup packet, so a control submit carries it as its
    // data.
    if (control && !complete) {
        data.assign(transfer.setup.begin(), transfer.setup.end());
    } else if (carries) {
        data = transfer.bytes;
    }
    Record record{(complete ? transfer.completeNs : transfer.submitNs) + options.clockOffsetNs, {}};
    std::vector<uint8_t>& out = record.bytes;
    // The header states its own length, and readers find the data by it. The larger value must go
    // with the extra stage byte written below for control transfers.
    put(out, control ? kUsbpcapControlHeaderBytes : kUsbpcapHeaderBytes, 2);
    put(out, id, 8);
    put(out, complete ? codesFor(transfer.status).usbd : 0, 4);
    put(out, control ? 0x0008 : 0x0009, 2); // URB_FUNCTION_CONTROL_TRANSFER, _BULK_OR_INTERRUPT_TRANSFER
    out.push_back(complete ? 1 : 0);        // from the bus driver (PDO) up, or down to it
    put(out, options.bus, 2);
    put(out, options.deviceAddress, 2);
    out.push_back(transfer.endpoint);
    out.push_back(usbmonTransferType(transfer.kind)); // USBPcap numbers the kinds alike
    put(out, uint32_t(data.size()), 4);
    if (control) {
        out.push_back(complete ? 3 : 0); // stage: complete, or setup
    }
    out.insert(out.end(), data.begin(), data.end());
    return record;
}

// The nanosecond magic fixes the unit of the second time field in the records, so it must agree
// with what appendRecord writes there.
void putFileHeader(std::vector<uint8_t>& out, CaptureFormat format) {
    put(out, kPcapNanosecondMagic, 4);
    put(out, 2, 2);
    put(out, 4, 2);
    put(out, 0, 8); // time zone and accuracy, 4 bytes each
    put(out, kSnapLengthBytes, 4);
    put(out, format == CaptureFormat::Usbmon ? kLinkTypeUsbLinuxMmapped : kLinkTypeUsbpcap, 4);
}

// Stores at most the snap length but also states the full size, so a reader can tell that a record
// was cut: one of 300'000 bytes stores 262'144 and still says 300'000.
void appendRecord(std::vector<uint8_t>& out, const Record& record) {
    uint32_t length = uint32_t(std::min<size_t>(record.bytes.size(), kSnapLengthBytes));
    put(out, uint64_t(record.timeNs / 1000000000), 4);
    put(out, uint64_t(record.timeNs % 1000000000), 4);
    put(out, length, 4);
    put(out, uint32_t(record.bytes.size()), 4);
    out.insert(out.end(), record.bytes.begin(), record.bytes.begin() + length);
}

Record makeRecord(const CapturedTransfer& transfer, uint64_t id, bool complete, const CaptureOptions& options) {
    return options.format == CaptureFormat::Usbmon ? usbmonRecord(transfer, id, complete, options)
                                                   : usbpcapRecord(transfer, id, complete, options);
}

} // namespace

std::vector<CapturedTransfer> descriptorRequests(const DeviceDescriptors& descriptors, int64_t atNs) {
    auto request = [atNs](uint8_t type, const std::vector<uint8_t>& bytes) {
        CapturedTransfer transfer;
        transfer.submitNs = atNs;
        transfer.completeNs = atNs;
        transfer.endpoint = 0x80;
        transfer.kind = TransferKind::Control;
        transfer.requestedBytes = uint32_t(bytes.size());
        // The setup packet's length field below is little-endian: 300 bytes are written as 0x2C,
        // 0x01.
        transfer.bytes = bytes;
        // GET_DESCRIPTOR: device-to-host standard request 6, type in wValue's high byte.
        transfer.setup = {0x80, 0x06, 0x00, type, 0x00, 0x00, uint8_t(bytes.size()), uint8_t(bytes.size() >> 8)};
        return transfer;
    };
    return {request(1, descriptors.device), request(2, descriptors.config)};
}

std::vector<uint8_t> buildCapture(std::span<const CapturedTransfer> transfers, const CaptureOptions& options) {
    std::vector<Record> records;
    uint64_t id = kFirstRequestId;
    for (const CapturedTransfer& transfer : transfers) {
        // A completion earlier than its submit would be sorted in front of it; a negative time
        // means pending and is let through.
        TXQ7SIM_ASSERT(transfer.completeNs < 0 || transfer.completeNs >= transfer.submitNs);
        records.push_back(makeRecord(transfer, id, false, options));
        if (transfer.completeNs >= 0) {
            records.push_back(makeRecord(transfer, id, true, options));
        }
        id += kRequestIdStep;
    }
    // Stable: a transfer's submit stays before its completion at the same time.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timeNs < b.timeNs; });
    std::vector<uint8_t> out;
    putFileHeader(out, options.format);
    for (const Record& record : records) {
        appendRecord(out, record);
    }
    return out;
}

CaptureStream::CaptureStream(const CaptureOptions& options) : mOptions(options), mNextId(kFirstRequestId) {}

void CaptureStream::start(std::vector<uint8_t>& out) const { putFileHeader(out, mOptions.format); }

void CaptureStream::submitted(uint64_t key, const CapturedTransfer& transfer, std::vector<uint8_t>& out) {
    const uint64_t id = mNextId;
    mNextId += kRequestIdStep;
    // A key submitted again while still pending replaces the first id, and the earlier request's
    // completion can then no longer be matched to its submit.
    mPending[key] = id;
    appendRecord(out, makeRecord(transfer, id, false, mOptions));
}

void CaptureStream::completed(uint64_t key, const CapturedTransfer& transfer, std::vector<uint8_t>& out) {
    auto pending = mPending.find(key);
    // An unknown key gets its submit record now, timed by the transfer's submitNs, and the lookup
    // is repeated because submitted has just added the entry.
    if (pending == mPending.end()) {
        submitted(key, transfer, out);
        pending = mPending.find(key);
    }
    appendRecord(out, makeRecord(transfer, pending->second, true, mOptions));
    // Frees the key, so the caller may use it again for a later request, which then gets an id of
    // its own.
    mPending.erase(pending);
}

} // namespace txq7sim
