// The rules of the capture decoder as data: what a received USB-MIDI event
// packet becomes, chosen by its Code Index Number, and what a single MIDI byte
// means to the byte parser. DMusStream::drainInQueue and
// DMusStream::parseMidiByte each make one lookup here per packet or byte.
#pragma once

#include "platform/Kernel.h"
#include "midi/MidiPacket.h"

// What the decoder does with one packet.
enum class CinAction : UCHAR {
    Skip,            // reserved codes: the packet is dropped without a message
    SendPacket,      // the packet's bytes become one event of cbEvent bytes
    SendSysExPacket, // likewise, and the packet opens, continues or ends a SysEx
    ParseByte,       // one MIDI byte in byte 1, handed to the byte parser
};

// Eight bytes, so that a lookup is one scaled load.
struct CinActionRule {
    CinAction action;
    UCHAR cbEvent;           // event size for SendPacket and SendSysExPacket, 0 otherwise
    UCHAR inSysExAfter;      // mInSysEx after a SysEx packet: 1 while it continues, 0 at its end
    UCHAR groupMask;         // usChannelGroup = byte 1 & groupMask: 0x0F, or 0 for group 0
    ULONG dataMask;          // the packet's bytes 1 to 3 (byte 1 lowest) that the event carries
};
static_assert(sizeof(CinActionRule) == 8, "one scaled load per lookup");

constexpr UCHAR kInSysEx = 1;    // a SysEx packet that opens or continues one
constexpr UCHAR kNotInSysEx = 0; // one that ends it, and every other code
constexpr UCHAR kGroupOfByte1 = 0x0F;
constexpr UCHAR kGroupZero = 0x00;

constexpr CinActionRule cinRule(CinAction action, UCHAR cbEvent, UCHAR inSysExAfter, UCHAR groupMask) {
    return {action, cbEvent, inSysExAfter, groupMask, cbEvent == 3 ? 0xFFFFFFu : cbEvent == 2 ? 0xFFFFu : 0u};
}

// Indexed by the Code Index Number. Channel messages take their channel as the
// channel group; the system common and SysEx codes take the low nibble of
// whatever byte comes first, except the three-byte SysEx end, which uses 0.
inline constexpr CinActionRule kCinActionRules[16] = {
    /* 0 misc (reserved)      */ cinRule(CinAction::Skip, 0, kNotInSysEx, kGroupZero),
    /* 1 cable event (resvd.) */ cinRule(CinAction::Skip, 0, kNotInSysEx, kGroupZero),
    /* 2 two-byte common      */ cinRule(CinAction::SendPacket, 2, kNotInSysEx, kGroupOfByte1),
    /* 3 three-byte common    */ cinRule(CinAction::SendPacket, 3, kNotInSysEx, kGroupOfByte1),
    /* 4 SysEx start/continue */ cinRule(CinAction::SendSysExPacket, 3, kInSysEx, kGroupOfByte1),
    /* 5 single byte / end 1  */ cinRule(CinAction::ParseByte, 0, kNotInSysEx, kGroupZero),
    /* 6 SysEx end, 2 bytes   */ cinRule(CinAction::SendSysExPacket, 2, kNotInSysEx, kGroupOfByte1),
    /* 7 SysEx end, 3 bytes   */ cinRule(CinAction::SendSysExPacket, 3, kNotInSysEx, kGroupZero),
    /* 8 note off             */ cinRule(CinAction::SendPacket, 3, kNotInSysEx, kGroupOfByte1),
    /* 9 note on              */ cinRule(CinAction::SendPacket, 3, kNotInSysEx, kGroupOfByte1),
    /* A poly key pressure    */ cinRule(CinAction::SendPacket, 3, kNotInSysEx, kGroupOfByte1),
    /* B control change       */ cinRule(CinAction::SendPacket, 3, kNotInSysEx, kGroupOfByte1),
    /* C program change       */ cinRule(CinAction::SendPacket, 2, kNotInSysEx, kGroupOfByte1),
    /* D channel pressure     */ cinRule(CinAction::SendPacket, 2, kNotInSysEx, kGroupOfByte1),
    /* E pitch bend           */ cinRule(CinAction::SendPacket, 3, kNotInSysEx, kGroupOfByte1),
    /* F single byte          */ cinRule(CinAction::ParseByte, 0, kNotInSysEx, kGroupZero),
};

// The same rules for every first byte of a packet, whatever cable its high
// nibble names, so the decoder's lookup is one load.
struct CinActionRulesByByte0 {
    CinActionRule rules[256];
};

constexpr CinActionRulesByByte0 cinActionRulesByByte0() {
    CinActionRulesByByte0 table{};
    for (ULONG b = 0; b < 256; ++b) {
        table.rules[b] = kCinActionRules[b & 0x0F];
    }
    return table;
}

