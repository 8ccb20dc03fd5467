// The USB-MIDI event packet as the USB MIDI class definition lays it out, and
// the record in which an encoder hands each packet to its sink.
//
// Byte 0 holds the cable number in its high nibble and the Code Index Number
// (CIN) in its low nibble; bytes 1 to 3 hold the MIDI bytes, and those that
// the message does not fill are 0.
#pragma once

#include "platform/Kernel.h"
#include "midi/Limits.h"

class USBMidiAdapterBase;
class DMusStream;

// Code Index Numbers this driver sends and receives.
constexpr UCHAR kCinCommon2Bytes = 0x2;    // F1 or F3 with one data byte
constexpr UCHAR kCinCommon3Bytes = 0x3;    // F2 with two data bytes
constexpr UCHAR kCinSysExStart = 0x4;      // a SysEx that starts or continues, three bytes
constexpr UCHAR kCinSingleByte = 0x5;      // a one-byte system common message, or a SysEx end
constexpr UCHAR kCinSysExEnd2Bytes = 0x6;  // a SysEx ending with two bytes
constexpr UCHAR kCinSysExEnd3Bytes = 0x7;  // a SysEx ending with three bytes
constexpr UCHAR kCinRealTime = 0xF;        // one system real-time byte

// What a packet is to the output arbitration of its cable.
enum class PacketKind : ULONG {
    Normal = 0,        // a complete message, including a whole SysEx of at most three bytes
    SysExStart = 1,    // the first packet of a SysEx that continues
    SysExContinue = 2, // a middle packet of a SysEx
    SysExEnd = 3,      // the last packet of a SysEx that began with SysExStart
    RealTime = 4,      // one system real-time byte
};
static_assert(sizeof(PacketKind) == 4, "PacketKind is 32-bit");

// The record an encoder hands to its sink for every packet.
struct PtMidiMsgData {
    USBMidiAdapterBase* pUSBMidiAdapter; // the device's adapter; opaque to the encoder
    DMusStream* pDMusStream;             // the stream that owns the encoder
    UCHAR abPacket[kMidiPacketBytes];    // the packet
    LONG cbPacket;                       // packet size in bytes, always kMidiPacketBytes
    PacketKind kind;                     // kind of the packet
};
static_assert(sizeof(PtMidiMsgData) == 32, "x64 layout");
static_assert(offsetof(PtMidiMsgData, abPacket) == 16, "x64 layout");
static_assert(offsetof(PtMidiMsgData, cbPacket) == 20, "x64 layout");
static_assert(offsetof(PtMidiMsgData, kind) == 24, "x64 layout");

// Fields of a packet's first byte.
inline ULONG packetCable(UCHAR b0) { return ULONG(b0) >> 4; }
inline UCHAR packetCin(UCHAR b0) { return UCHAR(b0 & 0x0F); }
