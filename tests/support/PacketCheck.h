// A checker of single USB-MIDI event packets as an encoder produces them: the
// Code Index Number must match the bytes the packet carries, the bytes that
// the message does not fill must be 0, and the packet's kind must match its
// content. Header-only, so that the fuzz targets (which do not link the test
// library) share it with the tests.
#pragma once

#include "midi/MidiPacket.h"

namespace txq7test {

inline bool isData(uint8_t b) { return b < 0x80; }

// Null when the packet is well formed, else what is wrong with it.
inline const char* packetProblem(const uint8_t* p, PacketKind kind) {
    const uint8_t cin = p[0] & 0x0F;
    const uint8_t b1 = p[1], b2 = p[2], b3 = p[3];
    const bool realTime = kind == PacketKind::RealTime;
    switch (cin) {
    case 0x2:
        if ((b1 != 0xF1 && b1 != 0xF3) || !isData(b2) || b3 != 0) return "CIN 2 is F1 or F3 with one data byte";
        break;
    case 0x3:
        if (b1 != 0xF2 || !isData(b2) || !isData(b3)) return "CIN 3 is F2 with two data bytes";
        break;
    case 0x4:
        if (!(b1 == 0xF0 || isData(b1)) || !isData(b2) || !isData(b3)) return "CIN 4 carries F0 or data, then data";
        if ((b1 == 0xF0) != (kind == PacketKind::SysExStart)) return "CIN 4 with F0 is SysExStart, without is not";
        if (b1 != 0xF0 && kind != PacketKind::SysExContinue) return "CIN 4 without F0 is SysExContinue";
        return nullptr;
    case 0x5:
        if (b1 < 0xF4 || b1 > 0xF7 || b2 != 0 || b3 != 0) return "CIN 5 is one byte F4 to F7";
        if ((b1 == 0xF7) != (kind == PacketKind::SysExEnd)) return "a lone F7 ends a SysEx, nothing else does";
        return nullptr;
    case 0x6:
        if (!(b1 == 0xF0 || isData(b1)) || b2 != 0xF7 || b3 != 0) return "CIN 6 is F0 or data, then F7, then 0";
        if (kind != (b1 == 0xF0 ? PacketKind::Normal : PacketKind::SysExEnd)) return "CIN 6 kind";
        return nullptr;
    case 0x7:
        if (!(b1 == 0xF0 || isData(b1)) || !isData(b2) || b3 != 0xF7) return "CIN 7 is F0 or data, data, F7";
        if (kind != (b1 == 0xF0 ? PacketKind::Normal : PacketKind::SysExEnd)) return "CIN 7 kind";
        return nullptr;
    case 0x8: case 0x9: case 0xA: case 0xB: case 0xE:
        if ((b1 >> 4) != cin || !isData(b2) || !isData(b3)) return "CIN 8-B and E: status of that nibble, two data bytes";
        break;
    case 0xC: case 0xD:
        if ((b1 >> 4) != cin || !isData(b2) || b3 != 0) return "CIN C and D: status of that nibble, one data byte";
        break;
    case 0xF:
        if (b1 < 0xF8 || b2 != 0 || b3 != 0) return "CIN F is one real-time byte";
        if (!realTime) return "CIN F is RealTime";
        return nullptr;
    default:
        return "CIN never produced by the encoder";
    }
    if (kind != PacketKind::Normal) return "a complete message is Normal";
    return nullptr;
}

} // namespace txq7test
