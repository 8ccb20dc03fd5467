// A second, deliberately plain encoder from MIDI bytes to USB-MIDI event
// packets, written from the USB MIDI class definition's rules one byte at a
// time, so the soak can say what a render stream's packets must be without
// trusting the driver's encoder: running status, system common messages,
// SysEx in packets of three with the closing packet of one, two or three
// bytes (also when another status byte cuts it short), real-time bytes
// anywhere, data bytes with nothing to belong to dropped.
//
// Its whole state is a few bytes that compare equal exactly when the
// encoder would go on in the same way, so a search over possible histories
// can put equal states together.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <vector>

namespace txq7sim {

using MidiPacket4 = std::array<uint8_t, 4>;

class ReferenceEncoder {
public:
    explicit ReferenceEncoder(uint8_t cable = 0) : mCable(uint8_t(cable << 4)) {}

    // Takes one byte and appends the packets it completes (none, one, or two
    // when a status byte first closes a SysEx).
    void put(uint8_t b, std::vector<MidiPacket4>& out);

    // The stream leaves KSSTATE_RUN: a SysEx whose first packet went out is
    // closed, as another stream may have the cable next.
    void stop(std::vector<MidiPacket4>& out) {
        if (mSysEx == 2) {
            closeSysEx(out);
        }
    }

    // Bytes of the stream went back unsent: nothing in progress is kept, so
    // later bytes are not read as the rest of a message that never came.
    void forget() {
        mRunning = 0;
        mCommon = 0;
        mSysEx = 0;
        mNeed = 0;
        mHave = 0;
    }

    // Whether bytes taken wait in a packet not made yet: data of a channel
    // or common message, a SysEx's bytes since its last packet, or an F0 or
    // F1 to F3 with nothing after it. A channel status byte alone is held
    // too, which the state does not tell apart from running status.
    bool holdsPart() const { return mHave > 0 || mSysEx == 1 || mCommon != 0; }

    auto operator<=>(const ReferenceEncoder&) const = default;

private:
    void closeSysEx(std::vector<MidiPacket4>& out);
    void data(uint8_t b, std::vector<MidiPacket4>& out);
    MidiPacket4 packet(uint8_t cin, uint8_t b1, uint8_t b2, uint8_t b3) const {
        return {uint8_t(mCable | cin), b1, b2, b3};
    }

    uint8_t mCable;         // cable number in the high nibble
    uint8_t mRunning = 0;   // channel status in force, or 0
    uint8_t mCommon = 0;    // F1, F2 or F3 waiting for its data, or 0
    uint8_t mSysEx = 0;     // 0 none; 1 F0 taken, nothing sent; 2 first packet sent
    uint8_t mNeed = 0;      // data bytes the channel or common message needs
    uint8_t mHave = 0;      // data bytes collected for the message or SysEx packet
    std::array<uint8_t, 3> mData{};
};

} // namespace txq7sim
