// The encoder's rules that are tables: what each MIDI status byte does, and
// the packet that closes a System Exclusive message in each state. Both are
// constant data with one lookup each; tests walk them whole.
#pragma once

#include "platform/Kernel.h"
#include "midi/MidiPacket.h"

// What a status byte does to the encoder.
enum class StatusAction : UCHAR {
    ChannelMessage, // 80 to EF: becomes the running status and waits for its data bytes
    SysExBegin,     // F0: opens a SysEx
    CommonMessage,  // F1, F2, F3: waits for its data bytes; no running status
    SingleByte,     // F4, F5, F6: sent at once as a one-byte message
    SysExEnd,       // F7: closes a pending SysEx, dropped otherwise
    RealTime,       // F8 to FF: sent at once, changes no state
};

struct StatusRule {
    UCHAR firstStatus; // the lowest status byte the row covers (a channel row covers 16)
    StatusAction action;
    UCHAR dataBytes;   // data bytes the message needs, 0 when it waits for none
    UCHAR cin;         // CIN of the message's packet, 0 where the row sends none of its own
};

// Rows 0 to 6: channel messages by high nibble 8 to E; rows 7 to 22: F0 to FF.
inline constexpr StatusRule kStatusRules[] = {
    {0x80, StatusAction::ChannelMessage, 2, 0x8}, // note off
    {0x90, StatusAction::ChannelMessage, 2, 0x9}, // note on
    {0xA0, StatusAction::ChannelMessage, 2, 0xA}, // polyphonic key pressure
    {0xB0, StatusAction::ChannelMessage, 2, 0xB}, // control change
    {0xC0, StatusAction::ChannelMessage, 1, 0xC}, // program change
    {0xD0, StatusAction::ChannelMessage, 1, 0xD}, // channel pressure
    {0xE0, StatusAction::ChannelMessage, 2, 0xE}, // pitch bend
    {0xF0, StatusAction::SysExBegin, 2, 0},       // the first SysEx packet carries F0 and two data bytes
    {0xF1, StatusAction::CommonMessage, 1, kCinCommon2Bytes}, // MIDI time code quarter frame
    {0xF2, StatusAction::CommonMessage, 2, kCinCommon3Bytes}, // song position pointer
    {0xF3, StatusAction::CommonMessage, 1, kCinCommon2Bytes}, // song select
    {0xF4, StatusAction::SingleByte, 0, kCinSingleByte},      // undefined, sent all the same
    {0xF5, StatusAction::SingleByte, 0, kCinSingleByte},      // undefined, sent all the same
    {0xF6, StatusAction::SingleByte, 0, kCinSingleByte},      // tune request
    {0xF7, StatusAction::SysExEnd, 0, 0},
    {0xF8, StatusAction::RealTime, 0, kCinRealTime}, // timing clock
    {0xF9, StatusAction::RealTime, 0, kCinRealTime}, // undefined
    {0xFA, StatusAction::RealTime, 0, kCinRealTime}, // start
    {0xFB, StatusAction::RealTime, 0, kCinRealTime}, // continue
    {0xFC, StatusAction::RealTime, 0, kCinRealTime}, // stop
    {0xFD, StatusAction::RealTime, 0, kCinRealTime}, // undefined
    {0xFE, StatusAction::RealTime, 0, kCinRealTime}, // active sensing
    {0xFF, StatusAction::RealTime, 0, kCinRealTime}, // system reset
};
static_assert(ARRAYSIZE(kStatusRules) == 7 + 16, "seven channel nibbles and sixteen system bytes");

// The rule of a status byte (0x80 to 0xFF).
inline const StatusRule& statusRule(UCHAR status) {
    NT_ASSERT(status >= 0x80);
    const ULONG row = status < 0xF0 ? ULONG(status >> 4) - 8 : 7 + ULONG(status - 0xF0);
    return kStatusRules[row];
}

// Where a byte of a closing SysEx packet comes from.
enum class CloseByte : UCHAR { Zero, F0, F7, Data0, Data1 };

struct SysExCloseRule {
    ULONG sysExState; // 1: F0 seen, nothing sent yet; 2: SysExStart sent
    ULONG dataCount;  // data bytes collected for the packet in progress
    UCHAR cin;
    PacketKind kind;  // a SysEx that fits one packet is a Normal message
    CloseByte bytes[3];
};

// Any status byte other than a real-time one closes a pending SysEx, and the
// closing packet carries an F7 even when the status byte was not an F7.
inline constexpr SysExCloseRule kSysExCloseRules[] = {
    {1, 0, kCinSysExEnd2Bytes, PacketKind::Normal, {CloseByte::F0, CloseByte::F7, CloseByte::Zero}},
    {1, 1, kCinSysExEnd3Bytes, PacketKind::Normal, {CloseByte::F0, CloseByte::Data0, CloseByte::F7}},
    {2, 0, kCinSingleByte, PacketKind::SysExEnd, {CloseByte::F7, CloseByte::Zero, CloseByte::Zero}},
    {2, 1, kCinSysExEnd2Bytes, PacketKind::SysExEnd, {CloseByte::Data0, CloseByte::F7, CloseByte::Zero}},
    {2, 2, kCinSysExEnd3Bytes, PacketKind::SysExEnd, {CloseByte::Data0, CloseByte::Data1, CloseByte::F7}},
};

// The closing rule for a SysEx in state 1 (with 0 or 1 data bytes) or 2 (0 to 2).
inline const SysExCloseRule& sysExCloseRule(ULONG sysExState, ULONG dataCount) {
    NT_ASSERT((sysExState == 1 && dataCount <= 1) || (sysExState == 2 && dataCount <= 2));
    const SysExCloseRule& rule = kSysExCloseRules[(sysExState == 1 ? 0 : 2) + dataCount];
    NT_ASSERT(rule.sysExState == sysExState && rule.dataCount == dataCount);
    return rule;
}
