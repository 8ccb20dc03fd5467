// Configuration discovery: what the device offers (its device descriptor,
// the MIDI cables behind its bulk IN and OUT endpoints, the two pipes), the
// selection of its configuration and the registration of the private device
// interface. Runs once per adapter, at PASSIVE_LEVEL, before the adapter is
// shared; it takes no lock.
//
// The configuration descriptor set is outside input. The walk (usb/
// UsbMidiDescriptors.h) never reads past the bytes received; the library
// functions and the bus driver trust the wTotalLength inside mConfigData, so
// it is bounded to the bytes received before anything else reads it; and
// interface descriptors that the library hands back are used only when
// they are whole and inside those bytes.
#include "adapter/USBMidiAdapterBase.h"

#include "adapter/UsbMidiInterface.h"
#include "usb/UsbMidiDescriptors.h"
#include "usb/UsbRequests.h"

namespace {

// Any interface number, alternate setting, class, subclass or protocol.
constexpr LONG kAny = -1;

} // namespace

void USBMidiAdapterBase::init(PDEVICE_OBJECT pPDO) {
    initBase(pPDO);
    for (ULONG port = 0; port < kPortsMax; ++port) {
        mCaptureArrays[port].init(false);
        mRenderArrays[port].init(true);
    }
    mNumInCables = 0;
    mNumOutCables = 0;
    mConfigRequestUnbuilt = FALSE;
    mDescriptorsUnread = FALSE;
    if (mpPDO == nullptr) {
        return;
    }
    RtlZeroMemory(&mDeviceDescriptor, sizeof mDeviceDescriptor);
    NTSTATUS status;
    if (!USB::getDeviceDescriptor(mpPDO, &mDeviceDescriptor, &status)) {
        noteUnsentRead(status);
        return;
    }
    const ULONG received = readConfigData();
    if (received == 0) {
        return;
    }
    RtlCopyMemory(&mConfigDescriptor, mConfigData, sizeof mConfigDescriptor);
    countMidiCables(mConfigData, received, &mNumInCables, &mNumOutCables);
    selectConfiguration();
    registerDeviceInterface();
}

// A descriptor read that the driver could not even send (no IRP for it)
// says nothing of the device: unlike a device that does not answer, it
// must not pass for one without cables.
void USBMidiAdapterBase::noteUnsentRead(NTSTATUS status) {
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        mDescriptorsUnread = TRUE;
    }
}

// Reads the configuration descriptor set into mConfigData: 255 bytes first,
// then, when the set is longer, up to the 2048 it holds. Returns the bytes
// received, and leaves the wTotalLength inside mConfigData no greater.
ULONG USBMidiAdapterBase::readConfigData() {
    RtlZeroMemory(mConfigData, sizeof mConfigData);
    NTSTATUS status;
    ULONG received = USB::getConfigDescriptor(mpPDO, mConfigData, kConfigFirstReadBytes, &status);
    noteUnsentRead(status);
    if (received >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        RtlCopyMemory(&mConfigDescriptor, mConfigData, sizeof mConfigDescriptor);
        if (mConfigDescriptor.wTotalLength > received) {
            received = USB::getConfigDescriptor(mpPDO, mConfigData, kConfigDataBytesMax, &status);
            noteUnsentRead(status);
        }
        if (mConfigDescriptor.wTotalLength > kConfigDataBytesMax) {
            DbgPrint("MIDI: mConfigDescriptor.wTotalLength exceeds maximum\n");
        }
    }
    NT_ASSERT(received <= kConfigDataBytesMax);
    // What reads the set after this (the library functions, the bus driver)
    // trusts this field: it must not claim bytes that were never received.
    PUSB_CONFIGURATION_DESCRIPTOR pHeader = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mConfigData);
    if (pHeader->wTotalLength > received) {
        pHeader->wTotalLength = static_cast<USHORT>(received);
    }
    return received;
}

void USBMidiAdapterBase::selectConfiguration() {
    USBD_INTERFACE_LIST_ENTRY list[kConfigInterfacesMax + 1];
    RtlZeroMemory(list, sizeof list);
    const ULONG entries = listInterfaces(list);
    if (entries == 0) {
        return; // nothing to select
    }
    PURB pUrb = USBD_CreateConfigurationRequestEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mConfigData), list);
    if (pUrb == nullptr) {
        // Out of memory: the pipes stay closed, and the ports the cables
        // ask for could carry nothing (the port installation refuses them).
        mConfigRequestUnbuilt = TRUE;
        return;
    }
    if (NT_SUCCESS(USB::sendAndWait(pUrb, mpPDO))) {
        keepMidiPipes(list, entries);
    }
    ExFreePoolWithTag(pUrb, 0);
}

// Whether an interface descriptor the library returned may be read and
// edited: whole, and inside the cbHeld bytes of mConfigData.
bool USBMidiAdapterBase::usableInterfaceDescriptor(const USB_INTERFACE_DESCRIPTOR* pInterface, ULONG cbHeld) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(pInterface);
    if (p < mConfigData || p >= mConfigData + cbHeld) {
        return false;
    }
    const ULONG offset = static_cast<ULONG>(p - mConfigData);
    return usbDescriptorLengthAt(mConfigData, cbHeld, offset) >= kUsbInterfaceDescriptorBytes;
}

