// USBMidiAdapterBase: the per-device object, one for each started USB MIDI
// device, shared by everything else through a counted reference. It holds
// what the device is (descriptors, PDO, bulk pipes, cable counts), the
// sixteen stream arrays through which streams meet the device (a capture
// and a render array per port index 0 to 7), the six transfer slots, the
// counts of outstanding I/O and the subdevice reference names.
//
// A plain class: no base, no virtual operations. It lives in non-paged pool
// that is not zeroed, so every field that is read is first set by initBase,
// init or the port installation.
//
// The operations live in one file per concern:
//   USBMidiAdapterBase.cpp       initBase
//   USBMidiAdapterDiscovery.cpp  init, the descriptor reads, selectConfiguration,
//                                registerDeviceInterface, isDevice, the port tests
//   USBMidiAdapterLifetime.cpp   addRef, release, term, stop, allocSpareIrp,
//                                the I/O counts
//   USBMidiAdapterRegistry.cpp   the stream registry and input activation
//   USBMidiAdapterEngine.cpp     the transfer engine and on_MIDI_SEND_MSG
//
// Concurrency: mRefCount, mInPending, mOutBusy and mActiveStreams change
// only by interlocked operations, and every decision on them is taken on the
// value the operation returned. The adapter takes no lock of its own beyond
// those its arrays hold; stop clears the pipe handles first, which is what
// keeps completions on other processors from submitting anything new.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

#include "adapter/DeviceQuirks.h"
#include "midi/DmusStreamArray.h"
#include "midi/Limits.h"
#include "usb/UsbLimits.h"
#include "usb/UsbTransfer.h"

// Wide characters of one subdevice reference name buffer.
constexpr ULONG kSubdeviceNameChars = 64;

class USBMidiAdapterBase {
public:
    // ---- set-up (USBMidiAdapterBase.cpp, USBMidiAdapterDiscovery.cpp)

    // Reference count 1, a reference on the PDO (when there is one), pipes
    // zeroed, link name empty, counts 0, idle events, the six slots set up
    // for the PDO.
    void initBase(PDEVICE_OBJECT pPDO);

    // initBase, the stream arrays, then what the device tells: device and
    // configuration descriptors, cable counts, the configuration with its two
    // pipes, and the private device interface. Reports nothing: what it
    // learned is in the members. PASSIVE_LEVEL.
    void init(PDEVICE_OBJECT pPDO);

    // Selects the configuration: the first descriptor of each consecutively
    // numbered interface (at most kConfigInterfacesMax), and keeps the bulk
    // pipes of the MIDI streaming interfaces.
    void selectConfiguration();

    // Registers (does not enable) the GUID_UsbMidiInterface interface on the
    // PDO; STATUS_NO_SUCH_DEVICE without one.
    NTSTATUS registerDeviceInterface();

    // TRUE when idVendor and idProduct of the device descriptor are these.
    BOOLEAN isDevice(USHORT idVendor, USHORT idProduct);

    // TRUE when the device matches an entry of the table.
    BOOLEAN isDeviceInTable(const UsbDeviceId* pTable, ULONG entries);

    // TRUE when the port index has a cable in that direction and its pipe is
    // open.
    BOOLEAN hasCapturePort(ULONG port);
    BOOLEAN hasRenderPort(ULONG port);

    // ---- lifetime (USBMidiAdapterLifetime.cpp)

    ULONG addRef();
    void release();
    void term();
    void stop();
    bool allocSpareIrp();
    void addInPending();
    void dropInPending();
    void addOutBusy();
    void dropOutBusy();

    // ---- data (in this order)

    USB_DEVICE_DESCRIPTOR mDeviceDescriptor;
    PDEVICE_OBJECT mpPDO;
    USBD_PIPE_INFORMATION mInPipe;
    USBD_PIPE_INFORMATION mOutPipe;
    DmusStreamArray mCaptureArrays[kPortsMax];
    DmusStreamArray mRenderArrays[kPortsMax];
    ULONG mNumInCables;
    ULONG mNumOutCables;
    UsbTransfer mInTransfers[kInSlots];
    UsbTransfer mOutTransfers[kOutSlots];
    UNICODE_STRING mLinkName;
    volatile LONG mInPending;
    volatile LONG mOutBusy;
    KEVENT mInIdle;
    KEVENT mOutIdle;
    PIRP mpSpareIrp;
    volatile LONG mActiveStreams;
    volatile LONG mRefCount;
    UCHAR mTerminated;
    USB_CONFIGURATION_DESCRIPTOR mConfigDescriptor;
    UCHAR mConfigData[kConfigDataBytesMax];
    WCHAR mSubdeviceNames[kPortsMax][kSubdeviceNameChars];
    ULONG mCurrentPort;
    LONG mCableOffset;

private:
    // Discovery steps (USBMidiAdapterDiscovery.cpp).
    ULONG readConfigData();
    bool usableInterfaceDescriptor(const USB_INTERFACE_DESCRIPTOR* pInterface, ULONG cbHeld);
    ULONG listInterfaces(USBD_INTERFACE_LIST_ENTRY* pList);
    void keepMidiPipes(const USBD_INTERFACE_LIST_ENTRY* pList, ULONG entries);
};
