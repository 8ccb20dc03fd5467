// Tables only: the descriptors of the USB 2.0 standard and of the USB audio
// and MIDI class definitions that a MIDI device's dump holds, in the field
// names lsusb prints.
#include "formats/lsusb/LsusbLayouts.h"

namespace txq7sim {

namespace {

using P = FieldParse;

// The widths add up to 18 bytes, the size of a standard device descriptor. The order is the wire
// order, so a field moved here moves in the rebuilt bytes.
constexpr FieldSpec kDevice[] = {
    {"bLength", 1, P::Number}, {"bDescriptorType", 1, P::Number}, {"bcdUSB", 2, P::Bcd},
    {"bDeviceClass", 1, P::Number}, {"bDeviceSubClass", 1, P::Number}, {"bDeviceProtocol", 1, P::Number},
    {"bMaxPacketSize0", 1, P::Number}, {"idVendor", 2, P::Number}, {"idProduct", 2, P::Number},
    {"bcdDevice", 2, P::Bcd}, {"iManufacturer", 1, P::Number}, {"iProduct", 1, P::Number},
    {"iSerial", 1, P::Number}, {"bNumConfigurations", 1, P::Number},
};

// Nine bytes on the wire. MaxPower is printed in milliamps but stored in steps of 2 mA, so "100mA"
// stands for the byte 50.
constexpr FieldSpec kConfiguration[] = {
    {"bLength", 1, P::Number}, {"bDescriptorType", 1, P::Number}, {"wTotalLength", 2, P::Number},
    {"bNumInterfaces", 1, P::Number}, {"bConfigurationValue", 1, P::Number},
    {"iConfiguration", 1, P::Number}, {"bmAttributes", 1, P::Number}, {"MaxPower", 1, P::Power},
};

// Eight one-byte fields, all of them required.
constexpr FieldSpec kInterfaceAssociation[] = {
    {"bLength", 1, P::Number}, {"bDescriptorType", 1, P::Number}, {"bFirstInterface", 1, P::Number},
    {"bInterfaceCount", 1, P::Number}, {"bFunctionClass", 1, P::Number},
    {"bFunctionSubClass", 1, P::Number}, {"bFunctionProtocol", 1, P::Number}, {"iFunction", 1, P::Number},
};

// Nine bytes, with the same layout for every alternate setting.
constexpr FieldSpec kInterface[] = {
    {"bLength", 1, P::Number}, {"bDescriptorType", 1, P::Number}, {"bInterfaceNumber", 1, P::Number},
    {"bAlternateSetting", 1, P::Number}, {"bNumEndpoints", 1, P::Number},
    {"bInterfaceClass", 1, P::Number}, {"bInterfaceSubClass", 1, P::Number},
    {"bInterfaceProtocol", 1, P::Number}, {"iInterface", 1, P::Number},
};

// Audio-class endpoints carry bRefresh and bSynchAddress (9 bytes); others end at bInterval.
constexpr FieldSpec kEndpoint[] = {
    {"bLength", 1, P::Number}, {"bDescriptorType", 1, P::Number}, {"bEndpointAddress", 1, P::Number},
    {"bmAttributes", 1, P::Number}, {"wMaxPacketSize", 2, P::Number}, {"bInterval", 1, P::Number},
    {"bRefresh", 1, P::Number, nullptr, nullptr, true}, {"bSynchAddress", 1, P::Number, nullptr, nullptr, true},
};

// The three fields that open each class-specific descriptor. It is a macro because one constexpr
// array cannot be spliced into the initializer of another; it is undefined again below the tables
// that use it.
#define CLASS_HEAD {"bLength", 1, P::Number}, {"bDescriptorType", 1, P::Number}, {"bDescriptorSubtype", 1, P::Number}

// Eight fixed bytes, then one baInterfaceNr per interface counted by bInCollection: with one
// interface the length is 9, with two it is 10.
constexpr FieldSpec kAudioControlHeader[] = {
    CLASS_HEAD, {"bcdADC", 2, P::Bcd}, {"wTotalLength", 2, P::Number}, {"bInCollection", 1, P::Number},
    {"baInterfaceNr", 1, P::Number, "bInCollection"},
};

// Twelve bytes; wTerminalType and wChannelConfig are the two-byte fields.
constexpr FieldSpec kAudioControlInputTerminal[] = {
    CLASS_HEAD, {"bTerminalID", 1, P::Number}, {"wTerminalType", 2, P::Number},
    {"bAssocTerminal", 1, P::Number}, {"bNrChannels", 1, P::Number}, {"wChannelConfig", 2, P::Number},
    {"iChannelNames", 1, P::Number}, {"iTerminal", 1, P::Number},
};

// Nine bytes.
constexpr FieldSpec kAudioControlOutputTerminal[] = {
    CLASS_HEAD, {"bTerminalID", 1, P::Number}, {"wTerminalType", 2, P::Number},
    {"bAssocTerminal", 1, P::Number}, {"bSourceID", 1, P::Number}, {"iTerminal", 1, P::Number},
};

// Seven bytes. The version field is accepted under either of two names, separated by '|'; both
// fill the same two bytes.
constexpr FieldSpec kMidiHeader[] = {
    CLASS_HEAD, {"bcdADC|bcdMSC", 2, P::Bcd}, {"wTotalLength", 2, P::Number},
};

// Six bytes, with no repeated part.
constexpr FieldSpec kMidiInJack[] = {
    CLASS_HEAD, {"bJackType", 1, P::Number}, {"bJackID", 1, P::Number}, {"iJack", 1, P::Number},
};

// The two neighbouring fields with the same countField form one run, so the bytes alternate
// source, pin, source, pin rather than listing all sources first. The length is 7 plus 2 per input
// pin: 9 for one pin, 11 for two.
constexpr FieldSpec kMidiOutJack[] = {
    CLASS_HEAD, {"bJackType", 1, P::Number}, {"bJackID", 1, P::Number}, {"bNrInputPins", 1, P::Number},
    {"baSourceID", 1, P::Number, "bNrInputPins"}, {"BaSourcePin|baSourcePin", 1, P::Number, "bNrInputPins"},
    {"iJack", 1, P::Number},
};

// Besides the repeated source and pin pairs, bmElementCaps has width 0 here and takes its size
// from bElCapsSize, which must therefore stand before it. The length is 10 plus 2 per input pin
// plus bElCapsSize: one pin and one capability byte give 13.
constexpr FieldSpec kMidiElement[] = {
    CLASS_HEAD, {"bElementID", 1, P::Number}, {"bNrInputPins", 1, P::Number},
    {"baSourceID", 1, P::Number, "bNrInputPins"}, {"BaSourcePin|baSourcePin", 1, P::Number, "bNrInputPins"},
    {"bNrOutputPins", 1, P::Number}, {"bInTerminalLink", 1, P::Number}, {"bOutTerminalLink", 1, P::Number},
    {"bElCapsSize", 1, P::Number}, {"bmElementCaps", 0, P::Number, nullptr, "bElCapsSize"},
    {"iElement", 1, P::Number},
};

// Four fixed bytes and one jack ID per embedded jack, so two jacks make 6 bytes.
constexpr FieldSpec kMidiEndpoint[] = {
    CLASS_HEAD, {"bNumEmbMIDIJack", 1, P::Number}, {"baAssocJackID", 1, P::Number, "bNumEmbMIDIJack"},
};

constexpr FieldSpec kAudioStreamingGeneral[] = {
    CLASS_HEAD, {"bTerminalLink", 1, P::Number}, {"bDelay", 1, P::Number}, {"wFormatTag", 2, P::Number},
};

// Each sampling frequency takes three bytes. With one discrete rate the length is 8 + 3 = 11, with
// two it is 14.
constexpr FieldSpec kAudioStreamingFormatOne[] = {
    CLASS_HEAD, {"bFormatType", 1, P::Number}, {"bNrChannels", 1, P::Number},
    {"bSubframeSize", 1, P::Number}, {"bBitResolution", 1, P::Number}, {"bSamFreqType", 1, P::Number},
    {"tSamFreq", 3, P::Number, "bSamFreqType"},
};

constexpr FieldSpec kAudioStreamingEndpoint[] = {
    CLASS_HEAD, {"bmAttributes", 1, P::Number}, {"bLockDelayUnits", 1, P::Number}, {"wLockDelay", 2, P::Number},
};

#undef CLASS_HEAD

// Headings shared by several rows or kept beside them. They must match the printed text letter for
// letter, without the colon, because the lookups below compare whole strings.
constexpr const char* kAudioControl = "AudioControl Interface Descriptor";
constexpr const char* kMidiStreaming = "MIDIStreaming Interface Descriptor";
constexpr const char* kMidiStreamingEndpoint = "MIDIStreaming Endpoint Descriptor";
constexpr const char* kAudioStreaming = "AudioStreaming Interface Descriptor";
constexpr const char* kAudioStreamingEndpointBlock = "AudioStreaming Endpoint Descriptor";

// The lookups walk this table from the top and stop at the first match. Rows with the same heading
// must agree on whether they have a subtype, since blockHasSubtype looks only at the first of
// them. Subtype -1 matches whatever subtype the caller passes. Types 36 and 37 are 0x24 and 0x25,
// the class-specific interface and endpoint descriptors.
constexpr DescriptorLayout kLayouts[] = {
    {"Device Descriptor", 1, -1, "device descriptor", kDevice},
    {"Configuration Descriptor", 2, -1, "configuration descriptor", kConfiguration},
    {"Interface Association", 11, -1, "interface association descriptor", kInterfaceAssociation},
    {"Interface Descriptor", 4, -1, "interface descriptor", kInterface},
    {"Endpoint Descriptor", 5, -1, "endpoint descriptor", kEndpoint},
    {kAudioControl, 36, 1, "audio control header", kAudioControlHeader},
    {kAudioControl, 36, 2, "audio control input terminal", kAudioControlInputTerminal},
    {kAudioControl, 36, 3, "audio control output terminal", kAudioControlOutputTerminal},
    {kMidiStreaming, 36, 1, "MIDI streaming header", kMidiHeader},
    {kMidiStreaming, 36, 2, "MIDI IN jack", kMidiInJack},
    {kMidiStreaming, 36, 3, "MIDI OUT jack", kMidiOutJack},
    {kMidiStreaming, 36, 4, "MIDI element", kMidiElement},
    {kMidiStreamingEndpoint, 37, 1, "MIDI streaming endpoint", kMidiEndpoint},
    {kAudioStreaming, 36, 1, "audio streaming general descriptor", kAudioStreamingGeneral},
    {kAudioStreaming, 36, 2, "audio streaming format type descriptor", kAudioStreamingFormatOne},
    {kAudioStreamingEndpointBlock, 37, 1, "audio streaming endpoint", kAudioStreamingEndpoint},
};

} // namespace

// True says only that the heading is in the table; findLayout can still return null for the
// subtype of such a block.
bool isKnownBlock(std::string_view block) {
    for (const DescriptorLayout& layout : kLayouts) {
        if (block == layout.block) {
            return true;
        }
    }
    return false;
}

// False covers both a standard descriptor and a heading that is not in the table, so a caller that
// must tell them apart needs isKnownBlock as well.
bool blockHasSubtype(std::string_view block) {
    for (const DescriptorLayout& layout : kLayouts) {
        if (block == layout.block) {
            return layout.subtype >= 0;
        }
    }
    return false;
}

// The pointer refers to the static table and stays valid for the whole run. "MIDIStreaming
// Interface Descriptor" with subtype 3 gives the OUT jack, with subtype 5 null; "Interface
// Descriptor" gives its row for any subtype.
const DescriptorLayout* findLayout(std::string_view block, int subtype) {
    for (const DescriptorLayout& layout : kLayouts) {
        if (block == layout.block && (layout.subtype < 0 || layout.subtype == subtype)) {
            return &layout;
        }
    }
    return nullptr;
}

} // namespace txq7sim