// Fills the list with the first descriptor of each consecutively numbered
// interface, from the first one found: a gap in the numbers, a descriptor
// that is not whole, or the eighth entry ends it. Applies the endpoint-count
// quirk on the way. Returns the entries filled.
ULONG USBMidiAdapterBase::listInterfaces(USBD_INTERFACE_LIST_ENTRY* pList) {
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mConfigData);
    const ULONG cbHeld = pConfig->wTotalLength; // bounded by readConfigData
    NT_ASSERT(cbHeld <= kConfigDataBytesMax);
    const bool quirk = isDeviceInTable(kEndpointCountQuirkDevices, ARRAYSIZE(kEndpointCountQuirkDevices)) != FALSE;

    ULONG entries = 0;
    PUSB_INTERFACE_DESCRIPTOR pInterface = USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, kAny, kAny, kAny, kAny, kAny);
    while (pInterface != nullptr && entries < kConfigInterfacesMax) {
        if (!usableInterfaceDescriptor(pInterface, cbHeld)) {
            break;
        }
        if (quirk && pInterface->bNumEndpoints == 2) {
            pInterface->bNumEndpoints = 1;
        }
        pList[entries].InterfaceDescriptor = pInterface;
        ++entries;
        pInterface = USBD_ParseConfigurationDescriptorEx(pConfig, pInterface, pInterface->bInterfaceNumber + 1, kAny,
                                                         kAny, kAny, kAny);
    }
    return entries;
}

// Copies the open pipes of the MIDI streaming interfaces the bus driver
// configured: IN into mInPipe, OUT into mOutPipe; a later pipe of the same
// direction replaces an earlier one.
//
// Only bulk pipes carry the USB-MIDI packets the transfer engine moves: an
// interrupt or isochronous endpoint inside the interface (a status or sync
// endpoint some devices add) is not kept, or it would replace the bulk one.
//
// A pipe whose packets cannot hold one USB-MIDI event packet is not kept:
// every read on it would be a transfer of no data that completes at once
// and is armed again at once, a completion storm at DISPATCH_LEVEL. The
// direction's ports then behave as if the pipe were absent.
void USBMidiAdapterBase::keepMidiPipes(const USBD_INTERFACE_LIST_ENTRY* pList, ULONG entries) {
    for (ULONG entry = 0; entry < entries; ++entry) {
        const PUSB_INTERFACE_DESCRIPTOR pInterface = pList[entry].InterfaceDescriptor;
        const PUSBD_INTERFACE_INFORMATION pInfo = pList[entry].Interface;
        if (pInterface->bNumEndpoints == 0 || pInterface->bInterfaceClass != kUsbClassAudio ||
            pInterface->bInterfaceSubClass != kUsbAudioSubclassMidiStreaming || pInfo == nullptr ||
            pInfo->NumberOfPipes != pInterface->bNumEndpoints) {
            continue;
        }
        for (ULONG pipe = 0; pipe < pInfo->NumberOfPipes; ++pipe) {
            const USBD_PIPE_INFORMATION& info = pInfo->Pipes[pipe];
            if (info.PipeHandle == nullptr || info.PipeType != UsbdPipeTypeBulk) {
                continue;
            }
            if (info.MaximumPacketSize < kMidiPacketBytes) {
                DbgPrint("USBMidiAdapterBase::keepMidiPipes - endpoint 0x%02x has MaximumPacketSize %u, not used\n",
                         unsigned(info.EndpointAddress), unsigned(info.MaximumPacketSize));
                continue;
            }
            if (USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress)) {
                mInPipe = info;
            } else {
                mOutPipe = info;
            }
        }
    }
}

NTSTATUS USBMidiAdapterBase::registerDeviceInterface() {
    if (mpPDO == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return IoRegisterDeviceInterface(mpPDO, &GUID_UsbMidiInterface, nullptr, &mLinkName);
}

BOOLEAN USBMidiAdapterBase::isDevice(USHORT idVendor, USHORT idProduct) {
    return mDeviceDescriptor.idVendor == idVendor && mDeviceDescriptor.idProduct == idProduct ? TRUE : FALSE;
}

BOOLEAN USBMidiAdapterBase::isDeviceInTable(const UsbDeviceId* pTable, ULONG entries) {
    for (ULONG entry = 0; entry < entries; ++entry) {
        if (isDevice(pTable[entry].idVendor, pTable[entry].idProduct)) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN USBMidiAdapterBase::hasCapturePort(ULONG port) {
    return port < mNumInCables && mInPipe.PipeHandle != nullptr ? TRUE : FALSE;
}

BOOLEAN USBMidiAdapterBase::hasRenderPort(ULONG port) {
    return port < mNumOutCables && mOutPipe.PipeHandle != nullptr ? TRUE : FALSE;
}
