// What the soak reads off the wire: the packets of each cable on the bulk
// OUT endpoint up to the first transfer that did not succeed (its packets
// are lost, and so may be the order of what follows), and the MIDI bytes a
// loopback capture pin should give back for a cable's packets. A stalled
// transfer is no loss: its packets go again, first, after the pipe's reset;
// the wire is cut short only where output gave up past its resets, or where
// the last stall was never followed by a good transfer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "formats/CaptureFile.h"
#include "soak/ReferenceEncoder.h"

namespace txq7sim {

struct OutWire {
    std::map<uint8_t, std::vector<MidiPacket4>> cables; // by cable number, in wire order
    bool cutShort = false; // an OUT transfer failed: what follows it is not read
    size_t transfers = 0;  // successful OUT transfers read
};

OutWire readOutWire(std::span<const CapturedTransfer> transfers);

// The MIDI bytes of the packets in order, each message whole, when a
// decoder must give exactly those: every SysEx closed and nothing inside
// one, not even a real-time byte (which a decoder may hand over before the
// SysEx it interrupts). Empty otherwise.
std::optional<std::vector<uint8_t>> plainLoopbackBytes(std::span<const MidiPacket4> packets);

} // namespace txq7sim
