// Turns the simulated bus's record of URBs into the transfers a capture file
// shows: descriptor reads as GET_DESCRIPTOR control transfers, bulk
// transfers as they were, outcomes mapped from the platform's status codes.
#pragma once

#include <span>
#include <vector>

#include "formats/CaptureFile.h"
#include "sim/usb/UrbRecord.h"

namespace txq7sim {

// Requests a capture cannot show as a USB transfer of their own (the
// configuration selection, other requests) are left out.
std::vector<CapturedTransfer> capturedTransfers(std::span<const sim::UrbRecord> urbs);

// The outcome of a completed URB, from its USBD status first (it is the more
// specific), then its NTSTATUS.
TransferStatus transferStatus(NTSTATUS status, USBD_STATUS usbdStatus);

} // namespace txq7sim
