/*
 * Counts, joins and prints MIDI messages. The counter and the assembler are state machines that
 * keep their state between calls, so a message may be split over several add() calls and one
 * object has to see the bytes of one stream in order. The assembler holds a SysEx back until it
 * ends, which is why flush() is needed after the last event to get one still open. The text
 * functions keep no state: formatMonitorLine puts time, port, cable and channel in front of what
 * describeMessage returns.
 */
#include "formats/MidiMessages.h"

#include <cstdio>

#include "formats/Smf.h"

namespace txq7sim {

namespace {

// Real-time bytes without a meaning carry no message.
bool isRealTimeMessage(uint8_t byte) { return byte >= 0xF8 && byte != 0xF9 && byte != 0xFD; }

// The data bytes of a system common message, by its status (F1 to F7); the
// undefined F4 and F5 and a stray F7 start nothing.
uint32_t commonDataBytes(uint8_t status) {
    // F6 does not get here from add(), which counts it itself. A result of 0 leaves no data
    // wanted, so data bytes that follow F4, F5 or a stray F7 are not counted.
    switch (status) {
    case 0xF1: case 0xF3: return 1;
    case 0xF2: return 2;
    default: return 0;
    }
}

} // namespace

// A message with data counts at its last data byte, so an incomplete one adds nothing. For 90 3C
// 64 3E 64, the 90 asks for two data bytes and 64 completes the first message; 3E finds nothing
// wanted, takes two again from the running status, and the last 64 makes the count 2.
void MessageCounter::add(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        // Handled before all else and without touching the other state, so a clock byte may stand
        // inside a SysEx or between two data bytes.
        if (byte >= 0xF8) {
            mMessages += isRealTimeMessage(byte) ? 1 : 0;
            continue;
        }
        if (mSysExOpen) {
            if (byte < 0x80) {
                continue;
            }
            ++mMessages; // ended by its F7 or cut off by another status
            mSysExOpen = false;
            // The F7 is used up here; another status byte goes on below and starts its own
            // message.
            if (byte == 0xF7) {
                continue;
            }
        }
        if (byte < 0x80) {
            if (mDataWanted == 0 && mRunningStatus != 0) {
                mDataWanted = channelDataBytes(mRunningStatus);
            }
            if (mDataWanted > 0 && --mDataWanted == 0) {
                ++mMessages;
            }
            continue;
        }
        mDataWanted = 0;
        if (byte < 0xF0) {
            mRunningStatus = byte;
            mDataWanted = channelDataBytes(byte);
            continue;
        }
        // System common and SysEx cancel running status, so data bytes after them count only once
        // a new channel status has come.
        mRunningStatus = 0;
        if (byte == 0xF0) {
            mSysExOpen = true;
        } else if (byte == 0xF6) {
            ++mMessages;
        } else {
            mDataWanted = commonDataBytes(byte);
        }
    }
}

void MessageAssembler::add(const CapturedEvent& event, std::vector<CapturedEvent>& out) {
    const std::vector<uint8_t>& bytes = event.bytes;
    for (size_t at = 0; at < bytes.size();) {
        if (!mOpen) {
            // Outside a SysEx only the byte at this position is tested, and the rest of the event
            // goes out in one piece: F7 90 3C 64 with a SysEx open gives the finished SysEx, then
            // 90 3C 64.
            if (bytes[at] != 0xF0) {
                CapturedEvent rest = event;
                rest.bytes.assign(bytes.begin() + at, bytes.end());
                out.push_back(std::move(rest));
                return;
            }
            mOpen = true;
            mSysEx = event;
            mSysEx.bytes = {0xF0};
            ++at;
            continue;
        }
        const uint8_t byte = bytes[at];
        if (byte >= 0xF8) {
            CapturedEvent realTime = event;
            realTime.bytes = {byte};
            out.push_back(std::move(realTime));
            ++at;
            continue;
        }
        if (byte >= 0x80 && byte != 0xF7) {
            // The position does not advance, but mOpen is now false, so the next pass takes the
            // branch above and the loop still ends.
            flush(out); // cut off; the status byte is looked at again
            continue;
        }
        mSysEx.bytes.push_back(byte);
        mSysEx.timeNs = event.timeNs;
        ++at;
        if (byte == 0xF7) {
            flush(out);
        }
    }
}

