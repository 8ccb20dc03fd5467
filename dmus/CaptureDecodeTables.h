// The rules of the capture decoder as data: what a received USB-MIDI event
// packet becomes, chosen by its Code Index Number, and what a single MIDI byte
// means to the byte parser. DMusStream::drainInQueue and
// DMusStream::parseMidiByte each make one lookup here per packet or byte.
#pragma once

#include "platform/Kernel.h"
#include "midi/MidiPacket.h"

// What the decoder does with one packet.
enum class CinAction : UCHAR {
    Skip,       // reserved codes: the packet is dropped without a message
    SendPacket, // the packet's bytes become one event of cbEvent bytes
    ParseByte,  // one MIDI byte in byte 1, handed to the byte parser
};

// How a packet changes the decoder's "SysEx being received" flag before its
// event goes out.
enum class CinSysEx : UCHAR {
    Keep,  // not a SysEx packet
    Begin, // SysEx starts or continues: the flag is set
    End,   // SysEx ends with this packet: the flag is cleared
};

struct CinActionRule {
    CinAction action;
    UCHAR cbEvent;           // event size for SendPacket, 0 otherwise
    CinSysEx sysEx;          // effect on mInSysEx
    BOOLEAN groupFromByte1;  // usChannelGroup = byte 1 & 0x0F, else 0
};

// Indexed by the Code Index Number. Channel messages take their channel as the
// channel group; the system common and SysEx codes take the low nibble of
// whatever byte comes first, except the three-byte SysEx end, which uses 0.
inline constexpr CinActionRule kCinActionRules[16] = {
    /* 0 misc (reserved)      */ {CinAction::Skip, 0, CinSysEx::Keep, FALSE},
    /* 1 cable event (resvd.) */ {CinAction::Skip, 0, CinSysEx::Keep, FALSE},
    /* 2 two-byte common      */ {CinAction::SendPacket, 2, CinSysEx::Keep, TRUE},
    /* 3 three-byte common    */ {CinAction::SendPacket, 3, CinSysEx::Keep, TRUE},
    /* 4 SysEx start/continue */ {CinAction::SendPacket, 3, CinSysEx::Begin, TRUE},
    /* 5 single byte / end 1  */ {CinAction::ParseByte, 0, CinSysEx::Keep, FALSE},
    /* 6 SysEx end, 2 bytes   */ {CinAction::SendPacket, 2, CinSysEx::End, TRUE},
    /* 7 SysEx end, 3 bytes   */ {CinAction::SendPacket, 3, CinSysEx::End, FALSE},
    /* 8 note off             */ {CinAction::SendPacket, 3, CinSysEx::Keep, TRUE},
    /* 9 note on              */ {CinAction::SendPacket, 3, CinSysEx::Keep, TRUE},
    /* A poly key pressure    */ {CinAction::SendPacket, 3, CinSysEx::Keep, TRUE},
    /* B control change       */ {CinAction::SendPacket, 3, CinSysEx::Keep, TRUE},
    /* C program change       */ {CinAction::SendPacket, 2, CinSysEx::Keep, TRUE},
    /* D channel pressure     */ {CinAction::SendPacket, 2, CinSysEx::Keep, TRUE},
    /* E pitch bend           */ {CinAction::SendPacket, 3, CinSysEx::Keep, TRUE},
    /* F single byte          */ {CinAction::ParseByte, 0, CinSysEx::Keep, FALSE},
};

// The rule for a packet, by its first byte (cable number in the high nibble).
inline constexpr const CinActionRule& cinActionRule(UCHAR packetByte0) {
    return kCinActionRules[packetByte0 & 0x0F];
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
static_assert(cinActionRule(kCinSysExStart).sysEx == CinSysEx::Begin &&
                  cinActionRule(kCinSysExEnd2Bytes).sysEx == CinSysEx::End &&
                  cinActionRule(kCinSysExEnd3Bytes).sysEx == CinSysEx::End,
              "the SysEx codes the encoder sends open and close a SysEx here");
static_assert(cinActionRule(kCinSingleByte).action == CinAction::ParseByte &&
                  cinActionRule(kCinRealTime).action == CinAction::ParseByte,
              "single-byte codes go through the byte parser");
static_assert(cinActionRule(kCinCommon2Bytes).cbEvent == 2 && cinActionRule(kCinCommon3Bytes).cbEvent == 3,
              "system common sizes");
