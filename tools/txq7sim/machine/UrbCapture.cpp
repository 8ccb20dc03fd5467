/*
 * Translates the simulated bus's URB records one by one into capture-file transfers. Each record
 * gets its times converted, its outcome looked up in a status table and its endpoint and setup
 * data filled in by request kind. Kinds with no USB transfer of their own drop out, so the result
 * can be shorter than the input.
 */
#include "machine/UrbCapture.h"

namespace txq7sim {

namespace {

// The usbd flag keeps the two code spaces apart, so a number is compared only with entries of its
// own kind.
struct StatusMeaning {
    uint32_t code;
    bool usbd; // a USBD_STATUS, else an NTSTATUS
    TransferStatus status;
};

constexpr StatusMeaning kStatusMeanings[] = {
    {uint32_t(USBD_STATUS_CANCELED), true, TransferStatus::Cancelled},
    {uint32_t(USBD_STATUS_STALL_PID), true, TransferStatus::Stalled},
    {uint32_t(USBD_STATUS_DEVICE_GONE), true, TransferStatus::DeviceGone},
    {uint32_t(STATUS_CANCELLED), false, TransferStatus::Cancelled},
    {uint32_t(STATUS_NO_SUCH_DEVICE), false, TransferStatus::DeviceGone},
    {uint32_t(STATUS_DEVICE_NOT_CONNECTED), false, TransferStatus::DeviceGone},
};

} // namespace

TransferStatus transferStatus(NTSTATUS status, USBD_STATUS usbdStatus) {
    // The USBD codes are tried first, so a stall reported together with STATUS_CANCELLED is
    // Stalled. A USBD status not in the table leaves the choice to the NTSTATUS.
    for (bool usbd : {true, false}) {
        uint32_t code = usbd ? uint32_t(usbdStatus) : uint32_t(status);
        for (const StatusMeaning& meaning : kStatusMeanings) {
            if (meaning.usbd == usbd && meaning.code == code) {
                return meaning.status;
            }
        }
    }
    return status == STATUS_SUCCESS ? TransferStatus::Success : TransferStatus::Error;
}

std::optional<CapturedTransfer> capturedTransfer(const sim::UrbRecord& urb) {
    CapturedTransfer transfer;
    // Bus times count 100 ns units: 25 becomes 2500 ns.
    transfer.submitNs = int64_t(urb.submitted100ns * 100);
    transfer.completeNs = int64_t(urb.time100ns * 100);
    transfer.status = transferStatus(urb.status, urb.usbdStatus);
    transfer.requestedBytes = urb.requested;
    transfer.bytes = urb.bytes;
    switch (urb.kind) {
    case sim::UsbRequestKind::DeviceDescriptor:
    case sim::UsbRequestKind::ConfigDescriptor:
    case sim::UsbRequestKind::OtherDescriptor:
        transfer.kind = TransferKind::Control;
        transfer.endpoint = 0x80;
        transfer.setup = urb.setup;
        break;
    case sim::UsbRequestKind::SelectConfiguration:
    case sim::UsbRequestKind::ResetPipe:
        // SET_CONFIGURATION, CLEAR_FEATURE(ENDPOINT_HALT): host to device, no data stage.
        transfer.kind = TransferKind::Control;
        transfer.endpoint = 0x00;
        transfer.setup = urb.setup;
        break;
    case sim::UsbRequestKind::BulkIn:
    case sim::UsbRequestKind::BulkOut:
        transfer.kind = TransferKind::Bulk;
        // Bit 7 of a USB endpoint address marks the IN direction, so endpoint 2 becomes 0x82 for a
        // read and stays 0x02 for a write.
        transfer.endpoint = uint8_t(urb.endpoint | (urb.in ? 0x80 : 0x00));
        break;
    default:
        return std::nullopt;
    }
    return transfer;
}

std::vector<CapturedTransfer> capturedTransfers(std::span<const sim::UrbRecord> urbs) {
    std::vector<CapturedTransfer> transfers;
    for (const sim::UrbRecord& urb : urbs) {
        if (std::optional<CapturedTransfer> transfer = capturedTransfer(urb)) {
            transfers.push_back(std::move(*transfer));
        }
    }
    return transfers;
}

} // namespace txq7sim