void MessageAssembler::flush(std::vector<CapturedEvent>& out) {
    if (mOpen) {
        out.push_back(std::move(mSysEx));
        // Resets the moved-from event, so nothing of it reaches the next SysEx.
        mSysEx = {};
        mOpen = false;
    }
}

bool isWholeSysEx(std::span<const uint8_t> bytes) {
    return bytes.size() >= 2 && bytes.front() == 0xF0 && bytes.back() == 0xF7;
}

} // namespace txq7sim

namespace txq7sim {

namespace {

std::string hexBytes(std::span<const uint8_t> bytes) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", b);
        text += byte;
    }
    return text;
}

std::string numbers(std::span<const uint8_t> bytes, size_t from) {
    std::string text;
    for (size_t n = from; n < bytes.size(); ++n) {
        text += " " + std::to_string(bytes[n]);
    }
    return text;
}

} // namespace

std::string describeMessage(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return "(empty)";
    }
    const uint8_t status = bytes[0];
    const bool sized3 = bytes.size() >= 3;
    // Channel statuses lose their channel bits here, so 0x93 lands on 0x90; system statuses need
    // all eight bits. A first byte below 0x80 ends in the default.
    switch (status >= 0xF0 ? status : status & 0xF0) {
    case 0x80:
        return "Note off" + numbers(bytes, 1);
    case 0x90:
        // A note on at velocity 0 is a note off, as every receiver reads it.
        return (sized3 && bytes[2] == 0 ? "Note on (off)" : "Note on") + numbers(bytes, 1);
    case 0xA0:
        return "Polyphonic aftertouch" + numbers(bytes, 1);
    case 0xB0:
        return "Control change" + numbers(bytes, 1);
    case 0xC0:
        return "Program change" + numbers(bytes, 1);
    case 0xD0:
        return "Channel aftertouch" + numbers(bytes, 1);
    case 0xE0:
        // The bytes 00 40 give 64 << 7 = 8192 and show as 0; 7F 7F give 16383 and show as 8191.
        if (sized3) {
            // 14 bits, LSB first, 8192 the centre: shown as the signed bend.
            return "Pitch bend " + std::to_string(int(bytes[1] | (bytes[2] << 7)) - 8192);
        }
        return "Pitch bend (incomplete)" + numbers(bytes, 1);
    case 0xF0:
        return "SysEx " + std::to_string(bytes.size()) + " bytes " + hexBytes(bytes) +
               (isWholeSysEx(bytes) ? "" : " (cut off)");
    case 0xF1:
        return "MTC quarter frame" + numbers(bytes, 1);
    case 0xF2:
        return sized3 ? "Song position " + std::to_string(bytes[1] | (bytes[2] << 7))
                      : "Song position (incomplete)" + numbers(bytes, 1);
    case 0xF3:
        return "Song select" + numbers(bytes, 1);
    case 0xF6:
        return "Tune request";
    case 0xF8:
        return "Clock";
    case 0xFA:
        return "Start";
    case 0xFB:
        return "Continue";
    case 0xFC:
        return "Stop";
    case 0xFE:
        return "Active sensing";
    case 0xFF:
        return "System reset";
    default:
        return "Unknown " + hexBytes(bytes);
    }
}

std::string formatMonitorLine(const CapturedEvent& message) {
    const bool channel = !message.bytes.empty() && message.bytes[0] >= 0x80 && message.bytes[0] < 0xF0;
    char head[96];
    // The temporary string behind c_str() lives until the call is over. The low four bits, 0 to
    // 15, show as channels 1 to 16.
    std::snprintf(head, sizeof head, "%13.6f  port %u  cable %u  ch %2s  ", double(message.timeNs) / 1e9, message.port,
                  message.cable, channel ? std::to_string((message.bytes[0] & 0x0F) + 1).c_str() : "-");
    return head + describeMessage(message.bytes);
}

} // namespace txq7sim
