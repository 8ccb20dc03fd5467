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
bool parsePacketFile(std::string_view text, std::vector<UsbMidiPacket>& packets, std::string& error);

// The IN transfers the device sends the packets in: as many whole packets as
// fit its maximum packet size, the last transfer holding the rest.
std::vector<std::vector<uint8_t>> packetTransfers(std::span<const UsbMidiPacket> packets, uint32_t maxPacketBytes);

} // namespace txq7sim
