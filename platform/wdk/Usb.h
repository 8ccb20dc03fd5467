// The Windows side of platform/Usb.h: the USB headers of the mingw-w64 DDK.
// They declare C functions without linkage blocks of their own, so they are
// included inside extern "C" here; the library functions then link against
// usbd.sys by their C names.
#pragma once

#include "platform/wdk/Kernel.h"

extern "C" {
#include <usb.h>
#include <usbioctl.h>
#include <usbdlib.h>
}
