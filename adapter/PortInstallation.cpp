#include "adapter/PortInstallation.h"

#include "adapter/DeviceQuirks.h"
#include "adapter/USBMidiAdapterBase.h"
#include "adapter/UsbMidiInterface.h"
#include "dmus/DMusMiniport.h"
#include "midi/Limits.h"

namespace {

// Byte lengths of the counted strings over the name buffer and the number.
constexpr USHORT kNameMaxBytes = 63;
constexpr USHORT kNumberMaxBytes = 31;
constexpr ULONG kNumberChars = 16;
static_assert(kNameMaxBytes < kSubdeviceNameChars * sizeof(WCHAR), "the name stays zero-terminated");
static_assert(kNumberMaxBytes < kNumberChars * sizeof(WCHAR), "the number fits its buffer");

const WCHAR kSubdeviceNamePrefix[] = TXQ7_W("CORVELLAN_TXQ7");

// "CORVELLAN_TXQ7" and the port number, zero-terminated, in the port's
// buffer of the adapter.
void buildSubdeviceName(USBMidiAdapterBase* pAdapter, ULONG port) {
    WCHAR* pBuffer = pAdapter->mSubdeviceNames[port];
    RtlZeroMemory(pBuffer, kSubdeviceNameChars * sizeof(WCHAR));
    UNICODE_STRING name;
    name.Buffer = pBuffer;
    name.Length = 0;
    name.MaximumLength = kNameMaxBytes;
    RtlAppendUnicodeToString(&name, kSubdeviceNamePrefix);
    WCHAR digits[kNumberChars];
    RtlZeroMemory(digits, sizeof(digits));
    UNICODE_STRING number;
    number.Buffer = digits;
    number.Length = 0;
    number.MaximumLength = kNumberMaxBytes;
    RtlIntegerToUnicodeString(port + 1, 10, &number);
    RtlAppendUnicodeStringToString(&name, &number);
}

// The driver's own miniports answer GUID_UsbMidiInterface with themselves.
DMusMiniport* ownMiniport(PUNKNOWN pUnknown) {
    PVOID pOwn = nullptr;
    if (!NT_SUCCESS(pUnknown->QueryInterface(GUID_UsbMidiInterface, &pOwn)) || pOwn == nullptr) {
        return nullptr;
    }
    static_cast<PUNKNOWN>(pOwn)->Release();
    return static_cast<DMusMiniport*>(static_cast<IMiniportDMus*>(pOwn));
}

// Whether an allocation of the device's set-up left a port to be installed
// unable to carry data each way its filter will claim: a render port whose
// queue could not be allocated would drop all it is given, and without the
// configuration request no pipe opened, so every port would get the filter
// of both directions and move nothing. Such a start fails (the log says
// which port and why) rather than report a device that takes MIDI and
// moves none.
bool portsCanCarryData(USBMidiAdapterBase* pAdapter, ULONG ports) {
    for (ULONG port = 0; port < ports; ++port) {
        const BOOLEAN render = pAdapter->hasRenderPort(port);
        if (!render && !pAdapter->hasCapturePort(port) && pAdapter->mConfigRequestUnbuilt) {
            DbgPrint("createUSBMidiAdapter - port %u has no open pipe, the start fails\n", unsigned(port + 1));
            return false;
        }
        if (render && pAdapter->mRenderArrays[port].mpOutQ == nullptr) {
            DbgPrint("createUSBMidiAdapter - port %u has no render queue, the start fails\n", unsigned(port + 1));
            return false;
        }
    }
    return true;
}

// The number of ports, of the first `ports`, that can move data at least
// one way. A port without a usable pipe of either direction (its cables
// claimed on an endpoint that is absent or whose packets hold no event)
// would still show pins that take MIDI and never send it, and capture pins
// that never receive; it is not installed. Each direction's usable ports
// are the first ones up to its cable count, so those that can move nothing
// are always the last: the ports kept keep their numbers.
ULONG portsWithData(USBMidiAdapterBase* pAdapter, ULONG ports) {
    while (ports > 0 && !pAdapter->hasRenderPort(ports - 1) && !pAdapter->hasCapturePort(ports - 1)) {
        --ports;
    }
    return ports;
}

} // namespace

