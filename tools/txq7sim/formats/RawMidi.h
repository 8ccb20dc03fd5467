// Inputs of MIDI bytes that are not songs: a raw MIDI byte stream for
// `play --raw`, and USB-MIDI event packets for `inject --packets`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace txq7sim {

// Splits a byte stream into the events an application would send: each
// status byte starts an event, a SysEx runs to its F7 (or the next status),
// real-time bytes are events of their own wherever they stand, and data
// bytes that follow a complete message (running status) form the next event.
// The driver parses the bytes itself; the split only decides which bytes
// travel together. Gives the offset where each event ends, so the events
// joined give back the stream (the last end is its size).
std::vector<uint32_t> splitMidiStream(std::span<const uint8_t> stream);

using UsbMidiPacket = std::array<uint8_t, 4>;

// One packet of 8 hex digits per line (spaces between digits allowed),
// `#` starts a comment, blank lines are skipped. At least one packet.
// A line may start with its time: `+5ms` after the line before it, or
// `@1.250s` (the `@` may be left out) since the start; units s, ms, us and
// ns. A line without one goes at the time of the line before (the first
// at 0). The times, one per packet, go to pTimesNs when it is given.
bool parsePacketFile(std::string_view text, std::vector<UsbMidiPacket>& packets, std::string& error,
                     std::vector<int64_t>* pTimesNs = nullptr);

// A transfer the device sends, at its time since the first.
struct TimedTransfer {
    int64_t atNs = 0;
    std::vector<uint8_t> bytes;
};

// The IN transfers the device sends the packets in: as many whole packets of
// one time as fit its maximum packet size, the last transfer of a time
// holding the rest. Without times (empty) all go at 0.
std::vector<TimedTransfer> packetTransfers(std::span<const UsbMidiPacket> packets, std::span<const int64_t> timesNs,
                                           uint32_t maxPacketBytes);

// The packets on cables at or above inCables, counted per cable: one line
// each, "3 packets on cable 5, which the device lacks (it has 2 IN cables)".
// The transfers are split into 4-byte packets; a rest of fewer is not one.
std::vector<std::string> missingCableWarnings(std::span<const TimedTransfer> transfers, uint32_t inCables);

} // namespace txq7sim
