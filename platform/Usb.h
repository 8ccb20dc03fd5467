// USB bus services: descriptors, URBs, pipe and interface information, and
// the two USBD library functions the driver calls. See platform/Kernel.h for
// how the Windows and simulation builds differ.
#pragma once

#include "platform/Kernel.h"

#if defined(TXQ7_WDK)
#include "platform/wdk/Usb.h"
#else
#include "platform/decl/Usb.h"
#endif
