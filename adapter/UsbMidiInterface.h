// The driver's private identifier: the class of the device interface
// registered on each device's PDO, and an interface identifier that every
// DMusMiniport answers, by which the port installation recognises its own
// miniports.
#pragma once

#include "platform/Kernel.h"

// {7CEA03C0-B596-49BB-A452-5F0A5147E7D2}
inline constexpr GUID GUID_UsbMidiInterface = {0x7CEA03C0, 0xB596, 0x49BB,
                                               {0xA4, 0x52, 0x5F, 0x0A, 0x51, 0x47, 0xE7, 0xD2}};
