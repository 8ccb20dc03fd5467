/*
 * Reads captured transfers as rows of 4-byte USB-MIDI packets and derives totals per cable, totals
 * per direction and the first break in a cable's SysEx order. Each walk skips transfers that are
 * not successful bulk ones, and the SysEx check skips IN as well. A packet's high header nibble
 * selects the cable, its low nibble the byte count or the role. Nothing is kept between calls, so
 * the SysEx check needs a run's transfers in one span, in wire order.
 */
#include "report/WireCheck.h"

#include <array>
#include <cstdio>
#include <map>

namespace txq7sim {

namespace {

// MIDI bytes per Code Index Number.
constexpr uint8_t kCinMidiBytes[16] = {3, 3, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

bool isSuccessfulBulk(const CapturedTransfer& transfer) {
    return transfer.kind == TransferKind::Bulk && transfer.status == TransferStatus::Success;
}

// Other covers complete messages, including a SysEx that fits in one packet: what may not appear
// while its cable has a SysEx open.
enum class PacketRole : uint8_t { Other, SysExStart, SysExData, SysExEnd, RealTime };

// The Code Index Number alone does not settle the role, so the first MIDI byte decides the rest:
// 05 f7 ends a SysEx, while 05 f6 is a message of its own.
PacketRole roleOf(const uint8_t* pPacket) {
    uint8_t cin = pPacket[0] & 0x0F;
    uint8_t first = pPacket[1];
    switch (cin) {
    case 0x4:
        return first == 0xF0 ? PacketRole::SysExStart : PacketRole::SysExData;
    case 0x5:
        return first == 0xF7 ? PacketRole::SysExEnd : (first >= 0xF8 ? PacketRole::RealTime : PacketRole::Other);
    case 0x6:
    case 0x7:
        // A SysEx of one or two bytes starts and ends in one packet.
        return first == 0xF0 ? PacketRole::Other : PacketRole::SysExEnd;
    case 0xF:
        // A single-byte packet can carry SysEx data too: 0f 43 continues a SysEx, 0f f8 is
        // real-time.
        return first >= 0xF8 ? PacketRole::RealTime : first < 0x80 ? PacketRole::SysExData : PacketRole::Other;
    default:
        return PacketRole::Other;
    }
}

std::string where(size_t transfer, size_t offset, uint8_t cable) {
    return "transfer " + std::to_string(transfer) + ", byte " + std::to_string(offset) + ", cable " +
           std::to_string(cable);
}

} // namespace

uint32_t packetMidiBytes(uint8_t header) { return kCinMidiBytes[header & 0x0F]; }

std::string packetText(const std::array<uint8_t, 4>& packet) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", packet[0], packet[1], packet[2], packet[3]);
    return text;
}

std::vector<CableCounts> countCables(std::span<const CapturedTransfer> transfers) {
    std::map<uint32_t, CableCounts> cables;
    for (const CapturedTransfer& transfer : transfers) {
        if (!isSuccessfulBulk(transfer)) {
            continue;
        }
        // A tail shorter than a packet is left out: 10 bytes give packets at 0 and 4.
        for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
            uint8_t header = transfer.bytes[at];
            // The first packet of a cable creates its zeroed entry, and the map's key order makes
            // the result ascend by cable.
            CableCounts& counts = cables[header >> 4];
            counts.cable = header >> 4;
            (transfer.isIn() ? counts.packetsIn : counts.packetsOut) += 1;
            (transfer.isIn() ? counts.bytesIn : counts.bytesOut) += packetMidiBytes(header);
        }
    }
    std::vector<CableCounts> result;
    for (const auto& [cable, counts] : cables) {
        result.push_back(counts);
    }
    return result;
}

void countTransfers(std::span<const CapturedTransfer> transfers, uint64_t& out, uint64_t& in) {
    out = 0;
    in = 0;
    for (const CapturedTransfer& transfer : transfers) {
        if (isSuccessfulBulk(transfer)) {
            (transfer.isIn() ? in : out) += 1;
        }
    }
}

std::optional<std::string> firstInterleavedSysEx(std::span<const CapturedTransfer> transfers) {
    // The flags live outside the transfer loop because a SysEx may span transfers. A cable number
    // is four bits, so it stays within the 16 entries.
    std::array<bool, 16> open{};
    for (size_t index = 0; index < transfers.size(); ++index) {
        const CapturedTransfer& transfer = transfers[index];
        if (!isSuccessfulBulk(transfer) || transfer.isIn()) {
            continue;
        }
        for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
            uint8_t cable = transfer.bytes[at] >> 4;
            switch (roleOf(&transfer.bytes[at])) {
            case PacketRole::SysExStart:
                if (open[cable]) {
                    return "a SysEx starts inside another at " + where(index, at, cable);
                }
                open[cable] = true;
                break;
            case PacketRole::SysExData:
            case PacketRole::SysExEnd:
                if (!open[cable]) {
                    return "SysEx bytes with no SysEx open at " + where(index, at, cable);
                }
                // Data keeps the cable open and an end closes it: 04 f0 01 02 then 05 f7 00 00
                // leaves the flag false.
                open[cable] = roleOf(&transfer.bytes[at]) == PacketRole::SysExData;
                break;
            case PacketRole::RealTime:
                break;
            case PacketRole::Other:
                if (open[cable]) {
                    return "a message inside an open SysEx at " + where(index, at, cable);
                }
                break;
            }
        }
    }
    // A SysEx still open after the last transfer is not reported.
    return std::nullopt;
}

} // namespace txq7sim
