// What a loopback capture stream must have received, faults or none, worked
// out from what the bus records and checked link by link:
//   - the wire: the bulk IN reads, in the order the device answered them,
//     take the bytes the bulk OUT transfers looped back, in order, each
//     byte once; a read may skip the 1 to 3 bytes an odd-length fault
//     dropped, and its packets may carry cables moved up by a high-cable
//     fault, and nothing else. When nothing kept input from going on (no
//     read held at the bus, no unplug), every byte looped back before the
//     run settled was read;
//   - the driver: a capture stream open and running for the whole run
//     received exactly what its decoder makes of the whole packets of its
//     cable in the reads that succeeded, in the order they were submitted,
//     up to the reads delivered before the stream closed: not a packet
//     twice, none out of order, none missing. A read held at the bus holds
//     back every read behind it, so there any prefix cut at a read will do,
//     as it does for a stream that has no service group to ask for service.
//     On a port whose event allocator refused a capture stream an event,
//     the received events need only be a subsequence of those.
// Only packet sequences the decoder turns into events one by one, without
// state of its own (see decodePlainPackets), are compared; others give no
// verdict for that stream.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/portcls/CaptureSink.h"
#include "sim/usb/UrbRecord.h"

namespace txq7sim {

// One event as the decoder should deliver it.
struct ExpectedEvent {
    std::vector<uint8_t> bytes;
    uint16_t channelGroup = 0;

    bool operator==(const ExpectedEvent&) const = default;
};

// The events a capture decoder makes of these packets, in order, when each
// packet gives its event (or none) without the byte parser's state: channel
// and system common packets, SysEx packets, real-time bytes, an F7 ending a
// packet SysEx or standing alone, reserved codes. Null at the first packet that would need
// the byte parser (a single data or status byte other than those).
std::optional<std::vector<ExpectedEvent>> decodePlainPackets(std::span<const std::array<uint8_t, 4>> packets);

// The fault sites that fired, as the soak counts them.
using FaultHits = std::map<std::string, uint64_t>;

// The wire link: an error text when the IN reads answered up to settled100ns
// do not take the looped-back OUT bytes as described above.
std::optional<std::string> checkLoopbackWire(std::span<const sim::UrbRecord> urbs, const FaultHits& hits,
                                             uint64_t settled100ns);

struct CaptureStreamView {
    uint32_t port = 1;            // 1-based; its cable is port - 1
    uint64_t closeFrom100ns = 0;  // the stream's close began
    uint64_t closeTo100ns = 0;    // and was over
    bool allocatorRefused = false; // its port's allocator refused a capture stream an event
    // It has a service group to notify the port with; one without is drained
    // only when the port calls it of its own accord, so it may get any
    // prefix (nothing, in the simulation).
    bool notifies = true;
    std::vector<sim::CapturedEvent> received;
};

enum class CaptureVerdict : uint8_t { Match, Mismatch, NoVerdict };

struct CaptureCheck {
    CaptureVerdict verdict = CaptureVerdict::NoVerdict;
    std::string mismatch; // for Mismatch
};

// The driver link for one whole-run capture stream.
CaptureCheck checkCaptureStream(std::span<const sim::UrbRecord> urbs, const FaultHits& hits,
                                const CaptureStreamView& stream);

} // namespace txq7sim
