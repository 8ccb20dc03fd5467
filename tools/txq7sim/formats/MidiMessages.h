// MIDI messages as an application sees them on each side of a run: the
// messages an application's bytes hold, counted, and the pieces a capture
// pin delivers (a SysEx comes in events of up to three bytes) joined into
// the messages an application reading the port gets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/CapturedEvents.h"

namespace txq7sim {

// Counts the messages in a byte stream that arrives in any number of pieces:
// channel messages (running status included), a SysEx from F0 to its F7 or
// to the status byte that cuts it off, system common messages and real-time
// bytes wherever they stand. Bytes that belong to no message (data without a
// status, F4, F5, F9, FD, an F7 without a SysEx) are not counted.
class MessageCounter {
public:
    void add(std::span<const uint8_t> bytes);
    // The messages so far, a SysEx still open counting as one.
    uint64_t messages() const { return mMessages + (mSysExOpen ? 1 : 0); }

private:
    uint64_t mMessages = 0;
    uint8_t mRunningStatus = 0;
    uint32_t mDataWanted = 0; // data bytes the message being read still needs
    bool mSysExOpen = false;
};

// Joins one port's delivered events into messages: an event that starts a
// SysEx opens it, the data bytes that follow in later events join it, and
// its F7 completes it; the whole message carries the time of its last piece
// (when an application has it) and the group of its first. Real-time bytes
// inside it come out as messages of their own, at once. A status byte other
// than F7 cuts the SysEx off: it comes out as it stands, without an F7, and
// the event goes on as usual. Every other event is one message as the driver
// delivered it.
class MessageAssembler {
public:
    void add(const CapturedEvent& event, std::vector<CapturedEvent>& out);
    // A SysEx still open comes out as it stands.
    void flush(std::vector<CapturedEvent>& out);

private:
    CapturedEvent mSysEx;
    bool mOpen = false;
};

// True for a SysEx from its F0 to its F7.
bool isWholeSysEx(std::span<const uint8_t> bytes);

} // namespace txq7sim

namespace txq7sim {

// One message as a MIDI monitor shows it, without a line end:
// "     0.500000  port 1  cable 0  ch  1  Note on 60 100". The time is in
// seconds from the run's start, the channel is "-" for a message that is not
// a channel message, and a SysEx shows its length and every byte.
std::string formatMonitorLine(const CapturedEvent& message);
// The message's words alone: "Note on 60 100", "Control change 7 90",
// "SysEx 6 bytes F0 7E 7F 09 01 F7", "Clock".
std::string describeMessage(std::span<const uint8_t> bytes);

} // namespace txq7sim
