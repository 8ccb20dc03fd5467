// Port installation: at device start, the adapter is made and discovers
// its device, then one DirectMusic subdevice is installed per MIDI port,
// each a port of the port class (CLSID_PortDMus) with a DMusMiniport behind
// it, registered as "CORVELLAN_TXQ7" followed by the port number 1 to 8.
//
// The adapter's address lives in the device extension right after the port
// class's reserved area. That slot carries a reference (the one the
// adapter's initialisation starts with), given back on STOP and REMOVE by
// the driver's PnP handler, which clears the slot at the same time.
//
// Everything here runs in StartDevice at PASSIVE_LEVEL.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"

class USBMidiAdapterBase;

// The miniport factory: a new miniport with count 0, or a failure status.
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* ppUnknown, USBMidiAdapterBase* pAdapter);

// The device extension's size and the adapter slot in it.
constexpr ULONG kDeviceExtensionBytes = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(PVOID);
static_assert(kDeviceExtensionBytes == 520, "the port class's area and one pointer");
USBMidiAdapterBase** adapterSlot(PDEVICE_OBJECT pDeviceObject);

// Makes the adapter, stores it in the extension and installs the ports.
// Returns the adapter with a reference for the caller, or null when it
// could not be allocated, an allocation of the set-up left a port unable
// to carry data each way it would claim (no render queue, or no pipe at
// all for want of the configuration request), or a port could not be
// installed (then the caller fails the start, and the port class's REMOVE
// takes down what was installed).
USBMidiAdapterBase* createUSBMidiAdapter(PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pPhysicalDeviceObject,
                                         PIRP pIrp);

// Installs one port. On success *ppUnknownMiniport is the miniport, which
// stays valid for as long as the port keeps it (it carries no reference of
// its own); on any failure it is null. The status of the first failing
// step, else that of PcRegisterSubdevice.
NTSTATUS installMidiPort(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PWSTR pName, REFCLSID portClassId,
                         PFNCREATEMINIPORT pCreateMiniport, PUNKNOWN* ppUnknownMiniport, PUNKNOWN pUnknownAdapter,
                         USBMidiAdapterBase* pAdapter);
