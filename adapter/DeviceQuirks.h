// The device quirk tables: USB vendor and product identifiers of devices
// that need different handling, one table per quirk, each looked up with
// USBMidiAdapterBase::isDeviceInTable. No other code tests device
// identifiers.
#pragma once

#include "platform/Kernel.h"

struct UsbDeviceId {
    USHORT idVendor;
    USHORT idProduct;
};

// Devices whose interface descriptors declare two endpoints where only one
// can be configured: before the configuration is selected, every interface
// descriptor of theirs that declares 2 endpoints is changed to declare 1.
inline constexpr UsbDeviceId kEndpointCountQuirkDevices[] = {
    {0x7C0A, 0x0E02},
};

// Devices that number their render cables from 1: every packet a port sends
// carries the port index plus 1 as its cable number. What they send back
// still arrives on cables from 0.
inline constexpr UsbDeviceId kCableOffsetQuirkDevices[] = {
    {0x7C0A, 0x1A01},
    {0x7C0A, 0x1A02},
};
