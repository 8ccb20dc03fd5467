/*
 * Builds packets byte by byte: put sorts each byte, passes data bytes to data, and calls
 * closeSysEx before a status byte below F8 resets the state. At most one of mRunning, mCommon and
 * mSysEx is non-zero, which lets them share mData and mHave.
 */
#include "soak/ReferenceEncoder.h"

namespace txq7sim {

void ReferenceEncoder::closeSysEx(std::vector<MidiPacket4>& out) {
    // F0 has not gone out yet, so the closing packet must carry it: F0 01 F7 becomes 07 f0 01 f7
    // on cable 0.
    if (mSysEx == 1) {
        out.push_back(mHave == 0 ? packet(0x6, 0xF0, 0xF7, 0) : packet(0x7, 0xF0, mData[0], 0xF7));
    } else if (mSysEx == 2) {
        switch (mHave) {
        case 0: out.push_back(packet(0x5, 0xF7, 0, 0)); break;
        case 1: out.push_back(packet(0x6, mData[0], 0xF7, 0)); break;
        default: out.push_back(packet(0x7, mData[0], mData[1], 0xF7)); break;
        }
    }
    mSysEx = 0;
}

void ReferenceEncoder::data(uint8_t b, std::vector<MidiPacket4>& out) {
    if (mRunning != 0) {
        mData[mHave++] = b;
        // mRunning outlives the packet, so 90 3c 40 3e 40 gives two packets, both with status 90.
        if (mHave == mNeed) {
            out.push_back(packet(uint8_t(mRunning >> 4), mRunning, mData[0], mNeed == 2 ? mData[1] : 0));
            mHave = 0;
        }
    } else if (mCommon != 0) {
        mData[mHave++] = b;
        if (mHave == mNeed) {
            out.push_back(mNeed == 1 ? packet(0x2, mCommon, mData[0], 0) : packet(0x3, mCommon, mData[0], mData[1]));
            mCommon = 0;
            mHave = 0;
        }
    } else if (mSysEx == 1) {
        mData[mHave++] = b;
        if (mHave == 2) {
            out.push_back(packet(0x4, 0xF0, mData[0], mData[1]));
            mSysEx = 2;
            mHave = 0;
        }
    } else if (mSysEx == 2) {
        mData[mHave++] = b;
        if (mHave == 3) {
            out.push_back(packet(0x4, mData[0], mData[1], mData[2]));
            mHave = 0;
        }
    }
    // Otherwise the byte belongs to nothing and is dropped.
}

void ReferenceEncoder::put(uint8_t b, std::vector<MidiPacket4>& out) {
    if (b < 0x80) {
        data(b, out);
        return;
    }
    // Returns before the reset below, so a real-time byte inside a message or SysEx leaves the
    // collected bytes untouched.
    if (b >= 0xF8) {
        out.push_back(packet(0xF, b, 0, 0));
        return;
    }
    closeSysEx(out);
    mRunning = 0;
    mCommon = 0;
    mHave = 0;
    if (b < 0xF0) {
        mRunning = b;
        mNeed = (b & 0xE0) == 0xC0 ? 1 : 2; // program change and channel pressure take one
    } else if (b == 0xF0) {
        mSysEx = 1;
    } else if (b == 0xF1 || b == 0xF3) {
        mCommon = b;
        mNeed = 1;
    } else if (b == 0xF2) {
        mCommon = b;
        mNeed = 2;
    } else if (b != 0xF7) {
        out.push_back(packet(0x5, b, 0, 0)); // F4, F5, F6
    }
    // F7 only closes the SysEx, if one was open.
}

} // namespace txq7sim
