// What a run's transfers show on the wire: packets and MIDI bytes per cable
// for the report, and the check that no SysEx was interleaved with other
// messages on its cable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/CaptureFile.h"
#include "report/RunReport.h"

namespace txq7sim {

// The MIDI bytes a USB-MIDI event packet carries, by its Code Index Number
// (the reserved numbers 0 and 1 count as the three bytes they may hold).
uint32_t packetMidiBytes(uint8_t header);

// A USB-MIDI event packet as the reports print it: "09 90 3c 40".
std::string packetText(const std::array<uint8_t, 4>& packet);

// Per cable 0..15 that appears, packets and MIDI bytes of the successful bulk
// transfers (OUT as sent, IN as received); whole packets only.
std::vector<CableCounts> countCables(std::span<const CapturedTransfer> transfers);

// Successful bulk transfers each way, for the report.
void countTransfers(std::span<const CapturedTransfer> transfers, uint64_t& out, uint64_t& in);

// The first place on the bulk OUT endpoint where a cable with an open SysEx
// carries anything but its SysEx's bytes or a real-time byte, where a SysEx
// starts while another is open on its cable, or where SysEx bytes continue
// with none open; empty when the wire is clean.
std::optional<std::string> firstInterleavedSysEx(std::span<const CapturedTransfer> transfers);

} // namespace txq7sim
