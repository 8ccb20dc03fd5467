// The record of every URB the simulated bus answered, in completion order,
// so tests assert on the wire and txq7sim writes a capture file.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"
#include "sim/usb/UsbFaultPlan.h"

#include <cstdint>
#include <vector>

namespace sim {

struct UrbRecord {
    uint64_t submitted100ns = 0; // when the URB reached the bus
    uint64_t time100ns = 0;      // when it completed (or was refused)
    UsbRequestKind kind = UsbRequestKind::Other;
    uint8_t endpoint = 0;        // endpoint address; 0 for control requests
    bool in = false;             // data moved from the device to the host
    uint32_t requested = 0;      // TransferBufferLength asked for
    std::vector<uint8_t> bytes;  // the data moved
    bool pended = false;         // returned STATUS_PENDING
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

} // namespace sim
