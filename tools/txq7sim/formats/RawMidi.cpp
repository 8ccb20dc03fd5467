#include "formats/RawMidi.h"

#include <cctype>
#include <cstdio>

#include "ToolAssert.h"
#include "ToolLimits.h"
#include "formats/Smf.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

namespace {

// The data bytes a status byte's message carries; -1 for SysEx (until F7).
int messageDataBytes(uint8_t status) {
    if (status < 0xF0) {
        return int(channelDataBytes(status));
    }
    switch (status) {
    case 0xF0: return -1;
    case 0xF1: case 0xF3: return 1;
    case 0xF2: return 2;
    default: return 0; // F4-F7 and the real-time bytes stand alone
    }
}

} // namespace

std::vector<uint32_t> splitMidiStream(std::span<const uint8_t> stream) {
    TXQ7SIM_ASSERT(stream.size() <= UINT32_MAX);
    std::vector<uint32_t> ends;
    uint32_t begin = 0; // where the current event starts
    int wanted = 0;     // data bytes the current event still takes; -1 inside a SysEx
    uint8_t runningStatus = 0;
    auto finishAt = [&](uint32_t end) {
        if (end > begin) {
            ends.push_back(end);
            begin = end;
        }
    };
    for (uint32_t at = 0; at < stream.size(); ++at) {
        const uint8_t byte = stream[at];
        if (byte >= 0xF8) {
            // Real-time bytes may stand between the bytes of any message: the
            // message's bytes so far go first, and the rest follows after.
            finishAt(at);
            finishAt(at + 1);
            continue;
        }
        if (byte >= 0x80) {
            bool endsSysEx = byte == 0xF7 && wanted < 0;
            if (endsSysEx) {
                finishAt(at + 1);
                wanted = 0;
                continue;
            }
            finishAt(at);
            wanted = messageDataBytes(byte);
            runningStatus = byte < 0xF0 ? byte : 0;
        } else {
            if (wanted == 0) {
                finishAt(at);
                wanted = runningStatus != 0 ? int(channelDataBytes(runningStatus)) : 0;
            }
            if (wanted > 0) {
                --wanted;
            }
        }
        if (wanted == 0) {
            finishAt(at + 1);
        }
    }
    finishAt(uint32_t(stream.size()));
    return ends;
}

bool parsePacketFile(std::string_view text, std::vector<UsbMidiPacket>& packets, std::string& error) {
    packets.clear();
    uint32_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        line = line.substr(0, line.find('#'));
        std::string digits;
        for (char c : line) {
            if (c != ' ' && c != '\t' && c != '\r') {
                digits += c;
            }
        }
        if (digits.empty()) {
            continue;
        }
        UsbMidiPacket packet;
        bool ok = digits.size() == 8;
        for (size_t i = 0; ok && i < 4; ++i) {
            unsigned value = 0;
            ok = std::sscanf(digits.c_str() + 2 * i, "%2x", &value) == 1 &&
                 std::isxdigit(uint8_t(digits[2 * i])) && std::isxdigit(uint8_t(digits[2 * i + 1]));
            packet[i] = uint8_t(value);
        }
        if (!ok) {
            error = "line " + std::to_string(number) + ": " + sim::quotedInput(line) +
                    " is not a packet of 8 hex digits";
            return false;
        }
        if (packets.size() == kInjectPacketsMax) {
            error = "more than " + std::to_string(kInjectPacketsMax) + " packets";
            return false;
        }
        packets.push_back(packet);
    }
    if (packets.empty()) {
        error = "no packets";
        return false;
    }
    return true;
}

std::vector<std::vector<uint8_t>> packetTransfers(std::span<const UsbMidiPacket> packets, uint32_t maxPacketBytes) {
    TXQ7SIM_ASSERT(maxPacketBytes >= 4);
    size_t perTransfer = maxPacketBytes / 4;
    std::vector<std::vector<uint8_t>> transfers;
    for (size_t i = 0; i < packets.size(); i += perTransfer) {
        std::vector<uint8_t>& transfer = transfers.emplace_back();
        for (size_t k = i; k < packets.size() && k < i + perTransfer; ++k) {
            transfer.insert(transfer.end(), packets[k].begin(), packets[k].end());
        }
    }
    return transfers;
}

} // namespace txq7sim
