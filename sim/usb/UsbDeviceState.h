// Internal to the simulated bus: the records a UsbDevice keeps per pending
// request and per open pipe, and the parsed view of a configuration set.
#pragma once

#include "sim/usb/UsbDevice.h"

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

struct UsbDevice::Request {
    uint64_t id = 0;
    PIRP pIrp = nullptr;
    PURB pUrb = nullptr;
    UsbRequestKind kind = UsbRequestKind::Other;
    uint8_t endpoint = 0;
    Pipe* pPipe = nullptr;       // bulk only
    uint64_t submitted100ns = 0;
    uint32_t requested = 0;      // the TransferBufferLength asked for
    std::array<uint8_t, 8> setup{}; // control requests: the setup packet
    UsbFaultEffects effects;
    uint64_t actionId = 0;       // the scheduled completion, 0 when none
    bool pended = false;
    bool held = false;           // kept at the bus by a fault plan
    bool cancelled = false;      // completes with STATUS_CANCELLED when due
    bool cancelSeen = false;     // its cancel routine has run
    bool releaseRequested = false; // releaseHeld wants it, though it ignores its cancel
    std::vector<uint8_t> outBytes; // bulk OUT: what the device took
    // The result, set when the request is answered.
    NTSTATUS status = STATUS_PENDING;
};

struct UsbDevice::Pipe {
    USBD_PIPE_INFORMATION info{};
    uint8_t interfaceNumber = 0;
    bool midiStreaming = false; // its interface is audio class, MIDI streaming subclass
    bool live = true;
    bool halted = false;        // a transfer stalled: every one fails until a reset-pipe request
    std::deque<uint64_t> queue; // request ids, FIFO; the head is in service
    bool headScheduled = false;
};

// One interface descriptor (an alternate setting) of a configuration set
// and the endpoint descriptors that follow it.
struct UsbParsedInterface {
    const uint8_t* pDescriptor = nullptr;
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t numEndpoints = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<const uint8_t*> endpoints; // endpoint descriptors of 7 bytes or more
};

// One interface record of a configuration request, checked, with the
// request's own descriptor of that interface.
struct UsbSelectRecord {
    PUSBD_INTERFACE_INFORMATION pRecord = nullptr;
    const UsbParsedInterface* pDriverView = nullptr;
};

// Parses the first `bytes` bytes of a configuration set, stopping at the
// first descriptor that is shorter than 2 bytes or reaches past the end.
std::vector<UsbParsedInterface> parseUsbInterfaces(const uint8_t* pData, size_t bytes);

} // namespace sim
