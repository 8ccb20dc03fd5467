#include "soak/SoakWire.h"

#include "midi/Limits.h"
#include "report/WireCheck.h"

namespace txq7sim {

OutWire readOutWire(std::span<const CapturedTransfer> transfers) {
    OutWire wire;
    uint32_t stalls = 0; // stalled writes since the last good one
    for (const CapturedTransfer& transfer : transfers) {
        if (transfer.kind != TransferKind::Bulk || transfer.isIn()) {
            continue;
        }
        if (transfer.status == TransferStatus::Stalled) {
            // The driver resets the pipe and sends the refused bytes again
            // first, so the packets follow in the next good transfer; past
            // its resets it gives output up, and the wire ends there.
            if (++stalls > kStallResetsMax) {
                wire.cutShort = true;
                break;
            }
            continue;
        }
        if (transfer.status != TransferStatus::Success) {
            wire.cutShort = true;
            break;
        }
        stalls = 0;
        ++wire.transfers;
        for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
            const MidiPacket4 packet{transfer.bytes[at], transfer.bytes[at + 1], transfer.bytes[at + 2],
                                     transfer.bytes[at + 3]};
            wire.cables[uint8_t(packet[0] >> 4)].push_back(packet);
        }
    }
    // Refused bytes that never went again (output stopped before the
    // reset ended) are lost.
    wire.cutShort = wire.cutShort || stalls != 0;
    return wire;
}

std::optional<std::vector<uint8_t>> plainLoopbackBytes(std::span<const MidiPacket4> packets) {
    std::vector<uint8_t> bytes;
    bool open = false;
    for (const MidiPacket4& packet : packets) {
        const uint8_t cin = packet[0] & 0x0F;
        const bool sysExPiece = cin == 0x4 || ((cin == 0x5 || cin == 0x6 || cin == 0x7) && open);
        if (open && !sysExPiece) {
            return std::nullopt;
        }
        if (cin == 0x4) {
            open = true;
        } else if (sysExPiece) {
            open = false;
        }
        bytes.insert(bytes.end(), packet.begin() + 1, packet.begin() + 1 + packetMidiBytes(packet[0]));
    }
    if (open) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace txq7sim
