// The USB MIDI class codes the driver looks for in a configuration
// descriptor set, and the walk that counts the MIDI cables behind the bulk
// endpoints of its MIDI streaming interfaces.
//
// Descriptors are outside input: the walk steps by bLength, stops at a
// bLength below 2 or at a descriptor that reaches past the bytes held, and
// reads a field only when the descriptor is long enough to hold it.
#pragma once

#include "platform/Usb.h"

// Audio class (USB Device Class Definition for Audio Devices) and its MIDI
// streaming subclass (USB Device Class Definition for MIDI Devices).
constexpr UCHAR kUsbClassAudio = USB_DEVICE_CLASS_AUDIO;
constexpr UCHAR kUsbAudioSubclassAudioControl = 0x01;
constexpr UCHAR kUsbAudioSubclassAudioStreaming = 0x02;
constexpr UCHAR kUsbAudioSubclassMidiStreaming = 0x03;

// Class-specific descriptor types.
constexpr UCHAR kUsbDescriptorTypeCsInterface = 0x24;
constexpr UCHAR kUsbDescriptorTypeCsEndpoint = 0x25;

// Lengths: an audio-class endpoint descriptor carries bRefresh and
// bSynchAddress after the standard seven bytes; a class-specific MIDI
// endpoint descriptor holds bNumEmbMIDIJack at byte 3 and one jack ID at
// least.
constexpr UCHAR kUsbDescriptorBytesMin = 2;
constexpr UCHAR kUsbInterfaceDescriptorBytes = 9;
constexpr UCHAR kUsbAudioEndpointDescriptorBytes = 9;
constexpr UCHAR kUsbMidiCsEndpointBytesMin = 5;
constexpr ULONG kUsbMidiCsEndpointNumEmbJackOffset = 3;

// The length of the well-formed descriptor at offset in the first cbData
// bytes of pData, or 0 when none starts there (bLength below 2, or the
// descriptor reaches past cbData).
ULONG usbDescriptorLengthAt(const UCHAR* pData, ULONG cbData, ULONG offset);

// True for an interface descriptor of the MIDI streaming subclass of the
// audio class; false for one too short to tell.
bool isMidiStreamingInterface(const UCHAR* pDescriptor, ULONG cbDescriptor);

// Counts the embedded MIDI jacks (cables) of the bulk endpoints of the MIDI
// streaming interfaces in the first cbData bytes of a configuration
// descriptor set. Starts after the configuration descriptor (at its
// bLength) and only when it declares at least one interface. Each
// class-specific endpoint descriptor sets *pNumInCables when the last
// audio-class (9-byte) endpoint descriptor seen was IN, else *pNumOutCables;
// counts above kEndpointCablesMax become kEndpointCablesMax. Counts no descriptor touches
// keep their value.
void countMidiCables(const UCHAR* pData, ULONG cbData, ULONG* pNumInCables, ULONG* pNumOutCables);
