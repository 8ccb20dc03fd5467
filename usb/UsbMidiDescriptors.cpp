#include "usb/UsbMidiDescriptors.h"

#include "midi/Limits.h"

ULONG usbDescriptorLengthAt(const UCHAR* pData, ULONG cbData, ULONG offset) {
    if (offset >= cbData || cbData - offset < kUsbDescriptorBytesMin) {
        return 0;
    }
    const ULONG length = pData[offset];
    if (length < kUsbDescriptorBytesMin || length > cbData - offset) {
        return 0;
    }
    return length;
}

bool isMidiStreamingInterface(const UCHAR* pDescriptor, ULONG cbDescriptor) {
    if (cbDescriptor < kUsbInterfaceDescriptorBytes) {
        return false;
    }
    const USB_INTERFACE_DESCRIPTOR* pInterface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(pDescriptor);
    return pInterface->bInterfaceClass == kUsbClassAudio &&
           pInterface->bInterfaceSubClass == kUsbAudioSubclassMidiStreaming;
}

void countMidiCables(const UCHAR* pData, ULONG cbData, ULONG* pNumInCables, ULONG* pNumOutCables) {
    NT_ASSERT(pNumInCables != nullptr && pNumOutCables != nullptr);
    if (pData == nullptr || cbData < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return;
    }
    const USB_CONFIGURATION_DESCRIPTOR* pConfig = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(pData);
    if (pConfig->bNumInterfaces == 0) {
        return;
    }

    // The endpoint address is carried across interface boundaries on
    // purpose: a class-specific endpoint descriptor counts for the direction
    // of the last audio-class endpoint seen anywhere before it (OUT when
    // none was), which is how devices with 7-byte endpoint descriptors end
    // up with their cables counted as OUT.
    bool inMidiStreaming = false;
    UCHAR lastEndpointAddress = 0;
    ULONG offset = pConfig->bLength;
    // Each step advances by at least kUsbDescriptorBytesMin, so the walk
    // ends within cbData / 2 steps.
    for (;;) {
        const ULONG length = usbDescriptorLengthAt(pData, cbData, offset);
        if (length == 0) {
            break;
        }
        const UCHAR* pDescriptor = pData + offset;
        switch (pDescriptor[1]) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            // Every interface descriptor, alternate settings included,
            // decides anew; one too short to name its class ends the MIDI
            // streaming interface before it.
            inMidiStreaming = isMidiStreamingInterface(pDescriptor, length);
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            if (inMidiStreaming && length == kUsbAudioEndpointDescriptorBytes) {
                lastEndpointAddress = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(pDescriptor)->bEndpointAddress;
            }
            break;
        case kUsbDescriptorTypeCsEndpoint:
            if (inMidiStreaming && length >= kUsbMidiCsEndpointBytesMin) {
                ULONG cables = pDescriptor[kUsbMidiCsEndpointNumEmbJackOffset];
                if (cables > kEndpointCablesMax) {
                    cables = kEndpointCablesMax;
                }
                if (USB_ENDPOINT_DIRECTION_IN(lastEndpointAddress)) {
                    *pNumInCables = cables;
                } else {
                    *pNumOutCables = cables;
                }
            }
            break;
        default:
            break;
        }
        offset += length;
    }
}
