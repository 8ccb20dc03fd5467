/*
 * Turns raw MIDI bytes and packet text into what is sent. splitMidiStream stands alone and cuts a
 * byte stream into events by their end offsets. For packets the path is parsePacketFile, which
 * reads text lines into packets and times, then packetTransfers, which groups them into transfers,
 * and missingCableWarnings, which counts those on cables the device lacks. The two packet lists
 * have to stay parallel, one time per packet, unless no times are given at all.
 */
#include "formats/RawMidi.h"

#include <algorithm>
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

// One pass with a count of data bytes still wanted. 90 3C 64 3E 64 F8 gives the ends 3, 5 and 6:
// the first 64 brings the count to 0, 3E starts a new event by running status, and F8 stands
// alone.
std::vector<uint32_t> splitMidiStream(std::span<const uint8_t> stream) {
    // The offsets are 32 bits wide, so a longer stream could not be described.
    TXQ7SIM_ASSERT(stream.size() <= UINT32_MAX);
    std::vector<uint32_t> ends;
    uint32_t begin = 0; // where the current event starts
    int wanted = 0;     // data bytes the current event still takes; -1 inside a SysEx
    uint8_t runningStatus = 0;
    auto finishAt = [&](uint32_t end) {
        // Skips empty events, so the code below may ask for an end at a place where one was
        // already set.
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
            // The wanted count is left as it is, so the interrupted message goes on: 90 3C F8 64
            // gives the ends 2, 3 and 4.
            finishAt(at + 1);
            continue;
        }
        if (byte >= 0x80) {
            // An F7 with no SysEx open is not taken here; it goes on below, wants no data and
            // becomes an event of one byte.
            bool endsSysEx = byte == 0xF7 && wanted < 0;
            if (endsSysEx) {
                finishAt(at + 1);
                wanted = 0;
                continue;
            }
            // Whatever was still incomplete, a cut-off SysEx included, ends before the new status
            // byte.
            finishAt(at);
            wanted = messageDataBytes(byte);
            runningStatus = byte < 0xF0 ? byte : 0;
        } else {
            if (wanted == 0) {
                finishAt(at);
                // Without a running status the count stays 0, so each stray data byte becomes an
                // event of its own.
                wanted = runningStatus != 0 ? int(channelDataBytes(runningStatus)) : 0;
            }
            // Inside a SysEx the count is -1 and must stay there, since only a status byte ends
            // it.
            if (wanted > 0) {
                --wanted;
            }
        }
        if (wanted == 0) {
            finishAt(at + 1);
        }
    }
    // A message the stream leaves incomplete becomes the last event, so no bytes are lost.
    finishAt(uint32_t(stream.size()));
    return ends;
}

namespace {

struct TimeUnit {
    std::string_view name;
    int64_t ns;
};

constexpr TimeUnit kTimeUnits[] = {{"ns", 1}, {"us", 1000}, {"ms", 1'000'000}, {"s", 1'000'000'000}};

// Whether a line's first word is a time rather than hex digits: it has a
// sign or ends in a unit's s, which no hex digit is.
bool isTimeWord(std::string_view word) {
    return !word.empty() && (word[0] == '+' || word[0] == '@' || word.back() == 's');
}

// "+5ms", "@1.25s", "250us": the time in ns, relative or not.
bool parseTimeWord(std::string_view word, int64_t& ns, bool& relative) {
    relative = word[0] == '+';
    if (word[0] == '+' || word[0] == '@') {
        word.remove_prefix(1);
    }
    const TimeUnit* pUnit = nullptr;
    for (const TimeUnit& unit : kTimeUnits) {
        // "5ms" ends in "s" too, but the character before that "s" is no digit, so only "ms"
        // matches. The size test makes sure there is a character before the unit.
        if (word.size() > unit.name.size() && word.ends_with(unit.name) &&
            std::isdigit(uint8_t(word[word.size() - unit.name.size() - 1]))) {
            pUnit = &unit;
            break;
        }
    }
    if (pUnit == nullptr) {
        return false;
    }
    word.remove_suffix(pUnit->name.size());
    const size_t point = word.find('.');
    const std::string_view whole = word.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : word.substr(point + 1);
    auto digitsOnly = [](std::string_view digits) {
        return std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(uint8_t(c)) != 0; });
    };
    // These lengths also bound the arithmetic: 15 digits times 10^9 stays below 10^24, far within
    // 128 bits, so the limit can be tested before the value is narrowed to 64.
    if (whole.empty() || whole.size() > 15 || fraction.size() > 9 || !digitsOnly(whole) || !digitsOnly(fraction) ||
        (point != std::string_view::npos && fraction.empty())) {
        return false;
    }
    __int128 value = 0;
    for (char c : whole) {
        value = value * 10 + (c - '0');
    }
    value *= pUnit->ns;
    // What a fraction finer than a nanosecond adds is dropped.
    __int128 part = 0;
    __int128 divisor = 1;
    for (char c : fraction) {
        part = part * 10 + (c - '0');
        divisor *= 10;
    }
    // For "1.25s" part is 25 and divisor 100, which adds 250,000,000 ns to the 1,000,000,000 of
    // the whole seconds. For "1.5ns" the division gives 0.
    value += part * pUnit->ns / divisor;
    if (value > kSongNsMax) {
        return false;
    }
    ns = int64_t(value);
    return true;
}

// One line's packet digits, its time word taken off when it has one.
bool takeLineTime(std::string_view& line, int64_t previousNs, int64_t& lineNs, std::string& problem) {
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return true;
    }
    line.remove_prefix(begin);
    // A word that runs to the end of the line gives npos, which min turns into the line's length.
    const size_t end = std::min(line.find_first_of(" \t\r"), line.size());
    const std::string_view word = line.substr(0, end);
    if (!isTimeWord(word)) {
        return true;
    }
    int64_t ns = 0;
    bool relative = false;
    if (!parseTimeWord(word, ns, relative)) {
        problem = sim::quotedInput(word) + " is not a time (+5ms after the line before, or 1.250s from the start; " +
                  "units s, ms, us, ns; at most 24 hours)";
        return false;
    }
    if (relative) {
        // The sum can pass the limit although both parts are within it, hence the second test
        // below.
        ns += previousNs;
    } else if (ns < previousNs) {
        problem = sim::quotedInput(word) + " is earlier than the line before, at " + std::to_string(previousNs) + " ns";
        return false;
    }
    if (ns > kSongNsMax) {
        problem = "the packets run on past 24 hours";
        return false;
    }
    lineNs = ns;
    line.remove_prefix(end);
    return true;
}

} // namespace

