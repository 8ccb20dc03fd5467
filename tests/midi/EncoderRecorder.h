// An encoder bound to a recording sink, for the encoder's tests: it keeps the
// packets the sink accepted and those it refused, and lets a test decide each
// offer. The recorder travels to the sink as the record's adapter pointer,
// which the encoder treats as opaque.
#pragma once

#include "midi/USBMidiEncoder.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace txq7test {

struct Packet {
    std::array<uint8_t, 4> bytes;
    PacketKind kind;
    bool operator==(const Packet&) const = default;
};

inline const char* kindName(PacketKind kind) {
    switch (kind) {
    case PacketKind::Normal: return "Normal";
    case PacketKind::SysExStart: return "SysExStart";
    case PacketKind::SysExContinue: return "SysExContinue";
    case PacketKind::SysExEnd: return "SysExEnd";
    case PacketKind::RealTime: return "RealTime";
    }
    return "?";
}

inline void PrintTo(const Packet& p, std::ostream* os) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02X %02X %02X %02X ", p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]);
    *os << text << kindName(p.kind);
}

// "90 3C 40" -> {0x90, 0x3C, 0x40}
inline std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

class EncoderRecorder {
public:
    explicit EncoderRecorder(ULONG cable = 0) {
        encoder.init(reinterpret_cast<USBMidiAdapterBase*>(this), nullptr, &sink, cable);
    }
    EncoderRecorder(const EncoderRecorder&) = delete;
    EncoderRecorder& operator=(const EncoderRecorder&) = delete;

    ULONG encode(const std::vector<uint8_t>& bytes) { return encoder.encode(bytes.data(), ULONG(bytes.size())); }

    USBMidiEncoder encoder{};
    std::vector<Packet> accepted;
    std::vector<Packet> refused;
    // Decides each offered packet; empty means accept everything.
    std::function<bool(const Packet&)> accept;

private:
    static bool sink(PtMidiMsgData* pMsg) {
        auto* self = reinterpret_cast<EncoderRecorder*>(pMsg->pUSBMidiAdapter);
        Packet packet{{pMsg->abPacket[0], pMsg->abPacket[1], pMsg->abPacket[2], pMsg->abPacket[3]}, pMsg->kind};
        if (pMsg->cbPacket != 4 || pMsg->pDMusStream != nullptr) {
            packet.bytes = {0xEE, 0xEE, 0xEE, 0xEE}; // a broken record shows up as a wrong packet
        }
        if (self->accept && !self->accept(packet)) {
            self->refused.push_back(packet);
            return false;
        }
        self->accepted.push_back(packet);
        return true;
    }
};

} // namespace txq7test