inline constexpr CinActionRulesByByte0 kCinActionRulesByByte0 = cinActionRulesByByte0();

// The rule for a packet, by its first byte (cable number in the high nibble).
inline constexpr const CinActionRule& cinActionRule(UCHAR packetByte0) {
    return kCinActionRulesByByte0.rules[packetByte0];
}

// What a byte from F0 to FF means to the byte parser.
enum class SystemByteKind : UCHAR {
    SysExStart,        // F0
    CommonMessage,     // F1, F2, F3: assembled with their data bytes
    TuneRequest,       // F6: a whole message by itself
    CommonUndefined,   // F4, F5, and F7 outside a SysEx: dropped
    RealTime,          // F8, FA to FC, FE, FF: delivered at once, anywhere
    RealTimeUndefined, // F9, FD: dropped, no state changes
};

struct SystemByteRule {
    SystemByteKind kind;
    UCHAR messageBytes; // CommonMessage: length with the status byte (2 or 3)
};

// Indexed by the low nibble of a byte from F0 to FF.
inline constexpr SystemByteRule kSystemByteRules[16] = {
    /* F0 */ {SystemByteKind::SysExStart, 0},
    /* F1 */ {SystemByteKind::CommonMessage, 2},
    /* F2 */ {SystemByteKind::CommonMessage, 3},
    /* F3 */ {SystemByteKind::CommonMessage, 2},
    /* F4 */ {SystemByteKind::CommonUndefined, 0},
    /* F5 */ {SystemByteKind::CommonUndefined, 0},
    /* F6 */ {SystemByteKind::TuneRequest, 0},
    /* F7 */ {SystemByteKind::CommonUndefined, 0},
    /* F8 */ {SystemByteKind::RealTime, 0},
    /* F9 */ {SystemByteKind::RealTimeUndefined, 0},
    /* FA */ {SystemByteKind::RealTime, 0},
    /* FB */ {SystemByteKind::RealTime, 0},
    /* FC */ {SystemByteKind::RealTime, 0},
    /* FD */ {SystemByteKind::RealTimeUndefined, 0},
    /* FE */ {SystemByteKind::RealTime, 0},
    /* FF */ {SystemByteKind::RealTime, 0},
};

inline constexpr const SystemByteRule& systemByteRule(UCHAR statusByte) {
    return kSystemByteRules[statusByte & 0x0F];
}

// A real-time byte that the byte parser delivers (F9 and FD are dropped).
inline constexpr bool isDeliveredRealTime(UCHAR b) {
    return b >= 0xF8 && systemByteRule(b).kind == SystemByteKind::RealTime;
}

// Length of a channel message with its status byte (80 to EF): program change
// and channel pressure carry one data byte, the others two.
inline constexpr UCHAR kChannelMessageBytes[7] = {3, 3, 3, 3, 2, 2, 3};

inline constexpr UCHAR channelMessageBytes(UCHAR statusByte) {
    NT_ASSERT(statusByte >= 0x80 && statusByte < 0xF0);
    return kChannelMessageBytes[(statusByte >> 4) - 8];
}

static_assert(channelMessageBytes(0x80) == 3 && channelMessageBytes(0xC0) == 2 &&
                  channelMessageBytes(0xDF) == 2 && channelMessageBytes(0xEF) == 3,
              "channel message lengths by status");
static_assert(cinActionRule(0x19).cbEvent == 3 && cinActionRule(0x1C).cbEvent == 2,
              "the cable number does not change the rule");
static_assert(cinActionRule(kCinSysExStart).action == CinAction::SendSysExPacket &&
                  cinActionRule(kCinSysExStart).inSysExAfter == kInSysEx &&
                  cinActionRule(kCinSysExEnd2Bytes).action == CinAction::SendSysExPacket &&
                  cinActionRule(kCinSysExEnd2Bytes).inSysExAfter == kNotInSysEx &&
                  cinActionRule(kCinSysExEnd3Bytes).action == CinAction::SendSysExPacket &&
                  cinActionRule(kCinSysExEnd3Bytes).inSysExAfter == kNotInSysEx,
              "the SysEx codes the encoder sends open and close a SysEx here");
static_assert(cinActionRule(kCinSingleByte).action == CinAction::ParseByte &&
                  cinActionRule(kCinRealTime).action == CinAction::ParseByte,
              "single-byte codes go through the byte parser");
static_assert(cinActionRule(kCinCommon2Bytes).cbEvent == 2 && cinActionRule(kCinCommon3Bytes).cbEvent == 3,
              "system common sizes");