// On failure packets and times keep what was read before the bad line, so the result is only
// usable when this returns true.
bool parsePacketFile(std::string_view text, std::vector<UsbMidiPacket>& packets, std::string& error,
                     std::vector<int64_t>* pTimesNs) {
    packets.clear();
    if (pTimesNs != nullptr) {
        pTimesNs->clear();
    }
    uint32_t number = 0;
    int64_t timeNs = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        line = line.substr(0, line.find('#'));
        std::string problem;
        // timeNs goes in by value as the previous time and by reference as the result, so it
        // carries over from line to line.
        if (!takeLineTime(line, timeNs, timeNs, problem)) {
            error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        std::string digits;
        for (char c : line) {
            if (c != ' ' && c != '\t' && c != '\r') {
                digits += c;
            }
        }
        // The time was taken already, so a line with only a time still moves the lines after it.
        if (digits.empty()) {
            continue;
        }
        UsbMidiPacket packet;
        bool ok = digits.size() == 8;
        for (size_t i = 0; ok && i < 4; ++i) {
            unsigned value = 0;
            // sscanf alone would take a sign, as in "+5", for part of a number; the isxdigit tests
            // demand two real hex digits.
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
        if (pTimesNs != nullptr) {
            pTimesNs->push_back(timeNs);
        }
    }
    if (packets.empty()) {
        error = "no packets";
        return false;
    }
    return true;
}

std::vector<TimedTransfer> packetTransfers(std::span<const UsbMidiPacket> packets, std::span<const int64_t> timesNs,
                                           uint32_t maxPacketBytes) {
    // With less than 4, perTransfer would be 0, which inTransfer never equals once a packet is in,
    // and transfers would grow without a limit.
    TXQ7SIM_ASSERT(maxPacketBytes >= 4);
    TXQ7SIM_ASSERT(timesNs.empty() || timesNs.size() == packets.size());
    // A maximum of 64 bytes gives 16 packets, so 20 packets of one time go out as transfers of 16
    // and 4.
    const size_t perTransfer = maxPacketBytes / 4;
    auto timeOf = [&](size_t n) { return timesNs.empty() ? int64_t(0) : timesNs[n]; };
    std::vector<TimedTransfer> transfers;
    size_t inTransfer = 0;
    for (size_t n = 0; n < packets.size(); ++n) {
        // The empty test has to come first, because back() needs a transfer to look at.
        if (transfers.empty() || inTransfer == perTransfer || timeOf(n) != transfers.back().atNs) {
            transfers.push_back({timeOf(n), {}});
            inTransfer = 0;
        }
        transfers.back().bytes.insert(transfers.back().bytes.end(), packets[n].begin(), packets[n].end());
        ++inTransfer;
    }
    return transfers;
}

std::vector<std::string> missingCableWarnings(std::span<const TimedTransfer> transfers, uint32_t inCables) {
    std::array<uint64_t, 16> perCable{};
    for (const TimedTransfer& transfer : transfers) {
        for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
            // The cable is the high half of a packet's first byte, so 0x59 counts for cable 5 and
            // the index stays within the 16 entries.
            ++perCable[transfer.bytes[at] >> 4];
        }
    }
    std::vector<std::string> warnings;
    // With 16 or more cables the loop does not run and there are no warnings.
    for (uint32_t cable = inCables; cable < perCable.size(); ++cable) {
        if (perCable[cable] != 0) {
            warnings.push_back(std::to_string(perCable[cable]) + (perCable[cable] == 1 ? " packet" : " packets") +
                               " on cable " + std::to_string(cable) + ", which the device lacks (it has " +
                               std::to_string(inCables) + (inCables == 1 ? " IN cable)" : " IN cables)"));
        }
    }
    return warnings;
}

} // namespace txq7sim
