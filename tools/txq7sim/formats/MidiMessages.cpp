#include "formats/MidiMessages.h"

#include "formats/Smf.h"

namespace txq7sim {

namespace {

// Real-time bytes without a meaning carry no message.
bool isRealTimeMessage(uint8_t byte) { return byte >= 0xF8 && byte != 0xF9 && byte != 0xFD; }

// The data bytes of a system common message, by its status (F1 to F7); the
// undefined F4 and F5 and a stray F7 start nothing.
uint32_t commonDataBytes(uint8_t status) {
    switch (status) {
    case 0xF1: case 0xF3: return 1;
    case 0xF2: return 2;
    default: return 0;
    }
}

} // namespace

void MessageCounter::add(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) {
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
        mSysEx = {};
        mOpen = false;
    }
}

bool isWholeSysEx(std::span<const uint8_t> bytes) {
    return bytes.size() >= 2 && bytes.front() == 0xF0 && bytes.back() == 0xF7;
}

} // namespace txq7sim