USBMidiAdapterBase** adapterSlot(PDEVICE_OBJECT pDeviceObject) {
    return reinterpret_cast<USBMidiAdapterBase**>(static_cast<UCHAR*>(pDeviceObject->DeviceExtension) +
                                                  PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// The miniport is held by a reference of this function's own from the
// factory to the end: a miniport starts with count 0, and the port's Init
// takes and, when the miniport's Init fails, gives back a reference, which
// would otherwise destroy it under our feet.
NTSTATUS installMidiPort(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PWSTR pName, REFCLSID portClassId,
                         PFNCREATEMINIPORT pCreateMiniport, PUNKNOWN* ppUnknownMiniport, PUNKNOWN pUnknownAdapter,
                         USBMidiAdapterBase* pAdapter) {
    *ppUnknownMiniport = nullptr;
    PPORT pPort = nullptr;
    NTSTATUS status = PcNewPort(&pPort, portClassId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN pCreated = nullptr;
    PUNKNOWN pMiniport = nullptr;
    status = pCreateMiniport(&pCreated, pAdapter);
    if (NT_SUCCESS(status) && pCreated == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = pCreated->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&pMiniport));
    }
    BOOLEAN initialised = FALSE;
    if (NT_SUCCESS(status) && pMiniport != nullptr) {
        status = pPort->Init(pDeviceObject, pIrp, pMiniport, pUnknownAdapter, nullptr);
        initialised = NT_SUCCESS(status);
    }
    if (initialised) {
        status = PcRegisterSubdevice(pDeviceObject, pName, pPort);
    }
    if (initialised && !NT_SUCCESS(status)) {
        // Unregistered, the port and miniport would hold each other for
        // ever: the miniport lets go of the port, and the port's last
        // Release below then lets go of the miniport.
        DMusMiniport* pOwn = ownMiniport(pMiniport);
        if (pOwn != nullptr) {
            pOwn->disconnectPort();
        }
    }
    if (NT_SUCCESS(status)) {
        *ppUnknownMiniport = pMiniport;
    }
    pPort->Release();
    if (pMiniport != nullptr) {
        pMiniport->Release();
    }
    return status;
}

USBMidiAdapterBase* createUSBMidiAdapter(PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pPhysicalDeviceObject,
                                         PIRP pIrp) {
    auto* pAdapter = static_cast<USBMidiAdapterBase*>(
        ExAllocatePoolWithTag(kDriverPoolType, sizeof(USBMidiAdapterBase), kDriverPoolTag));
    if (pAdapter == nullptr) {
        return nullptr;
    }
    // The slot is empty here: STOP and REMOVE give its reference back and
    // clear it.
    NT_ASSERT(*adapterSlot(pDeviceObject) == nullptr);
    *adapterSlot(pDeviceObject) = pAdapter;
    pAdapter->init(pPhysicalDeviceObject);
    pAdapter->addRef();
    if (pAdapter->mDescriptorsUnread) {
        DbgPrint("createUSBMidiAdapter - the device's descriptors could not be read for want of memory, the start fails\n");
        pAdapter->release();
        return nullptr;
    }
    ULONG ports = pAdapter->mNumInCables > pAdapter->mNumOutCables ? pAdapter->mNumInCables : pAdapter->mNumOutCables;
    // The name buffers and stream arrays are there for eight ports; a device
    // that claims more cables gets the first eight.
    if (ports > kPortsMax) {
        ports = kPortsMax;
    }
    if (!portsCanCarryData(pAdapter, ports)) {
        pAdapter->release();
        return nullptr;
    }
    const ULONG claimed = ports;
    ports = portsWithData(pAdapter, claimed);
    if (ports < claimed) {
        DbgPrint("createUSBMidiAdapter - %u of %u ports have no usable pipe either way, from port %u on not installed\n",
                 unsigned(claimed - ports), unsigned(claimed), unsigned(ports + 1));
    }
    if (claimed != 0 && ports == 0) {
        DbgPrint("createUSBMidiAdapter - no port can move data, the start fails\n");
        pAdapter->release();
        return nullptr;
    }
    const BOOLEAN cableOffsetQuirk =
        pAdapter->isDeviceInTable(kCableOffsetQuirkDevices, ARRAYSIZE(kCableOffsetQuirkDevices));
    for (pAdapter->mCurrentPort = 0; pAdapter->mCurrentPort < ports; ++pAdapter->mCurrentPort) {
        const ULONG port = pAdapter->mCurrentPort;
        buildSubdeviceName(pAdapter, port);
        pAdapter->mCableOffset = cableOffsetQuirk ? 1 : 0;
        PUNKNOWN pUnknownMiniport = nullptr;
        const NTSTATUS status =
            installMidiPort(pDeviceObject, pIrp, pAdapter->mSubdeviceNames[port], CLSID_PortDMus,
                            &DMusMiniport::create, &pUnknownMiniport, nullptr, pAdapter);
        // A port that is missing would leave the device half there, and a
        // miniport destroyed on the way has stopped the adapter for every
        // port: the start fails as a whole instead.
        if (!NT_SUCCESS(status) || ownMiniport(pUnknownMiniport) == nullptr) {
            pAdapter->release();
            return nullptr;
        }
    }
    // Without them the device still works; only a stalled pipe cannot be
    // reset (allocRecovery says so in the log). A device with no port moves
    // no data, and no miniport's end would stop the adapter and free them
    // before the device object goes.
    if (ports > 0) {
        pAdapter->allocRecovery(pDeviceObject);
    }
    return pAdapter;
}
