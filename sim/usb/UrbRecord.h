// The record of every URB the simulated bus answered, in completion order,
// so tests assert on the wire and txq7sim writes a capture file.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"
#include "sim/usb/UsbFaultPlan.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

struct UrbRecord {
    uint64_t id = 0;             // the bus's number for the request, unique per device
    uint64_t submitted100ns = 0; // when the URB reached the bus
    uint64_t time100ns = 0;      // when it completed (or was refused)
    UsbRequestKind kind = UsbRequestKind::Other;
    uint8_t endpoint = 0;        // endpoint address; 0 for control requests
    bool in = false;             // data moved from the device to the host
    uint32_t requested = 0;      // TransferBufferLength asked for
    // A control request's setup packet as the bus sends it (a descriptor
    // read's GET_DESCRIPTOR, a configuration selection's SET_CONFIGURATION);
    // zeros for bulk transfers and for a URB too short to say.
    std::array<uint8_t, 8> setup{};
    std::vector<uint8_t> bytes;  // the data moved
    bool pended = false;         // returned STATUS_PENDING
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

// Where a bus hands its records as it makes them, for a run too long to
// keep them all: submitted() for each request that pends, when it reaches
// the bus, and completed() for every request once answered (one refused or
// answered at once comes only there). Called with the bus's lock held, in
// the order the bus saw things: a listener must not call into the bus.
class UrbListener {
public:
    virtual ~UrbListener() = default;
    virtual void submitted(const UrbRecord& record) = 0;
    virtual void completed(const UrbRecord& record) = 0;
};

} // namespace sim
