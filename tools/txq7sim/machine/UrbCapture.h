// Turns the simulated bus's record of URBs into the transfers a capture file
// shows: descriptor reads as GET_DESCRIPTOR control transfers, the
// configuration selection as the SET_CONFIGURATION request it becomes, bulk
// transfers as they were, outcomes mapped from the platform's status codes.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "formats/CaptureFile.h"
#include "sim/usb/UrbRecord.h"

namespace txq7sim {

// Requests a capture cannot show as a USB transfer of their own (URB
// functions the bus does not serve) are left out.
std::optional<CapturedTransfer> capturedTransfer(const sim::UrbRecord& urb);
std::vector<CapturedTransfer> capturedTransfers(std::span<const sim::UrbRecord> urbs);

// The outcome of a completed URB, from its USBD status first (it is the more
// specific), then its NTSTATUS.
TransferStatus transferStatus(NTSTATUS status, USBD_STATUS usbdStatus);

} // namespace txq7sim
